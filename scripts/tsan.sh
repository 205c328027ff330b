#!/usr/bin/env bash
# Builds the tests of the concurrent parts with ThreadSanitizer ("tsan" preset: no window)
# and runs them: the hand-over queue and worker pool, the engine's plan, apply, downloads,
# segments and runs, the relay, the update session and relay host, and the game tracker.
# Any report fails the run. Prints a "tsan-summary:" line for scripts/reliability.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

targets=(core_test patcher_local_test patcher_transfer_test patcher_base_download_test
         patcher_base_install_test patcher_run_test relay_test app_test app_relay_host_test
         game_test)

cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$(nproc)" --target "${targets[@]}"

export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
reports=0
failed=0
for target in "${targets[@]}"; do
  binary=$(find build/tsan/tests -type f -name "$target" -perm -u+x | head -n 1)
  echo "== tsan: $target"
  if ! "$binary" --gtest_brief=1 >"$logs/$target.log" 2>&1; then
    failed=$((failed + 1))
    tail -n 60 "$logs/$target.log"
  fi
  found=$(grep -c "WARNING: ThreadSanitizer" "$logs/$target.log" || true)
  reports=$((reports + found))
  tail -n 3 "$logs/$target.log"
done
echo "tsan-summary: programs=${#targets[@]} reports=$reports failed=$failed"
[[ $reports -eq 0 && $failed -eq 0 ]]
