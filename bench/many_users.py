"""Many users' large pushes at once (see bench/README.md): N accounts, each from its own client
address (127.0.0.10 and up), default rate limits, each pushing in a loop a body of BODY bytes (one
`set` of an array of {"a":1} objects) into its own project for SECONDS; beside them another
user's small requests (GET /api/me, a 1 KB and a 40 KB push, the GET of its 200 KB project, each in
a loop on its own keep-alive connection from 127.0.0.1). Reports the server's peak resident memory
(VmHWM) and the bystander's p50/p99/max per kind.

    python3 bench/many_users.py EXE LOAD...     LOAD: N:BODY_MIB[:READERS] (e.g. 20:8 4:8 20:4 1:8 4:8:16)

READERS more accounts (127.0.1.10 and up) each read their own project of about 2 MB in a loop: once the
large pushes have the caches let it go, each read is charged 4 to 8 MiB, work that shares the slice beside
the memory budget with the bystander's small work.

With BENCH_STOP_DURING=1 the server gets its SIGTERM while the large pushes still run (instead of after
they end), and the report counts the server's log lines written from the signal on: errors (`internal
error`, `response failed`) and the stop's own lines.

Settings (environment): BENCH_SECONDS (load length, default 40, at most 60), BENCH_SERVER_ENV, BENCH_STOP_DURING."""
import os
import sys
import threading
import time

from hostile_common import (SERVER_ADDR, Client, MemWatch, Probes, Server, array_push, create_project, expect, loadavg,
                            log, mib, pct, personal_team, register, rev_of, setting, string_push, verdict)

SECONDS = min(60.0, setting("BENCH_SECONDS", 40))
STOP_DURING = setting("BENCH_STOP_DURING", 0) > 0
PEAK_MIB = 640
P99_MS, MAX_MS = 1000.0, 2000.0
ITEM = b'{"a":1}'


class SmallProbes(Probes):
    """The bystander's probes, with a 1 KB push beside the 40 KB one."""

    LABELS = dict(Probes.LABELS, push1="push 1 KB")

    def _one(self, kind, c, n):
        if kind != "push1":
            return super()._one(kind, c, n)
        body = string_push("by1", self.rev, "small", 1000, "abcdefgh"[n % 8])
        a = c.request("POST", f"/api/projects/{self.env['pid']}/ops", body, bound=30, keep=False)
        if a.status == 200:
            self.rev = rev_of(a.prefix) or self.rev
        return a


def bystander(port, exe):
    token = register(port, "bystander")
    c = Client(port, token, SERVER_ADDR)
    # About 200 KB: forty 5 000-character strings.
    doc = b'{"title":"small","items":[' + b",".join(b'"' + b"x" * 5000 + b'"' for _ in range(40)) + b"]}"
    pid, rev = create_project(c, personal_team(c), "Small", doc)
    expect(c, "GET", f"/api/projects/{pid}")
    c.close()
    return {"token": token, "pid": pid, "rev": rev, "exe": exe}


def loader(port, i, body_bytes, halt, out):
    source = f"127.0.0.{10 + i}"
    token = register(port, f"loader{i}", source=source)
    c = Client(port, token, source)
    pid, rev = create_project(c, personal_team(c), f"Large {i}")
    ready = out["ready"]
    ready.release()
    out["go"].wait()
    done = []
    while not halt.is_set():
        body = array_push(f"l{i}", rev, "data", body_bytes, ITEM)
        t = time.monotonic()
        try:
            a = c.request("POST", f"/api/projects/{pid}/ops", body, bound=120, keep=False)
        except Exception as e:  # noqa: BLE001 - counted
            done.append((time.monotonic() - t, type(e).__name__))
            halt.wait(0.5)
            continue
        done.append((time.monotonic() - t, a.status))
        if a.status == 200:
            rev = rev_of(a.prefix) or rev
        elif a.status == 429:
            halt.wait(float(a.headers.get("retry-after", "1")))
    c.close()
    out["pushes"].extend(done)


def reader(port, i, halt, out):
    source = f"127.0.1.{10 + i}"
    token = register(port, f"reader{i}", source=source)
    c = Client(port, token, source)
    doc = b'{"items":[' + b",".join(b'"' + bytes([97 + k]) * 200000 + b'"' for k in range(10)) + b"]}"
    pid, _ = create_project(c, personal_team(c), f"Read {i}", doc)
    out["ready"].release()
    out["go"].wait()
    done = []
    while not halt.is_set():
        t = time.monotonic()
        a = c.request("GET", f"/api/projects/{pid}", bound=120, keep=False)
        done.append((time.monotonic() - t, a.status))
    c.close()
    out["reads"].extend(done)


def run_load(exe, work, n, body_mib, readers=0):
    data = os.path.join(work, f"data-{n}x{body_mib}x{readers}")
    # The readers' loops would pass the default rate limits: those are lifted when they run.
    server = Server(exe, work, data, default_rates=not readers).start()
    port = server.port
    env = bystander(port, exe)
    halt = threading.Event()
    out = {"ready": threading.Semaphore(0), "go": threading.Event(), "pushes": [], "reads": []}
    threads = [threading.Thread(target=loader, args=(port, i, body_mib << 20, halt, out), daemon=True) for i in range(n)]
    threads += [threading.Thread(target=reader, args=(port, i, halt, out), daemon=True) for i in range(readers)]
    for t in threads:
        t.start()
    for _ in threads:
        out["ready"].acquire()
    probes = SmallProbes(port, env, ("me", "push1", "push40", "get")).start()
    time.sleep(0.5)
    mw = MemWatch(server).start()
    load0 = loadavg()
    out["go"].set()
    time.sleep(SECONDS)
    stop_log = None
    if STOP_DURING:
        # The signal lands among pushes waiting for memory, reading bodies and at work; the
        # bystander's probes end before it, and the loaders start no push after it.
        mw.stop()
        probes.stop()
        halt.set()
        offset = os.path.getsize(server.log)
        load1 = loadavg()
        took = server.terminate()
        with open(server.log, errors="replace") as f:
            f.seek(offset)
            stop_log = f.read().splitlines()
    halt.set()
    for t in threads:
        t.join(150)
    if not STOP_DURING:
        mw.stop()
        probes.stop()
        load1 = loadavg()
        took = server.terminate()
    pushes = out["pushes"]
    ok = [s for s, st in pushes if st == 200]
    statuses = {}
    for _, st in pushes:
        statuses[st] = statuses.get(st, 0) + 1
    lines = [f"load {n} accounts x {body_mib} MiB bodies" + (f", {readers} readers of 2 MB projects" if readers else "") +
             f", {SECONDS:.0f} s (load average {load0} -> {load1})",
             f"  large pushes: {len(pushes)} ({', '.join(f'{k}: {v}' for k, v in statuses.items())}); "
             f"200 took p50 {pct(ok, 50) if ok else 0:.1f} s, max {max(ok) if ok else 0:.1f} s",
             *([f"  readers' reads: {len(out['reads'])} ({sum(1 for _, st in out['reads'] if st != 200)} not 200); "
                f"p50 {pct([s for s, st in out['reads'] if st == 200] or [0], 50):.2f} s, "
                f"max {max([s for s, st in out['reads'] if st == 200] or [0]):.2f} s"] if readers else []),
             f"  peak resident {mib(mw.peak)} (VmRSS before {mib(mw.before)})   (target <= {PEAK_MIB} MiB) "
             f"{verdict(mw.peak <= PEAK_MIB * 1024)}"]
    for k in probes.kinds:
        r = probes.res[k]
        v = r["ms"]
        if not v:
            lines.append(f"  bystander {probes.LABELS[k]:<18} no probe ran   MISSED")
            continue
        bad = len(r["bad"]) + r["late"]
        ok_k = bad == 0 and pct(v, 99) <= P99_MS and max(v) <= MAX_MS
        lines.append(f"  bystander {probes.LABELS[k]:<18} {len(v):5d} tries  p50 {pct(v, 50):7.1f} ms  "
                     f"p99 {pct(v, 99):7.1f} ms  max {max(v):7.1f} ms   (target p99 <= 1 s, max <= 2 s, none failed) "
                     f"{verdict(ok_k)}" + (f"  failed: {r['bad']}" if r["bad"] else ""))
    lines.append(f"  SIGTERM{' during the pushes' if STOP_DURING else ''}: "
                 f"{'exited after %.1f s' % took if isinstance(took, float) else took}")
    if stop_log is not None:
        errors = [ln for ln in stop_log if " error " in ln]
        internal = sum("internal error" in ln for ln in errors)
        failed = sum("response failed" in ln for ln in errors)
        stop_lines = [ln.split(" ", 1)[1] for ln in stop_log if "shutdown:" in ln]
        lines.append(f"  log from the signal on: {len(stop_log)} lines, {len(errors)} at error "
                     f"(internal error {internal}, response failed {failed}) {verdict(not errors)}")
        lines.extend(f"    {ln}" for ln in stop_lines + [e.split(" ", 1)[1] for e in errors[:2]])
    return lines


def main():
    exe, loads = sys.argv[1], sys.argv[2:] or ["20:8"]
    work = os.environ.get("BENCH_WORK", "/tmp")
    for spec in loads:
        n, body, *more = (int(x) for x in spec.split(":"))
        readers = more[0] if more else 0
        log(f"many users: {n} x {body} MiB" + (f", {readers} readers" if readers else ""))
        for line in run_load(exe, work, n, body, readers):
            print(line, flush=True)


if __name__ == "__main__":
    main()
