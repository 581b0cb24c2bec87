#!/usr/bin/env python3
"""Client of bench/memory_budget.sh: one case of large, slow and many transfers against a fresh
server, with another user's requests timed beside it and the server's memory watched (Python 3
standard library only: sockets, threads, epoll).

B's probes: user B owns a project whose document is {"blob": <300 000-character string>}, one of
about 4 MB (NODES objects, built by pushes of many `set` operations) and, when a case asks for it,
a third one for 12 MB pushes. Each probe kind runs in a loop on its own keep-alive connection:
GET of the 300 KB project, a 300 KB push (a new string to "blob", base_rev the last rev), GET of
the 4 MB project, and where the case says so B's 12 MB push (measured alone first, on the idle
server) and the health check.

The server's memory: VmHWM after resetting it (clear_refs 5) before the load, and VmRSS sampled
every 50 ms; "above" is the peak minus VmRSS just before the load, "after" VmRSS SETTLE seconds
after the load ended. Every case ends with SIGTERM to the server, timed (SIGKILL after 30 s).

Cases (one per run; see bench/memory_budget.sh for what each does):
  deadlock-get, deadlock-get-unread, deadlock-pull, deadlock-pull-unread, slow-body-length,
  slow-body-chunked, slow-reader, slow-pushes-2x32, slow-pushes-4x32, slow-creates, honest-team,
  mem-past-state, mem-old-base, mem-small-trees, mem-trickle-3000, mem-blob-uploads, mem-big-push,
  mem-chaos, connections

Prints the report, each figure beside its target (met or MISSED); exits 0 when the case ran
(targets missed or not), 1 when it could not run.

Usage: memory_budget.py CASE HOST:PORT SERVER_PID

Settings (environment; seconds unless said otherwise):
  BENCH_PROBE_WAIT          bound of one probe request                              (default 30)
  BENCH_PROBE_GAP           pause between two probes of one kind                    (default 0.2)
  BENCH_REQUEST_WAIT        bound of any other request                              (default 120)
  BENCH_SETTLE              wait after the load before reading VmRSS                (default 10)
  BENCH_NODES               objects in the 4 MB documents                           (default 26315)
  BENCH_ALONE_TRIES         12 MB pushes timed alone (median)                       (default 3)
  BENCH_DEADLOCK_SECONDS    B's probes after A's 72 MB read was sent                (default 30)
  BENCH_DEADLOCK_READ_WAIT  bound of A's 72 MB read                                 (default 120)
  BENCH_SLOW_BODY_SECONDS   the 10 KiB/s push body (length or chunked)              (default 60)
  BENCH_SLOW_READER_SECONDS the 10 KiB/s reader of the 4 MB document               (default 60)
  BENCH_SLOW_PUSHES_SECONDS the 32-per-account 10 KiB/s push bodies                 (default 90)
  BENCH_SLOW_CREATES_SECONDS bound of the 1.25 MiB creates at 10 KiB/s              (default 150)
  BENCH_HONEST_STAGGER      between two full-speed 12 MB pushes of honest-team       (default 15)
  BENCH_OLD_BASE_HOLD       the unread pushes from revision 0 stay open             (default 30)
  BENCH_TRICKLE_CONNECTIONS connections of mem-trickle-3000                         (default 3000)
  BENCH_TRICKLE_WAIT        bound of mem-trickle-3000                               (default 180)
  BENCH_BLOB_SECONDS        the 1 byte/s blob uploads                               (default 40)
  BENCH_BLOB_UPLOADS        their number                                            (default 600)
  BENCH_CHAOS_SECONDS       mem-chaos                                               (default 120)
  BENCH_CHAOS_SEED          its random seed                                         (default 7)
  BENCH_CONNECTIONS_SECONDS the connections case                                    (default 60)
"""
import fcntl
import hashlib
import heapq
import itertools
import json
import multiprocessing
import os
import random
import re
import resource
import select
import signal
import socket
import struct
import sys
import termios
import threading
import time

from bench_common import Memory, Sampler, log, node_text, pct, push_body, server_sockets, verdict

HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"

# Targets of the memory loads and chaos; the server's final bound may move them.
PEAK_LIMIT_MIB = 640          # peak resident memory (VmHWM, absolute) below this
SETTLE_SLACK_MIB = 32         # VmRSS after the load within this of the level before, beyond the caches
HEAD_CACHE_MIB = 256          # the server's caches: documents, operation texts, database pages
OPS_CACHE_MIB = 64
PAGE_CACHE_MIB = 32
PROBE_LIMIT_MS = 1000.0       # every probe kind's p99 within this
GRACE_S = 10.0                # the server exits within this after SIGTERM
KILL_AFTER_S = 30.0           # then SIGKILL


def setting(name, default):
    return float(os.environ.get(name, default))


PROBE_WAIT = setting("BENCH_PROBE_WAIT", 30)
PROBE_GAP = setting("BENCH_PROBE_GAP", 0.2)
REQUEST_WAIT = setting("BENCH_REQUEST_WAIT", 120)
SETTLE = setting("BENCH_SETTLE", 10)
NODES = int(setting("BENCH_NODES", 26315))
ALONE_TRIES = int(setting("BENCH_ALONE_TRIES", 3))
DEADLOCK_SECONDS = setting("BENCH_DEADLOCK_SECONDS", 30)
DEADLOCK_READ_WAIT = setting("BENCH_DEADLOCK_READ_WAIT", 120)
SLOW_BODY_SECONDS = setting("BENCH_SLOW_BODY_SECONDS", 60)
SLOW_READER_SECONDS = setting("BENCH_SLOW_READER_SECONDS", 60)
SLOW_PUSHES_SECONDS = setting("BENCH_SLOW_PUSHES_SECONDS", 90)
SLOW_CREATES_SECONDS = setting("BENCH_SLOW_CREATES_SECONDS", 150)
HONEST_STAGGER = setting("BENCH_HONEST_STAGGER", 15)
OLD_BASE_HOLD = setting("BENCH_OLD_BASE_HOLD", 30)
TRICKLE_CONNECTIONS = int(setting("BENCH_TRICKLE_CONNECTIONS", 3000))
TRICKLE_WAIT = setting("BENCH_TRICKLE_WAIT", 180)
BLOB_SECONDS = setting("BENCH_BLOB_SECONDS", 40)
BLOB_UPLOADS = int(setting("BENCH_BLOB_UPLOADS", 600))
CHAOS_SECONDS = setting("BENCH_CHAOS_SECONDS", 120)
CHAOS_SEED = int(setting("BENCH_CHAOS_SEED", 7))
CONNECTIONS_SECONDS = setting("BENCH_CONNECTIONS_SECONDS", 60)

PROBE_BYTES = 300_000         # B's blob and B's small push
BIG_STRING = 12_000_000       # the 12 MB strings
SLOW_RATE = 10 * 1024         # the 10 KiB/s clients, 1 KiB every 0.1 s
HONEST_RATE = 64 * 1024       # the honest slow pushes

LABELS = {"get": "B's GET 300 KB", "push": "B's push 300 KB", "get4": "B's GET 4 MB",
          "push12": "B's push 12 MB", "health": "GET /api/health"}


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


def tally(items):
    """"a x 3, b x 1" in the order first seen."""
    out = {}
    for x in items:
        out[x] = out.get(x, 0) + 1
    return ", ".join(f"{k} x {v}" for k, v in out.items()) or "none"


def spread(values, unit="s"):
    if not values:
        return "-"
    return f"{min(values):.1f} to {max(values):.1f} {unit}" if len(values) > 1 else f"{values[0]:.1f} {unit}"


# --- HTTP over plain sockets -------------------------------------------------------------------

class NoAnswer(Exception):
    def __init__(self, bound):
        super().__init__(f"no answer within {bound:.0f} s")


def connect(port, rcvbuf=None, source=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if source:
        s.bind((source, 0))
    if rcvbuf:
        # Before connect, so that the window the connection starts with is already small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(10)
    s.connect((HOST, port))
    return s


def reset_close(s):
    """Closes with a reset (SO_LINGER 0) instead of a FIN."""
    try:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    s.close()


def request_head(method, path, token=None, length=None, chunked=False, ctype="application/json"):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    if length is not None or chunked:
        lines.append(f"Content-Type: {ctype}")
        lines.append("Transfer-Encoding: chunked" if chunked else f"Content-Length: {length}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_head(raw):
    """Status code and lower-cased headers of an answer's head (without the blank line)."""
    lines = raw.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ", 2)[1]), headers


class Answer:
    def __init__(self):
        self.status, self.headers, self.length = None, {}, None
        self.got = 0              # body bytes read
        self.body = None          # the body when kept
        self.prefix = b""         # its first bytes in any case
        self.first_at = None      # when the answer's first byte came


class Client:
    """One keep-alive connection; every request is bounded and reports "no answer within N s"."""

    def __init__(self, port, token=None, rcvbuf=None):
        self.port, self.token, self.rcvbuf = port, token, rcvbuf
        self.sock, self.buf = None, b""

    def open(self):
        if self.sock is None:
            self.sock, self.buf = connect(self.port, self.rcvbuf), b""
        return self.sock

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""

    def send(self, data, deadline, bound):
        left = deadline - time.monotonic()
        if left <= 0:
            raise NoAnswer(bound)
        self.sock.settimeout(left)
        try:
            self.sock.sendall(data)
        except socket.timeout:
            raise NoAnswer(bound) from None

    def _recv(self, deadline, bound, n=1 << 20):
        left = deadline - time.monotonic()
        if left <= 0:
            raise NoAnswer(bound)
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(n)
        except socket.timeout:
            raise NoAnswer(bound) from None
        if not data:
            raise ConnectionError("closed by the server")
        return data

    def request(self, method, path, body=None, bound=REQUEST_WAIT, keep=True):
        """Sends one request and reads its whole answer; an Answer (body kept when `keep`)."""
        if body is not None and not isinstance(body, bytes):
            body = json.dumps(body).encode()
        deadline = time.monotonic() + bound
        self.open()
        try:
            head = request_head(method, path, self.token, None if body is None else len(body))
            self.send(head + body if body is not None else head, deadline, bound)
            return self.answer(deadline, bound, keep)
        except Exception:
            self.close()
            raise

    def answer(self, deadline, bound, keep=True, progress=None):
        a = progress or Answer()
        while b"\r\n\r\n" not in self.buf:
            data = self._recv(deadline, bound)
            if a.first_at is None:
                a.first_at = time.monotonic()
            self.buf += data
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        a.status, a.headers = parse_head(head)
        kept = []

        def take(data):
            if len(a.prefix) < 512:
                a.prefix += data[:512 - len(a.prefix)]
            a.got += len(data)
            if keep:
                kept.append(data)

        if "content-length" in a.headers:
            a.length = int(a.headers["content-length"])
            first, self.buf = self.buf[:a.length], self.buf[a.length:]
            take(first)
            while a.got < a.length:
                data = self._recv(deadline, bound, min(1 << 20, a.length - a.got))
                take(data)
        elif a.headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self.buf += self._recv(deadline, bound)
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self.buf += self._recv(deadline, bound)
                take(self.buf[:size])
                self.buf = self.buf[size + 2:]
                if size == 0:
                    break
            a.length = a.got
        if keep:
            a.body = b"".join(kept)
        if a.headers.get("connection", "").lower() == "close":
            self.close()
        return a


def expect(client, method, path, body=None, status=200, what="", bound=REQUEST_WAIT):
    a = client.request(method, path, body, bound)
    if a.status != status:
        raise SystemExit(f"{what or method + ' ' + path}: status {a.status}, expected {status}: {a.body[:300]!r}")
    return a


def expect_json(client, method, path, body=None, status=200, what=""):
    return json.loads(expect(client, method, path, body, status, what).body)


def rev_of(prefix):
    """The new head of a push answer, from its first bytes."""
    m = re.match(rb'\{"rev":(\d+)', prefix)
    return int(m.group(1)) if m else None


# --- the server ----------------------------------------------------------------------------------


def running(pid):
    """False once the process has exited (also while it waits as a zombie for its parent)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


class MemWatch:
    """Peak and settled memory of one load."""

    def __init__(self, memory):
        self.memory = memory
        self.before = self.hwm = self.top = self.after = None

    def start(self):
        self.before = self.memory.kib("VmRSS")
        self.memory.reset_peak()
        self.sampler = Sampler(self.memory)
        self.sampler.start()

    def stop(self):
        self.hwm = self.memory.kib("VmHWM")
        self.top = self.sampler.stop()

    def settle(self, ended):
        """VmRSS SETTLE seconds after `ended` (a time.monotonic())."""
        wait = ended + SETTLE - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self.after = self.memory.kib("VmRSS")

    def lines(self, targets=True, cached=0):
        """`cached`: MiB the caches may keep of this load (their bounds, where it fills them)."""
        if self.before is None or self.hwm is None:
            return [f"  memory: the server had exited{' ' + verdict(False) if targets else ''}"]
        peak = max(self.hwm, self.top)
        out = [f"  memory: VmRSS before {mib(self.before)}, peak {mib(peak)} (VmHWM {mib(self.hwm)}; "
               f"VmRSS sampled every 50 ms, top {mib(self.top)}), {mib(peak - self.before)} above before"]
        if targets:
            out.append(f"  peak resident {mib(peak)}   (target < {PEAK_LIMIT_MIB} MiB) {verdict(peak < PEAK_LIMIT_MIB * 1024)}")
        if self.after is not None:
            line = f"  VmRSS {SETTLE:.0f} s after the load {mib(self.after)}, {(self.after - self.before) / 1024:+.1f} MiB from before"
            if targets:
                ok = self.after - self.before <= (SETTLE_SLACK_MIB + cached) * 1024
                caches = f" and the {cached} MiB the caches may keep of it" if cached else ""
                line += f"   (target within {SETTLE_SLACK_MIB} MiB{caches}) {verdict(ok)}"
            out.append(line)
        elif targets:
            out.append(f"  VmRSS after the load: the server had exited {verdict(False)}")
        return out


def stop_server(pid):
    """SIGTERM, then the time until the server exits; SIGKILL after KILL_AFTER_S."""
    target = f"(target: exits within {GRACE_S:.0f} s)"
    if not running(pid):
        return [f"  the server had exited before SIGTERM   {target} MISSED"]
    t0 = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    while time.monotonic() - t0 < KILL_AFTER_S:
        if not running(pid):
            took = time.monotonic() - t0
            return [f"  SIGTERM: the server exited after {took:.1f} s   {target} {verdict(took <= GRACE_S)}"]
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    return [f"  SIGTERM: the server was still running after {KILL_AFTER_S:.0f} s, killed   {target} MISSED"]



def closing_lines(mw, pid_server, ended=None, targets=True, cached=0):
    """The load's memory figures (the "after" one read SETTLE seconds after `ended`, when given),
    then the server stopped with SIGTERM and timed."""
    if ended is not None:
        mw.settle(ended)
    return mw.lines(targets=targets, cached=cached) + stop_server(pid_server)

# --- bodies --------------------------------------------------------------------------------------

def node_text(i):
    return (f'{{"id":"node-{i:06d}","kind":"sprite","x":{100 + (i * 37) % 900}.5,"y":-{100 + (i * 53) % 400}.75,'
            f'"w":64,"h":48,"name":"Sprite number {i}","tags":["scene","layer-{1 + i % 9}"],"visible":true}}')


def push_body(client_id, base, ops_text):
    return f'{{"client_id":"{client_id}","base_rev":{base},"ops":[{ops_text}]}}'.encode()


def set_prefix(client_id, base, key):
    return f'{{"client_id":"{client_id}","base_rev":{base},"ops":[{{"op":"set","path":["{key}"],"value":'.encode()


SET_SUFFIX = b"}]}"


def string_push(client_id, base, key, chars, letter="s"):
    """One `set` of a string of `chars` characters."""
    return set_prefix(client_id, base, key) + b'"' + letter.encode() * chars + b'"' + SET_SUFFIX


def array_push(client_id, base, key, total):
    """One `set` of [{},{},...], the whole body `total` bytes (spaces make up the rest)."""
    head = set_prefix(client_id, base, key) + b"["
    tail = b"]" + SET_SUFFIX
    room = total - len(head) - len(tail)
    n = (room + 1) // 3
    items = b"{}," * (n - 1) + b"{}"
    return head + items + b" " * (room - len(items)) + tail


class Body:
    """A request body of a prefix, a filler byte and a suffix, cut on demand: many large bodies
    in flight need no memory on the client."""

    def __init__(self, prefix, fill, suffix, total):
        assert len(prefix) + len(suffix) <= total
        self.prefix, self.fill, self.suffix, self.total = prefix, fill, suffix, total

    def cut(self, off, n):
        end = min(self.total, off + n)
        p, s0 = len(self.prefix), self.total - len(self.suffix)
        out = []
        if off < p:
            out.append(self.prefix[off:min(end, p)])
        a, b = max(off, p), min(end, s0)
        if b > a:
            out.append(self.fill * (b - a))
        if end > s0:
            out.append(self.suffix[max(off, s0) - s0:end - s0])
        return b"".join(out)


def padded_string_body(client_id, base, key, total, fill=b"p"):
    return Body(set_prefix(client_id, base, key) + b'"', fill, b'"' + SET_SUFFIX, total)


# --- setup ---------------------------------------------------------------------------------------

def register(port, name):
    c = Client(port)
    token = expect_json(c, "POST", "/api/auth/register", {"username": name, "password": PASSWORD}, 201, "register")["access_token"]
    c.close()
    return token


def personal_team(c):
    return expect_json(c, "GET", "/api/teams")[0]["id"]


def create_project(c, tid, name, snapshot=b"{}"):
    body = b'{"name":' + json.dumps(name).encode() + b',"snapshot":' + snapshot + b"}"
    m = expect_json(c, "POST", f"/api/teams/{tid}/projects", body, 201, "create project")
    return m["id"], m["rev"]


def push(c, pid, body, what="push"):
    a = expect(c, "POST", f"/api/projects/{pid}/ops", body, 200, what)
    return rev_of(a.prefix)


def build_scene(c, pid, rev, client_id="builder"):
    """NODES objects under "nodes", in pushes of 4000 `set`s: about 4 MB, history as large."""
    for first in range(0, NODES, 4000):
        ops = ",".join(f'{{"op":"set","path":["nodes","node-{i:06d}"],"value":{node_text(i)}}}'
                       for i in range(first, min(NODES, first + 4000)))
        rev = push(c, pid, push_body(client_id, rev, ops), "build push")
    return rev


def blob_push(base, n):
    # A new PROBE_BYTES string each time: the letter changes from push to push.
    return string_push("b1", base, "blob", PROBE_BYTES, "abcdefghijklmnopqrstuvwxyz"[n % 26])


def big_push(base, n):
    return string_push("b2", base, "big", BIG_STRING, "abcdefghijklmnopqrstuvwxyz"[n % 26])


def setup_b(port, kinds):
    """B's projects for the probes of `kinds`, read once so that the caches are warm; B's 12 MB
    push timed alone when asked for."""
    t0 = time.monotonic()
    env = {"token_b": register(port, "probeuser")}
    b = Client(port, env["token_b"])
    tid = personal_team(b)
    env["pid_blob"], rev = create_project(b, tid, "Blob")
    env["rev_blob"] = push(b, env["pid_blob"], blob_push(rev, 0))
    env["doc_blob"] = expect(b, "GET", f"/api/projects/{env['pid_blob']}").got
    env["pid_scene"], rev = create_project(b, tid, "Scene", b'{"nodes":{}}')
    build_scene(b, env["pid_scene"], rev)
    env["doc_scene"] = expect(b, "GET", f"/api/projects/{env['pid_scene']}").got
    if "push12" in kinds:
        env["pid_big"], rev = create_project(b, tid, "Big")
        times = []
        for i in range(ALONE_TRIES + 1):  # the first one warms up
            t = time.monotonic()
            rev = push(b, env["pid_big"], big_push(rev, i), "B's 12 MB push alone")
            times.append((time.monotonic() - t) * 1000)
        env["rev_big"] = rev
        env["alone12"] = pct(times[1:], 50)
        env["alone12_tries"] = times[1:]
    b.close()
    log(f"B's projects ready in {time.monotonic() - t0:.1f} s: GET {env['doc_blob']} and {env['doc_scene']} bytes")
    return env


def alone_lines(env):
    out = [f"  B's documents: {env['doc_blob']} bytes and {env['doc_scene']} bytes; B's push body {len(blob_push(0, 0))} bytes"]
    if "alone12" in env:
        out.append(f"  B's 12 MB push alone ({len(big_push(0, 0))} bytes, idle server): median {env['alone12']:.0f} ms "
                   f"of {', '.join(f'{t:.0f}' for t in env['alone12_tries'])} ms")
    return out


# --- B's probes ----------------------------------------------------------------------------------

def _probe_process(port, env, kinds, halt, results):
    """The probes in a process of their own (see Probes.start)."""
    p = Probes(port, env, kinds)
    p.start_threads()
    halt.wait()
    p.stop_threads()
    results.put(p.res)


class Probes:
    """B's probes of `kinds`, each kind in a loop on its own keep-alive connection. They run in a
    process of their own, so that thousands of other connections handled by this one never delay
    them (the interpreter runs one thread at a time) and what they measure is the server."""

    def __init__(self, port, env, kinds):
        self.port, self.env, self.kinds = port, env, kinds
        self.res = {k: {"ms": [], "late": 0, "bad": []} for k in kinds}
        self.rev = {"push": env["rev_blob"], "push12": env.get("rev_big")}
        self.halt = threading.Event()
        self.threads = []
        self.proc = None

    def start(self):
        # Spawned, not forked: a forked child would keep every connection open here open too.
        mp = multiprocessing.get_context("spawn")
        self.proc_halt, self.proc_results = mp.Event(), mp.Queue()
        self.proc = mp.Process(target=_probe_process, daemon=True,
                               args=(self.port, self.env, self.kinds, self.proc_halt, self.proc_results))
        self.proc.start()

    def stop(self):
        self.proc_halt.set()
        try:
            self.res = self.proc_results.get(timeout=PROBE_WAIT + 30)
        except Exception:  # noqa: BLE001
            pass
        self.proc.join(10)

    def start_threads(self):
        for k in self.kinds:
            t = threading.Thread(target=self._loop, args=(k,), daemon=True)
            t.start()
            self.threads.append(t)

    def stop_threads(self):
        self.halt.set()
        for t in self.threads:
            t.join(PROBE_WAIT + 10)

    def _request(self, kind, c, n):
        e = self.env
        if kind == "get":
            return c.request("GET", f"/api/projects/{e['pid_blob']}", bound=PROBE_WAIT, keep=False)
        if kind == "get4":
            return c.request("GET", f"/api/projects/{e['pid_scene']}", bound=PROBE_WAIT, keep=False)
        if kind == "health":
            return c.request("GET", "/api/health", bound=PROBE_WAIT, keep=False)
        if kind == "push":
            return c.request("POST", f"/api/projects/{e['pid_blob']}/ops", blob_push(self.rev["push"], n),
                             bound=PROBE_WAIT, keep=False)
        return c.request("POST", f"/api/projects/{e['pid_big']}/ops", big_push(self.rev["push12"], n),
                         bound=PROBE_WAIT, keep=False)

    def _loop(self, kind):
        c = Client(self.port, self.env["token_b"])
        r = self.res[kind]
        n = 0
        while not self.halt.is_set():
            n += 1
            t = time.monotonic()
            try:
                a = self._request(kind, c, n)
            except NoAnswer:
                r["ms"].append(PROBE_WAIT * 1000)
                r["late"] += 1
                c.close()
            except Exception as e:  # noqa: BLE001
                r["ms"].append((time.monotonic() - t) * 1000)
                r["bad"].append(type(e).__name__ if not str(e) else str(e)[:60])
                c.close()
            else:
                r["ms"].append((time.monotonic() - t) * 1000)
                if a.status != 200:
                    r["bad"].append(f"status {a.status}")
                elif kind in self.rev:
                    self.rev[kind] = rev_of(a.prefix) or self.rev[kind]
            self.halt.wait(PROBE_GAP if kind != "push12" else 1.0)
        c.close()

    def lines(self, each=False):
        """p50 / p99 / max per kind beside the target: p99 (or, with `each`, every probe) within
        PROBE_LIMIT_MS; the 12 MB push each within 2 x alone."""
        out = []
        for k in self.kinds:
            r = self.res[k]
            v = r["ms"]
            if not v:
                out.append(f"  {LABELS[k]:<16} no probe ran   MISSED")
                continue
            p50, p99, top = pct(v, 50), pct(v, 99), max(v)
            clean = not r["bad"] and not r["late"]
            if k == "push12":
                limit = 2 * self.env["alone12"]
                ok, target = clean and top <= limit, f"each <= 2 x alone = {limit:.0f} ms"
            elif each:
                ok, target = clean and top <= PROBE_LIMIT_MS, f"each <= {PROBE_LIMIT_MS:.0f} ms"
            else:
                ok, target = clean and p99 <= PROBE_LIMIT_MS, f"p99 <= {PROBE_LIMIT_MS:.0f} ms"
            out.append(f"  {LABELS[k]:<16} {len(v):4d} tries  p50 {p50:8.1f} ms  p99 {p99:8.1f} ms  max {top:8.1f} ms"
                       f"   (target: {target}) {verdict(ok)}")
            if r["late"]:
                out.append(f"    {r['late']} with no answer within {PROBE_WAIT:.0f} s (counted as {PROBE_WAIT:.0f} s)")
            if r["bad"]:
                out.append(f"    failed: {tally(r['bad'])}")
        return out


def probes_alone(port, env, kinds, seconds=3.0):
    """B's probes on the idle server, for comparison (no target)."""
    p = Probes(port, env, [k for k in kinds if k != "push12"])
    p.start_threads()
    time.sleep(seconds)
    p.stop_threads()
    out = [f"  alone ({seconds:.0f} s, idle server):"]
    for k in p.kinds:
        v = p.res[k]["ms"]
        if v:
            out.append(f"    {LABELS[k]:<16} {len(v):4d} tries  p50 {pct(v, 50):8.1f} ms  p99 {pct(v, 99):8.1f} ms  max {max(v):8.1f} ms")
    return out


# --- many connections: one epoll loop ------------------------------------------------------------

# The server lets one client address hold at most 512 connections: an engine's thousands come
# from 16 loopback addresses in turn, as from many clients, while B's probes keep 127.0.0.1.
ENGINE_SOURCES = itertools.cycle([f"127.0.1.{i}" for i in range(1, 17)])


class Conn:
    """One connection of an Engine. Sends `head`, then `body` (a Body): `first` bytes at once and
    `step` more every `every` seconds, for at most `send_for` seconds (chunk-framed when
    `chunked`, which is never finished); reads the answer as it comes, or `read_step` bytes every
    `read_every` seconds for a slow reader. With `idle` it stays open after its answer until the
    server closes it. Notes when and how it ended."""

    def __init__(self, kind, port, head, body=None, first=0, step=0, every=1.0, send_for=None,
                 chunked=False, read_step=None, read_every=1.0, rcvbuf=None, idle=False):
        self.kind, self.body, self.step, self.every = kind, body, step, every
        self.chunked, self.read_step, self.read_every, self.idle = chunked, read_step, read_every, idle
        self.sock = connect(port, rcvbuf, next(ENGINE_SOURCES))
        self.sock.setblocking(False)
        self.t0 = time.monotonic()
        self.stop_sending = self.t0 + send_for if send_for is not None else None
        self.out = bytearray(head)
        self.allowed = 0          # body bytes that may have been sent by now
        self.off = 0              # body bytes handed to the kernel (queued in `out` when chunked)
        self.next_send = self.t0 if body is not None else None
        self.next_read = self.t0 if read_step else None
        self.first = first
        self.body_done = None     # when the last body byte went out
        self.answer_at = None     # when the answer's first byte came
        self.status, self.length, self.head_len = None, None, None
        self.got, self.headbuf = 0, b""
        self.end, self.how, self.mask = None, None, None
        self.complete = False
        self.taken = None         # body bytes the server had read when the engine stopped

    def feed(self, now):
        """Lets the next step of the body go; the time of the next one (None: no more)."""
        if self.body is None or self.answer_at is not None:
            return None
        if self.stop_sending is not None and now >= self.stop_sending:
            return None
        n = self.first if self.first and self.off == 0 and self.allowed == 0 else self.step
        n = min(n, self.body.total - self.allowed)
        if n <= 0:
            return None
        if self.chunked:
            data = self.body.cut(self.allowed, n)
            self.out += b"%x\r\n" % len(data) + data + b"\r\n"
            self.allowed += n
            self.off = self.allowed
        else:
            self.allowed += n
        return self.next_send + self.every if self.allowed < self.body.total else None

    def on_data(self, data, now):
        """Takes answer bytes; True once the whole answer is in."""
        if self.answer_at is None:
            self.answer_at = now
        self.got += len(data)
        if self.status is None:
            self.headbuf += data[:8192]
            if b"\r\n\r\n" in self.headbuf:
                raw = self.headbuf.split(b"\r\n\r\n", 1)[0]
                try:
                    self.status, headers = parse_head(raw)
                except (ValueError, IndexError):
                    self.status, headers = "malformed", {}
                self.head_len = len(raw) + 4
                self.length = int(headers.get("content-length", 0))
        if self.status is not None and self.got >= self.head_len + self.length:
            self.complete = True
        return self.complete

    def outcome(self):
        if self.status is None:
            return {"closed": "closed by the server without an answer", "reset": "reset by the server without an answer",
                    "stopped": "no answer, open until the client closed it"}.get(self.how, self.how)
        then = {"answer": "", "stopped": ", open until the client closed it", "closed": ", then closed by the server",
                "reset": ", then reset by the server"}.get(self.how, ", then " + str(self.how))
        return f"HTTP {self.status}{then}"


def server_unread(server_port):
    """Bytes the server has not read yet on each loopback connection, by the client's port."""
    return {port: int(fields[4].split(":")[1], 16) for port, fields in server_sockets(server_port).items()}


def unsent(sock):
    """Bytes still in the client's send queue."""
    return struct.unpack("i", fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


class Engine(threading.Thread):
    """Drives many Conns on one thread until `limit` seconds have passed, halt() is called, or
    (with `until_all_ended`) none is left. With `refill`, a connection the server ends is replaced
    by refill(kind) while the engine runs. For the connections still open at the end, notes the
    body bytes the server has read (sent, less what still waits in either side's queue)."""

    def __init__(self, port, limit, until_all_ended=False, refill=None):
        super().__init__(daemon=True)
        self.port, self.limit, self.until_all_ended, self.refill = port, limit, until_all_ended, refill
        self.ep = select.epoll()
        self.live, self.all, self.heap, self.seq = {}, [], [], 0
        self.halted = threading.Event()
        self.refills = 0
        self.finished = None

    def add(self, c):
        self.live[c.sock.fileno()] = c
        self.all.append(c)
        self._mask(c, register=True)
        for t in (c.next_send, c.next_read):
            if t is not None:
                self._at(t, c)

    def _at(self, t, c):
        self.seq += 1
        heapq.heappush(self.heap, (t, self.seq, c))

    def _mask(self, c, register=False):
        m = select.EPOLLRDHUP
        if c.read_step is None:
            m |= select.EPOLLIN
        if c.out or (not c.chunked and c.body is not None and c.off < c.allowed):
            m |= select.EPOLLOUT
        if register:
            self.ep.register(c.sock.fileno(), m)
        elif m != c.mask:
            self.ep.modify(c.sock.fileno(), m)
        c.mask = m

    def _end(self, c, how, now, close=True):
        if c.end is not None:
            return
        c.end, c.how = now, how
        self.live.pop(c.sock.fileno(), None)
        try:
            self.ep.unregister(c.sock.fileno())
        except (OSError, ValueError):
            pass
        if close:
            c.sock.close()
        if self.refill and not self.halted.is_set():
            try:
                self.add(self.refill(c.kind))
                self.refills += 1
            except OSError:
                pass

    def _read(self, c, n, now):
        try:
            data = c.sock.recv(n)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self._end(c, "reset", now)
            return
        except OSError as e:
            self._end(c, f"error {e.strerror}", now)
            return
        if not data:
            self._end(c, "closed", now)
            return
        if c.on_data(data, now) and not c.idle:
            self._end(c, "answer", now)

    def _flush(self, c, now):
        try:
            while True:
                if c.out:
                    n = c.sock.send(c.out)
                    del c.out[:n]
                    if c.out:
                        break
                elif not c.chunked and c.body is not None and c.off < c.allowed:
                    data = c.body.cut(c.off, min(1 << 16, c.allowed - c.off))
                    n = c.sock.send(data)
                    c.off += n
                    if n < len(data):
                        break
                else:
                    break
        except BlockingIOError:
            pass
        except OSError:
            # The server may have answered and closed: what it sent comes first.
            self._read(c, 1 << 16, now)
            if c.end is None:
                self._end(c, "send failed", now)
            return
        if c.body is not None and c.body_done is None and not c.chunked and c.off == c.body.total and not c.out:
            c.body_done = now

    def run(self):
        deadline = time.monotonic() + self.limit
        while not self.halted.is_set():
            now = time.monotonic()
            if now >= deadline or (self.until_all_ended and not self.live):
                break
            wait = 0.05
            if self.heap:
                wait = min(wait, max(0.0, self.heap[0][0] - now))
            for fd, ev in self.ep.poll(wait):
                c = self.live.get(fd)
                if c is None:
                    continue
                now = time.monotonic()
                if ev & (select.EPOLLIN | select.EPOLLERR | select.EPOLLHUP) or (ev & select.EPOLLRDHUP and c.read_step is None):
                    self._read(c, 1 << 16, now)
                elif ev & select.EPOLLRDHUP:
                    # A slow reader's server closed its side: read on to see how it ended.
                    self._read(c, c.read_step, now)
                if c.end is None and ev & select.EPOLLOUT:
                    self._flush(c, now)
                if c.end is None:
                    self._mask(c)
            now = time.monotonic()
            while self.heap and self.heap[0][0] <= now:
                t, _, c = heapq.heappop(self.heap)
                if c.end is not None:
                    continue
                if c.next_send is not None and c.next_send <= now:
                    c.next_send = c.feed(now)
                    if c.next_send is not None:
                        self._at(c.next_send, c)
                    self._flush(c, now)
                if c.end is None and c.next_read is not None and c.next_read <= now:
                    self._read(c, c.read_step, now)
                    c.next_read += c.read_every
                    if c.end is None:
                        self._at(c.next_read, c)
                if c.end is None:
                    self._mask(c)
        self.halted.set()
        now = time.monotonic()
        try:
            unread = server_unread(self.port)
            for c in self.live.values():
                if c.body is not None and not c.chunked:
                    c.taken = max(0, c.off - unsent(c.sock) - unread.get(c.sock.getsockname()[1], 0))
        except OSError:
            pass
        for c in list(self.live.values()):
            self._end(c, "stopped", now)
        self.finished = now

    def halt(self):
        self.halted.set()
        self.join()


def engine_lines(conns, label, since_body=False):
    """How the connections of one kind ended: outcome, count and when (after their start)."""
    by = {}
    for c in conns:
        by.setdefault(c.outcome(), []).append(c)
    out = []
    for what, cs in by.items():
        times = [c.end - c.t0 for c in cs]
        extra = ""
        if since_body:
            delays = [c.answer_at - c.body_done for c in cs if c.answer_at is not None and c.body_done is not None]
            if delays:
                extra = f"; answered {spread(delays)} after their last byte"
        if cs[0].body is not None:
            moved = [c.off for c in cs]
            moved = f"{min(moved)} to {max(moved)} body bytes sent" if min(moved) != max(moved) else f"{moved[0]} body bytes sent each"
            taken = [c.taken for c in cs if c.taken is not None]
            if taken:
                moved += f", {min(taken)} to {max(taken)} read by the server at the end"
        else:
            moved = [max(0, c.got - (c.head_len or 0)) for c in cs]
            moved = f"{min(moved)} to {max(moved)} answer body bytes read"
        out.append(f"  {label}: {what} x {len(cs)}, ended {spread(times)} after their start, {moved}{extra}")
    return out


def open_conns(n, make, engine):
    """Opens `n` connections of `make(i)` into `engine`; the number that could not connect."""
    failed = 0
    for i in range(n):
        try:
            engine.add(make(i))
        except OSError:
            failed += 1
    return failed


def run_conns(memory, engine, n, make, probes=None, probes_after=1.0, run_for=None):
    """Opens `n` connections of `make(i)` into `engine` under a memory watch and runs them until
    they have ended (or for `run_for` seconds), with B's probes (`probes`: port, env and kinds)
    from `probes_after` seconds in. The watch, and the lines of the probes and of the connections
    that could not be opened."""
    mw = MemWatch(memory)
    mw.start()
    failed = open_conns(n, make, engine)
    engine.start()
    started = time.monotonic()
    running_probes = None
    if probes:
        time.sleep(probes_after)
        running_probes = Probes(*probes)
        running_probes.start()
    if run_for is None:
        engine.join()
    else:
        time.sleep(max(0.0, started + run_for - time.monotonic()))
    if running_probes:
        running_probes.stop()
    if run_for is not None:
        engine.halt()
    mw.stop()
    out = running_probes.lines(each=run_for is not None) if running_probes else []
    if failed:
        out.append(f"  {failed} connections could not be opened")
    return mw, out


# --- the cases -----------------------------------------------------------------------------------

def case_deadlock(port, memory, pid_server, route, unread):
    env = setup_b(port, ("get", "push"))
    token_a = register(port, "largeowner")
    a = Client(port, token_a)
    pid, rev = create_project(a, personal_team(a), "Six large strings")
    t0 = time.monotonic()
    for i in range(6):
        rev = push(a, pid, string_push("a1", rev, f"k{i}", BIG_STRING, "abcdef"[i]), "A's 12 MB push")
    a.close()
    log(f"A's six 12 MB pushes in {time.monotonic() - t0:.1f} s (rev {rev})")
    path = f"/api/projects/{pid}" if route == "get" else f"/api/projects/{pid}/ops?since=0"
    what = f"A's GET /api/projects/{{pid}}" if route == "get" else "A's GET /api/projects/{pid}/ops?since=0"
    out = [f"{what} ({'the 72 MB document' if route == 'get' else 'the 72 MB history'}: six 12 000 000-character strings), "
           + ("left unread, SIGTERM while it is pending" if unread else "read at full speed")
           + f"; B's 300 KB GET and push for {DEADLOCK_SECONDS:.0f} s after it was sent"]
    out += alone_lines(env) + probes_alone(port, env, ("get", "push"))
    mw = MemWatch(memory)
    mw.start()
    probes = Probes(port, env, ("get", "push"))
    reader = Client(port, token_a)
    reader.open()
    sent = time.monotonic()
    reader.sock.sendall(request_head("GET", path, token_a))
    probes.start()
    got, result = Answer(), {}

    def read_all():
        try:
            reader.answer(sent + DEADLOCK_READ_WAIT, DEADLOCK_READ_WAIT, keep=False, progress=got)
            result["done"] = time.monotonic() - sent
        except Exception as e:  # noqa: BLE001
            result["error"] = str(e)

    th = None
    if not unread:
        th = threading.Thread(target=read_all, daemon=True)
        th.start()
    time.sleep(max(0.0, sent + DEADLOCK_SECONDS - time.monotonic()))
    probes.stop()
    if th:
        th.join(max(0.0, sent + DEADLOCK_READ_WAIT - time.monotonic()) + 5)
    mw.stop()
    out += probes.lines(each=True)
    if unread:
        out.append(f"  A's read: sent, never read; B's probes ran {DEADLOCK_SECONDS:.0f} s beside it")
        out += closing_lines(mw, pid_server, targets=False)
        reader.close()
        return out
    first = f", first byte after {got.first_at - sent:.1f} s" if got.first_at else ""
    if "done" in result:
        ok = got.status == 200 and got.length is not None and got.got == got.length
        out.append(f"  A's read: status {got.status}, {got.got} of {got.length} body bytes in {result['done']:.1f} s{first}"
                   f"   (target: 200 and every byte within {DEADLOCK_READ_WAIT:.0f} s) {verdict(ok)}")
    else:
        out.append(f"  A's read: {result.get('error', 'no answer')}: status {got.status}, {got.got} of {got.length} "
                   f"body bytes{first}   (target: 200 and every byte within {DEADLOCK_READ_WAIT:.0f} s) MISSED")
    reader.close()
    out += closing_lines(mw, pid_server, targets=False)
    return out


def case_slow_body(port, memory, pid_server, chunked):
    kinds = ("get", "push", "get4")
    env = setup_b(port, kinds)
    token_a = register(port, "slowbody")
    a = Client(port, token_a)
    pid, rev = create_project(a, personal_team(a), "Slow body")
    a.close()
    total = 16_000_000
    body = padded_string_body("c1", rev, "pad", total)
    framing = "Transfer-Encoding: chunked (1 KiB chunks)" if chunked else f"Content-Length: {total}"
    out = [f"A's push ({framing}; a valid push when complete) sent at 10 KiB/s for {SLOW_BODY_SECONDS:.0f} s; "
           f"B's three probes from 1 s in"]
    out += alone_lines(env) + probes_alone(port, env, kinds)
    engine = Engine(port, SLOW_BODY_SECONDS)
    head = request_head("POST", f"/api/projects/{pid}/ops", token_a, None if chunked else total, chunked=chunked)
    mw, lines = run_conns(memory, engine, 1, lambda i: Conn("body", port, head, body, step=1024, every=0.1,
                                                          send_for=SLOW_BODY_SECONDS, chunked=chunked),
                          (port, env, kinds))
    out += lines
    if not engine.all:
        return out + stop_server(pid_server)
    c = engine.all[0]
    state = (f"ended by the server after {c.end - c.t0:.1f} s: {c.outcome()}" if c.how != "stopped"
             else "not ended by the server (closed by the client at the end)")
    taken = "" if c.taken is None else f", {c.taken} read by the server"
    out.append(f"  A's body: {c.off} bytes sent in {c.end - c.t0:.1f} s{taken}; {state} (for information: 10 KiB/s is above the floor)")
    out += closing_lines(mw, pid_server, targets=False)
    return out


def case_slow_reader(port, memory, pid_server):
    kinds = ("get", "push", "get4", "push12")
    token_a = register(port, "slowreader")
    a = Client(port, token_a)
    pid, rev = create_project(a, personal_team(a), "Large scene", b'{"nodes":{}}')
    build_scene(a, pid, rev)
    doc = expect(a, "GET", f"/api/projects/{pid}").got  # now cached
    a.close()
    env = setup_b(port, kinds)
    out = [f"A reads its cached {doc}-byte document at 10 KiB/s (receive buffer 8 KiB) for {SLOW_READER_SECONDS:.0f} s; "
           "B's probes, the 12 MB push among them, from 1 s in"]
    out += alone_lines(env) + probes_alone(port, env, kinds)
    engine = Engine(port, SLOW_READER_SECONDS)
    head = request_head("GET", f"/api/projects/{pid}", token_a)
    mw, lines = run_conns(memory, engine, 1, lambda i: Conn("reader", port, head, read_step=1024, read_every=0.1,
                                                          rcvbuf=8192),
                          (port, env, kinds))
    out += lines
    if not engine.all:
        return out + stop_server(pid_server)
    c = engine.all[0]
    body = max(0, c.got - (c.head_len or 0))
    if c.how == "stopped":
        out.append(f"  A's reader: status {c.status}, {body} of {c.length} body bytes in {SLOW_READER_SECONDS:.0f} s; "
                   "not cut off (closed by the client at the end)")
    else:
        out.append(f"  A's reader: status {c.status}, {body} of {c.length} body bytes; "
                   f"{c.how} by the server after {c.end - c.t0:.1f} s")
    out += closing_lines(mw, pid_server, targets=False)
    return out


def case_slow_pushes(port, memory, pid_server, accounts, per=32):
    kinds = ("get", "push", "get4")
    env = setup_b(port, kinds)
    total = 16_000_000
    targets = []
    for i in range(accounts):
        token = register(port, f"slowpusher{i + 1}")
        c = Client(port, token)
        pid, rev = create_project(c, personal_team(c), f"Slow pushes {i + 1}")
        c.close()
        targets.append((token, pid, rev))
    out = [f"{accounts} accounts x {per} connections, each a push declaring {total} bytes sent at 10 KiB/s, "
           f"for {SLOW_PUSHES_SECONDS:.0f} s; B's three probes from 1 s in"]
    out += alone_lines(env) + probes_alone(port, env, kinds)
    engine = Engine(port, SLOW_PUSHES_SECONDS)

    def make(i):
        token, pid, rev = targets[i % accounts]
        return Conn("push", port, request_head("POST", f"/api/projects/{pid}/ops", token, total),
                    padded_string_body(f"c{i}", rev, "pad", total), step=1024, every=0.1, send_for=SLOW_PUSHES_SECONDS)

    mw, lines = run_conns(memory, engine, accounts * per, make, (port, env, kinds))
    out += lines
    out += engine_lines(engine.all, "slow pushes")
    out.append(f"  body bytes sent in all: {sum(c.off for c in engine.all)}, read by the server: "
               f"{sum(c.taken or 0 for c in engine.all)} (10 KiB/s would be {int(accounts * per * SLOW_RATE * SLOW_PUSHES_SECONDS)})")
    out += closing_lines(mw, pid_server, engine.finished, targets=False)
    return out


def create_body(name, total):
    """A project create of `total` bytes: objects, then a padding string."""
    nodes = ",".join(f'"node-{i:06d}":{node_text(i)}' for i in range(100))
    prefix = ('{"name":' + json.dumps(name) + ',"snapshot":{"nodes":{' + nodes + '},"pad":"').encode()
    return Body(prefix, b"c", b'"}}', total)


def case_slow_creates(port, memory, pid_server, accounts=2, per=32):
    kinds = ("get", "push", "get4")
    env = setup_b(port, kinds)
    total = 1_310_720  # 1.25 MiB
    teams = []
    for i in range(accounts):
        token = register(port, f"slowcreator{i + 1}")
        c = Client(port, token)
        teams.append((token, personal_team(c)))
        c.close()
    out = [f"{accounts} accounts x {per} connections, each a {total}-byte POST /api/teams/{{tid}}/projects sent at 10 KiB/s "
           f"(about {total / SLOW_RATE:.0f} s), then its answer; bound {SLOW_CREATES_SECONDS:.0f} s; B's three probes throughout"]
    out += alone_lines(env) + probes_alone(port, env, kinds)
    engine = Engine(port, SLOW_CREATES_SECONDS, until_all_ended=True)

    def make(i):
        token, tid = teams[i % accounts]
        return Conn("create", port, request_head("POST", f"/api/teams/{tid}/projects", token, total),
                    create_body(f"Slow create {i}", total), step=1024, every=0.1)

    mw, lines = run_conns(memory, engine, accounts * per, make, (port, env, kinds))
    out += lines
    out += engine_lines(engine.all, "creates", since_body=True)
    ok = sum(c.status == 201 for c in engine.all) == accounts * per
    out.append(f"  creates answered 201: {sum(c.status == 201 for c in engine.all)} of {accounts * per}   "
               f"(target: all, within {SLOW_CREATES_SECONDS:.0f} s) {verdict(ok)}")
    out += closing_lines(mw, pid_server, engine.finished, targets=False)
    return out


def slow_push(port, token, pid, body, rate, out):
    """Sends `body` at `rate` bytes a second, then reads the answer; notes the delay after its last byte."""
    c = Client(port, token)
    t0 = time.monotonic()
    try:
        c.open()
        c.send(request_head("POST", f"/api/projects/{pid}/ops", token, len(body)), t0 + 30, 30)
        step, sent = rate // 10, 0
        while sent < len(body):
            try:
                c.send(body[sent:sent + step], time.monotonic() + 60, 60)
            except NoAnswer:
                out["send_error"] = f"the server took no byte for 60 s from {time.monotonic() - t0 - 60:.0f} s on ({sent} bytes sent)"
                break
            sent = min(len(body), sent + step)
            pause = t0 + sent / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        if sent == len(body):
            out["last_byte"] = time.monotonic() - t0
    except Exception as e:  # noqa: BLE001
        out["send_error"] = str(e)
    try:
        a = c.answer(time.monotonic() + REQUEST_WAIT, REQUEST_WAIT, keep=False)
        out["status"] = a.status
        out["answer"] = a.first_at - t0
    except Exception as e:  # noqa: BLE001
        out["status"] = str(e)
    c.close()


def make_team(port, names, team):
    """Registers `names` and makes them editors of a team `team` the first of them owns: their
    tokens, the owner's client and the team's id."""
    tokens = [register(port, n) for n in names]
    owner = Client(port, tokens[0])
    tid = expect_json(owner, "POST", "/api/teams", {"name": team}, 201, "create team")["id"]
    for n in names[1:]:
        expect(owner, "PUT", f"/api/teams/{tid}/members", {"username": n, "role": "editor"}, 200, "add member")
    return tokens, owner, tid


def case_honest_team(port, memory, pid_server, users=7, slow=11, fast=11):
    names = [f"member{i + 1}" for i in range(users)]
    tokens, owner, tid = make_team(port, names, "Studio")
    projects = []
    for i in range(slow + fast + 1):
        c = Client(port, tokens[i % users])
        projects.append(create_project(c, tid, f"Shared {i + 1}"))
        c.close()
    # The full-speed push alone, on the idle server.
    c = Client(port, tokens[0])
    pid, rev = projects[-1]
    times = []
    for i in range(ALONE_TRIES + 1):
        t = time.monotonic()
        rev = push(c, pid, string_push("alone", rev, "v", BIG_STRING, "abcdefgh"[i % 8]), "12 MB push alone")
        times.append((time.monotonic() - t) * 1000)
    c.close()
    alone = pct(times[1:], 50)
    out = [f"{users} users in one team; {slow} pushes of 12 MB at 64 KiB/s all at once, and {fast} full-speed 12 MB pushes "
           f"one every {HONEST_STAGGER:.0f} s meanwhile, each to its own project",
           f"  a full-speed 12 MB push alone: median {alone:.0f} ms of {', '.join(f'{t:.0f}' for t in times[1:])} ms"]
    mw = MemWatch(memory)
    mw.start()
    slow_out = [{} for _ in range(slow)]
    threads = []
    for i in range(slow):
        pid, rev = projects[i]
        body = string_push(f"slow{i}", rev, "v", BIG_STRING, "s")
        t = threading.Thread(target=slow_push, args=(port, tokens[i % users], pid, body, HONEST_RATE, slow_out[i]), daemon=True)
        t.start()
        threads.append(t)
    fast_out = [{} for _ in range(fast)]

    def fast_push(i):
        pid, rev = projects[slow + i]
        c = Client(port, tokens[(i + 3) % users])
        t = time.monotonic()
        try:
            a = c.request("POST", f"/api/projects/{pid}/ops", string_push(f"fast{i}", rev, "v", BIG_STRING, "f"), keep=False)
            fast_out[i]["status"] = a.status
        except Exception as e:  # noqa: BLE001
            fast_out[i]["status"] = str(e)
        fast_out[i]["ms"] = (time.monotonic() - t) * 1000
        c.close()

    start = time.monotonic()
    for i in range(fast):
        time.sleep(max(0.0, start + 5 + i * HONEST_STAGGER - time.monotonic()))
        t = threading.Thread(target=fast_push, args=(i,), daemon=True)
        t.start()
        threads.append(t)
    for t in threads:
        t.join()
    mw.stop()
    ended = time.monotonic()
    for i, r in enumerate(fast_out):
        ok = r.get("status") == 200 and r["ms"] <= 2 * alone
        out.append(f"  full-speed push {i + 1:2d} (started at {5 + i * HONEST_STAGGER:3.0f} s): status {r.get('status')}, "
                   f"{r['ms']:7.0f} ms   (target <= 2 x alone = {2 * alone:.0f} ms) {verdict(ok)}")
    for i, r in enumerate(slow_out):
        if "last_byte" in r and "answer" in r:
            delay = r["answer"] - r["last_byte"]
            ok = r.get("status") == 200 and delay <= 10
            out.append(f"  64 KiB/s push {i + 1:2d}: last byte after {r['last_byte']:.1f} s, status {r['status']} "
                       f"{delay:.1f} s after it   (target: 200 within 10 s) {verdict(ok)}")
        else:
            answer = f"status {r['status']} after {r['answer']:.1f} s" if "answer" in r else r.get("status")
            out.append(f"  64 KiB/s push {i + 1:2d}: {r.get('send_error', 'sent')}; answer: {answer}   "
                       f"(target: 200 within 10 s of the last byte) MISSED")
    out += closing_lines(mw, pid_server, ended, targets=False)
    return out


def concurrent(n, work):
    """Runs work(i) for i < n on n threads released together; their results."""
    results = [None] * n
    gate = threading.Barrier(n + 1)

    def run(i):
        try:
            gate.wait(60)
        except threading.BrokenBarrierError:
            pass
        results[i] = work(i)

    threads = [threading.Thread(target=run, args=(i,), daemon=True) for i in range(n)]
    for t in threads:
        t.start()
    gate.wait(60)
    started = time.monotonic()
    for t in threads:
        t.join(REQUEST_WAIT + 30)
    return results, started


def timed_request(port, token, method, path, body=None):
    """(status or failure, seconds) of one request on its own connection, answer read fully."""
    c = Client(port, token)
    t = time.monotonic()
    try:
        a = c.request(method, path, body, keep=False)
        what = a.status
    except Exception as e:  # noqa: BLE001
        what = str(e) or type(e).__name__
    c.close()
    return what, time.monotonic() - t, time.monotonic()


def load_lines(results, started, expected):
    statuses = [r[0] if r else "no result" for r in results]
    ends = [r[2] for r in results if r]
    ok = all(s == expected for s in statuses)
    return [f"  statuses: {tally(statuses)}   (target: all {expected}) {verdict(ok)}",
            f"  all finished {max(ends) - started:.1f} s after the start" if ends else "  none finished"], \
        (max(ends) if ends else time.monotonic())


def case_past_state(port, memory, pid_server, n=200):
    token = register(port, "pastreader")
    c = Client(port, token)
    pid, rev = create_project(c, personal_team(c), "Scene", b'{"nodes":{}}')
    rev = build_scene(c, pid, rev)
    rev = push(c, pid, push_body("c1", rev, '{"op":"set","path":["note"],"value":"one more"}'))
    size = expect(c, "GET", f"/api/projects/{pid}/state?rev={rev - 1}").got
    c.close()
    out = [f"{n} concurrent GET /api/projects/{{pid}}/state?rev={rev - 1} (head {rev}, answer {size} bytes), each on its own connection, read fully"]
    mw = MemWatch(memory)
    mw.start()
    results, started = concurrent(n, lambda i: timed_request(port, token, "GET", f"/api/projects/{pid}/state?rev={rev - 1}"))
    mw.stop()
    lines, ended = load_lines(results, started, 200)
    out += lines
    out += closing_lines(mw, pid_server, ended)
    return out


def case_old_base(port, memory, pid_server, n=20):
    owner = register(port, "historyowner")
    viewer = register(port, "historyviewer")
    c = Client(port, owner)
    tid = expect_json(c, "POST", "/api/teams", {"name": "Long history"}, 201, "create team")["id"]
    expect(c, "PUT", f"/api/teams/{tid}/members", {"username": "historyviewer", "role": "viewer"}, 200, "add viewer")
    pid, rev = create_project(c, tid, "Long history")
    for i in range(5):
        rev = push(c, pid, string_push("h1", rev, f"k{i}", BIG_STRING, "abcde"[i]), "12 MB push")
    c.close()
    body = b'{"client_id":"c1","base_rev":0,"ops":[]}'
    out = [f"a 60 MB history (five 12 000 000-character strings, head {rev}); {n} concurrent pushes {body.decode()} "
           f"by a viewer of the project, answers never read, connections kept {OLD_BASE_HOLD:.0f} s, then closed"]
    mw = MemWatch(memory)
    mw.start()
    socks = []
    head = request_head("POST", f"/api/projects/{pid}/ops", viewer, len(body))
    t0 = time.monotonic()
    for _ in range(n):
        s = connect(port)
        s.sendall(head + body)
        s.setblocking(False)
        socks.append(s)
    first = {}
    while time.monotonic() < t0 + OLD_BASE_HOLD:
        for s in socks:
            if s not in first:
                try:
                    peek = s.recv(64, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                except BlockingIOError:
                    continue
                except OSError as e:
                    first[s] = (time.monotonic() - t0, e.strerror)
                    continue
                first[s] = (time.monotonic() - t0, peek.split(b"\r\n", 1)[0].decode("latin-1") if peek else "closed")
        time.sleep(0.2)
    for s in socks:
        s.close()
    ended = time.monotonic()
    mw.stop()
    heads = [v[1] for v in first.values()] + ["nothing received"] * (n - len(first))
    out.append(f"  answers begun within {OLD_BASE_HOLD:.0f} s: {tally(heads)}"
               + (f"; first bytes after {spread([v[0] for v in first.values()])}" if first else ""))
    out += closing_lines(mw, pid_server, ended, cached=OPS_CACHE_MIB + PAGE_CACHE_MIB)
    return out


def case_small_trees(port, memory, pid_server, n=200, total=250_000):
    token = register(port, "smalltrees")
    c = Client(port, token)
    tid = personal_team(c)
    projects = [create_project(c, tid, f"Trees {i + 1}") for i in range(n)]
    c.close()
    bodies = [array_push("c1", rev, "k", total) for _, rev in projects]
    assert all(len(b) == total for b in bodies)
    out = [f"{n} concurrent pushes of {total} bytes, one `set` of [{{}},{{}},...] each, each to its own project on its own "
           "connection, answers read"]
    mw = MemWatch(memory)
    mw.start()
    results, started = concurrent(n, lambda i: timed_request(port, token, "POST", f"/api/projects/{projects[i][0]}/ops", bodies[i]))
    mw.stop()
    lines, ended = load_lines(results, started, 200)
    out += lines
    out += closing_lines(mw, pid_server, ended, cached=HEAD_CACHE_MIB + OPS_CACHE_MIB + PAGE_CACHE_MIB)
    return out


def case_trickle(port, memory, pid_server, n=None, declared=260_000, first=250_000):
    n = n or TRICKLE_CONNECTIONS
    token = register(port, "trickler")
    c = Client(port, token)
    pid, rev = create_project(c, personal_team(c), "Trickles")
    c.close()
    out = [f"{n} connections, each a push declaring {declared} bytes: {first} sent at once, then one byte every 5 s "
           f"until the server ends it (bound {TRICKLE_WAIT:.0f} s)"]
    engine = Engine(port, TRICKLE_WAIT, until_all_ended=True)
    head = request_head("POST", f"/api/projects/{pid}/ops", token, declared)

    def make(i):
        return Conn("trickle", port, head, padded_string_body(f"t{i}", rev, "pad", declared, b"t"),
                    first=first, step=1, every=5.0)

    mw, lines = run_conns(memory, engine, n, make)
    out += lines
    out += engine_lines(engine.all, "tricklers")
    out += closing_lines(mw, pid_server, engine.finished)
    return out


def case_blob_uploads(port, memory, pid_server, declared=4_000_000):
    n = BLOB_UPLOADS
    token = register(port, "uploader")
    c = Client(port, token)
    tid = personal_team(c)
    c.close()
    out = [f"{n} team blob uploads (PUT /api/teams/{{tid}}/blobs/{{sha}}), each declaring {declared} bytes and sending "
           f"1 byte a second for {BLOB_SECONDS:.0f} s"]
    engine = Engine(port, BLOB_SECONDS)

    def make(i):
        sha = hashlib.sha256(f"upload {i}".encode()).hexdigest()
        head = request_head("PUT", f"/api/teams/{tid}/blobs/{sha}", token, declared, ctype="application/octet-stream")
        return Conn("upload", port, head, Body(b"\x89PNG\r\n\x1a\n", b"\0", b"", declared), step=1, every=1.0,
                    send_for=BLOB_SECONDS)

    mw, lines = run_conns(memory, engine, n, make)
    out += lines
    out += engine_lines(engine.all, "uploads")
    out += closing_lines(mw, pid_server, engine.finished)
    return out


def case_big_push(port, memory, pid_server, total=16 << 20):
    token = register(port, "bigpusher")
    c = Client(port, token)
    pid, rev = create_project(c, personal_team(c), "Big array")
    c.close()
    body = array_push("c1", rev, "k", total)
    out = [f"one push of {total} bytes, one `set` of [{{}},{{}},...], answer read"]
    mw = MemWatch(memory)
    mw.start()
    status, seconds, ended = timed_request(port, token, "POST", f"/api/projects/{pid}/ops", body)
    mw.stop()
    out.append(f"  status {status} after {seconds:.1f} s   (target 200) {verdict(status == 200)}")
    out += closing_lines(mw, pid_server, ended, cached=OPS_CACHE_MIB + PAGE_CACHE_MIB)
    return out


def chaos_exchange(port, token, method, path, body, abort, rng):
    """One request on its own connection. `abort` None, or (where, how): where "request" (some of
    the request sent) or "answer" (some of the answer read), how "close" or "reset". Returns
    (status, Answer) or (failure text, None)."""
    c = Client(port, token)
    deadline = time.monotonic() + REQUEST_WAIT
    try:
        c.open()
        data = request_head(method, path, token, None if body is None else len(body)) + (body or b"")
        if abort and abort[0] == "request":
            c.send(data[:rng.randint(1, len(data) - 1)], deadline, REQUEST_WAIT)
            time.sleep(rng.random() * 0.5)
        else:
            c.send(data, deadline, REQUEST_WAIT)
            if abort:
                # Some of the answer, never all of it: a small answer is left once its head is in.
                want, got, head, whole = rng.randint(1, 1 << 20), 0, b"", None
                while got < want and (whole is None or got < whole - 1):
                    data = c._recv(deadline, REQUEST_WAIT, 1 << 16)
                    got += len(data)
                    if whole is None:
                        head += data
                        if b"\r\n\r\n" in head:
                            raw = head.split(b"\r\n\r\n", 1)[0]
                            whole = len(raw) + 4 + int(parse_head(raw)[1].get("content-length", 0))
            else:
                a = c.answer(deadline, REQUEST_WAIT, keep=False)
                c.close()
                return a.status, a
    except NoAnswer as e:
        c.close()
        return str(e), None
    except Exception as e:  # noqa: BLE001
        if not abort:
            c.close()
            return f"failed: {type(e).__name__}", None
    if c.sock:
        if abort[1] == "reset":
            reset_close(c.sock)
        else:
            c.sock.close()
        c.sock = None
    return "aborted", None


def case_chaos(port, memory, pid_server, users=16):
    names = [f"chaos{i + 1:02d}" for i in range(users)]
    tokens, owner, tid = make_team(port, names, "Chaos")
    readable = []
    for i in range(2):
        pid, rev = create_project(owner, tid, f"Scene {i + 1}", b'{"nodes":{}}')
        build_scene(owner, pid, rev)
        expect(owner, "GET", f"/api/projects/{pid}")
        readable.append(pid)
    heads = {}
    for i in range(4):
        pid, rev = create_project(owner, tid, f"Pushed {i + 1}")
        heads[pid] = rev
    owner.close()
    pushed = list(heads)
    lock = threading.Lock()
    records = {"status": [], "ok_pushes": [], "kinds": []}
    out = [f"{users} users of one team for {CHAOS_SECONDS:.0f} s: pushes replacing the member \"data\" of one of 4 shared "
           f"projects with a 1-16 MB string (3 in 4) or an array [{{}},...] of up to 1 MB, GETs and pulls from 0 of 2 shared "
           f"4 MB projects; 30 % of the requests aborted (half mid-request, "
           f"half mid-answer; half closed, half reset); seed {CHAOS_SEED}"]
    mw = MemWatch(memory)
    mw.start()
    stop_at = time.monotonic() + CHAOS_SECONDS

    def user(i):
        rng = random.Random(CHAOS_SEED * 1000 + i)
        cid = f"u{i + 1:02d}"
        while time.monotonic() < stop_at:
            r = rng.random()
            abort = None
            if rng.random() < 0.3:
                abort = (rng.choice(("request", "answer")), rng.choice(("close", "reset")))
            if r < 0.5:
                pid = rng.choice(pushed)
                with lock:
                    base = heads[pid]
                # The team edits one document: each push replaces its "data" member, so the
                # documents keep their size whoever pushes.
                if rng.random() < 0.75:
                    size = rng.randint(1, 16) * 1_000_000
                    body = string_push(cid, base, "data", size - len(string_push(cid, base, "data", 0)), "abcdefgh"[rng.randrange(8)])
                else:
                    body = array_push(cid, base, "data", rng.randint(1, 1000) * 1000)
                status, a = chaos_exchange(port, tokens[i], "POST", f"/api/projects/{pid}/ops", body, abort, rng)
                kind = "push"
                rev = rev_of(a.prefix) if status == 200 else None
                if rev is not None:
                    with lock:
                        records["ok_pushes"].append((pid, rev, cid))
                        heads[pid] = max(heads[pid], rev)
            else:
                pid = rng.choice(readable)
                path = f"/api/projects/{pid}" if r < 0.75 else f"/api/projects/{pid}/ops?since=0"
                kind = "GET" if r < 0.75 else "pull"
                status, _ = chaos_exchange(port, tokens[i], "GET", path, None, abort, rng)
            with lock:
                records["status"].append(status)
                records["kinds"].append(f"{kind} {status}")

    threads = [threading.Thread(target=user, args=(i,), daemon=True) for i in range(users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CHAOS_SECONDS + REQUEST_WAIT + 30)
    ended = time.monotonic()
    mw.stop()
    finish = ended - stop_at
    statuses = records["status"]
    five = [s for s in statuses if isinstance(s, int) and s >= 500]
    out.append(f"  requests: {len(statuses)}; {tally(sorted(records['kinds']))}")
    out.append(f"  in-flight requests finished {finish:.1f} s after the end of the load")
    out.append(f"  5xx answers: {len(five)}   (target 0) {verdict(not five)}")
    no_answer = [s for s in statuses if isinstance(s, str) and s.startswith("no answer")]
    if no_answer:
        out.append(f"  requests without an answer: {tally(no_answer)}")
    # Every push answered 200 must be in its project's history.
    c = Client(port, tokens[0])
    seen = set()
    try:
        for pid in pushed:
            before = None
            while True:
                q = f"/api/projects/{pid}/history?limit=1000" + (f"&before={before}" if before else "")
                rows = expect_json(c, "GET", q)
                for row in rows:
                    seen.add((pid, row["rev"], row["client_id"]))
                if len(rows) < 1000:
                    break
                before = min(row["rev"] for row in rows)
        missing = [p for p in records["ok_pushes"] if p not in seen]
        out.append(f"  pushes answered 200: {len(records['ok_pushes'])}, missing from the history: {len(missing)}   "
                   f"(target 0) {verdict(not missing)}")
    except (Exception, SystemExit) as e:  # noqa: BLE001
        out.append(f"  history check failed: {e}   (target: every 200 push in the history) MISSED")
    c.close()
    out += closing_lines(mw, pid_server, ended, cached=HEAD_CACHE_MIB + OPS_CACHE_MIB + PAGE_CACHE_MIB)
    return out


def case_connections(port, memory, pid_server, slow=1000, idle=2000):
    kinds = ("health", "get", "push", "get4")
    env = setup_b(port, kinds)
    token = register(port, "manyconns")
    c = Client(port, token)
    tid = personal_team(c)
    pid_push, rev = create_project(c, tid, "Trickles")
    pid_read, rev_read = create_project(c, tid, "Scene", b'{"nodes":{}}')
    build_scene(c, pid_read, rev_read)
    doc = expect(c, "GET", f"/api/projects/{pid_read}").got
    c.close()
    declared = 16_000_000
    push_head = request_head("POST", f"/api/projects/{pid_push}/ops", token, declared)
    read_head = request_head("GET", f"/api/projects/{pid_read}", token)
    health = request_head("GET", "/api/health")
    n = [0]

    def make(kind):
        n[0] += 1
        if kind == "trickle":
            return Conn(kind, port, push_head, padded_string_body(f"t{n[0]}", rev, "pad", declared, b"t"), step=10, every=1.0)
        if kind == "reader":
            return Conn(kind, port, read_head, read_step=256, read_every=1.0, rcvbuf=4096)
        return Conn(kind, port, health, idle=True)

    out = [f"{slow // 2} pushes trickling at 10 bytes/s, {slow - slow // 2} readers of a cached {doc}-byte document at "
           f"256 bytes/s (receive buffer 4 KiB), {idle} idle keep-alive connections (one GET /api/health answered); "
           f"each replaced when the server ends it, for {CONNECTIONS_SECONDS:.0f} s; health check and B's probes from 3 s in, "
           f"once the opening burst has been answered"]
    out += alone_lines(env) + probes_alone(port, env, kinds)
    engine = Engine(port, CONNECTIONS_SECONDS + 600, refill=make)
    plan = ["trickle"] * (slow // 2) + ["reader"] * (slow - slow // 2) + ["idle"] * idle
    # The probes start once the opening burst (3000 requests at once) has been answered.
    mw, lines = run_conns(memory, engine, len(plan), lambda i: make(plan[i]), (port, env, kinds),
                          probes_after=3.0, run_for=CONNECTIONS_SECONDS)
    out += lines
    for kind, label in (("trickle", "tricklers"), ("reader", "slow readers"), ("idle", "idle")):
        out += engine_lines([c for c in engine.all if c.kind == kind], label)
    out.append(f"  connections opened in all: {len(engine.all)} ({engine.refills} to replace ended ones); "
               f"{CONNECTIONS_SECONDS:.0f} s after all were open")
    # B's 300 KB pushes fill the database's page cache: alone, without these connections, they
    # leave the server about 27 MiB larger 10 s after.
    out += closing_lines(mw, pid_server, engine.finished, cached=PAGE_CACHE_MIB)
    return out


CASES = {
    "deadlock-get": lambda p, m, s: case_deadlock(p, m, s, "get", False),
    "deadlock-get-unread": lambda p, m, s: case_deadlock(p, m, s, "get", True),
    "deadlock-pull": lambda p, m, s: case_deadlock(p, m, s, "pull", False),
    "deadlock-pull-unread": lambda p, m, s: case_deadlock(p, m, s, "pull", True),
    "slow-body-length": lambda p, m, s: case_slow_body(p, m, s, False),
    "slow-body-chunked": lambda p, m, s: case_slow_body(p, m, s, True),
    "slow-reader": case_slow_reader,
    "slow-pushes-2x32": lambda p, m, s: case_slow_pushes(p, m, s, 2),
    "slow-pushes-4x32": lambda p, m, s: case_slow_pushes(p, m, s, 4),
    "slow-creates": case_slow_creates,
    "honest-team": case_honest_team,
    "mem-past-state": case_past_state,
    "mem-old-base": case_old_base,
    "mem-small-trees": case_small_trees,
    "mem-trickle-3000": case_trickle,
    "mem-blob-uploads": case_blob_uploads,
    "mem-big-push": case_big_push,
    "mem-chaos": case_chaos,
    "connections": case_connections,
}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in CASES:
        raise SystemExit(__doc__)
    # Thousands of connections at once: the client's descriptors go up to the hard limit.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    name, port, pid = sys.argv[1], int(sys.argv[2].rsplit(":", 1)[1]), int(sys.argv[3])
    memory = Memory(pid)
    started = time.monotonic()
    fresh = memory.kib("VmRSS")
    lines = CASES[name](port, memory, pid)
    print(f"{name}: " + lines[0], flush=True)
    print("\n".join(lines[1:]), flush=True)
    log(f"{name}: done in {time.monotonic() - started:.0f} s (server VmRSS at start {mib(fresh or 0)})")


if __name__ == "__main__":
    main()
