#!/usr/bin/env python3
"""SIP signalling of the exchange under load, without media.

A Release orbalt (--orbalt NAME=PATH[,cpus=LIST], as for load.py; bind it to four processors
with cpus=0-3) on a fresh data folder with --exts extensions (10,000 by default), and SIPp as the
phones on the processors the exchange is not bound to. Step by step:

- "register R/s": every extension registers once with digest at R a second (all at --reg-fast,
  then all at --reg-cpu to weigh the CPU of one REGISTER);
- "idle": every extension registered by one SIPp that stays and answers the keep-alive OPTIONS
  and the calls; the exchange's CPU over --idle seconds after one probe period;
- "calls R/s": extension 101 calls the others with digest at R a second, each call held
  --hold ms and hung up;
- "flood": a scanner's unauthenticated INVITEs at --flood-rate a second for --flood seconds
  (600 for the ten-minute run) beside --flood-reg REGISTER/s (--flood-phones phones refreshing
  their registrations) and --flood-calls calls/s of registered phones; the resident size
  before, every --sample seconds, at the end and 60 s after.

Each step prints its rate, SIPp's successful and failed calls and retransmissions, the
exchange's CPU (one core = 100 %) and its resident size. Needs SIPp (sip-tester).
"""

import argparse
import json
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import load  # noqa: E402  (the exchange on a fresh data folder, SIPp's figures, CPU and memory)

CALLER = load.CALLER
FIRST = load.FIRST_CALLEE
PASSWORD = load.PASSWORD


def scenario(workdir, name, source, drop=(), replace=None):
    """A scenario of this folder with some of its lines taken out and placeholders filled in."""
    with open(os.path.join(HERE, source)) as f:
        lines = [line for line in f if not any(d in line for d in drop)]
    text = "".join(lines)
    for k, v in (replace or {}).items():
        text = text.replace(k, v)
    path = os.path.join(workdir, name)
    with open(path, "w") as f:
        f.write(text)
    return path


class Sipp:
    """One SIPp run with its statistics file; `result` reads its last row."""

    def __init__(self, workdir, name, args, cpus):
        self.stf = os.path.join(workdir, name + ".csv")
        self.log = open(os.path.join(workdir, name + ".out"), "w")
        self.proc = subprocess.Popen(["sipp", "-nostdin", "-trace_err", "-trace_stat", "-fd", "1", "-stf", self.stf,
                                      "-max_socket", "100000", "-i", "127.0.0.1", "-bg", "-trace_screen"] + args,
                                     cwd=workdir, stdout=self.log, stderr=subprocess.STDOUT,
                                     stdin=subprocess.DEVNULL, preexec_fn=load.pinned(cpus))
        # -bg: SIPp forks and its parent ends at once, printing the child's process id.
        self.proc.wait(timeout=30)
        self.pid = None
        end = time.time() + 10
        while self.pid is None and time.time() < end:
            with open(self.log.name) as f:
                for line in f:
                    if "PID=[" in line:
                        self.pid = int(line.split("PID=[", 1)[1].split("]", 1)[0])
            time.sleep(0.1)
        if self.pid is None:
            raise RuntimeError(f"SIPp {name} did not start: see {self.log.name}")

    def running(self):
        try:
            os.kill(self.pid, 0)
            return True
        except ProcessLookupError:
            return False

    def wait(self, timeout):
        end = time.time() + timeout
        while self.running() and time.time() < end:
            time.sleep(0.2)
        if self.running():
            self.stop()

    def stop(self):
        if self.running():
            os.kill(self.pid, signal.SIGUSR1)  # SIPp's "quit after the calls in progress"
            end = time.time() + 20
            while self.running() and time.time() < end:
                time.sleep(0.2)
            if self.running():
                os.kill(self.pid, signal.SIGKILL)

    def result(self):
        rows = load.stat_rows(self.stf)
        last = rows[-1] if rows else {}
        return {"ok": int(load.stat_field(last, "SuccessfulCall(C)")),
                "failed": int(load.stat_field(last, "FailedCall(C)")),
                "retrans": int(load.stat_field(last, "Retransmissions(C)")),
                "dead": int(load.stat_field(last, "DeadCallMsgs(C)"))}


class Meter:
    """The exchange's CPU between two moments and its resident size."""

    def __init__(self, pid):
        self.pid = pid
        self.cpu, self.at = load.cpu_seconds(pid), time.time()

    def read(self):
        cpu, at = load.cpu_seconds(self.pid), time.time()
        return {"cpu_pct": round(100 * (cpu - self.cpu) / (at - self.at), 1),
                "rss_mb": round(load.rss_kb(self.pid) / 1024, 1)}


def fields(workdir, name, lines):
    return load.fields_file(os.path.join(workdir, name), lines)


def step(name, **figures):
    figures = {"step": name, **figures, "load": load.loadavg()}
    print(json.dumps(figures, ensure_ascii=False), flush=True)
    return figures


def run(prog, args):
    workdir = tempfile.mkdtemp(prefix="orbalt-sig-")
    ex = None
    sipps = []
    results = []
    try:
        ex = load.Exchange(prog, args.exts, False, workdir)
        server = f"127.0.0.1:{ex.sip_port}"
        exts = [str(FIRST + i) for i in range(args.exts)]
        creds = fields(workdir, "exts.csv", (f"{n};[authentication username={n} password={PASSWORD}]" for n in exts))
        once = scenario(workdir, "register_once.xml", "register.xml", drop=("<pause",))
        phones_port = load.free_port()

        def sipp(name, extra):
            s = Sipp(workdir, name, [server] + extra, args.sipp_cpus)
            sipps.append(s)
            return s

        def register_all(rate, name):
            meter = Meter(ex.proc.pid)
            s = sipp(name, ["-sf", once, "-inf", creds, "-p", str(phones_port), "-m", str(args.exts),
                            "-r", str(rate), "-l", str(args.exts)])
            s.wait(args.exts / rate + 60)
            return step(f"register {rate}/s", rate=rate, **s.result(), **meter.read())

        results.append(register_all(args.reg_fast, "reg_fast"))
        results.append(register_all(args.reg_cpu, "reg_cpu"))
        # Per REGISTER: the CPU of the whole run at that rate.
        results[-1]["cpu_pct_per_100_per_s"] = round(results[-1]["cpu_pct"] * 100 / args.reg_cpu, 2)

        # The phones that stay: registered again from the same address, answering probes and calls.
        meter = Meter(ex.proc.pid)
        phones = sipp("phones", ["-sf", os.path.join(HERE, "register.xml"), "-oocsf", os.path.join(HERE, "answer.xml"),
                                 "-inf", creds, "-p", str(phones_port), "-mp", str(load.free_port()),
                                 "-m", str(args.exts), "-l", str(args.exts), "-r", "1000"])
        ex.wait_online(args.exts, 120)
        results.append(step("phones registered", **meter.read()))
        # One probe period first, so that the probes run at their steady rate.
        time.sleep(25)
        meter = Meter(ex.proc.pid)
        time.sleep(args.idle)
        results.append(step("idle", phones=args.exts, seconds=args.idle, **meter.read()))

        # Calls: 101 dials every extension in turn. No audio is sent, so every call offers the
        # same media port: SIPp's port per call climbs from -mp by call and runs past 65535 after
        # a few thousand calls, and an offer with such a port is refused (488).
        dial = scenario(workdir, "dial.xml", "call.xml", drop=("<nop>", "<action>", "rtp_stream", "</action>",
                                                                  "</nop>"),
                        replace={"[hold]": str(args.hold), "[auto_media_port]": "[media_port]"})
        callees = fields(workdir, "callees.csv", exts)
        for rate in args.call_rates:
            count = int(rate * args.call_seconds)
            meter = Meter(ex.proc.pid)
            s = sipp(f"calls{rate}", ["-sf", dial, "-inf", callees, "-s", CALLER, "-au", CALLER, "-ap", PASSWORD,
                                      "-p", str(load.free_port()), "-mp", str(load.free_port()), "-m", str(count),
                                      "-r", str(rate), "-l", str(count)])
            s.wait(args.call_seconds + args.hold / 1000 + 60)
            results.append(step(f"calls {rate}/s", rate=rate, calls=count, **s.result(), **meter.read()))

        if args.flood > 0:
            time.sleep(5)
            rss_before = load.rss_kb(ex.proc.pid) / 1024
            meter = Meter(ex.proc.pid)
            flood = os.path.join(HERE, "flood.xml")
            n = int(args.flood_rate * args.flood)
            scan = sipp("flood", ["-sf", flood, "-inf", callees, "-p", str(load.free_port()), "-m", str(n),
                                  "-r", str(args.flood_rate), "-nr", "-recv_timeout", "4000", "-l", str(10 * args.flood_rate)])
            # The registered phones beside the scanner: --flood-phones extensions on a port of
            # their own, refreshing their registrations in turn and answering the exchange's
            # probes and calls like the others. New devices that never answer, one more per
            # extension all through the flood, would be what grows then, not the flood's cost.
            flood_creds = fields(workdir, "flood_exts.csv",
                                 (f"{n};[authentication username={n} password={PASSWORD}]"
                                  for n in exts[:args.flood_phones]))
            regs = sipp("flood_reg", ["-sf", once, "-oocsf", os.path.join(HERE, "answer.xml"), "-inf", flood_creds,
                                      "-p", str(load.free_port()), "-mp", str(load.free_port()),
                                      "-m", str(int(args.flood_reg * args.flood)), "-r", str(args.flood_reg)])
            calls = sipp("flood_calls", ["-sf", dial, "-inf", callees, "-s", CALLER, "-au", CALLER, "-ap", PASSWORD,
                                         "-p", str(load.free_port()), "-mp", str(load.free_port()),
                                         "-m", str(int(args.flood_calls * args.flood)), "-r", str(args.flood_calls)])
            samples = []
            t0 = time.time()
            while time.time() < t0 + args.flood:
                time.sleep(args.sample)
                samples.append((round(time.time() - t0), round(load.rss_kb(ex.proc.pid) / 1024, 1)))
                print(f"  flood {samples[-1][0]} s: {samples[-1][1]} MB", file=sys.stderr, flush=True)
            during = meter.read()
            for s in (scan, regs, calls):
                s.wait(30)
            after = []
            t1 = time.time()
            while time.time() < t1 + args.after:
                time.sleep(args.sample)
                after.append((round(time.time() - t1), round(load.rss_kb(ex.proc.pid) / 1024, 1)))
            results.append(step("flood", rate=args.flood_rate, seconds=args.flood, invites=scan.result(),
                                registers=regs.result(), calls=calls.result(), cpu_pct=during["cpu_pct"],
                                rss_before_mb=round(rss_before, 1), rss_peak_mb=max(r for _, r in samples),
                                rss_end_mb=samples[-1][1], rss_after_mb=after[-1][1] if after else None,
                                rss_samples=samples, rss_after=after))
        phones.stop()
        return results
    finally:
        for s in sipps:
            s.stop()
        load.clean_up(ex, workdir, args.keep)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orbalt", required=True, help="NAME=PATH[,cpus=LIST] of a Release orbalt")
    ap.add_argument("--sipp-cpus", help="processors for SIPp (default: those the exchange is not bound to)")
    ap.add_argument("--exts", type=int, default=10000)
    ap.add_argument("--reg-fast", type=int, default=5000, help="REGISTER/s of the first step")
    ap.add_argument("--reg-cpu", type=int, default=500, help="REGISTER/s of the step that weighs the CPU")
    ap.add_argument("--idle", type=float, default=40, help="seconds of idle measured")
    ap.add_argument("--call-rates", default="400", help="calls/s, one step each (empty: no call step)")
    ap.add_argument("--call-seconds", type=float, default=10)
    ap.add_argument("--hold", type=int, default=1000, help="ms each call is held")
    ap.add_argument("--flood", type=float, default=120, help="seconds of flood (0: none; 600: ten minutes)")
    ap.add_argument("--flood-rate", type=int, default=3000)
    ap.add_argument("--flood-reg", type=float, default=20)
    ap.add_argument("--flood-calls", type=float, default=5)
    ap.add_argument("--flood-phones", type=int, default=200, help="extensions the flood's REGISTERs refresh")
    ap.add_argument("--after", type=float, default=60, help="seconds watched after the flood")
    ap.add_argument("--sample", type=float, default=5)
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()
    if shutil.which("sipp") is None:
        sys.exit("нужен sipp: scripts/setup.sh")
    args.call_rates = [int(r) for r in args.call_rates.split(",") if r.strip()]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    prog = load.Program(args.orbalt)
    if args.sipp_cpus:
        args.sipp_cpus = load.cpu_list(args.sipp_cpus)
    elif prog.cpus:
        args.sipp_cpus = os.sched_getaffinity(0) - prog.cpus
    print(f"{prog.name}: {args.exts} extensions on {prog.cores()} processors (load {load.loadavg()})",
          file=sys.stderr, flush=True)
    results = run(prog, args)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
