"""Helpers the benchmark clients share (Python 3 standard library only)."""
import json
import math
import socket
import subprocess
import sys
import threading
import time


def log(msg):
    print(f"[bench] {msg}", file=sys.stderr, flush=True)


def verdict(ok):
    return "met" if ok else "MISSED"


def pct(values, p):
    """Percentile by linear interpolation between the closest ranks."""
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * p / 100
    lo, hi = math.floor(k), math.ceil(k)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def node_text(i):
    return (f'{{"id":"node-{i:06d}","kind":"sprite","x":{100 + (i * 37) % 900}.5,"y":-{100 + (i * 53) % 400}.75,'
            f'"w":64,"h":48,"name":"Sprite number {i}","tags":["scene","layer-{1 + i % 9}"],"visible":true}}')


def push_body(client_id, base, ops_text):
    return f'{{"client_id":"{client_id}","base_rev":{base},"ops":[{ops_text}]}}'.encode()


def server_sockets(server_port):
    """The fields of /proc/net/tcp for each loopback connection to `server_port`, by the client's
    port (state in fields[3], the receive queue after the colon of fields[4])."""
    out = {}
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if int(fields[1].split(":")[1], 16) == server_port:
                out[int(fields[2].split(":")[1], 16)] = fields
    return out


class Memory:
    """Figures of the server's /proc/PID/status."""

    def __init__(self, pid):
        self.pid = pid

    def kib(self, key):
        """A figure in KiB; None once the server has exited."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(key + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def reset_peak(self):
        """Starts VmHWM again from the present VmRSS."""
        try:
            with open(f"/proc/{self.pid}/clear_refs", "w") as f:
                f.write("5")
        except OSError:
            pass


class Sampler(threading.Thread):
    """The server's VmRSS every 50 ms until stopped; keeps the largest."""

    def __init__(self, memory):
        super().__init__(daemon=True)
        self.memory, self.top, self.halt = memory, 0, threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.top = max(self.top, self.memory.kib("VmRSS") or 0)
            self.halt.wait(0.05)

    def stop(self):
        self.halt.set()
        self.join()
        return self.top


def request(port, method, path, token=None, body=None, timeout=600.0, source=None):
    """(status, body bytes) of one request to 127.0.0.1 on its own connection, from `source`."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0) if source else None)
    try:
        head = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
        if token:
            head.append(f"Authorization: Bearer {token}")
        if body is not None:
            head += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
        s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + (body or b""))
        data = b""
        while True:
            got = s.recv(1 << 20)
            if not got:
                break
            data += got
        head_end = data.find(b"\r\n\r\n")
        return int(data.split(b" ", 2)[1]), data[head_end + 4:]
    finally:
        s.close()


def expect(port, method, path, token=None, body=None, status=200):
    """The JSON answer of a request that must answer `status` (a body not in bytes is sent as JSON)."""
    if body is not None and not isinstance(body, bytes):
        body = json.dumps(body).encode()
    got, data = request(port, method, path, token, body)
    if got != status:
        raise SystemExit(f"{method} {path}: status {got}, expected {status}: {data[:300]!r}")
    return json.loads(data) if data else None


def probe(port, exe, hold, path, want, source, every):
    """For `hold` seconds: a new connection from `source` with GET `path` every `every` seconds, and
    `exe healthcheck` of 127.0.0.1 every 5 s. ([(seconds, answered `want`)], [what else came],
    [(healthcheck exit status, its output)])."""
    times, bad, checks = [], [], []
    end = time.monotonic() + hold
    next_check = time.monotonic() + 1.0
    while time.monotonic() < end:
        t = time.monotonic()
        try:
            status, body = request(port, "GET", path, timeout=5.0, source=source)
        except OSError as e:
            status, body = f"error {e}", b""
        dt = time.monotonic() - t
        times.append((dt, status == want))
        if status != want:
            bad.append(f"{status} {body[:120]!r}")
        if time.monotonic() >= next_check:
            r = subprocess.run([exe, "healthcheck", "--url", f"127.0.0.1:{port}"], capture_output=True, text=True, timeout=30)
            checks.append((r.returncode, (r.stdout + r.stderr).strip()))
            next_check = time.monotonic() + 5.0
        time.sleep(max(0.0, every - (time.monotonic() - t)))
    return times, bad, checks
