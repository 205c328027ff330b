#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the default build, the
# sanitizer build (ASan + UBSan), then the quick reliability report (ThreadSanitizer build
# of the concurrent parts, a short run of each fuzz target, crash and load figures).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)

# Window and dialog tests need an X server; start a private one unless one is given.
source scripts/display.sh
pids=()
trap stop_started EXIT
start_display

run_preset() {
  local preset=$1
  echo "== build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== test: $preset"
  ctest --preset "$preset" -j "$jobs"
}

run_preset default
if [[ "${TALMORA_SKIP_SANITIZE:-}" != 1 ]]; then
  run_preset sanitize
fi
# The quick reliability report: crash convergence, hostile servers and archives, the relay
# under load, the race detector build of the concurrent parts and a short run of each fuzz
# target (TALMORA_SKIP_TSAN=1 / TALMORA_SKIP_FUZZ=1 leave those out).
bash scripts/reliability.sh --quick
