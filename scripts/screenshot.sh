#!/usr/bin/env bash
# Takes the README's picture of the launcher window (docs/launcher.png): the real launcher
# on an empty game folder, under a private Xvfb unless a display is given.
# Usage: scripts/screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/launcher.png}

bash scripts/install-deps.sh
command -v import >/dev/null || { apt-get install -y -qq --no-install-recommends imagemagick >/dev/null; }
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target talmora-launcher x-window

source scripts/display.sh
scratch_and_display
mkdir -p "$work/game" "$work/runtime" && chmod 700 "$work/runtime"
XDG_RUNTIME_DIR="$work/runtime" XDG_CACHE_HOME="$work/cache" \
  ./build/default/src/launcher/talmora-launcher -game-dir "$work/game" -cdn http://127.0.0.1:9/ &
pids+=($!)

# The page has drawn once the update line shows the outcome of the first check.
for _ in $(seq 100); do
  grep -q 'msg="update did not complete"' "$work/game/Log/talmora-launcher.log" 2>/dev/null && break
  sleep 0.1
done
sleep 2
read -r x y w h _ < <(./build/default/tests/support/x-window geometry "Talmora Online")
mkdir -p "$(dirname "$out")"
import -window root -crop "${w}x${h}+${x}+${y}" +repage "$out"
echo "wrote $out (${w}x${h})"
