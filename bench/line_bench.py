#!/usr/bin/env python3
"""The station on a line at its real speed, side by side with the field's
own transfer tools.

Runs the real station (build/davrilon) against the line simulator paced like
a modem link, and lrzsz's XMODEM-1K and ZMODEM through the same pacing, and
prints one table (Markdown), written with an SVG chart and the raw figures
(JSON) into the output directory:

  - efficiency of each transfer against the protocol's own limit, and of the
    line (file bytes per byte time), downloads with 1, 4 and 16 blocks a
    packet, uploads with 1 and 2, of 64 KiB and 1 MiB;
  - the station's turnaround per packet (p50, p99), measured by the
    simulator from the last byte it sent to the first byte of the answer;
  - the same while another program keeps the disk of the store busy;
  - the time budget of one call, ring to hang-up;
  - idle processor per hour, system calls per idle pass, peak resident
    memory, processor per MiB moved, paced and flat out.

Usage: bench/line_bench.py [--quick] [--baud N] [--out DIR] [--idle-only]
Every figure comes from this one run; nothing here asserts a time.
"""

import argparse
import json
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent
KIB = 1024
MIB = 1024 * 1024
BITS_PER_BYTE = 10  # 8N1
SHORT_BLOCK = 132   # 3 + 128 + 1
LONG_BLOCK = 1028   # 3 + 1024 + 1
CONTROL_BYTE = 1
# Bounds of every wait: a call of 1 MiB each way at 115200 takes some 200 s.
CALL_LIMIT_S = 900
STOP_LIMIT_S = 30
IDLE_SECONDS = 120
STRACE_SECONDS = 30


def protocol_time(kind, size, blocks, byte_time):
    """The shortest time the protocol allows: every byte of every packet and
    of every answer on the line, one after the other, no turnaround."""
    if kind == "download":
        data = 128
        packets = -(-size // (data * blocks))
        return packets * (blocks * SHORT_BLOCK + CONTROL_BYTE) * byte_time
    data = 1024
    packets = -(-size // (data * blocks))
    return packets * (blocks * LONG_BLOCK + CONTROL_BYTE) * byte_time


def percentile(values, share):
    if not values:
        return float("nan")
    ordered = sorted(values)
    index = min(len(ordered) - 1, max(0, int(round(share * (len(ordered) - 1)))))
    return ordered[index]


def cpu_seconds(pid):
    """Time on the processor of every thread now alive, from the scheduler's
    own count (nanoseconds)."""
    try:
        total = 0
        for task in Path(f"/proc/{pid}/task").iterdir():
            with open(task / "schedstat") as f:
                total += int(f.read().split()[0])
        return total / 1e9
    except OSError:
        return None


def peak_resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def wait_for(predicate, limit_s, step=0.05):
    end = time.monotonic() + limit_s
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(step)
    return False


class DiskBusy:
    """Another program that keeps the store's disk busy: large writes, each
    forced to the disk, one after the other, in the store's file system."""

    CHUNK = 1 * MIB
    FILE_LIMIT = 256 * MIB

    def __init__(self, directory):
        self.path = Path(directory) / "busy.bin"
        self.stop = threading.Event()
        self.written = 0
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        block = os.urandom(self.CHUNK)
        while not self.stop.is_set():
            with open(self.path, "wb") as f:
                done = 0
                while done < self.FILE_LIMIT and not self.stop.is_set():
                    f.write(block)
                    f.flush()
                    os.fsync(f.fileno())
                    done += self.CHUNK
                    self.written += self.CHUNK

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=60)
        self.path.unlink(missing_ok=True)


class Scratch:
    """A store directory with the stand-in companion programs, and the
    simulated centre's directory, under one scratch root."""

    def __init__(self, root):
        self.root = Path(tempfile.mkdtemp(prefix="davrilon-bench-", dir=root))
        self.store = self.root / "store"
        self.centre = self.root / "centre"
        for d in ("INFO", "DETAL", "FONTY"):
            (self.store / d).mkdir(parents=True)
        self.centre.mkdir()
        shutil.copy(SRC / "demo/companions/zelpo.exe", self.store / "zelpo.exe")
        shutil.copy(SRC / "demo/companions/FONTY/RUMAX.EXE", self.store / "FONTY/RUMAX.EXE")
        (self.store / "MODEM.CFG").write_bytes(b"1\r\n\r\n1\r\n")

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Run:
    """The simulator and the station for one run of calls."""

    def __init__(self, build, scratch, sim_args, env_extra=None):
        self.build = build
        self.scratch = scratch
        self.timing = scratch.root / "timing.txt"
        port_file = scratch.root / "sim.port"
        self.sim = subprocess.Popen(
            [str(build / "davrilon-sim"), "--port-file", str(port_file),
             "--report", str(scratch.root / "sim.report"), "--log", str(scratch.root / "sim.log"),
             "--timing", str(self.timing), "--store-dir", str(scratch.centre)] + sim_args,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_file.exists() and port_file.read_text().strip(), 10):
            self.sim.kill()
            raise RuntimeError("the simulator did not start")
        env = dict(os.environ)
        env.update({"DAVRILON_COM1": f"rfc2217://127.0.0.1:{port_file.read_text().strip()}",
                    "DAVRILON_ROOT": str(scratch.store)})
        env.update(env_extra or {})
        try:
            self.station = subprocess.Popen(
                [str(build / "davrilon")], cwd=scratch.store, env=env,
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError:
            self.sim.kill()
            self.sim.wait()
            raise
        self.peak_kib = 0
        # The station's whole processor time, its ended threads' included,
        # once it has ended.
        self.cpu_total = None

    def sample_memory(self):
        kib = peak_resident_kib(self.station.pid)
        if kib:
            self.peak_kib = max(self.peak_kib, kib)

    def wait_calls(self, limit_s):
        end = time.monotonic() + limit_s
        while self.sim.poll() is None:
            if time.monotonic() > end:
                raise RuntimeError("the calls did not end in time")
            self.sample_memory()
            time.sleep(0.2)

    def stop(self):
        self.sample_memory()
        (self.scratch.store / "koniec.pc").touch()
        if not self.reap(STOP_LIMIT_S):
            self.station.kill()
            self.reap(STOP_LIMIT_S)
        if self.sim.poll() is None:
            self.sim.send_signal(signal.SIGTERM)
            self.sim.wait(timeout=STOP_LIMIT_S)

    def reap(self, limit_s):
        end = time.monotonic() + limit_s
        while time.monotonic() < end:
            pid, status, usage = os.wait4(self.station.pid, os.WNOHANG)
            if pid:
                self.station.returncode = os.waitstatus_to_exitcode(status)
                self.cpu_total = usage.ru_utime + usage.ru_stime
                return True
            time.sleep(0.05)
        return False

    def timing_lines(self):
        if not self.timing.exists():
            return []
        return [line.split() for line in self.timing.read_text().splitlines()]


def station_call(build, work, baud, blocks, up_blocks, size, busy=False):
    """One call: the centre sends a file of `size` bytes in packets of
    `blocks` short blocks, and asks for one of `size` bytes in packets of
    `up_blocks` long blocks."""
    scratch = Scratch(work)
    try:
        payload = random.Random(size * 31 + blocks).randbytes(size)
        (scratch.centre / "CENNIK.ZIP").write_bytes(payload)
        sim_args = ["--baud", str(baud), "--calls", "1", "--ring-after", "1",
                    "--carrier-delay", "1", "--hangup-wait", "10", "--exit-after-calls",
                    "--send", str(scratch.centre / "CENNIK.ZIP"),
                    "--blocks-per-packet", str(blocks), "--request", "SPRZ0101.ZIP",
                    "--params", "SPRZ0101.ZIP", "--upload-blocks", str(up_blocks)]
        companions = {"DEMO_STEP_SECONDS": "0.2", "DEMO_UPLOAD_SIZE": str(size)}
        if baud == 0:
            sim_args[0:2] = []
        busy_writer = DiskBusy(scratch.root) if busy else None
        if busy_writer:
            busy_writer.__enter__()
        try:
            run = Run(build, scratch, sim_args, companions)
            cpu_start = cpu_seconds(run.station.pid) or 0.0
            run.wait_calls(CALL_LIMIT_S)
            run.stop()
        finally:
            if busy_writer:
                busy_writer.__exit__()
        received = (scratch.store / "CENNIK.ZIP").read_bytes()
        uploaded = scratch.centre / "SPRZ0101.ZIP"
        result = {"blocks": blocks, "up_blocks": up_blocks, "size": size, "busy": busy,
                  "baud": baud, "events": {}, "transfers": {},
                  "turnarounds": {"download": [], "upload": []},
                  "cpu_s": (run.cpu_total or 0.0) - cpu_start, "peak_kib": run.peak_kib,
                  "download_ok": received == payload,
                  "upload_ok": uploaded.exists() and uploaded.stat().st_size == size,
                  "busy_mib": busy_writer.written / MIB if busy_writer else 0}
        for words in run.timing_lines():
            if words[2] == "event":
                result["events"][words[3]] = int(words[4]) / 1e6
            elif words[2] == "turnaround":
                result["turnarounds"][words[3]].append(int(words[4]))
            elif words[2] == "transfer":
                result["transfers"][words[3]] = int(words[5]) / 1e6
        return result
    finally:
        scratch.remove()


def idle_figures(build, work):
    """The station waiting all day: processor per hour, system calls per
    pass of its loop, resident memory."""
    scratch = Scratch(work)
    try:
        run = Run(build, scratch, ["--calls", "0"])
        time.sleep(5)  # the modem set-up
        # Side by side: a program that only wakes once a second.
        baseline = subprocess.Popen([str(build / "wait_baseline"), str(IDLE_SECONDS + 10)])
        time.sleep(1)
        start = cpu_seconds(run.station.pid)
        base_start = cpu_seconds(baseline.pid)
        time.sleep(IDLE_SECONDS)
        end = cpu_seconds(run.station.pid)
        base_end = cpu_seconds(baseline.pid)
        baseline.kill()
        baseline.wait()
        syscalls, passes = None, None
        if shutil.which("strace"):
            out = scratch.root / "strace.txt"
            tracer = subprocess.Popen(["strace", "-c", "-f", "-o", str(out), "-p",
                                       str(run.station.pid)],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(STRACE_SECONDS)
            tracer.send_signal(signal.SIGINT)
            tracer.wait(timeout=30)
            for line in out.read_text().splitlines():
                words = line.split()
                # "% time  seconds  usecs/call  calls  [errors]  total"
                if len(words) >= 5 and words[-1] == "total":
                    syscalls = int(words[3])
            passes = STRACE_SECONDS  # one pass a second
        run.sample_memory()
        run.stop()
        per_hour = (end - start) * 3600 / IDLE_SECONDS if start is not None else None
        base_per_hour = (base_end - base_start) * 3600 / IDLE_SECONDS \
            if base_start is not None and base_end is not None else None
        return {"cpu_s_per_hour": per_hour, "baseline_cpu_s_per_hour": base_per_hour,
                "syscalls_per_pass": syscalls / passes if syscalls else None,
                "peak_kib": run.peak_kib}
    finally:
        scratch.remove()


def lrzsz(build, work, baud, protocol, size):
    root = Path(tempfile.mkdtemp(prefix="davrilon-lrzsz-", dir=work))
    try:
        (root / "s").mkdir()
        (root / "r").mkdir()
        payload = random.Random(size).randbytes(size)
        (root / "s/F.BIN").write_bytes(payload)
        if protocol == "XMODEM-1K":
            sender, receiver = "exec sx -k F.BIN", "exec rx F.BIN"
        else:
            sender, receiver = "exec sz F.BIN", "exec rz"
        out = subprocess.run(
            [str(build / "pace_relay"), str(baud), f"cd {root / 's'} && {sender} 2>/dev/null",
             f"cd {root / 'r'} && {receiver} 2>/dev/null"],
            capture_output=True, text=True, timeout=CALL_LIMIT_S, check=True).stdout.split()
        ok = (root / "r/F.BIN").exists() and (root / "r/F.BIN").read_bytes() == payload
        return {"protocol": protocol, "size": size, "transfer_s": float(out[3]), "ok": ok}
    finally:
        shutil.rmtree(root, ignore_errors=True)


def fmt_pct(value):
    return f"{value * 100:.1f} %"


def fmt_size(size):
    return f"{size // MIB} MiB" if size >= MIB else f"{size // KIB} KiB"


def build_table(calls, tools, idle, flat, baud):
    byte_time = BITS_PER_BYTE / baud
    rows = []
    lines = [f"Line: {baud} baud, 8N1 ({baud // BITS_PER_BYTE} B/s each way). Turnaround: "
             "from the last byte of a packet (or of the centre's answer) to the first byte "
             "of the station's answer (or next packet); a download's last packet is given "
             "apart (\"last\"): its ACK waits until the file is whole on the disk.", "",
             "| transfer | size | protocol limit | station, quiet disk | station, disk busy "
             "| turnaround p50 / p99, quiet | turnaround p50 / p99, busy |",
             "|---|---|---|---|---|---|---|"]
    for direction, key in (("download", "blocks"), ("upload", "up_blocks")):
        for blocks in ((1, 4, 16) if direction == "download" else (1, 2)):
            for size in sorted({c["size"] for c in calls}):
                quiet = [c for c in calls if c[key] == blocks and c["size"] == size
                         and not c["busy"] and direction in c["transfers"]]
                busy = [c for c in calls if c[key] == blocks and c["size"] == size
                        and c["busy"] and direction in c["transfers"]]
                if not quiet:
                    continue
                ideal = protocol_time(direction, size, blocks, byte_time)
                line_limit = size * byte_time / ideal

                def cells(group):
                    if not group:
                        return "n/a", "n/a", None
                    c = group[0]
                    eff = ideal / c["transfers"][direction]
                    t = c["turnarounds"][direction]
                    last = ""
                    if direction == "download" and len(t) > 1:
                        # The last packet's ACK waits until the whole file is
                        # on the disk; it is shown apart, not in the spread.
                        t, last = t[:-1], f"; last {t[-1] / 1000:.3f} ms"
                    return (f"{fmt_pct(eff)} of it ({fmt_pct(eff * line_limit)} of the line)",
                            f"{percentile(t, 0.5) / 1000:.3f} / {percentile(t, 0.99) / 1000:.3f} ms"
                            f"{last}", eff)
                q_eff, q_turn, q_value = cells(quiet)
                b_eff, b_turn, b_value = cells(busy)
                label = f"{direction}, {blocks} block{'s' if blocks > 1 else ''} a packet"
                lines.append(f"| {label} | {fmt_size(size)} | {fmt_pct(line_limit)} of the line "
                             f"| {q_eff} | {b_eff} | {q_turn} | {b_turn} |")
                rows.append({"label": f"{label}, {fmt_size(size)}", "limit": line_limit,
                             "quiet": q_value, "busy": b_value})
    lines += ["", "| the field's tools through the same pacing | size | efficiency of the line |",
              "|---|---|---|"]
    for t in tools:
        eff = t["size"] * byte_time / t["transfer_s"]
        lines.append(f"| lrzsz {t['protocol']}{'' if t['ok'] else ' (FAILED)'} "
                     f"| {fmt_size(t['size'])} | {fmt_pct(eff)} |")
        rows.append({"label": f"lrzsz {t['protocol']}, {fmt_size(t['size'])}", "limit": None,
                     "quiet": eff, "busy": None, "line": True})

    budget_call = next((c for c in calls if c["blocks"] == 4 and c["up_blocks"] == 2
                        and c["size"] == 64 * KIB and not c["busy"]), None)
    if budget_call:
        e = budget_call["events"]
        steps = [("ring noticed and answered", "ring", "answer"),
                 ("modem training (the simulator's carrier delay)", "answer", "carrier"),
                 ("carrier noticed, and the exchange's 1 s opening pause", "carrier", "purge"),
                 ("purge and enquiry", "purge", "enquiry"),
                 ("download", "enquiry", "download-end"),
                 ("request, hand-off, companion program, relay", "download-end", "upload-start"),
                 ("upload", "upload-start", "upload-end"),
                 ("end of the exchange to hang-up (escape guard times)", "upload-end", "hang-up")]
        lines += ["", "Time budget of one call (64 KiB each way, 4 and 2 blocks a packet):", "",
                  "| step | seconds |", "|---|---|"]
        for name, a, b in steps:
            if a in e and b in e:
                lines.append(f"| {name} | {e[b] - e[a]:.3f} |")
        if "hang-up" in e:
            lines.append(f"| **ring to hang-up** | **{e['hang-up']:.3f}** |")

    paced_mib = [c for c in calls if c["size"] >= MIB and not c["busy"]]
    lines += ["", "| resources | figure |", "|---|---|"]
    if idle.get("cpu_s_per_hour") is not None:
        lines.append(f"| idle processor | {idle['cpu_s_per_hour']:.3f} s per hour |")
    if idle.get("baseline_cpu_s_per_hour") is not None:
        lines.append(f"| beside it, a program that only wakes once a second "
                     f"| {idle['baseline_cpu_s_per_hour']:.3f} s per hour |")
    if idle.get("syscalls_per_pass") is not None:
        lines.append(f"| system calls per idle pass | {idle['syscalls_per_pass']:.1f} |")
    peak = max([idle.get("peak_kib") or 0] + [c["peak_kib"] for c in calls] +
               [c["peak_kib"] for c in flat])
    lines.append(f"| peak resident memory | {peak / 1024:.2f} MiB |")
    if paced_mib:
        per = statistics.mean(c["cpu_s"] / (2 * c["size"] / MIB) for c in paced_mib)
        lines.append(f"| processor per MiB moved, paced | {per:.3f} s |")
    if flat:
        per = statistics.mean(c["cpu_s"] / (2 * c["size"] / MIB) for c in flat)
        lines.append(f"| processor per MiB moved, flat out | {per:.3f} s |")
    failed = [c for c in calls + flat if not (c["download_ok"] and c["upload_ok"])]
    if failed:
        lines.append(f"| calls whose files did not arrive whole | {len(failed)} |")
    return "\n".join(lines) + "\n", rows


def build_svg(rows):
    """Bars: each transfer's efficiency of the line, quiet and busy disk,
    with the protocol's limit marked."""
    width, left, bar_h, gap = 900, 330, 12, 10
    scale_from, scale_to = 0.75, 1.0
    height = 60 + len(rows) * (2 * bar_h + gap)
    x = lambda v: left + (max(scale_from, min(v, scale_to)) - scale_from) / (
        scale_to - scale_from) * (width - left - 30)
    parts = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
             f'font-family="sans-serif" font-size="11">',
             '<text x="10" y="18" font-size="13">Efficiency of the line (file bytes per byte '
             'time): the station quiet (blue) and with the disk busy (orange); '
             'the protocol\'s limit |</text>']
    for tick in (0.75, 0.8, 0.85, 0.9, 0.95, 1.0):
        parts.append(f'<line x1="{x(tick):.1f}" y1="30" x2="{x(tick):.1f}" y2="{height - 10}" '
                     f'stroke="#ddd"/><text x="{x(tick) - 12:.1f}" y="42">{tick * 100:.0f} %</text>')
    y = 50
    for r in rows:
        parts.append(f'<text x="10" y="{y + bar_h}">{r["label"]}</text>')
        limit = r.get("limit") or 1.0
        for i, (key, colour) in enumerate((("quiet", "#3b75af"), ("busy", "#ef8636"))):
            if r.get(key) is None:
                continue
            value = r[key] if r.get("line") else r[key] * limit
            parts.append(f'<rect x="{left}" y="{y + i * bar_h}" width="{x(value) - left:.1f}" '
                         f'height="{bar_h - 2}" fill="{colour}"/>'
                         f'<text x="{x(value) + 3:.1f}" y="{y + i * bar_h + bar_h - 3}">'
                         f'{value * 100:.1f}</text>')
        if r.get("limit"):
            parts.append(f'<line x1="{x(limit):.1f}" y1="{y - 2}" x2="{x(limit):.1f}" '
                         f'y2="{y + 2 * bar_h}" stroke="black" stroke-width="2"/>')
        y += 2 * bar_h + gap
    parts.append("</svg>")
    return "\n".join(parts) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="64 KiB only, no disk-busy runs")
    parser.add_argument("--baud", type=int, default=115200)
    parser.add_argument("--build", default=str(SRC / "build"))
    parser.add_argument("--out", default=str(SRC / "build/bench"))
    parser.add_argument("--idle-only", action="store_true",
                        help="measure the idle station again and keep the rest of the "
                             "last run's figures (line_bench.json in --out)")
    args = parser.parse_args()
    build = Path(args.build)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = out / "scratch"
    work.mkdir(exist_ok=True)

    if args.idle_only:
        last = json.loads((out / "line_bench.json").read_text())
        calls, flat, tools = last["calls"], last["flat"], last["tools"]
        if calls:
            args.baud = calls[0]["baud"]
    else:
        calls, flat, tools = measure_transfers(build, work, args)
    print("idle", file=sys.stderr, flush=True)
    idle = idle_figures(build, work)

    table, rows = build_table(calls, tools, idle, flat, args.baud)
    (out / "line_bench.md").write_text(table)
    (out / "line_bench.svg").write_text(build_svg(rows))
    (out / "line_bench.json").write_text(json.dumps(
        {"calls": calls, "flat": flat, "tools": tools, "idle": idle}, indent=1))
    shutil.rmtree(work, ignore_errors=True)
    print(table)
    print(f"written: {out / 'line_bench.md'}, {out / 'line_bench.svg'}, "
          f"{out / 'line_bench.json'}", file=sys.stderr)


def measure_transfers(build, work, args):
    """The paced calls, quiet and busy disk, one flat out, and lrzsz."""
    sizes = [64 * KIB] if args.quick else [64 * KIB, MIB]
    plans = [(1, 1), (4, 2), (16, 2)]
    calls = []
    for busy in ([False] if args.quick else [False, True]):
        for size in sizes:
            for blocks, up_blocks in plans:
                print(f"call: {fmt_size(size)}, {blocks}/{up_blocks} blocks a packet"
                      f"{', disk busy' if busy else ''}", file=sys.stderr, flush=True)
                calls.append(station_call(build, work, args.baud, blocks, up_blocks, size, busy))
    print("flat out", file=sys.stderr, flush=True)
    flat = [station_call(build, work, 0, 16, 2, MIB if not args.quick else 64 * KIB)]
    tools = []
    if shutil.which("sx") and shutil.which("sz"):
        for protocol in ("XMODEM-1K", "ZMODEM"):
            for size in sizes:
                print(f"lrzsz {protocol} {fmt_size(size)}", file=sys.stderr, flush=True)
                tools.append(lrzsz(build, work, args.baud, protocol, size))
    return calls, flat, tools


if __name__ == "__main__":
    main()
