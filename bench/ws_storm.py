#!/usr/bin/env python3
"""Client of bench/ws_storm.sh: presence storms of silent project websockets (Python 3 standard
library only: sockets, threads, http.client).

Every socket takes a project ticket, opens GET /api/projects/{pid}/ws, reads its greeting (hello
and the presence list), announces itself once with the largest presence a client may send (a
client_id of 64 and a focus of 128 four-byte characters, under a display name of 64 of them), and
then never reads nor sends again: it answers no ping and leaves every list unread. Two cases, each
on a project of its own:

  user: one user opens BENCH_SOCKETS such sockets;
  team: BENCH_SOCKETS members of one team (registered for the purpose) open one socket each.

A third case, idle (not run by default), measures the memory of idle sockets: the members each
open one project socket that never announces itself, then one user socket; the growth of the
server's resident memory is divided by the sockets opened.

A fourth case, paused (not run by default), measures what websockets that never read cost while
events flow: BENCH_PAUSED_SOCKETS members of the team (one socket each, so no account comes near
its share of 64 websockets) open a user socket, read its greeting and never read again, with the
kernel's default receive buffer; then the team's owner posts a team message of
BENCH_PAUSED_BODY characters BENCH_PAUSED_RATE times a second for BENCH_PAUSED_SECONDS (each goes
to every socket). Reported: the server's resident memory and the host's TCP memory (the pages of
the "TCP: ... mem" line of /proc/net/sockstat, times 4096; the clients' receive queues count there
too, and so does whatever else the host runs) before the sockets, with them open, at the peak of
the flow and at its end, and BENCH_SETTLE seconds after they are closed; how many sockets the
server still held at the flow's end; the bystander's latencies. Targets: the server's peak within
100 MiB of before (and under 640 MiB), every bystander answer within 1 s; the TCP memory has none
(it is recorded beside the build before).

The load is the opening and BENCH_HOLD seconds of silence after it; then every socket is closed.
During the load, a bystander (another user) asks GET /api/me every 100 ms on its own keep-alive
connection. Reported per case: sockets opened and refused (with the refusal's status), how many
the server still held open when the load ended, the server's peak resident memory during the load
(above its level before), its resident memory BENCH_SETTLE seconds after the load ended, the CPU
seconds it spent from the start of the case to then, and the bystander's latencies during the load
(it stops with the load: the server hands freed memory back to the system only once it is quiet).

Targets: peak <= 100 MiB above the level before, and the whole server under 640 MiB; resident
memory after BENCH_SETTLE seconds within 16 MiB of the level before; every bystander answer within
1 s.

Usage: ws_storm.py HOST:PORT SERVER_PID

Settings (environment):
  BENCH_SOCKETS   sockets of each case                       (default 1400)
  BENCH_CASES     cases to run, in order                     (default user,team)
  BENCH_HOLD      seconds of silence after the last socket   (default 20)
  BENCH_SETTLE    seconds after the load before the RSS      (default 10)
  BENCH_PAUSED_SOCKETS, BENCH_PAUSED_SECONDS, BENCH_PAUSED_RATE, BENCH_PAUSED_BODY: the paused
                  case (defaults 500 sockets, 30 s, 20 messages a second, 2000 characters)
"""
import base64
import http.client
import json
import os
import resource
import socket
import struct
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from bench_common import Memory, Sampler, log, pct, server_sockets, verdict

HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"
SOCKETS = int(os.environ.get("BENCH_SOCKETS", "1400"))
CASES = [c for c in os.environ.get("BENCH_CASES", "user,team").split(",") if c]
HOLD = float(os.environ.get("BENCH_HOLD", "20"))
SETTLE = float(os.environ.get("BENCH_SETTLE", "10"))
PAUSED_SOCKETS = int(os.environ.get("BENCH_PAUSED_SOCKETS", "500"))
PAUSED_SECONDS = float(os.environ.get("BENCH_PAUSED_SECONDS", "30"))
PAUSED_RATE = float(os.environ.get("BENCH_PAUSED_RATE", "20"))
PAUSED_BODY = int(os.environ.get("BENCH_PAUSED_BODY", "2000"))

WIDE = "\U0001D11E"  # four bytes in UTF-8
PRESENCE = json.dumps({"type": "presence", "client_id": WIDE * 64, "color": "#ABCDEF", "focus": WIDE * 128},
                      ensure_ascii=False).encode()
PEAK_ABOVE_KIB = 100 * 1024     # target: peak above the level before
WHOLE_KIB = 640 * 1024          # the server's stated bound
SETTLED_KIB = 16 * 1024         # target: back within this of the level before
BYSTANDER_MS = 1000.0           # target: every bystander answer within this
CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def mib(kib):
    return f"{kib / 1024:.1f} MiB"


class Api:
    """One keep-alive HTTP connection."""

    def __init__(self, port, token=None):
        self.port, self.token = port, token
        self.conn = http.client.HTTPConnection(HOST, port, timeout=60)

    def call(self, method, path, body=None, status=200):
        headers = {"Authorization": f"Bearer {self.token}"} if self.token else {}
        data = None
        if body is not None:
            data = json.dumps(body, ensure_ascii=False).encode()
            headers["Content-Type"] = "application/json"
        for attempt in (1, 2):
            try:
                self.conn.request(method, path, data, headers)
                r = self.conn.getresponse()
                raw = r.read()
                break
            except (BrokenPipeError, ConnectionResetError, http.client.RemoteDisconnected):
                # The server closes a keep-alive connection after 30 s without a request.
                self.conn.close()
                if attempt == 2:
                    raise
            except (OSError, http.client.HTTPException):
                self.conn.close()
                raise
        if r.status != status:
            raise SystemExit(f"{method} {path}: status {r.status}, expected {status}: {raw[:300]!r}")
        return json.loads(raw) if raw else None


def register(port, name):
    body = {"username": name, "password": PASSWORD, "display_name": WIDE * 64}
    return Api(port).call("POST", "/api/auth/register", body, 201)["access_token"]


# --- a websocket that reads its greeting, announces itself, and is silent from then on ----------

class Reader:
    """Reads a socket through a buffer, which starts with what came after the handshake's answer."""

    def __init__(self, sock, rest):
        self.sock, self.buf = sock, rest

    def exact(self, n):
        while len(self.buf) < n:
            data = self.sock.recv(max(n - len(self.buf), 1 << 16))
            if not data:
                raise ConnectionError("closed")
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def message(self):
        """The next text message (control frames skipped)."""
        while True:
            b0, b1 = self.exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.exact(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.exact(8))[0]
            payload = self.exact(n)
            if b0 & 0x0F == 1:
                return payload
            if b0 & 0x0F == 8:
                raise ConnectionError("closed by the server")


def frame(payload):
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n))
    return head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload))


ANNOUNCE = frame(PRESENCE)


def ws_handshake(port, path):
    """Opens a websocket at `path`: the socket, the answer's status (0 when none came) and what
    arrived after the answer's head."""
    s = socket.create_connection((HOST, port))
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET {path} HTTP/1.1\r\nHost: {HOST}\r\nUpgrade: websocket\r\n"
               f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
    head = b""
    while b"\r\n\r\n" not in head:
        data = s.recv(4096)
        if not data:
            break
        head += data
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return s, status, head.split(b"\r\n\r\n", 1)[1] if status == 101 else b""


def open_socket(port, api, pid, announce=True):
    """A greeted socket of the project channel (of the user channel without `pid`), announced
    unless told otherwise; or the refusal's status (an int)."""
    if pid:
        path = f"/api/projects/{pid}/ws?ticket=" + api.call("POST", f"/api/projects/{pid}/ws-ticket")["ticket"]
    else:
        path = "/api/ws?ticket=" + api.call("POST", "/api/ws-ticket")["ticket"]
    s, status, rest = ws_handshake(port, path)
    if status != 101:
        s.close()
        return status
    reader = Reader(s, rest)
    reader.message()  # hello
    if pid:
        reader.message()  # presence
        if announce:
            s.sendall(ANNOUNCE)
    return s


# --- the bystander ------------------------------------------------------------------------------

class Bystander(threading.Thread):
    def __init__(self, port, token):
        super().__init__(daemon=True)
        self.api, self.halt, self.times, self.failed = Api(port, token), threading.Event(), [], 0

    def run(self):
        while not self.halt.is_set():
            t = time.monotonic()
            try:
                self.api.call("GET", "/api/me")
            except (OSError, http.client.HTTPException, SystemExit):
                self.failed += 1
                self.api = Api(self.api.port, self.api.token)
            self.times.append((time.monotonic() - t) * 1000)
            self.halt.wait(0.1)

    def stop(self):
        self.halt.set()
        self.join()


# --- cases --------------------------------------------------------------------------------------

def run_case(name, port, pid, server_pid, memory, bystander_token, apis):
    """`apis` gives, for socket i, the keep-alive connection of the user opening it."""
    log(f"{name}: opening {SOCKETS} silent sockets")
    before = memory.kib("VmRSS")
    cpu0 = cpu_seconds(server_pid)
    memory.reset_peak()
    sampler = Sampler(memory)
    sampler.start()
    bystander = Bystander(port, bystander_token)
    bystander.start()
    t0 = time.monotonic()
    socks, refused = [], {}
    for i in range(SOCKETS):
        try:
            got = open_socket(port, apis(i), pid)
        except (OSError, ConnectionError) as e:
            refused[f"failed ({e})"] = refused.get(f"failed ({e})", 0) + 1
            continue
        if isinstance(got, int):
            refused[got] = refused.get(got, 0) + 1
        else:
            socks.append(got)
        if (i + 1) % 200 == 0:
            log(f"{name}: {i + 1} tried, {len(socks)} open, {time.monotonic() - t0:.0f} s, "
                f"server {mib(memory.kib('VmRSS') or 0)}")
    opened_s = time.monotonic() - t0
    time.sleep(HOLD)
    ports = {s.getsockname()[1] for s in socks}
    held = sum(1 for p, f in server_sockets(int(port)).items() if p in ports and f[3] == "01")
    load_s = time.monotonic() - t0
    for s in socks:
        s.close()
    peak = sampler.stop()
    # The server hands freed memory back once it is quiet: the bystander stops with the load.
    bystander.stop()
    time.sleep(SETTLE)
    after = memory.kib("VmRSS")
    cpu = cpu_seconds(server_pid) - cpu0
    times = bystander.times
    top = max(times) if times else float("nan")
    refusals = ", ".join(f"{n} x {k}" for k, n in sorted(refused.items(), key=str)) or "none"
    return [
        f"{name}: {len(socks)} of {SOCKETS} sockets opened in {opened_s:.1f} s (refused: {refusals}); "
        f"held open by the server at the load's end ({load_s:.0f} s): {held}",
        f"  peak VmRSS {mib(peak)}, {mib(peak - before)} above the {mib(before)} before"
        f"   (target: <= {mib(PEAK_ABOVE_KIB)} above, whole < {mib(WHOLE_KIB)}) "
        f"{verdict(peak - before <= PEAK_ABOVE_KIB and peak < WHOLE_KIB)}",
        f"  VmRSS {SETTLE:.0f} s after the load {mib(after)}   (target: within {mib(SETTLED_KIB)} of before) "
        f"{verdict(after - before <= SETTLED_KIB)}",
        f"  server CPU {cpu:.1f} s from the case's start to then",
        f"  bystander GET /api/me: {len(times)} asked, p50 {pct(times, 50):.1f} ms, p99 {pct(times, 99):.1f} ms, "
        f"max {top:.1f} ms, {bystander.failed} failed   (target: all <= {BYSTANDER_MS:.0f} ms) "
        f"{verdict(top <= BYSTANDER_MS and not bystander.failed)}",
    ]


def run_idle(port, memory, members, pid):
    """Memory of idle sockets: each member opens a project socket (no announcement), then a user
    socket; each kind is counted after it settles."""
    lines = []
    held = []
    for kind, target in (("project", pid), ("user", None)):
        time.sleep(2)
        before = memory.kib("VmRSS")
        opened = 0
        for api in members:
            got = open_socket(port, api, target, announce=False)
            api.conn.close()  # its HTTP connection would count against the server's cap
            if not isinstance(got, int):
                held.append(got)
                opened += 1
        time.sleep(2)
        after = memory.kib("VmRSS")
        lines.append(f"idle {kind} sockets: {opened} opened, VmRSS {mib(before)} -> {mib(after)}: "
                     f"{(after - before) / max(opened, 1):.1f} KiB each")
    for s in held:
        s.close()
    return lines


def tcp_mem_bytes():
    """The host's TCP memory: the pages of the "TCP:" line of /proc/net/sockstat."""
    with open("/proc/net/sockstat") as f:
        for line in f:
            if line.startswith("TCP:"):
                fields = line.split()
                return int(fields[fields.index("mem") + 1]) * 4096
    return 0


class TcpSampler(threading.Thread):
    """The host's TCP memory every 50 ms until stopped; keeps the largest."""

    def __init__(self):
        super().__init__(daemon=True)
        self.top, self.halt = 0, threading.Event()

    def run(self):
        while not self.halt.is_set():
            self.top = max(self.top, tcp_mem_bytes())
            self.halt.wait(0.05)

    def stop(self):
        self.halt.set()
        self.join()
        return self.top


def run_paused(port, server_pid, memory, bystander_token, owner, tid, members):
    """User sockets that never read while team messages flow to them."""
    def mb(b):
        return f"{b / 1e6:.1f} MB"

    log(f"paused: opening {len(members)} user sockets that never read")
    rss0, tcp0 = memory.kib("VmRSS"), tcp_mem_bytes()
    socks = []
    for api in members:
        got = open_socket(port, api, None)
        api.conn.close()  # its HTTP connection would count against the address's share
        if not isinstance(got, int):
            socks.append(got)
    time.sleep(2)
    rss1, tcp1 = memory.kib("VmRSS"), tcp_mem_bytes()
    cpu0 = cpu_seconds(server_pid)
    memory.reset_peak()
    sampler, tcp_sampler = Sampler(memory), TcpSampler()
    sampler.start()
    tcp_sampler.start()
    bystander = Bystander(port, bystander_token)
    bystander.start()
    body = "p" * PAUSED_BODY
    posted, t0 = 0, time.monotonic()
    while time.monotonic() - t0 < PAUSED_SECONDS:
        owner.call("POST", f"/api/teams/{tid}/chat", {"body": f"{posted} {body}"}, 201)
        posted += 1
        due = t0 + posted / PAUSED_RATE
        time.sleep(max(0.0, due - time.monotonic()))
    flow_s = time.monotonic() - t0
    ports = {s.getsockname()[1] for s in socks}
    held = sum(1 for p, f in server_sockets(int(port)).items() if p in ports and f[3] == "01")
    rss2, tcp2 = memory.kib("VmRSS"), tcp_mem_bytes()
    peak, tcp_peak = sampler.stop(), tcp_sampler.stop()
    bystander.stop()
    cpu = cpu_seconds(server_pid) - cpu0
    for s in socks:
        s.close()
    time.sleep(SETTLE)
    rss3, tcp3 = memory.kib("VmRSS"), tcp_mem_bytes()
    times = bystander.times
    top = max(times) if times else float("nan")
    return [
        f"paused: {len(socks)} of {len(members)} user sockets opened, never read; {posted} team messages of "
        f"{PAUSED_BODY} characters in {flow_s:.1f} s; held open by the server at the flow's end: {held}",
        f"  VmRSS: {mib(rss0)} before, {mib(rss1)} with the sockets open, peak {mib(peak)} during the flow, "
        f"{mib(rss2)} at its end, {mib(rss3)} {SETTLE:.0f} s after the sockets closed"
        f"   (target: peak <= {mib(PEAK_ABOVE_KIB)} above before, whole < {mib(WHOLE_KIB)}) "
        f"{verdict(peak - rss0 <= PEAK_ABOVE_KIB and peak < WHOLE_KIB)}",
        f"  host TCP memory: {mb(tcp0)} before, {mb(tcp1)} with the sockets open, peak {mb(tcp_peak)} during the flow "
        f"(+{mb(tcp_peak - tcp0)}), {mb(tcp2)} at its end, {mb(tcp3)} after (no target)",
        f"  server CPU {cpu:.1f} s during the flow",
        f"  bystander GET /api/me: {len(times)} asked, p50 {pct(times, 50):.1f} ms, p99 {pct(times, 99):.1f} ms, "
        f"max {top:.1f} ms, {bystander.failed} failed   (target: all <= {BYSTANDER_MS:.0f} ms) "
        f"{verdict(top <= BYSTANDER_MS and not bystander.failed)}",
    ]


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    port = int(sys.argv[1].rsplit(":", 1)[1])
    server_pid = int(sys.argv[2])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if hard < SOCKETS + 100:
        raise SystemExit(f"open-files limit {hard} is too low for {SOCKETS} sockets")
    memory = Memory(server_pid)
    owner_token = register(port, "stormowner")
    owner = Api(port, owner_token)
    bystander = register(port, "bystander")
    tid = owner.call("GET", "/api/teams")[0]["id"]

    def emit(lines):
        print("\n".join(lines), flush=True)

    emit([f"{SOCKETS} sockets a case, {HOLD:.0f} s of silence after the last, presence message "
          f"{len(PRESENCE)} bytes; server VmRSS fresh {mib(memory.kib('VmRSS'))}"])
    members = []

    def enlist(n):
        """At least n members of the team, registered and added as needed."""
        if len(members) < n:
            t = time.monotonic()
            first = len(members)
            with ThreadPoolExecutor(4) as pool:
                tokens = list(pool.map(lambda i: register(port, f"storm{i:05d}"), range(first, n)))
            for i in range(first, n):
                owner.call("PUT", f"/api/teams/{tid}/members", {"username": f"storm{i:05d}", "role": "viewer"})
            log(f"{n - first} members registered and added in {time.monotonic() - t:.0f} s")
            members.extend(Api(port, tok) for tok in tokens)

    for name in CASES:
        if name == "paused":
            enlist(PAUSED_SOCKETS)
            emit(run_paused(port, server_pid, memory, bystander, owner, tid, members[:PAUSED_SOCKETS]))
            continue
        pid = owner.call("POST", f"/api/teams/{tid}/projects", {"name": f"Storm {name}", "snapshot": {}}, 201)["id"]
        if name == "user":
            emit(run_case(name, port, pid, server_pid, memory, bystander, lambda i: owner))
        elif name in ("team", "idle"):
            enlist(SOCKETS)
            if name == "team":
                emit(run_case(name, port, pid, server_pid, memory, bystander, lambda i: members[i]))
            else:
                emit(run_idle(port, memory, members, pid))
        else:
            raise SystemExit(f"unknown case {name}")


if __name__ == "__main__":
    main()
