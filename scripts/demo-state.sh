# The demo's state folder: one demo at a time on it, starting over, and the folders its programs
# write to. Sourced by scripts/demo (and by its test); every function takes the state folder.

# Takes the state folder for this shell, before anything in it is touched: a second demo on the same
# folder says which one runs and changes nothing. The lock is an open descriptor (9), so it ends with
# the last process that holds it, however the demo ended; the pid file only names the holder.
demo_take_state() {
  local data="$1"
  mkdir -p "$data"
  chmod 700 "$data"
  exec 9>>"$data/demo.lock"
  if ! flock -n 9; then
    local pid
    pid="$(cat "$data/demo.pid" 2>/dev/null || true)"
    echo "a demo is already running (pid ${pid:-unknown}); stop it with Ctrl-C first" >&2
    return 1
  fi
  echo "$$" >"$data/demo.pid"
}

# Starts over: removes everything but the signing keys (the build carries their public halves) and
# the lock this run holds.
demo_start_over() {
  local data="$1"
  find "$data" -mindepth 1 -maxdepth 1 ! -name service ! -name demo.lock ! -name demo.pid -exec rm -rf {} +
  if [ -d "$data/service" ]; then
    find "$data/service" -mindepth 1 -maxdepth 1 ! -name keys -exec rm -rf {} +
  fi
}

# Points every folder the demo's programs keep files in (caches, settings, data, logs of the window
# manager, the web view's storage) under the state folder. The owner's own settings and programs stay
# readable behind them, so the desktop's browser is still found on a real display.
demo_private_folders() {
  local data="$1"
  local user_config="${XDG_CONFIG_HOME:-$HOME/.config}" user_data="${XDG_DATA_HOME:-$HOME/.local/share}"
  mkdir -p "$data/xdg/cache" "$data/xdg/config" "$data/xdg/data" "$data/xdg/state"
  export XDG_CONFIG_DIRS="$user_config:${XDG_CONFIG_DIRS:-/etc/xdg}"
  export XDG_DATA_DIRS="$user_data:${XDG_DATA_DIRS:-/usr/local/share:/usr/share}"
  export XDG_CACHE_HOME="$data/xdg/cache" XDG_CONFIG_HOME="$data/xdg/config"
  export XDG_DATA_HOME="$data/xdg/data" XDG_STATE_HOME="$data/xdg/state"
}
