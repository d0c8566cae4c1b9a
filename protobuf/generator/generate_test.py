#!/usr/bin/python3
"""Tests of the schema generator's naming rules, name blobs and checks."""

import os
import sys
import tempfile
import textwrap
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import generate  # noqa: E402


class NamingTest(unittest.TestCase):
    def test_getter_names(self):
        cases = [
            ("foo_bar", "fooBar"),
            ("opengl_es_1x_supported", "openglEs1XSupported"),
            ("a1b", "a1B"),
            ("x", "x"),
            ("already_camelCase", "alreadyCamelCase"),
        ]
        for proto, getter in cases:
            self.assertEqual(generate.getter_name(proto), getter, proto)

    def test_blob_uses_instructions_where_they_fit(self):
        # The compact form of a known schema's name.
        self.assertEqual(generate.encode_instructions("openglEs1XSupported", "opengl_es_1x_supported"),
                         bytes([0x06, 0xA2, 0x81, 0x21, 0xA9]))
        pairs = [("iconURL", "icon_url"), ("fooBARBaz", "FOO_bar_baz"), ("a", "a_b"), ("oddNAME", "odd_name"),
                 ("xArray", "x_array")]
        for name, wanted in pairs:
            ops = generate.encode_instructions(name, wanted)
            if ops is not None:
                self.assertEqual(generate.decode_instructions(ops, name), wanted, name)
        blob = generate.text_format_blob([(5, "a", "a_b"), (300, "abc", "abc_x")])
        self.assertEqual(blob[0], 2)
        self.assertIn(b"\0a_b\0", blob)  # no instructions give it: stored verbatim

    def test_verifiers_of_wide_value_sets(self):
        body = generate.verifier_body([-2**31, 0, 2**31 - 1])
        self.assertIn("case (-2147483647 - 1):", body)
        self.assertIn("case 2147483647:", body)
        self.assertEqual(generate.verifier_body([3, 1, 2]), "  return value >= 1 && value <= 3;\n")

    def test_derived_names(self):
        self.assertEqual(generate.derived_text_format_name("parameterGroupArray", True, False), "parameter_group")
        self.assertEqual(generate.derived_text_format_name("hash_p", False, False), "hash")
        self.assertEqual(generate.derived_text_format_name("optGroup", False, True), "OptGroup")
        self.assertEqual(generate.derived_enum_text_format_name("TypeDouble"), "TYPE_DOUBLE")


class GeneratorChecksTest(unittest.TestCase):
    def run_generator(self, proto_text, getters=None, side_text="", entry_text=""):
        with tempfile.TemporaryDirectory() as d:
            proto = os.path.join(d, "probe.proto")
            with open(proto, "w") as fh:
                fh.write(textwrap.dedent(proto_text))
            side = os.path.join(d, "side.toml")
            with open(side, "w") as fh:
                fh.write(side_text)
                fh.write('[files."%s"]\nroot = "QVTx_ProbeRoot"\n' % proto)
                fh.write(entry_text)
                if getters:
                    fh.write('[files."%s".getters]\n' % proto)
                    for k, v in getters.items():
                        fh.write('"%s" = "%s"\n' % (k, v))
            return generate.generate(side)

    def test_accessor_colliding_with_the_base_class_is_refused(self):
        for field in ["clear", "is_initialized", "message_descriptor", "retain_count", "class"]:
            with self.assertRaises(generate.GeneratorError) as ctx:
                self.run_generator('syntax = "proto2"; message P { optional int32 %s = 1; }' % field)
            self.assertIn("collides", str(ctx.exception))
        # A side-file getter resolves it.
        out = self.run_generator('syntax = "proto2"; message P { optional int32 clear = 1; }',
                                 {"P.clear": "clear_p"})
        header = next(v for k, v in out.items() if k.endswith(".pb.h"))
        self.assertIn("std::int32_t clear_p() const;", header)

    def test_reserved_names_take_the_suffix_and_tables_are_emitted(self):
        out = self.run_generator('''
            syntax = "proto2";
            message P {
              optional int64 hash = 1 [default = -3];
              repeated int32 id = 2 [packed = true];
              extensions 10 to max;
            }''')
        header = next(v for k, v in out.items() if k.endswith(".pb.h"))
        source = next(v for k, v in out.items() if k.endswith(".pb.cc"))
        self.assertIn("std::int64_t hash_p() const;", header)
        self.assertIn("QVTx_PBMutableArray* idArray() const;", header)
        self.assertIn('{"hash_p", 1, 0, 0x100010, PBFieldTypeInt64', source)
        self.assertIn("{.bits = 0xfffffffffffffffdULL}", source)
        self.assertIn('{"idArray", 2, 1, 0xc, PBFieldTypeInt32', source)
        self.assertIn("{10, 536870912}", source)

    def test_setters_test_the_parent_bit_only_where_no_field_has_it(self):
        # Bit 31 of the first has-bit word is the parent bit only while no
        # field's has-bit is that bit (at most 31 fields).
        def fields(n):
            return " ".join("optional int32 f%d = %d;" % (i, i + 1) for i in range(n))
        out = self.run_generator('syntax = "proto2"; message R { optional S s = 1; optional W w = 2; }'
                                 ' message S { %s } message W { %s }' % (fields(31), fields(32)))
        header = next(v for k, v in out.items() if k.endswith(".pb.h"))
        self.assertIn("QVTx_PBSetScalarIvarTestingParentBit<std::int32_t>(this, 30, ", header)
        self.assertEqual(header.count("QVTx_PBSetScalarIvarTestingParentBit"), 31)
        self.assertIn("inline void QVTx_W::setF31(std::int32_t value) { QVTx_PBSetScalarIvar<std::int32_t>(this, 31, ",
                      header)
        self.assertIn("inline void QVTx_W::setF0(std::int32_t value) { QVTx_PBSetScalarIvar<std::int32_t>(this, 0, ",
                      header)

    def test_url_default_hosts_become_settings(self):
        hosts = textwrap.dedent('''
            [hosts]
            web_host = { setting = "QVT_PROBE_WEB_HOST", default = "www.example.com" }
            ''')
        out = self.run_generator(r'''
            syntax = "proto2";
            message P {
              optional string a = 1 [default = "https://{web_host}/x/{web_host}"];
              optional string b = 2 [default = "{other}"];
            }''', side_text=hosts)
        source = next(v for k, v in out.items() if k.endswith(".pb.cc"))
        self.assertIn('{.string = "https://" QVT_PROBE_WEB_HOST "/x/" QVT_PROBE_WEB_HOST}', source)
        self.assertIn('{.string = "{other}"}', source)  # not a known host: kept as written
        self.assertIn('#ifndef QVT_PROBE_WEB_HOST\n#define QVT_PROBE_WEB_HOST "www.example.com"\n#endif', source)
        with self.assertRaises(generate.GeneratorError):
            self.run_generator('syntax = "proto2"; message P { optional string a = 1; }',
                               side_text='[hosts]\nweb_host = { default = "x" }\n')

    def test_extensions_make_records_accessors_and_a_load_time_registry(self):
        proto = '''
            syntax = "proto2";
            message P { extensions 100 to 199; }
            message Q { optional int32 v = 1; }
            extend P {
              optional Q q_value = 150;
              repeated sint32 packed_values = 151 [packed = true];
            }'''
        out = self.run_generator(proto, entry_text="registry = []\nload = true\n")
        header = next(v for k, v in out.items() if k.endswith(".pb.h"))
        source = next(v for k, v in out.items() if k.endswith(".pb.cc"))
        self.assertIn("static QVTx_PBExtensionRegistry* extensionRegistry();", header)
        self.assertIn("static QVTx_PBExtensionField* qValue();", header)
        self.assertIn('{"QVTx_ProbeRoot_qValue", PBFieldTypeMessage, "QVTx_P", 150, {.bits = 0x0ULL}, "QVTx_Q", 0x0, '
                      'nullptr}', source)
        self.assertIn('{"QVTx_ProbeRoot_packedValues", PBFieldTypeSInt32, "QVTx_P", 151, {.bits = 0x0ULL}, nullptr, '
                      '0xc, nullptr}', source)
        self.assertIn("pb_extensions::buildRootRegistry(kQVTx_ProbeRoot_Extensions, 2, {})", source)
        self.assertIn("kQVTx_ProbeRoot_LoadedRegistry = QVTx_ProbeRoot::extensionRegistry();", source)
        # Without load the registry is built on first use only; without a
        # registry entry extensions are refused.
        lazy = self.run_generator(proto, entry_text="registry = []\n")
        self.assertNotIn("LoadedRegistry", next(v for k, v in lazy.items() if k.endswith(".pb.cc")))
        with self.assertRaises(generate.GeneratorError) as ctx:
            self.run_generator(proto)
        self.assertIn("gives no registry", str(ctx.exception))
        with self.assertRaises(generate.GeneratorError):
            self.run_generator(proto, entry_text='registry = ["QVTx_NoSuchRoot"]\n')


if __name__ == "__main__":
    unittest.main()
