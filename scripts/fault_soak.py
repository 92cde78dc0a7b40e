#!/usr/bin/python3
"""The soak with the store PC's own faults: the real station against the line
simulator, as scripts/soak.py runs it, with its system calls failing or the
process killed in the middle of a call.

    scripts/fault_soak.py --inject files --injections 200 --seed 1
    scripts/fault_soak.py --inject port --injections 60 --seed 1
    scripts/fault_soak.py --kill --kills 200 --seed 1

--inject files: before each call strace attaches to the running station (-p)
with one failure to inject (--inject=SYSCALL:error=ERR:when=N), restricted with
-P to one store file or to the store directory whose entries the call changes,
so that N counts the calls on that file alone from the call's start; it
detaches once the call has been checked. The kinds: openat (open, openat2),
write, fsync (fdatasync), renameat (rename, renameat2), unlinkat (unlink) and
read of the upload file; the errors EIO, ENOSPC, EACCES and, for open, EINTR.
--inject port does the same with the socket calls of the port (sendto,
recvfrom, poll, connect after a failed read), with EINTR, EIO and ECONNRESET;
every other call of such a run is clean and must complete.

After every call the soak's checks hold (the station runs, the received file is
the whole new one or the untouched previous one, uploads, places, the log's
lines), and also: the station answered the call without a restart and sets up
its modem again; the log only grew (every byte it held before the call is still
there); a hand-off file (DETAL\\START.PC, ILE_DNI.PC) that the station logged
as written holds this request's text, and one it logged as not made is gone.

--kill: before each call strace attaches with a SIGKILL to deliver at one
system call that marks a phase of the call (--inject=SYSCALL:signal=SIGKILL:
when=N): a write of the received file (the download), its fsync, rename or the
directory's fsync (the commit, before the last packet's ACK), a write, fsync or
rename of a hand-off file, a read of the companion program's progress value
DETAL\\POSTEP.PC (the relay), a read of the upload file (the upload), a
write or rename of the progress text INFO\\ODCZYT.KAS (the memo). The station is then started again
as the store starts it (same command line, same directory) and must set its
modem up (the guard file left by the killed copy does not block it); the
received file is the whole previous or the whole new one (the new one once the
last packet was acknowledged, the previous one when killed in the download),
each hand-off file the previous or the new text, no *.part file holds a real
name, and the log holds every byte it held at the kill, followed by the new
start's lines.

It prints a line per call and the counts per kind (phase) at the end; on a
failure it stops, keeps its scratch directory and exits 1. Needs strace
(installed with apt-get when missing), iconv and the build in build/.
"""

import argparse
import collections
import os
import pathlib
import random
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import soak  # noqa: E402  (the soak's machinery, shared)

from soak import SoakFailure, wait_until  # noqa: E402

# Smaller files than the soak's: the faults are on the PC, not on the line,
# and many short calls reach more of them.
soak.MAX_DOWNLOAD = 40 * 1024
soak.MAX_UPLOAD = 24 * 1024

ATTACH_LIMIT_S = 10
DETACH_LIMIT_S = 10
# A killed station is gone by the time the simulator notices its line.
KILL_LIMIT_S = 3
# The reconnection after a failed port comes 1 s after the failure, and the
# modem's set-up pauses a second between its commands.
PORT_QUIET_S = 4

FILE_KINDS = ["open", "write", "fsync", "rename", "unlink", "read"]
PORT_KINDS = ["send", "recv", "poll", "connect"]
PHASES = ["download", "commit", "hand-off", "relay", "upload", "memo"]

SYSCALLS = {
    "open": ["openat", "?open", "?openat2"],
    "write": ["write"],
    "fsync": ["fsync", "fdatasync"],
    "rename": ["renameat", "?renameat2", "?rename"],
    "unlink": ["unlinkat", "?unlink"],
    "read": ["read"],
    "send": ["sendto", "?send", "?sendmsg"],
    "recv": ["recvfrom", "?recv", "?recvmsg"],
    "poll": ["poll", "?ppoll"],
    "connect": ["recvfrom"],  # a failed read first: then the reconnection's connect fails
}
ERRORS = {
    "open": ["EIO", "ENOSPC", "EACCES", "EINTR"],
    "write": ["EIO", "ENOSPC"],
    "fsync": ["EIO", "ENOSPC"],
    "rename": ["EIO", "ENOSPC", "EACCES"],
    "unlink": ["EIO", "EACCES"],
    "read": ["EIO"],
    "send": ["EINTR", "EIO", "ECONNRESET"],
    "recv": ["EINTR", "EIO", "ECONNRESET"],
    "poll": ["EINTR", "EIO"],
    "connect": ["ECONNRESET"],
}

ILE_DNI = "ILE_DNI.PC"
START_PC = "DETAL/START.PC"
HAND_OFF_WRITTEN = {
    ILE_DNI: "Zapisano plik ILE_DNI.PC :".encode("cp1250"),
}
HAND_OFF_NOT_MADE = {
    ILE_DNI: "Nie stworzono pliku ILE_DNI.PC".encode("cp1250"),
    START_PC: "Nie stworzono pliku do davrilona".encode("cp1250"),
}
REQUEST_READ = "Sprawdzenie transmisji do PREZESA".encode("cp1250")
MEMO = "INFO/ODCZYT.KAS"
# The progress text is replaced whole: a reader finds one of these or none.
WHOLE_MEMO = re.compile(rb"(Z|DO) CENTRUM -?[0-9]+ %")


def ensure_strace():
    if shutil.which("strace"):
        return
    sudo = [] if os.geteuid() == 0 else ["sudo"]
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(sudo + ["apt-get", "update", "-qq"], check=True, env=env)
    subprocess.run(sudo + ["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                           "strace"], check=True, env=env)


class Injection:
    """One strace attached to the station for one call."""

    def __init__(self, kind, syscalls, paths, action, when, what):
        self.kind = kind  # a kind of failure or a phase
        self.syscalls = syscalls
        self.paths = paths
        self.action = action  # "error=EIO" or "signal=SIGKILL"
        self.when = when
        self.what = what  # for the call's line
        self.extra = []  # more -e arguments
        self.proc = None
        self.out = None

    def describe(self):
        return "%s %s:%s:when=%d" % (self.what, self.syscalls[0], self.action, self.when)

    def attach(self, pid, out):
        self.out = out
        names = [s for s in self.syscalls]
        command = ["strace", "-p", str(pid), "-o", str(out), "-s", "40",
                   "-e", "trace=" + ",".join(sorted(set(names + self.trace_more())))]
        for path in self.paths:
            command += ["-P", str(path)]
        command += ["-e", "inject=%s:%s:when=%d" % (",".join(self.syscalls), self.action,
                                                     self.when)]
        command += self.extra
        err = out.with_suffix(".err")
        with open(err, "wb") as e:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=e)
        if not wait_until(ATTACH_LIMIT_S, lambda: b"attached" in err.read_bytes() or
                          self.proc.poll() is not None):
            raise SoakFailure("strace did not attach within %d s" % ATTACH_LIMIT_S)
        if self.proc.poll() is not None:
            raise SoakFailure("strace ended: %s" % err.read_text(errors="replace").strip())

    def trace_more(self):
        extra = []
        for arg in self.extra:
            m = re.match(r"inject=([^:]+):", arg)
            if m:
                extra += m.group(1).split(",")
        return extra

    def detach(self):
        if self.proc is None or self.proc.poll() is not None:
            return
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(DETACH_LIMIT_S)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise SoakFailure("strace did not detach within %d s" % DETACH_LIMIT_S)

    def lines(self):
        try:
            return self.out.read_text(errors="replace").splitlines()
        except (FileNotFoundError, AttributeError):
            return []

    def injected(self):
        """The calls that failed by injection, as strace shows them (for
        "connect", the connect itself)."""
        lines = [line for line in self.lines() if "(INJECTED)" in line]
        if self.kind == "connect":
            lines = [line for line in lines if line.startswith("connect(")]
        return lines

    def killed(self):
        return any("+++ killed by SIGKILL" in line for line in self.lines())

    def last_call(self):
        """The system call at which strace injected: the last one it shows."""
        lines = [line for line in self.lines() if not line.startswith(("---", "+++"))]
        if self.action.startswith("error="):
            lines = self.injected() or lines
        if not lines:
            return ""
        text = re.sub(r"^\d+<([^>]*)>", r"\1", lines[-1])
        return re.sub(r"\s+", " ", text)


def parts_in(store):
    return sorted(str(p.relative_to(store)) for p in store.rglob("*")
                  if p.name.lower().endswith(".part"))


class FaultSoak(soak.Soak):
    def __init__(self, args):
        super().__init__(args)
        self.mode = "kill" if args.kill else args.inject
        self.hits = collections.Counter()  # per kind or phase: injections that hit
        self.misses = collections.Counter()  # per kind or phase: the call did not reach it
        self.errors = collections.Counter()
        self.injection = None
        self.parts_left = collections.Counter()
        self.dir_sync_kept_new = 0  # calls whose new file stayed though not acknowledged
        self.hand_offs = {}  # name: bytes or None, what the store holds
        self.traces = self.work / "traces"
        self.traces.mkdir()
        self.station_command = None
        self.station_env = None

    # The station is started once, by the soak's own start-up; a kill run
    # starts it again the same way.

    def start(self):
        super().start()
        self.station_command = self.station.args
        self.station_env = dict(os.environ)
        self.station_env.update(
            DAVRILON_COM1="rfc2217://127.0.0.1:" + (self.work / "sim.port").read_text().strip(),
            DAVRILON_ROOT=str(self.store))
        for name in ("DEMO_STEP_SECONDS", "DEMO_UPLOAD_SIZE", "DEMO_SLOW_WRITER"):
            self.station_env.pop(name, None)

    def restart_station(self):
        with open(self.work / "station.out", "ab") as out:
            self.station = subprocess.Popen(self.station_command, cwd=self.store,
                                            env=self.station_env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=subprocess.STDOUT)

    # The draws.

    def draw_file_injection(self, call):
        rng = self.rng
        kind = rng.choice(FILE_KINDS)
        store, detal, info = self.store, self.store / "DETAL", self.store / "INFO"
        error = rng.choice(ERRORS[kind])
        packets = max(1, len(call.data or b"") // 4096)
        if kind in ("open", "rename", "unlink"):
            where = rng.choice([store, store, detal, info])
            paths, what = [where], "%s in %s" % (kind, where.name)
            top = {"open": 6, "rename": 3, "unlink": 4}[kind]
            when = rng.randint(1, top if where != info else 40)
        elif kind == "write":
            target = rng.choice(["received", "received", "log", "log", START_PC, ILE_DNI,
                                 "INFO/ODCZYT.KAS.part"])
            if target == "received":
                path = store / ((call.name or soak.DOWNLOAD_NAME) + ".part")
                when = rng.randint(1, packets + 1)
            elif target == "log":
                path = store / "davrilon.log"
                when = rng.randint(1, 60)
            elif target.endswith(".part"):
                path = store / target
                when = rng.randint(1, 40)
            else:
                path = store / (target + ".part")
                when = 1
            paths, what = [path], "write %s" % path.relative_to(store)
        elif kind == "fsync":
            target = rng.choice(["received", START_PC, ILE_DNI, "store dir", "DETAL dir"])
            if target == "received":
                path = store / ((call.name or soak.DOWNLOAD_NAME) + ".part")
            elif target == "store dir":
                path = store
            elif target == "DETAL dir":
                path = detal
            else:
                path = store / (target + ".part")
            when = 1 if target != "store dir" else rng.randint(1, 2)
            paths, what = [path], "fsync %s" % (target if "dir" in target else
                                                 path.relative_to(store))
        else:  # read of a store file: the upload
            name = call.upload_name or "SPRZ0101.ZIP"
            paths, what = [store / name], "read %s" % name
            when = rng.randint(1, max(1, call.upload_size // 4096 + 1))
        return Injection(kind, SYSCALLS[kind], paths, "error=" + error, when, what)

    def draw_port_injection(self, call):
        rng = self.rng
        kind = rng.choice(PORT_KINDS)
        error = rng.choice(ERRORS[kind])
        # About one send and one receive a packet and a few for the request
        # and the end; a poll or two before each receive.
        top = call.download_packets() + call.upload_packets() + 4
        when = rng.randint(1, 2 * top if kind == "poll" else top)
        injection = Injection(kind, SYSCALLS[kind], [], "error=" + error, when, kind)
        if kind == "connect":
            injection.extra = ["-e", "inject=connect:error=ECONNREFUSED:when=1"]
            injection.what = "recv then connect"
        return injection

    def draw_kill(self, call, phase):
        rng = self.rng
        store, detal, info = self.store, self.store / "DETAL", self.store / "INFO"
        name = call.name or soak.DOWNLOAD_NAME
        part = store / (name + ".part")
        kill = "signal=SIGKILL"
        if phase == "download":
            packets = max(1, len(call.data or b"") // 4096)
            return Injection(phase, ["write"], [part], kill, rng.randint(1, packets),
                             "write " + part.name)
        if phase == "commit":
            how = rng.choice(["fsync", "rename", "dir"])
            if how == "fsync":
                return Injection(phase, ["fsync", "fdatasync"], [part], kill, 1,
                                 "fsync " + part.name)
            if how == "rename":
                return Injection(phase, SYSCALLS["rename"], [store], kill, 1, "rename " + name)
            return Injection(phase, ["fsync", "fdatasync"], [store], kill, 1, "fsync store dir")
        if phase == "hand-off":
            target = START_PC if call.request == "ordinary" else ILE_DNI
            how = rng.choice(["write", "fsync", "rename"])
            path = store / (target + ".part")
            if how == "rename":
                where = detal if target == START_PC else store
                # In the store directory the received file is renamed first.
                when = 1 if target == START_PC or not call.data else 2
                return Injection(phase, SYSCALLS["rename"], [where], kill, when,
                                 "rename " + target)
            syscalls = ["write"] if how == "write" else ["fsync", "fdatasync"]
            return Injection(phase, syscalls, [path], kill, 1, "%s %s" % (how, target))
        if phase == "relay":
            # The relay reads each progress value the companion program
            # leaves in DETAL\POSTEP.PC.
            return Injection(phase, ["read"], [detal / "POSTEP.PC"], kill, rng.randint(1, 3),
                             "read DETAL/POSTEP.PC")
        if phase == "upload":
            path = store / call.upload_name
            return Injection(phase, ["read"], [path], kill,
                             rng.randint(1, max(1, call.upload_size // 4096 + 1)),
                             "read " + call.upload_name)
        # memo
        # The progress text is written at every block of the download.
        when = rng.randint(1, max(1, min(30, len(call.data) // soak.SHORT_BLOCK_DATA)))
        if rng.random() < 0.5:
            return Injection(phase, ["write"], [info / "ODCZYT.KAS.part"], kill, when,
                             "write ODCZYT.KAS")
        return Injection(phase, SYSCALLS["rename"], [info], kill, when, "rename ODCZYT.KAS")

    def draw_for_phase(self, number, phase):
        """A call that reaches the phase: a file for the download and the
        commit, an ordinary request for the relay, an upload for the upload."""
        names = {c for c in self.received if c is not None}
        for _ in range(100):
            call = soak.draw_call(self.rng, number, names, "clean")
            if phase in ("download", "commit") and not call.data:
                continue
            if phase == "download" and len(call.data) < 8192:
                continue
            if phase in ("relay", "upload") and call.request != "ordinary":
                continue
            if phase == "hand-off" and call.request is None:
                continue
            if phase == "upload" and call.upload_size == 0:
                continue
            if phase == "memo" and not call.data:
                continue
            return call
        raise SoakFailure("no call drawn for the phase " + phase)

    # Checks beyond the soak's.

    def check_answered(self, call, facts, reconnects, fail):
        # Whether the failure was injected is known once strace has let go;
        # a call with one armed is held to what every call must do.
        if self.injection is None:
            super().check_answered(call, facts, reconnects, fail)
            return
        end = facts.get("end", "")
        self.outcomes[end] += 1
        if self.mode == "files" and end.startswith("not answered"):
            fail("alive", "the call was not answered: " + end)

    def check_received(self, call, facts, fail):
        injection = self.injection
        if injection is not None and injection.kind == "unlink" and injection.injected():
            # A .part that could not be deleted stays; the next file of the
            # name deletes it before it starts.
            for part in parts_in(self.store):
                self.parts_left[part] += 1
                (self.store / part).unlink()
        if (injection is not None and injection.kind == "fsync" and
                injection.paths[0].is_dir() and injection.injected() and call.name and
                self.read_or_none(call.name) == call.data):
            # The directory could not be put on the disk after the rename: the
            # new file already holds the name, whole, but the centre was not
            # told that it arrived, and sends it again.
            facts = dict(facts, download="acked=%d" % (call.download_packets() + 1))
            self.dir_sync_kept_new += 1
        super().check_received(call, facts, fail)

    def new_lines(self, before):
        return self.log_bytes()[len(before):]

    def check_log_kept(self, before, fail, what="the call"):
        now = self.log_bytes()
        if not now.startswith(before):
            same = os.path.commonprefix([now, before])
            fail("log", "the log lost what it held before %s: %d bytes were, %d now, "
                 "the first difference at byte %d" % (what, len(before), len(now), len(same)))

    def check_memo(self, fail):
        memo = self.read_or_none(MEMO)
        if memo is not None and not WHOLE_MEMO.fullmatch(memo):
            fail("memo", "%s holds %r, no whole progress text" % (MEMO, memo))

    def check_hand_offs(self, call, lines, fail):
        params = call.params.encode("cp1250")
        for name in (START_PC, ILE_DNI):
            path = self.store / name
            now = path.read_bytes() if path.is_file() else None
            new = params + b"\r\n" if name == START_PC else params
            not_made = HAND_OFF_NOT_MADE[name] in lines
            if name == ILE_DNI:
                written = HAND_OFF_WRITTEN[name] + params + b"\r\n" in lines
            else:
                written = (call.request == "ordinary" and REQUEST_READ in lines and
                           not not_made)
            if written and now != new:
                fail("hand-off", "%s was logged as written for %r, it holds %r" % (
                    name, call.params, now))
            if not_made and now is not None:
                fail("hand-off", "%s was logged as not made, it holds %r" % (name, now))

    # One call with an injected failure.

    def run_injected_call(self, call, injection):
        self.injection = injection
        log_before = self.log_bytes()
        injection.attach(self.station.pid, self.traces / ("call%d.strace" % call.number))
        try:
            failures, facts, seconds = self.run_call(call)
        finally:
            injection.detach()
        failures = list(failures)
        if self.mode == "port" and injection.injected():
            # A failure that came after the call (the port's idle watch) makes
            # the station connect again and set its modem up: that belongs to
            # this call, not to the next one.
            self.wait_quiet(PORT_QUIET_S)

        def fail(check, text):
            failures.append((check, text))

        if self.station.poll() is None:
            lines = self.new_lines(log_before)
            self.check_log_kept(log_before, fail)
            self.check_hand_offs(call, lines, fail)
            self.check_memo(fail)
        self.injection = None
        return failures, facts, seconds

    # One call killed.

    def run_killed_call(self, call, injection):
        failures = []

        def fail(check, text):
            failures.append((check, text))

        started = time.monotonic()
        self.injection = injection
        log_before = self.log_bytes()
        hand_offs_before = {n: self.read_or_none(n) for n in (START_PC, ILE_DNI)}
        parts_before = set(parts_in(self.store))
        set_ups_before = self.count_set_ups()
        injection.attach(self.station.pid, self.traces / ("call%d.strace" % call.number))
        self.prepare(call)

        def call_over():
            if self.sim.poll() is not None:
                return True
            facts = self.sim_report.call(call.number)
            return ("end" in facts or "not made" in facts) and facts

        facts = wait_until(soak.CALL_LIMIT_S, call_over)
        if self.sim.poll() is not None:
            raise SoakFailure("the simulator ended with exit value %d in call %d" % (
                self.sim.returncode, call.number))
        if facts is None:
            injection.detach()
            fail("alive", "call %d did not end within %d s" % (call.number, soak.CALL_LIMIT_S))
            return failures, None, time.monotonic() - started
        if "not made" in facts:
            raise SoakFailure("the simulator refused the plan: " + facts["not made"])
        killed = wait_until(KILL_LIMIT_S, lambda: self.station.poll() is not None) is not None
        injection.detach()
        if not killed:
            # The call did not reach the chosen moment: the station goes on
            # as after any call.
            self.misses[injection.kind] += 1
            self.injection = None
            if not wait_until(soak.SETTLE_LIMIT_S,
                              lambda: self.count_set_ups() > set_ups_before):
                fail("alive", "no modem set-up within %d s of the call's end" %
                     soak.SETTLE_LIMIT_S)
            wait_until(soak.SETTLE_LIMIT_S, self.log_quiet)
            wait_until(soak.SETTLE_LIMIT_S, lambda: not self.helpers_in_store() or None)
            self.check_received(call, facts, fail)
            self.check_upload(call, facts, fail)
            self.check_places(fail)
            self.check_new_log(fail)
            return failures, facts, time.monotonic() - started
        if self.station.returncode != -signal.SIGKILL:
            fail("alive", "the station ended with %s, not by the kill" % self.station.returncode)
            return failures, facts, time.monotonic() - started
        self.hits[injection.kind] += 1
        self.outcomes[facts.get("end", "")] += 1
        log_at_kill = self.log_bytes()
        self.check_log_kept(log_before, fail, "the kill")

        # The store's start-up starts the station again; a companion program
        # left running by the killed copy may still be writing the store's
        # data, as it would on the store's PC.
        self.restart_station()
        if not wait_until(soak.FIRST_SET_UP_LIMIT_S,
                          lambda: self.count_set_ups() > set_ups_before or
                          self.station.poll() is not None):
            fail("restart", "the station did not set its modem up within %d s of its start" %
                 soak.FIRST_SET_UP_LIMIT_S)
        if self.station.poll() is not None:
            fail("restart", "the station started again ended with exit value %d" %
                 self.station.returncode)
            return failures, facts, time.monotonic() - started
        wait_until(soak.SETTLE_LIMIT_S, self.log_quiet)
        if wait_until(soak.SETTLE_LIMIT_S, lambda: not self.helpers_in_store() or None) is None:
            fail("alive", "still running in the store: " + ", ".join(self.helpers_in_store()))
        self.check_log_kept(log_at_kill, fail, "the restart")

        # The files: the received one, whole previous or whole new.
        self.check_killed_download(call, facts, injection, fail)
        # Hand-off files: the previous text or this request's.
        params = call.params.encode("cp1250")
        for hand_off, new in ((START_PC, params + b"\r\n"), (ILE_DNI, params)):
            now = self.read_or_none(hand_off)
            if now not in (hand_offs_before[hand_off], new, None):
                fail("hand-off", "%s holds %r: neither the previous %r nor the new %r" % (
                    hand_off, now, hand_offs_before[hand_off], new))
        self.check_memo(fail)
        # A .part may stay after a kill (the next file of its name replaces
        # it); it never takes a real name, and never holds one's place.
        for part in set(parts_in(self.store)) - parts_before:
            self.parts_left[re.sub(r"^N[0-9]{5}\.ZIP", "NAME.ZIP", part)] += 1
        self.check_upload(call, facts, fail)
        self.check_places(fail)
        self.check_new_log(fail)
        send = self.sends / str(call.number)
        if send.exists():
            send.unlink()
        self.injection = None
        return failures, facts, time.monotonic() - started

    def check_killed_download(self, call, facts, injection, fail):
        name = call.name
        if name is not None:
            path = self.store / name
            now = path.read_bytes() if path.is_file() else None
            previous = self.received.get(name)
            acked = soak.acked(facts.get("download"))
            if not call.data:
                # A size of 0 in the header means that no file comes.
                allowed = {"the previous one": previous}
            elif acked >= call.download_packets() + 1:
                allowed = {"the new one": call.data}
            elif injection.kind == "download":
                allowed = {"the previous one": previous}
            else:
                allowed = {"the new one": call.data, "the previous one": previous}
            if now not in allowed.values():
                fail("files", "%s holds %s bytes, not %s (new %d, previous %s)" % (
                    name, "no" if now is None else len(now), " or ".join(allowed),
                    len(call.data or b""), None if previous is None else len(previous)))
            if now is not None:
                self.received[name] = now
                self.received_stat[name] = self.stat_of(path)
        for other, stat in self.received_stat.items():
            if other != name and self.stat_of(self.store / other) != stat:
                fail("files", "%s changed in a call that did not send it" % other)

    def wait_quiet(self, seconds):
        """Until the log has not grown for `seconds` (bounded)."""
        size, since = self.log.size(), time.monotonic()

        def quiet():
            nonlocal size, since
            now = self.log.size()
            if now != size:
                size, since = now, time.monotonic()
            return time.monotonic() - since >= seconds

        wait_until(soak.SETTLE_LIMIT_S, quiet)

    def read_or_none(self, name):
        path = self.store / name
        return path.read_bytes() if path.is_file() else None

    def check_growth(self, number, fail):
        if self.mode == "kill":
            return  # a new process at every kill
        super().check_growth(number, fail)

    # The run.

    def run(self):
        args = self.args
        target = args.kills if self.mode == "kill" else args.injections
        print("fault soak: %s, seed %d, %d %s, scratch %s" % (
            "kills" if self.mode == "kill" else "injected " + self.mode + " failures",
            args.seed, target, "kills" if self.mode == "kill" else "injections", self.work),
            flush=True)
        begun = time.monotonic()
        self.start()
        kinds = PHASES if self.mode == "kill" else FILE_KINDS if self.mode == "files" \
            else PORT_KINDS
        number = 0
        hits = 0
        limit = target * 4 + 20
        while hits < target and number < limit:
            number += 1
            # Each kind in turn until every one has hit, then drawn.
            missing = [k for k in kinds if not self.hits[k]]
            if self.mode == "port" and number % 2 == 0:
                call, injection = soak.draw_call(self.rng, number, set(self.received), "clean"), None
            elif self.mode == "kill":
                phase = missing[0] if missing else self.rng.choice(kinds)
                call = self.draw_for_phase(number, phase)
                injection = self.draw_kill(call, phase)
            else:
                call = soak.draw_call(self.rng, number, set(self.received), "clean")
                for _ in range(20):
                    injection = (self.draw_file_injection(call) if self.mode == "files"
                                 else self.draw_port_injection(call))
                    if not missing or injection.kind in missing:
                        break
            self.kinds[call.kind] += 1
            if injection is None:
                failures, facts, seconds = self.run_call(call)
                what = "clean"
            elif self.mode == "kill":
                failures, facts, seconds = self.run_killed_call(call, injection)
                what = "%s %s: %s" % ("KILLED" if injection.killed() else "not reached",
                                      injection.kind, injection.describe())
                hits = sum(self.hits.values())
            else:
                failures, facts, seconds = self.run_injected_call(call, injection)
                done = injection.injected()
                if done:
                    self.hits[injection.kind] += 1
                    self.errors[injection.action.split("=")[1]] += 1
                else:
                    self.misses[injection.kind] += 1
                hits = sum(self.hits.values())
                what = "%s %s" % ("INJECTED" if done else "not reached", injection.describe())
            print("call %4d %5.1fs  %-44s | %-52s | %s%s" % (
                number, seconds, call.describe()[:44], what[:52], self.outcome(facts),
                "" if not failures else "  FAILED"), flush=True)
            if injection is not None and (injection.injected() or injection.killed()):
                print("    at %s" % injection.last_call()[:150], flush=True)
            for check, text in failures:
                print("    FAIL %s: %s" % (check, text), flush=True)
                self.failures.append((number, check, text))
            if failures:
                break
        problems = self.stop(idle=not self.failures)
        for text in problems:
            self.failures.append((number, "stop", text))
            print("    FAIL stop: %s" % text)
        if not self.failures and hits < target:
            self.failures.append((number, "count", "only %d of %d reached in %d calls" % (
                hits, target, number)))
        if not self.failures and any(not self.hits[k] for k in kinds):
            self.failures.append((number, "count", "never reached: " + ", ".join(
                k for k in kinds if not self.hits[k])))
        self.fault_summary(number, kinds, time.monotonic() - begun)
        return not self.failures

    def fault_summary(self, calls, kinds, seconds):
        print("fault soak: %d calls in %.0f s, seed %d" % (calls, seconds, self.args.seed))
        label = "phases killed" if self.mode == "kill" else "failures injected"
        print("%s: %d (%s)" % (label, sum(self.hits.values()), ", ".join(
            "%s %d" % (k, self.hits[k]) for k in kinds)))
        print("not reached: " + (", ".join("%s %d" % (k, self.misses[k]) for k in kinds
                                           if self.misses[k]) or "none"))
        if self.errors:
            print("errors: " + ", ".join("%s %d" % item for item in sorted(self.errors.items())))
        if self.parts_left:
            print(".part files a kill or a failed delete left: " + ", ".join(
                "%s %d" % item for item in sorted(self.parts_left.items())))
        if self.dir_sync_kept_new:
            print("new file kept under its name, unacknowledged, after a failed directory "
                  "sync: %d" % self.dir_sync_kept_new)
        print("ends: " + ", ".join("%s %d" % (end or "-", n)
                                   for end, n in self.outcomes.most_common()))
        print("failures: %d" % len(self.failures))
        for number, check, text in self.failures:
            print("  call %d %s: %s" % (number, check, text))


def main():
    parser = argparse.ArgumentParser(description="The soak with the store PC's own faults.")
    mode = parser.add_mutually_exclusive_group(required=True)
    mode.add_argument("--inject", choices=("files", "port"),
                      help="inject failures into the store files' or the port's system calls")
    mode.add_argument("--kill", action="store_true", help="kill the station in its calls")
    parser.add_argument("--injections", type=int, default=200,
                        help="calls with an injected failure to make (default 200)")
    parser.add_argument("--kills", type=int, default=200, help="kills to make (default 200)")
    parser.add_argument("--seed", type=int, default=None, help="seed of the draws (default: new)")
    parser.add_argument("--build", default=str(soak.SOURCE / "build"),
                        help="the build directory with davrilon and davrilon-sim")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1_000_000)
    for program in ("davrilon", "davrilon-sim"):
        if not (pathlib.Path(args.build) / program).exists():
            parser.error("no %s in %s: build first (cmake, ninja)" % (program, args.build))
    if shutil.which("iconv") is None:
        parser.error("iconv is needed (Debian's libc-bin)")
    ensure_strace()
    # The soak's machinery reads these: the simulator serves up to this many
    # calls, and the warm-up of the growth check is a tenth of them.
    target = args.kills if args.kill else args.injections
    args.calls = target * 4 + 20
    args.minutes = None

    def interrupted(signum, frame):
        raise KeyboardInterrupt()

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)

    run = FaultSoak(args)
    ok = False
    try:
        ok = run.run()
    except SoakFailure as failure:
        print("fault soak: FAIL: %s" % failure)
    except KeyboardInterrupt:
        print("fault soak: interrupted")
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if run.injection is not None and run.injection.proc is not None:
            try:
                run.injection.detach()
            except SoakFailure as failure:
                print("fault soak: %s" % failure)
        for problem in run.stop(idle=False):
            print("fault soak: FAIL stop: %s" % problem)
    if ok and not args.keep:
        shutil.rmtree(run.work, ignore_errors=True)
        return 0
    print("fault soak: scratch directory kept: %s" % run.work)
    if not ok:
        print("fault soak: run again with: scripts/fault_soak.py %s --seed %d" % (
            "--kill --kills %d" % args.kills if args.kill else
            "--inject %s --injections %d" % (args.inject, args.injections), args.seed))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
