#!/usr/bin/python3
"""What the station puts on the disk before it tells anyone, shown by trace.

    scripts/sync_trace.py [--build DIR] [--keep]

Runs the real station (build/davrilon) under strace for three calls of the
line simulator (build/davrilon-sim), one station run:

  1. a file from the centre and an ordinary request: the received file, then
     DETAL\\START.PC and the launcher;
  2. the same file again and a Prezes request: ILE_DNI.PC and the companion's
     mode 4;
  3. a file whose name marks it for the store (CEN_NA_SKLEP.ZIP) and a
     request that names no file: the received file, its INF file and the
     companion run after the call.

Then it reads the trace and checks, for every time one of those files took
its name, that its content was written to NAME.part, NAME.part fsynced, renamed
to NAME and the directory fsynced, in that order and each successfully,
before the station told anyone: for the received file the ACK that follows
its last block (a write of 0x06 on the port's socket), for a hand-off file the
start of the companion program that reads it (a fork of the station). A
power cut after that moment cannot take the file back. It prints each file's
steps and the other files the station renamed into place with and without
syncs (the progress text INFO\\ODCZYT.KAS is not forced to the disk: it is
written again at the next block).

Needs strace (installed through scripts/setup.sh when missing), iconv not.
Every wait is bounded; the network is 127.0.0.1 only; the scratch directory
is removed unless the check fails or --keep is given. Exits 1 on a failed
check. About half a minute.
"""

import argparse
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parent.parent

SIM_START_LIMIT_S = 10
CALLS_LIMIT_S = 180
STOP_LIMIT_S = 20
POLL_S = 0.1

SENT = "CENNIK.ZIP"
MARKED = "CEN_NA_SKLEP.ZIP"  # the centre's name for a file with an INF file
CALL_PLAN = [
    "--request SPRZ0101.ZIP --params SPRZ0101.ZIP --upload-blocks 2",
    "--request PREZES.PC --params 14",
    f"--send-name {MARKED}",
]

# The files to check: name below the store, and what the station may do only
# once the file is on the disk.
ACK, SPAWN = "the ACK of its last block", "the start of a companion program"
CHECKED = [
    (SENT, ACK, 2),
    (MARKED, ACK, 1),
    ("DETAL/START.PC", SPAWN, 1),
    ("ILE_DNI.PC", SPAWN, 1),
    ("CEN_NA_SKLEP.INF", SPAWN, 1),
]

TRACED = ",".join([
    "write", "writev", "pwrite64", "send", "sendto", "sendmsg", "fsync", "fdatasync",
    "rename", "renameat", "renameat2", "clone", "clone3", "fork", "vfork", "execve",
])

# A line of `strace -f -ttt -yy -x`: pid, time, then a whole call, the start
# of one ("<unfinished ...>") or its end ("<... NAME resumed>").
LINE = re.compile(r"^(\d+)\s+([\d.]+)\s+(.*)$")
WHOLE = re.compile(r"^(\w+)\((.*)\)\s+=\s+(-?\d+|\?)(.*)$")
START = re.compile(r"^(\w+)\((.*)\s+<unfinished \.\.\.>$")
RESUMED = re.compile(r"^<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+|\?)(.*)$")
FD_PATH = re.compile(r"^\d+<(.*)>$")


class Call:
    """One system call: where it starts and ends in the trace."""

    def __init__(self, index, pid, when, name, args):
        self.start = index
        self.end = index
        self.pid = pid
        self.when = when
        self.name = name
        self.args = args
        self.result = None

    def first_path(self):
        """The path strace gives for the call's first argument, a descriptor."""
        first = split_args(self.args)[0] if self.args else ""
        m = FD_PATH.match(first)
        return m.group(1) if m else None


def split_args(args):
    """The top-level arguments of a call, strings and brackets kept whole."""
    parts, depth, current, quoted, escaped = [], 0, "", False, False
    for c in args:
        if quoted:
            current += c
            if escaped:
                escaped = False
            elif c == "\\":
                escaped = True
            elif c == '"':
                quoted = False
            continue
        if c == '"':
            quoted = True
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += c
    if current.strip():
        parts.append(current.strip())
    return parts


def parse(trace_text):
    calls, pending = [], {}
    for index, line in enumerate(trace_text.splitlines()):
        m = LINE.match(line)
        if not m:
            continue
        pid, when, rest = int(m.group(1)), float(m.group(2)), m.group(3)
        whole = WHOLE.match(rest)
        if whole:
            call = Call(index, pid, when, whole.group(1), whole.group(2))
            call.result = whole.group(3)
            calls.append(call)
            continue
        start = START.match(rest)
        if start:
            call = Call(index, pid, when, start.group(1), start.group(2))
            pending[pid] = call
            calls.append(call)
            continue
        resumed = RESUMED.match(rest)
        if resumed and pid in pending:
            call = pending.pop(pid)
            call.args += resumed.group(2)
            call.end = index
            call.result = resumed.group(3)
    return calls


def is_port_write(call):
    return (call.name in ("write", "writev", "send", "sendto", "sendmsg")
            and call.args.startswith(tuple(str(d) for d in range(10)))
            and "<TCP" in call.args.split(",", 1)[0])


def is_ack(call):
    args = split_args(call.args)
    return is_port_write(call) and len(args) > 1 and args[1] == '"\\x06"'


def is_spawn(call):
    if call.name in ("fork", "vfork"):
        return True
    if call.name in ("clone", "clone3"):
        return "CLONE_THREAD" not in call.args
    return False


def station_calls(calls):
    """The calls of the station's own process (its threads included), not of
    the companion programs it starts."""
    if not calls:
        return []
    own = {calls[0].pid}
    for c in calls:
        if c.pid in own and c.name in ("clone", "clone3") and "CLONE_THREAD" in c.args:
            if c.result and c.result.isdigit():
                own.add(int(c.result))
    return [c for c in calls if c.pid in own]


def check_file(calls, store, name, kind, expected, out):
    """The steps of every commit of `name` by the station; the failures found."""
    failures = []
    path = str(store / name)
    part = path + ".part"
    directory = str((store / name).parent)
    base = pathlib.PurePosixPath(name).name
    renames = [c for c in calls
               if c.name in ("rename", "renameat", "renameat2") and c.result == "0"
               and f'"{base}.part"' in c.args and c.args.count(f'"{base}"') == 1
               and (c.first_path() or directory) == directory]
    if len(renames) != expected:
        failures.append(f"{name}: renamed into place {len(renames)} times, not {expected}")
    for rename in renames:
        before = [c for c in calls if c.end < rename.start]
        writes = [c for c in before
                  if c.name in ("write", "writev", "pwrite64") and c.first_path() == part]
        if not writes:
            failures.append(f"{name}: renamed with nothing written to {base}.part")
            continue
        last_write = writes[-1]
        event_test = is_ack if kind == ACK else is_spawn
        events = [c for c in calls if c.start > last_write.end and event_test(c)]
        if not events:
            failures.append(f"{name}: no {kind} after it was written")
            continue
        event = events[0]
        window = [c for c in calls if last_write.end < c.start and c.end < event.start]
        syncs = [c for c in window
                 if c.name in ("fsync", "fdatasync") and c.first_path() == part]
        dir_syncs = [c for c in window
                     if c.name in ("fsync", "fdatasync") and c.first_path() == directory
                     and c.start > rename.end]
        steps = [f"written ({len(writes)} writes, last at {last_write.when:.6f})"]
        if not syncs or syncs[-1].result != "0" or syncs[-1].end > rename.start:
            failures.append(f"{name}: {base}.part not fsynced before it was renamed, "
                            f"before {kind}")
        else:
            steps.append(f"fsynced at {syncs[-1].when:.6f}")
        if rename.end > event.start:
            failures.append(f"{name}: renamed after {kind}")
        else:
            steps.append(f"renamed at {rename.when:.6f}")
        if not dir_syncs or dir_syncs[0].result != "0":
            failures.append(f"{name}: its directory not fsynced after the rename, before {kind}")
        else:
            steps.append(f"directory fsynced at {dir_syncs[0].when:.6f}")
        steps.append(f"then {kind} at {event.when:.6f}")
        out.append(f"  {name}: " + ", ".join(steps))
    return failures


def other_files(calls, store, checked_names):
    """Every other file renamed into place, and whether it was synced."""
    lines = []
    seen = set()
    checked = {pathlib.PurePosixPath(n).name for n, _, _ in checked_names}
    for c in calls:
        if c.name not in ("rename", "renameat", "renameat2") or c.result != "0":
            continue
        args = split_args(c.args)
        names = [a.strip('"') for a in args if a.startswith('"')]
        if len(names) != 2 or names[1] in checked:
            continue
        directory = c.first_path() or str(store)
        part = f"{directory}/{names[0]}"
        synced = any(s.name in ("fsync", "fdatasync") and s.first_path() == part
                     and s.end < c.start for s in calls)
        key = (directory, names[1], synced)
        if key in seen:
            continue
        seen.add(key)
        where = os.path.relpath(directory, store)
        shown = names[1] if where == "." else f"{where}/{names[1]}"
        lines.append(f"  {shown}: renamed into place, "
                     f"{'fsynced' if synced else 'not fsynced'} before")
    return lines


def wait_until(limit_s, test):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if test():
            return True
        time.sleep(POLL_S)
    return test()


def make_store(store):
    for sub in ("INFO", "DETAL", "FONTY"):
        (store / sub).mkdir(parents=True)
    (store / "MODEM.CFG").write_bytes(b"1\r\n")
    shutil.copy(SOURCE / "demo/companions/zelpo.exe", store / "zelpo.exe")
    shutil.copy(SOURCE / "demo/companions/FONTY/RUMAX.EXE", store / "FONTY/RUMAX.EXE")


def run(build, scratch):
    store, centre = scratch / "store", scratch / "centre"
    make_store(store)
    centre.mkdir()
    (centre / SENT).write_bytes(os.urandom(3000))
    plan = scratch / "plan"
    plan.write_text("".join(line + "\n" for line in CALL_PLAN))
    port_file = scratch / "sim.port"
    sim = subprocess.Popen(
        [str(build / "davrilon-sim"), "--port-file", str(port_file),
         "--report", str(scratch / "sim.report"), "--log", str(scratch / "sim.log"),
         "--ring-after", "1", "--carrier-delay", "0", "--hangup-wait", "4",
         "--between-calls", "1", "--exit-after-calls", "--calls", str(len(CALL_PLAN)),
         "--call-plan", str(plan), "--store-dir", str(centre), "--send", str(centre / SENT)],
        stderr=subprocess.DEVNULL)
    station = None
    try:
        if not wait_until(SIM_START_LIMIT_S, lambda: port_file.exists() and port_file.read_text()):
            raise RuntimeError("the simulator did not start")
        env = dict(os.environ, DAVRILON_ROOT=str(store),
                   DAVRILON_COM1=f"rfc2217://127.0.0.1:{port_file.read_text().strip()}",
                   DEMO_STEP_SECONDS="0.2", DEMO_UPLOAD_SIZE="2500")
        keys = scratch / "keys.fifo"
        os.mkfifo(keys)
        trace = scratch / "trace"
        # The keyboard: a pipe held open, never written.
        keys_fd = os.open(keys, os.O_RDWR)
        with open(scratch / "console.out", "wb") as console:
            station = subprocess.Popen(
                ["strace", "-f", "-ttt", "-yy", "-x", "-s", "48", "-e", f"trace={TRACED}",
                 "-o", str(trace), str(build / "davrilon")],
                cwd=store, env=env, stdin=keys_fd, stdout=console, stderr=subprocess.STDOUT)
        os.close(keys_fd)
        if not wait_until(CALLS_LIMIT_S, lambda: sim.poll() is not None):
            raise RuntimeError(f"the calls did not end in {CALLS_LIMIT_S} s")
        (store / "koniec.pc").write_bytes(b"")
        if not wait_until(STOP_LIMIT_S, lambda: station.poll() is not None):
            raise RuntimeError("the station did not stop")
        return store, trace.read_text(errors="replace")
    finally:
        for process in (station, sim):
            if process is not None and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=STOP_LIMIT_S)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=str(SOURCE / "build"), help="the build directory")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    options = parser.parse_args()
    build = pathlib.Path(options.build).resolve()
    if shutil.which("strace") is None:
        subprocess.run([str(SOURCE / "scripts/setup.sh")], check=True,
                       env=dict(os.environ, EXTRA_PACKAGES="strace"))
    for program in ("davrilon", "davrilon-sim"):
        if not (build / program).exists():
            sys.exit(f"sync_trace: no {build / program}: build it first")

    scratch = pathlib.Path(tempfile.mkdtemp(prefix="davrilon-sync-"))
    failures = []
    try:
        store, trace_text = run(build, scratch)
        calls = station_calls(parse(trace_text))
        report = []
        for name, kind, expected in CHECKED:
            failures += check_file(calls, store, name, kind, expected, report)
        print("sync_trace: files the station puts on the disk before it tells anyone:")
        print("\n".join(report))
        print("sync_trace: other files renamed into place:")
        print("\n".join(other_files(calls, store, CHECKED)) or "  none")
    except RuntimeError as error:
        failures.append(str(error))
    if failures:
        print("\n".join(f"FAIL: {f}" for f in failures), file=sys.stderr)
        print(f"sync_trace: the trace and the store are kept in {scratch}", file=sys.stderr)
        sys.exit(1)
    if options.keep:
        print(f"sync_trace: kept {scratch}")
    else:
        shutil.rmtree(scratch)
    print("sync_trace: every checked file was on the disk first")


if __name__ == "__main__":
    main()
