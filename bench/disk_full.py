#!/usr/bin/env python3
"""Client of bench/disk_full.sh: a server whose data directory lies on a small file system of its
own (Python 3 standard library only). Each step is one command; the state the steps share
(tokens, ids, what the server acknowledged) is kept in a JSON file between them.

  setup                 two users (A and B), their teams and projects, A's document of ~4 MB, a
                        blob for shares
  share                 A's 10 uploads of 50 MB each, 48 MB sent at once, then held open at 16 KiB/s,
                        while B uploads 40 MB: the disk A's uploads hold at most, what each got,
                        B's answer
  crash-upload          an upload of 40 MB of which 24 MB are sent, then the server is killed
  after-crash           what the killed upload left in tmp/ once the server runs again
  reserve               the disk filled to 4 MiB below the reserve: the health answer, sign-ins
                        and registrations (taken), pushes and other data writes, an upload and
                        a spooled body (refused) (then the server is restarted, so that its
                        database's write-ahead log starts empty and must grow)
  full                  the disk filled whole: every kind of write, 8 tries each (statuses
                        counted), the health answer and `zd-revev healthcheck`; then A's 8
                        readers of a 4 MB past state that never read, while B's reads are timed
  recover               the filling removed: every kind of write again, and every acknowledged
                        revision, blob and message read back
  verify                the same reading back (after a restart)
  parallel              one user's two uploads at once, each of 3/4 of that user's share of the disk
                        and at most 150 MiB (together they do not fit), 3 rounds, then two that fit
                        together (2/5 of the share each): the statuses of each round, and how much
                        of each refused body its client had handed to the socket before the answer

Usage: disk_full.py STEP HOST:PORT SERVER_PID DATA_DIR STATE_FILE EXE
Prints its figures on standard output; exits 1 when a step could not run.
"""
import hashlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

from bench_common import log, node_text, push_body, verdict
from slow_clients import connect

HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"
MIB = 1 << 20
RESERVE_MOST = 256 * MIB
TRIES = 8
NODES = 26315
HUNG = 8
HUNG_FOR = 25.0     # seconds B's reads are timed while A's readers hang
WORST_READ = 5.0    # target: B's slowest read (about one of A's builds on a loaded machine, not their stall)


def reserve_of(size):
    """The reserve this change documents: 256 MiB, or a quarter of a smaller file system."""
    return min(RESERVE_MOST, size // 4)


def disk(path):
    st = os.statvfs(path)
    return st.f_blocks * st.f_frsize, st.f_bavail * st.f_frsize


# --- HTTP over plain sockets -------------------------------------------------------------------

def head(method, path, token=None, length=None, ctype="application/json"):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    if length is not None:
        lines += [f"Content-Type: {ctype}", f"Content-Length: {length}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_answer(sock):
    """(status, body) of one answer, or (None, reason) when the connection broke first."""
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            data = sock.recv(1 << 20)
            if not data:
                return None, "closed"
            buf += data
        raw, buf = buf.split(b"\r\n\r\n", 1)
        lines = raw.decode("latin-1").split("\r\n")
        status = int(lines[0].split(" ")[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(":")
            if name.strip().lower() == "content-length":
                length = int(value)
        while len(buf) < length:
            data = sock.recv(min(1 << 20, length - len(buf)))
            if not data:
                return None, "closed in the body"
            buf += data
        return status, buf[:length]
    except OSError as e:
        return None, str(e)


def call(port, method, path, token=None, body=None, ctype="application/json"):
    """One request on its own connection: (status or None, body bytes)."""
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    s = connect(port)
    s.settimeout(120)
    try:
        s.sendall(head(method, path, token, None if body is None else len(body), ctype) + (body or b""))
    except OSError:
        pass  # the answer may have come before the whole body went out
    try:
        return read_answer(s)
    finally:
        s.close()


def expect(port, method, path, token=None, body=None, status=200, what=""):
    got, data = call(port, method, path, token, body)
    if got != status:
        raise SystemExit(f"{what or path}: status {got}, expected {status}: {data[:300]!r}")
    return json.loads(data) if data else None


def png(n, seed):
    """Bytes the server's sniffing takes for a PNG image, `n` long, different for each seed."""
    sig = b"\x89PNG\r\n\x1a\n"
    filler = hashlib.sha256(str(seed).encode()).digest() * (n // 32 + 1)
    return sig + filler[: n - len(sig)]


# --- filling the disk --------------------------------------------------------------------------

def fill(data_dir, leave):
    """Writes filler files until `leave` bytes are free (0: until the disk refuses)."""
    n = 0
    while True:
        _, free = disk(data_dir)
        want = free - leave
        if want <= 0:
            return
        path = os.path.join(data_dir, f"filler-{n}")
        n += 1
        try:
            with open(path, "ab") as f:
                block = b"\0" * MIB
                while want > 0:
                    f.write(block[: min(len(block), want)])
                    want -= min(len(block), want)
                f.flush()
        except OSError:
            return
        if leave == 0:
            continue
        return


def unfill(data_dir):
    for name in os.listdir(data_dir):
        if name.startswith("filler-"):
            os.remove(os.path.join(data_dir, name))


# --- steps -------------------------------------------------------------------------------------

def setup(port, st):
    users = {}
    for name in ("diskann", "diskbob"):
        users[name] = expect(port, "POST", "/api/auth/register", None, {"username": name, "password": PASSWORD}, 201)
    a, b = users["diskann"], users["diskbob"]
    st["a"], st["b"] = a["access_token"], b["access_token"]
    st["b_refresh"] = b["refresh_token"]
    st["tid_a"] = expect(port, "GET", "/api/teams", st["a"])[0]["id"]
    st["tid_b"] = expect(port, "GET", "/api/teams", st["b"])[0]["id"]
    st["pid_a"] = expect(port, "POST", f"/api/teams/{st['tid_a']}/projects", st["a"], {"name": "Large", "snapshot": {"nodes": {}}}, 201)["id"]
    st["pid_b"] = expect(port, "POST", f"/api/teams/{st['tid_b']}/projects", st["b"], {"name": "Small", "snapshot": {}}, 201)["id"]
    rev = 0
    for first in range(0, NODES, 4000):
        ops = ",".join(f'{{"op":"set","path":["nodes","node-{i:06d}"],"value":{node_text(i)}}}'
                       for i in range(first, min(NODES, first + 4000)))
        rev = expect(port, "POST", f"/api/projects/{st['pid_a']}/ops", st["a"], push_body("builder", rev, ops))["rev"]
    st["rev_a"] = rev
    # B's document of ~300 KB: reading it at a past revision rebuilds it, charged to the memory budget.
    st["rev_b_past"] = expect(port, "POST", f"/api/projects/{st['pid_b']}/ops", st["b"],
                              push_body("b1", 0, f'{{"op":"set","path":["blob"],"value":"{"b" * 300_000}"}}'))["rev"]
    st["rev_b"] = expect(port, "POST", f"/api/projects/{st['pid_b']}/ops", st["b"],
                         push_body("b1", st["rev_b_past"], '{"op":"set","path":["k"],"value":1}'))["rev"]
    # Shares hand out zip archives only.
    blob = b"PK\x03\x04" + png(4096, "share")[4:]
    st["share_sha"] = hashlib.sha256(blob).hexdigest()
    expect(port, "PUT", f"/api/teams/{st['tid_b']}/blobs/{st['share_sha']}", st["b"], blob)
    st["acked_revs"], st["acked_blobs"], st["acked_messages"] = [st["rev_b_past"], st["rev_b"]], [st["share_sha"]], []
    log(f"set up: A's document at revision {rev}")


class Upload(threading.Thread):
    """A blob upload of `total` bytes: `fast` bytes at once, then 16 KiB a second until told to stop."""

    def __init__(self, port, token, tid, total, fast, seed):
        super().__init__(daemon=True)
        self.body = png(total, seed)
        self.sha = hashlib.sha256(self.body).hexdigest()
        self.port, self.token, self.tid, self.fast = port, token, tid, fast
        self.sent, self.status, self.answer, self.halt = 0, None, b"", threading.Event()
        self.sock, self.started, self.ended = None, None, None

    def run(self):
        self.started = time.monotonic()
        try:
            self.send()
        finally:
            self.ended = time.monotonic()

    def send(self):
        s = self.sock = connect(self.port)
        s.sendall(head("PUT", f"/api/teams/{self.tid}/blobs/{self.sha}", self.token, len(self.body), "application/octet-stream"))
        s.settimeout(0.2)
        try:
            while self.sent < len(self.body) and not self.halt.is_set():
                step = 256 * 1024 if self.sent < self.fast else 16 * 1024
                try:
                    self.sent += s.send(self.body[self.sent:self.sent + step])
                except socket.timeout:
                    pass
                if self.answered():
                    return
                if self.sent >= self.fast:
                    self.halt.wait(1.0)
            if not self.halt.is_set():
                s.settimeout(60)
                self.status, self.answer = read_answer(s)
        except OSError:
            self.answered()

    def answered(self):
        """True once the server answered (or closed) before the body was sent."""
        try:
            self.sock.setblocking(False)
            data = self.sock.recv(4096, socket.MSG_PEEK)
        except (BlockingIOError, socket.timeout):
            return False
        except OSError:
            self.status = None
            return True
        finally:
            self.sock.setblocking(True)
            self.sock.settimeout(0.2)
        if not data:
            return True
        self.sock.settimeout(10)
        self.status, self.answer = read_answer(self.sock)
        return True

    def stop(self):
        self.halt.set()
        self.join(30)
        if self.sock:
            self.sock.close()


def step_share(port, st, data_dir):
    size, free0 = disk(data_dir)
    log(f"file system {size / MIB:.0f} MiB, {free0 / MIB:.0f} MiB free, reserve {reserve_of(size) / MIB:.0f} MiB")
    ups = [Upload(port, st["a"], st["tid_a"], 50 * MIB, 48 * MIB, f"a{i}") for i in range(10)]
    for u in ups:
        u.start()
    peak, t0 = 0, time.monotonic()
    b_up = None
    while time.monotonic() - t0 < 20:
        if b_up is None:
            # A's alone: B's upload starts at 8 s.
            peak = max(peak, free0 - disk(data_dir)[1])
        if b_up is None and time.monotonic() - t0 > 8:
            b_up = Upload(port, st["b"], st["tid_b"], 40 * MIB, 40 * MIB, "b-share")
            b_up.start()
        time.sleep(0.1)
    b_up.join(60)
    b_time = b_up.ended - b_up.started
    a_statuses = {}
    for u in ups:
        key = str(u.status) if u.status else f"open, {u.sent / MIB:.0f} MB sent"
        a_statuses[key] = a_statuses.get(key, 0) + 1
    for u in ups:
        u.stop()
    time.sleep(2)
    print(f"A's 10 uploads of 50 MB held at most {peak / MIB:.0f} MiB of disk in their first 8 s "
          f"(of {free0 / MIB:.0f} MiB free before); their answers: {a_statuses}")
    msg = json.loads(b_up.answer).get("message", "") if b_up.answer and b_up.answer.startswith(b"{") else b_up.answer[:80]
    print(f"B's upload of 40 MB meanwhile: {b_up.status} in {b_time:.1f} s {msg!r}: {verdict(b_up.status == 200)}")
    if b_up.status == 200:
        st["acked_blobs"].append(b_up.sha)
    stored = sum(len(u.body) for u in ups + [b_up] if u.status == 200)
    left = free0 - disk(data_dir)[1] - stored
    print(f"disk still held 2 s after A's uploads were dropped, beyond the blobs stored: {max(left, 0) / MIB:.1f} MiB")


def step_crash_upload(port, st, pid):
    u = Upload(port, st["a"], st["tid_a"], 40 * MIB, 24 * MIB, "crash")
    u.start()
    while u.sent < 24 * MIB and u.is_alive():
        time.sleep(0.05)
    time.sleep(1.0)
    os.kill(pid, signal.SIGKILL)
    u.stop()
    log(f"server killed with {u.sent / MIB:.0f} MB of an upload sent")


def step_after_crash(st, data_dir):
    tmp = os.path.join(data_dir, "tmp")
    names = os.listdir(tmp)
    held = sum(os.path.getsize(os.path.join(tmp, n)) for n in names if os.path.isfile(os.path.join(tmp, n)))
    print(f"after a crash mid-upload and a start: tmp/ holds {len(names)} files, {held / MIB:.1f} MiB: {verdict(held == 0)}")


def health(port):
    status, body = call(port, "GET", "/api/health")
    return status, body.decode()


def healthcheck(exe, port):
    r = subprocess.run([exe, "healthcheck", "--url", f"http://{HOST}:{port}"], capture_output=True, text=True, timeout=30)
    return r.returncode, (r.stdout + r.stderr).strip()


def writes(st, n):
    """Every kind of write, as (name, method, path, token, body, content type, success status)."""
    tid, pid, tok = st["tid_b"], st["pid_b"], st["b"]
    big_ops = f'{{"op":"set","path":["big"],"value":"{"x" * 100_000}"}}'
    return [
        ("register", "POST", "/api/auth/register", None, {"username": f"diskuser{n}", "password": PASSWORD}, None, 201),
        ("sign-in", "POST", "/api/auth/login", None, {"username": "diskbob", "password": PASSWORD}, None, 200),
        ("team create", "POST", "/api/teams", tok, {"name": f"Team {n}"}, None, 201),
        ("project create", "POST", f"/api/teams/{tid}/projects", tok, {"name": f"P{n}", "snapshot": {}}, None, 201),
        ("push, small", "POST", f"/api/projects/{pid}/ops", tok, "PUSH_SMALL", None, 200),
        ("push, 100 KB", "POST", f"/api/projects/{pid}/ops", tok, ("PUSH_BIG", big_ops), None, 200),
        ("version", "POST", f"/api/projects/{pid}/versions", tok, {"label": f"v{n}"}, None, 201),
        ("blob upload, 64 KiB", "PUT", None, tok, png(64 * 1024, f"blob{n}"), "application/octet-stream", 200),
        ("avatar", "PUT", "/api/me/avatar", tok, png(20 * 1024, f"avatar{n}"), "image/png", 200),
        ("chat post", "POST", f"/api/teams/{tid}/chat", tok, {"body": f"message {n}"}, None, 201),
        ("share create", "POST", f"/api/teams/{tid}/shares", tok, {"sha256": st["share_sha"], "file_name": f"s{n}.png"}, None, 201),
        ("library publish", "POST", f"/api/teams/{tid}/library", tok, {"kind": "profile", "name": f"L{n}", "data": {"n": n}}, None, 201),
        ("community publish", "POST", "/api/community/items", tok,
         {"kind": "preset", "name": f"C{n}", "license": "MIT", "data": {"preset": {"effect": "e", "params": {"n": n}}}}, None, 201),
        ("profile update", "PUT", "/api/me/profile", tok, {"bio": f"bio {n}"}, None, 200),
    ]


def run_writes(port, st, label, tries, fresh):
    """Each write `tries` times; a table of the statuses, and the messages of the refusals."""
    table, messages = {}, {}
    for t in range(tries):
        n = f"{label}-{t}-{fresh}"
        for name, method, path, token, body, ctype, ok in writes(st, n):
            if body == "PUSH_SMALL":
                body = push_body("bw", st["rev_b"], f'{{"op":"set","path":["k"],"value":"{n}"}}').decode()
            elif isinstance(body, tuple):
                body = push_body("bw", st["rev_b"], body[1]).decode()
            if path is None:
                path = f"/api/teams/{st['tid_b']}/blobs/{hashlib.sha256(body).hexdigest()}"
            raw = body if isinstance(body, bytes) else (body.encode() if isinstance(body, str) else json.dumps(body).encode())
            status, data = call(port, method, path, token, raw, ctype or "application/json")
            row = table.setdefault(name, {})
            row[status] = row.get(status, 0) + 1
            if status == ok:
                answer = json.loads(data) if data.startswith(b"{") else {}
                if name.startswith("push"):
                    st["rev_b"] = answer["rev"]
                    st["acked_revs"].append(answer["rev"])
                elif name.startswith("blob"):
                    st["acked_blobs"].append(answer["sha256"])
                elif name == "chat post":
                    st["acked_messages"].append(answer["id"])
            elif status is not None and status != ok:
                messages.setdefault((name, status), data[:160].decode("utf-8", "replace"))
    return table, messages


def print_table(title, table, messages, want):
    bad = 0
    print(title)
    for name, row in table.items():
        cells = ", ".join(f"{k}: {v}" for k, v in sorted(row.items(), key=lambda kv: str(kv[0])))
        wrong = sum(v for k, v in row.items() if k not in want)
        bad += wrong
        print(f"  {name:<20} {cells}")
    for (name, status), text in sorted(messages.items(), key=lambda kv: str(kv[0])):
        print(f"    {name} {status}: {text}")
    return bad


def step_reserve(port, st, data_dir):
    size, _ = disk(data_dir)
    fill(data_dir, max(reserve_of(size) - 4 * MIB, 1 * MIB))
    _, free = disk(data_dir)
    time.sleep(1.2)  # the server reads the figures at most once a second
    status, body = health(port)
    print(f"disk filled to {free / MIB:.1f} MiB free (reserve {reserve_of(size) / MIB:.0f} MiB)")
    print(f"  health: {status} {body}")
    small, _ = run_writes(port, st, "reserve", 2, "s")
    for name in ("sign-in", "register"):
        print(f"  {name:<20} {small.get(name)} (taken below the reserve)")
    for name in ("push, small", "chat post", "project create", "push, 100 KB", "blob upload, 64 KiB", "avatar"):
        print(f"  {name:<20} {small.get(name)} (refused with 507 below the reserve)")


def step_full(port, st, data_dir, exe):
    fill(data_dir, 0)
    time.sleep(1.2)
    _, free = disk(data_dir)
    table, messages = run_writes(port, st, "full", TRIES, "f")
    bad = print_table(f"disk full ({free // 1024} KiB free), each write {TRIES} times:", table, messages, {200, 201, 507})
    print(f"  answers neither 2xx nor 507: {bad}: {verdict(bad == 0)}")
    status, body = health(port)
    rc, text = healthcheck(exe, port)
    print(f"  health: {status} {body}")
    print(f"  zd-revev healthcheck: exit {rc} ({text}): {verdict(rc == 0 and 'full' in body)}")
    hung_readers(port, st)


def hung_readers(port, st):
    """A's readers of a past state of ~4 MB that never read, while B's reads of a past state of
    ~300 KB are timed one after the other for HUNG_FOR seconds. Each of A's answers is built under
    a charge of the memory budget; B's wait their turn behind at most one of those builds."""
    path_a = f"/api/projects/{st['pid_a']}/state?rev={st['rev_a'] - 1}"
    path_b = f"/api/projects/{st['pid_b']}/state?rev={st['rev_b_past']}"

    def probe():
        t = time.monotonic()
        status, _ = call(port, "GET", path_b, st["b"])
        return time.monotonic() - t, status

    alone = max(probe()[0] for _ in range(5))
    socks = []
    for _ in range(HUNG):
        s = connect(port, rcvbuf=4096)
        s.sendall(head("GET", path_a, st["a"]))
        socks.append(s)
    during, t0 = [], time.monotonic()
    while time.monotonic() - t0 < HUNG_FOR:
        during.append(probe())
    for s in socks:
        s.close()
    times = sorted(t for t, _ in during)
    statuses = sorted({s for _, s in during}, key=str)
    worst = times[-1]
    print(f"  A's {HUNG} readers of a 4 MB past state that never read, for {HUNG_FOR:.0f} s: B's {len(times)} reads "
          f"(statuses {statuses}) took median {times[len(times) // 2] * 1000:.0f} ms, worst {worst * 1000:.0f} ms "
          f"(alone: worst {alone * 1000:.0f} ms): {verdict(worst < WORST_READ and statuses == [200])}")


def read_back(port, st, label):
    missing_revs = 0
    status, data = call(port, "GET", f"/api/projects/{st['pid_b']}/ops?since=0", st["b"])
    have = {b["rev"] for b in json.loads(data)["batches"]} if status == 200 else set()
    missing_revs = sum(1 for r in st["acked_revs"] if r not in have)
    missing_blobs = 0
    for sha in st["acked_blobs"]:
        got, body = call(port, "GET", f"/api/teams/{st['tid_b']}/blobs/{sha}", st["b"])
        if got != 200 or hashlib.sha256(body).hexdigest() != sha:
            missing_blobs += 1
    status, data = call(port, "GET", f"/api/teams/{st['tid_b']}/chat?limit=100", st["b"])
    seen = {m["id"] for m in json.loads(data)["messages"]} if status == 200 else set()
    missing_msgs = sum(1 for m in st["acked_messages"] if m not in seen)
    lost = missing_revs + missing_blobs + missing_msgs
    print(f"{label}: acknowledged revisions {len(st['acked_revs'])} (missing {missing_revs}), blobs "
          f"{len(st['acked_blobs'])} (missing {missing_blobs}), chat messages {len(st['acked_messages'])} "
          f"(missing {missing_msgs}): {verdict(lost == 0)}")


def step_recover(port, st, data_dir):
    unfill(data_dir)
    time.sleep(1.2)
    table, messages = run_writes(port, st, "recover", 1, "r")
    bad = print_table("space returned, each write once:", table, messages, {200, 201})
    print(f"  answers not 2xx: {bad}: {verdict(bad == 0)}")
    status, body = health(port)
    print(f"  health: {status} {body}")
    read_back(port, st, "read back")


BLOB_MOST = 200 * MIB   # max_blob_bytes, the largest upload a share makes room for


def share_of(data_dir):
    """One client's share of the disk for a team blob upload, as documented: an eighth of the room
    above the reserve, but a whole blob's worth while the room holds that much."""
    size, free = disk(data_dir)
    room = max(free - reserve_of(size), 0)
    return max(room // 8, BLOB_MOST) if room >= BLOB_MOST else room // 8


def parallel_round(port, st, n, fraction, label):
    """Two uploads by A started together, each of `fraction` of A's share, sent at full speed."""
    size = min(int(share_of(st["data_dir"]) * fraction), 150 * MIB)
    ups = [Upload(port, st["a"], st["tid_a"], size, size, f"par-{label}-{n}-{i}") for i in range(2)]
    for u in ups:
        u.start()
    for u in ups:
        u.join(300)
    statuses = [u.status for u in ups]
    sent = [f"{u.sent / MIB:.0f}" for u in ups if u.status != 200]
    for u in ups:
        u.stop()
    time.sleep(1.2)  # the figures the server reads are at most a second old
    return size, statuses, sent


def step_parallel(port, st, data_dir):
    st["data_dir"] = data_dir
    size, free = disk(data_dir)
    print(f"one user's two uploads at once: file system {size / MIB:.0f} MiB, {free / MIB:.0f} MiB free, "
          f"reserve {reserve_of(size) / MIB:.0f} MiB, the user's share {share_of(data_dir) / MIB:.0f} MiB")
    ok_rounds = 0
    for n in range(3):
        each, statuses, sent = parallel_round(port, st, n, 0.75, "apart")
        one = sorted(statuses, key=str) == [200, 507]
        ok_rounds += one
        print(f"  round {n + 1}: two of {each / MIB:.0f} MiB that do not fit together: {statuses}"
              f"{'; handed to the socket before the 507: ' + ', '.join(sent) + ' MiB' if sent else ''}: {verdict(one)}")
    each, statuses, _ = parallel_round(port, st, 0, 0.4, "together")
    both = statuses == [200, 200]
    print(f"  two of {each / MIB:.0f} MiB that fit together: {statuses}: {verdict(both)}")
    print(f"  rounds with exactly one 200 and one 507: {ok_rounds} of 3: {verdict(ok_rounds == 3)}")


def main():
    step, addr, pid, data_dir, state_file, exe = sys.argv[1:7]
    port = int(addr.rsplit(":", 1)[1])
    st = {}
    if os.path.exists(state_file):
        with open(state_file) as f:
            st = json.load(f)
    if step == "setup":
        setup(port, st)
    elif step == "share":
        step_share(port, st, data_dir)
    elif step == "crash-upload":
        step_crash_upload(port, st, int(pid))
    elif step == "after-crash":
        step_after_crash(st, data_dir)
    elif step == "reserve":
        step_reserve(port, st, data_dir)
    elif step == "full":
        step_full(port, st, data_dir, exe)
    elif step == "recover":
        step_recover(port, st, data_dir)
    elif step == "verify":
        read_back(port, st, "after a restart")
    elif step == "parallel":
        step_parallel(port, st, data_dir)
    else:
        raise SystemExit(f"unknown step {step}")
    sys.stdout.flush()
    with open(state_file, "w") as f:
        json.dump(st, f)


if __name__ == "__main__":
    main()
