#!/usr/bin/python3
"""Turns the proto2 schema sources into the runtime's static tables and the
typed message classes.

Reads protobuf/schemas/schemas.toml (what a .proto cannot say), runs protoc
on every listed .proto to get its descriptor set, and writes per schema file
a header with the classes and inline accessors and a source file with the
field tables, enum verifiers, descriptor classes and the root.

    /usr/bin/python3 protobuf/generator/generate.py           # regenerate
    /usr/bin/python3 protobuf/generator/generate.py --check   # fail when stale

Run it with Debian's interpreter: it imports Debian's python3-protobuf.
"""

import argparse
import codecs
import difflib
import os
import re
import struct
import subprocess
import sys
import tempfile
import tomllib

from google.protobuf import descriptor_pb2

FDP = descriptor_pb2.FieldDescriptorProto

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCHEMAS = os.path.join(REPO, "protobuf", "schemas")
SIDE_FILE = os.path.join(SCHEMAS, "schemas.toml")

# Getters that clash with a method every object has take "_p".
RESERVED_GETTERS = {"hash", "id", "data", "new", "description"}

CXX_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast continue
co_await co_return co_yield decltype default delete do double dynamic_cast else enum explicit export
extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try typedef
typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq""".split())

# The classes whose members an accessor must not hide: the message base and
# everything above it.
BASE_HEADERS = [
    ("protobuf/runtime/generated_message.h", "QVTx_PBGeneratedMessage"),
    ("protobuf/runtime/root_object.h", "QVTx_PBRootObject"),
    ("platform/object.h", "Object"),
    ("protobuf/runtime/pb_array.h", "PBMutableArrayDelegate"),
]
# Names the class macros and the generated class itself declare.
GENERATED_MEMBERS = {"staticClassInfo", "classInfo", "descriptor", "messageClass", "message"}

# Runtime type, slot size, C++ value type and the typed-function family.
TYPES = {
    FDP.TYPE_BOOL: ("PBFieldTypeBool", 1, "bool"),
    FDP.TYPE_FIXED32: ("PBFieldTypeFixed32", 4, "std::uint32_t"),
    FDP.TYPE_SFIXED32: ("PBFieldTypeSFixed32", 4, "std::int32_t"),
    FDP.TYPE_FLOAT: ("PBFieldTypeFloat", 4, "float"),
    FDP.TYPE_FIXED64: ("PBFieldTypeFixed64", 8, "std::uint64_t"),
    FDP.TYPE_SFIXED64: ("PBFieldTypeSFixed64", 8, "std::int64_t"),
    FDP.TYPE_DOUBLE: ("PBFieldTypeDouble", 8, "double"),
    FDP.TYPE_INT32: ("PBFieldTypeInt32", 4, "std::int32_t"),
    FDP.TYPE_INT64: ("PBFieldTypeInt64", 8, "std::int64_t"),
    FDP.TYPE_SINT32: ("PBFieldTypeSInt32", 4, "std::int32_t"),
    FDP.TYPE_SINT64: ("PBFieldTypeSInt64", 8, "std::int64_t"),
    FDP.TYPE_UINT32: ("PBFieldTypeUInt32", 4, "std::uint32_t"),
    FDP.TYPE_UINT64: ("PBFieldTypeUInt64", 8, "std::uint64_t"),
    FDP.TYPE_BYTES: ("PBFieldTypeData", 8, None),
    FDP.TYPE_STRING: ("PBFieldTypeString", 8, None),
    FDP.TYPE_MESSAGE: ("PBFieldTypeMessage", 8, None),
    FDP.TYPE_GROUP: ("PBFieldTypeGroup", 8, None),
    FDP.TYPE_ENUM: ("PBFieldTypeEnum", 4, "std::int32_t"),
}

FLAG_REQUIRED = 0x2
FLAG_REPEATED = 0x4
FLAG_PACKED = 0x8
FLAG_OPTIONAL = 0x10
FLAG_HAS_DEFAULT = 0x100000
FLAG_TEXT_FORMAT = 0x200000
FLAG_ENUM_BY_NAME = 0x400000

MAX_FIELD_NUMBER_END = 536870912


class GeneratorError(Exception):
    pass


# ---------------------------------------------------------------- names


def getter_name(proto_name):
    """lower camel case: "_x" becomes "X", and a letter after a digit is
    upper-cased."""
    out = []
    upper_next = False
    for i, c in enumerate(proto_name):
        if c == "_":
            upper_next = True
            continue
        if upper_next or (out and out[-1].isdigit() and c.isalpha()):
            c = c.upper()
        upper_next = False
        out.append(c)
    if out:
        out[0] = out[0].lower() if proto_name[0] != "_" else out[0]
    return "".join(out)


def derived_text_format_name(getter, repeated, group):
    """The text-format name the runtime derives from a getter name."""
    name = getter
    if repeated and name.endswith("Array"):
        name = name[:-5]
    if name.endswith("_p"):
        name = name[:-2]
    if group:
        return name[:1].upper() + name[1:] if name[:1].islower() else name
    out = []
    for i, c in enumerate(name):
        if i > 0 and "A" <= c <= "Z":
            out.append("_" + c.lower())
        else:
            out.append(c)
    return "".join(out)


def enum_value_short_name(proto_name):
    return "".join(part[:1].upper() + part[1:].lower() for part in proto_name.split("_") if part)


def derived_enum_text_format_name(short_name):
    out = []
    for i, c in enumerate(short_name):
        if i > 0 and "A" <= c <= "Z":
            out.append("_")
        out.append(c.upper())
    return "".join(out)


def varint(n):
    n &= 0xFFFFFFFFFFFFFFFF
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def decode_instructions(ops, name):
    out, i = [], 0
    for op in ops:
        if op & 0x80:
            out.append("_")
        n, kind = op & 0x1F, op & 0x60
        if kind in (0x20, 0x40) and i < len(name):
            out.append(name[i].lower() if kind == 0x20 else name[i].upper())
            i, n = i + 1, n - 1
        while n > 0 and i < len(name):
            out.append(name[i].upper() if kind == 0x60 else name[i])
            i, n = i + 1, n - 1
    return "".join(out)


def encode_instructions(name, wanted):
    """The compact instruction form turning `name` into `wanted`, or None."""
    ops, i, o = [], 0, 0
    while o < len(wanted):
        op = 0
        if wanted[o] == "_" and (i >= len(name) or name[i] != "_"):
            op, o = 0x80, o + 1
        if o >= len(wanted) or i >= len(name):
            return None
        c, w = name[i], wanted[o]
        if c == w:
            kind = 0x00
        elif c.lower() == w:
            kind = 0x20
        elif c.upper() == w:
            kind = 0x40
        else:
            return None
        n = 1
        while n < 31 and i + n < len(name) and o + n < len(wanted) and name[i + n] == wanted[o + n]:
            n += 1
        ops.append(op | kind | n)
        i, o = i + n, o + n
    if not ops or decode_instructions(ops, name) != wanted:
        return None
    return bytes(ops)


def text_format_blob(entries):
    """entries: list of (key, input name, wanted name)."""
    if not entries:
        return None
    blob = bytearray(varint(len(entries)))
    for key, name, wanted in entries:
        blob += varint(key)
        ops = encode_instructions(name, wanted)
        if ops is None:
            blob += b"\0" + wanted.encode() + b"\0"
        else:
            blob += ops + b"\0"
    return bytes(blob)


# ---------------------------------------------------------------- C++ text


def c_bytes(data):
    return "{" + ", ".join("0x%02x" % b for b in data) + "}"


def c_string(text):
    out = []
    for b in text.encode("utf-8"):
        if b == 0:
            raise GeneratorError("a string default may not contain NUL")
        if 32 <= b < 127 and chr(b) not in '"\\?':
            out.append(chr(b))
        else:
            out.append("\\%03o" % b)
    return '"' + "".join(out) + '"'


HOST_PLACEHOLDER = re.compile(r"\{(\w+)\}")


def c_string_with_hosts(text, hosts, used):
    """A string default as C++ literal text; each "{name}" naming a deployment
    host becomes that host's setting macro, so no host is fixed in the tables."""
    parts, pos = [], 0
    for m in HOST_PLACEHOLDER.finditer(text):
        if m.group(1) not in hosts:
            continue
        if m.start() > pos:
            parts.append(c_string(text[pos:m.start()]))
        parts.append(hosts[m.group(1)]["setting"])
        used.add(m.group(1))
        pos = m.end()
    if pos < len(text) or not parts:
        parts.append(c_string(text[pos:]))
    return " ".join(parts)


def host_settings(side):
    hosts = side.get("hosts", {})
    for name, h in hosts.items():
        if not re.fullmatch(r"QVT_[A-Z0-9_]+", h.get("setting", "")) or not isinstance(h.get("default"), str):
            raise GeneratorError("hosts.%s needs a setting macro (QVT_...) and a default" % name)
    return hosts


def base_members():
    names = set(GENERATED_MEMBERS)
    for path, cls in BASE_HEADERS:
        full = os.path.join(REPO, path)
        if not os.path.exists(full):
            continue
        text = open(full, encoding="utf-8").read()
        m = re.search(r"\bclass\s+%s\b[^;{]*\{" % re.escape(cls), text)
        if not m:
            continue
        depth, j = 1, m.end()
        while depth and j < len(text):
            depth += {"{": 1, "}": -1}.get(text[j], 0)
            j += 1
        body = re.sub(r"//[^\n]*", "", text[m.end():j - 1])
        # Only the class's own declarations: what inline bodies call is not
        # a member.
        outer, depth = [], 0
        for ch in body:
            if ch == "}":
                depth -= 1
            if depth == 0:
                outer.append(ch)
            if ch == "{":
                depth += 1
        names.update(re.findall(r"\b([A-Za-z_]\w*)\s*\(", "".join(outer)))
    names -= {"static_cast", "reinterpret_cast", "dynamic_cast", "const_cast", "sizeof", "decltype",
              "alignof", "noexcept", "static_assert", "if", "for", "while", "switch", "return"}
    names -= {cls for _, cls in BASE_HEADERS}
    return names


# ---------------------------------------------------------------- model


class SchemaFile:
    def __init__(self, key, entry):
        self.key = key
        self.entry = entry
        if os.path.isabs(key) or key.startswith(("protobuf/", "testing/")):
            rel = key
        else:
            rel = os.path.join("protobuf", "schemas", key)
        self.rel_path = rel
        self.abs_path = os.path.join(REPO, rel)
        self.prefix = entry.get("prefix", "QVTx_")
        self.root = entry.get("root")
        if not self.root:
            raise GeneratorError("%s: the side file gives no root" % key)
        self.enum_value_names = entry.get("enum_value_names", False)
        self.test_only = entry.get("test_only", False)
        self.getters = entry.get("getters", {})
        self.url_forms = entry.get("url_forms", {})
        self.registry = entry.get("registry")
        self.load = entry.get("load", False)
        out_dir = entry.get("output_dir") or os.path.dirname(rel)
        base = os.path.splitext(os.path.basename(rel))[0]
        self.header_rel = os.path.join(out_dir, base + ".pb.h")
        self.source_rel = os.path.join(out_dir, base + ("_pb_test.cc" if self.test_only else ".pb.cc"))
        self.proto = None


def load_descriptors(files):
    """Runs protoc on every schema file; answers {proto file name: FileDescriptorProto}."""
    by_name = {}
    for f in files:
        with tempfile.NamedTemporaryFile(suffix=".pb") as out:
            # Product schemas are named relative to protobuf/schemas, as their
            # imports name them; other schemas relative to their own folder.
            if os.path.commonpath([f.abs_path, SCHEMAS]) == SCHEMAS:
                includes, name = [SCHEMAS], os.path.relpath(f.abs_path, SCHEMAS)
            else:
                includes, name = [os.path.dirname(f.abs_path), SCHEMAS], os.path.basename(f.abs_path)
            cmd = (["protoc"] + ["-I" + d for d in includes] +
                   ["--include_imports", "--descriptor_set_out=" + out.name, name])
            try:
                subprocess.run(cmd, check=True, cwd=includes[0])
            except (OSError, subprocess.CalledProcessError) as e:
                raise GeneratorError("protoc failed on %s: %s" % (f.rel_path, e))
            fds = descriptor_pb2.FileDescriptorSet.FromString(open(out.name, "rb").read())
        for fp in fds.file:
            by_name.setdefault(fp.name, fp)
        f.proto = fds.file[-1]
    return by_name


class Types:
    """Full proto names of messages and enums to their class and C++ names."""

    def __init__(self, files, protos):
        self.messages = {}  # ".pkg.A.B" -> (class name, SchemaFile)
        self.enums = {}  # ".pkg.A.E" -> (name without prefix, prefix, EnumDescriptorProto)
        owner = {f.proto.name: f for f in files}
        for name, fp in protos.items():
            f = owner.get(name)
            if f is None:
                raise GeneratorError("%s is imported but has no entry in the side file" % name)
            pkg = "." + fp.package if fp.package else ""

            def walk(msgs, scope, path):
                for m in msgs:
                    p = path + [m.name]
                    full = scope + "." + m.name
                    self.messages[full] = (f.prefix + "_".join(p), f)
                    for e in m.enum_type:
                        self.enums[full + "." + e.name] = ("_".join(p + [e.name]), f.prefix, e)
                    walk(m.nested_type, full, p)

            walk(fp.message_type, pkg, [])
            for e in fp.enum_type:
                self.enums[pkg + "." + e.name] = (e.name, f.prefix, e)
        # Classes a read can make on demand: the types of singular message
        # and group fields and of singular message extensions. The generator
        # sees every schema at once, so a class outside this set never has a
        # parent that made it, and its setters skip the test for one.
        self.made_on_demand = set()

        def singular_messages(fields):
            for fd in fields:
                if fd.type in (FDP.TYPE_MESSAGE, FDP.TYPE_GROUP) and fd.label != FDP.LABEL_REPEATED:
                    self.made_on_demand.add(self.messages[fd.type_name][0])

        def scan(msgs):
            for m in msgs:
                singular_messages(m.field)
                singular_messages(m.extension)
                scan(m.nested_type)

        for fp in protos.values():
            singular_messages(fp.extension)
            scan(fp.message_type)


# ---------------------------------------------------------------- layout


class Field:
    pass


def scalar_default_bits(fd, types):
    t, v = fd.type, fd.default_value
    if t == FDP.TYPE_BOOL:
        return 1 if v == "true" else 0
    if t in (FDP.TYPE_FLOAT, FDP.TYPE_DOUBLE):
        num = float(v.replace("inf", "inf"))
        if t == FDP.TYPE_FLOAT:
            return struct.unpack("<I", struct.pack("<f", num))[0]
        return struct.unpack("<Q", struct.pack("<d", num))[0]
    if t == FDP.TYPE_ENUM:
        _, _, e = types.enums[fd.type_name]
        for value in e.value:
            if value.name == v:
                return value.number & 0xFFFFFFFF
        raise GeneratorError("unknown enum default %s" % v)
    n = int(v)
    if TYPES[t][1] == 4:
        return n & 0xFFFFFFFF
    return n & 0xFFFFFFFFFFFFFFFF


def build_message(f, msg, path, types, reserved):
    cls = f.prefix + "_".join(path)
    fields = []
    for decl_index, fd in enumerate(msg.field):
        x = Field()
        x.fd = fd
        x.has_index = decl_index
        x.repeated = fd.label == FDP.LABEL_REPEATED
        x.group = fd.type == FDP.TYPE_GROUP
        x.type_name, x.size, x.cxx = TYPES[fd.type]
        key = "%s.%s" % (".".join(path), fd.name)
        if x.group:
            base = fd.type_name.rsplit(".", 1)[1]
            base = base[:1].lower() + base[1:]
            wanted_text = fd.type_name.rsplit(".", 1)[1]
        else:
            base = getter_name(fd.name)
            wanted_text = fd.name
        if key in f.getters:
            x.getter = f.getters[key]
        else:
            x.getter = base + ("Array" if x.repeated else "")
            if x.getter in RESERVED_GETTERS:
                x.getter += "_p"
        x.cap = x.getter[:1].upper() + x.getter[1:] if x.getter[:1].islower() else x.getter
        x.text_format = wanted_text
        x.custom_text = derived_text_format_name(x.getter, x.repeated, x.group) != wanted_text
        flags = 0
        if fd.label == FDP.LABEL_REQUIRED:
            flags |= FLAG_REQUIRED
        elif x.repeated:
            flags |= FLAG_REPEATED
            if fd.options.packed:
                flags |= FLAG_PACKED
        else:
            flags |= FLAG_OPTIONAL
        if fd.HasField("default_value"):
            flags |= FLAG_HAS_DEFAULT
        if x.custom_text:
            flags |= FLAG_TEXT_FORMAT
        if fd.type == FDP.TYPE_ENUM:
            flags |= FLAG_ENUM_BY_NAME
        x.flags = flags
        if fd.type in (FDP.TYPE_MESSAGE, FDP.TYPE_GROUP):
            x.ref_class = types.messages[fd.type_name][0]
        elif fd.type == FDP.TYPE_ENUM:
            x.ref_enum = types.enums[fd.type_name][0]
        x.options = fd.options.SerializeToString() if fd.HasField("options") else b""
        if x.repeated:
            x.size = 8
        x.default_bits = 0
        x.default_string = None
        x.default_data = None
        if fd.HasField("default_value") and not x.repeated:
            if fd.type == FDP.TYPE_STRING:
                x.default_string = fd.default_value
            elif fd.type == FDP.TYPE_BYTES:
                x.default_data = codecs.escape_decode(fd.default_value.encode("latin-1"))[0]
            elif fd.type not in (FDP.TYPE_MESSAGE, FDP.TYPE_GROUP):
                x.default_bits = scalar_default_bits(fd, types)
        names = [x.getter, "set" + x.cap, "has" + x.cap, "setHas" + x.cap]
        for n in names:
            if n in reserved or n in CXX_KEYWORDS:
                raise GeneratorError("%s: field %s: the accessor %s collides with a member of the message base "
                                     "class or a C++ keyword; give it a getter in the side file's getters table"
                                     % (f.rel_path, key, n))
        fields.append(x)

    # Slots: the has-bit words, then 8-, 4- and 1-byte slots, each group in
    # declaration order; the first 4-byte slot fills the gap an odd number of
    # has-bit words leaves before the 8-byte slots (messages are the most
    # numerous objects of a parsed tree, so 4 bytes often save a block size).
    offset = ((len(fields) + 31) // 32) * 4
    placed = set()
    fours = [x for x in fields if x.size == 4]
    if offset % 8 == 4 and fours:
        fours[0].offset = offset
        offset += 4
        placed.add(id(fours[0]))
    for size in (8, 4, 1):
        for x in fields:
            if x.size == size and id(x) not in placed:
                offset = (offset + size - 1) // size * size
                x.offset = offset
                offset += size
    storage = (offset + 7) // 8 * 8 if fields else 0
    records = sorted(fields, key=lambda x: x.fd.number)
    for i, x in enumerate(records):
        x.index = i

    m = Field()
    m.cls = cls
    m.on_demand = cls in types.made_on_demand
    m.path = path
    m.msg = msg
    m.records = records
    m.storage = storage
    m.enums = ["_".join(path + [e.name]) for e in msg.enum_type]
    m.ranges = [(r.start, min(r.end, MAX_FIELD_NUMBER_END)) for r in msg.extension_range]
    entries = [(x.fd.number, x.getter, x.text_format) for x in records if x.custom_text]
    m.text_blob = text_format_blob(entries)
    m.url_fields = f.url_forms.get(cls, [])
    getters = {x.getter: x for x in fields}
    m.url_forms = []
    for name in m.url_fields:
        x = getters.get(name)
        if x is None:
            raise GeneratorError("%s: url form for unknown field %s of %s" % (f.rel_path, name, cls))
        if name == "url":
            upper = "URL"
        elif "Url" in name:
            k = name.rfind("Url")
            upper = name[:k] + "URL" + name[k + 3:]
        else:
            raise GeneratorError("%s: %s of %s has no Url to spell in capitals" % (f.rel_path, name, cls))
        cap = upper[:1].upper() + upper[1:]
        for n in (upper, "set" + cap, "has" + cap, "setHas" + cap):
            if n in reserved or n in CXX_KEYWORDS:
                raise GeneratorError("%s: the URL form %s of %s collides with a member of the message base class"
                                     % (f.rel_path, n, cls))
        m.url_forms.append((x, upper))
    return m


def collect_messages(f, types, reserved):
    out = []

    def walk(msgs, path):
        for msg in msgs:
            p = path + [msg.name]
            out.append(build_message(f, msg, p, types, reserved))
            walk(msg.nested_type, p)

    walk(f.proto.message_type, [])
    return out


class Extension:
    pass


def collect_extensions(f, types, reserved):
    """The file's extensions in declaration order (file level, then nested)."""
    found = list(f.proto.extension)

    def walk(msgs):
        for m in msgs:
            found.extend(m.extension)
            walk(m.nested_type)

    walk(f.proto.message_type)
    out = []
    for fd in found:
        x = Extension()
        x.fd = fd
        x.accessor = getter_name(fd.name)
        if x.accessor in reserved or x.accessor in CXX_KEYWORDS:
            raise GeneratorError("%s: the extension accessor %s collides with a member of the root class"
                                 % (f.rel_path, x.accessor))
        x.singleton = "%s_%s" % (f.root, x.accessor)
        x.type_name = TYPES[fd.type][0]
        if fd.extendee not in types.messages:
            raise GeneratorError("%s: extension %s extends unknown %s" % (f.rel_path, fd.name, fd.extendee))
        x.extended = types.messages[fd.extendee][0]
        x.message_class = types.messages[fd.type_name][0] if fd.type in (FDP.TYPE_MESSAGE, FDP.TYPE_GROUP) else None
        x.enum_name = types.enums[fd.type_name][0] if fd.type == FDP.TYPE_ENUM else None
        if fd.HasField("default_value") and fd.type in (FDP.TYPE_STRING, FDP.TYPE_BYTES):
            raise GeneratorError("%s: extension %s: string and bytes defaults are not supported" % (f.rel_path, fd.name))
        x.default_bits = scalar_default_bits(fd, types) if fd.HasField("default_value") else 0
        x.options = ((0x4 if fd.label == FDP.LABEL_REPEATED else 0) | (0x8 if fd.options.packed else 0))
        out.append(x)
    return out


def collect_enums(f):
    out = []

    def walk(msgs, path):
        for msg in msgs:
            for e in msg.enum_type:
                out.append(("_".join(path + [msg.name, e.name]), e))
            walk(msg.nested_type, path + [msg.name])

    for e in f.proto.enum_type:
        out.append((e.name, e))
    walk(f.proto.message_type, [])
    return out


# ---------------------------------------------------------------- emitting


def c_int32(n):
    return "(-2147483647 - 1)" if n == -2**31 else str(n)


def verifier_body(numbers):
    numbers = sorted(set(numbers))
    if not numbers:
        return "  (void)value;\n  return false;\n"
    if numbers[-1] - numbers[0] + 1 == len(numbers):
        return "  return value >= %s && value <= %s;\n" % (c_int32(numbers[0]), c_int32(numbers[-1]))
    cases = "".join("    case %s:\n" % c_int32(n) for n in numbers)
    return "  switch (value) {\n%s      return true;\n    default:\n      return false;\n  }\n" % cases


def accessor_decls(m):
    out = []
    for x in sorted(m.records, key=lambda x: x.has_index):
        g, c = x.getter, x.cap
        if x.repeated:
            out.append("  QVTx_PBMutableArray* %s() const;" % g)
            out.append("  void set%s(QVTx_PBArray* value);" % c)
        elif x.type_name == "PBFieldTypeString":
            out.append("  const std::string& %s() const;" % g)
            out.append("  void set%s(std::string value);" % c)
        elif x.type_name == "PBFieldTypeData":
            out.append("  const platform::Bytes& %s() const;" % g)
            out.append("  void set%s(platform::Bytes value);" % c)
        elif x.type_name in ("PBFieldTypeMessage", "PBFieldTypeGroup"):
            out.append("  %s* %s() const;" % (x.ref_class, g))
            out.append("  void set%s(%s* value);" % (c, x.ref_class))
        else:
            out.append("  %s %s() const;" % (x.cxx, g))
            out.append("  void set%s(%s value);" % (c, x.cxx))
        out.append("  bool has%s() const;" % c)
        out.append("  void setHas%s(bool value);" % c)
    for x, upper in m.url_forms:
        kind = value_type(x)
        cap = upper[:1].upper() + upper[1:]
        out.append("  %s %s() const { return %s(); }" % (kind[0], upper, x.getter))
        out.append("  void set%s(%s value) { set%s(%s); }" % (cap, kind[1], x.cap, kind[2]))
        out.append("  bool has%s() const { return has%s(); }" % (cap, x.cap))
        out.append("  void setHas%s(bool value) { setHas%s(value); }" % (cap, x.cap))
    return out


def value_type(x):
    if x.type_name == "PBFieldTypeString":
        return ("const std::string&", "std::string", "std::move(value)")
    if x.cxx:
        return (x.cxx, x.cxx, "value")
    raise GeneratorError("url form on a field of type %s" % x.type_name)


def accessor_defs(m):
    out = []
    cls = m.cls
    # Setters of a class never made on demand have no parent to tell. Those of
    # a class made on demand with at most 31 fields find out from the parent
    # bit, which such a class keeps in its first has-bit word.
    never = "" if m.on_demand else ", PBMadeOnDemand::Never"
    parent_bit = m.on_demand and len(m.records) <= 31
    for x in sorted(m.records, key=lambda x: x.has_index):
        g, c, h, o, i = x.getter, x.cap, x.has_index, x.offset, x.index
        field = "pb_detail::fieldAt(this, %d)" % i
        if x.repeated:
            out.append("inline QVTx_PBMutableArray* %s::%s() const { return QVTx_PBGetArrayIvar(this, %d, %d); }"
                       % (cls, g, o, i))
            out.append("inline void %s::set%s(QVTx_PBArray* value) { QVTx_PBSetArrayWithCheck(this, %s, value); }"
                       % (cls, c, field))
            clear = "QVTx_PBSetHasObjectIvarWithField(this, %s)" % field
        elif x.type_name == "PBFieldTypeString":
            out.append("inline const std::string& %s::%s() const { return QVTx_PBGetStringIvar(this, %d, %d, %d)->value(); }"
                       % (cls, g, h, o, i))
            out.append("inline void %s::set%s(std::string value) {\n"
                       "  QVTx_PBSetLeafValueIvar<PBStringObject%s>(this, %d, %d, std::move(value));\n}"
                       % (cls, c, never, h, o))
            clear = "QVTx_PBSetHasObjectIvarWithField(this, %s)" % field
        elif x.type_name == "PBFieldTypeData":
            out.append("inline const platform::Bytes& %s::%s() const { return QVTx_PBGetDataIvar(this, %d, %d, %d)->value(); }"
                       % (cls, g, h, o, i))
            out.append("inline void %s::set%s(platform::Bytes value) {\n"
                       "  QVTx_PBSetLeafValueIvar<PBDataObject%s>(this, %d, %d, std::move(value));\n}"
                       % (cls, c, never, h, o))
            clear = "QVTx_PBSetHasObjectIvarWithField(this, %s)" % field
        elif x.type_name in ("PBFieldTypeMessage", "PBFieldTypeGroup"):
            out.append("inline %s* %s::%s() const { return static_cast<%s*>(QVTx_PBGetMessageIvar(this, %d, %d)); }"
                       % (x.ref_class, cls, g, x.ref_class, o, i))
            out.append("inline void %s::set%s(%s* value) { QVTx_PBSetObjectIvarWithField(this, %s, value); }"
                       % (cls, c, x.ref_class, field))
            clear = "QVTx_PBSetHasObjectIvarWithField(this, %s)" % field
        else:
            bits = "0x%xULL" % x.default_bits
            out.append("inline %s %s::%s() const { return QVTx_PBGetScalarSlot<%s>(this, %d); }"
                       % (x.cxx, cls, g, x.cxx, o))
            if parent_bit:
                out.append("inline void %s::set%s(%s value) {\n"
                           "  QVTx_PBSetScalarIvarTestingParentBit<%s>(this, %d, %d, value);\n}"
                           % (cls, c, x.cxx, x.cxx, h, o))
            else:
                out.append("inline void %s::set%s(%s value) { QVTx_PBSetScalarIvar<%s%s>(this, %d, %d, value); }"
                           % (cls, c, x.cxx, x.cxx, never, h, o))
            clear = "QVTx_PBClearScalarIvar<%s>(this, %d, %d, %s)" % (x.cxx, h, o, bits)
        out.append("inline bool %s::has%s() const { return pb_detail::hasBit(this, %d); }" % (cls, c, h))
        out.append("inline void %s::setHas%s(bool value) {\n  if (value) QVTx_PBRaiseSetHasYes();\n  %s;\n}"
                   % (cls, c, clear))
    return out


def guard_name(path):
    return "QVT_" + re.sub(r"\W", "_", path).upper()


def emit_header(f, messages, enums, imports, extensions=()):
    L = []
    L.append("// Generated by protobuf/generator/generate.py from %s. Do not edit." % f.rel_path)
    L.append("// Regenerate with protobuf/generator/regenerate.sh.")
    L.append("#pragma once")
    L.append("")
    L.append("#include <cstdint>")
    L.append("#include <string>")
    L.append("")
    L.append('#include "platform/bytes.h"')
    L.append('#include "protobuf/runtime/descriptor.h"')
    if f.registry is not None:
        L.append('#include "protobuf/runtime/extension_registry.h"')
    L.append('#include "protobuf/runtime/field_accessors.h"')
    L.append('#include "protobuf/runtime/generated_message.h"')
    L.append('#include "protobuf/runtime/root_object.h"')
    for imp in imports:
        L.append('#include "%s"' % imp.header_rel)
    L.append("")
    L.append("class %s : public QVTx_PBRootObject {" % f.root)
    L.append("  PLATFORM_OBJECT(%s, QVTx_PBRootObject)" % f.root)
    if f.registry is not None:
        L.append(" public:")
        L.append("  static QVTx_PBExtensionRegistry* extensionRegistry();")
        for x in extensions:
            L.append("  static QVTx_PBExtensionField* %s();" % x.accessor)
    L.append("};")
    L.append("")
    for name, e in enums:
        full = f.prefix + name
        L.append("bool %sIsValidValue(std::int32_t value);" % full)
        L.append("class %sEnumDescriptor : public QVTx_PBGeneratedEnumDescriptor {" % full)
        L.append("  PLATFORM_OBJECT(%sEnumDescriptor, QVTx_PBGeneratedEnumDescriptor)" % full)
        L.append(" public:")
        L.append("  static QVTx_PBEnumDescriptor* enumDescriptor();")
        L.append("};")
        L.append("")
    for m in messages:
        L.append("class %s;" % m.cls)
    L.append("")
    for m in messages:
        L.append("class %s : public QVTx_PBGeneratedMessage {" % m.cls)
        L.append("  PLATFORM_OBJECT(%s, QVTx_PBGeneratedMessage)" % m.cls)
        L.append(" public:")
        L.append("  explicit %s(PBMessageAllocationKey key) : QVTx_PBGeneratedMessage(key) {}" % m.cls)
        L.append("  static QVTx_PBDescriptor* descriptor();")
        L.append("  static const QVTx_PBMessageClass* messageClass();")
        L.append("  static platform::Ref<%s> message();" % m.cls)
        L.append("  QVT_PB_MESSAGE_FUNCTIONS(%s)" % m.cls)
        decls = accessor_decls(m)
        if decls:
            L.append("")
            L.extend(decls)
        L.append("};")
        L.append("")
    for m in messages:
        defs = accessor_defs(m)
        if defs:
            L.extend(defs)
            L.append("")
    while L and L[-1] == "":
        L.pop()
    return "\n".join(L) + "\n"


def emit_registry(f, extensions, roots):
    L = []
    for r in f.registry:
        if r not in roots:
            raise GeneratorError("%s: registry names %s, which is no root of the side file" % (f.rel_path, r))
    if extensions:
        L.append("static const PBExtensionDescription k%s_Extensions[] = {" % f.root)
        for x in extensions:
            L.append('    {"%s", %s, "%s", %d, {.bits = 0x%xULL}, %s, 0x%x, %s},'
                     % (x.singleton, x.type_name, x.extended, x.fd.number, x.default_bits,
                        '"%s"' % x.message_class if x.message_class else "nullptr", x.options,
                        '"%s"' % x.enum_name if x.enum_name else "nullptr"))
        L.append("};")
        L.append("")
    L.append("QVTx_PBExtensionRegistry* %s::extensionRegistry() {" % f.root)
    records = ("k%s_Extensions, %d" % (f.root, len(extensions))) if extensions else "nullptr, 0"
    listed = ", ".join("%s::extensionRegistry()" % r for r in f.registry)
    L.append("  static QVTx_PBExtensionRegistry* const registry = pb_extensions::buildRootRegistry(%s, {%s});"
             % (records, listed))
    L.append("  return registry;")
    L.append("}")
    if f.load:
        L.append("[[maybe_unused]] static QVTx_PBExtensionRegistry* const k%s_LoadedRegistry = %s::extensionRegistry();"
                 % (f.root, f.root))
    L.append("")
    for x in extensions:
        L.append("QVTx_PBExtensionField* %s::%s() {" % (f.root, x.accessor))
        L.append("  static QVTx_PBExtensionField* const e = (extensionRegistry(), resolveExtension(staticClassInfo(), \"%s\"));"
                 % x.accessor)
        L.append("  return e;")
        L.append("}")
        L.append("")
    return L


def emit_source(f, messages, enums, hosts=None, extensions=(), roots=None):
    hosts = hosts or {}
    used_hosts = set()
    L = []
    L.append("// Generated by protobuf/generator/generate.py from %s. Do not edit." % f.rel_path)
    L.append('#include "%s"' % f.header_rel)
    if f.registry is not None:
        for r in f.registry:
            other = (roots or {}).get(r)
            if other is not None and other is not f:
                L.append('#include "%s"' % other.header_rel)
    L.append("")
    host_line = len(L)
    L.append("PLATFORM_DEFINE_CLASS(%s, QVTx_PBRootObject)" % f.root)
    L.append("")
    if f.registry is not None:
        L.extend(emit_registry(f, extensions, roots or {}))
    elif extensions:
        raise GeneratorError("%s: the file declares extensions but its side-file entry gives no registry" % f.rel_path)
    for name, e in enums:
        full = f.prefix + name
        L.append("bool %sIsValidValue(std::int32_t value) {" % full)
        L.append(verifier_body([v.number for v in e.value]).rstrip("\n"))
        L.append("}")
        L.append("")
        L.append("PLATFORM_DEFINE_CLASS(%sEnumDescriptor, QVTx_PBGeneratedEnumDescriptor)" % full)
        L.append("")
        values = "k%s_Values" % full
        L.append("static const PBMessageEnumValueDescription %s[] = {" % values)
        blob_entries = []
        for pos, v in enumerate(e.value):
            if f.enum_value_names:
                short = enum_value_short_name(v.name)
                L.append('    {"%s", %s},' % (short, c_int32(v.number)))
                if derived_enum_text_format_name(short) != v.name:
                    blob_entries.append((pos, short, v.name))
            else:
                L.append("    {nullptr, %s}," % c_int32(v.number))
        L.append("};")
        blob = text_format_blob(blob_entries)
        blob_arg = ""
        if blob:
            L.append("static const std::uint8_t k%s_TextFormat[] = %s;" % (full, c_bytes(blob)))
            blob_arg = ", k%s_TextFormat" % full
        L.append("")
        L.append("QVTx_PBEnumDescriptor* %sEnumDescriptor::enumDescriptor() {" % full)
        L.append("  static QVTx_PBEnumDescriptor* const d = QVTx_PBEnumDescriptor::allocDescriptorForName(")
        L.append('      "%s", %s, %d, &%sIsValidValue%s).leak();' % (name, values, len(e.value), full, blob_arg))
        L.append("  return d;")
        L.append("}")
        L.append("[[maybe_unused]] static const bool k%s_Registered = QVTx_PBGeneratedEnumDescriptor::"
                 "registerEnumDescriptorClass(" % full)
        L.append("    %sEnumDescriptor::staticClassInfo(), &%sEnumDescriptor::enumDescriptor);" % (full, full))
        L.append("")
    for m in messages:
        cls = m.cls
        L.append("PLATFORM_DEFINE_CLASS(%s, QVTx_PBGeneratedMessage)" % cls)
        L.append("")
        for x in m.records:
            if x.options:
                blob = struct.pack(">I", len(x.options)) + x.options
                L.append("static const std::uint8_t k%s_Options%d[] = %s;" % (cls, x.fd.number, c_bytes(blob)))
            if x.default_data is not None:
                blob = struct.pack(">I", len(x.default_data)) + x.default_data
                L.append("static const std::uint8_t k%s_Default%d[] = %s;" % (cls, x.fd.number, c_bytes(blob)))
        if m.records:
            L.append("static const PBMessageFieldDescription k%s_Fields[] = {" % cls)
            for x in m.records:
                opts = "k%s_Options%d" % (cls, x.fd.number) if x.options else "nullptr"
                if x.default_string is not None:
                    dflt = "{.string = %s}" % c_string_with_hosts(x.default_string, hosts, used_hosts)
                elif x.default_data is not None:
                    dflt = "{.data = k%s_Default%d}" % (cls, x.fd.number)
                else:
                    dflt = "{.bits = 0x%xULL}" % x.default_bits
                if hasattr(x, "ref_class"):
                    ref = '{.name = "%s"}' % x.ref_class
                elif hasattr(x, "ref_enum"):
                    ref = '{.name = "%s"}' % x.ref_enum
                else:
                    ref = "{.name = nullptr}"
                L.append('    {"%s", %d, %d, 0x%x, %s, %d, %s, %s, %s},'
                         % (x.getter, x.fd.number, x.has_index, x.flags, x.type_name, x.offset, opts, dflt, ref))
            L.append("};")
        if m.enums:
            L.append("static const char* const k%s_Enums[] = {%s};" % (cls, ", ".join('"%s"' % e for e in m.enums)))
        if m.ranges:
            L.append("static const PBMessageExtensionRangeDescription k%s_Ranges[] = {%s};"
                     % (cls, ", ".join("{%d, %d}" % r for r in m.ranges)))
        if m.text_blob:
            L.append("static const std::uint8_t k%s_TextFormat[] = %s;" % (cls, c_bytes(m.text_blob)))
        L.append("")
        fields_arg = ("k%s_Fields, %d" % (cls, len(m.records))) if m.records else "nullptr, 0"
        enums_arg = ("k%s_Enums, %d" % (cls, len(m.enums))) if m.enums else "nullptr, 0"
        ranges_arg = ("k%s_Ranges, %d" % (cls, len(m.ranges))) if m.ranges else "nullptr, 0"
        text_arg = (", k%s_TextFormat" % cls) if m.text_blob else ""
        L.append("QVTx_PBDescriptor* %s::descriptor() {" % cls)
        L.append("  static QVTx_PBDescriptor* const d = QVTx_PBDescriptor::allocDescriptorForClass(")
        L.append("      messageClass(), %s::staticClassInfo(), %s, %s, %s, %d, false%s).leak();"
                 % (f.root, fields_arg, enums_arg, ranges_arg, m.storage, text_arg))
        L.append("  return d;")
        L.append("}")
        L.append("")
        L.append("const QVTx_PBMessageClass* %s::messageClass() {" % cls)
        L.append("  static const QVTx_PBMessageClass cls(&staticClassInfo, &descriptor, []() -> QVTx_PBGeneratedMessage* {")
        L.append("    return allocMessage<%s>();" % cls)
        L.append("  }%s);" % ("" if m.on_demand else ", PBMadeOnDemand::Never"))
        L.append("  return &cls;")
        L.append("}")
        L.append("[[maybe_unused]] static const QVTx_PBMessageClass* const k%s_Class = %s::messageClass();" % (cls, cls))
        L.append("")
        L.append("platform::Ref<%s> %s::message() { return platform::Ref<%s>::adopt(allocMessage<%s>()); }"
                 % (cls, cls, cls, cls))
        L.append("")
    if used_hosts:
        block = ["// Deployment hosts of the URL defaults; a build sets its own with -D."]
        for name in sorted(used_hosts):
            h = hosts[name]
            block += ["#ifndef %s" % h["setting"], "#define %s %s" % (h["setting"], c_string(h["default"])), "#endif"]
        L[host_line:host_line] = block + [""]
    while L and L[-1] == "":
        L.pop()
    return "\n".join(L) + "\n"


# ---------------------------------------------------------------- driver


def generate(side_file=SIDE_FILE):
    """Answers {output path relative to the repository: text}."""
    with open(side_file, "rb") as fh:
        side = tomllib.load(fh)
    files = [SchemaFile(k, v) for k, v in side.get("files", {}).items()]
    protos = load_descriptors(files)
    types = Types(files, protos)
    by_proto = {f.proto.name: f for f in files}
    reserved = base_members()
    hosts = host_settings(side)
    roots = {f.root: f for f in files}
    outputs = {}
    for f in files:
        imports = [by_proto[d] for d in f.proto.dependency if d in by_proto]
        messages = collect_messages(f, types, reserved)
        enums = collect_enums(f)
        extensions = collect_extensions(f, types, reserved)
        outputs[f.header_rel] = emit_header(f, messages, enums, imports, extensions)
        outputs[f.source_rel] = emit_source(f, messages, enums, hosts, extensions, roots)
    return outputs


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="fail when committed output differs")
    args = parser.parse_args()
    try:
        outputs = generate()
    except GeneratorError as e:
        print("generate.py: error: %s" % e, file=sys.stderr)
        return 2
    stale = []
    for rel, text in sorted(outputs.items()):
        path = os.path.join(REPO, rel)
        old = open(path, encoding="utf-8").read() if os.path.exists(path) else None
        if old == text:
            continue
        if args.check:
            stale.append(rel)
            diff = difflib.unified_diff((old or "").splitlines(True), text.splitlines(True), rel, rel + " (fresh)")
            sys.stderr.writelines(list(diff)[:40])
        else:
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            print("wrote %s" % rel)
    if stale:
        print("generate.py: stale generated sources (run protobuf/generator/regenerate.sh): %s"
              % ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
