"""What the cases of bench/hostile.py share: settings, the server's life (started, restarted and
stopped here, so that a case can restart it), HTTP and websocket clients bound to a chosen
loopback address, the bystander's probes and the report's lines (Python 3 standard library only)."""
import base64
import json
import multiprocessing
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from bench_common import Memory, Sampler, log, pct, verdict

PASSWORD = "correct horse battery staple 42"
SERVER_ADDR = "127.0.0.1"       # the server listens here; the bystander connects from here too
RATE_MAX = 4294967295           # the limiter never answers 429 with this


def setting(name, default):
    return float(os.environ.get(name, default))


def isetting(name, default):
    return int(float(os.environ.get(name, default)))


# Targets
PEAK_LIMIT_MIB = setting("BENCH_PEAK_LIMIT_MIB", 640)    # the stated memory bound
SETTLE_SLACK_MIB = 32                                     # VmRSS after the load, beyond the caches
CACHES_MIB = 256 + 64 + 32                                # documents, operation texts, database pages
GRACE_S = 10.0                                            # the server's shutdown grace
EXIT_SLACK_S = setting("BENCH_EXIT_SLACK", 5)             # "a few seconds" beyond it
PROBE_LIMIT_MS = 1000.0

SETTLE = setting("BENCH_SETTLE", 10)                      # wait after a load before reading VmRSS
KILL_AFTER = setting("BENCH_KILL_AFTER", 90)              # SIGKILL when SIGTERM has not ended it
REQUEST_WAIT = setting("BENCH_REQUEST_WAIT", 300)         # bound of one setup or load request
PROBE_WAIT = setting("BENCH_PROBE_WAIT", 30)              # bound of one probe
PROBE_GAP = setting("BENCH_PROBE_GAP", 0.2)               # pause between two probes of one kind


def mib(kib):
    return f"{kib / 1024:.0f} MiB"


def tally(items):
    """"a x 3, b x 1" in the order first seen."""
    out = {}
    for x in items:
        out[x] = out.get(x, 0) + 1
    return ", ".join(f"{k} x {v}" for k, v in out.items()) or "none"


def spread(values, unit="s"):
    if not values:
        return "-"
    v = sorted(values)
    if len(v) == 1:
        return f"{v[0]:.1f} {unit}"
    return f"{v[0]:.1f} to {v[-1]:.1f} {unit} (median {pct(v, 50):.1f})"


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# --- the server ----------------------------------------------------------------------------------

def running(pid):
    """False once the process has exited (also while it waits as a zombie)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, IndexError):
        return False
    return state not in ("Z", "X")


class Server:
    """zd-revev on 127.0.0.1 (port chosen by the system) with the data directory `data`, both rate
    limits out of the way unless `default_rates`, plus BENCH_SERVER_ENV ("NAME=value ..."): the
    same environment as start_server in bench/lib.sh."""

    # Seconds the start may take until the server announces its address.
    start_s = 20

    def __init__(self, exe, work, data, default_rates=False):
        self.exe, self.work, self.data, self.default_rates = exe, work, data, default_rates
        self.proc, self.port, self.pid = None, None, None
        self.log = os.path.join(work, "server.err")
        self.starts = 0

    def env(self):
        env = dict(os.environ)
        env.pop("ZD_REVEV_CONFIG", None)
        env.update(ZD_REVEV_DATA_DIR=self.data, ZD_REVEV_BIND=f"{SERVER_ADDR}:0", ZD_REVEV_PUBLIC_URL="http://127.0.0.1")
        if not self.default_rates:
            env.update(ZD_REVEV_RATE_API_PER_MIN=str(RATE_MAX), ZD_REVEV_RATE_AUTH_PER_MIN=str(RATE_MAX))
        for item in os.environ.get("BENCH_SERVER_ENV", "").split():
            name, _, value = item.partition("=")
            env[name] = value
        return env

    def start(self):
        os.makedirs(self.data, exist_ok=True)
        out = os.path.join(self.work, f"server-{self.starts}.out")
        self.starts += 1
        with open(out, "w") as so, open(self.log, "a") as se:
            self.proc = subprocess.Popen([self.exe, "serve"], stdout=so, stderr=se, env=self.env(),
                                         stdin=subprocess.DEVNULL)
        self.pid = self.proc.pid
        with open(os.path.join(self.work, "server.pid"), "w") as f:
            f.write(str(self.pid))
        deadline = time.monotonic() + self.start_s
        while time.monotonic() < deadline:
            with open(out) as f:
                m = re.search(r"listening on http://[^:]+:(\d+)", f.read())
            if m:
                self.port = int(m.group(1))
                self.memory = Memory(self.pid)
                return self
            if self.proc.poll() is not None:
                raise SystemExit(f"the server exited during start-up (status {self.proc.returncode}); see {self.log}")
            time.sleep(0.05)
        self.proc.kill()
        raise SystemExit(f"the server did not announce its address within {self.start_s:.0f} s")

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def terminate(self):
        """SIGTERM, then the seconds until the server exited (None: killed after KILL_AFTER)."""
        if not self.alive():
            return "gone"
        t0 = time.monotonic()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(KILL_AFTER)
            return time.monotonic() - t0
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None

    def kill(self):
        if self.alive():
            self.proc.kill()
            self.proc.wait()

    def sigterm_line(self, during):
        """Stops the server with SIGTERM, timed, beside the target."""
        took = self.terminate()
        limit = GRACE_S + EXIT_SLACK_S
        target = f"(target: exits within {GRACE_S:.0f} s grace + {EXIT_SLACK_S:.0f} s)"
        if took == "gone":
            return f"  SIGTERM {during}: the server had already exited (status {self.proc.returncode})   {target} MISSED"
        if took is None:
            return f"  SIGTERM {during}: still running after {KILL_AFTER:.0f} s, killed   {target} MISSED"
        return (f"  SIGTERM {during}: exited after {took:.1f} s (status {self.proc.returncode})   {target} "
                f"{verdict(took <= limit)}")

    def healthcheck(self, timeout=20.0):
        """Exit status of `zd-revev healthcheck --url ...` and its duration."""
        t = time.monotonic()
        try:
            r = subprocess.run([self.exe, "healthcheck", "--url", f"http://{SERVER_ADDR}:{self.port}"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=timeout,
                               env=self.env())
            return r.returncode, time.monotonic() - t
        except subprocess.TimeoutExpired:
            return "timeout", time.monotonic() - t


# --- HTTP over plain sockets ---------------------------------------------------------------------

class NoAnswer(Exception):
    pass


def connect(port, source=None, timeout=10.0, rcvbuf=None):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    if source:
        # The port is chosen at connect time, with the whole address pair: thousands of
        # connections from one address never run out of ports on TIME_WAIT.
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT
        s.bind((source, 0))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(timeout)
    s.connect((SERVER_ADDR, port))
    return s


def request_head(method, path, token=None, length=None, ctype="application/json", extra=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {SERVER_ADDR}"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    if extra:
        lines += extra
    if length is not None:
        lines += [f"Content-Type: {ctype}", f"Content-Length: {length}"]
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def parse_head(raw):
    lines = raw.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(lines[0].split(" ", 2)[1]), headers


def read_head(sock):
    """Reads an answer's head from `sock`: (status, its content-length or None, the bytes of the
    body that came with the head). ConnectionError when the connection closes first."""
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(1 << 16)
        if not got:
            raise ConnectionError("closed before the head")
        data += got
    head, rest = data.split(b"\r\n\r\n", 1)
    status, headers = parse_head(head)
    length = headers.get("content-length")
    return status, None if length is None else int(length), rest


class Answer:
    def __init__(self):
        self.status, self.headers, self.got, self.body, self.prefix = None, {}, 0, None, b""

    def json(self):
        return json.loads(self.body)


class Client:
    """One keep-alive connection from `source`; every request bounded by `bound` seconds."""

    def __init__(self, port, token=None, source=None):
        self.port, self.token, self.source = port, token, source
        self.sock, self.buf = None, b""
        self.token_at = time.monotonic()

    def keep_fresh(self, username, every=600.0):
        """Signs in again when the token is older than `every` seconds: access tokens live 15
        minutes, and a document's growth may take longer."""
        if time.monotonic() - self.token_at < every:
            return
        self.token = expect_json(Client(self.port, source=self.source), "POST", "/api/auth/login",
                                 {"username": username, "password": PASSWORD}, 200, "sign in again")["access_token"]
        self.token_at = time.monotonic()

    def close(self):
        if self.sock:
            self.sock.close()
        self.sock, self.buf = None, b""

    def _recv(self, deadline, n=1 << 20):
        left = deadline - time.monotonic()
        if left <= 0:
            raise NoAnswer()
        self.sock.settimeout(left)
        try:
            data = self.sock.recv(n)
        except socket.timeout:
            raise NoAnswer() from None
        if not data:
            raise ConnectionError("closed by the server")
        return data

    def request(self, method, path, body=None, bound=REQUEST_WAIT, keep=True, extra=None, ctype="application/json"):
        if body is not None and not isinstance(body, (bytes, bytearray)):
            body = json.dumps(body).encode()
        deadline = time.monotonic() + bound
        try:
            if self.sock is None:
                self.sock, self.buf = connect(self.port, self.source, min(bound, 10.0)), b""
            head = request_head(method, path, self.token, None if body is None else len(body), ctype, extra)
            self.sock.settimeout(max(0.001, deadline - time.monotonic()))
            try:
                self.sock.sendall(head + body if body is not None else head)
            except socket.timeout:
                raise NoAnswer() from None
            except OSError:
                # A refusal sent before the whole body was read (413, 503, 507): its answer may
                # be waiting, ahead of the reset.
                try:
                    return self._answer(min(deadline, time.monotonic() + 2.0), keep)
                except Exception:  # noqa: BLE001 - no answer after all: the send's error stands
                    pass
                raise
            return self._answer(deadline, keep)
        except Exception:
            self.close()
            raise

    def _answer(self, deadline, keep):
        a = Answer()
        while b"\r\n\r\n" not in self.buf:
            self.buf += self._recv(deadline)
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
            length = int(a.headers["content-length"])
            first, self.buf = self.buf[:length], self.buf[length:]
            take(first)
            while a.got < length:
                take(self._recv(deadline, min(1 << 20, length - a.got)))
        elif a.headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                while b"\r\n" not in self.buf:
                    self.buf += self._recv(deadline)
                size_line, self.buf = self.buf.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    self.buf += self._recv(deadline)
                take(self.buf[:size])
                self.buf = self.buf[size + 2:]
                if size == 0:
                    break
        a.body = b"".join(kept) if keep else None
        if a.headers.get("connection", "").lower() == "close":
            self.close()
        return a


def expect(client, method, path, body=None, status=200, what="", **kw):
    a = client.request(method, path, body, **kw)
    if a.status != status:
        raise SystemExit(f"{what or method + ' ' + path}: status {a.status}, expected {status}: {(a.body or b'')[:300]!r}")
    return a


def expect_json(client, method, path, body=None, status=200, what=""):
    return expect(client, method, path, body, status, what).json()


def register(port, name, display_name=None, source=None):
    c = Client(port, source=source)
    body = {"username": name, "password": PASSWORD}
    if display_name:
        body["display_name"] = display_name
    token = expect_json(c, "POST", "/api/auth/register", body, 201, "register")["access_token"]
    c.close()
    return token


def register_many(port, names):
    """Registers `names`, eight at a time; their tokens in the same order."""
    tokens = [None] * len(names)

    def reg(i):
        tokens[i] = register(port, names[i])
    for lo in range(0, len(names), 8):
        ts = [threading.Thread(target=reg, args=(i,)) for i in range(lo, min(lo + 8, len(names)))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
    return tokens


def personal_team(c):
    return expect_json(c, "GET", "/api/teams")[0]["id"]


def create_project(c, tid, name, snapshot=b"{}"):
    body = b'{"name":' + json.dumps(name).encode() + b',"snapshot":' + snapshot + b"}"
    m = expect_json(c, "POST", f"/api/teams/{tid}/projects", body, 201, "create project")
    return m["id"], m["rev"]


def rev_of(prefix):
    m = re.match(rb'\{"rev":(\d+)', prefix or b"")
    return int(m.group(1)) if m else None


def push(c, pid, body, what="push", bound=REQUEST_WAIT):
    a = expect(c, "POST", f"/api/projects/{pid}/ops", body, 200, what, bound=bound, keep=False)
    return rev_of(a.prefix)


def make_team(port, owner_token, names, team):
    """A team of the owner with `names` as editors; its id."""
    owner = Client(port, owner_token)
    tid = expect_json(owner, "POST", "/api/teams", {"name": team}, 201, "create team")["id"]
    for n in names:
        expect(owner, "PUT", f"/api/teams/{tid}/members", {"username": n, "role": "editor"}, 200, "add member")
    owner.close()
    return tid


# --- bodies --------------------------------------------------------------------------------------

def set_prefix(client_id, base, key):
    return f'{{"client_id":"{client_id}","base_rev":{base},"ops":[{{"op":"set","path":["{key}"],"value":'.encode()


SET_SUFFIX = b"}]}"


def string_push(client_id, base, key, total, letter="s"):
    """One `set` of a string, the whole body `total` bytes."""
    head = set_prefix(client_id, base, key) + b'"'
    tail = b'"' + SET_SUFFIX
    return head + letter.encode() * (total - len(head) - len(tail)) + tail


def escaped_push(client_id, base, key, total):
    """One `set` of a string of control characters, each written as \\u0001 (6 bytes)."""
    head = set_prefix(client_id, base, key) + b'"'
    tail = b'"' + SET_SUFFIX
    n = (total - len(head) - len(tail)) // 6
    return head + b"\\u0001" * n + tail


def array_push(client_id, base, key, total, item=b"{}"):
    """One `set` of [item,item,...], the whole body `total` bytes (spaces make up the rest)."""
    head = set_prefix(client_id, base, key) + b"["
    tail = b"]" + SET_SUFFIX
    room = total - len(head) - len(tail)
    n = (room + 1) // (len(item) + 1)
    items = (item + b",") * (n - 1) + item
    return head + items + b" " * (room - len(items)) + tail


# --- websockets ----------------------------------------------------------------------------------

def ws_upgrade_head(pid, ticket):
    key = base64.b64encode(os.urandom(16)).decode()
    return (f"GET /api/projects/{pid}/ws?ticket={ticket} HTTP/1.1\r\nHost: {SERVER_ADDR}\r\n"
            f"Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
            f"Sec-WebSocket-Version: 13\r\n\r\n").encode()


def ws_text_frame(text):
    """One masked text frame, as a client sends it."""
    data = text.encode()
    mask = os.urandom(4)
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data))


def ticket(client, pid):
    """A websocket ticket, or the failure (status or error) as text."""
    try:
        a = client.request("POST", f"/api/projects/{pid}/ws-ticket", b"{}", bound=30)
    except Exception as e:  # noqa: BLE001 - counted by the caller
        return None, f"ticket: {type(e).__name__}"
    if a.status != 200:
        return None, f"ticket: HTTP {a.status}"
    return a.json()["ticket"], None


# --- the bystander's probes ----------------------------------------------------------------------

def _probe_process(port, env, kinds, halt, results, each_new):
    p = Probes(port, env, kinds, each_new)
    p.run_threads(halt)
    results.put(p.res)


class Probes:
    """The bystander's requests, each kind in a loop of its own, in a process of its own (spawned,
    so that it holds none of this process's sockets and the interpreter's lock here never delays
    it). With `each_new`, every request opens a new connection from 127.0.0.1, the address the
    hostile client does not use; else each kind keeps one keep-alive connection.

    Kinds: me (GET /api/me), get (GET of the bystander's small project), push40 (a 40 KB push to
    it), push1 (a 1 KB push to it), large (GET /api/me with a 10 KB head), health (the `zd-revev healthcheck` command)."""

    LABELS = {"me": "GET /api/me", "get": "GET small project", "push40": "push 40 KB", "push1": "push 1 KB",
              "large": f"GET /api/me, {isetting('BENCH_LARGE_HEAD_BYTES', 10240)} B head", "health": "healthcheck command"}

    def __init__(self, port, env, kinds, each_new=False):
        self.port, self.env, self.kinds, self.each_new = port, env, kinds, each_new
        self.res = {k: {"ms": [], "bad": [], "late": 0, "at": [], "good": 0} for k in kinds}
        self.rev = env.get("rev", 0)

    def start(self):
        mp = multiprocessing.get_context("spawn")
        self.halt, self.q = mp.Event(), mp.Queue()
        self.proc = mp.Process(target=_probe_process, daemon=True,
                               args=(self.port, self.env, self.kinds, self.halt, self.q, self.each_new))
        self.t0 = time.monotonic()
        self.proc.start()
        return self

    def stop(self):
        self.halt.set()
        try:
            self.res = self.q.get(timeout=PROBE_WAIT + 60)
        except Exception:  # noqa: BLE001 - reported as "no probe ran"
            pass
        self.proc.join(10)
        if self.proc.is_alive():
            self.proc.kill()

    def run_threads(self, halt):
        threads = [threading.Thread(target=self._loop, args=(k, halt), daemon=True) for k in self.kinds]
        for t in threads:
            t.start()
        # Until told to stop, however long the load lasts: a probe process that ended before would
        # leave its threads' waits on `halt` counted, and the parent's halt.set() would wait for them
        # for ever.
        halt.wait()
        for t in threads:
            t.join(PROBE_WAIT + 40)

    def _one(self, kind, c, n):
        e = self.env
        if kind == "me":
            return c.request("GET", "/api/me", bound=PROBE_WAIT, keep=False)
        if kind == "large":
            pad = isetting("BENCH_LARGE_HEAD_BYTES", 10240)
            return c.request("GET", "/api/me", bound=PROBE_WAIT, keep=False, extra=[f"X-Pad: {'p' * pad}"])
        if kind == "get":
            return c.request("GET", f"/api/projects/{e['pid']}", bound=PROBE_WAIT, keep=False)
        size, key = (1_000, "note1") if kind == "push1" else (40_000, "note")
        body = string_push("by", self.rev, key, size, "abcdefgh"[n % 8])
        return c.request("POST", f"/api/projects/{e['pid']}/ops", body, bound=PROBE_WAIT, keep=False)

    def _loop(self, kind, halt):
        r = self.res[kind]
        t_start = time.monotonic()
        c = Client(self.port, self.env["token"], SERVER_ADDR)
        n = 0
        while not halt.is_set():
            n += 1
            t = time.monotonic()
            r["at"].append(t - t_start)
            if kind == "health":
                code, took = healthcheck(self.env["exe"], self.port)
                r["ms"].append(took * 1000)
                if code != 0:
                    r["bad"].append(f"exit {code}")
                halt.wait(max(0.0, 2.0 - took))
                continue
            try:
                a = self._one(kind, c, n)
            except NoAnswer:
                r["ms"].append(PROBE_WAIT * 1000)
                r["late"] += 1
                c.close()
            except Exception as ex:  # noqa: BLE001 - a failed probe is a figure
                r["ms"].append((time.monotonic() - t) * 1000)
                r["bad"].append(type(ex).__name__)
                c.close()
            else:
                r["ms"].append((time.monotonic() - t) * 1000)
                if a.status != 200:
                    r["bad"].append(f"HTTP {a.status}")
                elif r["ms"][-1] <= PROBE_LIMIT_MS:
                    r["good"] += 1
                if a.status == 200 and kind in ("push40", "push1"):
                    self.rev = rev_of(a.prefix) or self.rev
            if self.each_new:
                c.close()
            halt.wait(PROBE_GAP)
        c.close()

    def lines(self, rule):
        """rule: "each" (every probe answered 200 within 1 s), "p99" (p99 within 1 s, no failure),
        "p99max" (the same and none over 2 s) or "share" (at least 99 % answered 200 within 1 s)."""
        out = []
        for k in self.kinds:
            r = self.res[k]
            v = r["ms"]
            label = self.LABELS[k]
            if not v:
                out.append(f"  bystander {label:<22} no probe ran   MISSED")
                continue
            p50, p99, top = pct(v, 50), pct(v, 99), max(v)
            bad = len(r["bad"]) + r["late"]
            fig = f"{len(v):5d} tries  p50 {p50:8.1f} ms  p99 {p99:8.1f} ms  max {top:8.1f} ms"
            if k == "health":
                ok_n = len(v) - len(r["bad"])
                out.append(f"  bystander {label:<22} {len(v):5d} runs, exit 0: {ok_n}, took {p50:.0f} ms median, "
                           f"{top:.0f} ms max   (target: every run exits 0) {verdict(ok_n == len(v))}")
            elif rule == "share":
                good = r["good"]
                share = 100.0 * good / len(v)
                out.append(f"  bystander {label:<22} {fig}; answered 200 within 1 s: {good} of {len(v)} ({share:.1f} %)"
                           f"   (target >= 99 %) {verdict(share >= 99.0)}")
            elif rule == "each":
                out.append(f"  bystander {label:<22} {fig}   (target: each 200 within 1 s) "
                           f"{verdict(bad == 0 and top <= PROBE_LIMIT_MS)}")
            elif rule == "p99max":
                out.append(f"  bystander {label:<22} {fig}   (target: p99 <= 1 s, max <= 2 s, none failed) "
                           f"{verdict(bad == 0 and p99 <= PROBE_LIMIT_MS and top <= 2 * PROBE_LIMIT_MS)}")
            else:
                out.append(f"  bystander {label:<22} {fig}   (target: p99 <= 1 s, none failed) "
                           f"{verdict(bad == 0 and p99 <= PROBE_LIMIT_MS)}")
            if r["late"]:
                out.append(f"    {r['late']} without an answer within {PROBE_WAIT:.0f} s (counted as {PROBE_WAIT:.0f} s)")
            if r["bad"]:
                out.append(f"    failed: {tally(r['bad'])}")
            if k != "health" and top > PROBE_LIMIT_MS:
                slow = [at for at, ms in zip(r["at"], v) if ms > PROBE_LIMIT_MS]
                out.append(f"    over 1 s: {len(slow)}, started between {min(slow):.0f} s and {max(slow):.0f} s of the probes")
        return out


def healthcheck(exe, port, timeout=20.0):
    t = time.monotonic()
    try:
        r = subprocess.run([exe, "healthcheck", "--url", f"http://{SERVER_ADDR}:{port}"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=timeout, stdin=subprocess.DEVNULL)
        return r.returncode, time.monotonic() - t
    except subprocess.TimeoutExpired:
        return "timeout", time.monotonic() - t


def bystander(port, exe, name="bystander"):
    """The bystander's account and small project (a few hundred bytes); the probes' env."""
    token = register(port, name)
    c = Client(port, token)
    pid, rev = create_project(c, personal_team(c), "Small", b'{"title":"a small project","items":[1,2,3]}')
    expect(c, "GET", f"/api/projects/{pid}")
    c.close()
    return {"token": token, "pid": pid, "rev": rev, "exe": exe}


# --- memory --------------------------------------------------------------------------------------

class MemWatch:
    """The server's peak resident memory over a load (VmHWM after a reset, and VmRSS sampled every
    50 ms), and VmRSS SETTLE seconds after the load's end."""

    def __init__(self, server):
        self.server = server
        self.before = self.peak = self.after = None

    def start(self):
        m = self.server.memory
        self.before = m.kib("VmRSS")
        m.reset_peak()
        self.sampler = Sampler(m)
        self.sampler.start()
        return self

    def stop(self):
        top = self.sampler.stop()
        hwm = self.server.memory.kib("VmHWM")
        self.peak = max(top, hwm or 0)
        return self.peak

    def settle(self, ended):
        wait = ended + SETTLE - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self.after = self.server.memory.kib("VmRSS")

    def lines(self, what="", settle=True):
        if self.before is None or not self.peak:
            return [f"  {what}memory: the server had exited   MISSED"]
        out = [f"  {what}peak resident {mib(self.peak)} (VmRSS before {mib(self.before)})   "
               f"(target <= {PEAK_LIMIT_MIB:.0f} MiB) {verdict(self.peak <= PEAK_LIMIT_MIB * 1024)}"]
        if settle:
            if self.after is None:
                out.append(f"  {what}VmRSS {SETTLE:.0f} s after: the server had exited   MISSED")
            else:
                ok = self.after <= self.before + (SETTLE_SLACK_MIB + CACHES_MIB) * 1024
                out.append(f"  {what}VmRSS {SETTLE:.0f} s after the load {mib(self.after)} ({(self.after - self.before) / 1024:+.0f} MiB)"
                           f"   (target: within {SETTLE_SLACK_MIB} MiB + the caches' {CACHES_MIB} MiB of before) {verdict(ok)}")
        return out


def watched(server, work, what="", settle=True):
    """Runs work() under a memory watch: (its result, the report's lines)."""
    mw = MemWatch(server).start()
    try:
        result = work()
    finally:
        mw.stop()
    if settle:
        mw.settle(time.monotonic())
    return result, mw.lines(what, settle)


def keep_lines(report, lines):
    """Adds a shape's report lines to the whole report, and logs them as they come."""
    report.extend(lines)
    for ln in lines:
        log(ln)


def report_each(exes, prefix, usage, run):
    """`run(exe, work, report)` for each executable in turn, in a temporary directory of its own
    (named with `prefix`, removed after), the report's lines headed by the executable's path; then
    prints the whole report. Without executables, exits with `usage`."""
    if not exes:
        raise SystemExit(usage)
    report = []
    for exe in exes:
        work = tempfile.mkdtemp(prefix=prefix)
        try:
            report.append(exe)
            run(exe, work, report)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    print("\n".join(report))


__all__ = ["log", "pct", "verdict"]
