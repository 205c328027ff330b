#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, "fuzz" preset) and runs each for SECONDS seconds on
# a scratch copy of its seed corpus: bash scripts/fuzz.sh [SECONDS]
# Fails when a target finds a crash; the input that caused it is kept in build/fuzz/findings.
# Prints one "fuzz-summary:" line per target for scripts/reliability.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
targets=(fuzz_manifest_parse fuzz_valid_path fuzz_config_ini fuzz_zip_entries fuzz_state_readers
         fuzz_bridge_args)

cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${targets[@]}" -j "$(nproc)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
mkdir -p "$findings"

for target in "${targets[@]}"; do
  echo "== fuzz: $target (${seconds}s)"
  mkdir -p "$work/$target"
  cp -r "fuzz/corpus/$target/." "$work/$target/"
  set +e
  "build/fuzz/fuzz/$target" "$work/$target" \
    -max_total_time="$seconds" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$findings/$target-" -print_final_stats=1 >"$work/$target.log" 2>&1
  status=$?
  set -e
  tail -n 20 "$work/$target.log"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$target.log" | tail -n 1)
  echo "fuzz-summary: $target seconds=$seconds executions=${executions:-0} exit=$status"
  if [[ $status -ne 0 ]]; then
    echo "fuzz: $target failed (exit $status); inputs in $findings" >&2
    exit "$status"
  fi
done
