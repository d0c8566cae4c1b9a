"""Debian's python3-protobuf and hashlib as the reference for the event-log
files. Same request protocol as codec_oracle.py (testing/oracle_batch.py).
Must run with /usr/bin/python3.

  records 0       input: an event file; answers one line per record,
                  "<prefix hex> <event length> <tag>", the events parsed
                  as LogEvent
  context_md5 0   input: lines "account", "log_source", "pseudonymous_id",
                  "client_info" as "key=<hex>" or "key" for a missing part
                  (log_source as decimal); answers the MD5 in hex of the
                  context layout: each string or message part a marker byte
                  (0 missing, 1 present), then for a present part its length
                  as 8 bytes little-endian and its bytes; the log source as
                  4 bytes little-endian between account and pseudonymous id
"""
import hashlib
import struct
import sys

from event_log_schema import compile_schema, split_records
from oracle_batch import serve


def records(pb, data):
    lines = []
    for prefix, body in split_records(data):
        event = pb.LogEvent.FromString(body)
        lines.append(f"{prefix.hex()} {len(body)} {event.tag}")
    return "\n".join(lines).encode()


def context_md5(data):
    parts = {}
    for line in data.decode().splitlines():
        key, _, value = line.partition("=")
        parts[key] = bytes.fromhex(value) if "=" in line else None

    def part(value):
        if value is None:
            return b"\x00"
        return b"\x01" + struct.pack("<Q", len(value)) + value

    source = int(parts["log_source"].decode())
    layout = (part(parts["account"]) + struct.pack("<i", source) + part(parts["pseudonymous_id"]) +
              part(parts["client_info"]))
    return hashlib.md5(layout).hexdigest().encode()


def main(directory):
    pb = compile_schema(directory)

    def answer(op, level, data):
        if op == "records":
            return records(pb, data)
        if op == "context_md5":
            return context_md5(data)
        return None

    serve(directory, answer)


if __name__ == "__main__":
    main(sys.argv[1])
