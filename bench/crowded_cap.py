#!/usr/bin/env python3
"""Client of bench/crowded_cap.sh: a handful of addresses fill the server's connection cap while
another address opens new connections (Python 3 standard library only).

BENCH_ADDRS addresses (127.0.0.2 on) each hold BENCH_PER (512) connections of one shape, every
connection reopened as soon as the server ends it:
  idle        connections that send nothing
  requests    keep-alive connections sending GET /api/health every BENCH_EVERY (20) s
  long-polls  keep-alive connections each with a long poll (wait=30) of a project outstanding,
              sent again when answered
  websockets  user websockets (/api/ws) that answer pings, spread over accounts below the 64 per
              account

Probes for BENCH_HOLD (45) s once the crowd is in place: from 127.0.0.100 a new connection every
0.25 s with `GET /api/me` (target: >= 95 % answered within 1 s), and `zd-revev healthcheck` from
127.0.0.1 every 5 s (target: exit 0 every time). Reported besides: what the crowd's clients saw of
their connections ended by the server.

With BENCH_LOCAL_HELD (0) the server's own address 127.0.0.1 first opens that many keep-alive
connections (one GET /api/health each, then idle), and BENCH_PROBE_FROM (127.0.0.100) names the
address the new connections come from: 127.0.0.1 then probes from an address that holds more than
its part of the cap, as a server's own health check would.

Usage: crowded_cap.py SHAPE ADDRESSES HOST:PORT SERVER_PID EXE

The health check's room (shapes room-local and room-proxy), where the server's own machine holds
connections that would be refused, as a local client or a proxy on it may:
  room-local SQUAT   no proxy: 127.0.0.1 holds BENCH_LOCAL_POLLS (20) long polls of its own account
                     (busy, never idle), then BENCH_ROOM_ADDRS (256) addresses fill the cap with
                     BENCH_PER (16) idle connections each, then 127.0.0.1 holds SQUAT connections
                     ("silent:8": sending nothing; "trickle:12": sending `GET /api/health HTTP/1.1`
                     and a header a byte every 0.5 s; "none"), each reopened as soon as it is closed;
                     `zd-revev healthcheck` every BENCH_CHECK_EVERY (2) s for BENCH_HOLD s.
  room-proxy PHASES  behind a proxy on this machine (the server started with trust_proxy and an
                     open-files limit of 1 024, so a cap of 256): BENCH_PROXY_POLLS (256) long polls
                     forwarded for 64 addresses fill the cap, then each phase of PHASES (default
                     quiet,hammer,silent) runs BENCH_HOLD s with `zd-revev healthcheck` every
                     BENCH_CHECK_EVERY s: quiet; hammer: BENCH_HAMMER (32) threads opening new
                     connections from 127.0.0.1 as fast as they can, each `GET /api/me` forwarded
                     for one of 256 addresses (users retrying at the cap); silent: 8 connections from
                     127.0.0.1 that send nothing, each reopened as soon as it is closed.
Target for both: >= 90 % of the health checks exit 0 in each shape or phase.
"""
import os
import random
import select
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from bench_common import expect, log, pct, probe, request, verdict

HOST = "127.0.0.1"
OTHER = os.environ.get("BENCH_PROBE_FROM", "127.0.0.100")
LOCAL_HELD = int(os.environ.get("BENCH_LOCAL_HELD", "0"))
PER = int(os.environ.get("BENCH_PER", "512"))
HOLD = float(os.environ.get("BENCH_HOLD", "45"))
EVERY = float(os.environ.get("BENCH_EVERY", "20"))
PASSWORD = "correct horse battery staple 42"
PROBE_EVERY = 0.25
PROBE_LIMIT = 1.0
WS_PER_ACCOUNT = 48
# A health request's first line and a header, a byte at a time, never ended.
TRICKLE = b"GET /api/health HTTP/1.1\r\nX-Padding: " + b"p" * 4000
TRICKLE_EVERY = 0.5


def register(port, name):
    return expect(port, "POST", "/api/auth/register", body={"username": name, "password": PASSWORD}, status=201)["access_token"]


def answer_end(buf):
    """Bytes of the first whole answer in buf (head and Content-Length body), or 0."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        return 0
    length = 0
    for line in buf[:end].split(b"\r\n")[1:]:
        k, _, v = line.partition(b":")
        if k.strip().lower() == b"content-length":
            length = int(v)
    return end + 4 + length if len(buf) >= end + 4 + length else 0


def masked(opcode, payload):
    key = os.urandom(4)
    body = bytes(b ^ key[i % 4] for i, b in enumerate(payload))
    return bytes([0x80 | opcode, 0x80 | len(payload)]) + key + body


class Crowd(threading.Thread):
    """Keeps PER connections of `shape` open from each address, each reopened when ended."""

    def __init__(self, port, shape, addrs, setup, per=None, reopen=True):
        super().__init__(daemon=True)
        self.port, self.shape, self.addrs, self.setup = port, shape, addrs, setup
        self.per = PER if per is None else per
        self.reopen = reopen
        self.count = 0
        self.ep = select.epoll()
        self.conns = {}  # fd -> dict
        self.halt = threading.Event()
        self.ready = threading.Event()
        self.stats = {"opened": 0, "failed": 0, "closed idle": 0, "refused 503": {}, "polls answered": 0,
                      "polls answered early": 0, "ws closes": {}, "ws dropped": 0, "answers": 0}
        self.accounts = {}  # account index -> open websockets
        self.lock = threading.Lock()

    def first_bytes(self, c):
        if self.shape == "requests":
            c["next"] = time.monotonic() + EVERY
            return b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n"
        if self.shape == "long-polls":
            c["sent"] = time.monotonic()
            c["poll"] = self.setup["poll"]
            if "forward" in self.setup:
                # Behind a proxy: each connection forwarded for one of the addresses.
                c["poll"] = self.setup["forward"](self.count)
            return c["poll"]
        if self.shape == "trickle":
            c["next"], c["at"] = time.monotonic() + TRICKLE_EVERY, 1
            return TRICKLE[:1]
        if self.shape == "websockets":
            k = min(range(len(self.setup["tokens"])), key=lambda i: self.accounts.get(i, 0))
            self.accounts[k] = self.accounts.get(k, 0) + 1
            c["account"] = k
            try:
                ticket = expect(self.port, "POST", "/api/ws-ticket", self.setup["tokens"][k])["ticket"]
            except (OSError, SystemExit):
                return None
            return (f"GET /api/ws?ticket={ticket} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode()
        return b""

    def open_one(self, addr):
        c = {"addr": addr, "buf": b"", "upgraded": False, "next": None, "opened": time.monotonic()}
        try:
            first = self.first_bytes(c)
            if first is None:
                raise OSError("no ticket")
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((addr, 0))
            s.connect((HOST, self.port))
            if first:
                s.sendall(first)
            s.setblocking(False)
        except OSError:
            self.stats["failed"] += 1
            self.release(c)
            return False
        c["sock"] = s
        self.stats["opened"] += 1
        self.count += 1
        self.conns[s.fileno()] = c
        self.ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
        return True

    def release(self, c):
        if "account" in c:
            self.accounts[c["account"]] -= 1
            del c["account"]

    def end(self, fd):
        c = self.conns.pop(fd)
        buf = c["buf"]
        if buf.startswith(b"HTTP/1.1 503"):
            msg = buf.split(b'"message":"', 1)[-1].split(b'"', 1)[0].decode(errors="replace")
            self.stats["refused 503"][msg] = self.stats["refused 503"].get(msg, 0) + 1
        elif self.shape in ("idle", "requests", "trickle") and not buf:
            self.stats["closed idle"] += 1
        elif self.shape == "websockets" and c["upgraded"]:
            self.stats["ws dropped"] += 1
        try:
            self.ep.unregister(fd)
        except OSError:
            pass
        c["sock"].close()
        self.release(c)
        # A crowd that keeps its places only replaces connections that the idle limit ended.
        if self.reopen == "aged" and time.monotonic() - c["opened"] < 20.0:
            return None
        return c["addr"]

    def on_data(self, fd, c):
        if self.shape == "websockets":
            if not c["upgraded"]:
                end = c["buf"].find(b"\r\n\r\n")
                if end < 0:
                    return True
                if not c["buf"].startswith(b"HTTP/1.1 101"):
                    return False
                c["upgraded"] = True
                c["buf"] = c["buf"][end + 4:]
            while len(c["buf"]) >= 2:
                op, n = c["buf"][0] & 0x0F, c["buf"][1] & 0x7F
                at = 2
                if n == 126:
                    if len(c["buf"]) < 4:
                        return True
                    n, at = struct.unpack(">H", c["buf"][2:4])[0], 4
                elif n == 127:
                    if len(c["buf"]) < 10:
                        return True
                    n, at = struct.unpack(">Q", c["buf"][2:10])[0], 10
                if len(c["buf"]) < at + n:
                    return True
                payload, c["buf"] = c["buf"][at:at + n], c["buf"][at + n:]
                if op == 0x9:
                    c["sock"].send(masked(0xA, payload))
                elif op == 0x8:
                    code = struct.unpack(">H", payload[:2])[0] if len(payload) >= 2 else None
                    self.stats["ws closes"][code] = self.stats["ws closes"].get(code, 0) + 1
                    try:
                        c["sock"].send(masked(0x8, payload[:2]))
                    except OSError:
                        pass
                    c["upgraded"] = False
                    c["buf"] = b""
                    return False
            return True
        # HTTP: whole answers are taken off the buffer; a long poll is sent again.
        while True:
            n = answer_end(c["buf"])
            if not n:
                return True
            answer, c["buf"] = c["buf"][:n], c["buf"][n:]
            if answer.startswith(b"HTTP/1.1 503"):
                c["buf"] = answer
                return False
            self.stats["answers"] += 1
            if self.shape == "long-polls":
                self.stats["polls answered"] += 1
                if time.monotonic() - c["sent"] < 25.0:
                    self.stats["polls answered early"] += 1
                if b"Connection: close" in answer:
                    return True  # the server closes it next
                c["sent"] = time.monotonic()
                c["sock"].send(c["poll"])

    def run(self):
        for i in range(self.per):
            for a in self.addrs:
                if self.halt.is_set():
                    return
                self.open_one(a)
        self.ready.set()
        while not self.halt.is_set():
            reopen = []
            for fd, _ in self.ep.poll(0.05):
                c = self.conns.get(fd)
                if c is None:
                    continue
                try:
                    data = c["sock"].recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                keep = False
                if data:
                    c["buf"] += data
                    try:
                        keep = self.on_data(fd, c)
                    except OSError:
                        keep = False
                if not keep:
                    reopen.append(self.end(fd))
            now = time.monotonic()
            if self.shape == "requests":
                for c in list(self.conns.values()):
                    if c["next"] is not None and now >= c["next"]:
                        try:
                            c["sock"].send(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
                        except OSError:
                            pass
                        c["next"] = now + EVERY
            if self.shape == "trickle":
                for c in list(self.conns.values()):
                    if now >= c["next"]:
                        try:
                            c["sock"].send(TRICKLE[c["at"] % len(TRICKLE):][:1])
                        except OSError:
                            pass
                        c["at"] += 1
                        c["next"] = now + TRICKLE_EVERY
            if self.reopen:
                for a in reopen:
                    if a:
                        self.open_one(a)

    def stop(self):
        self.halt.set()
        self.join()
        for c in self.conns.values():
            c["sock"].close()


def server_conns(port):
    """Established connections to the server's port by client address."""
    out = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote = fields[1].split(":"), fields[2].split(":")
            if int(local[1], 16) == port and fields[3] == "01":
                ip = ".".join(str(int(remote[0][i:i + 2], 16)) for i in (6, 4, 2, 0))
                out[ip] = out.get(ip, 0) + 1
    return out


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def poll_request(pid, rev, token, forwarded=None):
    head = f"GET /api/projects/{pid}/ops?since={rev}&wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
    if forwarded:
        head += f"X-Forwarded-For: {forwarded}\r\n"
    return (head + "\r\n").encode()


def poll_setup(port):
    token = register(port, "poller")
    tid = expect(port, "GET", "/api/teams", token)[0]["id"]
    pid = expect(port, "POST", f"/api/teams/{tid}/projects", token, {"name": "P", "snapshot": {}}, status=201)["id"]
    rev = expect(port, "GET", f"/api/projects/{pid}", token)["meta"]["rev"]
    return pid, rev, token


def health_checks(exe, port, hold, every):
    """`exe healthcheck` every `every` s for `hold` s: [(exit status, seconds, output)]."""
    out = []
    end = time.monotonic() + hold
    while time.monotonic() < end:
        t = time.monotonic()
        r = subprocess.run([exe, "healthcheck", "--url", f"http://127.0.0.1:{port}"], capture_output=True, text=True,
                           timeout=30)
        out.append((r.returncode, time.monotonic() - t, (r.stdout + r.stderr).strip()))
        time.sleep(max(0.0, every - (time.monotonic() - t)))
    return out


def report_checks(what, checks):
    ok = sum(1 for rc, _, _ in checks if rc == 0)
    share = 100.0 * ok / max(1, len(checks))
    took = [dt for _, dt, _ in checks]
    print(f"  {what}: zd-revev healthcheck {ok} of {len(checks)} exit 0 ({share:.0f} %), p50 {pct(took, 50) * 1000:.0f} ms, "
          f"max {max(took) * 1000:.0f} ms   (target >= 90 %) {verdict(checks and share >= 90.0)}", flush=True)
    fails = {}
    for rc, _, text in checks:
        if rc != 0:
            fails[text] = fails.get(text, 0) + 1
    for text, k in fails.items():
        print(f"    {k} x exit 1: {text}", flush=True)


def squatters(port, what):
    """127.0.0.1's connections that hold the room: "silent:N", "trickle:N" or "none"."""
    kind, _, n = what.partition(":")
    if kind == "none":
        return None
    if kind not in ("silent", "trickle"):
        raise SystemExit(f"unknown squatters {what}")
    return Crowd(port, "idle" if kind == "silent" else "trickle", [HOST], {}, per=int(n))


def room_local(squat, port, server_pid, exe):
    hold = float(os.environ.get("BENCH_HOLD", "30"))
    every = float(os.environ.get("BENCH_CHECK_EVERY", "2"))
    n_addrs = int(os.environ.get("BENCH_ROOM_ADDRS", "256"))
    n_polls = int(os.environ.get("BENCH_LOCAL_POLLS", "20"))
    pid, rev, token = poll_setup(port)
    polls = Crowd(port, "long-polls", [HOST], {"poll": poll_request(pid, rev, token)}, per=n_polls)
    polls.start()
    polls.ready.wait(60)
    time.sleep(1.0)
    addrs = [f"127.0.{(2 + i) // 256}.{(2 + i) % 256}" for i in range(n_addrs)]
    crowd = Crowd(port, "idle", addrs, {}, reopen="aged")
    crowd.start()
    crowd.ready.wait(600)
    time.sleep(2.0)
    squat_crowd = squatters(port, squat)
    if squat_crowd:
        squat_crowd.start()
        squat_crowd.ready.wait(60)
    time.sleep(1.0)
    held = server_conns(port)
    log(f"room-local {squat}: in place, server holds {sum(held.values())} connections, 127.0.0.1 {held.get(HOST, 0)}")
    checks = health_checks(exe, port, hold, every)
    held = server_conns(port)
    rss = rss_mb(server_pid)
    for c in (squat_crowd, crowd, polls):
        if c:
            c.stop()
    print(f"room-local, {n_addrs} addresses x {crowd.per} idle, 127.0.0.1: {n_polls} long polls and squatters {squat}: "
          f"connections at the end {sum(held.values())} (127.0.0.1 {held.get(HOST, 0)}); server RSS {rss:.0f} MB", flush=True)
    report_checks(f"squatters {squat}", checks)
    if squat_crowd:
        st = squat_crowd.stats
        refused = ", ".join(f"{v} x {k!r}" for k, v in st["refused 503"].items()) or "none"
        print(f"  squatters: opened {st['opened']} (failed {st['failed']}), closed with nothing sent {st['closed idle']}, "
              f"503: {refused}", flush=True)
    st = polls.stats
    print(f"  127.0.0.1's long polls: answered {st['polls answered']} (before 25 s: {st['polls answered early']}), "
          f"reopened {st['opened'] - n_polls}", flush=True)


class Hammer:
    """Threads opening new connections from 127.0.0.1 as fast as they can, each `GET /api/me`
    forwarded for one of 256 addresses, as users retrying at the cap behind a proxy."""

    def __init__(self, port, threads):
        self.port, self.halt = port, threading.Event()
        self.statuses, self.lock = {}, threading.Lock()
        self.threads = [threading.Thread(target=self.run, args=(i,), daemon=True) for i in range(threads)]

    def run(self, k):
        rnd = random.Random(k)
        seen = {}
        while not self.halt.is_set():
            head = (f"GET /api/me HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.{rnd.randrange(256)}\r\n"
                    "Connection: close\r\n\r\n").encode()
            try:
                with socket.create_connection((HOST, self.port), timeout=5) as s:
                    s.sendall(head)
                    got = b""
                    while True:
                        d = s.recv(4096)
                        if not d:
                            break
                        got += d
                status = got.split(b" ", 2)[1].decode() if got.startswith(b"HTTP/1.") else "none"
            except OSError as e:
                status = type(e).__name__
            seen[status] = seen.get(status, 0) + 1
        with self.lock:
            for k2, v in seen.items():
                self.statuses[k2] = self.statuses.get(k2, 0) + v

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.halt.set()
        for t in self.threads:
            t.join()


def room_proxy(phases, port, server_pid, exe):
    hold = float(os.environ.get("BENCH_HOLD", "20"))
    every = float(os.environ.get("BENCH_CHECK_EVERY", "1"))
    n_polls = int(os.environ.get("BENCH_PROXY_POLLS", "256"))
    pid, rev, token = poll_setup(port)
    setup = {"poll": b"", "forward": lambda i: poll_request(pid, rev, token, f"203.0.113.{1 + i % 64}")}
    polls = Crowd(port, "long-polls", [HOST], setup, per=n_polls)
    polls.start()
    polls.ready.wait(60)
    time.sleep(2.0)
    held = server_conns(port)
    print(f"room-proxy: {n_polls} long polls forwarded for 64 addresses; server holds {held.get(HOST, 0)} connections "
          f"from 127.0.0.1", flush=True)
    for phase in phases.split(","):
        t0 = time.monotonic()
        extra, note = None, ""
        if phase == "hammer":
            extra = Hammer(port, int(os.environ.get("BENCH_HAMMER", "32")))
        elif phase == "silent":
            extra = Crowd(port, "idle", [HOST], {}, per=8)
        elif phase != "quiet":
            raise SystemExit(f"unknown phase {phase}")
        if extra:
            extra.start()
            if isinstance(extra, Crowd):
                extra.ready.wait(60)
            time.sleep(1.0)
        checks = health_checks(exe, port, hold, every)
        if extra:
            extra.stop()
            if isinstance(extra, Hammer):
                total = sum(extra.statuses.values())
                note = (f"; the users' connections: {total} ({total / (time.monotonic() - t0):.0f} a second), by status "
                        + ", ".join(f"{k} {v}" for k, v in sorted(extra.statuses.items())))
            else:
                st = extra.stats
                note = (f"; silent connections opened {st['opened']}, 503: "
                        + (", ".join(f"{v} x {k!r}" for k, v in st["refused 503"].items()) or "none"))
        report_checks(f"{phase}{note}; load average {os.getloadavg()[0]:.1f}", checks)
        time.sleep(1.0)
    held = server_conns(port)
    st = polls.stats
    print(f"  long polls: answered {st['polls answered']} (before 25 s: {st['polls answered early']}), reopened "
          f"{st['opened'] - n_polls}, held at the end {held.get(HOST, 0)}; server RSS {rss_mb(server_pid):.0f} MB", flush=True)
    polls.stop()


def main():
    if len(sys.argv) != 6:
        raise SystemExit(__doc__)
    if sys.argv[1] in ("room-local", "room-proxy"):
        port, server_pid, exe = int(sys.argv[3].rsplit(":", 1)[1]), int(sys.argv[4]), sys.argv[5]
        (room_local if sys.argv[1] == "room-local" else room_proxy)(sys.argv[2], port, server_pid, exe)
        return
    shape, n, port, server_pid, exe = sys.argv[1], int(sys.argv[2]), int(sys.argv[3].rsplit(":", 1)[1]), int(sys.argv[4]), sys.argv[5]
    addrs = [f"127.0.0.{2 + i}" for i in range(n)]
    setup = {}
    t0 = time.monotonic()
    if shape == "long-polls":
        token = register(port, "poller")
        tid = expect(port, "GET", "/api/teams", token)[0]["id"]
        pid = expect(port, "POST", f"/api/teams/{tid}/projects", token, {"name": "P", "snapshot": {}}, status=201)["id"]
        rev = expect(port, "GET", f"/api/projects/{pid}", token)["meta"]["rev"]
        setup["poll"] = (f"GET /api/projects/{pid}/ops?since={rev}&wait=30 HTTP/1.1\r\nHost: x\r\n"
                         f"Authorization: Bearer {token}\r\n\r\n").encode()
    elif shape == "websockets":
        accounts = (n * PER) // WS_PER_ACCOUNT + 8
        with ThreadPoolExecutor(8) as pool:
            setup["tokens"] = list(pool.map(lambda i: register(port, f"sock{i:04d}"), range(accounts)))
    elif shape not in ("idle", "requests"):
        raise SystemExit(f"unknown shape {shape}")
    local = []
    for _ in range(LOCAL_HELD):
        c = socket.create_connection((HOST, port))
        c.sendall(b"GET /api/health HTTP/1.1\r\nHost: x\r\n\r\n")
        c.settimeout(10)
        if b" 200 " not in c.recv(4096).split(b"\r\n")[0]:
            raise SystemExit("a connection of 127.0.0.1 was not answered before the crowd came")
        local.append(c)
    crowd = Crowd(port, shape, addrs, setup)
    crowd.start()
    crowd.ready.wait(600)
    time.sleep(3.0)
    log(f"{shape} x {n}: crowd in place after {time.monotonic() - t0:.1f} s")
    held_before = server_conns(port)
    times, bad, checks = probe(port, exe, HOLD, "/api/me", 401, OTHER, PROBE_EVERY)
    held = server_conns(port)
    rss = rss_mb(server_pid)
    crowd.stop()
    local_held = held.get(HOST, 0) if LOCAL_HELD else None
    for c in local:
        c.close()
    crowd_held = [held.get(a, 0) for a in addrs]
    within = sum(1 for t, ok in times if ok and t <= PROBE_LIMIT)
    share = 100.0 * within / max(1, len(times))
    lat = [t for t, _ in times]
    ok_checks = sum(1 for rc, _ in checks if rc == 0)
    st = crowd.stats
    print(f"{shape}, {n} addresses x {PER}: crowd held {sum(held_before.get(a, 0) for a in addrs)} connections at the "
          f"start, {sum(crowd_held)} at the end (per address {min(crowd_held)}-{max(crowd_held)}); server RSS {rss:.0f} MB", flush=True)
    print(f"  {OTHER}: {len(times)} new connections with GET /api/me, {within} answered within 1 s ({share:.1f} %), "
          f"p50 {pct(lat, 50) * 1000:.0f} ms, p99 {pct(lat, 99) * 1000:.0f} ms, max {max(lat) * 1000:.0f} ms   "
          f"(target >= 95 %) {verdict(share >= 95.0)}", flush=True)
    if bad:
        print(f"    not answered: {len(bad)}, e.g. {bad[0]}", flush=True)
    if LOCAL_HELD:
        print(f"  {HOST} held {LOCAL_HELD} keep-alive connections before the crowd, {local_held} at the end", flush=True)
    print(f"  zd-revev healthcheck: {ok_checks} of {len(checks)} exit 0   (target: all) "
          f"{verdict(ok_checks == len(checks) and checks)}", flush=True)
    for rc, text in checks:
        if rc != 0:
            print(f"    exit {rc}: {text}", flush=True)
            break
    seen = {"idle": f"closed with nothing sent: {st['closed idle']}",
            "requests": f"closed while idle: {st['closed idle']}, answers {st['answers']}",
            "long-polls": f"answered {st['polls answered']}, of them before 25 s: {st['polls answered early']}",
            "websockets": f"close frames by code: {st['ws closes']}, dropped without one: {st['ws dropped']}"}[shape]
    refused = ", ".join(f"{v} x {k!r}" for k, v in st["refused 503"].items()) or "none"
    print(f"  the crowd's clients: opened {st['opened']} (failed {st['failed']}); {seen}; 503: {refused}", flush=True)


if __name__ == "__main__":
    main()
