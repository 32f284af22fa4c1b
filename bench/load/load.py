#!/usr/bin/env python3
"""The whole exchange under bridged calls, end to end on this machine.

For every exchange program given (--orbalt NAME=PATH, several for a side-by-side run), every
number of calls (--calls) and with recording off and on (--record): the program started on a
fresh temporary data folder (its own machine secret, free ports, no modems), set up through its
own HTTP API as the panel does it (the first administrator, the calling extension 101 and one
callee extension per call, recording of internal calls on or off), SIPp registering the callees
(waited for in the panel's state) and answering every call with an RTP echo, and more SIPps (one
for every thousand calls) calling them all with G.711 A-law audio both ways. Over the middle of
the calls it measures:

- the exchange's CPU (one core = 100 %) and per call, and calls per core;
- its memory (resident) per call, against the same exchange idle with the phones registered;
- packets: sent by the calling SIPps against those echoed by the answering ones, the exchange's
  own counts (datagrams received and sent by its media threads) and its RTP sockets' receive
  drops, and the receive drops of the answering SIPps' echo sockets (lost at the load generator);
- what the SIPps themselves cost this machine (their CPU together), since they share it;
- the media clock's lateness behind its deadlines, p99 and worst (100 us steps).

The exchange's own counts and the lateness come from the "media-stats" line that a program
built with it prints on SIGUSR1; a program without it (found by that text in the executable:
the signal would end it) is measured from the outside only, its figures shown as "—".

NAME=PATH,cpus=0-3,media_loops=4 binds a program to those processors (as taskset -c does) and
gives it that many media loops; SIPp then runs on the processors no program is bound to
(--sipp-cpus to choose them). --max also looks for the most calls carried with no failed call,
no dropped datagram and p99 under 2 ms.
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
import threading
import time
import tty
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
CALLER = "101"
FIRST_CALLEE = 1000
PASSWORD = "load-pass-1"
ADMIN_PASSWORD = "load-admin-1"
RTP_MIN = 20000
PER_CALLEE_SIPP = 250  # callees per answering SIPp: one echo thread and socket each
PER_CALLER_SIPP = 1000  # calls per calling SIPp: one thread does all of its signalling
TICK_HZ = 50


def free_port(kind=socket.SOCK_DGRAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_list(text):
    """A processor list as taskset -c takes it (0-3,6) as a set of numbers."""
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def pinned(cpus):
    """What a child runs before its program: bound to `cpus` as taskset binds it (None: anywhere)."""
    if not cpus:
        return None
    return lambda: os.sched_setaffinity(0, cpus)


def prints_media_stats(path):
    """Whether the program was built with the media figures: one without them would end on the
    SIGUSR1 that asks for them."""
    with open(path, "rb") as f:
        return b"media-stats {" in f.read()


class Program:
    """An exchange program of the run: NAME=PATH[,cpus=LIST][,media_loops=N]."""

    def __init__(self, spec):
        name, _, rest = spec.partition("=")
        parts = rest.split(",")
        self.name, self.path = name, os.path.abspath(parts[0])
        self.cpus, self.media_loops = None, None
        key = None
        for opt in parts[1:]:
            if "=" not in opt and key == "cpus":  # the list went on after a comma: cpus=0-1,4
                self.cpus |= cpu_list(opt)
                continue
            key, _, value = opt.partition("=")
            if key == "cpus":
                self.cpus = cpu_list(value)
            elif key == "media_loops":
                self.media_loops = int(value)
            else:
                sys.exit(f"--orbalt {spec}: неизвестный параметр {key}")
        if not name or not os.access(self.path, os.X_OK):
            sys.exit(f"--orbalt {spec}: нет такой программы")
        self.media_stats = prints_media_stats(self.path)

    def cores(self):
        return len(self.cpus) if self.cpus else os.cpu_count()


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
    """One exchange program on a fresh data folder of its own, set up through its HTTP API as the
    panel does, with its console read line by line."""

    def __init__(self, prog, calls, record, workdir, rtp_min=RTP_MIN):
        root = os.path.join(workdir, "exchange")
        self.dir = os.path.join(root, "data")
        os.makedirs(self.dir, mode=0o700)
        for d in ("dev", "sys"):
            os.makedirs(os.path.join(root, d))
        self.sip_port = free_port()
        self.ui_port = free_port(socket.SOCK_STREAM)
        # Below the kernel's ephemeral ports while they fit, where SIPp's own sockets never land
        # (--rtp-min moves them off the test programs' ranges when tests run beside).
        self.rtp_min = rtp_min
        self.rtp_max = self.rtp_min + 4 * calls + 400
        if self.rtp_max > 65534:
            # A shorter range would turn calls away with 503 once its ports run out, and that
            # would pass for the exchange failing under load.
            raise RuntimeError(f"порты RTP от {rtp_min} не вместят {calls} вызовов: уменьшите --rtp-min")
        # Only the ports (and the media threads asked for) go into the first, still plain
        # configuration: the program seals it at its start and fills in the rest.
        network = {"ui_port": self.ui_port, "sip_port": self.sip_port,
                   "rtp_min": self.rtp_min, "rtp_max": self.rtp_max}
        if prog.media_loops is not None:
            network["media_loops"] = prog.media_loops
        with open(os.path.join(self.dir, "config.json"), "w") as f:
            json.dump({"version": 4, "language": "ru", "network": network}, f)
        os.chmod(os.path.join(self.dir, "config.json"), 0o600)
        env = dict(os.environ, ORBALT_MEDIA_STATS="1",
                   ORBALT_MACHINE_SECRET=os.path.join(root, "machine.secret"),
                   ORBALT_DEV_ROOT=os.path.join(root, "dev"), ORBALT_SYSFS_ROOT=os.path.join(root, "sys"))
        for k in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        self.proc = subprocess.Popen([prog.path, "--data", self.dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, preexec_fn=pinned(prog.cpus))
        self.buf = b""
        self.lines = []
        self.stats = None
        self.cookie = None
        self._wait(lambda line: line.startswith("Панель управления:"), 60, "запуск")
        self.has_stats = prog.media_stats
        self.setup(calls, record)

    def api(self, method, path, body=None):
        """A request of the panel's own, as this computer's browser makes it; the decoded answer."""
        headers = {"X-Orbalt": "1"}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body, ensure_ascii=False).encode()
        if self.cookie:
            headers["Cookie"] = self.cookie
        req = urllib.request.Request(f"http://127.0.0.1:{self.ui_port}/api/{path}", data=data,
                                     headers=headers, method=method)
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                cookie = r.headers.get("Set-Cookie")
                if cookie:
                    self.cookie = cookie.split(";", 1)[0]
                text = r.read().decode()
        except urllib.error.HTTPError as e:
            raise RuntimeError(f"{method} /api/{path}: {e.code} {e.read().decode(errors='replace')}") from None
        return json.loads(text) if text else None

    def setup(self, calls, record):
        """The first administrator, then what the panel's pages save: the number range, the
        extensions (101 and the callees) and recording."""
        self.api("POST", "setup", {"login": "admin", "password": ADMIN_PASSWORD,
                                   "company": "ООО Нагрузка", "phone": "+374 10 123456"})
        self.api("PUT", "config/ext_range", {"from": 101, "to": FIRST_CALLEE + calls})
        exts = [{"number": n, "name": f"Нагрузка {n}", "password": PASSWORD, "record": True,
                 "allow_wan": False, "modems": [], "dnd": False, "mobile": "",
                 "web": {"enabled": False, "login": n}}
                for n in [CALLER] + [str(FIRST_CALLEE + i) for i in range(calls)]]
        self.api("PUT", "config/extensions", exts)
        self.api("PUT", "config/recording", {"enabled": record, "internal": record})

    def _read(self, timeout):
        """The next line of the console, or None when none came within `timeout` seconds."""
        while b"\n" not in self.buf:
            r, _, _ = select.select([self.proc.stdout], [], [], timeout)
            if not r:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                try:
                    code = self.proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    code = "?"
                raise RuntimeError(f"the exchange ended ({code}):\n" + "".join(self.lines[-20:]))
            self.buf += chunk
        raw, self.buf = self.buf.split(b"\n", 1)
        line = raw.decode(errors="replace") + "\n"
        if line.startswith("media-stats "):
            self.stats = json.loads(line[len("media-stats "):])
        else:
            self.lines.append(line)
            del self.lines[:-200]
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
        """The media threads' figures, or None from a program that has none."""
        if not self.has_stats:
            return None
        self.stats = None
        self.proc.send_signal(signal.SIGUSR1)
        self._wait(lambda line: line.startswith("media-stats "), 10, "media figures")
        return self.stats

    def online(self):
        return sum(1 for e in self.api("GET", "state")["exts"] or [] if e.get("online"))

    def wait_online(self, count, timeout):
        """Until `count` extensions are online in the panel's state (101 never registers)."""
        end = time.time() + timeout
        n = 0
        while time.time() < end:
            self.drain()
            n = self.online()
            if n >= count:
                return
            time.sleep(0.5)
        raise RuntimeError(f"only {n} of {count} phones registered")

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            while self._read(1) is not None or self.proc.poll() is None:
                pass
        except RuntimeError:
            pass
        self.proc.wait(timeout=60)


SCREEN_FIGURES = [("sent", re.compile(r"([0-9]+) Total RTP pckts sent\s+[0-9.]+ kB/s RTP OUT")),
                  ("echoed", re.compile(r"([0-9]+) Total echo RTP pckts 1st stream"))]


def read_screens(master, readings):
    """SIPp's screens as it dumps them, each figure with the moment it arrived."""
    buf = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:  # every writer has closed the terminal
            break
        if not chunk:
            break
        buf += chunk
        *lines, buf = buf.split(b"\n")
        now = time.time()
        for raw in lines:
            line = raw.decode(errors="replace")
            for kind, pattern in SCREEN_FIGURES:
                m = pattern.search(line)
                if m:
                    readings.append((now, kind, int(m.group(1))))
    os.close(master)


def sipp(args, workdir, name, cpus, figure):
    """A SIPp whose screens (SIGUSR2 dumps them) go to a terminal of this script's: into a file
    SIPp writes them in 4 KiB blocks, so that the last dump is read only after a later one, while
    a terminal gets every line at once. `figure` is the screen figure it counts ("sent" or
    "echoed")."""
    master, slave = os.openpty()
    tty.setraw(slave)
    log = open(os.path.join(workdir, name + ".out"), "w")
    p = subprocess.Popen(["sipp", "-nostdin", "-trace_err", "-trace_screen", "-screen_file", os.ttyname(slave),
                          "-trace_stat", "-fd", "1", "-stf", os.path.join(workdir, name + ".csv")] + args,
                         cwd=workdir, stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                         preexec_fn=pinned(cpus))
    p.figure, p.readings, p.tty, p.log = figure, [], slave, log.name
    p.reader = threading.Thread(target=read_screens, args=(master, p.readings), daemon=True)
    p.reader.start()
    return p


def sipp_counts(procs):
    """What each SIPp has sent (the caller) or echoed (the callees) by now: the figures of the
    screens that SIGUSR2 makes each dump."""
    asked = time.time()
    for p in procs:
        p.send_signal(signal.SIGUSR2)
    out = []
    end = asked + 30
    for p in procs:
        while True:
            got = [v for t, kind, v in list(p.readings) if t >= asked and kind == p.figure]
            if got:
                out.append((p.figure, got[0]))
                break
            if p.poll() is not None:
                raise RuntimeError(f"SIPp ended with {p.returncode}: see {p.log}")
            if time.time() > end:
                raise RuntimeError(f"SIPp dumped no screen within 30 s: see {p.log}")
            time.sleep(0.05)
    return out


def sipp_window(first, last):
    """Packets sent and echoed between two sets of counts, and the share lost on the way (within
    a few tenths of a per cent over a short window: each SIPp dumps its screen a little after the
    others)."""
    sent = sum(v1 - v0 for (kind, v0), (_, v1) in zip(first, last) if kind == "sent")
    echoed = sum(v1 - v0 for (kind, v0), (_, v1) in zip(first, last) if kind == "echoed")
    return sent, echoed, round(100 * (sent - echoed) / sent, 3) if sent > 0 else None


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


def stats_delta(s0, s1, seconds, calls):
    """The exchange's own figures over the window, or None for each when it has none."""
    if s0 is None or s1 is None:
        return {k: None for k in ("ex_received", "ex_sent", "ex_expected", "ex_send_errors", "ex_short_frames",
                                  "late_p99_ms", "late_window_worst_ms", "late_worst_ms", "media_shards")}
    hist = {int(k): s1["late_us"].get(k, 0) - s0["late_us"].get(k, 0) for k in s1["late_us"]}
    hist = {k: v for k, v in hist.items() if v > 0}
    return {
        "ex_received": s1["received"] - s0["received"],
        "ex_sent": s1["sent"] - s0["sent"],
        "ex_expected": round(2 * calls * TICK_HZ * seconds),  # a packet every tick from each leg's phone
        "ex_send_errors": s1["send_errors"] - s0["send_errors"],
        "ex_short_frames": s1["short_frames"] - s0["short_frames"],
        "late_p99_ms": percentile(hist, 0.99),
        "late_window_worst_ms": max(hist) / 1000 if hist else 0,
        "late_worst_ms": s1["late_worst_us"] / 1000,
        "media_shards": s1.get("shards"),
    }


def shares(calls, per):
    """The callee numbers in groups of at most `per`, one group for each SIPp."""
    return [range(FIRST_CALLEE + i, FIRST_CALLEE + min(calls, i + per)) for i in range(0, calls, per)]


def fields_file(path, lines):
    """A SIPp injection file whose lines are taken in order; its path."""
    with open(path, "w") as f:
        f.write("SEQUENTIAL\n")
        for line in lines:
            f.write(line + "\n")
    return path


def run_one(prog, calls, record, args):
    workdir = tempfile.mkdtemp(prefix="orbalt-load-")
    ex = None
    procs = []
    try:
        ex = Exchange(prog, calls, record, workdir, args.rtp_min)
        audio = os.path.join(workdir, "speech.al")
        # Ten seconds of speech-like sound: a gliding tone with a little noise, in A-law.
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-e", "a-law", "-t", "raw", audio,
                        "synth", "10", "sine", "200-1800", "synth", "10", "pinknoise", "amod", "10", "0.9",
                        "vol", "0.5"], check=True)
        server = f"127.0.0.1:{ex.sip_port}"
        # The answering phones: one SIPp for every few hundred, each with its own echo port.
        for g, members in enumerate(shares(calls, PER_CALLEE_SIPP)):
            fields = fields_file(os.path.join(workdir, f"callees{g}.csv"),
                                 (f"{n};[authentication username={n} password={PASSWORD}]" for n in members))
            procs.append(sipp([server, "-sf", os.path.join(HERE, "register.xml"), "-oocsf",
                               os.path.join(HERE, "answer.xml"), "-inf", fields, "-i", "127.0.0.1",
                               "-mi", "127.0.0.1", "-p", str(free_port()), "-mp", str(free_port()),
                               "-rtp_echo", "-rtp_buffsize", "4194304", "-m", str(len(members)),
                               "-l", str(len(members)), "-r", "200", "-max_socket", "100000"],
                              workdir, f"callee{g}", args.sipp_cpus, "echoed"))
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
        # The calling phone: one SIPp for every thousand calls, each dialling its own share of
        # the callees at its share of the rate (one SIPp's single signalling thread falls behind
        # at a few thousand calls).
        callers = []
        for c, members in enumerate(shares(calls, PER_CALLER_SIPP)):
            callees = fields_file(os.path.join(workdir, f"dial{c}.csv"), (str(n) for n in members))
            callers.append(sipp([server, "-sf", call_xml, "-inf", callees, "-s", CALLER, "-au", CALLER,
                                 "-ap", PASSWORD, "-i", "127.0.0.1", "-mi", "127.0.0.1", "-p", str(free_port()),
                                 "-m", str(len(members)), "-l", str(len(members)),
                                 "-r", str(rate * len(members) / calls), "-rtp_buffsize", "4194304",
                                 "-max_socket", "100000"],
                                workdir, f"caller{c}", args.sipp_cpus, "sent"))
        procs.extend(callers)
        t_start = time.time()
        while time.time() < t_start + ramp + args.settle:
            ex._read(0.2)
        p0 = sipp_counts(procs)
        s0, c0, w0 = ex.media_stats(), cpu_seconds(ex.proc.pid), time.time()
        g0 = sum(cpu_seconds(p.pid) for p in procs)
        d0 = udp_drops(ex.proc.pid)
        q0 = sum(udp_drops(p.pid) for p in procs if p not in callers)
        rss_peak = 0
        while time.time() < w0 + args.window:
            ex._read(0.5)
            rss_peak = max(rss_peak, rss_kb(ex.proc.pid))
        s1, c1, w1 = ex.media_stats(), cpu_seconds(ex.proc.pid), time.time()
        g1 = sum(cpu_seconds(p.pid) for p in procs)
        d1 = udp_drops(ex.proc.pid)
        q1 = sum(udp_drops(p.pid) for p in procs if p not in callers)
        p1 = sipp_counts(procs)
        sent, echoed, lost = sipp_window(p0, p1)
        for caller in callers:
            caller.wait(timeout=hold_ms / 1000 + ramp + 120)
        ends = [rows[-1] if rows else {} for rows in
                (stat_rows(os.path.join(workdir, f"caller{c}.csv")) for c in range(len(callers)))]
        cpu = (c1 - c0) / (w1 - w0)
        res = {
            "calls": calls,
            "record": record,
            "cores": prog.cores(),
            "ok": sum(int(stat_field(last, "SuccessfulCall(C)")) for last in ends),
            "failed": sum(int(stat_field(last, "FailedCall(C)")) for last in ends),
            "cpu_pct": round(100 * cpu, 1),
            "cpu_pct_per_call": round(100 * cpu / calls, 4),
            "calls_per_core": round(calls / cpu) if cpu > 0 else None,
            # What the phones cost this machine: every SIPp, calling and answering, together.
            "sipp_cpu_pct": round(100 * (g1 - g0) / (w1 - w0), 1),
            "rss_idle_mb": round(rss_idle / 1024, 1),
            "kb_per_call": round((rss_peak - rss_idle) / calls, 1),
            "ex_socket_drops": d1 - d0,
            # Sent by the caller and not echoed by a callee: what the exchange lost on the way to
            # the callees (both counts are taken while the audio flows, so what is on the way at
            # the two moments cancels out).
            "sipp_sent": sent,
            "sipp_echoed": echoed,
            "sipp_lost_pct": lost,
            # Datagrams the answering phones' sockets dropped: lost at the load generator, not on
            # the way through the exchange. (The calling SIPps never read what comes back to them.)
            "sipp_socket_drops": q1 - q0,
            "load": loadavg(),
        }
        res.update(stats_delta(s0, s1, w1 - w0, calls))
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
                p.wait()
            os.close(p.tty)
        clean_up(ex, workdir, args.keep)


def clean_up(ex, workdir, keep):
    """The exchange stopped and its temporary folder removed (or kept and named)."""
    if ex is not None and ex.proc.poll() is None:
        ex.stop()
    if keep:
        print(f"  kept {workdir}", file=sys.stderr)
    else:
        shutil.rmtree(workdir, ignore_errors=True)


def carried(r):
    """No call failed, no datagram dropped by the exchange, and (where the program tells) the
    clock in time and hardly a short frame. A datagram an answering SIPp dropped never comes
    back, and the other leg's frame it would have filled goes out short: those are the load
    generator's, not the exchange's."""
    if r["failed"] != 0 or r["ok"] != r["calls"] or r["ex_socket_drops"] != 0:
        return False
    if r["late_p99_ms"] is not None and r["late_p99_ms"] >= 2:
        return False
    if r["ex_short_frames"] is None:
        return True
    return r["ex_short_frames"] - r["sipp_socket_drops"] <= r["ex_expected"] / 1000


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orbalt", action="append", required=True,
                    help="NAME=PATH[,cpus=LIST][,media_loops=N] of a Release orbalt: the processors it is "
                         "bound to (as taskset -c LIST) and the media loops it is set up with")
    ap.add_argument("--sipp-cpus", help="processors for SIPp (default: those no program is bound to)")
    ap.add_argument("--calls", default="100,500,1000,2000")
    ap.add_argument("--record", default="off,on", help="off, on, or off,on")
    ap.add_argument("--max", action="store_true", help="also look for the most calls carried")
    ap.add_argument("--rate", type=float, default=100, help="new calls a second")
    ap.add_argument("--settle", type=float, default=5, help="seconds after the last call before measuring")
    ap.add_argument("--window", type=float, default=20, help="seconds measured")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folders")
    ap.add_argument("--rtp-min", type=int, default=RTP_MIN,
                    help="the exchange's first RTP port (the test programs take 6000-32599)")
    ap.add_argument("--json", help="also write the results here")
    args = ap.parse_args()
    for tool in ("sipp", "sox"):
        if shutil.which(tool) is None:
            sys.exit(f"нужен {tool}: scripts/setup.sh")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    programs = [Program(o) for o in args.orbalt]
    if args.sipp_cpus:
        args.sipp_cpus = cpu_list(args.sipp_cpus)
    else:
        taken = set().union(*(p.cpus or set() for p in programs))
        args.sipp_cpus = (os.sched_getaffinity(0) - taken) if taken else None
        if args.sipp_cpus is not None and not args.sipp_cpus:
            sys.exit("для SIPp не осталось процессоров: --sipp-cpus")
    results = []
    for record in [r == "on" for r in args.record.split(",")]:
        for calls in [int(c) for c in args.calls.split(",")]:
            # Side by side: every program at this size before the next size.
            for prog in programs:
                name = prog.name
                print(f"{name}: {calls} calls, recording {'on' if record else 'off'} (load {loadavg()})",
                      file=sys.stderr, flush=True)
                try:
                    r = run_one(prog, calls, record, args)
                except Exception as e:  # a failed size is reported and the run goes on
                    r = {"calls": calls, "record": record, "error": str(e)}
                r["program"] = name
                print("  " + json.dumps(r, ensure_ascii=False), file=sys.stderr, flush=True)
                results.append(r)
        if args.max:
            for prog in programs:
                name = prog.name
                lo, hi = 0, None
                n = max(int(c) for c in args.calls.split(","))
                while hi is None or hi - lo > max(100, lo // 10):
                    print(f"{name}: most calls, trying {n}", file=sys.stderr, flush=True)
                    try:
                        r = run_one(prog, n, record, args)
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
    cols = ["program", "cores", "calls", "record", "ok", "failed", "cpu_pct", "calls_per_core", "kb_per_call", "sipp_cpu_pct",
            "sipp_sent", "sipp_echoed", "sipp_lost_pct", "sipp_socket_drops", "ex_received", "ex_expected", "ex_short_frames", "ex_socket_drops",
            "late_p99_ms", "late_window_worst_ms", "error"]
    print("\t".join(cols))
    for r in results:
        # "—": a figure the program does not give (no media figures from it); empty: none measured.
        # An error's first line only: the console lines after it are in the JSON.
        print("\t".join("—" if c in r and r[c] is None else str(r.get(c, "")).split("\n", 1)[0] for c in cols))


if __name__ == "__main__":
    main()
