#!/usr/bin/env bash
# Installs what is missing, builds, and starts the launcher on a game folder.
# Usage: scripts/demo.sh [GAME_DIR] [launcher options...]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"

game_dir=${1:-$PWD/build/demo-game}
shift || true
mkdir -p "$game_dir"
exec ./build/default/src/launcher/talmora-launcher -game-dir "$game_dir" "$@"
