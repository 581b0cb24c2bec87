#!/usr/bin/env python3
"""Client of bench/slow_clients.sh: slow and stalled clients of one user against another user's
large reads and pushes (Python 3 standard library only: sockets, threads, time).

Sets up two users on a running server: A owns a project of about 4 MB (built by pushes of many
`set` operations, so that the pull from 0 is as large as the document) and B a project of about
300 KB. B's probes are B's `GET /api/projects/{pid}` and a push of a 300 KB string to the key
"blob" of B's project, each on its own keep-alive connection. The probes run alone, then during:

  1. trickling senders: A's pushes declaring 16 000 000 bytes, sending a few bytes and then one
     byte every 5 s; when and how the server ends each;
  2. hung readers: A's reads of the large document (then of the pull from 0) on connections with
     a 4 KiB receive buffer that never read; the server's memory, when the server cuts them off,
     and its resident memory a while after;
  3. slow but steady: A reading the large document at 64 KiB/s, and sending a 1 MiB push at
     64 KiB/s; both must complete.

Prints the report, each figure beside its target (met or MISSED); exits 0 when every measurement
ran (targets missed or not), 1 when one could not run.

Usage: slow_clients.py HOST:PORT SERVER_PID

Settings (environment):
  BENCH_TRIES       tries of each probe alone and in each case     (default 20)
  BENCH_TRICKLERS   trickling connections, one case each           (default 1,4,16)
  BENCH_HUNG        hung readers, one case each per route          (default 20,64)
  BENCH_SETTLE      seconds after the cut-off before the RSS      (default 10)
  BENCH_NODES       objects in A's document                         (default 26315)
"""
import json
import os
import select
import socket
import sys
import threading
import time

from bench_common import Memory, Sampler, log, node_text, pct, push_body, server_sockets, verdict

HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"
TRIES = int(os.environ.get("BENCH_TRIES", "20"))
TRICKLERS = [int(x) for x in os.environ.get("BENCH_TRICKLERS", "1,4,16").split(",") if x]
HUNG = [int(x) for x in os.environ.get("BENCH_HUNG", "20,64").split(",") if x]
SETTLE = float(os.environ.get("BENCH_SETTLE", "10"))
NODES = int(os.environ.get("BENCH_NODES", "26315"))

TRICKLE_LENGTH = 16_000_000   # declared body length of a trickling push
TRICKLE_EVERY = 5.0           # seconds between its bytes
ENDED_WITHIN = 60.0           # target: a trickling body is ended within this
HUNG_RCVBUF = 4096            # receive buffer of a hung reader
STEADY_RATE = 64 * 1024       # bytes a second of the slow but steady clients
STEADY_RCVBUF = 64 * 1024
STEADY_PUSH = 1 << 20         # body of the slow push
PROBE_BYTES = 300_000         # B's document and B's push
BUDGET = 64 << 20             # the server's body budget
MAX_WAIT = 90.0               # longest wait for the server to end a case's connections
PROBE_LIMIT_MS = 1000.0       # target: every probe within this
RSS_SLACK_KIB = 8 * 1024      # target: resident memory after a case within this of before

# --- HTTP over plain sockets -------------------------------------------------------------------

def connect(port, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        # Before connect, so that the window the connection starts with is already small.
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.connect((HOST, port))
    return s


def request_head(method, path, token=None, length=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    if length is not None:
        lines += ["Content-Type: application/json", f"Content-Length: {length}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_head(raw):
    """Status line, status code and lower-cased headers of an answer's head (without the blank line)."""
    lines = raw.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return lines[0], int(parts[1]), headers


class Client:
    """One keep-alive connection; request() returns (status, body)."""

    def __init__(self, port, token=None):
        self.port, self.token, self.sock, self.buf = port, token, None, b""

    def _fill(self):
        data = self.sock.recv(1 << 20)
        if not data:
            raise ConnectionError("connection closed during the answer")
        self.buf += data

    def _take(self, n):
        parts, have = [self.buf[:n]], min(n, len(self.buf))
        self.buf = self.buf[n:]
        while have < n:
            data = self.sock.recv(min(1 << 20, n - have))
            if not data:
                raise ConnectionError("connection closed during the answer")
            parts.append(data)
            have += len(data)
        return b"".join(parts)

    def request(self, method, path, body=None, timeout=120.0):
        if self.sock is None:
            self.sock, self.buf = connect(self.port), b""
        self.sock.settimeout(timeout)
        try:
            self.sock.sendall(request_head(method, path, self.token, None if body is None else len(body)) + (body or b""))
        except Exception:
            self.close()
            raise
        return self.read_answer()

    def read_answer(self):
        try:
            while b"\r\n\r\n" not in self.buf:
                self._fill()
            head, self.buf = self.buf.split(b"\r\n\r\n", 1)
            _, status, headers = parse_head(head)
            if "content-length" in headers:
                data = self._take(int(headers["content-length"]))
            elif headers.get("transfer-encoding", "").lower() == "chunked":
                parts = []
                while True:
                    while b"\r\n" not in self.buf:
                        self._fill()
                    size_line, self.buf = self.buf.split(b"\r\n", 1)
                    size = int(size_line.split(b";")[0], 16)
                    chunk = self._take(size + 2)
                    if size == 0:
                        break
                    parts.append(chunk[:-2])
                data = b"".join(parts)
            else:
                data = b""
            if headers.get("connection", "").lower() == "close":
                self.close()
            return status, data
        except Exception:
            self.close()
            raise

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""


def expect(client, method, path, body=None, status=200, what=""):
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    got, data = client.request(method, path, body)
    if got != status:
        raise SystemExit(f"{what or path}: status {got}, expected {status}: {data[:300]!r}")
    return json.loads(data) if data else None


# --- server memory -----------------------------------------------------------------------------


def mb(kib):
    return f"{kib / 1024:.1f} MB"


# --- figures -----------------------------------------------------------------------------------

# --- setup -------------------------------------------------------------------------------------

def setup(port):
    c = Client(port)
    users = {}
    for name in ("slowowner", "slowother"):
        r = expect(c, "POST", "/api/auth/register", {"username": name, "password": PASSWORD}, 201, "register")
        users[name] = r["access_token"]
    a = Client(port, users["slowowner"])
    b = Client(port, users["slowother"])
    tid_a = expect(a, "GET", "/api/teams")[0]["id"]
    tid_b = expect(b, "GET", "/api/teams")[0]["id"]
    pid_a = expect(a, "POST", f"/api/teams/{tid_a}/projects", {"name": "Large scene", "snapshot": {"nodes": {}}}, 201)["id"]
    pid_s = expect(a, "POST", f"/api/teams/{tid_a}/projects", {"name": "Slow pushes", "snapshot": {}}, 201)["id"]
    pid_b = expect(b, "POST", f"/api/teams/{tid_b}/projects", {"name": "Small", "snapshot": {}}, 201)["id"]
    t0 = time.monotonic()
    rev, per_push, pushes = 0, 4000, 0
    for first in range(0, NODES, per_push):
        ops = ",".join(f'{{"op":"set","path":["nodes","node-{i:06d}"],"value":{node_text(i)}}}'
                       for i in range(first, min(NODES, first + per_push)))
        rev = expect(a, "POST", f"/api/projects/{pid_a}/ops", push_body("builder", rev, ops), 200, "build push")["rev"]
        pushes += 1
    rev_b = expect(b, "POST", f"/api/projects/{pid_b}/ops", blob_push(0, 0), 200, "B's first push")["rev"]
    rev_s = expect(a, "GET", f"/api/projects/{pid_s}")["meta"]["rev"]
    # Reads that fill the caches the cases then share: A's document text and operation texts.
    status, doc_a = a.request("GET", f"/api/projects/{pid_a}")
    status2, pull_a = a.request("GET", f"/api/projects/{pid_a}/ops?since=0")
    status3, doc_b = b.request("GET", f"/api/projects/{pid_b}")
    if (status, status2, status3) != (200, 200, 200):
        raise SystemExit(f"warm-up reads answered {status}, {status2}, {status3}")
    log(f"built A's document: {NODES} objects in {pushes} pushes ({time.monotonic() - t0:.1f} s); "
        f"GET {len(doc_a)} bytes, pull from 0 {len(pull_a)} bytes; B's GET {len(doc_b)} bytes")
    a.close()
    c.close()
    return dict(token_a=users["slowowner"], token_b=users["slowother"], pid_a=pid_a, pid_b=pid_b, pid_s=pid_s,
                rev_b=rev_b, rev_s=rev_s, doc_a=len(doc_a), pull_a=len(pull_a), doc_b=len(doc_b), b=b)


def blob_push(base, n):
    # One `set` of a PROBE_BYTES string; the letter changes from push to push.
    letter = "abcdefghijklmnopqrstuvwxyz"[n % 26]
    return push_body("b1", base, f'{{"op":"set","path":["blob"],"value":"{letter * PROBE_BYTES}"}}')


# --- B's probes --------------------------------------------------------------------------------

class Probes:
    """B's GET of B's document and B's 300 KB push, alternated, each on its own connection."""

    def __init__(self, port, env):
        self.env = env
        self.get_conn = Client(port, env["token_b"])
        self.push_conn = Client(port, env["token_b"])
        self.rev = env["rev_b"]
        self.n = 0

    def run(self, tries):
        # Fresh connections, opened before the clock starts: the server closes a keep-alive
        # connection after 30 s without a request, and the gaps between cases come near that.
        for c in (self.get_conn, self.push_conn):
            c.close()
            c.sock, c.buf = connect(c.port), b""
        gets, pushes, bad = [], [], []
        for _ in range(tries):
            t = time.monotonic()
            try:
                status, data = self.get_conn.request("GET", f"/api/projects/{self.env['pid_b']}")
            except Exception as e:  # noqa: BLE001 - a probe that fails is a figure too
                status, data = f"error {e}", b""
            gets.append((time.monotonic() - t) * 1000)
            if status != 200:
                bad.append(f"GET {status}")
            self.n += 1
            body = blob_push(self.rev, self.n)
            t = time.monotonic()
            try:
                status, data = self.push_conn.request("POST", f"/api/projects/{self.env['pid_b']}/ops", body)
            except Exception as e:  # noqa: BLE001
                status, data = f"error {e}", b""
            pushes.append((time.monotonic() - t) * 1000)
            if status == 200:
                self.rev = json.loads(data)["rev"]
            else:
                bad.append(f"push {status}")
        return {"get": gets, "push": pushes, "bad": bad}


ALONE = {}  # p99 of each probe alone


def report_probes(res):
    lines = []
    for kind, label in (("get", "B's GET"), ("push", "B's push")):
        v = res[kind]
        p50, p99, top = pct(v, 50), pct(v, 99), max(v)
        alone = ALONE[kind]
        ok = top <= PROBE_LIMIT_MS and p99 <= 2 * alone and not res["bad"]
        lines.append(f"  {label:<9} p50 {p50:7.1f} ms  p99 {p99:7.1f} ms  max {top:7.1f} ms"
                     f"   (target: all <= {PROBE_LIMIT_MS:.0f} ms, p99 <= {2 * alone:.1f} ms) {verdict(ok)}")
    if res["bad"]:
        lines.append(f"  failed probes: {', '.join(res['bad'][:8])}{' ...' if len(res['bad']) > 8 else ''}")
    return lines


# --- 1. trickling senders ----------------------------------------------------------------------

def trickle(port, env, n):
    head = request_head("POST", f"/api/projects/{env['pid_a']}/ops", env["token_a"], TRICKLE_LENGTH)
    conns = []
    for _ in range(n):
        s = connect(port)
        t0 = time.monotonic()
        s.sendall(head + b'{"client_id":"c1",')
        s.setblocking(False)
        conns.append({"sock": s, "start": t0, "next": t0 + TRICKLE_EVERY, "end": None, "status": None, "sent": 18})
    state = {"conns": conns}

    def loop():
        deadline = time.monotonic() + MAX_WAIT
        while time.monotonic() < deadline:
            live = [c for c in conns if c["end"] is None]
            if not live:
                break
            ready, _, _ = select.select([c["sock"] for c in live], [], [], 0.1)
            now = time.monotonic()
            for c in live:
                if c["sock"] in ready:
                    try:
                        data = c["sock"].recv(4096)
                    except BlockingIOError:
                        continue
                    except ConnectionResetError:
                        data = b""
                    c["end"] = now
                    c["status"] = data.split(b"\r\n", 1)[0].decode("latin-1") if data else "closed without an answer"
                elif now >= c["next"]:
                    try:
                        c["sent"] += c["sock"].send(b" ")
                    except OSError as e:
                        c["end"], c["status"] = now, f"send failed ({e.strerror})"
                    c["next"] += TRICKLE_EVERY
        for c in conns:
            c["sock"].close()

    th = threading.Thread(target=loop, daemon=True)
    th.start()
    state["thread"] = th
    return state


def case_trickle(port, env, probes, n):
    log(f"trickling senders: {n}")
    st = trickle(port, env, n)
    time.sleep(1.0)
    res = probes.run(TRIES)
    st["thread"].join()
    conns = st["conns"]
    ended = [c["end"] - c["start"] for c in conns if c["end"] is not None]
    statuses = {}
    for c in conns:
        statuses[c["status"] or "not ended"] = statuses.get(c["status"] or "not ended", 0) + 1
    lines = [f"1. {n} trickling sender{'s' if n > 1 else ''} (Content-Length {TRICKLE_LENGTH}, one byte every {TRICKLE_EVERY:.0f} s)"]
    lines += report_probes(res)
    if ended:
        ok = len(ended) == n and max(ended) <= ENDED_WITHIN
        lines.append(f"  ended after {min(ended):.1f} to {max(ended):.1f} s ({len(ended)} of {n}; "
                     f"{', '.join(f'{v} x {k}' for k, v in statuses.items())})"
                     f"   (target <= {ENDED_WITHIN:.0f} s) {verdict(ok)}")
    else:
        lines.append(f"  none ended within {MAX_WAIT:.0f} s   (target <= {ENDED_WITHIN:.0f} s) MISSED")
    return lines


# --- 2. hung readers ---------------------------------------------------------------------------

def server_states(port):
    """State (hex) of the server's side of each loopback connection, by the client's port."""
    return {client: fields[3] for client, fields in server_sockets(port).items()}


def drain(socks, limit):
    """Reads what each socket still receives until its end or `limit` seconds: per socket the
    bytes in all, the first 4 KiB (the answer's head) and whether it reached its end."""
    got = {s: {"bytes": 0, "head": b"", "ended": False} for s in socks}
    live = set(socks)
    for s in socks:
        s.setblocking(False)
    deadline = time.monotonic() + limit
    while live and time.monotonic() < deadline:
        ready, _, _ = select.select(list(live), [], [], 0.1)
        for s in ready:
            try:
                data = s.recv(1 << 16)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                data = b""
            g = got[s]
            if not data:
                g["ended"] = True
                live.discard(s)
                continue
            if len(g["head"]) < 4096:
                g["head"] += data[:4096 - len(g["head"])]
            g["bytes"] += len(data)
    return got


def body_received(g):
    """(status, Content-Length, body bytes received) of one drained answer."""
    if b"\r\n\r\n" not in g["head"]:
        return None, None, 0
    head = g["head"].split(b"\r\n\r\n", 1)[0]
    _, status, headers = parse_head(head)
    length = int(headers["content-length"]) if "content-length" in headers else None
    return status, length, g["bytes"] - len(head) - 4


def case_hung(port, env, probes, memory, n, route):
    path = f"/api/projects/{env['pid_a']}" if route == "get" else f"/api/projects/{env['pid_a']}/ops?since=0"
    answer = env["doc_a"] if route == "get" else env["pull_a"]
    label = "GET of A's document" if route == "get" else "A's pull from 0"
    log(f"hung readers: {n} x {label}")
    before = memory.kib("VmRSS")
    memory.reset_peak()
    sampler = Sampler(memory)
    sampler.start()
    socks, start = [], {}
    head = request_head("GET", path, env["token_a"])
    for _ in range(n):
        s = connect(port, HUNG_RCVBUF)
        start[s.getsockname()[1]] = time.monotonic()
        s.sendall(head)
        socks.append(s)
    cut = {}

    def watch():
        # The server's side of a connection leaves ESTABLISHED (01) when the server closes it.
        deadline = time.monotonic() + MAX_WAIT
        while len(cut) < n and time.monotonic() < deadline:
            states = server_states(port)
            now = time.monotonic()
            for p, t0 in start.items():
                if p not in cut and states.get(p) != "01":
                    cut[p] = now - t0
            time.sleep(0.1)

    th = threading.Thread(target=watch, daemon=True)
    th.start()
    time.sleep(1.0)
    res = probes.run(TRIES)
    th.join()
    last_cut = time.monotonic()
    peak_hwm = memory.kib("VmHWM")
    peak_rss = sampler.stop()
    # What each client got before its connection ended: the head and part of the body.
    got = drain(socks, 5.0)
    for s in socks:
        s.close()
    statuses, lengths, shorts, bodies, open_ = {}, set(), 0, [], 0
    for g in got.values():
        status, length, body = body_received(g)
        statuses[status] = statuses.get(status, 0) + 1
        lengths.add(length)
        bodies.append(body)
        if not g["ended"]:
            open_ += 1
        elif length is None or body < length:
            shorts += 1
    wait = SETTLE - (time.monotonic() - last_cut)
    if wait > 0:
        time.sleep(wait)
    after = memory.kib("VmRSS")
    limit_kib = (BUDGET + answer) // 1024
    above = peak_hwm - before
    lines = [f"2. {n} hung readers, {label} ({answer} bytes), receive buffer {HUNG_RCVBUF} bytes, never reading"]
    lines += report_probes(res)
    lines.append(f"  memory: before {mb(before)}, peak {mb(peak_hwm)} (VmHWM; VmRSS sampled every 50 ms: {mb(peak_rss)}), "
                 f"{mb(above)} above   (target <= {mb(limit_kib)} above: 64 MiB + the answer) {verdict(above <= limit_kib)}")
    if cut:
        times = sorted(cut.values())
        ok = len(cut) == n and shorts == n
        lines.append(f"  cut off after {times[0]:.1f} to {times[-1]:.1f} s ({len(cut)} of {n} within {MAX_WAIT:.0f} s); "
                     f"each got {min(bodies)} to {max(bodies)} body bytes of {'/'.join(str(x) for x in sorted(lengths, key=str))} "
                     f"(statuses {', '.join(f'{v} x {k}' for k, v in statuses.items())}; {shorts} short, {open_} not ended after draining)"
                     f"   (the floor: 8 KiB/s over 20 s) {verdict(ok)}")
    else:
        lines.append(f"  none cut off within {MAX_WAIT:.0f} s   (the floor: 8 KiB/s over 20 s) MISSED")
    lines.append(f"  VmRSS {SETTLE:.0f} s after the cut-off {mb(after)}   (target <= before + {mb(RSS_SLACK_KIB)}) "
                 f"{verdict(after <= before + RSS_SLACK_KIB)}")
    return lines


# --- 3. slow but steady ------------------------------------------------------------------------

def steady_reader(port, env, out):
    s = connect(port, STEADY_RCVBUF)
    s.settimeout(30)
    buf = bytearray(STEADY_RATE)
    total, head, head_len, length = 0, b"", None, None
    t0 = time.monotonic()
    s.sendall(request_head("GET", f"/api/projects/{env['pid_a']}", env["token_a"]))
    try:
        while time.monotonic() < t0 + 3 * MAX_WAIT:
            n = s.recv_into(buf)  # at most 64 KiB
            if n == 0:
                out["error"] = "closed by the server"
                break
            total += n
            if head_len is None:
                head += bytes(buf[:n])
                if b"\r\n\r\n" in head:
                    raw = head.split(b"\r\n\r\n", 1)[0]
                    out["status_line"], _, headers = parse_head(raw)
                    head_len = len(raw) + 4
                    length = int(headers.get("content-length", -1))
            if head_len is not None and total - head_len >= length:
                break
            pause = t0 + total / STEADY_RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
    except OSError as e:
        out["error"] = str(e)
    s.close()
    out.update(seconds=time.monotonic() - t0, body=total - (head_len or total), length=length)


def steady_pusher(port, env, out):
    empty = push_body("s1", env["rev_s"], '{"op":"set","path":["slow"],"value":""}')
    body = push_body("s1", env["rev_s"], '{"op":"set","path":["slow"],"value":"' + "s" * (STEADY_PUSH - len(empty)) + '"}')
    assert len(body) == STEADY_PUSH
    s = connect(port)
    s.settimeout(30)
    c = Client(port, env["token_a"])
    c.sock = s
    t0 = time.monotonic()
    sent = 0
    try:
        s.sendall(request_head("POST", f"/api/projects/{env['pid_s']}/ops", env["token_a"], len(body)))
        piece = 16 * 1024
        while sent < len(body):
            s.sendall(body[sent:sent + piece])
            sent = min(len(body), sent + piece)
            pause = t0 + sent / STEADY_RATE - time.monotonic()
            if pause > 0:
                time.sleep(pause)
    except OSError as e:
        out["send_error"] = str(e)
    try:
        status, data = c.read_answer()
        out["status"] = status
        if status != 200:
            out["answer"] = data[:200].decode("utf-8", "replace")
    except Exception as e:  # noqa: BLE001
        out["status"] = f"no answer ({e})"
    c.close()
    out.update(seconds=time.monotonic() - t0, sent=sent)


def case_steady(port, env, probes):
    log("slow but steady: a 64 KiB/s reader and a 64 KiB/s push")
    reader, pusher = {}, {}
    threads = [threading.Thread(target=steady_reader, args=(port, env, reader), daemon=True),
               threading.Thread(target=steady_pusher, args=(port, env, pusher), daemon=True)]
    for t in threads:
        t.start()
    time.sleep(1.0)
    res = probes.run(TRIES)
    for t in threads:
        t.join()
    lines = [f"3. slow but steady: A reads its {env['doc_a']}-byte document at 64 KiB/s (receive buffer {STEADY_RCVBUF} bytes) "
             f"and sends a {STEADY_PUSH}-byte push at 64 KiB/s"]
    lines += report_probes(res)
    ok = reader.get("length") is not None and reader.get("body") == reader.get("length") and "error" not in reader
    lines.append(f"  reader: {reader.get('status_line', 'no answer')}, {reader.get('body')} of {reader.get('length')} body bytes "
                 f"in {reader['seconds']:.1f} s{'; ' + reader['error'] if 'error' in reader else ''}"
                 f"   (target: the whole answer) {verdict(ok)}")
    extra = "; " + pusher["send_error"] if "send_error" in pusher else ""
    extra += "; " + pusher["answer"] if "answer" in pusher else ""
    lines.append(f"  push: status {pusher.get('status')} after {pusher['seconds']:.1f} s, {pusher['sent']} bytes sent{extra}"
                 f"   (target 200) {verdict(pusher.get('status') == 200)}")
    return lines


# --- run ---------------------------------------------------------------------------------------

def emit(lines):
    print("\n".join(lines), flush=True)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    port = int(sys.argv[1].rsplit(":", 1)[1])
    memory = Memory(int(sys.argv[2]))
    fresh = memory.kib("VmRSS")
    started = time.monotonic()
    env = setup(port)
    probes = Probes(port, env)
    probes.run(2)  # warm-up: the connections, B's cached document
    alone = probes.run(TRIES)
    ALONE["get"], ALONE["push"] = pct(alone["get"], 99), pct(alone["push"], 99)
    emit([f"A's document {env['doc_a']} bytes (pull from 0 {env['pull_a']} bytes); B's document {env['doc_b']} bytes, "
          f"B's push body {len(blob_push(env['rev_b'], 0))} bytes; server VmRSS fresh {mb(fresh)}, "
          f"after the setup {mb(memory.kib('VmRSS'))}",
          f"alone ({TRIES} tries each, alternated)"]
         + [f"  {label:<9} p50 {pct(alone[k], 50):7.1f} ms  p99 {pct(alone[k], 99):7.1f} ms  max {max(alone[k]):7.1f} ms"
            for k, label in (("get", "B's GET"), ("push", "B's push"))]
         + ([f"  failed probes: {', '.join(alone['bad'])}"] if alone["bad"] else []))
    for n in TRICKLERS:
        emit(case_trickle(port, env, probes, n))
    for route in ("get", "pull"):
        for n in HUNG:
            emit(case_hung(port, env, probes, memory, n, route))
    emit(case_steady(port, env, probes))
    log(f"client done in {time.monotonic() - started:.0f} s")


if __name__ == "__main__":
    main()
