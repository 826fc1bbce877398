#!/usr/bin/env bash
# The demo's state folder: a second demo on it changes nothing, starting over keeps only the signing
# keys, and the demo's programs keep their files under it.
set -uo pipefail
state_script="$1"
work="$(mktemp -d)"
holder=""
# What a stand-in demo started (some in sessions of their own), as pid:start when found: whatever a
# failed check left of it is ended with the test, by the process found and never by a pid that
# another program took since.
leftover=""
found=()
cleanup() {
  [ -n "$holder" ] && kill "$holder" 2>/dev/null
  [ "${#found[@]}" -gt 0 ] && end_processes "${found[@]}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "${BASH_SOURCE[0]}")/checks.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../processes.sh"
listing() { (cd "$1" && find . -path ./demo.pid -prune -o -print0 | sort -z | xargs -0 sha256sum 2>/dev/null; find . | sort); }

data="$work/state"
mkdir -p "$data/service/keys/updater" "$data/service/objects" "$data/machine/Program Files" "$data/logs" \
  "$data/xdg/data/Quelby Host.exe/localstorage"
echo secret >"$data/service/keys/updater/key.sec"
echo pub >"$data/service/keys/updater/key.pub"
echo blob >"$data/service/objects/backup-1"
echo '{}' >"$data/service/service.json"
echo log >"$data/logs/local-service.log"
echo de >"$data/xdg/data/Quelby Host.exe/localstorage/language"

# A running demo holds the folder.
# The stand-in demos write to a log of their own: a program of theirs left running by a failed check
# never holds the test's output open past its end. Each wait is bounded by two minutes: on a loaded
# machine a take (which reads every process's open files) can take many seconds.
bash -c 'source "$1"; demo_take_state "$2" || exit 1; exec sleep 600' _ "$state_script" "$data" >>"$work/demos.log" 2>&1 &
holder=$!
for _ in $(seq 1 2400); do
  [ "$(cat "$data/demo.pid" 2>/dev/null)" = "$holder" ] && break
  sleep 0.05
done
check "the first demo takes the folder" test "$(cat "$data/demo.pid" 2>/dev/null)" = "$holder"

before="$(listing "$data")"
message="$(bash -c 'source "$1"; demo_take_state "$2" && demo_start_over "$2"' _ "$state_script" "$data" 2>&1)"
status=$?
check "a second demo is refused" test "$status" -ne 0
check "the refusal names the running demo" test "$message" = "a demo is already running (pid $holder); stop it with Ctrl-C first"
check "a second demo changes nothing" test "$before" = "$(listing "$data")"

# Once the first one has ended, however it ended, the folder can be taken again.
kill -KILL "$holder"; wait "$holder" 2>/dev/null; holder=""
bash -c 'source "$1"; demo_take_state "$2" && demo_start_over "$2"' _ "$state_script" "$data"
check "a demo after the first one ended takes the folder" test $? -eq 0
left="$(cd "$data" && find . -type f | sort | tr '\n' ' ')"
check "starting over keeps only the keys (left: $left)" \
  test "$left" = "./demo.lock ./demo.pid ./service/keys/updater/key.pub ./service/keys/updater/key.sec "
check "the kept key is unchanged" test "$(cat "$data/service/keys/updater/key.sec")" = secret

# A demo killed outright while a program it started still holds its lock open (as every program it
# started did before they were started with the lock closed): the next demo says what was left, ends
# it and takes the folder.
rm -f "$data/leftover"
bash -c 'source "$1"; demo_take_state "$2" || exit 1; sleep 601 & echo "$!" >"$2/leftover"; exec sleep 600' \
  _ "$state_script" "$data" >>"$work/demos.log" 2>&1 &
holder=$!
for _ in $(seq 1 2400); do [ -s "$data/leftover" ] && [ "$(cat "$data/demo.pid" 2>/dev/null)" = "$holder" ] && break; sleep 0.05; done
leftover="$(cat "$data/leftover")"
found+=("$leftover:$(process_start "$leftover")")
kill -KILL "$holder"; wait "$holder" 2>/dev/null; holder=""
# By now the killed demo's pid is another program's (here one that holds nothing of the folder).
sleep 3599 &
unrelated=$!
echo "$unrelated" >"$data/demo.pid"
message="$(bash -c 'source "$1"; demo_take_state "$2" && echo taken' _ "$state_script" "$data" 2>&1)"
kill "$unrelated"
check "a demo after one killed outright takes the folder ($message)" grep -qx taken <<<"$message"
check "it says what the killed demo left holding the lock ($message)" \
  grep -q "^the last demo ended without stopping; ending what it left running: sleep ($leftover)" <<<"$message"
check "what was left is ended" ended "$leftover"
ended "$leftover" && leftover=""

# A demo killed outright: the programs it recorded as started (in groups of their own, the lock closed)
# are ended by the next demo, and a recorded pid that is now another process is left alone.
# The earlier round's leftover file goes first, or the wait below would take it for this round's.
rm -f "$data/leftover"
rm -f "$data/helper"
bash -c 'source "$1"; demo_take_state "$2" || exit 1
  setsid bash -c "sleep 603 & echo \$! >\"\$0/helper\"; exec sleep 602" "$2" 9>&- & demo_record_started "$2" $! "a program"
  until [ -s "$2/helper" ]; do sleep 0.05; done; demo_record_started "$2" "$(cat "$2/helper")" "its helper"
  echo "1 1 not-this-one" >>"$2/demo.started"; echo "$!" >"$2/leftover"; exec sleep 600' _ "$state_script" "$data" \
  >>"$work/demos.log" 2>&1 &
holder=$!
for _ in $(seq 1 2400); do [ -s "$data/leftover" ] && [ "$(cat "$data/demo.pid" 2>/dev/null)" = "$holder" ] && break; sleep 0.05; done
leftover="$(cat "$data/leftover")"
found+=("$leftover:$(process_start "$leftover")")
# The helper runs as long as the killed demo's program does: found while the demo still holds it.
found+=("$(cat "$data/helper"):$(process_start "$(cat "$data/helper")")")
kill -KILL "$holder"; wait "$holder" 2>/dev/null; holder=""
message="$(bash -c 'source "$1"; demo_take_state "$2" && echo "taken ${demo_left_running:-}"' _ "$state_script" "$data" 2>&1)"
check "the folder is free at once once its demo is killed ($message)" grep -qx "taken 1" <<<"$message"
helper="$(cat "$data/helper")"
check "it names the recorded programs it ends, one after the other ($message)" \
  grep -qx "the last demo ended without stopping; ending what it left running: a program ($leftover), its helper ($helper)" <<<"$message"
check "the recorded program is ended" ended "$leftover"
check "the recorded helper is ended" ended "$helper"
ended "$leftover" && leftover=""
check "the records are gone" test ! -e "$data/demo.started"
check "pid 1 was left alone" kill -0 1

# A state folder that cannot be written is said as such, with its path and why, never as a running demo.
if [ "$(id -u)" = 0 ]; then
  theirs="$work/theirs"
  mkdir -p "$theirs"
  echo 12345 >"$theirs/demo.pid"
  chown 65534:65534 "$theirs"
  message="$(bash -c 'source "$1"; demo_take_state "$2"' _ "$state_script" "$theirs" 2>&1)"
  check "another account's folder is refused as such ($message)" \
    grep -qx "the demo's state folder $theirs cannot be written: it belongs to the account $(id -nu 65534)" <<<"$message"
fi
readonly_dir="$work/read-only"
mkdir -p "$readonly_dir"
echo 12345 >"$readonly_dir/demo.pid"
: >"$readonly_dir/demo.lock"
no_private_mount="this machine gives no private mount namespace (no right to make one, or its root is not a mount point, as in a container or a plain chroot)"
if [ "$(id -u)" = 0 ] && ! unshare -m true 2>/dev/null; then
  # Asked of the machine first: where it cannot, the check is skipped with its reason, never failed.
  status=77
elif [ "$(id -u)" = 0 ]; then
  # Root writes through modes: a read-only mount of its own stands for a folder it cannot write.
  message="$(unshare -m bash -c 'mount --bind "$3" "$3" && mount -o remount,bind,ro "$3" || exit 77
    source "$1"; demo_take_state "$2"' _ "$state_script" "$readonly_dir" "$readonly_dir" 2>&1)"
  status=$?
else
  # The folder's owner may open its mode again: the take's own chmod is held back here.
  chmod 500 "$readonly_dir"
  message="$(bash -c 'chmod() { return 0; }; source "$1"; demo_take_state "$2"' _ "$state_script" "$readonly_dir" 2>&1)"
  status=$?
  chmod 700 "$readonly_dir"
fi
if [ "$status" = 77 ]; then
  echo "skipped: a read-only folder ($no_private_mount)"
else
  check "a read-only folder is refused as such ($message)" \
    grep -Eqx "the demo's state folder $readonly_dir cannot be written: (Read-only file system|Permission denied)" <<<"$message"
fi

# Every program the demo starts in the background gets the lock closed, so that the lock ends with the
# demo's own shell and a program left running never keeps the next demo out.
demo_script="$(dirname "$state_script")/demo"
unclosed="$(grep -nE '&[[:space:]]*$' "$demo_script" "$state_script" | grep -v '9>&-' || true)"
check "every background start closes the lock: ${unclosed:-none open}" test -z "$unclosed"

# The programs' own folders.
homes="$(bash -c 'source "$1"; XDG_CONFIG_HOME=/home/x/.config demo_private_folders "$2";
  echo "$XDG_CACHE_HOME|$XDG_CONFIG_HOME|$XDG_DATA_HOME|$XDG_STATE_HOME|${XDG_CONFIG_DIRS%%:*}"' _ "$state_script" "$data")"
check "every folder the programs write is in the state folder ($homes)" \
  test "$homes" = "$data/xdg/cache|$data/xdg/config|$data/xdg/data|$data/xdg/state|/home/x/.config"

# The session bus the demo's programs get: it answers, a service it starts on request ends with it,
# and its socket goes.
bus="$work/bus"
bus_report="$(bash -c 'source "$1"; source "$3"; unset DBUS_SESSION_BUS_ADDRESS; demo_session_bus_start "$2" || { echo "no bus"; exit 1; }
  echo "address $DBUS_SESSION_BUS_ADDRESS"
  dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames >/dev/null && echo answers
  # The accessibility bus launcher, which a toolkit asks for on its first window.
  dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus org.a11y.Bus.GetAddress >/dev/null 2>&1 || true
  echo "group $demo_bus_group members $(pgrep -g "$demo_bus_group" | wc -l)"
  group=$demo_bus_group
  demo_session_bus_stop "$2"
  left=0
  for pid in $(pgrep -g "$group"); do ended "$pid" || left=$((left + 1)); done
  echo "left $left"' _ "$state_script" "$bus" "$(dirname "${BASH_SOURCE[0]}")/checks.sh")"
check "the bus starts at a socket in the state folder ($bus_report)" grep -q "^address unix:path=$bus/session-bus" <<<"$bus_report"
check "the bus answers ($bus_report)" grep -qx answers <<<"$bus_report"
check "the bus started a service on request ($bus_report)" grep -Eq "^group [0-9]+ members ([2-9]|[1-9][0-9])" <<<"$bus_report"
check "nothing of the bus is left running ($bus_report)" grep -qx "left 0" <<<"$bus_report"
check "the bus's socket is gone" test ! -e "$bus/session-bus" -a ! -e "$bus/session-bus.address"

checks_end "demo state"
