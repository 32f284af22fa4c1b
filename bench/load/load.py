#!/usr/bin/env python3
"""The whole exchange under bridged calls, end to end on this machine.

For every exchange program given (--orbalt NAME=PATH, several for a side-by-side run), every
number of calls (--calls) and with recording off and on (--record): a temporary data folder with
the calling extension 101 and one callee extension per call, the program started on it, SIPp
registering the callees and answering every call with an RTP echo, and a second SIPp calling
them all with G.711 A-law audio both ways. Over the middle of the calls it measures:

- the exchange's CPU (one core = 100 %) and per call, and calls per core;
- its memory (resident) per call, against the same exchange idle with the phones registered;
- packets: sent and received back by the calling SIPp, and the exchange's own counts
  (datagrams received and sent by its media threads, its RTP sockets' receive drops);
- the media clock's lateness behind its deadlines, p99 and worst (100 us steps).

--max also looks for the most calls carried with no loss and p99 under 2 ms.
Not yet adapted to the sealed configuration (config.json is encrypted with the data key since
the application layer landed): it runs only against programs that read a plain config.json.
Needs SIPp (sip-tester) and sox; run as a user who may open enough files (it raises the limit).
"""

import argparse
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CALLER = "101"
FIRST_CALLEE = 1000
PASSWORD = "load-pass-1"
PER_CALLEE_SIPP = 500  # callees per answering SIPp: one echo thread each
TICK_HZ = 50


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Exchange:
    """One exchange program on its own data folder, with its console read line by line."""

    def __init__(self, path, calls, record, workdir):
        self.dir = os.path.join(workdir, "data")
        os.makedirs(self.dir)
        self.sip_port = free_port()
        self.rtp_min = 40000
        self.rtp_max = self.rtp_min + 4 * calls + 400
        # A first start writes the default configuration; ours goes over it.
        subprocess.run([path, "--data", self.dir], timeout=30, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, preexec_fn=lambda: signal.alarm(2))
        cfg_path = os.path.join(self.dir, "config.json")
        with open(cfg_path) as f:
            cfg = json.load(f)
        template = cfg["extensions"][0]
        exts = []
        for i, number in enumerate([CALLER] + [str(FIRST_CALLEE + n) for n in range(calls)]):
            e = json.loads(json.dumps(template))
            e.update(number=number, name=f"Нагрузка {number}", password=PASSWORD)
            e["web"]["login"] = number
            exts.append(e)
        cfg["extensions"] = exts
        cfg["ext_from"], cfg["ext_to"] = 101, FIRST_CALLEE + calls
        cfg["network"].update(sip_port=self.sip_port, rtp_min=self.rtp_min, rtp_max=self.rtp_max)
        cfg["recording"].update(enabled=record, internal=record)
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, ensure_ascii=False)
        env = dict(os.environ, ORBALT_MEDIA_STATS="1")
        self.proc = subprocess.Popen([path, "--data", self.dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env)
        self.buf = b""
        self.lines = []
        self.online = 0
        self.stats = None
        self._wait(lambda line: "Orbalt запущен" in line, 30, "запуск")

    def _read(self, timeout):
        """The next line of the console, or None when none came within `timeout` seconds."""
        while b"\n" not in self.buf:
            r, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not r:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise RuntimeError("the exchange ended:\n" + "".join(self.lines[-20:]))
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        line = raw.decode(errors="replace") + "\n"
        if "в сети" in line:
            self.online += 1
        if line.startswith("media-stats "):
            self.stats = json.loads(line[len("media-stats "):])
        else:
            self.lines.append(line)
        return line

    def _wait(self, done, timeout, what):
        end = time.time() + timeout
        while time.time() < end:
            line = self._read(max(0.0, end - time.time()))
            if line is not None and done(line):
                return
        raise RuntimeError(f"no {what} within {timeout} s")

    def drain(self):
        while self._read(0) is not None:
            pass

    def media_stats(self):
        self.stats = None
        self.proc.send_signal(signal.SIGUSR1)
        self._wait(lambda line: line.startswith("media-stats "), 10, "media figures")
        return self.stats

    def wait_online(self, count, timeout):
        end = time.time() + timeout
        while self.online < count and time.time() < end:
            self._read(0.5)
        if self.online < count:
            raise RuntimeError(f"only {self.online} of {count} phones registered")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            while self._read(1) is not None or self.proc.poll() is None:
                pass
        except RuntimeError:
            pass
        self.proc.wait(timeout=60)


def sipp(args, workdir, name):
    log = open(os.path.join(workdir, name + ".out"), "w")
    return subprocess.Popen(["sipp", "-nostdin", "-trace_err", "-trace_screen", "-trace_stat", "-fd", "1",
                             "-stf", os.path.join(workdir, name + ".csv")] + args,
                            cwd=workdir, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)


def stat_rows(path):
    """SIPp's statistics file as dictionaries, one per second."""
    try:
        with open(path) as f:
            rows = [line.rstrip("\n;").split(";") for line in f if line.strip()]
    except FileNotFoundError:
        return []
    if not rows:
        return []
    head = rows[0]
    return [dict(zip(head, r)) for r in rows[1:]]


def sipp_counts(procs, workdir):
    """Packets the SIPps have sent (the caller) and echoed (the callees) so far: SIGUSR2 makes
    each write its screens into its screen log, where the last figures are read."""
    for p in procs:
        p.send_signal(signal.SIGUSR2)
    time.sleep(1.5)
    sent = echoed = 0
    for f in os.listdir(workdir):
        if not f.endswith("_screen.log"):
            continue
        with open(os.path.join(workdir, f), errors="replace") as fh:
            text = fh.read()
        got = re.findall(r"([0-9]+) Total RTP pckts sent\s+[0-9.]+ kB/s RTP OUT", text)
        if got:
            sent += int(got[-1])
        got = re.findall(r"([0-9]+) Total echo RTP pckts 1st stream", text)
        if got:
            echoed += int(got[-1])
    return sent, echoed


def socket_inodes(pid):
    out = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            link = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if link.startswith("socket:["):
            out.add(link[8:-1])
    return out


def udp_drops(pid):
    """Receive drops of the process's UDP sockets."""
    inodes = socket_inodes(pid)
    total = 0
    with open("/proc/net/udp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[9] in inodes:
                total += int(parts[-1])
    return total


def stat_field(row, *names):
    for n in names:
        if n in row and row[n] != "":
            return float(row[n])
    return 0.0


def percentile(hist, p):
    total = sum(hist.values())
    if total == 0:
        return 0.0
    seen = 0
    for us in sorted(hist):
        seen += hist[us]
        if seen >= p * total:
            return us / 1000.0
    return max(hist) / 1000.0


def run_one(path, calls, record, args):
    workdir = tempfile.mkdtemp(prefix="orbalt-load-")
    ex = None
    procs = []
    try:
        ex = Exchange(path, calls, record, workdir)
        audio = os.path.join(workdir, "speech.al")
        # Ten seconds of speech-like sound: a gliding tone with a little noise, in A-law.
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "a-law", "-t", "raw", audio,
                        "synth", "10", "sine", "200-1800", "synth", "10", "pinknoise", "amod", "10", "0.9",
                        "vol", "0.5"], check=True)
        server = f"127.0.0.1:{ex.sip_port}"
        # The answering phones: one SIPp for every few hundred, each with its own echo port.
        groups = [list(range(i, min(calls, i + PER_CALLEE_SIPP))) for i in range(0, calls, PER_CALLEE_SIPP)]
        for g, members in enumerate(groups):
            fields = os.path.join(workdir, f"callees{g}.csv")
            with open(fields, "w") as f:
                f.write("SEQUENTIAL\n")
                for n in members:
                    f.write(f"{FIRST_CALLEE + n};[authentication username={FIRST_CALLEE + n} password={PASSWORD}]\n")
            procs.append(sipp([server, "-sf", os.path.join(HERE, "register.xml"), "-oocsf",
                               os.path.join(HERE, "answer.xml"), "-inf", fields, "-i", "127.0.0.1",
                               "-mi", "127.0.0.1", "-p", str(free_port()), "-mp", str(free_port()),
                               "-rtp_echo", "-rtp_buffsize", "4194304", "-m", str(len(members)),
                               "-l", str(len(members)), "-r", "200", "-max_socket", "100000"],
                              workdir, f"callee{g}"))
        ex.wait_online(calls, 60 + calls / 50)
        time.sleep(2)
        ex.drain()
        cpu_idle, rss_idle = cpu_seconds(ex.proc.pid), rss_kb(ex.proc.pid)

        rate = args.rate
        ramp = calls / rate
        hold_ms = int((ramp + args.settle + args.window + 3) * 1000)
        with open(os.path.join(HERE, "call.xml")) as f:
            scenario = f.read().replace("[audio]", audio).replace("[hold]", str(hold_ms))
        call_xml = os.path.join(workdir, "call.xml")
        with open(call_xml, "w") as f:
            f.write(scenario)
        callees = os.path.join(workdir, "callees.csv")
        with open(callees, "w") as f:
            f.write("SEQUENTIAL\n")
            for n in range(calls):
                f.write(f"{FIRST_CALLEE + n}\n")
        caller = sipp([server, "-sf", call_xml, "-inf", callees, "-s", CALLER, "-au", CALLER, "-ap", PASSWORD,
                       "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p", str(free_port()), "-m", str(calls),
                       "-l", str(calls), "-r", str(rate), "-rtp_buffsize", "4194304", "-max_socket", "100000"],
                      workdir, "caller")
        procs.append(caller)
        t_start = time.time()
        while time.time() < t_start + ramp + args.settle:
            ex._read(0.2)
        p0 = sipp_counts(procs, workdir)
        s0, c0, w0 = ex.media_stats(), cpu_seconds(ex.proc.pid), time.time()
        d0 = udp_drops(ex.proc.pid)
        rss_peak = 0
        while time.time() < w0 + args.window:
            ex._read(0.5)
            rss_peak = max(rss_peak, rss_kb(ex.proc.pid))
        s1, c1, w1 = ex.media_stats(), cpu_seconds(ex.proc.pid), time.time()
        d1 = udp_drops(ex.proc.pid)
        p1 = sipp_counts(procs, workdir)
        caller.wait(timeout=hold_ms / 1000 + ramp + 120)
        rows = stat_rows(os.path.join(workdir, "caller.csv"))
        last = rows[-1] if rows else {}
        cpu = (c1 - c0) / (w1 - w0)
        hist = {int(k): s1["late_us"].get(k, 0) - s0["late_us"].get(k, 0) for k in s1["late_us"]}
        hist = {k: v for k, v in hist.items() if v > 0}
        recv = s1["received"] - s0["received"]
        sent = s1["sent"] - s0["sent"]
        expected = 2 * calls * TICK_HZ * (w1 - w0)  # a packet every tick from each leg's phone
        res = {
            "calls": calls,
            "record": record,
            "ok": int(stat_field(last, "SuccessfulCall(C)")),
            "failed": int(stat_field(last, "FailedCall(C)")),
            "cpu_pct": round(100 * cpu, 1),
            "cpu_pct_per_call": round(100 * cpu / calls, 4),
            "calls_per_core": round(calls / cpu) if cpu > 0 else None,
            "rss_idle_mb": round(rss_idle / 1024, 1),
            "kb_per_call": round((rss_peak - rss_idle) / calls, 1),
            "ex_received": recv,
            "ex_sent": sent,
            "ex_expected": round(expected),
            "ex_send_errors": s1["send_errors"] - s0["send_errors"],
            "ex_socket_drops": d1 - d0,
            "late_p99_ms": percentile(hist, 0.99),
            "late_window_worst_ms": max(hist) / 1000 if hist else 0,
            "late_worst_ms": s1["late_worst_us"] / 1000,
            "ex_short_frames": s1["short_frames"] - s0["short_frames"],
            "sipp_sent": p1[0] - p0[0],
            "sipp_echoed": p1[1] - p0[1],
            "load": loadavg(),
        }
        res["cpu_idle_s"] = round(c0 - cpu_idle, 1)
        return res
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGINT)
        for p in procs:
            try:
                p.wait(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
        if ex is not None and ex.proc.poll() is None:
            ex.stop()
        if args.keep:
            print(f"  kept {workdir}", file=sys.stderr)
        else:
            shutil.rmtree(workdir, ignore_errors=True)


def carried(r):
    return r["failed"] == 0 and r["ok"] == r["calls"] and r["late_p99_ms"] < 2 and \
        r["ex_socket_drops"] == 0 and \
        r["ex_short_frames"] <= r["ex_expected"] / 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orbalt", action="append", required=True, help="NAME=PATH of a Release orbalt")
    ap.add_argument("--calls", default="100,500,1000,2000")
    ap.add_argument("--record", default="off,on", help="off, on, or off,on")
    ap.add_argument("--max", action="store_true", help="also look for the most calls carried")
    ap.add_argument("--rate", type=float, default=100, help="new calls a second")
    ap.add_argument("--settle", type=float, default=5, help="seconds after the last call before measuring")
    ap.add_argument("--window", type=float, default=20, help="seconds measured")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folders")
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()
    for tool in ("sipp", "sox"):
        if shutil.which(tool) is None:
            sys.exit(f"нужен {tool}: scripts/setup.sh")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    programs = [o.split("=", 1) for o in args.orbalt]
    results = []
    for record in [r == "on" for r in args.record.split(",")]:
        for calls in [int(c) for c in args.calls.split(",")]:
            # Side by side: every program at this size before the next size.
            for name, path in programs:
                print(f"{name}: {calls} calls, recording {'on' if record else 'off'} (load {loadavg()})",
                      file=sys.stderr, flush=True)
                try:
                    r = run_one(path, calls, record, args)
                except Exception as e:  # a failed size is reported and the run goes on
                    r = {"calls": calls, "record": record, "error": str(e)}
                r["program"] = name
                print("  " + json.dumps(r, ensure_ascii=False), file=sys.stderr, flush=True)
                results.append(r)
        if args.max:
            for name, path in programs:
                lo, hi = 0, None
                n = max(int(c) for c in args.calls.split(","))
                while hi is None or hi - lo > max(100, lo // 10):
                    print(f"{name}: most calls, trying {n}", file=sys.stderr, flush=True)
                    try:
                        r = run_one(path, n, record, args)
                        ok = "error" not in r and carried(r)
                    except Exception as e:
                        r, ok = {"calls": n, "record": record, "error": str(e)}, False
                    r["program"], r["search"] = name, True
                    print("  " + json.dumps(r, ensure_ascii=False), file=sys.stderr, flush=True)
                    results.append(r)
                    if ok:
                        lo = n
                    else:
                        hi = n
                    n = lo * 2 if hi is None else (lo + hi) // 2
                results.append({"program": name, "record": record, "most_calls": lo})
                print(f"{name}: most calls carried {lo}", file=sys.stderr, flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, ensure_ascii=False, indent=1)
    cols = ["program", "calls", "record", "ok", "failed", "cpu_pct", "calls_per_core", "kb_per_call",
            "sipp_sent", "sipp_echoed", "ex_received", "ex_expected", "ex_short_frames", "ex_socket_drops", "late_p99_ms", "late_window_worst_ms"]
    print("\t".join(cols))
    for r in results:
        print("\t".join(str(r.get(c, "")) for c in cols))


if __name__ == "__main__":
    main()
