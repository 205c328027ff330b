#!/usr/bin/env bash
# Builds the benchmarks and runs them (or the ones named): bash scripts/bench.sh [name...]
# Each prints ratios against its peers, run interleaved in the same process run.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  mapfile -t names < <(find build/bench/bench -maxdepth 1 -type f -executable -name 'bench_*' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/bench/bench/$name"
done
