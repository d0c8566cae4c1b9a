#!/usr/bin/env bash
# The whole test suite, from a fresh machine: packages, configure, build, run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build
ctest --test-dir build --output-on-failure -j "${QVT_JOBS:-$(nproc)}" --timeout 600
