#!/usr/bin/env bash
# The demo, from a fresh machine: packages, configure, build, run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
build/examples/demo/qvt_demo
