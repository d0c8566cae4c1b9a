"""Debian's python3-protobuf as the reference reader of user-event batches
(request 145). Same request protocol as codec_oracle.py
(testing/oracle_batch.py). Must run with /usr/bin/python3.

  frame145 0   input: one request's bytes as the connection writes them
               (a big-endian signed 32-bit length, then the
               VDWUserEvent3RequestProto); answers the message in protobuf's
               text format, after checking that the length covers the bytes
               exactly
"""
import os
import re
import struct
import sys
import tempfile

from google.protobuf import text_format
from google.protobuf.message import DecodeError
from oracle_batch import serve
from protoc_python import compile_python

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "protobuf", "schemas")


def closure(name):
    """The schema file and every file it imports, directly or not."""
    seen, todo = set(), [name]
    while todo:
        current = todo.pop()
        if current in seen:
            continue
        seen.add(current)
        with open(os.path.join(SCHEMA_DIR, current)) as f:
            todo += re.findall(r'^import\s+"([^"]+)";', f.read(), flags=re.M)
    return sorted(seen)


def compile_schema(directory):
    files = [os.path.join(SCHEMA_DIR, f) for f in closure("vdwuserevent3request.proto")]
    return compile_python(directory, SCHEMA_DIR, files, "vdwuserevent3request_pb2")


def frame145(pb, data):
    (length,) = struct.unpack(">i", data[:4])
    if length != len(data) - 4:
        raise ValueError("frame length %d for %d bytes" % (length, len(data) - 4))
    message = pb.VDWUserEvent3RequestProto.FromString(data[4:])
    return text_format.MessageToString(message).encode()


def main(directory):
    with tempfile.TemporaryDirectory() as build:
        pb = compile_schema(build)
        serve(directory, lambda op, level, data: {"frame145": frame145}[op](pb, data),
              refused=(ValueError, struct.error, DecodeError))


if __name__ == "__main__":
    main(sys.argv[1])
