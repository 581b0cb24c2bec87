"""Helpers the benchmark clients share (Python 3 standard library only)."""
import math
import sys
import threading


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
