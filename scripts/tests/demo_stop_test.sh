#!/usr/bin/env bash
# How the demo ends: whatever ends it (its terminal closing, Ctrl-C pressed twice, Quelby Host killed),
# its stop runs to its end and says what happened; a folder on a full disk is refused with why; its
# programs' temporaries stay in its folder. The demo here is a stand-in that uses the demo's own stop,
# wait and folder functions, run in a real terminal (tmux) whose session the test ends.
set -uo pipefail
state_script="$1"
work="$(mktemp -d)"
sock="$work/tmux.sock"
# What the test started out of its own reach (the stand-ins in the terminal, the programs they start in
# sessions of their own, a program left on the machine root) notes itself as pid:start in a *.found
# file once it runs; whatever a failed check left of it is ended with the test as found (never by a
# pid another program took since, nor by its name).
cleanup() {
  tmux -S "$sock" kill-server 2>/dev/null
  local found=() file
  for file in "$work"/*.found "$work"/*/*.found; do [ -s "$file" ] && found+=("$(cat "$file")"); done
  [ "${#found[@]}" -gt 0 ] && bash -c 'source "$1"; shift; end_processes --group "$@"' _ "$state_script" "${found[@]}" \
    >/dev/null 2>&1
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
# Waits up to two minutes for a command to hold: a loaded machine starts a terminal slowly.
wait_for() {
  local deadline=$((SECONDS + 120))
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.05
  done
}
marked() { grep -qx "$2" "$1/marks" 2>/dev/null; }
gone() { ended "$1"; }

# The stand-in: takes its folder, starts a program in a session of its own as the demo starts its
# window, and stops through the demo's own stop. Its stop holds until the test lets it go, so that a
# second signal reaches it while it runs.
standin="$work/standin.sh"
cat >"$standin" <<'EOF'
source "$1"
data="$2"
echo "$$:$(process_start $$)" >"$data/standin.found"
demo_take_state "$data" || exit 1
stop() {
  echo stopping >>"$data/marks"
  until [ -e "$data/go" ]; do sleep 0.05; done
  # Told where the demo tells it, which may be a reader that the same Ctrl-C ended.
  echo "Stopping the stand-in…"
  end_processes --group "$(demo_started_entries "$program")"
  wait "$program" 2>/dev/null
  echo stopped >>"$data/marks"
}
setsid sleep 3600 9>&- &
program=$!
demo_record_started "$data" "$program" "a program"
echo "$program" >"$data/program"
echo "$program:$(process_start "$program")" >"$data/program.found"
demo_stop_with stop "$data/demo.log"
echo running >>"$data/marks"
wait "$program"
EOF

if ! command -v tmux >/dev/null 2>&1; then
  echo "skipped: the terminal cases (tmux is not installed)"
else
  # A closed terminal: its shell and the terminal each send a hang-up, and the stop still ends.
  data="$work/closed"
  mkdir -p "$data"
  tmux -S "$sock" new-session -d -s closed -x 100 -y 30 "bash --norc --noprofile"
  tmux -S "$sock" send-keys -t closed "bash $standin $state_script $data; echo ended-\$? >>$data/marks" Enter
  check "the stand-in runs in the terminal" wait_for marked "$data" running
  tmux -S "$sock" kill-session -t closed
  check "closing the terminal starts the stop" wait_for marked "$data" stopping
  holder="$(cat "$data/demo.pid")"
  # Whatever more comes while it stops (another hang-up, an interrupt) does not end it half-way.
  kill -HUP "$holder" 2>/dev/null
  kill -INT "$holder" 2>/dev/null
  touch "$data/go"
  check "the stop runs to its end after the terminal closed" wait_for marked "$data" stopped
  check "the demo's program is ended" wait_for gone "$(cat "$data/program")"
  check "the demo itself ends" wait_for gone "$holder"

  # A key pressed twice (Ctrl-C, or Ctrl-\, the terminal's quit key): the second one, pressed while
  # the stop runs, does not cut it short; the programs, started in the background, never get either.
  twice() {  # twice NAME KEY SIGNAL STATUS
    data="$work/$1"
    mkdir -p "$data"
    tmux -S "$sock" new-session -d -s "$1" -x 100 -y 30 "bash --norc --noprofile"
    tmux -S "$sock" send-keys -t "$1" "bash $standin $state_script $data; echo ended-\$? >>$data/marks" Enter
    check "the stand-in runs in the terminal ($1)" wait_for marked "$data" running
    tmux -S "$sock" send-keys -t "$1" "$2"
    check "$2 starts the stop" wait_for marked "$data" stopping
    # The second press, as the terminal delivers it: to the demo's process group. Sent here by kill,
    # which has delivered it when it returns, so that the stop is let go only after it arrived.
    holder="$(cat "$data/demo.pid")"
    kill "-$3" -- "-$(ps -o pgid= -p "$holder" | tr -d ' ')"
    touch "$data/go"
    check "the stop runs to its end after a second $2" wait_for marked "$data" stopped
    check "the demo ends as $1" wait_for marked "$data" "ended-$4"
    check "its program is ended ($1)" wait_for gone "$(cat "$data/program")"
  }
  twice interrupted C-c INT 130
  twice quit 'C-\' QUIT 131

  # Its output read by another program (`scripts/demo | tee`) that the same Ctrl-C ends: what the
  # stop then says goes nowhere, and the stop still runs to its end.
  data="$work/piped"
  mkdir -p "$data"
  tmux -S "$sock" new-session -d -s piped -x 100 -y 30 "bash --norc --noprofile"
  tmux -S "$sock" send-keys -t piped "bash $standin $state_script $data | cat" Enter
  check "the piped stand-in runs" wait_for marked "$data" running
  holder="$(cat "$data/demo.pid")"
  group="$(ps -o pgid= -p "$holder" | tr -d ' ')"
  tmux -S "$sock" send-keys -t piped C-c
  check "Ctrl-C starts the piped stop" wait_for marked "$data" stopping
  reader_gone() { ! ps -o comm= -g "$group" | grep -qx cat; }
  check "the reader of its output is gone" wait_for reader_gone
  touch "$data/go"
  check "the stop runs to its end after its reader is gone" wait_for marked "$data" stopped
  check "the piped demo ends" wait_for gone "$holder"
  tmux -S "$sock" kill-server 2>/dev/null
fi

# Quelby Host killed outright ends the demo with that said and a failing status; the owner quitting
# ends it quietly.
report="$(bash -c 'source "$1"; setsid sleep 3600 9>&- & app=$!
  (until [ -e "/proc/$app" ]; do sleep 0.05; done; kill -KILL "$app") &
  demo_wait_for_app "$app" "$app:$(process_start "$app")"; echo "status $?"' _ "$state_script" 2>&1)"
check "a killed window is said as such ($report)" grep -qx "Quelby Host ended on signal 9" <<<"$report"
check "a killed window ends the demo with a failure ($report)" grep -qx "status 137" <<<"$report"
report="$(bash -c 'source "$1"; setsid true 9>&- & app=$!; demo_wait_for_app "$app" "$app:$(process_start "$app")"; echo "status $?"' _ \
  "$state_script" 2>&1)"
check "a window the owner quit ends the demo quietly ($report)" test "$report" = "status 0"

# What an earlier demo killed outright left of its installed service is found by the machine root it
# runs on and named in full; the shell that looks, and what it runs to look, are not among it.
report="$(QUELBY_MACHINE_ROOT="$work/machine" bash -c 'source "$1"
  # Left by another demo: a program whose parent is gone.
  left="$( (QUELBY_MACHINE_ROOT="$2" setsid sleep 3601 9>&- >/dev/null 2>&1 & echo $!) )"
  # Until sleep itself runs: setsid, whose command line names it too, would be named instead.
  until read -r comm 2>/dev/null <"/proc/$left/comm" && [ "$comm" = sleep ]; do sleep 0.05; done
  echo "$left:$(process_start "$left")" >"$3"
  echo "$left"; demo_end_left_on_machine "$2" "ending" 2>&1' _ "$state_script" "$work/machine" "$work/left.found")"
left="$(head -n 1 <<<"$report")"
check "a program left on the machine root is named, and only it ($report)" test "$(tail -n 1 <<<"$report")" = "ending: sleep ($left)"
check "the program left on the machine root is ended" wait_for gone "$left"

# Another account's process on the same machine root is not the demo's, even where the demo may read
# its environment (as root).
if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null 2>&1; then
  echo "skipped: another account's process (this needs root and setpriv to start one)"
else
  setpriv --reuid=65534 --regid=65534 --clear-groups env QUELBY_MACHINE_ROOT="$work/machine" \
    sleep 3603 </dev/null >/dev/null 2>&1 &
  theirs=$!
  until runs "$theirs" sleep; do sleep 0.05; done
  report="$(bash -c 'source "$1"; demo_machine_processes "$2"' _ "$state_script" "$work/machine")"
  check "another account's process is not listed (${report:-none})" test -z "$report"
  kill "$theirs"
fi

# In a pid space of its own, where the test gives pids out itself: a pid whose process ended on the
# ask and is then another's is left alone; and finding what runs on the machine root does not start a
# program for each process there is.
if ! unshare -m true 2>/dev/null || ! unshare -pf --mount-proc true 2>/dev/null; then
  echo "skipped: a pid reused and the cost of the search (this machine gives no private pid space)"
else
  report="$(unshare -pf --mount-proc bash -c 'source "$1"
    mkfifo "$2/never" && exec {never}<>"$2/never"
    trap "" TERM; sleep 3600 & stubborn=$!; trap - TERM
    sleep 3600 & quick=$!
    # Once the quick one is gone, its pid goes to an unrelated program.
    # Handed out a few clock ticks after the quick one started: within that tick the unrelated
    # program would start at the same moment, and nothing could tell the two apart.
    ( until ! kill -0 "$quick" 2>/dev/null; do sleep 0.05; done
      sleep 0.03
      echo $((quick - 1)) >/proc/sys/kernel/ns_last_pid
      bash -c "exec -a unrelated sleep 3600" & wait ) 2>/dev/null &
    end_processes "$stubborn:$(process_start "$stubborn")" "$quick:$(process_start "$quick")"
    # A loaded machine may start the unrelated program only after the ending: it is waited for (a
    # minute at most: one the ending killed never comes), so that what is read is what the ending
    # left of it, not a moment before it came. The wait starts no program (builtins only, a pause
    # read from a pipe no one writes), or that program could take the pid handed over.
    for ((i = 0; i < 1200; i++)); do
      name=""
      read -r -d "" name 2>/dev/null <"/proc/$quick/cmdline"
      [ "$name" = unrelated ] && break
      read -r -t 0.05 -u "$never" _
    done
    echo "$(tr "\0" " " <"/proc/$quick/cmdline" 2>/dev/null)"
    for _ in $(seq 1 300); do QUELBY_MACHINE_ROOT=/elsewhere sleep 3600 & done
    before="$(cat /proc/sys/kernel/ns_last_pid)"
    demo_machine_processes /nowhere
    echo "started $(( $(cat /proc/sys/kernel/ns_last_pid) - before ))"' _ "$state_script" "$work" 2>/dev/null)"
  check "a pid that is another's by the time it is forced is left alone ($report)" \
    test "$(head -n 1 <<<"$report")" = "unrelated 3600 "
  started="$(sed -n 's/^started //p' <<<"$report")"
  check "the search starts a few programs, not one for each of 300 processes ($started)" test "${started:-999}" -lt 30
fi

# In a pid space of its own: between listing what runs on the machine root and the first signal, a
# listed program ends and another program on the same root takes its pid, and another listed program
# runs on without the machine root. Neither is signalled; the one still as listed is ended.
if ! unshare -m true 2>/dev/null || ! unshare -pf --mount-proc true 2>/dev/null; then
  echo "skipped: a pid reused after the listing (this machine gives no private pid space)"
else
  reuse="$work/reuse.sh"
  cat >"$reuse" <<'EOF_REUSE'
source "$1"
source "$3"
work="$2"
# Each started by a shell that ends at once, as the programs an earlier demo left have no parent
# here: the shell that looks never counts its own children.
start_orphan() {  # start_orphan FILE COMMAND...
  local file="$1"
  shift
  ( "$@" </dev/null >/dev/null 2>&1 & echo $! >"$file" )
  until [ -s "$file" ]; do sleep 0.01; done
  cat "$file"
}
alive() { ! ended "$1"; }
said() { "$@" && echo running || echo ended; }
reuse_round() {  # reuse_round NAME
  local at="$work/$1" root="$work/$1-machine" stays ends leaves listed newcomer
  mkdir -p "$at"
  stays="$(start_orphan "$at/stays" env QUELBY_MACHINE_ROOT="$root" sleep 3600)"
  ends="$(start_orphan "$at/ends" env QUELBY_MACHINE_ROOT="$root" sleep 3600)"
  # It waits on a pipe, not in a loop of sleeps: nothing may start a program in this pid space while
  # the listed pid is handed to the newcomer, or that program may take the pid first.
  mkfifo "$at/go"
  leaves="$(start_orphan "$at/leaves" env QUELBY_MACHINE_ROOT="$root" bash -c \
    'read -r _ <"$1/go"; exec env -u QUELBY_MACHINE_ROOT sleep 3602' _ "$at")"
  # Until sleep itself runs in each: env, whose command line names it too, holds the machine root
  # in its environment only once it has started sleep.
  until runs "$stays" sleep && runs "$ends" sleep; do sleep 0.02; done
  listed="$(demo_machine_processes "$root")"
  ends_start="$(process_start "$ends")"
  echo "$1 found $(said process_running "$stays:$(process_start "$stays")")"
  # The listed one ends, and once its pid is free it is given to another program on the same root.
  kill "$ends"
  while [ -e "/proc/$ends" ]; do sleep 0.02; done
  ( echo $((ends - 1)) >/proc/sys/kernel/ns_last_pid
    # In a session of its own, so that it leads a group of the listed one's number.
    QUELBY_MACHINE_ROOT="$root" setsid sleep 3601 </dev/null >/dev/null 2>&1 &
    echo $! >"$at/newcomer" )
  newcomer="$(cat "$at/newcomer")"
  echo "$1 reused $([ "$newcomer" = "$ends" ] && echo yes || echo "no ($newcomer, not $ends)")"
  until [ "$(ps -o sid= -p "$newcomer" | tr -d ' ')" = "$newcomer" ]; do sleep 0.02; done
  echo "$1 reused pid $(said kill -0 "$ends" 2>/dev/null), as found $(said process_running "$ends:$ends_start")"
  echo "$1 reused group $(said kill -0 -- "-$ends" 2>/dev/null), as found $(said group_running "$ends:$ends_start")"
  # The window's wait, once its program ended and another leads a group of the same number: it
  # ends, rather than waiting on for the newcomer's group.
  ( demo_wait_for_app "$ends" "$ends:$ends_start" >/dev/null 2>&1; touch "$at/waited" ) &
  local deadline=$((SECONDS + 60))
  until [ -e "$at/waited" ] || [ "$SECONDS" -ge "$deadline" ]; do sleep 0.05; done
  echo "$1 window wait $([ -e "$at/waited" ] && echo ended || echo "still waiting after 60 s")"
  echo go >"$at/go"
  # Until sleep itself runs: env, which names it too, still holds the machine root until its exec.
  until runs "$leaves" sleep; do sleep 0.02; done
  demo_end_listed "$listed" --environ "QUELBY_MACHINE_ROOT=$root"
  deadline=$((SECONDS + 120))
  while alive "$stays" && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.05; done
  echo "$1 stays $(alive "$stays" && echo alive || echo ended)"
  echo "$1 newcomer $(alive "$newcomer" && echo alive || echo ended)"
  echo "$1 leaves $(alive "$leaves" && echo alive || echo ended)"
}
reuse_round pidfd
# Where no pidfds are given (an interpreter or a kernel without them), the same check is made just
# before each signal sent by pid.
end_processes() {
  "$processes_python" -c 'import os, runpy, sys; del os.pidfd_open; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name="__main__")' \
    "$processes_scripts/end-processes" "$@"
}
reuse_round by-pid
EOF_REUSE
  # The test's shell is not the pid space's first process, which takes in the programs left.
  report="$(unshare -pf --mount-proc bash -c 'bash "$@" & wait $!' _ "$reuse" "$state_script" "$work" \
    "$(dirname "${BASH_SOURCE[0]}")/checks.sh" 2>&1)"
  for round in pidfd by-pid; do
    check "the pid was given to the newcomer ($round: $report)" grep -qx "$round reused yes" <<<"$report"
    check "a listed program is found running ($round: $report)" grep -qx "$round found running" <<<"$report"
    check "a pid taken by another program is not the found one running ($round: $report)" \
      grep -qx "$round reused pid running, as found ended" <<<"$report"
    check "a group another program leads under the number found is not the found one ($round: $report)" \
      grep -qx "$round reused group running, as found ended" <<<"$report"
    check "the window's wait ends once another program leads its group's number ($round: $report)" \
      grep -qx "$round window wait ended" <<<"$report"
    check "the program still as listed is ended ($round: $report)" grep -qx "$round stays ended" <<<"$report"
    check "a program that took a listed pid is left alone ($round: $report)" grep -qx "$round newcomer alive" <<<"$report"
    check "a listed program no longer on the machine root is left alone ($round: $report)" \
      grep -qx "$round leaves alive" <<<"$report"
  done
fi

# The demo's programs' temporaries (a browser's profile among them) stay in its folder, and what an
# earlier run left there goes.
data="$work/folders"
mkdir -p "$data/tmp/playwright_chromiumdev_profile-left"
temporaries="$(bash -c 'source "$1"; demo_private_folders "$2"; echo "$TMPDIR"; ls -A "$TMPDIR"' _ "$state_script" "$data")"
check "temporaries go to the state folder, emptied ($temporaries)" test "$temporaries" = "$data/tmp"

# A state folder on a full disk: the take says so with why (an empty file still fits there), and a
# program whose log stayed empty there is said to have had nowhere to write.
if ! unshare -m true 2>/dev/null; then
  echo "skipped: a full disk (this machine gives no private mount namespace)"
else
  full="$work/full"
  mkdir -p "$full"
  report="$(unshare -m bash -c 'mount -t tmpfs -o size=1m tmpfs "$2" || exit 77
    mkdir -p "$2/state/logs" && : >"$2/state/logs/program.log"
    head -c 4m /dev/zero >"$2/filler" 2>/dev/null
    source "$1"
    demo_take_state "$2/state"; echo "take $?"
    demo_empty_log_reason "$2/state" "$2/state/logs/program.log"' _ "$state_script" "$full" 2>&1)"
  if [ "$?" = 77 ]; then
    echo "skipped: a full disk (no tmpfs could be mounted: $report)"
  else
    check "a full state folder is refused with why ($report)" \
      grep -qx "the demo's state folder $full/state cannot be written: No space left on device" <<<"$(head -n 1 <<<"$report")"
    check "the take fails ($report)" grep -qx "take 1" <<<"$report"
    check "an empty log on a full disk says why ($report)" \
      test "$(grep -c "cannot be written: No space left on device" <<<"$report")" = 2
  fi
fi

# The demo itself stops through these functions: it sets no trap of its own.
demo_script="$(dirname "$state_script")/demo"
own_traps="$(grep -nE '^[[:space:]]*trap ' "$demo_script" || true)"
check "the demo stops only through demo_stop_with: ${own_traps:-no trap of its own}" test -z "$own_traps"

# Their stops wait in the shell for nothing that end_processes ended: run from a trap that cut the
# shell's wait for the window short, such a wait blocked on the one child left (the session bus,
# ended only after it), and the demo never stopped.
for script in "$demo_script" "$(dirname "$state_script")/run"; do
  stop_body="$(sed -n '/^stop_all() {/,/^}/p' "$script" | grep -v '^[[:space:]]*#')"
  check "$script has a stop" test -n "$stop_body"
  waits="$(grep -nE '(^|[;&|({[:space:]])wait([[:space:]]|$)' <<<"$stop_body" || true)"
  check "the stop of $script waits in the shell for nothing: ${waits:-none}" test -z "$waits"
done

checks_end "demo stop"
