"""protoc's Python output for Debian's python3-protobuf: the one place the
oracle scripts find protoc and import the classes it writes. Must run with
/usr/bin/python3."""
import importlib
import os
import shutil
import subprocess
import sys

PROTOC = "/usr/bin/protoc" if os.path.exists("/usr/bin/protoc") else shutil.which("protoc")


def compile_python(directory, include_dir, files, module):
    """Writes protoc's Python classes of `files` (under `include_dir`) into
    `directory` and answers the generated module named `module`."""
    subprocess.run([PROTOC, f"--python_out={directory}", f"-I{include_dir}"] + list(files), check=True)
    sys.path.insert(0, directory)
    return importlib.import_module(module)
