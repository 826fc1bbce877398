#!/usr/bin/env bash
# scripts/test's watch of the room left in the tests' temporary folder: a suite that passes says
# nothing of it, one that fails says the least room seen and ends with ctest's own status, and the
# watcher ends with the command however the command ends (kill -9 too). scripts/test runs here in a
# tree of its own, with a setup that builds nothing and a ctest that stands in for the suites.
set -uo pipefail
scripts="$1"
work="$(mktemp -d)"
# What the stand-in ctest and the command started, as pid:start when found: whatever a failed check
# left of them is ended with the test.
found=()
cleanup() {
  touch "$work/release"
  [ "${#found[@]}" -gt 0 ] && end_processes "${found[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$scripts/processes.sh"

tree="$work/tree"
mkdir -p "$tree/scripts" "$work/bin"
cp "$scripts/test" "$scripts/processes.sh" "$scripts/end-processes" "$tree/scripts/"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/seed-test-costs"
# The stand-in suite: it notes itself, waits (when told to) for the watcher's first look at the room
# and for the test's leave, and ends with the status it is given.
cat >"$work/bin/ctest" <<'EOF'
#!/usr/bin/env bash
echo "$$" >"$FAKE_WORK/ctest.pid"
if [ -n "${FAKE_HOLD:-}" ]; then
  until [ -s build/least-room.txt ]; do sleep 0.05; done
  until [ -e "$FAKE_WORK/release" ]; do sleep 0.05; done
fi
exit "${FAKE_STATUS:-0}"
EOF
chmod +x "$tree/scripts/"* "$work/bin/ctest"
export FAKE_WORK="$work" PATH="$work/bin:$PATH"
unset CI QUELBY_TEST_ASAN

# Waits (bounded by two minutes) until COMMAND... succeeds.
wait_until() {
  local _
  for _ in $(seq 1 2400); do "$@" && return 0; sleep 0.05; done
  return 1
}
# The children of PID (its watcher and its suite), each as pid:start.
children_of() {  # children_of PID
  local child start
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do
    start="$(process_start "$child")" && echo "$child:$start"
  done
}
none_running() {
  local each
  for each in "$@"; do process_running "$each" && return 1; done
  return 0
}

# A suite that passes: nothing said of the room, status 0.
said="$(FAKE_HOLD=1 bash -c 'touch "$FAKE_WORK/release"; exec "$1"' _ "$tree/scripts/test" 2>&1)"
status=$?
check "a suite that passes ends with status 0 ($status: $said)" [ "$status" -eq 0 ]
check "a suite that passes says nothing of the room ($said)" eval '! grep -q "temporary folder" <<<"$said"'

# A suite that fails: the least room is said, and the status is ctest's own (CI reads 8).
said="$(FAKE_HOLD=1 FAKE_STATUS=8 bash -c 'touch "$FAKE_WORK/release"; exec "$1"' _ "$tree/scripts/test" 2>&1)"
status=$?
check "a suite that fails keeps its status ($status: $said)" [ "$status" -eq 8 ]
check "a suite that fails says the least room ($said)" \
  grep -qF "temporary folder ${TMPDIR:-/tmp} had as little as " <<<"$said"

# A temporary folder that is not there: the watcher finds no room to say, the status stays.
said="$(TMPDIR="$work/missing" FAKE_STATUS=8 "$tree/scripts/test" 2>&1)"
status=$?
check "a missing temporary folder keeps the status ($status: $said)" [ "$status" -eq 8 ]

# kill -9 and TERM of the command while the suite runs: the watcher ends with it.
for how in KILL TERM; do
  rm -f "$work/release" "$work/ctest.pid" "$tree/build/least-room.txt"
  FAKE_HOLD=1 "$tree/scripts/test" >"$work/$how.log" 2>&1 &
  command_pid=$!
  check "the suite starts under a $how ($(cat "$work/$how.log"))" \
    wait_until eval '[ -s "$tree/build/least-room.txt" ] && [ -s "$work/ctest.pid" ]'
  mapfile -t children < <(children_of "$command_pid")
  found+=("${children[@]}")
  check "the command runs its watcher beside the suite (${children[*]})" [ "${#children[@]}" -eq 2 ]
  if [ "$how" = KILL ]; then
    kill -KILL "$command_pid"; wait "$command_pid"
  else
    # The command ends once the suite it waits for ended.
    kill -TERM "$command_pid"
    touch "$work/release"
    wait "$command_pid"
    status=$?
    check "a TERM ends the command with 143 ($status)" [ "$status" -eq 143 ]
  fi
  suite="$(cat "$work/ctest.pid")"
  watcher=()
  for each in "${children[@]}"; do [ "${each%%:*}" = "$suite" ] || watcher+=("$each"); done
  check "the watcher ends with a command ended by $how (${watcher[*]})" \
    eval '[ "${#watcher[@]}" -eq 1 ] && wait_until none_running "${watcher[@]}"'
  touch "$work/release"
  check "nothing the command started is left after $how" wait_until none_running "${children[@]}"
done

# In a pid space of its own, where the test gives pids out itself: once a kill -9 ended the command,
# its pid goes to an unrelated program, and the watcher ends all the same (the pid alone would keep
# it watching for as long as that program runs).
if ! unshare -m true 2>/dev/null || ! unshare -pf --mount-proc true 2>/dev/null; then
  echo "skipped: a command's pid given to another program (this machine gives no private pid space)"
else
  rm -f "$work/release" "$work/ctest.pid" "$tree/build/least-room.txt"
  cat >"$work/reused.sh" <<'EOF'
tree="$1" work="$2"
FAKE_HOLD=1 "$tree/scripts/test" >"$work/reused.log" 2>&1 &
command_pid=$!
wait_until eval '[ -s "$tree/build/least-room.txt" ] && [ -s "$work/ctest.pid" ]' || exit 1
suite="$(cat "$work/ctest.pid")"
watcher=""
for each in $(children_of "$command_pid"); do [ "${each%%:*}" = "$suite" ] || watcher="$each"; done
kill -KILL "$command_pid"; wait "$command_pid"
# The watcher may start a program of its own (its look at the room) between the hand-out and the
# start meant for it: then the start took another pid, and the hand-out is tried again.
for _ in $(seq 1 50); do
  echo $((command_pid - 1)) >/proc/sys/kernel/ns_last_pid
  sleep 3600 &
  if [ "$!" = "$command_pid" ]; then echo taken; break; fi
done
wait_until none_running "$watcher" && echo ended
EOF
  report="$(unshare -pf --mount-proc bash -c \
    "source '$scripts/processes.sh'; $(declare -f wait_until children_of none_running); source \"\$0\"" \
    "$work/reused.sh" "$tree" "$work" 2>&1)"
  if ! grep -q '^taken$' <<<"$report"; then
    echo "skipped: the command's pid went to another program than the test's ($report)"
  else
    check "the watcher ends once the command's pid is another program's ($report)" grep -q '^ended$' <<<"$report"
  fi
fi

checks_end "scripts/test's watch of the room"
