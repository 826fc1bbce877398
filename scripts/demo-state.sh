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

# A session bus for the demo's programs, in a process group of its own so that the services it
# starts on request (the accessibility bus, settings) end with it, its socket in the state folder.
# Sets DBUS_SESSION_BUS_ADDRESS and demo_bus_group; false when the bus did not start.
demo_session_bus_start() {
  local data="$1"
  mkdir -p "$data/logs"
  rm -f "$data/session-bus" "$data/session-bus.address"
  setsid dbus-daemon --session --nofork --nopidfile --address="unix:path=$data/session-bus" --print-address=3 \
    3>"$data/session-bus.address" >"$data/logs/session-bus.log" 2>&1 &
  demo_bus_group=$!
  for _ in $(seq 1 100); do [ -s "$data/session-bus.address" ] && break; sleep 0.1; done
  [ -s "$data/session-bus.address" ] || return 1
  DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$data/session-bus.address")"
  export DBUS_SESSION_BUS_ADDRESS
}

# Ends the demo's session bus and everything in its group, then removes its socket.
demo_session_bus_stop() {
  local data="$1"
  [ -n "${demo_bus_group:-}" ] || return 0
  kill -TERM -- "-$demo_bus_group" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 -- "-$demo_bus_group" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$demo_bus_group" 2>/dev/null || true
  rm -f "$data/session-bus" "$data/session-bus.address"
  demo_bus_group=
}
