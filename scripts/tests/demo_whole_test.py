#!/usr/bin/env python3
"""The whole scripts/demo, run as a person runs it: typed into a shell in a real terminal (a pty whose
master this test holds, as a terminal window does), in a state folder of the test's own. Each run
waits for the demo to say it is running, then ends it one way and checks that nothing it started is
left and that it said how it ended:

  closed     the terminal closes (its master is closed: the shell and the demo get their hang-ups);
  interrupt  Ctrl-C pressed twice at once (both reach the demo's foreground group through the
             terminal), after a second scripts/demo on the same folder was refused;
  killed     Quelby Host's window is killed outright (kill -9): the demo says so and fails.

What the demo started is found by what it cannot shed: an entry the test puts into the terminal's
environment, the demo's machine root and temporaries in a process's environment, the terminal's
session. The host service's registration, demo.started and the browsers' temporaries go too.

    demo_whole_test.py REPO FOLDER

FOLDER keeps the state between runs of this test (its signing keys, and so the demo build, stay the
same: only the first run builds it). Exits 77 (skipped) when the machine cannot run the demo.
"""
import os
import pty
import re
import select
import shutil
import socket
import signal
import subprocess
import sys
import threading
import time
import uuid

REPO, FOLDER = sys.argv[1], os.path.abspath(sys.argv[2])
DATA = os.path.join(FOLDER, "quelby-demo")
MACHINE = os.path.join(DATA, "machine")
MARK = "QUELBY_DEMO_WHOLE_TEST=" + uuid.uuid4().hex
# The first run builds the demo preset; a built one reaches "running" in well under a minute, but a
# loaded machine may take many.
FIRST_READY_S = 1500
READY_S = 600
# How long what the demo started may take to go once its stop began.
STOPPED_S = 180
PORTS = (47811, 47812, 47813)
NEEDED = ("Xvfb", "xauth", "xdpyinfo", "xdotool", "openbox", "trayer", "dbus-daemon", "chromium", "node",
          "minisign", "mcookie", "curl", "flock", "bash")

passed = 0
failed = 0


def check(name, ok, detail=""):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print(f"FAILED: {name}" + (f"\n{detail}" if detail else ""), flush=True)


def skip(why):
    print(f"skipped: {why}", flush=True)
    sys.exit(77)


def until(condition, seconds, step=0.1):
    """Waits for CONDITION (a function) to hold, at most SECONDS; its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        answer = condition()
        if answer or time.monotonic() >= deadline:
            return answer
        time.sleep(step)


# ---- processes ---------------------------------------------------------------------------------

def read(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return None


def stat_fields(pid):
    text = read(f"/proc/{pid}/stat")
    if text is None:
        return None
    return text[text.rindex(b")") + 2:].split()


def demo_processes(terminal_session):
    """Every live process of this account that the demo started: {pid: (start, name)}. A program
    may write over its environment (Chromium puts its title there), so what the marked ones started
    counts too, and so does a program whose command line names the state folder."""
    markers = (MARK.encode(), f"QUELBY_MACHINE_ROOT={MACHINE}".encode(), f"TMPDIR={DATA}/tmp".encode())
    found = {}
    parents = {}
    uid = os.getuid()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        if pid == os.getpid():
            continue
        try:
            if os.stat(f"/proc/{pid}").st_uid != uid:
                continue
        except OSError:
            continue
        fields = stat_fields(pid)
        if fields is None or fields[0] == b"Z":
            continue
        cmdline = (read(f"/proc/{pid}/cmdline") or b"").split(b"\0")
        name = os.path.basename(cmdline[0].decode(errors="replace")) if cmdline and cmdline[0] else "?"
        if " " in name:  # a title written over the command line
            name = (read(f"/proc/{pid}/comm") or b"?").decode(errors="replace").strip()
        parents[pid] = (int(fields[1]), fields[19].decode(), name)
        environ = (read(f"/proc/{pid}/environ") or b"").split(b"\0")
        in_session = terminal_session is not None and int(fields[3]) == terminal_session
        names_folder = any(f"{DATA}/".encode() in argument for argument in cmdline)
        if in_session or names_folder or any(m in environ for m in markers):
            found[pid] = (fields[19].decode(), name)
    # What the found ones started, however far down.
    grew = True
    while grew:
        grew = False
        for pid, (parent, start, name) in parents.items():
            if pid not in found and parent in found:
                found[pid] = (start, name)
                grew = True
    return found


def named(processes):
    return ", ".join(f"{name} ({pid})" for pid, (_, name) in sorted(processes.items())) or "none"


def described(processes):
    """What each process is doing, for a failure's report."""
    lines = []
    for pid in sorted(processes):
        fields = stat_fields(pid)
        status = (read(f"/proc/{pid}/status") or b"").decode(errors="replace")
        wanted = {k: v.strip() for k, _, v in (l.partition(":") for l in status.splitlines())}
        cmdline = (read(f"/proc/{pid}/cmdline") or b"").replace(b"\0", b" ").decode(errors="replace")[:200]
        wchan = (read(f"/proc/{pid}/wchan") or b"").decode(errors="replace")
        lines.append(f"  {pid} parent {fields[1].decode() if fields else '?'} state {wanted.get('State')} "
                     f"in {wchan} blocked {wanted.get('SigBlk')} ignored {wanted.get('SigIgn')} "
                     f"caught {wanted.get('SigCgt')}: {cmdline}")
    return "\n".join(lines)


def end_what_is_left(terminal_session):
    """At the end of a failed run: whatever of the demo is still there goes, through the project's
    own helper (each process checked to be the one found before it is signalled)."""
    left = demo_processes(terminal_session)
    if left:
        subprocess.run(["/usr/bin/python3", os.path.join(REPO, "scripts/end-processes"), "--group"]
                       + [f"{pid}:{start}" for pid, (start, _) in left.items()],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def service_registrations():
    """The host service's entries in the machine root's service table."""
    entries = []
    for root, _, files in os.walk(MACHINE):
        if os.path.basename(root) != "services":
            continue
        entries += [os.path.join(root, f) for f in files if f.endswith(".json") and not f.endswith(".status.json")]
    return entries


def temporaries():
    try:
        return sorted(os.listdir(os.path.join(DATA, "tmp")))
    except OSError:
        return []


# ---- the terminal ------------------------------------------------------------------------------

class Terminal:
    """A shell in a pty, as a terminal window runs one: the test holds the master, reads all that is
    shown on it and types into it."""

    def __init__(self):
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY")}
        env.update(XDG_DATA_HOME=FOLDER, TERM="xterm", PS1="$ ", HISTFILE="/dev/null")
        key, value = MARK.split("=", 1)
        env[key] = value
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(REPO)
            os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"], env)
        self.session = self.pid
        self.shown = bytearray()
        self.lock = threading.Lock()
        self.closing = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        # The master is closed here, between reads: a read in progress would keep it open.
        while not self.closing:
            try:
                if not select.select([self.fd], [], [], 0.1)[0]:
                    continue
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            if not chunk:
                break
            with self.lock:
                self.shown += chunk
        os.close(self.fd)

    def text(self):
        with self.lock:
            shown = self.shown.decode(errors="replace").replace("\r", "")
        # Without the shell's terminal modes (bracketed paste and the like) around its prompt.
        return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)

    def type(self, data):
        os.write(self.fd, data)

    def wait_for(self, pattern, seconds):
        regex = re.compile(pattern, re.M)
        return until(lambda: regex.search(self.text()), seconds, 0.2)

    def close(self):
        """The terminal window closes: its master goes, and with it the terminal."""
        self.closing = True
        self.reader.join()

    def shell_gone(self):
        try:
            pid, _ = os.waitpid(self.pid, os.WNOHANG)
            return pid == self.pid
        except ChildProcessError:
            return True

    def tail(self, lines=40):
        return "\n".join(self.text().splitlines()[-lines:])


def demo_command():
    return f"{REPO}/scripts/demo --fresh; echo demo-exit-$?\n".encode()


def start_demo(name, seconds):
    for attempt in (1, 2, 3):
        wait_for_free_ports()
        terminal = Terminal()
        began = time.monotonic()
        terminal.type(demo_command())
        up = terminal.wait_for(r"^Quelby Host is running \(pid (\d+)\)|^demo-exit-(\d+)", seconds)
        # The demo's ports lie in the range the system hands to any program's connections: one may
        # take a port while the demo builds, after the wait above. The demo then says so and ends,
        # which is its behaviour, not the fault this test looks for; it is started once more.
        if attempt < 3 and up and up.group(2) is not None and "Address already in use" in terminal.text():
            print(f"{name}: a port of the demo was taken by another program meanwhile; starting again", flush=True)
            terminal.close()
            until(terminal.shell_gone, STOPPED_S)
            end_what_is_left(terminal.session)
            continue
        break
    if not up or up.group(2) is not None:
        check(f"the demo says it is running ({name})", False, terminal.tail(60))
        return terminal, None
    check(f"the demo says it is running ({name})", True)
    print(f"{name}: running {time.monotonic() - began:.1f} s after the command", flush=True)
    return terminal, int(up.group(1))


def check_started(name, terminal):
    """What runs while the demo is up is found by the markers: the finder finds the demo's programs."""
    wanted = ("Xvfb", "quelby-service-host", "quelby-local-service", "dbus-daemon", "Quelby Host.exe", "chromium")
    # Some come up after the demo says it runs (the page the program opens is shown in Chromium when
    # the program asks for it, later on a loaded machine): each is waited for, not looked for once.
    running = {}

    def all_up():
        nonlocal running
        running = demo_processes(terminal.session)
        return all(program in {n for _, n in running.values()} for program in wanted)

    until(all_up, STOPPED_S, 0.25)
    names = {n for _, n in running.values()}
    for program in wanted:
        check(f"{program} is among what the demo runs ({name}: {named(running)})", program in names)
    check(f"the host service is registered while the demo runs ({name})", bool(service_registrations()))
    check(f"the demo records what it started ({name})", os.path.exists(os.path.join(DATA, "demo.started")))


def check_nothing_left(name, terminal, exclude=()):
    def left():
        return {p: v for p, v in demo_processes(terminal.session).items() if p not in exclude}
    gone = until(lambda: not left(), STOPPED_S, 0.25)
    check(f"nothing the demo started is left ({name}: {named(left())})", gone, "" if gone else described(left()))
    check(f"the host service is no longer registered ({name}: {service_registrations()})",
          not service_registrations())
    check(f"demo.started is gone ({name})", not os.path.exists(os.path.join(DATA, "demo.started")))
    check(f"the demo's temporaries are gone ({name}: {temporaries()})", not temporaries())


def log_text():
    return (read(os.path.join(DATA, "logs/demo.log")) or b"").decode(errors="replace")


# ---- the runs ----------------------------------------------------------------------------------

def terminal_closes(seconds):
    terminal, app = start_demo("closed", seconds)
    if app is None:
        end_what_is_left(terminal.session)
        return False
    check_started("closed", terminal)
    terminal.close()
    check("the terminal's shell ends", until(terminal.shell_gone, STOPPED_S))
    check_nothing_left("closed", terminal)
    log = log_text()
    check(f"the demo's log says the stop ran to its end (closed: {log[-400:]!r})",
          re.search(r"Stopping the demo…\n(.*\n)*The demo has stopped\.\n?$", log) is not None)
    end_what_is_left(terminal.session)
    return True


def interrupted_twice():
    terminal, app = start_demo("interrupt", READY_S)
    if app is None:
        end_what_is_left(terminal.session)
        return
    check_started("interrupt", terminal)
    # A second demo on the same folder while this one runs is refused and changes nothing.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env["XDG_DATA_HOME"] = FOLDER
    second = subprocess.run([os.path.join(REPO, "scripts/demo")], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    check(f"a second demo on the folder is refused ({second.returncode}: {second.stderr.strip()})",
          second.returncode == 1 and "a demo is already running (pid " in second.stderr)
    check("the first demo runs on after the second was refused",
          stat_fields(app) is not None and os.path.exists(os.path.join(DATA, "demo.started")))
    # Ctrl-C twice, as fast as a person can: the terminal sends both to the foreground group.
    terminal.type(b"\x03\x03")
    pressed = time.monotonic()
    ended = terminal.wait_for(r"^demo-exit-(\d+)", STOPPED_S)
    print(f"interrupt: ended {time.monotonic() - pressed:.1f} s after Ctrl-C", flush=True)
    check(f"the demo ends on the interrupt ({terminal.tail(15)})", ended is not None and ended.group(1) == "130")
    check("the terminal shows the stop ran to its end",
          re.search(r"Stopping the demo…\n(.*\n)*The demo has stopped\.\n", terminal.text()) is not None)
    check_nothing_left("interrupt", terminal, exclude=(terminal.pid,))
    terminal.close()
    until(terminal.shell_gone, STOPPED_S)
    end_what_is_left(None)


def window_killed():
    terminal, app = start_demo("killed", READY_S)
    if app is None:
        end_what_is_left(terminal.session)
        return
    fields = stat_fields(app)
    program = (read(f"/proc/{app}/cmdline") or b"").split(b"\0")[0]
    check(f"the pid the demo names is Quelby Host's ({program!r})", program.endswith(b"Quelby Host.exe"))
    if fields is not None and program.endswith(b"Quelby Host.exe"):
        # Held as a pidfd and checked to be the one named before it is killed.
        fd = os.pidfd_open(app)
        if stat_fields(app) is not None and stat_fields(app)[19] == fields[19]:
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        os.close(fd)
    ended = terminal.wait_for(r"^demo-exit-(\d+)", STOPPED_S)
    check(f"a killed window ends the demo with a failure ({terminal.tail(15)})",
          ended is not None and ended.group(1) == "137")
    check("a killed window is said as such", re.search(r"^Quelby Host ended on signal 9$", terminal.text(), re.M))
    check_nothing_left("killed", terminal, exclude=(terminal.pid,))
    terminal.close()
    until(terminal.shell_gone, STOPPED_S)
    end_what_is_left(None)


def held(ports, states):
    """Which of PORTS a socket in one of STATES (the kernel's codes) has as its own address."""
    found = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in (read(table) or b"").decode().splitlines()[1:]:
            fields = line.split()
            port = int(fields[1].rsplit(":", 1)[1], 16)
            if port in ports and (states is None or fields[3] in states):
                found.add(port)
    return sorted(found)


def listening(ports):
    """Which of PORTS a server listens on."""
    return held(ports, ("0A",))


def wait_for_free_ports():
    """The demo's ports lie in the range the system gives to the clients of any program: another
    program's connection may hold one for a while, and the demo's service could not listen there.
    A socket that only waits out its close (TIME_WAIT) is no hindrance."""
    busy = tuple(f"{state:02X}" for state in range(1, 12) if state != 6)
    taken = lambda: held(PORTS, busy) or unbindable(PORTS)
    if not until(lambda: not taken(), 120, 0.5):
        print(f"the demo's ports {taken()} are still held by other programs' connections", flush=True)


def unbindable(ports):
    """Which of PORTS a listener could not take now as the demo's servers take theirs (the address
    reused): a socket bound there shows in no table until it listens or connects."""
    refused = []
    for port in ports:
        probe = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            probe.bind(("127.0.0.1", port))
        except OSError:
            refused.append(port)
        finally:
            probe.close()
    return refused


def main():
    missing = [tool for tool in NEEDED if shutil.which(tool) is None]
    if missing:
        skip(f"the demo needs {', '.join(missing)} (scripts/setup installs them)")
    if not hasattr(os, "pidfd_open"):
        skip("this interpreter gives no pidfds to kill the window through")
    for port in listening(PORTS):
        skip(f"another demo runs on this machine (something listens on its port {port})")
    os.makedirs(FOLDER, exist_ok=True)
    built = os.path.exists(os.path.join(REPO, "build/demo/build.ninja"))
    if terminal_closes(READY_S if built else FIRST_READY_S):
        interrupted_twice()
        window_killed()
    print(f"whole demo: {passed} passed, {failed} failed", flush=True)
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    main()
