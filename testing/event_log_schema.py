"""Compiles the event-log collection schema
(protobuf/schemas/clientanalytics.proto) with protoc for Debian's
python3-protobuf, and splits event files into their records the way any
reader of the format would. Shared by event_log_oracle.py and
event_log_server.py; must run with /usr/bin/python3."""
import os

from google.protobuf.internal.decoder import _DecodeVarint32
from protoc_python import compile_python

HERE = os.path.dirname(os.path.abspath(__file__))
SCHEMA_DIR = os.path.join(HERE, "..", "protobuf", "schemas")


def compile_schema(directory):
    return compile_python(directory, SCHEMA_DIR, [os.path.join(SCHEMA_DIR, "clientanalytics.proto")],
                          "clientanalytics_pb2")


def split_records(data):
    """[(length prefix bytes, event bytes)]; raises on a cut-off record."""
    records = []
    position = 0
    while position < len(data):
        length, start = _DecodeVarint32(data, position)
        if start + length > len(data):
            raise ValueError("record cut off")
        records.append((data[position:start], data[start:start + length]))
        position = start + length
    return records
