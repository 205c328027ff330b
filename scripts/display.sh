# Sourced by the scripts that show the launcher window. Gives them an X display: the one
# they were started with, or a private Xvfb whose process id is added to `pids`, the list
# the script stops when it ends. Sets `private_display` to 1 for the latter.
start_display() {
  private_display=0
  [[ -n ${DISPLAY:-} ]] && return 0
  private_display=1
  export DISPLAY=":$((90 + RANDOM % 100))"
  # -noreset: otherwise the server resets each time its last client leaves and drops the
  # connections that arrive meanwhile, so a window started just after another has closed
  # (one test after the other) now and then finds no display.
  Xvfb "$DISPLAY" -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
  pids+=($!)
  local i
  for ((i = 0; i < 50; i++)); do
    [[ -e /tmp/.X11-unix/X${DISPLAY#:} ]] && return 0
    sleep 0.1
  done
}

# Kills every process in `pids` and waits for them.
stop_started() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}

# A scratch folder in `work` and a display, both gone (with everything in `pids`) when the
# script ends.
scratch_and_display() {
  work=$(mktemp -d)
  pids=()
  trap 'stop_started; rm -rf "$work"' EXIT
  start_display
}
