"""One address holding as many connections as it can (bench/hostile.py): idle sockets, heads sent
a byte a second, large heads never finished, push bodies at 9 KiB/s, silent websockets, each
reopened when the server ends it, beside another address's new requests and the health check.
The hostile connections run on one epoll loop."""
import errno
import heapq
import json
import os
import select
import socket
import threading
import time

from hostile_common import (SERVER_ADDR, Client, Probes, bystander, create_project, expect, isetting, log,
                            personal_team, register, request_head, setting, spread, string_push, tally, ticket,
                            verdict, ws_text_frame, ws_upgrade_head)

CONN_COUNT = isetting("BENCH_CONN_COUNT", 4200)          # connections the hostile address keeps open
CONN_SECONDS = setting("BENCH_CONN_SECONDS", 60)         # the bystander's probes, once all are open
CONN_OPEN_WAIT = setting("BENCH_CONN_OPEN_WAIT", 90)     # longest wait for the opening
CONN_ADDRS = os.environ.get("BENCH_CONN_ADDRS", "127.0.0.2").split(",")
REOPEN_DELAY = setting("BENCH_REOPEN_DELAY", 0.5)        # a slot is reopened this long after its end
HEAD_EVERY = setting("BENCH_HEAD_EVERY", 1.0)            # one more head byte this often
LARGE_HEAD = isetting("BENCH_LARGE_HEAD_BYTES", 10240)   # the large heads, hostile and bystander's
BODY_RATE = isetting("BENCH_BODY_RATE", 9 * 1024)        # the slow push bodies, bytes a second
BODY_DECLARED = 16_000_000
# A silent websocket's receive buffer, set before connecting: a small window leaves what the
# server sends it in the server's own queue rather than in the kernel's buffers.
WS_RCVBUF = isetting("BENCH_WS_RCVBUF", 4096)


class Slot:
    def __init__(self, kind, spec, n):
        self.kind, self.spec, self.n = kind, spec, n
        self.sock = None
        self.t_open = None
        self.state = None        # connecting, sending, ws-wait, open, silent
        self.status = None       # the first answer's status code
        self.head = b""
        self.sent = 0            # body bytes sent
        self.ticket = None       # a websocket ticket asked for ahead, and when


class Engine(threading.Thread):
    """Keeps `count` slots of `kind` open from CONN_ADDRS, reopening each REOPEN_DELAY after the
    server ends it, until halted. `spec` gives what a kind needs (tokens, project, presence)."""

    def __init__(self, port, kind, count, spec, addrs=None):
        super().__init__(daemon=True)
        self.addrs = addrs or CONN_ADDRS
        self.port, self.kind, self.count, self.spec = port, kind, count, spec
        self.ep = select.epoll()
        self.by_fd, self.heap, self.seq = {}, [], 0
        self.halted = threading.Event()
        self.frozen = False            # set when the server is being stopped: no reopening, ends not counted
        self.at_shutdown = 0
        self.attempts = 0
        self.connect_failed = []       # errors of connects that failed
        self.ticket_failed = []
        self.ended = []                # (outcome, held seconds)
        self.opened_all_at = None
        self.max_open = 0
        self.open_now = 0              # established and not ended by the server
        self.slots = [Slot(kind, spec, i) for i in range(count)]
        self.still_open = None
        self.tickets_done_at = None
        self.tickets = {}
        self.lock = threading.Lock()

    # -- timing
    def _at(self, t, slot, what):
        self.seq += 1
        heapq.heappush(self.heap, (t, self.seq, slot, what))

    # -- opening
    def _ticket_client(self, token):
        # One keep-alive connection from the hostile address asks for every ticket.
        c = self.tickets.get("c")
        if c is None:
            c = self.tickets["c"] = Client(self.port, token, self.addrs[0])
        c.token = token
        return c

    def _open(self, slot, now):
        if self.halted.is_set():
            return
        self.attempts += 1
        sp = self.spec
        first = b""
        if slot.kind.startswith("ws"):
            token, pid = sp["ws_for"](slot.n)
            t, err = None, None
            if slot.ticket and now - slot.ticket[1] < 50:   # tickets live 60 s
                t = slot.ticket[0]
            slot.ticket = None
            if t is None:
                t, err = ticket(self._ticket_client(token), pid)
            if t is None:
                self.ticket_failed.append(err)
                self._at(now + REOPEN_DELAY, slot, "open")
                return
            first = ws_upgrade_head(pid, t)
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if slot.kind.startswith("ws") and WS_RCVBUF:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, WS_RCVBUF)
        s.setsockopt(socket.IPPROTO_IP, 24, 1)  # IP_BIND_ADDRESS_NO_PORT: the port is chosen with the pair
        try:
            s.bind((self.addrs[slot.n % len(self.addrs)], 0))
        except OSError as e:
            s.close()
            self.connect_failed.append(errno.errorcode.get(e.errno, str(e)))
            self._at(now + REOPEN_DELAY, slot, "open")
            return
        s.setblocking(False)
        rc = s.connect_ex((SERVER_ADDR, self.port))
        if rc not in (0, errno.EINPROGRESS):
            s.close()
            self.connect_failed.append(errno.errorcode.get(rc, str(rc)))
            self._at(now + REOPEN_DELAY, slot, "open")
            return
        slot.sock, slot.t_open, slot.state, slot.status, slot.head, slot.sent = s, now, "connecting", None, b"", 0
        slot.first = first
        self.by_fd[s.fileno()] = slot
        self.ep.register(s.fileno(), select.EPOLLOUT | select.EPOLLIN | select.EPOLLRDHUP)

    def _established(self, slot, now):
        slot.state = "open"
        self.open_now += 1
        self.max_open = max(self.max_open, self.open_now)
        k = slot.kind
        if k == "idle":
            data = b""
        elif k == "slowhead":
            data = f"GET /api/me HTTP/1.1\r\nHost: {SERVER_ADDR}\r\nX-Slow: ".encode()
        elif k == "largehead":
            data = f"GET /api/me HTTP/1.1\r\nHost: {SERVER_ADDR}\r\nX-Pad: ".encode() + b"p" * LARGE_HEAD
        elif k == "body":
            sp = self.spec
            data = request_head("POST", f"/api/projects/{sp['pid']}/ops", sp["token"], BODY_DECLARED)
            data += f'{{"client_id":"slow{slot.n}","base_rev":{sp["rev"]},"ops":[{{"op":"set","path":["pad"],"value":"'.encode()
        else:
            data = slot.first
            slot.state = "ws-wait"
        self._send(slot, data, now)
        if slot.sock is not None and k in ("slowhead", "largehead", "body"):
            self._at(now + HEAD_EVERY, slot, "trickle")
        if slot.sock is not None:
            self.ep.modify(slot.sock.fileno(), select.EPOLLIN | select.EPOLLRDHUP)

    def _send(self, slot, data, now):
        if not data:
            return
        try:
            n = slot.sock.send(data)
            if n < len(data) and slot.kind != "body":
                slot.sock.setblocking(True)
                slot.sock.settimeout(5)
                slot.sock.sendall(data[n:])
                slot.sock.setblocking(False)
        except OSError:
            self._read(slot, now)
            if slot.sock is not None:
                self._end(slot, "send failed", now)

    def _trickle(self, slot, now):
        if slot.sock is None or slot.state != "open":
            return
        if slot.kind == "body":
            n = min(BODY_RATE, BODY_DECLARED - slot.sent)
            if n <= 0:
                return
            slot.sent += n
            self._send(slot, b"p" * n, now)
        else:
            self._send(slot, b"a", now)
        if slot.sock is not None:
            self._at(now + HEAD_EVERY, slot, "trickle")

    # -- reading and ends
    def _read(self, slot, now):
        try:
            data = slot.sock.recv(65536)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self._end(slot, "reset", now)
            return
        except OSError as e:
            self._end(slot, f"error {e.strerror}", now)
            return
        if not data:
            self._end(slot, "closed", now)
            return
        if slot.status is None:
            slot.head += data[:4096]
            if b"\r\n" in slot.head:
                try:
                    slot.status = int(slot.head.split(b" ", 2)[1])
                except (ValueError, IndexError):
                    slot.status = "malformed"
        if slot.state == "ws-wait" and b"\r\n\r\n" in slot.head:
            if slot.status == 101:
                slot.state = "silent"
                msg = self.spec.get("presence")
                if msg:
                    self._send(slot, ws_text_frame(msg(slot.n)), now)
                if slot.sock is not None:
                    # Never read again: only the server's end is watched.
                    self.ep.modify(slot.sock.fileno(), select.EPOLLRDHUP)
            # Any other answer: the server closes the connection, seen on the next read.

    def _end(self, slot, how, now):
        if slot.sock is None:
            return
        try:
            self.ep.unregister(slot.sock.fileno())
        except (OSError, ValueError):
            pass
        self.by_fd.pop(slot.sock.fileno(), None)
        slot.sock.close()
        slot.sock = None
        if slot.state != "connecting":
            self.open_now -= 1
        if slot.status is None:
            outcome = {"closed": "closed without an answer", "reset": "reset without an answer"}.get(how, how)
        elif slot.status == 101:
            outcome = f"websocket {how} by the server"
        else:
            outcome = f"HTTP {slot.status}"
        if self.frozen:
            self.at_shutdown += how != "stopped"
            return
        if how != "stopped":
            self.ended.append((outcome, now - slot.t_open))
        if not self.halted.is_set() and how != "stopped":
            self._at(now + REOPEN_DELAY, slot, "open")

    # -- loop
    def run(self):
        if self.kind.startswith("ws"):
            # Every ticket first, so that the sockets then open in one burst.
            for slot in self.slots:
                token, pid = self.spec["ws_for"](slot.n)
                t, err = ticket(self._ticket_client(token), pid)
                if t is None:
                    self.ticket_failed.append(err)
                else:
                    slot.ticket = (t, time.monotonic())
            self.tickets_done_at = time.monotonic()
        for i, slot in enumerate(self.slots):
            self._open(slot, time.monotonic())
            if i % 200 == 199:
                self._poll(0)
        self.opened_all_at = time.monotonic()
        while not self.halted.is_set():
            wait = 0.05
            if self.heap:
                wait = min(wait, max(0.0, self.heap[0][0] - time.monotonic()))
            self._poll(wait)
            now = time.monotonic()
            while self.heap and self.heap[0][0] <= now and not self.halted.is_set():
                _, _, slot, what = heapq.heappop(self.heap)
                if what == "open":
                    if slot.sock is None and not self.frozen:
                        self._open(slot, now)
                elif what == "trickle":
                    self._trickle(slot, now)
        now = time.monotonic()
        if self.still_open is None:
            self.still_open = [(s.kind, now - s.t_open, s.state) for s in self.slots if s.sock is not None]
        for s in self.slots:
            if s.sock is not None:
                self._end(s, "stopped", now)

    def _poll(self, wait):
        for fd, ev in self.ep.poll(wait):
            slot = self.by_fd.get(fd)
            if slot is None:
                continue
            now = time.monotonic()
            if slot.state == "connecting":
                err = slot.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    self.connect_failed.append(errno.errorcode.get(err, str(err)))
                    slot.state = "connecting"
                    self._end(slot, "connect failed", now)
                    self.ended.pop()
                    continue
                self._established(slot, now)
                if slot.sock is None:
                    continue
            if slot.state == "silent":
                if ev & (select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                    self._end(slot, "closed", now)
                continue
            if ev & (select.EPOLLIN | select.EPOLLRDHUP | select.EPOLLHUP | select.EPOLLERR):
                self._read(slot, now)

    def freeze(self):
        """What is open now is noted; from here on nothing is reopened and ends are not counted."""
        now = time.monotonic()
        self.still_open = [(s.kind, now - s.t_open, s.state) for s in self.slots if s.sock is not None and s.t_open]
        self.frozen = True

    def halt(self):
        self.halted.set()
        self.join(30)
        for c in self.tickets.values():
            c.close()

    def lines(self, label):
        out = [f"  hostile {label}: {self.attempts} connections opened in all, at most {self.max_open} at once"]
        by = {}
        for outcome, held in self.ended:
            by.setdefault(outcome, []).append(held)
        for outcome, held in sorted(by.items(), key=lambda kv: -len(kv[1])):
            out.append(f"    ended by the server: {outcome} x {len(held)}, after {spread(held)}")
        if self.at_shutdown:
            out.append(f"    closed while the server shut down: {self.at_shutdown}")
        if self.still_open:
            ages = [a for _, a, _ in self.still_open]
            out.append(f"    still open at the end: {len(ages)}, held for {spread(ages)} "
                       f"({tally(st for _, _, st in self.still_open)})")
        if self.connect_failed:
            out.append(f"    connects that failed: {tally(self.connect_failed)}")
        if self.ticket_failed:
            out.append(f"    websocket tickets refused: {tally(self.ticket_failed)}")
        return out


def presence_text(n, prefix="c"):
    cid = (f"{prefix}{n:06d}-" + "x" * 64)[:64]
    focus = (f"node-{n:06d}/" + "f" * 128)[:128]
    return json.dumps({"type": "presence", "client_id": cid, "color": "#12ab9f", "focus": focus})


LONG_NAME = "A display name as long as the server allows it, for presence ent"[:64]


def run_hostile(server, kind, count, spec, probe_kinds, rule, label, seconds=None, extra_lines=None):
    """Opens the hostile slots, waits for the opening, runs the bystander's probes for `seconds`,
    stops the server with SIGTERM while the hostile load still runs, then stops the load. The
    report's lines."""
    seconds = CONN_SECONDS if seconds is None else seconds
    env = bystander(server.port, server.exe)
    eng = Engine(server.port, kind, count, spec)
    t0 = time.monotonic()
    eng.start()
    while eng.opened_all_at is None and time.monotonic() - t0 < CONN_OPEN_WAIT:
        time.sleep(0.2)
    time.sleep(1.0)
    open_at_start = eng.open_now
    log(f"{label}: {eng.attempts} attempts in {time.monotonic() - t0:.1f} s, {open_at_start} open; probes for {seconds:.0f} s")
    probes = Probes(server.port, env, probe_kinds, each_new=(rule == "share")).start()
    time.sleep(seconds)
    probes.stop()
    open_at_end = eng.open_now
    ahead = f" (after {eng.tickets_done_at - t0:.1f} s of tickets asked for ahead)" if eng.tickets_done_at else ""
    out = [f"  opening: {count} attempted in {(eng.opened_all_at or time.monotonic()) - t0:.1f} s{ahead}; "
           f"open when the probes began {open_at_start}, when they ended {open_at_end}"]
    out += probes.lines(rule)
    if extra_lines:
        out += extra_lines()
    eng.freeze()
    out.append(server.sigterm_line("with the hostile load still on"))
    eng.halt()
    out += eng.lines(label)
    return out


# --- the cases -----------------------------------------------------------------------------------

def case_conn(server, kind):
    server.start()
    n = CONN_COUNT
    spec = {}
    what = {"idle": "idle sockets (no request)", "slowhead": "request heads sent one byte a second",
            "largehead": f"request heads of {LARGE_HEAD} bytes never finished (one more byte a second)",
            "body": f"pushes declaring {BODY_DECLARED} bytes, the body sent at {BODY_RATE} bytes a second",
            "ws": "project websockets of one user that never send or read"}[kind]
    if kind in ("body", "ws"):
        token = register(server.port, "holder", source=CONN_ADDRS[0])
        c = Client(server.port, token, CONN_ADDRS[0])
        pid, rev = create_project(c, personal_team(c), "Held")
        c.close()
        spec.update(token=token, pid=pid, rev=rev, ws_for=lambda i: (token, pid))
    kinds = ("me", "large", "health") if kind == "largehead" else ("me", "health")
    head = [f"{n} {what} from {','.join(CONN_ADDRS)}, each reopened {REOPEN_DELAY:g} s after the server ends it; "
            f"the bystander from {SERVER_ADDR}: a new connection per request, {CONN_SECONDS:.0f} s"
            + ("; the server's default rate limits" if server.default_rates else "")]
    return head + run_hostile(server, kind, n, spec, kinds, "share", kind)


CASES = {
    "conn-idle": lambda s: case_conn(s, "idle"),
    "conn-idle-default-rates": lambda s: case_conn(s, "idle"),
    "conn-slow-head": lambda s: case_conn(s, "slowhead"),
    "conn-large-head": lambda s: case_conn(s, "largehead"),
    "conn-body": lambda s: case_conn(s, "body"),
    "conn-ws": lambda s: case_conn(s, "ws"),
}
