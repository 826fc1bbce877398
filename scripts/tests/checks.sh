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
