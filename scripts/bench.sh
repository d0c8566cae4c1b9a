#!/usr/bin/env bash
# The benchmarks, from a fresh machine: packages, an optimised build, then
# every benchmark with its ratio against the reference. Extra arguments go to
# the benchmark binary (for example --benchmark_filter=lru).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release
build-bench/bench/qvt_bench --benchmark_min_time=0.2 --benchmark_repetitions=3 "$@"
