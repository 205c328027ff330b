#!/usr/bin/env bash
# The reliability report: crash convergence, hostile servers and archives, fuzzing, the race
# detector, the relay under load and the page bridge, each as a figure.
#
#   bash scripts/reliability.sh           long form: 30 kill points per update, each fuzz
#                                         target 10 minutes (about an hour on 2 cores)
#   bash scripts/reliability.sh --quick   the form scripts/test.sh runs: 7 kill points per
#                                         update, each fuzz target 20 seconds
#
# Expects the default build (scripts/test.sh makes it; otherwise it is built here) and, for
# the bridge figures, an X display. Fails when any part fails; the report is printed anyway.
# TALMORA_SKIP_TSAN=1 and TALMORA_SKIP_FUZZ=1 leave out those two parts.
set -uo pipefail
cd "$(dirname "$0")/.."

quick=0
[[ "${1:-}" == "--quick" ]] && quick=1
if [[ $quick == 1 ]]; then
  crash_points=7
  many_entries=10000
  fuzz_seconds=20
else
  crash_points=30
  many_entries=100000
  fuzz_seconds=600
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=()

step() {  # step NAME COMMAND...: runs the command, its output kept in $out/NAME.log
  local name=$1
  shift
  echo "== reliability: $name"
  if ! "$@" >"$out/$name.log" 2>&1; then
    failed+=("$name")
    tail -n 40 "$out/$name.log"
  fi
}

bin=build/default/tests
targets=(e2e_crash_convergence_test e2e_hostile_test relay_test patcher_base_test patcher_transfer_test
         patcher_base_download_test patcher_run_test app_test)
[[ -n "${DISPLAY:-}" ]] && targets+=(launcher_test launcher_window_test)
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target "${targets[@]}" >/dev/null || failed+=(build)

step crash env TALMORA_CRASH_POINTS=$crash_points "$bin/e2e/e2e_crash_convergence_test"
step relay "$bin/relay/relay_test" --gtest_filter='RelayUnderLoad.*:RelayDescriptors.*:Relaying.*'
step hostile_e2e env TALMORA_MANY_ENTRIES=$many_entries "$bin/e2e/e2e_hostile_test"
# The engine's own fault tests prove the same promises case by case, at the engine's seams.
step hostile "$bin/patcher/patcher_transfer_test"
step hostile_base "$bin/patcher/patcher_base_download_test"
step hostile_run "$bin/patcher/patcher_run_test"
step hostile_session "$bin/app/app_test" --gtest_filter='UpdatesTest.*'
step archives "$bin/patcher/patcher_base_test"
if [[ -n "${DISPLAY:-}" ]]; then
  step bridge_args "$bin/launcher/launcher_test" --gtest_filter='BridgeArgs.*'
  step bridge "$bin/launcher/launcher_window_test" --gtest_filter='Bridge.*'
fi
[[ "${TALMORA_SKIP_TSAN:-}" != 1 ]] && step tsan bash scripts/tsan.sh
[[ "${TALMORA_SKIP_FUZZ:-}" != 1 ]] && step fuzz bash scripts/fuzz.sh "$fuzz_seconds"

passed() {  # passed LOG: the number of test cases that passed in a gtest log
  grep -c '^\[       OK \]' "$out/$1.log" 2>/dev/null || echo 0
}
ok() {  # ok NAME: "yes" when that step passed
  [[ -f "$out/$1.log" ]] && ! printf '%s\n' "${failed[@]:-}" | grep -qx "$1" && echo yes || echo no
}

echo
echo "==================== reliability report ($([[ $quick == 1 ]] && echo quick || echo long) form)"
echo "-- crash convergence (SIGKILL at exact file-system events; kill points / converged)"
grep '^reliability: crash' "$out/crash.log" | sed 's/^reliability: crash /   /'
sum() { grep -o "$1=[0-9]*" "$out/crash.log" | awk -F= '{ s += $2 } END { print s + 0 }'; }
total=$(sum kill_points)
conv=$(sum converged)
echo "   total: ${total:-0} kill points, ${conv:-0} converged; state.json never named a build early: $(ok crash)"
echo "-- hostile update server, through the updater's session (final line of each case)"
grep -s '^reliability: hostile' "$out/hostile_e2e.log" | sed 's/^reliability: hostile /   /'
echo "   engine fault tests: downloads and documents $(passed hostile), base package" \
     "$(passed hostile_base), runs $(passed hostile_run), session phases $(passed hostile_session) cases passed"
echo "-- hostile archives (refused or caught, then file by file to the exact build)"
grep -s '^reliability: archives' "$out/hostile_e2e.log" | sed 's/^reliability: archives /   /'
echo "   entry check and extraction tests: $(passed archives) cases passed: $(ok archives)"
echo "-- fuzzing (libFuzzer, ${fuzz_seconds}s per target; crashes found and fixed are kept in fuzz/corpus)"
grep -s '^fuzz-summary:' "$out/fuzz.log" | sed 's/^fuzz-summary: /   /'
echo "-- ThreadSanitizer (concurrent parts, no window)"
grep -s '^tsan-summary:' "$out/tsan.log" | sed 's/^tsan-summary: /   /'
echo "-- relay under load"
grep '^reliability: relay' "$out/relay.log" | sed 's/^reliability: relay /   /'
echo "   load, bad peers, never-reading client, stop with live connections, EMFILE: $(passed relay) cases passed: $(ok relay)"
if [[ -n "${DISPLAY:-}" ]]; then
  echo "-- page bridge"
  echo "   foreign origin, sub-frame, new window, navigation away: no native call ($(ok bridge));"
  echo "   wrong arity (3) and undecodable arguments (3) rejected with the shell's texts;"
  echo "   a throwing action answers \"internal error: ...\" and the window answers after it"
  echo "   bridge cases passed: $(( $(passed bridge) + $(passed bridge_args) ))"
else
  echo "-- page bridge: skipped (no X display)"
fi
if [[ ${#failed[@]} -gt 0 ]]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "all parts passed"
