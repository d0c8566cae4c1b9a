"""Debian's protocol-buffer library and protoc as the reference for the wire
reader and writer (see protobuf_oracle.h).

Same request protocol as codec_oracle.py: reads DIR/requests (lines
"op level index") and DIR/in-INDEX, writes DIR/out-INDEX; a request the
reference refuses leaves no output file. Must run with /usr/bin/python3,
whose google.protobuf is Debian's.

Messages are compared as canonical lines, one per value in ascending field
number: "N=V" with integers in decimal, floats and doubles as the hex of
their bits, bools as 0/1, strings and bytes as hex, sub-messages and groups
as "{line;line}".
"""
import os
import struct
import subprocess
import sys

from google.protobuf import text_format
from google.protobuf.descriptor import FieldDescriptor as FD
from oracle_batch import serve
from protoc_python import PROTOC, compile_python

HERE = os.path.dirname(os.path.abspath(__file__))
PROTO = "protobuf_oracle.proto"
MESSAGE = "qvt_oracle.AllTypes"


def compile_schema(directory):
    return compile_python(directory, HERE, [os.path.join(HERE, PROTO)], "protobuf_oracle_pb2")


def value_text(fd, v):
    t = fd.type
    if t in (FD.TYPE_MESSAGE, FD.TYPE_GROUP):
        return "{" + ";".join(lines(v)) + "}"
    if t == FD.TYPE_FLOAT:
        return "%08x" % struct.unpack("<I", struct.pack("<f", v))[0]
    if t == FD.TYPE_DOUBLE:
        return "%016x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if t == FD.TYPE_BOOL:
        return "1" if v else "0"
    if t == FD.TYPE_STRING:
        return v.encode("utf-8").hex()
    if t == FD.TYPE_BYTES:
        return v.hex()
    return str(int(v))


def lines(message):
    out = []
    for fd, value in sorted(message.ListFields(), key=lambda item: item[0].number):
        values = value if fd.label == FD.LABEL_REPEATED else [value]
        out += [f"{fd.number}={value_text(fd, v)}" for v in values]
    return out


def fixture(pb):
    """Every field kind, with the values at the edges of each type."""
    m = pb.AllTypes()
    m.f_int32 = -1
    m.f_int64 = -(2**63)
    m.f_uint32 = 2**32 - 1
    m.f_uint64 = 2**64 - 1
    m.f_sint32 = -(2**31)
    m.f_sint64 = -(2**63)
    m.f_fixed32 = 2**32 - 1
    m.f_fixed64 = 2**64 - 1
    m.f_sfixed32 = -(2**31)
    m.f_sfixed64 = -1
    m.f_float = 1.5
    m.f_double = -1e300
    m.f_bool = True
    m.f_string = "h\u00e9llo \u2713"
    m.f_bytes = b"\x00\xff\x80"
    m.f_enum = pb.AllTypes.NEGATIVE
    m.f_message.f_int32 = 5
    m.f_message.f_message.f_string = "deep"
    m.fgroup.a = 7
    m.fgroup.b = "g"
    m.r_int32.extend([0, -1, 2**31 - 1])
    m.r_int64.extend([-(2**63), 2**63 - 1])
    m.r_uint32.extend([0, 2**32 - 1])
    m.r_uint64.extend([2**64 - 1, 1])
    m.r_sint32.extend([-1, 1, -(2**31)])
    m.r_sint64.extend([-1, 2**63 - 1])
    m.r_fixed32.extend([1, 2])
    m.r_fixed64.extend([2**64 - 1])
    m.r_sfixed32.extend([-5])
    m.r_sfixed64.extend([-(2**63)])
    m.r_float.extend([float("nan"), -0.0, float("inf")])
    m.r_double.extend([5e-324, -0.0])
    m.r_bool.extend([True, False])
    m.r_string.extend(["", "a", "\u2713"])
    m.r_bytes.extend([b"", b"\x01"])
    m.r_enum.extend([pb.AllTypes.LOWEST, pb.AllTypes.ONE])
    m.r_message.add().f_bool = True
    m.r_message.add()
    m.rgroup.add().a = 1
    m.rgroup.add().b = "x"
    m.p_int32.extend([-1, 0, 300])
    m.p_int64.extend([-1])
    m.p_uint32.extend([2**32 - 1])
    m.p_uint64.extend([2**64 - 1, 0])
    m.p_sint32.extend([-(2**31), 2**31 - 1])
    m.p_sint64.extend([-(2**63)])
    m.p_fixed32.extend([0, 1])
    m.p_fixed64.extend([5])
    m.p_sfixed32.extend([-1])
    m.p_sfixed64.extend([-2])
    m.p_float.extend([3.25])
    m.p_double.extend([2.5, -0.0])
    m.p_bool.extend([True, False, True])
    m.p_enum.extend([pb.AllTypes.NEGATIVE, pb.AllTypes.ZERO])
    m.Extensions[pb.e_int32] = -5
    m.Extensions[pb.e_string].extend(["x", "y"])
    m.Extensions[pb.e_message].f_uint32 = 9
    m.Extensions[pb.e_sint64].extend([-1, 2**40])
    m.f_highest_number = 1
    return m


def nested(pb, depth):
    m = pb.AllTypes()
    inner = m
    for _ in range(depth):
        inner = inner.f_message
    inner.f_int32 = 7
    return m


def protoc(mode, data):
    result = subprocess.run(
        [PROTOC, f"--{mode}={MESSAGE}", f"-I{HERE}", os.path.join(HERE, PROTO)], input=data, capture_output=True
    )
    if result.returncode != 0:
        raise ValueError(result.stderr.decode("utf-8", "replace"))
    return result.stdout


def parse(pb, data):
    m = pb.AllTypes()
    m.ParseFromString(data)
    return m


def text_message(pb, data):
    return text_format.Parse(data.decode("utf-8"), pb.AllTypes())


OPS = {
    "fixture": lambda pb, d: fixture(pb).SerializePartialToString(),
    "fixture_lines": lambda pb, d: "\n".join(lines(fixture(pb))).encode(),
    "nested": lambda pb, d: nested(pb, int(d)).SerializeToString(),
    "nested_round_trip": lambda pb, d: "\n".join(lines(parse(pb, nested(pb, int(d)).SerializeToString()))).encode(),
    "text_encode": lambda pb, d: text_message(pb, d).SerializePartialToString(),
    "text_lines": lambda pb, d: "\n".join(lines(text_message(pb, d))).encode(),
    "parse_lines": lambda pb, d: "\n".join(lines(parse(pb, d))).encode(),
    "protoc_encode": lambda pb, d: protoc("encode", d),
    "protoc_decode": lambda pb, d: protoc("decode", d),
}


def main(directory):
    pb = compile_schema(directory)
    serve(directory, lambda op, _level, data: OPS[op](pb, data))


if __name__ == "__main__":
    main(sys.argv[1])
