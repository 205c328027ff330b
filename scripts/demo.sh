#!/usr/bin/env bash
# The whole product on one machine, with one command. A publisher makes a key and releases
# a small sample game to a local update site; the launcher, built with that key, installs
# build 1 from the base package; the publisher releases build 2 (files changed, added and
# deleted) and the launcher updates to it; Play starts the game, which talks through the
# launcher's relay to a demo game server. With a display the player watches and presses
# Play; without one the demo runs under a private Xvfb, saves pictures of the window and
# presses Play with an X click. Works on a fresh Debian 12 machine without a display.
#
# Usage: bash scripts/demo.sh
# Environment (all optional):
#   DEMO_PORT=47800       port of the local update site on 127.0.0.1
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
    --target talmora-publish talmora-demo-game talmora-demo-server x-window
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
  cmake --build "$demo_build" -j "$(nproc)" --target talmora-launcher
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

# The launcher as a player sees it. With a display the player watches and presses Play;
# without one the demo runs a private X server, saves a picture of each stage and presses
# Play with an X click, as a player's hand would.
source scripts/display.sh
open_display() {
  command -v import >/dev/null ||
    { apt-get install -y -qq --no-install-recommends imagemagick >/dev/null 2>&1 || true; }
  start_display
  watching=$((1 - private_display))
}

xwindow() { "$root/build/default/tests/support/x-window" "$@"; }

# Saves the launcher window as $work/<name>.png.
picture() {
  command -v import >/dev/null || return 0
  local x y w h rest
  read -r x y w h rest < <(xwindow geometry "Talmora Online") || return 0
  import -window root -crop "${w}x${h}+${x}+${y}" +repage "$work/$1.png" &&
    echo "  picture: $work/$1.png"
}

updates_finished() {
  local n
  n=$(grep -c 'msg="update finished"' "$game/Log/talmora-launcher.log" 2>/dev/null) || n=0
  echo "${n:-0}"
}

# Starts the launcher, which checks for updates once at start, and waits for that check.
start_launcher() {
  local build=$1 before
  mkdir -p "$game"
  before=$(updates_finished)
  XDG_CACHE_HOME="$work/cache" "$demo_build/src/launcher/talmora-launcher" -game-dir "$game" \
    >"$work/launcher-$build.out" 2>&1 &
  launcher=$!
  pids+=("$launcher")
  local i
  for ((i = 0; i < 1200; i++)); do
    (($(updates_finished) > before)) && break
    kill -0 "$launcher" 2>/dev/null || die "the launcher ended: $(cat "$work/launcher-$build.out")"
    sleep 0.1
  done
  grep 'msg="update finished"' "$game/Log/talmora-launcher.log" | tail -1 | sed 's/^/  /'
  grep -q "phase=uptodate build=$build" "$game/Log/talmora-launcher.log" ||
    die "the game folder did not reach build $build"
  sleep 1  # the page shows the outcome within half a second
}

# Waits for the launcher to end by itself; gives up after $1 seconds.
wait_launcher_end() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    kill -0 "$launcher" 2>/dev/null || break
    sleep 0.1
  done
  wait "$launcher" 2>/dev/null || true
  forget "$launcher"
}

first_install_stage() {
  say "Launcher start 1: first install of build 1 from the base package"
  start_launcher 1
  picture launcher-build-1
  xwindow close "Talmora Online"  # the player closes the launcher
  wait_launcher_end 30
}

update_and_play_stage() {
  say "Launcher start 2: update to build 2, then Play"
  start_launcher 2
  picture launcher-build-2
  if ((watching)); then
    echo "  press Play in the launcher window; close the window when you are done"
    wait_launcher_end 3600
    return
  fi
  # Play sits at the right end of the footer of the 900 x 560 window.
  local i
  for ((i = 0; i < 10; i++)); do
    xwindow click "Talmora Online" 810 517
    wait_for_text "$work/game-server.log" 3 " from " && break
  done
  wait_for_text "$work/game-server.log" 10 " from " || die "the game did not reach the game server"
  sleep 1
  picture launcher-playing
  echo "  the player closes the window while the game runs: the launcher hides and waits"
  xwindow close "Talmora Online"
  echo "  (the game plays for $TALMORA_DEMO_STAY s; the launcher quits 10 s after it ends)"
  wait_launcher_end $((TALMORA_DEMO_STAY + 40))
}

summary() {
  say "What happened"
  echo "builds installed:"
  grep -h -o 'msg="base package installed" build=[0-9]*' \
    "$game/Log/talmora-launcher.log" 2>/dev/null | sed 's/^/  /' || true
  grep -h -o 'msg="update finished" phase=[a-z]* build=[0-9]* files=[0-9]*.*' \
    "$game/Log/talmora-launcher.log" 2>/dev/null | sed 's/^/  /' || true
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
open_display
first_install_stage
release 2 -delete data/tutorial.txt
update_and_play_stage
summary
