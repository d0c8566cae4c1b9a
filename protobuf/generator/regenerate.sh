#!/usr/bin/env bash
# Regenerates every message class from the schema sources and the side file.
set -euo pipefail
exec /usr/bin/python3 "$(dirname "$0")/generate.py" "$@"
