"""Answers that carry many large revisions (see bench/README.md): a project whose document holds six
strings of STRING_MB each (six pushes of one `set` at ["k0"] ... ["k5"]), restored RESTORES times,
in turns to revision 1 and back to revision 6 (each restore stores one revision that sets the whole
document). Then, after a restart each (cold caches):

  pull    GET /api/projects/{pid}/ops?since=0, read as fast as the client can
  push    a 1 KB `set` at base_rev 0, rebased over every revision

and, beside each, another user's GET /api/me and 40 KB pushes to a project of its own, each in a
loop. Shape `live` (not run unless asked): for BENCH_LIVE_SECONDS (60) one member restores in a loop while
another pushes at its own last revision (a 1 KB `set`, every third a 2 MiB string). Reports per executable: time, bytes and rate of each, the server's peak resident memory
(VmHWM and VmRSS every 50 ms), the bystander's p99 and max.

    python3 bench/large_revisions.py EXE [EXE...]      (every executable runs each shape in turn)

Settings (environment): BENCH_RESTORES (default 25), BENCH_STRING_MB (15), BENCH_ROUNDS (1),
BENCH_SHAPES (pull,push; also live), BENCH_LIVE_SECONDS, BENCH_SERVER_ENV."""
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

from hostile_common import (SERVER_ADDR, Client, MemWatch, Probes, Server, create_project, expect, expect_json, isetting,
                            keep_lines, loadavg, log, mib, pct, personal_team, read_head, register, rev_of, string_push,
                            verdict)

RESTORES = isetting("BENCH_RESTORES", 25)
STRING_MB = isetting("BENCH_STRING_MB", 15)
ROUNDS = isetting("BENCH_ROUNDS", 1)
SHAPES = os.environ.get("BENCH_SHAPES", "pull,push").split(",")
LIVE_SECONDS = isetting("BENCH_LIVE_SECONDS", 60)
PEAK_MIB = 640
RATE_MB_S = 100.0
P99_MS, MAX_MS = 1000.0, 2000.0


def read_answer(port, token, method, path, body=b""):
    """(status, body bytes, seconds) of one request whose answer is counted, not kept."""
    t0 = time.monotonic()
    s = socket.create_connection((SERVER_ADDR, port), timeout=600)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    head = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close", f"Authorization: Bearer {token}"]
    if body:
        head += ["Content-Type: application/json", f"Content-Length: {len(body)}"]
    s.sendall(("\r\n".join(head) + "\r\n\r\n").encode() + body)
    try:
        status, length, rest = read_head(s)
    except ConnectionError as e:
        raise SystemExit(f"{method} {path}: {e}")
    n = len(rest)
    buf = bytearray(4 << 20)
    while length is None or n < length:
        got = s.recv_into(buf)
        if not got:
            break
        n += got
    s.close()
    if length is not None and n != length:
        raise SystemExit(f"{method} {path}: {n} of {length} bytes")
    return status, n, time.monotonic() - t0


def build(exe, work):
    data = os.path.join(work, "data")
    shutil.rmtree(data, ignore_errors=True)
    server = Server(exe, work, data).start()
    token = register(server.port, "editor")
    c = Client(server.port, token)
    pid, rev = create_project(c, personal_team(c), "Large")
    for i in range(6):
        rev = rev_of(expect(c, "POST", f"/api/projects/{pid}/ops", string_push("w", rev, f"k{i}", STRING_MB * 1000 * 1000,
                                                                                   "abcdef"[i]), 200, "push", bound=600).prefix)
    for i in range(RESTORES):
        body = ('{"client_id":"r","rev":%d}' % (1 if i % 2 == 0 else 6)).encode()
        expect(c, "POST", f"/api/projects/{pid}/restore", body, 200, "restore", bound=600)
    c.close()
    return server, token, pid


def bystander_env(port, exe):
    token = register(port, "bystander")
    c = Client(port, token)
    pid, rev = create_project(c, personal_team(c), "Small", b'{"title":"a small project","items":[1,2,3]}')
    c.close()
    return {"token": token, "pid": pid, "rev": rev, "exe": exe}


def live(server, token, pid, seconds):
    """One member restores in a loop (in turns to revision 1 and 6) while another member of the
    project (the same account here) pushes at its own last revision: a 1 KB `set`, every third a
    2 MiB string. The pushes' times."""
    halt = threading.Event()
    restores = []

    def restorer():
        c = Client(server.port, token)
        i = 0
        while not halt.is_set():
            body = ('{"client_id":"r","rev":%d}' % (1 if i % 2 == 0 else 6)).encode()
            t0 = time.monotonic()
            expect(c, "POST", f"/api/projects/{pid}/restore", body, 200, "restore", bound=600)
            restores.append(time.monotonic() - t0)
            i += 1
        c.close()

    t = threading.Thread(target=restorer, daemon=True)
    t.start()
    c = Client(server.port, token)
    rev = expect_json(c, "GET", f"/api/projects/{pid}/ops?since=1000000")["head"]
    pushes = []
    end = time.monotonic() + seconds
    n = 0
    while time.monotonic() < end:
        size = (2 << 20) if n % 3 == 2 else 1000
        t0 = time.monotonic()
        a = expect(c, "POST", f"/api/projects/{pid}/ops", string_push("p", rev, "mine", size), 200, "push", bound=600)
        pushes.append(time.monotonic() - t0)
        rev = rev_of(a.prefix) or rev
        n += 1
    halt.set()
    t.join(600)
    c.close()
    return pushes, restores


def measure(server, exe, token, pid, shape, by):
    server.terminate()
    server.start()
    if shape == "live":
        probes = Probes(server.port, by, ("me", "push40")).start()
        time.sleep(1.0)
        mw = MemWatch(server).start()
        load0 = loadavg()
        pushes, restores = live(server, token, pid, LIVE_SECONDS)
        mw.stop()
        probes.stop()
        lines = [f"  live {len(pushes)} pushes: p50 {pct(pushes, 50):.2f} s, max {max(pushes):.2f} s; {len(restores)} restores "
                 f"p50 {pct(restores, 50):.2f} s   peak {mib(mw.peak)} (before {mib(mw.before)}) "
                 f"{verdict(mw.peak <= PEAK_MIB * 1024)}   load {load0}"]
        for k in probes.kinds:
            v = probes.res[k]["ms"]
            if v:
                ok = pct(v, 99) <= P99_MS and max(v) <= MAX_MS and not probes.res[k]["bad"]
                lines.append(f"       bystander {Probes.LABELS[k]:<12} {len(v):4d} tries p99 {pct(v, 99):7.1f} ms "
                             f"max {max(v):7.1f} ms {verdict(ok)}")
        return lines, 0
    probes = Probes(server.port, by, ("me", "push40")).start()
    time.sleep(1.0)
    mw = MemWatch(server).start()
    load0 = loadavg()
    if shape == "pull":
        status, n, took = read_answer(server.port, token, "GET", f"/api/projects/{pid}/ops?since=0")
    else:
        body = string_push("late", 0, "k0", 1000)
        status, n, took = read_answer(server.port, token, "POST", f"/api/projects/{pid}/ops", body)
    mw.stop()
    time.sleep(1.0)
    probes.stop()
    line = (f"  {shape:<4} status {status}  {n / 1e6:8.1f} MB in {took:6.2f} s = {n / 1e6 / took:6.1f} MB/s   "
            f"peak {mib(mw.peak)} (before {mib(mw.before)}) {verdict(mw.peak <= PEAK_MIB * 1024)}   load {load0}")
    lines = [line]
    for k in probes.kinds:
        v = probes.res[k]["ms"]
        if not v:
            lines.append(f"       bystander {k}: no probe ran")
            continue
        ok = pct(v, 99) <= P99_MS and max(v) <= MAX_MS and not probes.res[k]["bad"]
        lines.append(f"       bystander {Probes.LABELS[k]:<12} {len(v):4d} tries p99 {pct(v, 99):7.1f} ms max {max(v):7.1f} ms "
                     f"{verdict(ok)}" + (f" failed {probes.res[k]['bad'][:3]}" if probes.res[k]["bad"] else ""))
    return lines, took


def main():
    exes = sys.argv[1:]
    if not exes:
        raise SystemExit(__doc__)
    report = []
    for r in range(ROUNDS):
        for exe in exes:
            work = tempfile.mkdtemp(prefix="zd-large-revs-")
            try:
                log(f"round {r + 1}: {exe}: building the history ({RESTORES} restores of {6 * STRING_MB} MB)")
                server, token, pid = build(exe, work)
                by = bystander_env(server.port, exe)
                report.append(f"{exe} (round {r + 1}, {RESTORES} restores of six {STRING_MB} MB strings)")
                for shape in SHAPES:
                    lines, _ = measure(server, exe, token, pid, shape, by)
                    keep_lines(report, lines)
                server.terminate()
            finally:
                shutil.rmtree(work, ignore_errors=True)
    print("\n".join(report))


if __name__ == "__main__":
    main()
