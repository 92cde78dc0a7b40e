#!/usr/bin/python3
"""Soak test of the real station: many calls from the line simulator, with
faults drawn from a seed, and the station's state checked after every call.

    scripts/soak.py --calls 40 --seed 1          # what CI runs: about ten minutes
    scripts/soak.py --minutes 120 --seed 7       # as many calls as fit

One simulator run serves every call. Its call plan (--call-plan) gets one line
per call, written only once the call before has ended, the station has set its
modem up again and everything below has been checked, so no call overlaps a
check. After each call:

  - the station runs, and it answered the call (unless its carrier was withheld);
  - the received file is either the complete file the centre sent or the
    previous copy, untouched (never a partial or mixed file under the real
    name), and no *.part file is left anywhere in the store;
  - an upload the centre reports as stored is byte for byte the file the
    companion program prepared in the store;
  - the scratch root holds nothing but the store, and the centre's directory
    nothing but the uploads it reported;
  - the event log's new lines decode as Windows-1250 (iconv; bytes that came
    from the line are logged as they came) and every line feed follows a CR;
  - open descriptors and resident memory of the station are sampled; after a
    warm-up neither may grow beyond a small bound.

A call without faults, or with faults the station is built to ride out, must
also succeed: the whole download, the upload, the station's own hang-up.

Standard library only. Every wait is bounded; the network is 127.0.0.1 only.
The scratch directory of a failed run is kept and named.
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
import tempfile
import time

SOURCE = pathlib.Path(__file__).resolve().parent.parent

# Bounds of the waits, in seconds.
SIM_START_LIMIT_S = 10
FIRST_SET_UP_LIMIT_S = 60
# A call may hold the line for the relay (the station gives the companion
# 300 s), the centre's waits and the carrier wait: the call must end by then.
CALL_LIMIT_S = 480
# From the end of a call to the station's modem set up again (a dropped
# connection comes back after 1 s, the set-up takes about 3 s).
SETTLE_LIMIT_S = 120
STOP_LIMIT_S = 20
# A run cut short gives the station this long to notice its stop file before
# it is sent a stop signal.
BUSY_STOP_LIMIT_S = 5
POLL_S = 0.2
# The station is idle once its log has not grown for this long.
LOG_QUIET_S = 1.0

# Descriptors and resident memory after the warm-up may exceed the warm-up's
# highest value by this much at most.
FD_BOUND = 2
RSS_BOUND_KIB = 2048
MIN_WARM_UP = 5

# The station's log lines the soak waits for (Windows-1250).
MODEM_SET_UP = "Modem został ustawiony".encode("cp1250")
RECONNECTED = "Port sieciowy połączony ponownie".encode("cp1250")
COUNTED = (MODEM_SET_UP, RECONNECTED)
# A line feed without its carriage return. A carriage return alone may stand
# inside a line: a byte 13 from the line, or a modem command's, is logged as
# it came.
BARE_LINE_END = re.compile(rb"(?<!\r)\n")
# The bytes Windows-1250 leaves undefined: a value logged as it came (a block
# number or a sum byte from a corrupted block) may bring them.
UNDEFINED_IN_CP1250 = b"\x81\x83\x88\x90\x98"

MODEM_CFG = b"1\r\n"  # COM1, modem only, quiet
SHORT_BLOCK_DATA = 128
LONG_BLOCK_DATA = 1024
DOWNLOAD_NAME = "CENNIK.ZIP"
MAX_DOWNLOAD = 300 * 1024
MAX_UPLOAD = 100 * 1024
# The station refuses a download packet the sixth time, and writes an upload
# packet at most five times: faults repeated this often are more than it takes.
DOWNLOAD_GIVE_UP = 6
UPLOAD_GIVE_UP = 5
# The request block is asked for with up to five enquiries (the next one
# whenever a read brings nothing) and then with up to five NAKs: the centre
# must keep silent ten times before the station gives up.
REQUEST_GIVE_UP = 10

COMPANION_WRAPPER = """#!/bin/sh
# The soak's companion: the demo stand-in, with this call's settings.
[ -r '{env}' ] && . '{env}'
[ -n "${{SOAK_START_DELAY:-}}" ] && sleep "$SOAK_START_DELAY"
exec '{zelpo}' "$@"
"""


class SoakFailure(Exception):
    """The run cannot go on: it stops and keeps its scratch directory."""


def wait_until(limit, predicate):
    deadline = time.monotonic() + limit
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(POLL_S)


# --- One call's plan, drawn from the seed ---

class Call:
    def __init__(self, number):
        self.number = number
        self.kind = "clean"
        self.fault_args = []
        self.no_carrier = False
        self.survivable = True  # the station must finish the exchange despite the fault
        self.download_survives = True  # the station must take the whole file despite the fault
        self.name = DOWNLOAD_NAME
        self.data = None  # None: the centre sends no file
        self.blocks_per_packet = 4
        self.upload_blocks = 1
        self.request = None  # "ordinary", "prezes" or None
        self.upload_name = None
        self.params = ""
        self.upload_size = 0
        self.companion = {"DEMO_STEP_SECONDS": "0.05"}
        self.drop_on_last = False  # dropped right after the last download packet

    def download_packets(self):
        size = len(self.data or b"")
        per_packet = SHORT_BLOCK_DATA * self.blocks_per_packet
        return (size + per_packet - 1) // per_packet

    def upload_packets(self):
        per_packet = LONG_BLOCK_DATA * self.upload_blocks
        return (self.upload_size + per_packet - 1) // per_packet

    def has_upload(self):
        return self.request is not None and self.upload_size > 0

    def describe(self):
        if self.data is None:
            download = "no file"
        else:
            download = "%s %d B bpp %d" % (self.name, len(self.data), self.blocks_per_packet)
        if self.request is None:
            request = "no request"
        else:
            request = "%s %s %d B ub %d" % (self.request, self.upload_name, self.upload_size,
                                            self.upload_blocks)
        fault = " ".join(self.fault_args) or self.kind
        if self.kind == "slow-companion":
            fault += " " + " ".join("%s=%s" % item for item in sorted(self.companion.items())
                                    if item[0] != "DEMO_UPLOAD_SIZE")
        return "%s; %s; %s" % (download, request, fault)


FAULT_WEIGHTS = [
    ("clean", 24),
    ("corrupt-block", 9),
    ("wrong-number", 8),
    ("short-packet", 8),
    ("silent-after", 7),
    ("nak-upload", 8),
    ("silent-upload", 6),
    ("no-carrier", 2),
    ("drop-download", 6),
    ("drop-upload", 5),
    ("slow-companion", 7),
]
UPLOAD_FAULTS = {"nak-upload", "silent-upload", "drop-upload"}


def draw_size(rng, limit, unit):
    shape = rng.random()
    if shape < 0.06:
        return 0
    if shape < 0.25:
        return rng.randint(1, 3000)
    if shape < 0.4:
        # On a packet boundary or one byte beside it.
        packets = rng.randint(1, max(1, limit // unit))
        return max(0, packets * unit + rng.choice((-1, 0, 1)))
    return rng.randint(1, limit)


def draw_call(rng, number, names_in_use, kind=None):
    """Call `number`, with the fault `kind` or one drawn by weight."""
    call = Call(number)
    call.kind = kind or rng.choices([k for k, _ in FAULT_WEIGHTS],
                                    [w for _, w in FAULT_WEIGHTS])[0]

    # The file: mostly the same name, so that "the previous copy" means
    # something; sometimes a new name, now and then none at all.
    choice = rng.random()
    if choice < 0.04:
        call.data = None
        call.name = None
    else:
        if choice < 0.14:
            call.name = "N%05d.ZIP" % number
        elif choice < 0.2 and names_in_use:
            call.name = rng.choice(sorted(names_in_use))
        call.blocks_per_packet = rng.randint(1, 16)
        call.data = rng.randbytes(draw_size(rng, MAX_DOWNLOAD, SHORT_BLOCK_DATA *
                                            call.blocks_per_packet))
    call.upload_blocks = rng.choice((1, 2))

    # The request: an ordinary one (the relay and the upload), a Prezes one,
    # or one naming no file.
    choice = rng.random()
    if choice >= 0.82 and (call.kind in UPLOAD_FAULTS or call.kind == "slow-companion"):
        # These faults need a companion program and an upload.
        choice = rng.random() * 0.82
    if choice < 0.6:
        call.request = "ordinary"
        call.upload_name = rng.choice(("SPRZ0101.ZIP", "SPRZ0101.ZIP", "SP%02d.ZIP" % (number % 7)))
        call.params = call.upload_name
    elif choice < 0.82:
        call.request = "prezes"
        call.upload_name = "PREZES.PC"
        call.params = str(rng.randint(1, 99))
    if call.request is not None:
        call.upload_size = draw_size(rng, MAX_UPLOAD, LONG_BLOCK_DATA * call.upload_blocks)
        if call.kind in UPLOAD_FAULTS:
            call.upload_size = max(call.upload_size, 1)
        call.companion["DEMO_UPLOAD_SIZE"] = str(call.upload_size)

    kind = call.kind
    last_download = call.download_packets()
    if kind in ("corrupt-block", "wrong-number", "short-packet", "silent-after"):
        packet = rng.randint(0, last_download)
        beyond = rng.random() < 0.25
        give_up = DOWNLOAD_GIVE_UP
        if kind == "silent-after" and packet == last_download:
            give_up = REQUEST_GIVE_UP
        times = give_up if beyond else rng.randint(1, 3)
        call.survivable = not beyond
        # Silence after the last packet's acknowledgement keeps the request
        # from coming; the file itself has arrived.
        call.download_survives = not beyond or kind == "silent-after" and packet == last_download
        call.fault_args = ["--" + kind, "%d:%d" % (packet, times)]
    elif kind in ("nak-upload", "silent-upload"):
        packet = rng.randint(0, call.upload_packets())
        beyond = rng.random() < 0.25
        times = UPLOAD_GIVE_UP if beyond else rng.randint(1, 3)
        call.survivable = not beyond
        call.fault_args = ["--" + kind, "%d:%d" % (packet, times)]
    elif kind == "drop-download":
        packet = rng.randint(0, last_download)
        call.drop_on_last = packet == last_download
        call.survivable = False
        call.fault_args = ["--drop-download", str(packet)]
    elif kind == "drop-upload":
        call.survivable = False
        call.fault_args = ["--drop-upload", str(rng.randint(0, call.upload_packets()))]
    elif kind == "no-carrier":
        call.no_carrier = True
        call.survivable = False
        call.fault_args = ["--no-carrier"]
    elif kind == "slow-companion":
        how = rng.random()
        if call.request == "prezes":
            call.companion["SOAK_START_DELAY"] = str(rng.randint(2, 8))
        elif how < 0.5:
            call.companion["DEMO_STEP_SECONDS"] = str(rng.randint(1, 3))
        else:
            call.companion["DEMO_SLOW_WRITER"] = str(rng.randint(1, 2))
    return call


# --- The report of the simulator ---

class Report:
    """The simulator's report, read as it grows: for each call, what it says."""

    KEYS = [("end: ", "end"), ("not made: ", "not made"), ("download ", "download"),
            ("request ", "request"), ("codes ", "codes"), ("upload acked=", "upload replies"),
            ("upload name ", "upload name"), ("upload ", "upload"), ("dropped ", "dropped")]

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.calls = collections.defaultdict(dict)

    def call(self, number):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                more = f.read()
        except FileNotFoundError:
            more = b""
        self.offset += len(more)
        lines = (self.partial + more).split(b"\n")
        self.partial = lines.pop()
        for line in lines:
            m = re.match(r"call (\d+): (.*)$", line.decode(errors="replace"))
            if not m:
                continue
            facts, rest = self.calls[int(m.group(1))], m.group(2)
            for prefix, key in self.KEYS:
                if rest.startswith(prefix):
                    facts[key] = rest[len(prefix):]
                    break
        return self.calls.get(number, {})


class LogWatch:
    """The station's event log, read as it grows: its modem set-ups and
    reconnections counted, the lines not yet checked kept for the check."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.carry = {}  # per counted line: the last bytes seen
        self.counts = collections.Counter()  # of the lines in COUNTED
        self.unchecked = b""
        self.shrank = None

    def update(self):
        try:
            with open(self.path, "rb") as f:
                size = os.fstat(f.fileno()).st_size
                if size < self.offset:
                    self.shrank = (self.offset, size)
                f.seek(self.offset)
                more = f.read()
        except FileNotFoundError:
            return
        self.offset += len(more)
        for line in COUNTED:
            # The end of what came before may hold the start of the line, but
            # never all of it.
            text = self.carry.get(line, b"") + more
            self.counts[line] += text.count(line)
            self.carry[line] = text[-(len(line) - 1):]
        self.unchecked += more

    def size(self):
        try:
            return self.path.stat().st_size
        except FileNotFoundError:
            return 0


def acked(text):
    """The packets acknowledged, from "acked=A naked=N"."""
    m = re.match(r"acked=(\d+)", text or "")
    return int(m.group(1)) if m else 0


# --- The soak ---

class Soak:
    def __init__(self, args):
        self.args = args
        self.build = pathlib.Path(args.build).resolve()
        self.rng = random.Random(args.seed)
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="davrilon-soak-"))
        self.root = self.work / "root"  # holds the store and nothing else
        self.store = self.root / "store"
        self.centre = self.work / "centre"
        self.sends = self.work / "send"
        self.plan = self.work / "plan"
        self.companion_env = self.work / "companion.env"
        self.report = self.work / "sim.report"
        self.sim = None
        self.station = None
        self.sim_report = Report(self.report)
        self.log = LogWatch(self.store / "davrilon.log")
        self.quiet_size, self.quiet_since = -1, 0.0
        # What the store holds under each received name: bytes, and the
        # (size, mtime) seen at the last full comparison.
        self.received = {}
        self.received_stat = {}
        self.uploads_stored = set()
        self.kinds = collections.Counter()
        self.outcomes = collections.Counter()
        self.samples = []  # (call, fds, rss KiB)
        self.failures = []

    # Processes.

    def start(self):
        for d in (self.store / "INFO", self.store / "DETAL", self.store / "FONTY", self.centre,
                  self.sends):
            d.mkdir(parents=True)
        (self.store / "MODEM.CFG").write_bytes(MODEM_CFG)
        wrapper = self.store / "zelpo.exe"
        wrapper.write_text(COMPANION_WRAPPER.format(env=self.companion_env,
                                                    zelpo=SOURCE / "demo/companions/zelpo.exe"))
        wrapper.chmod(0o755)
        shutil.copy2(SOURCE / "demo/companions/FONTY/RUMAX.EXE", self.store / "FONTY")
        self.plan.write_bytes(b"")

        calls = self.args.calls if self.args.calls else 1_000_000
        sim_command = [
            str(self.build / "davrilon-sim"), "--port-file", str(self.work / "sim.port"),
            "--report", str(self.report), "--log", str(self.work / "sim.log"),
            "--store-dir", str(self.centre), "--call-plan", str(self.plan),
            "--calls", str(calls), "--ring-after", "0.5", "--between-calls", "0.5",
            "--carrier-delay", "0"]
        with open(self.work / "sim.stderr", "wb") as err:
            self.sim = subprocess.Popen(sim_command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=err)
        port_file = self.work / "sim.port"
        if not wait_until(SIM_START_LIMIT_S, lambda: port_file.exists() and port_file.read_text()):
            raise SoakFailure("the simulator did not start (see sim.stderr)")
        port = port_file.read_text().strip()

        env = dict(os.environ)
        env.update(DAVRILON_COM1="rfc2217://127.0.0.1:" + port, DAVRILON_ROOT=str(self.store))
        for name in ("DEMO_STEP_SECONDS", "DEMO_UPLOAD_SIZE", "DEMO_SLOW_WRITER"):
            env.pop(name, None)
        with open(self.work / "station.out", "wb") as out:
            self.station = subprocess.Popen([str(self.build / "davrilon")], cwd=self.store,
                                            env=env, stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
        if not wait_until(FIRST_SET_UP_LIMIT_S, lambda: self.count_set_ups() >= 1):
            raise SoakFailure("the station did not set its modem up at start")

    def stop(self, idle=True):
        """Stops the station by its stop file, which it looks for between
        calls: idle, it must end within STOP_LIMIT_S, with exit value 0. In
        the middle of a call (a run cut short) it may be in a long wait, and
        a stop signal, which ends any wait, follows sooner. Then the
        simulator. Either is killed only if it does not end."""
        problems = []
        if self.station is not None and self.station.poll() is None:
            (self.store / "koniec.pc").write_bytes(b"")
            try:
                self.station.wait(STOP_LIMIT_S if idle else BUSY_STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                if idle:
                    problems.append("the station did not stop within %d s of koniec.pc" %
                                    STOP_LIMIT_S)
                self.station.send_signal(signal.SIGTERM)
                try:
                    self.station.wait(STOP_LIMIT_S)
                except subprocess.TimeoutExpired:
                    problems.append("the station did not end on SIGTERM either")
                    self.station.kill()
                    self.station.wait()
            if self.station.returncode != 0:
                problems.append("the station ended with exit value %d" % self.station.returncode)
        if self.sim is not None and self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            try:
                self.sim.wait(STOP_LIMIT_S)
            except subprocess.TimeoutExpired:
                self.sim.kill()
                self.sim.wait()
        return problems

    # The station's log.

    def log_bytes(self):
        try:
            return (self.store / "davrilon.log").read_bytes()
        except FileNotFoundError:
            return b""

    def count(self, line):
        self.log.update()
        return self.log.counts[line]

    def count_set_ups(self):
        return self.count(MODEM_SET_UP)

    def log_quiet(self):
        """Whether the log has not grown for LOG_QUIET_S seconds."""
        size = self.log.size()
        now = time.monotonic()
        if size != self.quiet_size:
            self.quiet_size, self.quiet_since = size, now
        return now - self.quiet_since >= LOG_QUIET_S

    def check_new_log(self, fail):
        """The log's lines since the last look: Windows-1250, each ending in CR LF."""
        self.log.update()
        if self.log.shrank:
            fail("log", "the event log shrank from %d to %d bytes" % self.log.shrank)
            self.log.shrank = None
        chunk = self.log.unchecked
        end = chunk.rfind(b"\n") + 1
        complete, self.log.unchecked = chunk[:end], chunk[end:]
        if not complete:
            return
        decoded = subprocess.run(["iconv", "-f", "CP1250", "-t", "UTF-8"],
                                 input=complete.translate(None, UNDEFINED_IN_CP1250),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if decoded.returncode != 0:
            fail("log", "iconv refuses the log: " + decoded.stderr.decode(errors="replace").strip())
        # The chunk starts right after a line feed.
        bare = BARE_LINE_END.search(complete)
        if bare:
            fail("log", "a bare LF in %r" % complete[max(0, bare.start() - 40):bare.end() + 1])

    # The station's process.

    def proc(self, what):
        return pathlib.Path("/proc/%d/%s" % (self.station.pid, what))

    def sample(self, number):
        fds = len(os.listdir(self.proc("fd")))
        rss = 0
        for line in self.proc("status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
        self.samples.append((number, fds, rss))
        return fds, rss

    def state(self):
        try:
            stat = self.proc("stat").read_text()
        except FileNotFoundError:
            return "gone"
        return stat[stat.rfind(")") + 2]

    def helpers_in_store(self):
        """Processes other than the station working in the store: companion
        programs still running, or children the station has not reaped."""
        found = []
        for entry in pathlib.Path("/proc").iterdir():
            if not entry.name.isdigit() or int(entry.name) == self.station.pid:
                continue
            try:
                stat = (entry / "stat").read_text()
                fields = stat[stat.rfind(")") + 2:].split()
                state, parent = fields[0], int(fields[1])
                if parent == self.station.pid and state == "Z":
                    found.append("zombie %s" % entry.name)
                    continue
                if os.readlink(entry / "cwd") == str(self.store):
                    found.append("%s %s" % (entry.name, stat[stat.find("("):stat.rfind(")") + 1]))
            except (OSError, ValueError, IndexError):
                continue
        return found

    # One call.

    def prepare(self, call):
        """Writes the call's file and companion settings, then its plan line,
        which lets the simulator ring."""
        words = []
        if call.data is not None:
            send = self.sends / str(call.number)
            send.write_bytes(call.data)
            words += ["--send", str(send), "--send-name", call.name]
        words += ["--blocks-per-packet", str(call.blocks_per_packet),
                  "--upload-blocks", str(call.upload_blocks)]
        if call.request is not None:
            words += ["--request", call.upload_name, "--params", call.params]
        words += call.fault_args
        env = "".join("export %s='%s'\n" % item for item in sorted(call.companion.items()))
        self.companion_env.write_text(env)
        with open(self.plan, "a") as plan:
            plan.write(" ".join(words) + "\n")

    def run_call(self, call):
        failures = []

        def fail(check, text):
            failures.append((check, text))

        started = time.monotonic()
        set_ups_before = self.count_set_ups()
        reconnects_before = self.count(RECONNECTED)
        self.prepare(call)

        def call_over():
            if self.station.poll() is not None or self.sim.poll() is not None:
                return True
            facts = self.sim_report.call(call.number)
            return ("end" in facts or "not made" in facts) and facts

        facts = wait_until(CALL_LIMIT_S, call_over)
        if self.station.poll() is not None:
            fail("alive", "the station ended with exit value %s" % self.station.returncode)
            return failures, None, time.monotonic() - started
        if self.sim.poll() is not None:
            raise SoakFailure("the simulator ended with exit value %d, in the middle of call %d "
                              "(see sim.stderr and sim.log)" % (self.sim.returncode, call.number))
        if facts is None:
            fail("alive", "call %d did not end within %d s" % (call.number, CALL_LIMIT_S))
            return failures, None, time.monotonic() - started
        if "not made" in facts:
            raise SoakFailure("the simulator refused the plan: " + facts["not made"])

        # The station is back when it has set its modem up again, its log has
        # been quiet for a moment and no companion program of this call runs.
        if not wait_until(SETTLE_LIMIT_S, lambda: self.count_set_ups() > set_ups_before):
            fail("alive", "no modem set-up within %d s of the call's end" % SETTLE_LIMIT_S)
        if not wait_until(SETTLE_LIMIT_S, self.log_quiet):
            fail("alive", "the log did not fall quiet within %d s of the call's end" %
                 SETTLE_LIMIT_S)
        leftovers = wait_until(SETTLE_LIMIT_S, lambda: not self.helpers_in_store() or None)
        if leftovers is None:
            fail("alive", "still running in the store: " + ", ".join(self.helpers_in_store()))
        if self.station.poll() is not None or self.state() in ("Z", "gone", "T"):
            fail("alive", "the station is not running (state %s)" % self.state())
            return failures, facts, time.monotonic() - started

        self.check_answered(call, facts, self.count(RECONNECTED) - reconnects_before, fail)
        self.check_received(call, facts, fail)
        self.check_upload(call, facts, fail)
        self.check_places(fail)
        self.check_new_log(fail)
        self.sample(call.number)
        self.check_growth(call.number, fail)
        send = self.sends / str(call.number)
        if send.exists():
            send.unlink()
        return failures, facts, time.monotonic() - started

    def check_answered(self, call, facts, reconnects, fail):
        end = facts.get("end", "")
        self.outcomes[end] += 1
        if end.startswith("not answered"):
            fail("alive", "the call was not answered: " + end)
        if call.no_carrier:
            if end != "the station hung up before the carrier came":
                fail("outcome", "withheld carrier: the call ended '%s'" % end)
            return
        if call.kind in ("drop-download", "drop-upload"):
            if not facts.get("dropped") or end != "the station's connection ended":
                fail("outcome", "the planned drop did not happen: %r" % facts)
            if reconnects != 1:
                fail("outcome", "%d reconnections logged after the drop, not 1" % reconnects)
            return
        if reconnects:
            fail("outcome", "%d reconnections logged without a drop" % reconnects)
        if end != "the station hung up":
            fail("outcome", "the call ended '%s', not by the station's hang-up" % end)
        packets = call.download_packets() + 1
        whole_download = acked(facts.get("download")) == packets
        upload = facts.get("upload", "")
        if not call.survivable:
            # More than the station takes: it gives up, and says so by
            # hanging up, with the file or the upload left unfinished.
            if whole_download != call.download_survives:
                fail("outcome", "download %s of %d packets despite %s" % (
                    facts.get("download"), packets, " ".join(call.fault_args)))
            if upload.startswith("stored"):
                fail("outcome", "upload %s despite %s" % (upload, " ".join(call.fault_args)))
            return
        # Without faults, or with faults it rides out, the exchange completes.
        if not whole_download:
            fail("outcome", "download %s, not all %d packets" % (facts.get("download"), packets))
        if call.has_upload():
            want = "stored %s %d bytes" % (call.upload_name, call.upload_size)
            if upload != want:
                fail("outcome", "upload '%s', not '%s'" % (upload, want))
        elif upload.startswith("stored"):
            fail("outcome", "an upload where none was prepared: " + upload)

    def check_received(self, call, facts, fail):
        name = call.name
        for path in self.store.rglob("*"):
            if path.name.lower().endswith(".part"):
                fail("files", "left behind: %s" % path.relative_to(self.store))
        if name is not None:
            path = self.store / name
            now = path.read_bytes() if path.is_file() else None
            previous = self.received.get(name)
            complete = acked(facts.get("download")) >= call.download_packets() + 1
            if not call.data:
                # A size of 0 in the header means that no file comes.
                allowed = [previous]
            elif complete:
                allowed = [call.data]
            elif call.drop_on_last:
                # Dropped right after the last packet: the station may have
                # taken it whole before it noticed.
                allowed = [call.data, previous]
            else:
                allowed = [previous]
            if now not in allowed:
                what = "absent" if now is None else "%d bytes" % len(now)
                fail("files", "%s is %s; the centre sent %d bytes, the previous copy was %s" % (
                    name, what, len(call.data),
                    "absent" if previous is None else "%d bytes" % len(previous)))
            if now is not None:
                self.received[name] = now
                self.received_stat[name] = self.stat_of(path)
        # The other received files were left alone.
        for other, stat in self.received_stat.items():
            if other != name and self.stat_of(self.store / other) != stat:
                fail("files", "%s changed in a call that did not send it" % other)

    @staticmethod
    def stat_of(path):
        try:
            st = path.stat()
            return (st.st_size, st.st_mtime_ns)
        except FileNotFoundError:
            return None

    def check_upload(self, call, facts, fail):
        upload = facts.get("upload", "")
        m = re.match(r"stored (\S+) (\d+) bytes$", upload)
        if not m:
            return
        name, size = m.group(1), int(m.group(2))
        self.uploads_stored.add(name)
        at_centre = (self.centre / name).read_bytes() if (self.centre / name).is_file() else None
        prepared = (self.store / name).read_bytes() if (self.store / name).is_file() else None
        if at_centre is None or len(at_centre) != size:
            fail("upload", "the centre reports %s of %d bytes, it holds %s" % (
                name, size, None if at_centre is None else len(at_centre)))
        elif at_centre != prepared:
            fail("upload", "%s at the centre differs from the store's (%s bytes)" % (
                name, None if prepared is None else len(prepared)))

    def check_places(self, fail):
        if (self.store / "MODEM.CFG").read_bytes() != MODEM_CFG:
            fail("places", "MODEM.CFG changed")
        outside = sorted(p.name for p in self.root.iterdir() if p.name != "store")
        if outside:
            fail("places", "created beside the store: " + ", ".join(outside))
        at_centre = {p.name for p in self.centre.iterdir()}
        if at_centre != self.uploads_stored:
            fail("places", "the centre holds %s, reported stored %s" % (
                sorted(at_centre), sorted(self.uploads_stored)))

    def warm_up(self):
        total = self.args.calls or 0
        return max(MIN_WARM_UP, total // 10)

    def check_growth(self, number, fail):
        warm = [s for s in self.samples if s[0] <= self.warm_up()]
        if number <= self.warm_up() or not warm:
            return
        fd_base = max(s[1] for s in warm)
        rss_base = max(s[2] for s in warm)
        _, fds, rss = self.samples[-1]
        if fds > fd_base + FD_BOUND:
            fail("growth", "%d descriptors open, %d at most in the warm-up" % (fds, fd_base))
        if rss > rss_base + RSS_BOUND_KIB:
            fail("growth", "VmRSS %d KiB, %d KiB at most in the warm-up" % (rss, rss_base))

    # The run.

    def outcome(self, facts):
        if facts is None:
            return "-"
        parts = []
        download = facts.get("download")
        if download:
            parts.append("dl " + download.replace("acked=", "").replace(" naked=", "/"))
        if facts.get("upload"):
            parts.append("up " + facts["upload"].split(" ")[0])
        if facts.get("dropped"):
            parts.append("dropped")
        parts.append(facts.get("end", "?"))
        return ", ".join(parts)

    def run(self):
        args = self.args
        print("soak: seed %d, %s, scratch %s" % (
            args.seed, "%d calls" % args.calls if args.calls else "%g minutes" % args.minutes,
            self.work), flush=True)
        begun = time.monotonic()
        self.start()
        # Every kind of fault once first, in an order of the seed's, when the
        # run is long enough; then each call's kind is drawn.
        tour = [kind for kind, _ in FAULT_WEIGHTS]
        self.rng.shuffle(tour)
        if args.calls and args.calls < 2 * len(tour):
            tour = []
        number = 0
        while True:
            number += 1
            if args.calls and number > args.calls:
                break
            if not args.calls and number > 1 and time.monotonic() - begun >= args.minutes * 60:
                break
            names = {c for c in self.received if c is not None}
            kind = tour[number - 1] if number <= len(tour) else None
            call = draw_call(self.rng, number, names, kind)
            self.kinds[call.kind] += 1
            failures, facts, seconds = self.run_call(call)
            _, fds, rss = self.samples[-1] if self.samples else (0, 0, 0)
            print("call %4d %6.1fs  %-70s | %-48s | fd %d rss %dK%s" % (
                number, seconds, call.describe(), self.outcome(facts), fds, rss,
                "" if not failures else "  FAILED"), flush=True)
            for check, text in failures:
                print("    FAIL %s: %s" % (check, text), flush=True)
                self.failures.append((number, check, text))
            if failures:
                break
        calls_made = number - 1 if not self.failures else number
        problems = self.stop(idle=not self.failures)
        for text in problems:
            self.failures.append((calls_made, "stop", text))
            print("    FAIL stop: %s" % text)
        # The whole log once more, with its last lines.
        whole = self.log_bytes()
        if subprocess.run(["iconv", "-f", "CP1250", "-t", "UTF-8"], input=whole,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode != 0:
            self.failures.append((calls_made, "log", "iconv refuses the whole log"))
        if whole and not whole.endswith(b"\r\n"):
            self.failures.append((calls_made, "log", "the log does not end in CR LF"))
        self.summary(calls_made, time.monotonic() - begun)
        return not self.failures

    def summary(self, calls, seconds):
        print("soak: %d calls in %.0f s, seed %d" % (calls, seconds, self.args.seed))
        print("faults: " + ", ".join("%s %d" % (k, self.kinds[k]) for k, _ in FAULT_WEIGHTS
                                     if self.kinds[k]))
        if self.samples:
            fds = [s[1] for s in self.samples]
            rss = [s[2] for s in self.samples]
            warm = self.warm_up()
            print("descriptors: first %d, last %d, max %d (warm-up %d calls, bound +%d)" % (
                fds[0], fds[-1], max(fds), warm, FD_BOUND))
            print("VmRSS KiB: first %d, last %d, max %d (bound +%d after the warm-up)" % (
                rss[0], rss[-1], max(rss), RSS_BOUND_KIB))
        print("ends: " + ", ".join("%s %d" % (end or "-", n)
                                   for end, n in self.outcomes.most_common()))
        print("failures: %d" % len(self.failures))
        for number, check, text in self.failures:
            print("  call %d %s: %s" % (number, check, text))


def main():
    parser = argparse.ArgumentParser(description="Soak test of the real station.")
    amount = parser.add_mutually_exclusive_group()
    amount.add_argument("--calls", type=int, help="calls to make (default 40)")
    amount.add_argument("--minutes", type=float, help="make calls for this long instead")
    parser.add_argument("--seed", type=int, default=None, help="seed of the draws (default: new)")
    parser.add_argument("--build", default=str(SOURCE / "build"),
                        help="the build directory with davrilon and davrilon-sim")
    parser.add_argument("--keep", action="store_true", help="keep the scratch directory")
    args = parser.parse_args()
    if args.calls is None and args.minutes is None:
        args.calls = 40
    if args.calls is not None and args.calls < 1 or args.minutes is not None and args.minutes <= 0:
        parser.error("nothing to do")
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1_000_000)
    for program in ("davrilon", "davrilon-sim"):
        if not (pathlib.Path(args.build) / program).exists():
            parser.error("no %s in %s: build first (cmake, ninja)" % (program, args.build))
    if shutil.which("iconv") is None:
        parser.error("iconv is needed (Debian's libc-bin)")

    # A stop request ends the run as an interrupt does: the station and the
    # simulator are stopped on the way out (a background run ignores SIGINT).
    def interrupted(signum, frame):
        raise KeyboardInterrupt()

    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, interrupted)

    soak = Soak(args)
    ok = False
    try:
        ok = soak.run()
    except SoakFailure as failure:
        print("soak: FAIL: %s" % failure)
    except KeyboardInterrupt:
        print("soak: interrupted")
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for problem in soak.stop(idle=False):
            print("soak: FAIL stop: %s" % problem)
    if ok and not args.keep:
        shutil.rmtree(soak.work, ignore_errors=True)
        return 0
    print("soak: scratch directory kept: %s" % soak.work)
    if not ok:
        print("soak: run again with: scripts/soak.py %s --seed %d" % (
            "--calls %d" % args.calls if args.calls else "--minutes %g" % args.minutes, args.seed))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
