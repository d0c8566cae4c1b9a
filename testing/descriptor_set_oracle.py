"""Descriptor sets written by protoc, as the reference for the runtime's
descriptor schema classes (protobuf/runtime/descriptor_schema/).

Same request protocol as codec_oracle.py: reads DIR/requests (lines
"op level index") and DIR/in-INDEX, writes DIR/out-INDEX; a request the
reference refuses leaves no output file. Must run with /usr/bin/python3.

Operations:
  descriptor_set  protoc's --descriptor_set_out, with source info and
                  imports, of the .proto files the input names (first line,
                  separated by spaces, relative to the include directory on
                  the second line, default /usr/include); "*" names every
                  .proto in that directory
"""
import os
import subprocess
import sys
import tempfile
from oracle_batch import serve
from protoc_python import PROTOC


def descriptor_set(data):
    parts = data.decode("utf-8").split("\n")
    include = parts[1] if len(parts) > 1 and parts[1] else "/usr/include"
    names = parts[0].split()
    if names == ["*"]:
        names = sorted(n for n in os.listdir(include) if n.endswith(".proto"))
    with tempfile.TemporaryDirectory() as directory:
        out = os.path.join(directory, "set.pb")
        subprocess.run([PROTOC, f"-I{include}", "--include_source_info", "--include_imports",
                        f"--descriptor_set_out={out}"] + names, check=True, cwd=include)
        with open(out, "rb") as f:
            return f.read()


OPS = {"descriptor_set": descriptor_set}


def main(directory):
    serve(directory, lambda op, _level, data: OPS[op](data))


if __name__ == "__main__":
    main(sys.argv[1])
