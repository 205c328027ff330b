#!/usr/bin/env bash
# Builds the benchmarks and runs them (or the ones named): bash scripts/bench.sh [name...]
# Each prints ratios against its peers, run interleaved in the same process run.
#
# bash scripts/bench.sh report [--rounds N] [--quick]
#   The whole performance report: installs the peers, builds in release mode, runs whole
#   updates through talmora-update and the module benchmarks against their peers, and the
#   launcher's figures; prints one table and writes bench-results/report.{csv,png}.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh --bench
cmake --preset bench >/dev/null
cmake --build --preset bench -j "$(nproc)"
if [[ "${1:-}" == "report" ]]; then
  shift
  if [[ " $* " != *" --quick "* ]]; then
    # The launcher's figures need the window, which the bench preset does not build.
    cmake --preset default >/dev/null
    cmake --build --preset default -j "$(nproc)" --target talmora-launcher
  fi
  exec /usr/bin/python3 bench/report.py --build build/bench --results bench-results "$@"
fi
names=("$@")
if [[ ${#names[@]} -eq 0 ]]; then
  mapfile -t names < <(find build/bench/bench -maxdepth 1 -type f -executable -name 'bench_*' -printf '%f\n' | sort)
fi
for name in "${names[@]}"; do
  echo "== $name"
  "build/bench/bench/$name"
done
