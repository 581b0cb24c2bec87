"""A full disk and one user's uploads filling it (bench/hostile.py). The data directory is a tmpfs
of a chosen size mounted for the case (as root); without one the case is skipped."""
import hashlib
import json
import os
import subprocess
import threading
import time

from hostile_common import (Client, connect, create_project, expect, expect_json, isetting, log, personal_team,
                            register, request_head, rev_of, setting, tally, verdict, PASSWORD)

DISK_SIZE = os.environ.get("BENCH_DISK_SIZE", "64m")          # the full-disk case's file system
DISK_TRIES = isetting("BENCH_DISK_TRIES", 20)                 # small pushes on the full disk
TMP_DISK_SIZE = os.environ.get("BENCH_TMP_DISK_SIZE", "1g")   # the uploads case's file system
TMP_UPLOADS = isetting("BENCH_TMP_UPLOADS", 10)
TMP_DECLARED = isetting("BENCH_TMP_DECLARED", 200_000_000)    # each upload's declared length
TMP_RATE = isetting("BENCH_TMP_RATE", 4 << 20)                # bytes a second, each upload
TMP_SECONDS = setting("BENCH_TMP_SECONDS", 60)
TMP_OTHER = isetting("BENCH_TMP_OTHER_BYTES", 32 << 20)    # the other user's upload, the same blob each time


def mount(path, size):
    """Mounts a tmpfs of `size` at `path`; None, or why it could not."""
    os.makedirs(path, exist_ok=True)
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path], capture_output=True, text=True)
    return None if r.returncode == 0 else (r.stderr.strip() or f"mount exited {r.returncode}")


def umount(path):
    subprocess.run(["umount", "-l", path], capture_output=True)


def free_bytes(path):
    st = os.statvfs(path)
    return st.f_bavail * st.f_frsize


def fill(path):
    """Writes a file until the file system is full; its size."""
    name = os.path.join(path, "filler")
    block = b"\0" * (1 << 20)
    n = 0
    with open(name, "wb", buffering=0) as f:
        while True:
            try:
                n += f.write(block)
            except OSError:
                break
        for size in (65536, 4096, 512, 1):
            try:
                while True:
                    n += f.write(b"\0" * size)
            except OSError:
                pass
    return name, n


PNG = b"\x89PNG\r\n\x1a\n"   # the server keeps only the kinds of file it recognises


def blob_put(c, tid, data):
    data = PNG + data
    sha = hashlib.sha256(data).hexdigest()
    return c.request("PUT", f"/api/teams/{tid}/blobs/{sha}", data, bound=60, keep=True, ctype="image/png")


class Writer:
    """Every kind of write of one user, each returning its status."""

    def __init__(self, port, token, tid, pid, rev):
        self.port, self.token, self.tid, self.pid, self.rev = port, token, tid, pid, rev
        self.c = Client(port, token)
        self.acked = []      # (rev, client_id) of pushes answered 200
        self.n = 0

    def _status(self, fn):
        try:
            return fn().status
        except Exception as e:  # noqa: BLE001
            self.c.close()
            return type(e).__name__

    def push(self):
        self.n += 1
        cid = f"disk{self.n}"
        body = json.dumps({"client_id": cid, "base_rev": self.rev,
                           "ops": [{"op": "set", "path": [f"k{self.n}"], "value": "x" * 200}]}).encode()
        try:
            a = self.c.request("POST", f"/api/projects/{self.pid}/ops", body, bound=60)
        except Exception as e:  # noqa: BLE001
            self.c.close()
            return type(e).__name__
        if a.status == 200:
            self.rev = rev_of(a.prefix)
            self.acked.append((self.rev, cid))
        return a.status

    def kinds(self):
        n = self.n

        def create():
            return self.c.request("POST", f"/api/teams/{self.tid}/projects", {"name": f"On a full disk {time.time()}", "snapshot": {}}, bound=60)

        def login():
            return Client(self.port).request("POST", "/api/auth/login", {"username": "diskuser", "password": PASSWORD}, bound=60)

        def reg():
            return Client(self.port).request("POST", "/api/auth/register", {"username": f"late{int(time.time() * 1000) % 10**9}", "password": PASSWORD}, bound=60)

        def upload():
            return blob_put(self.c, self.tid, os.urandom(32 * 1024))

        def version():
            return self.c.request("POST", f"/api/projects/{self.pid}/versions", {"label": f"v{n}"}, bound=60)

        def rename():
            return self.c.request("PATCH", f"/api/projects/{self.pid}", {"name": f"Renamed {time.time()}"}, bound=60)

        return {"push": self.push, "create project": lambda: self._status(create), "sign-in": lambda: self._status(login),
                "register": lambda: self._status(reg), "blob upload": lambda: self._status(upload),
                "version": lambda: self._status(version), "rename": lambda: self._status(rename)}

    def round(self, pushes):
        out = {}
        for kind, fn in self.kinds().items():
            out[kind] = [fn() for _ in range(pushes if kind == "push" else 3)]
        return out


def case_full(server):
    data = server.data
    why = mount(data, DISK_SIZE)
    if why:
        return [f"SKIPPED disk-full: no tmpfs could be mounted at {data} ({why})"]
    try:
        return full_disk(server, data)
    finally:
        server.kill()
        umount(data)


def full_disk(server, data):
    server.start()
    token = register(server.port, "diskuser")
    c = Client(server.port, token)
    tid = personal_team(c)
    pid, rev = create_project(c, tid, "On a small disk")
    c.close()
    w = Writer(server.port, token, tid, pid, rev)
    before = [w.push() for _ in range(5)]
    filler, filled = fill(data)
    log(f"disk-full: {filled} bytes written to fill the file system")
    out = [f"the data directory on a {DISK_SIZE} tmpfs; {len(before)} pushes before ({tally(before)}), then a file fills it "
           f"({filled} bytes); on the full disk {DISK_TRIES} small pushes and 3 of each other write; then the file "
           "removed and every write again; then a restart and every acknowledged push read back"]
    full = w.round(DISK_TRIES)
    for kind, sts in full.items():
        ok = all(s == 507 or (isinstance(s, int) and 200 <= s < 300) for s in sts) and 507 in sts
        out.append(f"  full disk, {kind:<15} {tally(sts)}   (target: 507, never another error) {verdict(ok)}")
    h = Client(server.port)
    try:
        a = h.request("GET", "/api/health", bound=10)
        hs = f"HTTP {a.status} {a.body[:80].decode('utf-8', 'replace')}"
        hok = a.status == 200 and b'"ok":true' in a.body
    except Exception as e:  # noqa: BLE001
        hs, hok = type(e).__name__, False
    out.append(f"  full disk, GET /api/health: {hs}   (target: 200 ok) {verdict(hok)}")
    os.remove(filler)
    time.sleep(1.0)
    again = w.round(3)
    for kind, sts in again.items():
        ok = all(isinstance(s, int) and 200 <= s < 300 for s in sts)
        out.append(f"  space back, {kind:<15} {tally(sts)}   (target: all 2xx) {verdict(ok)}")
    took = server.terminate()
    server.start()
    c = Client(server.port, token)
    seen = set()
    try:
        rows = expect_json(c, "GET", f"/api/projects/{pid}/history?limit=1000")
        seen = {(r["rev"], r["client_id"]) for r in rows}
        lost = [p for p in w.acked if p not in seen]
        out.append(f"  pushes acknowledged (200): {len(w.acked)} ({sum(1 for s in full['push'] if s == 200)} on the full disk); "
                   f"missing from the history after a restart: {len(lost)}   (target 0) {verdict(not lost and bool(w.acked))}")
    except (Exception, SystemExit) as e:  # noqa: BLE001
        out.append(f"  reading the history back failed: {e}   (target: every acknowledged push there) MISSED")
    c.close()
    out.append(f"  restart: the server exited {took if took in ('gone', None) else f'{took:.1f} s'} after SIGTERM")
    out.append(server.sigterm_line("at the end"))
    return out


def tmp_bytes(data):
    n = 0
    for root, _, files in os.walk(os.path.join(data, "tmp")):
        for f in files:
            try:
                n += os.lstat(os.path.join(root, f)).st_size
            except OSError:
                pass
    return n


def case_tmp(server):
    data = server.data
    why = mount(data, TMP_DISK_SIZE)
    if why:
        return [f"SKIPPED disk-tmp: no tmpfs could be mounted at {data} ({why})"]
    try:
        return tmp_uploads(server, data)
    finally:
        server.kill()
        umount(data)


def tmp_uploads(server, data):
    server.start()
    a_token = register(server.port, "uploader")
    a = Client(server.port, a_token)
    a_tid = personal_team(a)
    a.close()
    b_token = register(server.port, "diskuser")
    b = Client(server.port, b_token)
    b_tid = personal_team(b)
    b_pid, b_rev = create_project(b, b_tid, "Small")
    b.close()
    total = os.statvfs(data).f_blocks * os.statvfs(data).f_frsize
    out = [f"the data directory on a {TMP_DISK_SIZE} tmpfs ({total} bytes); one user's {TMP_UPLOADS} blob uploads, each "
           f"declaring {TMP_DECLARED} bytes, sent at {TMP_RATE} bytes a second each for {TMP_SECONDS:.0f} s; another user's "
           f"small push and {TMP_OTHER}-byte blob upload (the same blob each time) every second meanwhile"]
    stop = time.monotonic() + TMP_SECONDS
    results = [None] * TMP_UPLOADS

    def upload(i):
        sha = hashlib.sha256(f"large upload {i}".encode()).hexdigest()
        s = connect(server.port)
        t0 = time.monotonic()
        sent = 0
        piece = b"\0" * (TMP_RATE // 10)
        status = None
        try:
            s.sendall(request_head("PUT", f"/api/teams/{a_tid}/blobs/{sha}", a_token, TMP_DECLARED, "image/png") + PNG)
            sent = len(PNG)
            s.settimeout(0.0)
            while time.monotonic() < stop and sent < TMP_DECLARED:
                s.settimeout(5)
                s.sendall(piece)
                sent += len(piece)
                pause = t0 + sent / TMP_RATE - time.monotonic()
                if pause > 0:
                    time.sleep(pause)
                s.settimeout(0.0)
                try:
                    head = s.recv(4096)
                    status = head.split(b" ", 2)[1].decode() if head else "closed"
                    break
                except BlockingIOError:
                    pass
        except OSError as e:
            status = f"send failed ({e.strerror or type(e).__name__})"
        results[i] = (status or "still sending", sent, time.monotonic() - t0)
        s.close()

    threads = [threading.Thread(target=upload, args=(i,), daemon=True) for i in range(TMP_UPLOADS)]
    w = Writer(server.port, b_token, b_tid, b_pid, b_rev)
    other_blob = os.urandom(TMP_OTHER)
    peak_tmp, low_free, b_push, b_up = 0, total, [], []
    for t in threads:
        t.start()
    while time.monotonic() < stop:
        t1 = time.monotonic()
        b_push.append(w.push())
        try:
            b_up.append(blob_put(w.c, b_tid, other_blob).status)
        except Exception as e:  # noqa: BLE001
            w.c.close()
            b_up.append(type(e).__name__)
        peak_tmp = max(peak_tmp, tmp_bytes(data))
        low_free = min(low_free, free_bytes(data))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t1)))
    end_line = server.sigterm_line("with the uploads still under way")
    for t in threads:
        t.join(10)
    ends = [r[0] for r in results if r]
    bad = [e for e in ends if e.isdigit() and int(e) >= 500 and e != "507"]
    out.append(f"  the uploads: {tally(ends)}; {sum(r[1] for r in results if r)} bytes sent   "
               f"(target: refused with 507 when the disk or their share is full, never another 5xx) {verdict(not bad)}")
    out.append(f"  tmp/ at most {peak_tmp} bytes ({100 * peak_tmp / total:.0f} % of the file system); free space at least {low_free} bytes")
    for label, sts in (("push", b_push), ("blob upload", b_up)):
        ok = all(isinstance(s, int) and 200 <= s < 300 for s in sts)
        out.append(f"  the other user's {label:<12} {tally(sts)}   (target: all 2xx) {verdict(ok)}")
    out.append(end_line)
    return out


CASES = {
    "disk-full": case_full,
    "disk-tmp": case_tmp,
}
