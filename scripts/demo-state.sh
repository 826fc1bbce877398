# The demo's state folder: one demo at a time on it, starting over, and the folders its programs
# write to. Sourced by scripts/demo (and by its test); every function takes the state folder.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"
# When each program this demo started began ("pid" → start), so that its stop signals only those.
declare -gA demo_started_at=()

# Takes the state folder for this shell, before anything in it is touched: a second demo on the same
# folder says which one runs and changes nothing. The lock is an open descriptor (9) of this shell
# alone (the demo starts its programs with it closed), so it ends with the shell however the demo
# ended; the pid file only names the holder. A folder that cannot be written is said as such, and
# what an earlier demo left running when it was killed before it could stop is ended first.
demo_take_state() {
  local data="$1" why
  if ! why="$(mkdir -p "$data" 2>&1)"; then
    demo_state_unusable "$data" "$why"
    return 1
  fi
  if [ "$(stat -c %u "$data")" != "$(id -u)" ]; then
    demo_state_unusable "$data" "it belongs to the account $(stat -c %U "$data")"
    return 1
  fi
  if ! why="$(chmod 700 "$data" 2>&1)" || ! why="$(demo_write_check "$data" 2>&1)"; then
    demo_state_unusable "$data" "$why"
    return 1
  fi
  if ! { exec 9>>"$data/demo.lock"; } 2>/dev/null; then
    demo_state_unusable "$data" "$( { : >>"$data/demo.lock"; } 2>&1)"
    return 1
  fi
  if ! flock -n 9; then
    local pid
    pid="$(cat "$data/demo.pid" 2>/dev/null || true)"
    # The demo named there runs while it holds the lock itself: once it ended, its pid may be
    # another program's.
    if [ -n "$pid" ] && demo_lock_holders "$data" | grep -q "^$pid "; then
      echo "a demo is already running (pid $pid); stop it with Ctrl-C first" >&2
      return 1
    fi
    # The demo that took the folder is gone: what still holds its lock was left running by it.
    demo_end_lock_holders "$data"
    if ! flock -w 10 9; then
      echo "the demo's state folder $data is still locked by: $(demo_named_list <<<"$(demo_lock_holders "$data")")" >&2
      return 1
    fi
  fi
  echo "$$" >"$data/demo.pid"
  demo_end_recorded "$data"
}

# Says that the state folder cannot be used, its path and why (the tool's own words, without the
# tool's name and the path it repeats).
demo_state_unusable() {
  local why="${2##*: }"
  echo "the demo's state folder $1 cannot be written: ${why:-unknown reason}" >&2
}

# A folder whose mode says it may be written can still refuse it (a read-only mount, a full disk); a
# file made, written, flushed and removed again tells. An empty file fits on a full disk, so the probe
# holds a block's worth of bytes.
demo_write_check() {
  local probe status=0
  probe="$(mktemp "$1/.write-check.XXXXXX")" || return 1
  dd if=/dev/zero of="$probe" bs=64k count=1 conv=fsync status=none || status=1
  rm -f "$probe"
  return "$status"
}

# A program of the demo that failed and left an empty log may have had nowhere to write it: when the
# state folder cannot be written, that is said, with why.
demo_empty_log_reason() {  # demo_empty_log_reason DATA LOG
  local why
  [ -s "$2" ] && return 0
  if ! why="$(demo_write_check "$1" 2>&1)"; then
    demo_state_unusable "$1" "$why"
  fi
}

# The processes that hold the state folder's lock open, one "pid start name" a line (its start: see
# process_start).
demo_lock_holders() {
  local lock fd pid target start
  lock="$(realpath "$1/demo.lock")"
  # One walk of every open file on the machine, not a program run for each: a machine runs thousands.
  { find /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -type l -printf '%p %l\n' 2>/dev/null || true; } |
    while read -r fd target; do
      [ "$target" = "$lock" ] || continue
      pid="${fd#/proc/}"
      pid="${pid%%/*}"
      # This shell and what it runs for the search (the pipeline, its subshells) hold the lock too.
      demo_started_here "$pid" && continue
      start="$(process_start "$pid")" || continue
      echo "$pid $start $(cat "/proc/$pid/comm" 2>/dev/null)"
    done | sort -u -n
}

# Ends what an earlier demo, killed outright, left holding its lock, and says what it was.
demo_end_lock_holders() {
  local holders
  holders="$(demo_lock_holders "$1")"
  [ -n "$holders" ] || return 0
  echo "the last demo ended without stopping; ending what it left running: $(demo_named_list <<<"$holders")" >&2
  demo_end_listed "$holders" --holds "$(realpath "$1/demo.lock")"
  demo_left_running=1
}

# Records a program the demo started (its pid, when it started, what it is), so that a later demo can
# end it should this one be killed before it stops it.
demo_record_started() {
  local start
  start="$(process_start "$2")" || return 0
  demo_started_at[$2]="$start"
  printf '%s %s %s\n' "$2" "$start" "$3" >>"$1/demo.started"
}

# The demo stopped what it started: nothing is left for a later one to end.
demo_forget_started() {
  rm -f "$1/demo.started"
}

# Ends what an earlier demo recorded as started and did not stop (it was killed, or its terminal
# closed under it): each process that is still the one recorded, with its process group where it
# leads one. Sets demo_left_running when something was left.
demo_end_recorded() {
  local data="$1" pid start what recorded=() names=()
  [ -f "$data/demo.started" ] || return 0
  demo_left_running=1
  while read -r pid start what; do
    [ -n "$pid" ] && [ "$(process_start "$pid")" = "$start" ] || continue
    recorded+=("$pid:$start")
    names+=("$pid $start $what")
  done <"$data/demo.started"
  if [ ${#recorded[@]} -gt 0 ]; then
    echo "the last demo ended without stopping; ending what it left running: $(printf '%s\n' "${names[@]}" | demo_named_list)" >&2
    # A program started in a group of its own takes its group with it.
    end_processes --group "${recorded[@]}"
  fi
  demo_forget_started "$data"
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
# manager, the web view's storage, temporaries such as a browser's profile) under the state folder. The owner's own settings and programs stay
# readable behind them, so the desktop's browser is still found on a real display.
demo_private_folders() {
  local data="$1"
  local user_config="${XDG_CONFIG_HOME:-$HOME/.config}" user_data="${XDG_DATA_HOME:-$HOME/.local/share}"
  mkdir -p "$data/xdg/cache" "$data/xdg/config" "$data/xdg/data" "$data/xdg/state"
  # One demo at a time runs on the folder: what an earlier one left in its temporaries (a stop cut
  # short) is nobody's now.
  rm -rf "$data/tmp"
  mkdir -m 700 "$data/tmp"
  export TMPDIR="$data/tmp"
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
    3>"$data/session-bus.address" >"$data/logs/session-bus.log" 2>&1 9>&- &
  demo_bus_group=$!
  demo_bus_start="$(process_start "$demo_bus_group" || true)"
  for _ in $(seq 1 100); do [ -s "$data/session-bus.address" ] && break; sleep 0.1; done
  [ -s "$data/session-bus.address" ] || return 1
  DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$data/session-bus.address")"
  export DBUS_SESSION_BUS_ADDRESS
}

# Ends the demo's session bus and everything in its group, then removes its socket.
demo_session_bus_stop() {
  local data="$1"
  [ -n "${demo_bus_group:-}" ] || return 0
  end_processes --group "$demo_bus_group:${demo_bus_start:-}"
  rm -f "$data/session-bus" "$data/session-bus.address"
  demo_bus_group=
}

# Whatever ends the demo (Ctrl-C or the terminal's quit key, a kill, its terminal closing, the owner
# quitting Quelby Host), STOP runs once and to its end. The programs it starts in the background
# never get the terminal's interrupt or quit keys, so a key that ended the demo without its stop
# would leave them all running. A closed terminal sends its hang-up twice (once from the terminal, once
# from the shell that ran the demo) and a person may press Ctrl-C again while the stop runs: those
# signals are ignored while it runs, and so by the programs the stop starts itself. So is a broken
# pipe: a demo whose output goes through another program (`scripts/demo | tee`) loses that reader to
# the same Ctrl-C, and its stop still runs to its end.
demo_stop_with() {  # demo_stop_with STOP LOG
  demo_stop_command="$1"
  demo_stop_log="$2"
  trap 'demo_stop_now 130' INT
  trap 'demo_stop_now 143' TERM
  trap 'demo_stop_now 131' QUIT
  # A closed terminal: the stop tells the demo's log instead of the terminal that is gone.
  trap 'exec </dev/null >>"$demo_stop_log" 2>&1; demo_stop_now 129' HUP
  trap 'demo_stop_now' EXIT
}

demo_stop_now() {
  local status="${1:-$?}"
  trap '' INT TERM HUP PIPE QUIT
  trap - EXIT
  "$demo_stop_command"
  exit "$status"
}

# Waits for Quelby Host (its pid and the process group it and the releases it installs run in) and
# says how it ended: the owner quitting ends the demo as such, a signal or a failure says so and ends
# the demo with that status.
# GROUP is its leader's "pid:start", so that a group another program leads once the leader's pid is
# its own is not waited for.
demo_wait_for_app() {  # demo_wait_for_app PID GROUP:START
  local status=0
  wait "$1" || status=$?
  while group_running "$2"; do sleep 1; done
  if [ "$status" -gt 128 ]; then
    echo "Quelby Host ended on signal $((status - 128))" >&2
  elif [ "$status" -ne 0 ]; then
    echo "Quelby Host ended with status $status" >&2
  fi
  return "$status"
}

# The processes of this account that run on the demo's machine root (the host service, its service
# hosts, the window), one "pid start name" a line: what an earlier demo killed before its stop left of the
# installed service is found by where it runs, not by a record it had no chance to write. Another
# account's process is never among them, even where this one may read its environment (root). One
# search reads every environment: a machine runs thousands of processes.
demo_machine_processes() {  # demo_machine_processes MACHINE
  local environ pid uid start
  uid="$(id -u)"
  { grep -lzxF -- "QUELBY_MACHINE_ROOT=$1" /proc/[0-9]*/environ 2>/dev/null || true; } |
    while read -r environ; do
      pid="${environ#/proc/}"
      pid="${pid%%/*}"
      [ "$(stat -c %u "/proc/$pid" 2>/dev/null)" = "$uid" ] || continue
      demo_started_here "$pid" && continue
      start="$(process_start "$pid")" || continue
      echo "$pid $start $(demo_program_name "$pid")"
    done | sort -u -n
}

# What a process runs, by the file name of its program (its whole name, which the kernel's own
# short name cuts at 15 characters).
demo_program_name() {
  local argv0
  argv0="$(tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n 1)"
  echo "${argv0##*/}"
}

# "pid start name" lines as the demo names what it ends: "name (pid), …".
demo_named_list() {
  local pid start name out=""
  while read -r pid start name; do
    [ -n "$pid" ] && out="${out:+$out, }$name ($pid)"
  done
  echo "$out"
}

# Ends what still runs on the demo's machine root (an earlier demo's host service, killed before
# its stop) and says what it was, after WHAT (how the demo comes to end it).
demo_end_left_on_machine() {  # demo_end_left_on_machine MACHINE WHAT
  local left
  left="$(demo_machine_processes "$1")"
  [ -n "$left" ] || return 0
  echo "$2: $(demo_named_list <<<"$left")" >&2
  demo_end_listed "$left" --environ "QUELBY_MACHINE_ROOT=$1"
}

# Ends the processes of "pid start name" lines, each only while it is still the process listed (and,
# with the options of end_processes, still found by what it was found by).
demo_end_listed() {  # demo_end_listed LINES [OPTION...]
  local lines="$1" pid start _ listed=()
  shift
  while read -r pid start _; do
    [ -n "$pid" ] && listed+=("$pid:$start")
  done <<<"$lines"
  [ ${#listed[@]} -gt 0 ] || return 0
  end_processes "$@" "${listed[@]}"
}

# Whether a program this demo started still runs (and not another that has taken its pid since).
demo_running() {  # demo_running PID
  process_running "$(demo_started_entries "$1")"
}

# The "pid:start" of programs this demo started, for end_processes.
demo_started_entries() {  # demo_started_entries PID...
  local pid
  for pid in "$@"; do echo "$pid:${demo_started_at[$pid]:-}"; done
}

# True for this shell and what it runs now to look (a command substitution and its pipeline, which
# carry the same environment).
demo_started_here() {  # demo_started_here PID
  local pid="$1" stat _
  for _ in 1 2 3 4; do
    [ "$pid" = "$$" ] && return 0
    stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
    stat="${stat##*) }"
    read -r _ pid _ <<<"$stat"
  done
  return 1
}
