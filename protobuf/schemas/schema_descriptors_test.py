#!/usr/bin/python3
"""Writes what the generated descriptors must say, read from protoc's
descriptor sets of the product schemas (every file of schemas.toml that is
not a test schema), for schema_descriptors_test.cc to compare against the
runtime, after loading every source into Debian's python3-protobuf. Nothing
here consults the generator.

    /usr/bin/python3 schema_descriptors_test.py OUT_FILE

Lines (tab-separated):
    M  class  root  ranges  enums
    F  class  number  type  label  packed  enum_by_name  has_default  default  text_name  ref
    E  enum  numbers
Defaults are bit patterns in hex for scalars (as the field record keeps
them) and hex bytes for strings and data; "-" stands for an empty list.
"""

import os
import re
import struct
import subprocess
import sys
import tempfile
import tomllib

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

FDP = descriptor_pb2.FieldDescriptorProto
HERE = os.path.dirname(os.path.abspath(__file__))
MAX_FIELD_NUMBER_END = 536870912

TYPE_NAMES = {
    FDP.TYPE_BOOL: "Bool", FDP.TYPE_FIXED32: "Fixed32", FDP.TYPE_SFIXED32: "SFixed32", FDP.TYPE_FLOAT: "Float",
    FDP.TYPE_FIXED64: "Fixed64", FDP.TYPE_SFIXED64: "SFixed64", FDP.TYPE_DOUBLE: "Double",
    FDP.TYPE_INT32: "Int32", FDP.TYPE_INT64: "Int64", FDP.TYPE_SINT32: "SInt32", FDP.TYPE_SINT64: "SInt64",
    FDP.TYPE_UINT32: "UInt32", FDP.TYPE_UINT64: "UInt64", FDP.TYPE_BYTES: "Data", FDP.TYPE_STRING: "String",
    FDP.TYPE_MESSAGE: "Message", FDP.TYPE_GROUP: "Group", FDP.TYPE_ENUM: "Enum",
}
FOUR_BYTES = {FDP.TYPE_FIXED32, FDP.TYPE_SFIXED32, FDP.TYPE_INT32, FDP.TYPE_SINT32, FDP.TYPE_UINT32, FDP.TYPE_ENUM}


def descriptor_sets(keys):
    protos = {}
    for key in keys:
        with tempfile.NamedTemporaryFile(suffix=".pb") as out:
            subprocess.run(["protoc", "-I" + HERE, "--include_imports", "--descriptor_set_out=" + out.name, key],
                           check=True, cwd=HERE)
            for fp in descriptor_pb2.FileDescriptorSet.FromString(open(out.name, "rb").read()).file:
                protos.setdefault(fp.name, fp)
    return protos


def load_into_python_protobuf(protos):
    """The real library must accept every source and make every class."""
    pool = descriptor_pool.DescriptorPool()
    pending = dict(protos)
    while pending:  # dependencies first
        for name, fp in list(pending.items()):
            if all(d not in pending for d in fp.dependency):
                pool.Add(fp)
                del pending[name]
    factory = message_factory.MessageFactory(pool)
    for name in protos:
        for m in pool.FindFileByName(name).message_types_by_name.values():
            factory.GetPrototype(m)()


def expand_hosts(text, hosts):
    return re.sub(r"\{(\w+)\}", lambda m: hosts[m.group(1)]["default"] if m.group(1) in hosts else m.group(0), text)


def default_text(fd, enums, hosts):
    if not fd.HasField("default_value"):
        return "0"
    v = fd.default_value
    if fd.type == FDP.TYPE_STRING:
        return expand_hosts(v, hosts).encode("utf-8").hex()
    if fd.type == FDP.TYPE_BYTES:
        return v.encode("latin-1").decode("unicode_escape").encode("latin-1").hex()
    if fd.type == FDP.TYPE_BOOL:
        return "1" if v == "true" else "0"
    if fd.type == FDP.TYPE_FLOAT:
        return "%x" % struct.unpack("<I", struct.pack("<f", float(v)))[0]
    if fd.type == FDP.TYPE_DOUBLE:
        return "%x" % struct.unpack("<Q", struct.pack("<d", float(v)))[0]
    n = enums[fd.type_name][v] if fd.type == FDP.TYPE_ENUM else int(v)
    return "%x" % (n & (0xFFFFFFFF if fd.type in FOUR_BYTES else 0xFFFFFFFFFFFFFFFF))


def main():
    side = tomllib.load(open(os.path.join(HERE, "schemas.toml"), "rb"))
    hosts = side.get("hosts", {})
    files = {k: v for k, v in side["files"].items() if not k.startswith("protobuf/") and not v.get("test_only")}
    protos = descriptor_sets(files)
    load_into_python_protobuf(protos)

    classes, enum_names, enum_values = {}, {}, {}  # full proto name -> class / enum name / {value name: number}
    for name, fp in protos.items():
        prefix = files[name].get("prefix", "QVTx_")
        pkg = "." + fp.package if fp.package else ""

        def walk(msgs, scope, path):
            for m in msgs:
                p = path + [m.name]
                classes[scope + "." + m.name] = prefix + "_".join(p)
                for e in m.enum_type:
                    enum_names[scope + "." + m.name + "." + e.name] = "_".join(p + [e.name])
                    enum_values[scope + "." + m.name + "." + e.name] = {v.name: v.number for v in e.value}
                walk(m.nested_type, scope + "." + m.name, p)

        walk(fp.message_type, pkg, [])
        for e in fp.enum_type:
            enum_names[pkg + "." + e.name] = e.name
            enum_values[pkg + "." + e.name] = {v.name: v.number for v in e.value}

    lines = []
    for name, fp in protos.items():
        root = files[name]["root"]
        pkg = "." + fp.package if fp.package else ""

        def emit(msgs, scope):
            for m in msgs:
                full = scope + "." + m.name
                cls = classes[full]
                ranges = ";".join("%d-%d" % (r.start, min(r.end, MAX_FIELD_NUMBER_END)) for r in m.extension_range)
                enums = ";".join(enum_names[full + "." + e.name] for e in m.enum_type)
                lines.append("\t".join(["M", cls, root, ranges or "-", enums or "-"]))
                for fd in sorted(m.field, key=lambda f: f.number):
                    group = fd.type == FDP.TYPE_GROUP
                    label = {FDP.LABEL_REQUIRED: "required", FDP.LABEL_OPTIONAL: "optional",
                             FDP.LABEL_REPEATED: "repeated"}[fd.label]
                    text_name = fd.type_name.rsplit(".", 1)[1] if group else fd.name
                    if fd.type in (FDP.TYPE_MESSAGE, FDP.TYPE_GROUP):
                        ref = classes[fd.type_name]
                    elif fd.type == FDP.TYPE_ENUM:
                        ref = enum_names[fd.type_name]
                    else:
                        ref = "-"
                    has_default = fd.HasField("default_value") and label != "repeated"
                    lines.append("\t".join([
                        "F", cls, str(fd.number), TYPE_NAMES[fd.type], label,
                        "1" if fd.options.packed else "0", "1" if fd.type == FDP.TYPE_ENUM else "0",
                        "1" if has_default else "0", default_text(fd, enum_values, hosts) if has_default else "0",
                        text_name, ref]))
                for e in m.enum_type:
                    lines.append("\t".join(["E", enum_names[full + "." + e.name],
                                            ",".join(str(v.number) for v in e.value) or "-"]))
                emit(m.nested_type, full)

        for e in fp.enum_type:
            lines.append("\t".join(["E", e.name, ",".join(str(v.number) for v in e.value) or "-"]))
        emit(fp.message_type, pkg)

    with open(sys.argv[1], "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
