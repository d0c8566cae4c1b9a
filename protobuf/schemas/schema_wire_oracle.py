"""Debian's protocol-buffer library as the reference for the wire form of the
product schemas (every file of schemas.toml that is not a test schema).

Same request protocol as testing/codec_oracle.py: DIR/requests holds lines
"op level index", DIR/in-INDEX the input; the answer goes to DIR/out-INDEX.
The level carries a seed. Must run with /usr/bin/python3.

  classes 0        lines "proto_full_name class_name", one per message
  random SEED      input: a full name; the bytes of a random message of it
  lines SEED       input: a full name; the canonical lines of that message
  check SEED       input: full name, newline, our bytes of that message;
                   answers "equal=0|1", "same_bytes=0|1", "negative_enum=0|1"

Canonical lines: one per set field in ascending number, "path=value", the
path being field numbers joined by "." with "[i]" for repeated entries; a
message value is "{" and its fields follow under its path. Integers are
decimal, floats and doubles their bits in hex, strings (UTF-8) and bytes
hex; booleans 0 or 1.
"""
import os
import random
import struct
import subprocess
import sys
import tempfile
import tomllib

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from google.protobuf.descriptor import FieldDescriptor as FD

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "testing"))
from message_oracle import has_negative_enum, scalar  # noqa: E402  the runtime oracle's value edges
from oracle_batch import serve  # noqa: E402


def load():
    """(message classes by full name, C++ class names by full name)."""
    side = tomllib.load(open(os.path.join(HERE, "schemas.toml"), "rb"))
    files = {k: v for k, v in side["files"].items() if not k.startswith("protobuf/") and not v.get("test_only")}
    with tempfile.NamedTemporaryFile(suffix=".pb") as out:
        subprocess.run(["protoc", "-I" + HERE, "--include_imports", "--descriptor_set_out=" + out.name, *files],
                       check=True, cwd=HERE)
        protos = descriptor_pb2.FileDescriptorSet.FromString(open(out.name, "rb").read()).file
    pool = descriptor_pool.DescriptorPool()
    for fp in protos:  # protoc lists dependencies first
        pool.Add(fp)
    factory = message_factory.MessageFactory(pool)
    classes, names = {}, {}
    for fp in protos:
        prefix = files[fp.name].get("prefix", "QVTx_")

        def walk(descriptors, path):
            for d in descriptors:
                p = path + [d.name]
                classes[d.full_name] = factory.GetPrototype(d)
                names[d.full_name] = prefix + "_".join(p)
                walk(d.nested_types, p)

        walk(pool.FindFileByName(fp.name).message_types_by_name.values(), [])
    return classes, names


def fill(rng, m, depth):
    for fd in m.DESCRIPTOR.fields:
        required = fd.label == FD.LABEL_REQUIRED
        if fd.message_type is not None:
            if not required and (depth >= 3 or rng.random() < 0.5):
                continue
            if fd.label == FD.LABEL_REPEATED:
                for _ in range(rng.randrange(0, 3)):
                    fill(rng, getattr(m, fd.name).add(), depth + 1)
            else:
                sub = getattr(m, fd.name)
                sub.SetInParent()
                fill(rng, sub, depth + 1)
            continue
        if not required and rng.random() < 0.4:
            continue
        if fd.label == FD.LABEL_REPEATED:
            getattr(m, fd.name).extend(scalar(rng, fd) for _ in range(rng.randrange(0, 5)))
        else:
            setattr(m, fd.name, scalar(rng, fd))


def random_message(cls, seed):
    m = cls()
    fill(random.Random(seed), m, 0)
    return m


def value_text(fd, v):
    if fd.type == FD.TYPE_BOOL:
        return "1" if v else "0"
    if fd.type == FD.TYPE_FLOAT:
        return "%x" % struct.unpack("<I", struct.pack("<f", v))[0]
    if fd.type == FD.TYPE_DOUBLE:
        return "%x" % struct.unpack("<Q", struct.pack("<d", v))[0]
    if fd.type == FD.TYPE_STRING:
        return v.encode("utf-8").hex()
    if fd.type == FD.TYPE_BYTES:
        return v.hex()
    return str(v)


def canonical(m, prefix, out):
    for fd, value in m.ListFields():
        values = list(enumerate(value)) if fd.label == FD.LABEL_REPEATED else [(None, value)]
        for i, v in values:
            path = prefix + str(fd.number) + ("" if i is None else "[%d]" % i)
            if fd.message_type is not None:
                out.append(path + "={")
                canonical(v, path + ".", out)
            else:
                out.append(path + "=" + value_text(fd, v))
    return out


def check(cls, seed, data):
    theirs = random_message(cls, seed)
    ours = cls()
    ours.ParseFromString(data)  # also refuses a message missing a required field
    return "\n".join([
        "equal=%d" % (ours == theirs),
        "same_bytes=%d" % (data == theirs.SerializeToString()),
        "negative_enum=%d" % has_negative_enum(theirs),
    ]).encode()


def main(directory):
    classes, names = load()

    def answer(op, level, data):
        seed = int(level)
        if op == "classes":
            return "".join("%s %s\n" % (full, names[full]) for full in sorted(names)).encode()
        if op == "random":
            return random_message(classes[data.decode()], seed).SerializeToString()
        if op == "lines":
            return "\n".join(canonical(random_message(classes[data.decode()], seed), "", [])).encode()
        if op == "check":
            full, _, payload = data.partition(b"\n")
            return check(classes[full.decode()], seed, payload)
        return None

    serve(directory, answer)


if __name__ == "__main__":
    main(sys.argv[1])
