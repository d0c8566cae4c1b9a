"""Debian's protocol-buffer library as the reference for reading and writing
whole generated messages of the runtime's test schema
(protobuf/runtime/test_schemas/message_test.proto).

Same request protocol as codec_oracle.py: DIR/requests holds lines
"op level index", DIR/in-INDEX the input; the answer goes to DIR/out-INDEX.
The level carries a seed. Must run with /usr/bin/python3.

  random SEED         the bytes of a random TestAllTypes made from SEED
  check SEED          input: our bytes of that message; answers lines
                      "equal=0|1", "same_bytes=0|1", "negative_enum=0|1"
  parse_ok 0          input: bytes; "1" when the reference reads them
"""
import os
import random
import struct
import sys

from google.protobuf.descriptor import FieldDescriptor as FD
from oracle_batch import serve
from protoc_python import compile_python

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "protobuf", "runtime", "test_schemas")


def compile_schema(directory):
    return compile_python(directory, SCHEMA_DIR, [os.path.join(SCHEMA_DIR, "message_test.proto")], "message_test_pb2")


def random_text(rng):
    alphabet = "abcxyz 09\u00e9\u2713\U0001f600"
    return "".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 12)))


def scalar(rng, fd):
    t = fd.type
    edges = {
        FD.TYPE_INT32: [0, 1, -1, 2**31 - 1, -(2**31), 300],
        FD.TYPE_SINT32: [0, 1, -1, 2**31 - 1, -(2**31)],
        FD.TYPE_SFIXED32: [0, -1, 2**31 - 1, -(2**31)],
        FD.TYPE_INT64: [0, -1, 2**63 - 1, -(2**63), 2**35],
        FD.TYPE_SINT64: [0, -1, 2**63 - 1, -(2**63)],
        FD.TYPE_SFIXED64: [0, -1, 2**63 - 1, -(2**63)],
        FD.TYPE_UINT32: [0, 1, 2**32 - 1, 128],
        FD.TYPE_FIXED32: [0, 2**32 - 1],
        FD.TYPE_UINT64: [0, 2**64 - 1, 2**63],
        FD.TYPE_FIXED64: [0, 2**64 - 1],
    }
    if t in edges:
        if rng.random() < 0.5:
            return rng.choice(edges[t])
        lo, hi = {
            FD.TYPE_UINT32: (0, 2**32 - 1), FD.TYPE_FIXED32: (0, 2**32 - 1),
            FD.TYPE_UINT64: (0, 2**64 - 1), FD.TYPE_FIXED64: (0, 2**64 - 1),
            FD.TYPE_INT64: (-(2**63), 2**63 - 1), FD.TYPE_SINT64: (-(2**63), 2**63 - 1),
            FD.TYPE_SFIXED64: (-(2**63), 2**63 - 1),
        }.get(t, (-(2**31), 2**31 - 1))
        return rng.randint(lo, hi)
    if t == FD.TYPE_BOOL:
        return rng.random() < 0.5
    if t == FD.TYPE_FLOAT:
        return struct.unpack("<f", struct.pack("<f", rng.uniform(-1e6, 1e6)))[0]
    if t == FD.TYPE_DOUBLE:
        return rng.choice([0.0, -0.0, 1e300, -2.5, rng.uniform(-1e9, 1e9)])
    if t == FD.TYPE_STRING:
        return random_text(rng)
    if t == FD.TYPE_BYTES:
        return bytes(rng.randrange(256) for _ in range(rng.randrange(0, 10)))
    if t == FD.TYPE_ENUM:
        return rng.choice([v.number for v in fd.enum_type.values])
    raise ValueError(t)


def fill(rng, m, depth):
    for fd in m.DESCRIPTOR.fields:
        if fd.message_type is not None:
            if depth >= 3 or rng.random() < 0.5:
                continue
            if fd.label == FD.LABEL_REPEATED:
                for _ in range(rng.randrange(0, 3)):
                    fill(rng, getattr(m, fd.name).add(), depth + 1)
            else:
                sub = getattr(m, fd.name)
                sub.SetInParent()
                fill(rng, sub, depth + 1)
            continue
        if rng.random() < 0.4:
            continue
        if fd.label == FD.LABEL_REPEATED:
            getattr(m, fd.name).extend(scalar(rng, fd) for _ in range(rng.randrange(0, 5)))
        else:
            setattr(m, fd.name, scalar(rng, fd))
    if m.DESCRIPTOR.name == "TestRequired":
        m.a = rng.randint(-5, 5)


def random_message(pb, seed):
    rng = random.Random(seed)
    m = pb.TestAllTypes()
    fill(rng, m, 0)
    return m


def has_negative_enum(m):
    for fd, value in m.ListFields():
        values = value if fd.label == FD.LABEL_REPEATED else [value]
        for v in values:
            if fd.type == FD.TYPE_ENUM and v < 0:
                return True
            if fd.message_type is not None and has_negative_enum(v):
                return True
    return False


def check(pb, seed, data):
    theirs = random_message(pb, seed)
    ours = pb.TestAllTypes()
    ours.ParseFromString(data)
    lines = [
        "equal=%d" % (ours == theirs),
        "same_bytes=%d" % (data == theirs.SerializePartialToString()),
        "negative_enum=%d" % has_negative_enum(theirs),
    ]
    return "\n".join(lines).encode()


def parse_ok(pb, data):
    pb.TestAllTypes().ParseFromString(data)
    return b"1"


def main(directory):
    pb = compile_schema(directory)

    def answer(op, level, data):
        if op == "random":
            return random_message(pb, int(level)).SerializePartialToString()
        if op == "check":
            return check(pb, int(level), data)
        if op == "parse_ok":
            return parse_ok(pb, data)
        return None

    serve(directory, answer)


if __name__ == "__main__":
    main(sys.argv[1])
