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

# Whether the process found as PID:START still runs: its pid names it, not another program that took
# the pid once it ended, and it has not ended. With START unknown (the process was gone before its
# start could be read), it has ended.
process_running() {  # process_running PID:START
  local pid="${1%%:*}" start="${1#*:}" stat
  [ -n "$start" ] && [ "$pid" != "$1" ] || return 1
  stat="$(cat "/proc/$pid/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  # shellcheck disable=SC2086
  set -- $stat
  [ "$1" != Z ] && [ "${20}" = "$start" ]
}

# Whether the process group led by the process found as PID:START still has members. A group keeps
# its number, which no new process is given, while it has members (its leader among them or not): so
# once the leader's pid names another process, the group found is gone, and a group of that number
# is the newcomer's. The leader is looked at on both sides of the look at the group, so a newcomer
# that took the pid just before it is seen.
group_running() {  # group_running PID:START
  local pid="${1%%:*}" start="${1#*:}" now
  now="$(process_start "$pid")" && [ "$now" != "$start" ] && return 1
  kill -0 -- "-$pid" 2>/dev/null || return 1
  now="$(process_start "$pid")" && [ "$now" != "$start" ] && return 1
  return 0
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
