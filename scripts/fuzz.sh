#!/usr/bin/env bash
# Builds every libFuzzer target (clang, -DQVT_FUZZ=ON, in build-fuzz) and runs
# them all at once, each for a bounded time from a fixed seed; any finding
# fails the run.
#
#   scripts/fuzz.sh [seconds per target, default 60] [target...]
#
# A target starts from its seeds (fuzz/seeds/<name>/) and grows a corpus in
# build-fuzz/corpus/<name>/, which stays out of the repository. A finding is
# saved in build-fuzz/findings/<name>/ with the target's log beside it;
# replay it with `build-fuzz/fuzz/qvt_<name>_fuzz <file>`, and once it is
# fixed add the file to the target's seeds.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true

cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DQVT_FUZZ=ON \
  -DQVT_WERROR=OFF >/dev/null
cmake --build build-fuzz -j "${QVT_JOBS:-$(nproc)}" --target qvt_fuzz_targets

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < build-fuzz/fuzz/targets.txt
fi
pids=()
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/findings/$t"
  seeds=()
  [ -d "fuzz/seeds/$t" ] && seeds=("fuzz/seeds/$t")
  # -timeout: one input that takes this long is a finding too.
  "build-fuzz/fuzz/qvt_${t}_fuzz" -seed=1 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$t/" "build-fuzz/corpus/$t" "${seeds[@]}" \
    >"build-fuzz/findings/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'number_of_executed_units: [0-9]*' "build-fuzz/findings/$t.log" | grep -o '[0-9]*$' || echo '?')
    echo "fuzz: $t: no finding in $runs runs"
  else
    echo "fuzz: $t: FINDING (build-fuzz/findings/$t/, log build-fuzz/findings/$t.log)"
    grep -E 'ERROR|invariant failed|SUMMARY|Test unit written' "build-fuzz/findings/$t.log" | head -20 || true
    status=1
  fi
done
exit $status
