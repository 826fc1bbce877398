# Knowing a process by more than its pid, which is given out again once its process ended. Sourced by
# the scripts that end what they started or found (scripts/demo, scripts/run, scripts/test).

processes_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# The system's interpreter, which scripts/setup installs, rather than whichever an account's PATH
# puts first (a version manager's, perhaps one without pidfds).
processes_python=python3
[ -x /usr/bin/python3 ] && processes_python=/usr/bin/python3

# When a process started, in clock ticks since boot: with its pid, it names that process alone.
process_start() {  # process_start PID
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# Ends the processes named by "pid:start" (when each was found), asking first and forcing those still
# there after 5 s. A pid whose process ended may be another's a moment later: each is held as the
# process found (a pidfd) and checked again before each signal, and a pid that names another process
# by then is left alone. Options (before the processes): --group (with the group each leads),
# --environ ENTRY / --holds PATH (only while it still has that entry in its environment / that file
# open: what it was found by).
end_processes() {  # end_processes [OPTION...] PID:START...
  "$processes_python" "$processes_scripts/end-processes" "$@"
}
