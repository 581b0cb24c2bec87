#!/usr/bin/env python3
"""Client of bench/doc_limits.sh: the largest project documents against one server (Python 3
standard library only). Each step runs against a server the shell script has just started on the
same data directory (so nothing is cached), and prints its figures.

Steps:
  setup     users A (the heavy one) and B (the bystander), B's small project, and A's documents at
            the largest the server allows: four of numbers (one push each of a 16 MB array of small
            numbers) and one of control characters (16 MiB pushes of strings of \\u0001, each a
            new key, until refused); every status is reported
  grow      A grows a new document with 15 MB string pushes until refused, then pushes a small
            change; statuses, the largest accepted size, the peak
  gets      three GETs of the first numbers document at once; then one of the control-character one
  versions  three versions of the first numbers document, one after the other
  pushes    tiny pushes to the four numbers documents in turn for BENCH_PUSH_SECONDS
  restore   a restore of the first numbers document, then of the control-character one, each to
            its newest revision

Beside each load B loops GET /api/me, a GET of its small project and a small push (one connection each): p50,
p99 and max. The server's peak is VmHWM (reset before the load), "after" is VmRSS BENCH_SETTLE s
after it.

Usage: doc_limits.py STEP HOST:PORT SERVER_PID STATE_FILE
"""
import http.client
import json
import os
import sys
import threading
import time

SETTLE = float(os.environ.get("BENCH_SETTLE", "10"))
PUSH_SECONDS = float(os.environ.get("BENCH_PUSH_SECONDS", "20"))
# Most pushes of the control-character document (a server without a limit takes them all).
CONTROL_PUSHES = int(os.environ.get("BENCH_CONTROL_PUSHES", "40"))
# B's push sets a string of this many characters (0: the revision number). From about 50 000 on,
# the push is charged to the memory budget, as a small edit of real text is.
BYSTANDER_PUSH = int(os.environ.get("BENCH_BYSTANDER_PUSH_BYTES", "0"))
BODY = 16 << 20


def log(*a):
    print("[doc_limits]", *a, file=sys.stderr, flush=True)


class Client:
    def __init__(self, addr, token=None):
        host, port = addr.rsplit(":", 1)
        self.host, self.port, self.token = host, int(port), token
        self.conn = None

    def request(self, method, path, body=None, timeout=600):
        for attempt in (0, 1):
            if self.conn is None:
                self.conn = http.client.HTTPConnection(self.host, self.port, timeout=timeout)
            headers = {}
            if self.token:
                headers["authorization"] = "Bearer " + self.token
            if body is not None:
                headers["content-type"] = "application/json"
            try:
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                return r.status, data
            except (ConnectionError, http.client.HTTPException):
                self.conn.close()
                self.conn = None
                if attempt:
                    raise


def kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def reset_peak(pid):
    with open(f"/proc/{pid}/clear_refs", "w") as f:
        f.write("5")


def mb(k):
    return f"{k / 1024:.0f} MiB"


def push_body(base, ops):
    return json.dumps({"client_id": "bench", "base_rev": base, "ops": ops}).encode()


def numbers_push(base):
    head = b'{"client_id":"bench","base_rev":%d,"ops":[{"op":"set","path":["n"],"value":[' % base
    tail = b"]}]}"
    n = (BODY - len(head) - len(tail) - 64) // 2
    return head + b"1," * (n - 1) + b"1" + tail


def controls_push(base, key):
    head = b'{"client_id":"bench","base_rev":%d,"ops":[{"op":"set","path":["%s"],"value":"' % (base, key.encode())
    tail = b'"}]}'
    n = (BODY - len(head) - len(tail) - 64) // 6
    return head + b"\\u0001" * n + tail


def string_push(base, key, chars):
    return (b'{"client_id":"bench","base_rev":%d,"ops":[{"op":"set","path":["%s"],"value":"' % (base, key.encode())
            + b"s" * chars + b'"}]}')


class Bystander:
    """B's GET and small push, each looping on its own connection."""

    def __init__(self, addr, state):
        self.addr, self.state = addr, state
        self.stop = threading.Event()
        self.times = {"me": [], "get": [], "push": []}
        self.failed = []

    def loop(self, kind):
        c = Client(self.addr, self.state["b_token"])
        pid = self.state["b_pid"]
        rev = None
        while not self.stop.is_set():
            t0 = time.monotonic()
            if kind == "me":
                status, body = c.request("GET", "/api/me")
            elif kind == "get":
                status, body = c.request("GET", f"/api/projects/{pid}")
                if status == 200:
                    rev = json.loads(body)["meta"]["rev"]
            else:
                if rev is None:
                    status, body = c.request("GET", f"/api/projects/{pid}")
                    rev = json.loads(body)["meta"]["rev"]
                value = "p" * BYSTANDER_PUSH if BYSTANDER_PUSH else rev
                status, body = c.request("POST", f"/api/projects/{pid}/ops",
                                         push_body(rev, [{"op": "set", "path": ["n"], "value": value}]))
                if status == 200:
                    rev = json.loads(body)["rev"]
            self.times[kind].append(time.monotonic() - t0)
            if status != 200:
                self.failed.append((kind, status))
            time.sleep(0.05)

    def __enter__(self):
        self.threads = [threading.Thread(target=self.loop, args=(k,), daemon=True) for k in self.times]
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join()

    def lines(self):
        out = []
        for kind, ts in self.times.items():
            if not ts:
                out.append(f"  B's {kind}: none completed")
                continue
            ts = sorted(ts)
            p = lambda q: ts[min(len(ts) - 1, int(q * len(ts)))] * 1000
            verdict = "met" if p(0.99) <= 1000 else "MISSED"
            out.append(f"  B's {kind}: {len(ts)} done, p50 {p(0.5):.0f} ms, p99 {p(0.99):.0f} ms ({verdict} <= 1000), "
                       f"max {ts[-1] * 1000:.0f} ms")
        if self.failed:
            out.append(f"  B's failures: {self.failed[:5]}")
        return out


def measured(name, addr, server, state, load):
    reset_peak(server)
    before = kib(server, "VmRSS")
    with Bystander(addr, state) as b:
        t0 = time.monotonic()
        notes = load()
        seconds = time.monotonic() - t0
    peak = kib(server, "VmHWM")
    time.sleep(SETTLE)
    after = kib(server, "VmRSS")
    verdict = "met" if peak <= 640 * 1024 else "MISSED"
    print(f"{name}: {seconds:.1f} s; {notes}")
    print(f"  memory: before {mb(before)}, peak {mb(peak)} ({verdict} <= 640 MiB), {SETTLE:.0f} s after {mb(after)}")
    for line in b.lines():
        print(line)
    sys.stdout.flush()


def register(addr, name):
    c = Client(addr)
    status, body = c.request("POST", "/api/auth/register", json.dumps(
        {"username": name, "password": "correct horse battery", "display_name": name}).encode())
    assert status in (200, 201), (status, body)
    token = json.loads(body)["access_token"]
    c = Client(addr, token)
    status, body = c.request("GET", "/api/teams")
    return token, json.loads(body)[0]["id"]


def create(c, tid, name):
    status, body = c.request("POST", f"/api/teams/{tid}/projects", json.dumps({"name": name, "snapshot": {}}).encode())
    assert status == 201, (status, body)
    return json.loads(body)["id"]


def step_setup(addr, server, state):
    state["a_token"], tid = register(addr, "heavy")
    state["b_token"], btid = register(addr, "bystander")
    state["tid"] = tid
    b = Client(addr, state["b_token"])
    state["b_pid"] = create(b, btid, "Small")
    b.request("POST", f"/api/projects/{state['b_pid']}/ops", push_body(0, [{"op": "set", "path": ["text"], "value": "x" * 400}]))
    a = Client(addr, state["a_token"])
    state["numbers"] = []
    for i in range(4):
        pid = create(a, tid, f"Numbers {i}")
        t0 = time.monotonic()
        status, body = a.request("POST", f"/api/projects/{pid}/ops", numbers_push(0))
        log(f"numbers {i}: push {status} in {time.monotonic() - t0:.1f} s {body[:120] if status != 200 else ''}")
        state["numbers"].append(pid)
    pid = create(a, tid, "Controls")
    rev, statuses = 0, []
    for i in range(CONTROL_PUSHES):
        status, body = a.request("POST", f"/api/projects/{pid}/ops", controls_push(rev, f"k{i}"))
        statuses.append(status)
        if status != 200:
            log(f"controls: refused after {i} pushes: {status} {body[:200]}")
            break
        rev = json.loads(body)["rev"]
    state["controls"] = pid
    print(f"setup: four numbers documents; the control-character document took {statuses.count(200)} pushes "
          f"(statuses {sorted(set(statuses))})")


def step_grow(addr, server, state):
    a = Client(addr, state["a_token"])
    pid = create(a, state["tid"], "Grown")

    def load():
        rev, statuses, refusal = 0, [], ""
        for i in range(60):
            status, body = a.request("POST", f"/api/projects/{pid}/ops", string_push(rev, f"k{i}", 15_000_000))
            statuses.append(status)
            if status != 200:
                refusal = body.decode()
                break
            rev = json.loads(body)["rev"]
        status, _ = a.request("POST", f"/api/projects/{pid}/ops", push_body(rev, [{"op": "set", "path": ["x"], "value": 1}]))
        return (f"{statuses.count(200)} pushes of 15 MB accepted, then {statuses[-1]} {refusal}; "
                f"a small push after: {status}")
    measured("grow", addr, server, state, load)


def step_gets(addr, server, state):
    pid = state["numbers"][0]

    def load():
        out = []

        def one():
            c = Client(addr, state["a_token"])
            t0 = time.monotonic()
            status, body = c.request("GET", f"/api/projects/{pid}")
            out.append((status, len(body), time.monotonic() - t0))
        threads = [threading.Thread(target=one) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        c = Client(addr, state["a_token"])
        t0 = time.monotonic()
        status, body = c.request("GET", f"/api/projects/{state['controls']}")
        return (", ".join(f"{s} {n / 1e6:.0f} MB in {t:.1f} s" for s, n, t in out)
                + f"; control characters: {status} {len(body) / 1e6:.0f} MB in {time.monotonic() - t0:.1f} s")
    measured("three GETs at once", addr, server, state, load)


def step_versions(addr, server, state):
    pid = state["numbers"][0]

    def load():
        c = Client(addr, state["a_token"])
        out = []
        for i in range(3):
            t0 = time.monotonic()
            status, _ = c.request("POST", f"/api/projects/{pid}/versions", json.dumps({"label": f"v{i}"}).encode())
            out.append(f"{status} in {time.monotonic() - t0:.1f} s")
        return "versions: " + ", ".join(out)
    measured("versions", addr, server, state, load)


def step_pushes(addr, server, state):
    def load():
        c = Client(addr, state["a_token"])
        revs = {}
        for pid in state["numbers"]:
            _, body = c.request("GET", f"/api/projects/{pid}/history?limit=1")
            revs[pid] = json.loads(body)[0]["rev"]
        n, statuses, t0 = 0, {}, time.monotonic()
        while time.monotonic() - t0 < PUSH_SECONDS:
            pid = state["numbers"][n % 4]
            status, body = c.request("POST", f"/api/projects/{pid}/ops",
                                     push_body(revs[pid], [{"op": "set", "path": ["t"], "value": n}]))
            statuses[status] = statuses.get(status, 0) + 1
            if status == 200:
                revs[pid] = json.loads(body)["rev"]
            n += 1
        return f"{n} tiny pushes to the four documents in turn: {statuses}"
    measured("tiny pushes", addr, server, state, load)


def step_restore(addr, server, state):
    pid = state["numbers"][0]

    def load():
        c = Client(addr, state["a_token"])
        out = []
        for what, target in (("numbers", pid), ("control characters", state["controls"])):
            _, body = c.request("GET", f"/api/projects/{target}/history?limit=1")
            rev = json.loads(body)[0]["rev"]
            t0 = time.monotonic()
            status, body = c.request("POST", f"/api/projects/{target}/restore",
                                     json.dumps({"client_id": "r", "rev": rev}).encode())
            out.append(f"{what} to rev {rev}: {status} in {time.monotonic() - t0:.1f} s {body[:100] if status != 200 else ''}")
        return "restores: " + "; ".join(out)
    measured("restore", addr, server, state, load)


def main():
    step, addr, server, state_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    state = {}
    if os.path.exists(state_file):
        with open(state_file) as f:
            state = json.load(f)
    {"setup": step_setup, "grow": step_grow, "gets": step_gets, "versions": step_versions,
     "pushes": step_pushes, "restore": step_restore}[step](addr, server, state)
    with open(state_file, "w") as f:
        json.dump(state, f)


if __name__ == "__main__":
    main()
