# What the shell tests share: checks that are counted, and the closing line ctest and CI read.
passed=0
failed=0
check() {  # check NAME COMMAND...
  local name="$1"; shift
  if "$@"; then passed=$((passed + 1)); else echo "FAILED: $name"; failed=$((failed + 1)); fi
}
# Says "WHAT: N passed, N failed" and answers whether none failed.
checks_end() {  # checks_end WHAT
  echo "$1: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
# Whether PID names no running process: none at all, or one that ended and waits for its parent to
# collect it (a zombie), as a machine's first process may leave one for a while.
ended() {  # ended PID
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 0
  stat="${stat##*) }"
  [ "${stat%% *}" = Z ]
}
# Whether PID runs the program NAME itself, not yet the env, setsid or shell that starts it (whose
# command line names it too, and whose environment is not yet the program's). Reads with builtins.
runs() {  # runs PID NAME
  local comm=""
  read -r comm 2>/dev/null <"/proc/$1/comm"
  [ "$comm" = "$2" ]
}
