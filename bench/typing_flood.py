#!/usr/bin/env python3
"""Client of bench/typing_flood.sh: one account's typing notices beside another team's readers
(Python 3 standard library only: sockets, threads, selectors, http.client).

Set-up: the flooding account creates BENCH_PROJECTS projects in its own team and opens
BENCH_FLOOD_SOCKETS user websockets; a second member of that team (the audience) opens one user
websocket and reads it, counting the typing notices that reach it. In another team, a poster and
BENCH_READERS readers (members of the poster's team), one user websocket each.

The load, for BENCH_SECONDS: every flooding socket sends a typing notice for each of the projects
once per BENCH_GAP seconds (the smallest gap the server lets through per conversation and
connection is 3 whole seconds), spread evenly over the gap and staggered between the sockets;
meanwhile the poster posts a team chat message over HTTP every BENCH_POST_EVERY seconds and every
reader posts one over its socket every BENCH_READER_EVERY seconds (staggered), as people in a
chat do. Every websocket is read all the time, by one thread with a selector, so the readers keep
up as well as a client can. Every BENCH_DB_HOLD_EVERY seconds the database's write lock is held
for BENCH_DB_HOLD_MS milliseconds from another connection (as one large unit of someone else's
holds the database for a moment), so that readers whose own post falls into that moment wait for
it. After the load the poster posts a last message, and the readers get
up to BENCH_SETTLE seconds to receive it.

Reported: notices sent, typing notices the audience saw (and its own "lagged" messages), the
readers told "lagged" and the events they were told they missed, the team's messages (the
poster's and the readers' own) that did not reach each reader, the time from a post's HTTP answer
to each reader's frame, the server's CPU seconds (utime + stime of /proc/PID/stat) during the
load and the poster's answer times.

Targets: no reader told "lagged", no reader missing a message.

Usage: typing_flood.py HOST:PORT SERVER_PID DATABASE

Settings (environment):
  BENCH_FLOOD_SOCKETS  the account's user websockets            (default 60)
  BENCH_PROJECTS       projects, one typing key each            (default 300)
  BENCH_GAP            seconds between a socket's notices for one project (default 3.05)
  BENCH_READERS        readers in the other team                (default 20)
  BENCH_SECONDS        length of the load                       (default 60)
  BENCH_POST_EVERY     seconds between the poster's messages    (default 0.1)
  BENCH_READER_EVERY   seconds between a reader's own posts; 0: none (default 5)
  BENCH_FRAMES         typing, or unsubscribe: frames of the same size that the server reads and
                       drops without any other work, for what reading them costs (default typing)
  BENCH_DB_HOLD_MS     milliseconds the database is held; 0: never (default 500)
  BENCH_DB_HOLD_EVERY  seconds from one hold to the next        (default 5)
  BENCH_SETTLE         seconds to wait for the last message     (default 30)
"""
import json
import os
import selectors
import socket
import sqlite3
import struct
import sys
import threading
import time

from bench_common import log, pct, verdict
from ws_storm import PASSWORD, Api, cpu_seconds, ws_handshake  # noqa: E402  (one keep-alive HTTP client for both)

FLOOD_SOCKETS = int(os.environ.get("BENCH_FLOOD_SOCKETS", "60"))
PROJECTS = int(os.environ.get("BENCH_PROJECTS", "300"))
GAP = float(os.environ.get("BENCH_GAP", "3.05"))
READERS = int(os.environ.get("BENCH_READERS", "20"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "60"))
POST_EVERY = float(os.environ.get("BENCH_POST_EVERY", "0.1"))
READER_EVERY = float(os.environ.get("BENCH_READER_EVERY", "5"))
FRAMES = os.environ.get("BENCH_FRAMES", "typing")
HOLD_MS = float(os.environ.get("BENCH_DB_HOLD_MS", "500"))
HOLD_EVERY = float(os.environ.get("BENCH_DB_HOLD_EVERY", "5"))
SETTLE = float(os.environ.get("BENCH_SETTLE", "30"))


def register(port, name):
    j = Api(port).call("POST", "/api/auth/register", {"username": name, "password": PASSWORD}, 201)
    return Api(port, j["access_token"]), j["user"]["id"]


def frame(payload):
    """A masked text frame; the all-zero mask leaves the payload as it is (any key is allowed)."""
    n = len(payload)
    head = bytes([0x81]) + (bytes([0x80 | n]) if n < 126 else bytes([0x80 | 126]) + struct.pack("!H", n))
    return head + b"\0\0\0\0" + payload


class Conn:
    """One user websocket: parses the frames that arrive and hands each text to `on_text`."""

    def __init__(self, port, api, on_text):
        path = "/api/ws?ticket=" + api.call("POST", "/api/ws-ticket")["ticket"]
        s, status, rest = ws_handshake(port, path)
        if status != 101:
            raise SystemExit(f"websocket refused: status {status}")
        self.sock, self.buf, self.on_text, self.closed = s, rest, on_text, False
        self.hello = None
        while self.hello is None:  # the greeting
            self.hello = self.take()
            if self.hello is None:
                self.buf += s.recv(65536)

    def take(self):
        """The next complete text frame in the buffer, or None."""
        while True:
            if len(self.buf) < 2:
                return None
            b0, b1 = self.buf[0], self.buf[1]
            n, at = b1 & 0x7F, 2
            if n == 126:
                if len(self.buf) < 4:
                    return None
                n, at = struct.unpack("!H", self.buf[2:4])[0], 4
            elif n == 127:
                if len(self.buf) < 10:
                    return None
                n, at = struct.unpack("!Q", self.buf[2:10])[0], 10
            if len(self.buf) < at + n:
                return None
            payload, self.buf = self.buf[at:at + n], self.buf[at + n:]
            if b0 & 0x0F == 8:
                self.closed = True
                return None
            if b0 & 0x0F == 1:
                return payload

    def readable(self):
        data = self.sock.recv(1 << 18)
        if not data:
            self.closed = True
            return
        self.buf += data
        while (text := self.take()) is not None:
            self.on_text(text)


class Listen(threading.Thread):
    """Reads every socket as soon as something arrives."""

    def __init__(self, conns):
        super().__init__(daemon=True)
        self.sel, self.halt = selectors.DefaultSelector(), threading.Event()
        for c in conns:
            self.sel.register(c.sock, selectors.EVENT_READ, c)

    def run(self):
        while not self.halt.is_set():
            for key, _ in self.sel.select(0.1):
                c = key.data
                if not c.closed:
                    c.readable()
                    if c.closed:
                        self.sel.unregister(c.sock)


class Tally:
    """What one socket saw: message ids, acks of its own posts, typing notices, lag notices."""

    def __init__(self, parse=True):
        self.parse = parse
        self.messages, self.acked, self.typing, self.lagged, self.missed = {}, [], 0, 0, 0

    def __call__(self, text):
        if not self.parse:
            # The audience's thousands of notices: counted, not parsed.
            if b'"type":"typing"' in text:
                self.typing += 1
                return
        j = json.loads(text)
        t = j.get("type")
        if t == "lagged":
            self.lagged += 1
            self.missed += j["missed"]
        elif t == "typing":
            self.typing += 1
        elif t == "message":
            self.messages[j["message"]["id"]] = time.monotonic()
        elif t == "ack":
            self.acked.append(j["message"]["id"])


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    port = int(sys.argv[1].rsplit(":", 1)[1])
    server_pid = int(sys.argv[2])
    database = sys.argv[3]

    log(f"set-up: {PROJECTS} projects, {FLOOD_SOCKETS} flooding sockets, {READERS} readers")
    flooder, _ = register(port, "flooder")
    ftid = flooder.call("GET", "/api/teams")[0]["id"]
    pids = [flooder.call("POST", f"/api/teams/{ftid}/projects", {"name": f"P{i}", "snapshot": {}}, 201)["id"]
            for i in range(PROJECTS)]
    audience_api, _ = register(port, "audience")
    flooder.call("PUT", f"/api/teams/{ftid}/members", {"username": "audience", "role": "viewer"})
    poster, _ = register(port, "poster")
    rtid = poster.call("POST", "/api/teams", {"name": "Readers"}, 201)["id"]
    reader_apis = []
    for i in range(READERS):
        api, _ = register(port, f"reader{i}")
        poster.call("PUT", f"/api/teams/{rtid}/members", {"username": f"reader{i}", "role": "viewer"})
        reader_apis.append(api)

    readers = [Tally() for _ in range(READERS)]
    reader_conns = [Conn(port, api, t) for api, t in zip(reader_apis, readers)]
    audience = Tally(parse=False)
    audience_conn = Conn(port, audience_api, audience)
    flood_tally = Tally()
    flood_conns = [Conn(port, flooder, flood_tally) for _ in range(FLOOD_SOCKETS)]
    listen = Listen(reader_conns + [audience_conn] + flood_conns)
    listen.start()
    frames = [frame(json.dumps({"type": "typing", "scope": "project", "scope_id": p}).encode()) for p in pids]
    if FRAMES == "unsubscribe":
        frames = [frame(json.dumps({"type": "unsubscribe", "scope": "project", "scope_id": p}).encode()) for p in pids]

    posted, post_ms = {}, []
    halt = threading.Event()

    def post_loop():
        t0, n = time.monotonic(), 0
        while not halt.is_set():
            t = time.monotonic()
            mid = poster.call("POST", f"/api/teams/{rtid}/chat", {"body": f"message {n}"}, 201)["id"]
            posted[mid] = time.monotonic()
            post_ms.append((posted[mid] - t) * 1000)
            n += 1
            halt.wait(max(0.0, t0 + n * POST_EVERY - time.monotonic()))

    def reader_posts():
        # Reader i posts over its socket at i / READERS of each period, as people in a chat do.
        t0, sent_posts = time.monotonic(), [0] * READERS
        while not halt.is_set():
            elapsed = time.monotonic() - t0
            for i, c in enumerate(reader_conns):
                due = int(elapsed / READER_EVERY - i / READERS) + 1
                if due > sent_posts[i]:
                    body = json.dumps({"type": "send", "scope": "team", "scope_id": rtid, "body": f"reader {i}"})
                    c.sock.sendall(frame(body.encode()))
                    sent_posts[i] = due
            halt.wait(0.05)

    holds = []

    def hold_loop():
        db = sqlite3.connect(database, timeout=10, isolation_level=None)
        while not halt.wait(HOLD_EVERY):
            t = time.monotonic()
            db.execute("BEGIN IMMEDIATE")
            time.sleep(HOLD_MS / 1000)
            db.execute("COMMIT")
            holds.append(time.monotonic() - t)
        db.close()

    log(f"load: {SECONDS:.0f} s")
    cpu0 = cpu_seconds(server_pid)
    threads = [threading.Thread(target=post_loop, daemon=True)]
    if READER_EVERY > 0:
        threads.append(threading.Thread(target=reader_posts, daemon=True))
    if HOLD_MS > 0:
        threads.append(threading.Thread(target=hold_loop, daemon=True))
    for t in threads:
        t.start()
    sent = [0] * FLOOD_SOCKETS
    t0 = time.monotonic()
    while (elapsed := time.monotonic() - t0) < SECONDS:
        for i, c in enumerate(flood_conns):
            # Socket i's notice k of its cycle is due at (k + i / sockets) * GAP / projects.
            due = int((elapsed / GAP) * PROJECTS - i * PROJECTS / FLOOD_SOCKETS) + 1
            if due > sent[i]:
                burst = b"".join(frames[k % PROJECTS] for k in range(max(sent[i], 0), due))
                c.sock.sendall(burst)
                sent[i] = due
        time.sleep(0.01)
    load_s = time.monotonic() - t0
    halt.set()
    for t in threads:
        t.join()
    cpu = cpu_seconds(server_pid) - cpu0

    # The last message; every reader should have everything before it once it has this one.
    last = poster.call("POST", f"/api/teams/{rtid}/chat", {"body": "last"}, 201)["id"]
    posted_last = time.monotonic()
    deadline = posted_last + SETTLE
    while time.monotonic() < deadline and not all(last in r.messages for r in readers):
        time.sleep(0.05)
    listen.halt.set()
    listen.join()

    want = set(posted) | {m for r in readers for m in r.acked}
    lost = [len(want - r.messages.keys()) for r in readers]
    lagged = [r for r in readers if r.lagged]
    delays = [(r.messages[m] - at) * 1000 for r in readers for m, at in posted.items() if m in r.messages]
    got_last = sum(1 for r in readers if last in r.messages)
    total_sent = sum(max(n, 0) for n in sent)
    print(f"flood: {total_sent} {'typing notices' if FRAMES == 'typing' else FRAMES + ' frames'} sent on {FLOOD_SOCKETS} sockets in {load_s:.1f} s "
          f"({total_sent / load_s:.0f} a second), {PROJECTS} projects, gap {GAP} s")
    print(f"  the flooding team's other member saw {audience.typing} typing notices "
          f"({audience.typing / load_s:.1f} a second), was told lagged {audience.lagged} times "
          f"({audience.missed} events); the flooding sockets were told lagged {flood_tally.lagged} times")
    print(f"readers: {READERS}, {len(want)} team messages ({len(posted)} posted over HTTP every {POST_EVERY} s, "
          f"{len(want) - len(posted)} by the readers over their sockets every {READER_EVERY} s each); "
          f"post answer p50 {pct(post_ms, 50):.1f} ms, p99 {pct(post_ms, 99):.1f} ms, max {max(post_ms):.1f} ms")
    print(f"  from an HTTP post's answer to a reader's frame: p50 {pct(delays, 50):.1f} ms, p99 {pct(delays, 99):.1f} ms, "
          f"max {max(delays):.1f} ms; the last message reached {got_last} of {READERS} within {SETTLE:.0f} s")
    print(f"  told lagged: {len(lagged)} of {READERS} readers ({sum(r.missed for r in readers)} events missed in all)"
          f"   (target: none) {verdict(not lagged)}")
    print(f"  messages lost: {sum(lost)} in all, per reader max {max(lost)}, readers missing any "
          f"{sum(1 for n in lost if n)}   (target: none) {verdict(not sum(lost))}")
    print(f"database held {len(holds)} times for {HOLD_MS:.0f} ms (every {HOLD_EVERY} s; "
          f"longest with the wait for the lock {max(holds, default=0) * 1000:.0f} ms)")
    print(f"server CPU: {cpu:.1f} s during the {load_s:.0f} s load")
    for c in reader_conns + [audience_conn] + flood_conns:
        c.sock.close()


if __name__ == "__main__":
    main()
