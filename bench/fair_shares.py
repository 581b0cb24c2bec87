#!/usr/bin/env python3
"""Client of bench/fair_shares.sh: one hostile address (127.0.0.2) holds connections in every way it
can while another address (127.0.0.1) opens new connections and runs the health check; then
SIGTERM under each load (Python 3 standard library only).

Loads of the hostile address, each connection replaced as soon as the server ends it:
  idle         BENCH_IDLE (4200) connections that send nothing
  slow-heads   BENCH_IDLE (4200) connections sending a request head a byte every 5 s
  large-heads  BENCH_LARGE (200) connections sending a 10 KB head, then a byte every 5 s
  bodies       BENCH_BODIES (600) pushes declaring 16 MB, sent at 9 KiB/s
  websockets   BENCH_WS (4200) project websockets that never send nor read
  all          all of the above at once
  long-polls   BENCH_POLLS (200) long polls of a project (for the SIGTERM case)
  big-get      a GET of a document of BENCH_BIG_MB (600) MB, its text still being built (SIGTERM case)
  big-push     a push of a 150 MB string into that document, its transaction under way (SIGTERM case)

Probes from 127.0.0.1 during BENCH_HOLD (30) seconds once the load is in place: a new connection
every 50 ms with `GET /api/health` (answered 200 within 1 s: target >= 99 %), and `zd-revev
healthcheck` every 5 s (target: exit 0 every time). With `sigterm` the server is then sent SIGTERM
and the time until it has exited is reported (target: grace 10 s + a few seconds).

Usage: fair_shares.py CASE HOST:PORT SERVER_PID EXE [sigterm]
"""
import json
import os
import select
import socket
import sys
import threading
import time

from bench_common import expect, log, pct, probe, request, verdict

HOSTILE = "127.0.0.2"
HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"
HOLD = float(os.environ.get("BENCH_HOLD", "30"))
IDLE = int(os.environ.get("BENCH_IDLE", "4200"))
LARGE = int(os.environ.get("BENCH_LARGE", "200"))
BODIES = int(os.environ.get("BENCH_BODIES", "600"))
WS = int(os.environ.get("BENCH_WS", "4200"))
POLLS = int(os.environ.get("BENCH_POLLS", "200"))
BIG_MB = int(os.environ.get("BENCH_BIG_MB", "600"))
PROBE_EVERY = 0.05
PROBE_LIMIT = 1.0
EXIT_LIMIT = 15.0  # the grace period (10 s) and a few seconds


def setup(port, name):
    token = expect(port, "POST", "/api/auth/register", body={"username": name, "password": PASSWORD}, status=201)["access_token"]
    tid = expect(port, "GET", "/api/teams", token)[0]["id"]
    pid = expect(port, "POST", f"/api/teams/{tid}/projects", token, body={"name": "P", "snapshot": {}}, status=201)["id"]
    return token, pid


# --- the hostile address: many connections in one epoll loop -----------------------------------

class Hostile(threading.Thread):
    """Keeps `n` connections of `make()` open from HOSTILE, each replaced when the server ends it.
    `make()` returns (first bytes, bytes per step or None, seconds between steps)."""

    def __init__(self, port, kinds):
        super().__init__(daemon=True)
        self.port, self.kinds = port, kinds  # [(name, n, make)]
        self.ep = select.epoll()
        self.conns = {}  # fd -> [sock, kind, next step time, answer bytes]
        self.halt = threading.Event()
        self.stats = {name: {"opened": 0, "ended": 0, "refused": {}, "failed": 0} for name, _, _ in kinds}

    def open_one(self, kind):
        name, _, make = kind
        try:
            first, step, every = make()
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((HOSTILE, 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.connect((HOST, self.port))
            if first:
                s.sendall(first)
            s.setblocking(False)
        except OSError:
            self.stats[name]["failed"] += 1
            time.sleep(0.01)
            return
        self.stats[name]["opened"] += 1
        self.conns[s.fileno()] = [s, kind, time.monotonic() + every if step else None, b"", step, every]
        self.ep.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def end(self, fd, answer):
        s, kind = self.conns.pop(fd)[:2]
        name = kind[0]
        self.stats[name]["ended"] += 1
        if answer.startswith(b"HTTP/1.1 503"):
            msg = answer.split(b'"message":"', 1)[-1].split(b'"', 1)[0].decode(errors="replace")
            self.stats[name]["refused"][msg] = self.stats[name]["refused"].get(msg, 0) + 1
        try:
            self.ep.unregister(fd)
        except OSError:
            pass
        s.close()

    def open_count(self):
        counts = {name: 0 for name, _, _ in self.kinds}
        for c in list(self.conns.values()):
            counts[c[1][0]] += 1
        return counts

    def run(self):
        for kind in self.kinds:
            for _ in range(kind[1]):
                if self.halt.is_set():
                    return
                self.open_one(kind)
        while not self.halt.is_set():
            for fd, _ in self.ep.poll(0.05):
                c = self.conns.get(fd)
                if c is None:
                    continue
                try:
                    data = c[0].recv(65536)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    # An answer (then the server closes) or a websocket's handshake and frames.
                    c[3] = (c[3] + data)[:4096]
                    continue
                kind = c[1]
                self.end(fd, c[3])
                self.open_one(kind)
            now = time.monotonic()
            for fd, c in list(self.conns.items()):
                if c[2] is not None and now >= c[2]:
                    try:
                        c[0].send(c[4])
                    except OSError:
                        pass
                    c[2] = now + c[5]
            counts = {}
            for c in self.conns.values():
                counts[c[1][0]] = counts.get(c[1][0], 0) + 1
            for kind in self.kinds:
                for _ in range(kind[1] - counts.get(kind[0], 0)):
                    self.open_one(kind)

    def stop(self):
        self.halt.set()
        self.join()
        for c in self.conns.values():
            c[0].close()


def server_conns(port, source):
    """Established connections to the server from `source`, as the kernel sees them."""
    want = "".join(f"{int(x):02X}" for x in reversed(source.split(".")))
    n = 0
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            local, remote = fields[1].split(":"), fields[2].split(":")
            if int(local[1], 16) == port and remote[0] == want and fields[3] == "01":
                n += 1
    return n


# --- the probes of another address --------------------------------------------------------------

def probe_lines(times, bad, checks):
    within = sum(1 for t, ok in times if ok and t <= PROBE_LIMIT)
    share = 100.0 * within / max(1, len(times))
    times = [t for t, _ in times]
    out = [f"  other address: {len(times)} new connections with GET /api/health, {within} answered 200 within 1 s ({share:.1f} %), "
           f"p50 {pct(times, 50) * 1000:.1f} ms, p99 {pct(times, 99) * 1000:.1f} ms, max {max(times) * 1000:.1f} ms   "
           f"(target >= 99 %) {verdict(share >= 99.0)}"]
    if bad:
        out.append(f"    not answered 200: {len(bad)}, e.g. {bad[0]}")
    ok = sum(1 for rc, _ in checks if rc == 0)
    out.append(f"  zd-revev healthcheck: {ok} of {len(checks)} exit 0   (target: all) {verdict(ok == len(checks) and checks)}")
    for rc, text in checks:
        if rc != 0:
            out.append(f"    exit {rc}: {text}")
            break
    return out


# --- loads --------------------------------------------------------------------------------------

def kinds_for(case, port):
    idle = ("idle", IDLE, lambda: (b"", None, 0))
    slow = ("slow-heads", IDLE, lambda: (b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Slow: ", b"x", 5.0))
    large = ("large-heads", LARGE, lambda: (b"GET /api/health HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * 10000, b"p", 5.0))
    kinds = []
    if case in ("idle", "all"):
        kinds.append(idle)
    if case in ("slow-heads", "all"):
        kinds.append(slow)
    if case in ("large-heads", "all"):
        kinds.append(large)
    if case in ("bodies", "all"):
        token, pid = setup(port, "bodies")
        head = (f"POST /api/projects/{pid}/ops HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n"
                f"Content-Type: application/json\r\nContent-Length: 16000000\r\n\r\n").encode()
        kinds.append(("bodies", BODIES, lambda: (head + b'{"client_id":"b","base_rev":0,"ops":[{"op":"set","path":["x"],"value":"',
                                                 b"q" * 9216, 1.0)))
    if case in ("websockets", "all"):
        token, pid = setup(port, "sockets")

        def ws():
            ticket = expect(port, "POST", f"/api/projects/{pid}/ws-ticket", token)["ticket"]
            return ((f"GET /api/projects/{pid}/ws?ticket={ticket} HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
                     "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n").encode(),
                    None, 0)
        kinds.append(("websockets", WS, ws))
    return kinds


def wait_exit(pid, limit):
    """Seconds until the process has exited (a zombie counts), or None after `limit`."""
    t0 = time.monotonic()
    while time.monotonic() - t0 < limit:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return time.monotonic() - t0
        except OSError:
            return time.monotonic() - t0
        time.sleep(0.02)
    return None


def sigterm_lines(pid, what):
    t0 = time.monotonic()
    os.kill(pid, 15)
    took = wait_exit(pid, 120.0)
    if took is None:
        return [f"  SIGTERM {what}: still running after 120 s   (target <= {EXIT_LIMIT:.0f} s) MISSED"]
    return [f"  SIGTERM {what}: exited after {took:.1f} s   (target <= {EXIT_LIMIT:.0f} s) {verdict(took <= EXIT_LIMIT)}"]


def big_document(port, token, pid):
    rev, left, i = 0, BIG_MB << 20, 0
    while left > 0:
        n = min(left, 150 << 20)
        body = ('{"client_id":"big","base_rev":%d,"ops":[{"op":"set","path":["s%d"],"value":"%s"}]}' % (rev, i, "x" * n)).encode()
        rev = expect(port, "POST", f"/api/projects/{pid}/ops", token, body)["rev"]
        left, i = left - n, i + 1
    return rev


def verify(port, state_file):
    """After big-push: the document after a restart holds the push if it was answered 200."""
    with open(state_file) as f:
        st = json.load(f)
    tid = expect(port, "GET", "/api/teams", st["token"])[0]["id"]
    listed = expect(port, "GET", f"/api/teams/{tid}/projects", st["token"])
    rev = next((p["rev"] for p in listed if p["id"] == st["pid"]), None)
    answered = st["answered"].startswith("HTTP/1.1 200")
    ok = rev == st["rev"] + 1 if answered else rev in (st["rev"], st["rev"] + 1)
    print(f"  after a restart: the document is at rev {rev} (before the push {st['rev']}, push answered: "
          f"{st['answered']})   (target: the push kept if answered, else either) {verdict(ok)}", flush=True)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "verify":
        verify(int(sys.argv[2].rsplit(":", 1)[1]), sys.argv[3])
        return
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    case, port, server_pid, exe = sys.argv[1], int(sys.argv[2].rsplit(":", 1)[1]), int(sys.argv[3]), sys.argv[4]
    sigterm = len(sys.argv) > 5 and sys.argv[5] == "sigterm"
    out = []
    if case in ("long-polls", "big-get", "big-push"):
        token, pid = setup(port, "waiter")
        if case == "long-polls":
            rev = expect(port, "GET", f"/api/projects/{pid}", token)["meta"]["rev"]
            socks = []
            for _ in range(POLLS):
                s = socket.create_connection((HOST, port))
                s.sendall(f"GET /api/projects/{pid}/ops?since={rev}&wait=30 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
                socks.append(s)
            time.sleep(1.0)
            out.append(f"{case}: {POLLS} long polls of a project waiting")
            out += sigterm_lines(server_pid, f"with {POLLS} long polls open")
        else:
            t0 = time.monotonic()
            rev = big_document(port, token, pid)
            log(f"built a {BIG_MB} MB document in {time.monotonic() - t0:.0f} s")
            s = socket.create_connection((HOST, port))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
            if case == "big-get":
                s.sendall(f"GET /api/projects/{pid} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
                time.sleep(2.0)
                out.append(f"{case}: a GET of the {BIG_MB} MB document, sent 2 s before SIGTERM, never read")
                out += sigterm_lines(server_pid, "during the GET")
            else:
                body = ('{"client_id":"late","base_rev":%d,"ops":[{"op":"set","path":["late"],"value":"%s"}]}' % (rev, "y" * (150 << 20))).encode()
                s.sendall(f"POST /api/projects/{pid}/ops HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {token}\r\nContent-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n".encode())
                s.sendall(body)
                time.sleep(1.0)
                out.append(f"{case}: a 150 MB push into the {BIG_MB} MB document (rev {rev}), sent whole 1 s before SIGTERM")
                out += sigterm_lines(server_pid, "during the push")
                s.settimeout(1.0)
                try:
                    answer = s.recv(4096)
                except OSError:
                    answer = b""
                status_line = answer.split(b"\r\n", 1)[0].decode() if answer else "none"
                out.append(f"  the push's answer: {status_line}")
                with open(os.environ.get("BENCH_STATE_FILE", "/dev/null"), "w") as f:
                    json.dump({"token": token, "pid": pid, "rev": rev, "answered": status_line}, f)
        print("\n".join(out), flush=True)
        return
    hostile = Hostile(port, kinds_for(case, port))
    t0 = time.monotonic()
    hostile.start()
    time.sleep(5.0)
    log(f"{case}: load in place after {time.monotonic() - t0:.1f} s")
    times, bad, checks = probe(port, exe, HOLD, "/api/health", 200, HOST, PROBE_EVERY)
    held = server_conns(port, HOSTILE)
    out.append(f"{case}: {', '.join(f'{n} {name}' for name, n, _ in hostile.kinds)} from {HOSTILE}, each replaced when ended; "
               f"probes from {HOST} for {HOLD:.0f} s")
    out.append(f"  {HOSTILE}: {held} connections open at the server at the end; "
               + "; ".join(f"{name}: opened {st['opened']}, ended by the server {st['ended']}"
                           + (f" ({', '.join(f'{v} x 503 {k!r}' for k, v in st['refused'].items())})" if st["refused"] else "")
                           for name, st in hostile.stats.items()))
    out += probe_lines(times, bad, checks)
    if sigterm:
        out += sigterm_lines(server_pid, "with the load in place")
    hostile.stop()
    print("\n".join(out), flush=True)


if __name__ == "__main__":
    main()
