"""Debian's protocol-buffer library reading a saved client-parameters file.

Same request protocol as codec_oracle.py (DIR/requests, DIR/in-N, DIR/out-N).
Must run with /usr/bin/python3.

  response 0   input: the file's bytes, read as a client-parameters response;
               output: its fields as JSON (proto field names, enums as
               numbers, sorted keys)
"""
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import zoma_codec  # noqa: E402
from oracle_batch import serve  # noqa: E402


def answer(op, level, data):
    if op != "response":
        return None
    message = zoma_codec.message_class(75, True)()
    message.ParseFromString(data)
    return json.dumps(zoma_codec.to_dict(message), sort_keys=True).encode()


if __name__ == "__main__":
    serve(sys.argv[1], answer)
