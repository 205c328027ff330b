#!/usr/bin/env bash
# The launcher as a player meets it: time from start to the page's first call into the
# launcher, and idle memory (PSS summed over the launcher and its web processes) once it
# has settled. Several runs under a private Xvfb; prints each run and the median.
# Usage: bench/launcher_figures.sh [RUNS]   (build the default preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
launcher=./build/default/src/launcher/talmora-launcher
source scripts/display.sh
scratch_and_display

# PSS in KiB of a process and all its descendants.
tree_pss() {
  local all=("$1") i=0
  while [[ $i -lt ${#all[@]} ]]; do
    for child in $(cat /proc/"${all[$i]}"/task/*/children 2>/dev/null); do all+=("$child"); done
    i=$((i + 1))
  done
  local sum=0
  for p in "${all[@]}"; do
    kb=$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup 2>/dev/null || echo 0)
    sum=$((sum + ${kb:-0}))
  done
  echo "$sum"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

: > "$work/ms"; : > "$work/pss"
for run in $(seq "$runs"); do
  game="$work/game$run"
  mkdir -p "$game" "$work/rt$run" && chmod 700 "$work/rt$run"
  start=$(date +%s%N)
  XDG_RUNTIME_DIR="$work/rt$run" XDG_CACHE_HOME="$work/cache$run" \
    "$launcher" -debug -game-dir "$game" -cdn http://127.0.0.1:9/ &
  pid=$!
  until grep -q 'msg="page ready"' "$game/Log/talmora-launcher.log" 2>/dev/null; do sleep 0.005; done
  ready=$(date +%s%N)
  sleep 10
  pss=$(tree_pss "$pid")
  kill "$pid"; wait "$pid" || true
  ms=$(( (ready - start) / 1000000 ))
  echo "run $run: first page call after ${ms} ms, idle PSS $((pss / 1024)) MiB"
  echo "$ms" >> "$work/ms"; echo $((pss / 1024)) >> "$work/pss"
done
echo "median: first page call $(median < "$work/ms") ms (goal 1000), idle PSS $(median < "$work/pss") MiB (goal 200)"
