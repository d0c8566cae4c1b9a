#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer below its own.

Layers, from the bottom up: platform, base, protobuf (runtime, then schemas),
transport, server, telemetry. testing/ and examples/ may include anything;
protobuf/generator is a build tool and includes only the platform and itself.
"""
import pathlib
import re
import sys

ORDER = ["platform", "base", "protobuf/runtime", "protobuf/schemas", "transport", "server", "telemetry"]
# transport does not need the protocol-buffer layers; it may not include them either.
ALLOWED = {
    "platform": {"platform"},
    "base": {"platform", "base"},
    "protobuf/runtime": {"platform", "base", "protobuf/runtime"},
    "protobuf/schemas": {"platform", "base", "protobuf/runtime", "protobuf/schemas"},
    "transport": {"platform", "base", "transport"},
    "server": {"platform", "base", "protobuf/runtime", "protobuf/schemas", "transport", "server"},
    "telemetry": set(ORDER),
    "protobuf/generator": {"platform", "protobuf/generator"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(rel: str):
    for name in sorted(ALLOWED, key=len, reverse=True):
        if rel == name or rel.startswith(name + "/"):
            return name
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    bad = []
    for path in root.rglob("*"):
        if path.suffix not in (".h", ".cc") or "build" in path.relative_to(root).parts[0]:
            continue
        rel = path.relative_to(root).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        for inc in INCLUDE.findall(path.read_text(errors="replace")):
            target = layer_of(inc)
            if target is not None and target not in ALLOWED[own]:
                bad.append(f"{rel}: includes {inc} from layer {target}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
