#!/usr/bin/env bash
# The whole product on one machine, with one command. A publisher makes a key and releases
# a small sample game to a local update site; the launcher, built with that key, installs
# build 1 from the base package; the publisher releases build 2 (files changed, added and
# deleted) and the launcher updates to it; then the game starts and talks to a demo game
# server. Works on a fresh Debian 12 machine without a display.
#
# Usage: bash scripts/demo.sh
# Environment (all optional):
#   DEMO_PORT=47800       port of the local update site on 127.0.0.1
#   DEMO_WINDOW=1         run the launcher itself for the two updates (see launcher_stage)
#   TALMORA_DEMO_STAY=5   seconds the game stays running after its exchange
#
# Everything the demo starts it stops by process id when it ends or is interrupted.
# Its files live in build/demo (the launcher built for the demo) and build/demo-work.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

port=${DEMO_PORT:-47800}
site_url="http://127.0.0.1:$port"
work=$root/build/demo-work
key=$work/demo-key.pem
site=$work/site
game=$work/game
tools=$root/build/default/tools
demo_build=$root/build/demo
export TALMORA_DEMO_STAY=${TALMORA_DEMO_STAY:-5}

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  pids=()
}
# Forgets a process the demo has waited for, so that its id is never signalled again.
forget() {
  local pid=$1 kept=() p
  for p in "${pids[@]}"; do [[ $p == "$pid" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
}
trap cleanup EXIT
trap 'echo "demo interrupted" >&2; exit 130' INT TERM

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
die() { echo "demo: $*" >&2; exit 1; }

# Waits up to $2 seconds for the file $1 to contain the text $3.
wait_for_text() {
  local file=$1 seconds=$2 text=$3 i
  for ((i = 0; i < seconds * 10; i++)); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

ccache_flags=()
if command -v ccache >/dev/null; then
  ccache_flags=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

install_and_build() {
  say "Installing what is missing and building the tools"
  bash scripts/install-deps.sh
  cmake --preset default "${ccache_flags[@]}" >/dev/null
  cmake --build --preset default -j "$(nproc)" \
    --target talmora-publish talmora-update talmora-demo-game talmora-demo-server
}

make_key() {
  say "The publisher's signing key"
  mkdir -p "$work"
  if [[ -f $key ]]; then
    pubkey=$("$tools/talmora-publish" pubkey -key "$key")
    echo "reusing $key"
  else
    pubkey=$("$tools/talmora-publish" keygen -out "$key")
  fi
  echo "public key: $pubkey"
}

# The launcher as a player gets it: the demo key, the local update site and the game server
# host 127.0.0.1 are compiled in (its own build folder, so build/default stays as it is).
build_launcher() {
  say "Building the launcher for the demo (key, update site and game server built in)"
  cmake --preset default -B "$demo_build" "${ccache_flags[@]}" \
    -DTALMORA_TESTS=OFF \
    -DTALMORA_PUBLIC_KEY="$pubkey" \
    -DTALMORA_UPDATE_URL="$site_url" \
    -DTALMORA_GAME_SERVER_HOST=127.0.0.1 >/dev/null
  cmake --build "$demo_build" -j "$(nproc)" --target talmora-launcher talmora-update
}

# Build 1 and build 2 of the sample game, as the publisher keeps them.
make_sample_game() {
  say "The sample game: build 1 and build 2"
  rm -rf "$work/builds" "$site" "$game" "$work"/*.log "$work"/*.out
  local b1=$work/builds/1 b2=$work/builds/2
  mkdir -p "$b1/data/maps" "$b1/data/sounds"
  cp "$tools/demo/talmora-demo-game" "$b1/Talmora.exe"
  echo "build 1 (first release)" >"$b1/data/version.txt"
  printf 'A small world.\n%.0s' {1..2000} >"$b1/data/maps/world.map"
  head -c 300000 /dev/urandom >"$b1/data/sounds/intro.ogg"
  echo "tutorial text that build 2 no longer needs" >"$b1/data/tutorial.txt"
  echo "Talmora Online demo" >"$b1/readme.txt"

  cp -r "$b1" "$b2"
  echo "build 2 (the update)" >"$b2/data/version.txt"                  # changed
  printf 'A bigger world.\n%.0s' {1..3000} >"$b2/data/maps/world.map"  # changed
  head -c 200000 /dev/urandom >"$b2/data/sounds/theme.ogg"            # added
  rm "$b2/data/tutorial.txt"                                           # deleted
  find "$work/builds" -type f | sed "s|$work/builds/||" | sort | sed 's/^/  /'
}

release() {
  local build=$1
  shift
  say "Publishing build $build"
  "$tools/talmora-publish" release -key "$key" -build "$build" "$@" "$work/builds/$build" "$site"
}

start_services() {
  say "Starting the demo game server and the update site"
  "$tools/demo/talmora-demo-server" >"$work/game-server.log" 2>&1 &
  pids+=($!)
  "$tools/talmora-publish" serve -listen "127.0.0.1:$port" "$site" >"$work/site.log" 2>&1 &
  pids+=($!)
  wait_for_text "$work/game-server.log" 10 "listening on 127.0.0.1:13333" ||
    die "the demo game server did not start: $(cat "$work/game-server.log")"
  wait_for_text "$work/site.log" 10 "msg=serving" ||
    die "the update site did not start: $(cat "$work/site.log")"
  sed 's/^/  /' "$work/game-server.log"
  echo "  update site: $site_url/ (log: $work/site.log)"
}

# One launcher start against the site: the launcher checks for updates once at start.
# Until the launcher's window can be driven without a display (started under Xvfb, a
# screenshot of each stage, Play pressed with an X click), the update runs through
# talmora-update built with the same settings: the same engine, without the window.
launcher_stage() {
  local build=$1
  say "Launcher start $build: updating the game folder"
  if [[ ${DEMO_WINDOW:-0} == 1 ]]; then
    window_stage "$build"
  else
    headless_stage "$build"
  fi
}

headless_stage() {
  local build=$1 log=$work/update-$1.log
  mkdir -p "$game"
  "$demo_build/tools/talmora-update" -game-dir "$game" 2>&1 | tee "$log" | sed 's/^/  /' || true
  grep -q "uptodate (build $build)" "$log" || die "the game folder did not reach build $build"
}

# The launcher itself: it updates at start and runs until it is closed. The window's
# engineer adds here: Xvfb when there is no display, a screenshot once the update has
# finished, and for the last stage a click on Play.
finished_updates() {
  local n
  n=$(grep -c 'msg="update finished"' "$1" 2>/dev/null) || n=0
  echo "${n:-0}"
}

window_stage() {
  local build=$1 log=$game/Log/talmora-launcher.log
  mkdir -p "$game"
  local before
  before=$(finished_updates "$log")
  "$demo_build/src/launcher/talmora-launcher" -game-dir "$game" -cdn "$site_url" \
    >"$work/launcher-$build.out" 2>&1 &
  local launcher=$!
  pids+=("$launcher")
  local i
  for ((i = 0; i < 1200; i++)); do
    (($(finished_updates "$log") > before)) && break
    kill -0 "$launcher" 2>/dev/null || die "the launcher ended: $(cat "$work/launcher-$build.out")"
    sleep 0.1
  done
  grep 'msg="update finished"' "$log" | tail -1 | sed 's/^/  /'
  kill -TERM "$launcher" 2>/dev/null || true
  wait "$launcher" 2>/dev/null || true
  forget "$launcher"
  grep -q "phase=uptodate build=$build" "$log" || die "the game folder did not reach build $build"
}

# What the launcher's Play does before it starts the game is write config.ini's [SERVER]
# keys; it points them at its relay on 127.77.7.1:5999, which carries the game's traffic
# to the game server. Without the window the relay is not running, so here the game is
# pointed at the demo game server itself.
play_stage() {
  say "Playing: the game talks to the demo game server"
  cat >"$game/config.ini" <<'INI'
[SYSTEM]
ISWINDOWS=0
[SERVER]
IP=127.0.0.1
PORT=5999
INI
  # Installed files carry no modes; the launcher marks its two executables itself.
  [[ -x $game/Talmora.exe ]] || chmod +x "$game/Talmora.exe"
  (cd "$game" && exec ./Talmora.exe) >"$work/game.log" 2>&1 &
  local game_pid=$!
  pids+=("$game_pid")
  wait_for_text "$work/game.log" 15 "playing for" || true
  sed 's/^/  /' "$work/game.log"
  echo "  (the game stays running for $TALMORA_DEMO_STAY s, as a player would play)"
  local status=0
  wait "$game_pid" || status=$?
  forget "$game_pid"
  ((status == 0)) || die "the game failed: $(cat "$work/game.log")"
}

summary() {
  say "What happened"
  echo "builds installed:"
  grep -h -o 'msg="base package installed" build=[0-9]*' "$work"/update-*.log \
    "$game/Log/talmora-launcher.log" 2>/dev/null | sed 's/^/  /' || true
  grep -h -o 'msg="update finished" phase=[a-z]* build=[0-9]* files=[0-9]*.*' \
    "$work"/update-*.log "$game/Log/talmora-launcher.log" 2>/dev/null | sed 's/^/  /' || true
  echo "game folder now: $(tr -d '\n' <"$game/data/version.txt"), deleted file gone: $(
    [[ -e $game/data/tutorial.txt ]] && echo no || echo yes)"
  echo "the game's exchange, as the game server saw it:"
  grep ' from ' "$work/game-server.log" | sed 's/^/  /'
  echo "update site requests: $(grep -c 'msg=request' "$work/site.log")" \
    "($(grep -c 'path=/files/' "$work/site.log") files, $(grep -c 'path=/base/' "$work/site.log") base package ranges)"
  "$tools/talmora-publish" verify -pubkey "$pubkey" "$site" | sed 's/^/site check: /'
  if [[ -f $game/Log/talmora-launcher.log ]]; then
    echo "the launcher's log:"
    sed 's/^/  /' "$game/Log/talmora-launcher.log"
  fi
  echo "logs: $work"
}

install_and_build
make_key
build_launcher
make_sample_game
release 1 -base
start_services
launcher_stage 1
release 2 -delete data/tutorial.txt
launcher_stage 2
play_stage
summary
