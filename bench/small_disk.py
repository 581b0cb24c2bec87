#!/usr/bin/env python3
"""A small data disk filled by the server's own writes (bench/small_disk.sh; Python 3 standard
library only; the server and client of bench/hostile_common.py).

The data directory is the file system mounted at DISK (an ext4 image of BENCH_SD_MB, 290 MiB, made
by bench/small_disk.sh), with a file of BENCH_SD_OTHER_MB (40) of other programs' on it. Steps:

  stream     eight clients, each a process of its own with an account and a project, push small
             `set`s one after another for BENCH_SD_SECONDS (60); every 20th push of the first is a
             2 MiB string. Meanwhile, every half second: the free space, the log's and the database
             file's sizes; every second a sign-in (a sixth account), a read of a project and the
             health answer. Reported: the answers by status, when the first push was refused, the
             log's largest size, the least free space, the sign-ins', reads' and health answers by
             status once pushes were refused.
  quiet      the pushes stopped: for BENCH_SD_QUIET (20) seconds, every second a sign-in, a read and
             a small push; the free space and the log at the end
  room       the other programs' file removed: the seconds until a small push is taken again
             (within BENCH_SD_ROOM_WAIT, 60), without a restart
  restart    the disk filled again until pushes are refused (eight clients as in stream, at most
             BENCH_SD_SECONDS), the server stopped (its exit status and time, what it left of the
             log), other programs' files added until the disk is at half its reserve, the server
             started on it: a sign-in, a read, a small push and the health answer
  verify     the server stopped: every push answered 200 looked up in the database file, and the
             file checked (PRAGMA integrity_check)

Usage: small_disk.py EXE WORK DISK
"""
import json
import multiprocessing
import os
import queue
import sqlite3
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from hostile_common import (PASSWORD, Client, Server, create_project, isetting, loadavg, personal_team,  # noqa: E402
                            register, rev_of, setting, string_push, verdict)

SECONDS = setting("BENCH_SD_SECONDS", 60)
QUIET = setting("BENCH_SD_QUIET", 20)
ROOM_WAIT = setting("BENCH_SD_ROOM_WAIT", 60)
OTHER_MB = isetting("BENCH_SD_OTHER_MB", 40)
CLIENTS = isetting("BENCH_SD_CLIENTS", 8)
LARGE_EVERY = 20
LARGE = 2 << 20
MIB = 1 << 20
DB = "zd-revev.sqlite3"


def fs_free(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def size(path):
    try:
        return os.path.getsize(path)
    except OSError:
        return 0


def small_push(client_id, base, n):
    return f'{{"client_id":"{client_id}","base_rev":{base},"ops":[{{"op":"set","path":["k{n % 50}"],"value":{n}}}]}}'.encode()


def pusher(port, token, pid, rev, index, until, halt, out):
    """One client's pushes until `until` (monotonic) or `halt`: its (status, seconds) counts, the
    revisions acknowledged, when its first push was refused."""
    c = Client(port, token)
    statuses, acked, first_refusal, n, worst = {}, [], None, 0, 0.0
    while time.monotonic() < until and not halt.is_set():
        n += 1
        if index == 0 and n % LARGE_EVERY == 0:
            body = string_push(f"c{index}", rev, "large", LARGE)
        else:
            body = small_push(f"c{index}", rev, n)
        t = time.monotonic()
        try:
            a = c.request("POST", f"/api/projects/{pid}/ops", body, bound=120, keep=False)
            status = a.status
        except Exception as e:  # noqa: BLE001 - counted by kind
            status = type(e).__name__
        took = time.monotonic() - t
        worst = max(worst, took)
        statuses[str(status)] = statuses.get(str(status), 0) + 1
        if status == 200:
            rev = rev_of(a.prefix)
            acked.append(rev)
        elif first_refusal is None:
            first_refusal = time.time()
        if status != 200:
            time.sleep(0.05)  # a refused client tries again a little later, as a real one would
    out.put((index, statuses, acked, first_refusal, worst, rev))


class Accounts:
    def __init__(self, port):
        self.pushers = []
        for i in range(CLIENTS):
            token = register(port, f"pusher{i}")
            c = Client(port, token)
            pid, rev = create_project(c, personal_team(c), f"P{i}")
            c.close()
            self.pushers.append({"token": token, "pid": pid, "rev": rev, "acked": []})
        register(port, "signer")

    def stream(self, port, seconds, stop_at_refusal=False):
        """The eight clients for `seconds` (or, with stop_at_refusal, until two seconds after the
        first refusal): their statuses, the first refusal's time."""
        until = time.monotonic() + seconds
        halt, out = multiprocessing.Event(), multiprocessing.Queue()
        procs = [multiprocessing.Process(target=pusher, args=(port, p["token"], p["pid"], p["rev"], i, until, halt, out))
                 for i, p in enumerate(self.pushers)]
        for p in procs:
            p.start()
        return procs, halt, out

    def collect(self, procs, out, each=None):
        """Each client's figures as it ends (read before it is joined: a process does not end while
        what it put in the queue is unread); `each` is called between waits."""
        statuses, first, worst = {}, None, 0.0
        for _ in procs:
            while True:
                try:
                    index, st, acked, refused, w, rev = out.get(timeout=0.25)
                    break
                except queue.Empty:
                    if each:
                        each()
            for k, v in st.items():
                statuses[k] = statuses.get(k, 0) + v
            self.pushers[index]["acked"] += acked
            self.pushers[index]["rev"] = rev
            if refused and (first is None or refused < first):
                first = refused
            worst = max(worst, w)
        for p in procs:
            p.join()
        return statuses, first, worst


def sign_in(port):
    try:
        return Client(port).request("POST", "/api/auth/login", {"username": "signer", "password": PASSWORD},
                                    bound=30, keep=False).status
    except Exception as e:  # noqa: BLE001
        return type(e).__name__


def read(port, acc):
    p = acc.pushers[1]
    try:
        return Client(port, p["token"]).request("GET", f"/api/projects/{p['pid']}", bound=30, keep=False).status
    except Exception as e:  # noqa: BLE001
        return type(e).__name__


def health(port):
    try:
        a = Client(port).request("GET", "/api/health", bound=30)
        return f"{a.status} ok={json.loads(a.body).get('ok')}"
    except Exception as e:  # noqa: BLE001
        return type(e).__name__


def one_push(port, acc, i=7):
    p = acc.pushers[i]
    try:
        a = Client(port, p["token"]).request("POST", f"/api/projects/{p['pid']}/ops",
                                             small_push(f"q{i}", p["rev"], int(time.time())), bound=30, keep=False)
    except Exception as e:  # noqa: BLE001
        return type(e).__name__
    if a.status == 200:
        p["rev"] = rev_of(a.prefix)
        p["acked"].append(p["rev"])
    return a.status


def count(d, k):
    d[str(k)] = d.get(str(k), 0) + 1


class Watch(threading.Thread):
    """Every half second the disk's figures; every second a sign-in, a read and the health answer,
    counted from the first refusal on (`refusing` set by the caller)."""

    def __init__(self, port, acc, data):
        super().__init__(daemon=True)
        self.port, self.acc, self.data = port, acc, data
        self.halt = threading.Event()
        self.least_free, self.most_log, self.most_db = None, 0, 0
        self.signins, self.reads, self.healths = {}, {}, {}
        self.refusing = threading.Event()
        self.samples = []

    def run(self):
        t0, n = time.monotonic(), 0
        while not self.halt.is_set():
            free = fs_free(self.data)
            log_bytes, db_bytes = size(os.path.join(self.data, DB + "-wal")), size(os.path.join(self.data, DB))
            self.least_free = free if self.least_free is None else min(self.least_free, free)
            self.most_log, self.most_db = max(self.most_log, log_bytes), max(self.most_db, db_bytes)
            self.samples.append((time.monotonic() - t0, free, log_bytes, db_bytes))
            n += 1
            if n % 2 == 0 and self.refusing.is_set():
                count(self.signins, sign_in(self.port))
                count(self.reads, read(self.port, self.acc))
                count(self.healths, health(self.port))
            self.halt.wait(0.5)

    def stop(self):
        self.halt.set()
        self.join()


def fmt(d):
    return ", ".join(f"{k}: {v}" for k, v in sorted(d.items())) or "none"


def mib(b):
    return f"{b / MIB:.0f} MiB"


def stream(server, acc, data, label, seconds):
    w = Watch(server.port, acc, data)
    w.start()
    t0 = time.time()
    procs, halt, out = acc.stream(server.port, seconds)

    # The watch's probes count from the first refusal on.
    def look():
        if not w.refusing.is_set() and "507" in tail(server.log):
            w.refusing.set()

    statuses, refused_at, worst = acc.collect(procs, out, look)
    w.refusing.set()
    w.stop()
    print(f"{label}: {CLIENTS} clients for {seconds:.0f} s: pushes {fmt(statuses)}, the slowest {worst:.2f} s")
    print(f"  first push refused after {refused_at - t0:.1f} s" if refused_at else "  no push refused")
    print(f"  the log at most {mib(w.most_log)}, the database file at most {mib(w.most_db)}, the least free "
          f"{w.least_free / MIB:.1f} MiB")
    print(f"  once pushes were refused, every second: sign-ins {fmt(w.signins)}; reads {fmt(w.reads)}; "
          f"health {fmt(w.healths)}")
    ok = w.signins and set(w.signins) == {"200"} and set(w.reads) == {"200"}
    print(f"  sign-ins and reads all answered 200 while pushes were refused: {verdict(bool(ok))}")
    bad = {k: v for k, v in statuses.items() if k not in ("200", "507")}
    print(f"  pushes answered neither 200 nor 507: {sum(bad.values())}: {verdict(not bad)}")
    return w


def tail(path, n=4096):
    try:
        with open(path, "rb") as f:
            f.seek(0, 2)
            f.seek(max(0, f.tell() - n))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def since(path, offset):
    try:
        with open(path, "rb") as f:
            f.seek(max(offset, os.path.getsize(path) - 4096))
            return f.read().decode("utf-8", "replace")
    except OSError:
        return ""


def quiet(server, acc, data):
    signins, reads, pushes = {}, {}, {}
    until = time.monotonic() + QUIET
    while time.monotonic() < until:
        count(signins, sign_in(server.port))
        count(reads, read(server.port, acc))
        count(pushes, one_push(server.port, acc))
        time.sleep(1)
    print(f"quiet for {QUIET:.0f} s, every second: sign-ins {fmt(signins)}; reads {fmt(reads)}; small pushes "
          f"{fmt(pushes)}")
    print(f"  then: {fs_free(data) / MIB:.1f} MiB free, the log {mib(size(os.path.join(data, DB + '-wal')))}, "
          f"the database file {mib(size(os.path.join(data, DB)))}")
    print(f"  sign-ins and reads all answered 200: {verdict(set(signins) == {'200'} and set(reads) == {'200'})}")


def room(server, acc, data, other):
    os.remove(other)
    t0 = time.monotonic()
    taken, tries = None, {}
    while time.monotonic() - t0 < ROOM_WAIT:
        s = one_push(server.port, acc)
        count(tries, s)
        if s == 200:
            taken = time.monotonic() - t0
            break
        time.sleep(0.5)
    print(f"room again ({mib(fs_free(data))} free once the other file was removed): a small push taken after "
          + (f"{taken:.1f} s" if taken is not None else f"more than {ROOM_WAIT:.0f} s")
          + f" (tries {fmt(tries)}), no restart: {verdict(taken is not None)}")
    warned = tail(server.log, 1 << 22).count("checkpoint of the write-ahead log failed")
    print(f"  the server's warnings of a failed copy of the log so far: {warned}")


def fill(path, data, leave):
    """A file of other programs' at `path` that leaves `leave` bytes free."""
    with open(path, "wb") as f:
        while fs_free(data) > leave:
            f.write(b"\2" * min(MIB, fs_free(data) - leave))
            f.flush()
            os.fsync(f.fileno())


def restart(server, acc, data):
    start = size(server.log)
    procs, halt, out = acc.stream(server.port, SECONDS)
    refused = []

    # Three seconds more once pushes are refused (the log's answers since this step began).
    def look():
        if not refused and "507" in since(server.log, start):
            refused.append(time.monotonic())
        if refused and time.monotonic() - refused[0] > 3:
            halt.set()

    statuses, _, _ = acc.collect(procs, out, look)
    free = fs_free(data)
    took = server.terminate()
    status = server.proc.returncode
    left = size(os.path.join(data, DB + "-wal"))
    print(f"filled again (pushes {fmt(statuses)}), {free / MIB:.1f} MiB free: SIGTERM took "
          + (f"{took:.1f} s" if isinstance(took, float) else str(took))
          + f", exit status {status}, the log left {mib(left)}")
    # However much the stop gave back, the start is below the reserve.
    total = os.statvfs(data).f_blocks * os.statvfs(data).f_frsize
    fill(os.path.join(os.path.dirname(data), "more-other-programs"), data, min(256 * MIB, total // 4) // 2)
    try:
        server.start()
    except SystemExit as e:
        print(f"  the server did not start on the full disk: {e}: MISSED")
        return False
    s, r, p, h = sign_in(server.port), read(server.port, acc), one_push(server.port, acc), health(server.port)
    print(f"  started again below the reserve ({fs_free(data) / MIB:.1f} MiB free): sign-in {s}, read {r}, small push "
          f"{p}, health {h}: {verdict(s == 200 and r == 200 and p in (200, 507))}")
    return True


def verify(server, acc, data):
    took = server.terminate()
    conn = sqlite3.connect(os.path.join(data, DB))
    check = conn.execute("PRAGMA integrity_check").fetchall()
    missing, total = 0, 0
    for p in acc.pushers:
        have = {r for (r,) in conn.execute("SELECT rev FROM revisions WHERE project_id = ?", (p["pid"],))}
        total += len(p["acked"])
        missing += sum(1 for r in p["acked"] if r not in have)
    conn.close()
    print(f"stopped ({took if isinstance(took, str) else f'{took:.1f} s'}); pushes answered 200: {total}, missing from "
          f"the database: {missing}: {verdict(missing == 0)}; integrity_check: "
          f"{check[0][0] if len(check) == 1 else check[:3]}: {verdict(check == [('ok',)])}")


def main():
    sys.stdout.reconfigure(line_buffering=True)
    exe, work, data = sys.argv[1:4]
    other = os.path.join(data, "other-programs")
    with open(other, "wb") as f:
        for _ in range(OTHER_MB):
            f.write(b"\1" * MIB)
        os.fsync(f.fileno())
    server = Server(exe, work, os.path.join(data, "d")).start()
    data = os.path.join(data, "d")
    try:
        acc = Accounts(server.port)
        print(f"  {mib(fs_free(data))} free at the start, load average {loadavg()}")
        stream(server, acc, data, "stream", SECONDS)
        quiet(server, acc, data)
        room(server, acc, data, other)
        if restart(server, acc, data):
            verify(server, acc, data)
        print(f"  load average at the end {loadavg()}")
    finally:
        server.kill()


if __name__ == "__main__":
    main()
