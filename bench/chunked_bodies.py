#!/usr/bin/env python3
"""Client of bench/chunked_bodies.sh: chunked request bodies that stop half way or come in tiny
chunks, against other clients' small requests (Python 3 standard library only).

One case per run, on a server just started with an empty data directory. The setup registers a
user and creates a project in the user's team. Three probes then run side by side, each on a fresh
connection every PROBE_EVERY seconds, so that they land on every event loop of the server in turn:
another client's `GET /api/health`, `GET /api/config/public` and the user's `GET /api/me`. They run
alone for BASELINE seconds, then through the case.

Cases:
  hold:ROUTE       one connection sends ROUTE's head with `Transfer-Encoding: chunked`, one complete
                   chunk of a 41-byte body and no last chunk, then waits: when and how the server
                   ends it (at most HOLD_MAX seconds, then the client closes it)
  hold-all:ROUTE   the same with one such connection per event loop of the server (one loop per
                   core), opened back to back while the probes wait
  many:ROUTE       MANY connections at once, each sending a complete chunked body of BODY_BYTES
                   one-byte chunks; then the same bodies with Content-Length; ROUNDS rounds of
                   each, after SEQUENTIAL bodies of each form one at a time; the time from each
                   body's first byte to its answer, and the server's CPU time a body
ROUTE: signin, register, push, create, blob (hold) or signin, push (many).

Prints the figures, each beside its target (met or MISSED); exits 0 when the case ran (targets
missed or not), 1 when it could not run.

Usage: chunked_bodies.py HOST:PORT SERVER_PID CASE

Settings (environment):
  BENCH_PROBE_EVERY   seconds between one probe's requests              (default 0.2)
  BENCH_BASELINE      seconds of probes alone before the case            (default 3)
  BENCH_HOLD_MAX      seconds a held connection is left to the server    (default 45)
  BENCH_MANY          connections of a many: case                        (default 24)
  BENCH_BODY_BYTES    data bytes of each body of a many: case            (default 100000)
  BENCH_ROUNDS        rounds of chunked and plain bodies                 (default 3)
  BENCH_SEQUENTIAL    bodies of each form sent one at a time first       (default 5)
"""
import hashlib
import json
import os
import socket
import sys
import threading
import time

from bench_common import log, pct, verdict

HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"
PROBE_EVERY = float(os.environ.get("BENCH_PROBE_EVERY", "0.2"))
BASELINE = float(os.environ.get("BENCH_BASELINE", "3"))
HOLD_MAX = float(os.environ.get("BENCH_HOLD_MAX", "45"))
MANY = int(os.environ.get("BENCH_MANY", "24"))
BODY_BYTES = int(os.environ.get("BENCH_BODY_BYTES", "100000"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SEQUENTIAL = int(os.environ.get("BENCH_SEQUENTIAL", "5"))

PROBE_TIMEOUT = 5.0        # a probe without an answer after this counts as a timeout
PROBE_LIMIT_MS = 1000.0    # target: every probe within this
BODY_TIMEOUT = 120.0       # longest wait for the answer to one body of a many: case
FLOOR_S = 20.0             # the body floor's window: a held body is ended about this long after its start
FLOOR_SLACK_S = 5.0        # target: ended within FLOOR_S + this
# The 41-byte body of a held connection's one chunk.
HELD_CHUNK = b'{"username":"someone","password":"x123456"}'


# --- HTTP over plain sockets -------------------------------------------------------------------

def connect(port, timeout):
    s = socket.create_connection((HOST, port), timeout=timeout)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def head(method, path, token=None, length=None, chunked=False, ctype="application/json"):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}"]
    if token:
        lines.append(f"Authorization: Bearer {token}")
    if length is not None or chunked:
        lines.append(f"Content-Type: {ctype}")
    if length is not None:
        lines.append(f"Content-Length: {length}")
    if chunked:
        lines.append("Transfer-Encoding: chunked")
    return ("\r\n".join(lines) + "\r\n\r\n").encode()


def read_answer(sock):
    """(status, body) of one answer with a Content-Length or none; ConnectionError when the
    connection closes first."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed without an answer" if not buf else "closed during the head")
        buf += data
    raw, body = buf.split(b"\r\n\r\n", 1)
    lines = raw.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1])
    length = 0
    for line in lines[1:]:
        name, _, value = line.partition(":")
        if name.strip().lower() == "content-length":
            length = int(value.strip())
    while len(body) < length:
        data = sock.recv(65536)
        if not data:
            break
        body += data
    return status, body[:length]


def request(port, method, path, body=None, token=None, timeout=30.0):
    s = connect(port, timeout)
    try:
        s.sendall(head(method, path, token, None if body is None else len(body)) + (body or b""))
        return read_answer(s)
    finally:
        s.close()


def expect(port, method, path, body, status, token=None):
    got, data = request(port, method, path, json.dumps(body).encode() if body is not None else None, token)
    if got != status:
        raise SystemExit(f"{method} {path}: status {got}, expected {status}: {data[:300]!r}")
    return json.loads(data) if data else None


def setup(port):
    token = expect(port, "POST", "/api/auth/register", {"username": "chunky", "password": PASSWORD}, 201)["access_token"]
    tid = expect(port, "GET", "/api/teams", None, 200, token)[0]["id"]
    pids = [expect(port, "POST", f"/api/teams/{tid}/projects", {"name": f"Chunked {i}", "snapshot": {}}, 201, token)["id"]
            for i in range(MANY + 1)]
    return {"token": token, "tid": tid, "pids": pids}


def route(env, name, body=b""):
    """Method, path, token and content type of a route that reads a body."""
    if name == "signin":
        return "POST", "/api/auth/login", None, "application/json"
    if name == "register":
        return "POST", "/api/auth/register", None, "application/json"
    if name == "push":
        return "POST", f"/api/projects/{env['pids'][0]}/ops", env["token"], "application/json"
    if name == "create":
        return "POST", f"/api/teams/{env['tid']}/projects", env["token"], "application/json"
    if name == "blob":
        sha = hashlib.sha256(body).hexdigest()
        return "PUT", f"/api/teams/{env['tid']}/blobs/{sha}", env["token"], "application/octet-stream"
    raise SystemExit(f"unknown route {name}")


# --- probes ------------------------------------------------------------------------------------

class Prober(threading.Thread):
    """One probe every PROBE_EVERY seconds on a fresh connection; records (start, ms or None, status).
    Holding `lock` keeps it from starting a probe."""

    def __init__(self, port, label, path, token=None):
        super().__init__(daemon=True)
        self.port, self.label, self.path, self.token = port, label, path, token
        self.samples, self.halt, self.lock = [], threading.Event(), threading.Lock()

    def run(self):
        nxt = time.monotonic()
        while not self.halt.is_set():
            with self.lock:
                t0 = time.monotonic()
                try:
                    status, _ = request(self.port, "GET", self.path, token=self.token, timeout=PROBE_TIMEOUT)
                    ms = (time.monotonic() - t0) * 1000
                except socket.timeout:
                    status, ms = "timeout", None
                except OSError as e:
                    status, ms = f"error {e}", None
            self.samples.append((t0, ms, status))
            nxt = max(nxt + PROBE_EVERY, time.monotonic())
            self.halt.wait(max(0.0, nxt - time.monotonic()))

    def stop(self):
        self.halt.set()
        self.join()


def start_probes(port, env):
    probes = [Prober(port, "GET /api/health", "/api/health"),
              Prober(port, "GET /api/config/public", "/api/config/public"),
              Prober(port, "GET /api/me", "/api/me", env["token"])]
    for p in probes:
        p.start()
    return probes


def probe_lines(probes, t_from, t_to, title):
    """One line per probe: the figures of the probes started within [t_from, t_to)."""
    lines, ok = [f"  probes {title}:"], True
    for p in probes:
        got = [s for s in p.samples if t_from <= s[0] < t_to]
        times = [ms for _, ms, st in got if ms is not None]
        timeouts = sum(1 for _, ms, st in got if ms is None and st == "timeout")
        errors = sum(1 for _, ms, st in got if ms is None and st != "timeout")
        bad = sum(1 for _, ms, st in got if ms is not None and st != 200)
        within = timeouts == 0 and errors == 0 and bad == 0 and (not times or max(times) <= PROBE_LIMIT_MS)
        ok = ok and within
        fig = (f"p50 {pct(times, 50):7.1f} ms  p99 {pct(times, 99):7.1f} ms  max {max(times):7.1f} ms" if times
               else "no answer at all                              ")
        extra = []
        if timeouts:
            extra.append(f"{timeouts} timeouts ({PROBE_TIMEOUT:.0f} s)")
        if errors:
            extra.append(f"{errors} failed")
        if bad:
            extra.append(f"{bad} not 200")
        lines.append(f"    {p.label:<24} n {len(got):3d}  {fig}  {', '.join(extra) or 'all 200'}")
    return lines, ok


# --- hold: an unfinished chunked body ----------------------------------------------------------

def case_hold(port, pid, env, name, count):
    method, path, token, ctype = route(env, name, HELD_CHUNK)
    probes = start_probes(port, env)
    time.sleep(BASELINE)
    t_case = time.monotonic()
    # The held connections go to consecutive event loops: no probe connects meanwhile.
    for p in probes:
        p.lock.acquire()
    held = []
    try:
        for _ in range(count):
            s = connect(port, HOLD_MAX)
            s.sendall(head(method, path, token, chunked=True, ctype=ctype) +
                      f"{len(HELD_CHUNK):x}\r\n".encode() + HELD_CHUNK + b"\r\n")
            held.append({"sock": s, "start": time.monotonic(), "end": None, "answer": None})
    finally:
        for p in probes:
            p.lock.release()

    def watch(h):
        s, buf = h["sock"], b""
        deadline = h["start"] + HOLD_MAX
        while time.monotonic() < deadline:
            s.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                data = s.recv(65536)
            except socket.timeout:
                break
            except OSError as e:
                h["end"], h["answer"] = time.monotonic(), f"connection error ({e.strerror})"
                break
            if h["end"] is None:
                h["end"] = time.monotonic()
            if not data:
                break
            buf += data
        if buf:
            head_text, _, body = buf.partition(b"\r\n\r\n")
            status_line = head_text.split(b"\r\n", 1)[0].decode("latin-1")
            h["answer"] = f"{status_line}: {body[:200].decode('utf-8', 'replace')}"
        elif h["end"] is not None and h["answer"] is None:
            h["answer"] = "closed without an answer"
        s.close()

    watchers = [threading.Thread(target=watch, args=(h,), daemon=True) for h in held]
    for w in watchers:
        w.start()
    for w in watchers:
        w.join()
    t_ended = time.monotonic()
    time.sleep(2.0)
    for p in probes:
        p.stop()
    alone, _ = probe_lines(probes, 0, t_case, f"alone ({BASELINE:.0f} s)")
    during, probes_ok = probe_lines(probes, t_case, t_ended, f"while held ({t_ended - t_case:.1f} s)")
    after, after_ok = probe_lines(probes, t_ended, float("inf"), "in the 2 s after")
    what = f"{count} connection{'s' if count > 1 else ''}" + (" (one per event loop)" if count > 1 else "")
    print(f"case hold:{name}: {what} holding {method} {path.replace(env['tid'], '{tid}').replace(env['pids'][0], '{pid}')}"
          f" after one {len(HELD_CHUNK)}-byte chunk")
    for line in alone + during + after:
        print(line)
    ends = [h["end"] - h["start"] for h in held if h["end"] is not None]
    answers = sorted({h["answer"] for h in held if h["answer"]})
    if len(ends) == len(held):
        floor_ok = max(ends) <= FLOOR_S + FLOOR_SLACK_S and all(
            a.startswith("HTTP/1.1 408") or (name == "blob" and a.startswith("HTTP/1.1 400") and "too slowly" in a)
            for a in answers)
        print(f"  held: ended by the server after {min(ends):.1f} to {max(ends):.1f} s"
              f" (target: by the floor within {FLOOR_S + FLOOR_SLACK_S:.0f} s, 408 or for a blob 400) {verdict(floor_ok)}")
    else:
        floor_ok = False
        print(f"  held: {len(held) - len(ends)} of {len(held)} not ended by the server within {HOLD_MAX:.0f} s"
              f" (closed by the client then) (target: ended by the floor within {FLOOR_S + FLOOR_SLACK_S:.0f} s) MISSED")
    for a in answers:
        print(f"    answer: {a}")
    print(f"  probes within {PROBE_LIMIT_MS:.0f} ms while held and after, none timed out: {verdict(probes_ok and after_ok)}")


# --- many: complete bodies of one-byte chunks ---------------------------------------------------

def many_body(env, name, i, rev):
    """The data of connection i's body: BODY_BYTES bytes of JSON. The sign-in body has a number
    for its password, so that the answer (422) follows the read of the body at once, without a
    password hash; the push sets a long string in the connection's own project."""
    if name == "signin":
        pre, post = b'{"username":"chunky","password":1,"pad":"', b'"}'
    else:
        pre, post = (f'{{"client_id":"c{i}","base_rev":{rev},"ops":[{{"op":"set","path":["pad"],"value":"'.encode(),
                     b'"}]}')
    return pre + b"x" * (BODY_BYTES - len(pre) - len(post)) + post


def cpu_seconds(pid):
    """User and system time the server has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def chunked_wire(data):
    return b"".join(b"1\r\n" + data[k:k + 1] + b"\r\n" for k in range(len(data))) + b"0\r\n\r\n"


def case_many(port, pid, env, name):
    want = 422 if name == "signin" else 200
    revs = [0] * MANY
    probes = start_probes(port, env)
    time.sleep(BASELINE)
    t_alone = time.monotonic()
    spans = {"chunked": [], "plain": []}
    times = {"chunked": [], "plain": []}
    statuses = {"chunked": {}, "plain": {}}
    wire = {}

    def message(i, form):
        pid_i = env["pids"][i + 1]
        data = many_body(env, name, i, revs[i])
        if name == "signin":
            method, path, token, ctype = "POST", "/api/auth/login", None, "application/json"
        else:
            method, path, token, ctype = "POST", f"/api/projects/{pid_i}/ops", env["token"], "application/json"
        if form == "chunked":
            msg = head(method, path, token, chunked=True, ctype=ctype) + chunked_wire(data)
        else:
            msg = head(method, path, token, len(data), ctype=ctype) + data
        wire[form] = len(msg)
        return msg

    def one(i, msg, out):
        t0 = time.monotonic()
        try:
            s = connect(port, BODY_TIMEOUT)
            try:
                s.sendall(msg)
                status, body = read_answer(s)
            finally:
                s.close()
            if status == 200 and name == "push":
                revs[i] = json.loads(body)["rev"]
        except socket.timeout:
            status = "timeout"
        except OSError as e:
            status = f"error {e}"
        out[i] = (time.monotonic() - t0, status)

    # One body at a time first: the read of one body without others queued beside it.
    alone_times = {"chunked": [], "plain": []}
    for form in ("chunked", "plain"):
        for _ in range(SEQUENTIAL):
            out = [None] * MANY
            one(0, message(0, form), out)
            alone_times[form].append(out[0][0] * 1000)
            if out[0][1] != want:
                statuses[form][out[0][1]] = statuses[form].get(out[0][1], 0) + 1
    cpu = {"chunked": 0.0, "plain": 0.0}
    for rnd in range(ROUNDS):
        for form in ("chunked", "plain"):
            cpu0 = cpu_seconds(pid)
            out = [None] * MANY
            # Every body is made before the clock starts: making 100 000 chunks in Python takes
            # long enough to hold up the other threads, the probes among them.
            msgs = [message(i, form) for i in range(MANY)]
            threads = [threading.Thread(target=one, args=(i, msgs[i], out), daemon=True) for i in range(MANY)]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            spans[form].append((t0, time.monotonic()))
            cpu[form] += cpu_seconds(pid) - cpu0
            for dt, status in out:
                times[form].append(dt * 1000)
                statuses[form][status] = statuses[form].get(status, 0) + 1
            time.sleep(0.5)
        if "timeout" in statuses["chunked"] or "timeout" in statuses["plain"]:
            log(f"bodies without an answer within {BODY_TIMEOUT:.0f} s: no further rounds")
            break
    time.sleep(1.0)
    for p in probes:
        p.stop()
    label = "sign-in (POST /api/auth/login)" if name == "signin" else "push (POST /api/projects/{pid}/ops, one project each)"
    print(f"case many:{name}: {MANY} connections at once, each a {BODY_BYTES}-byte body to {label}; {ROUNDS} rounds")
    alone, _ = probe_lines(probes, 0, t_alone, f"alone ({BASELINE:.0f} s)")
    one_by_one, ok_all = probe_lines(probes, t_alone, spans["chunked"][0][0],
                                     f"during the bodies one at a time ({spans['chunked'][0][0] - t_alone:.1f} s)")
    for line in alone + one_by_one:
        print(line)
    for form in ("chunked", "plain"):
        t_in = sum(b - a for a, b in spans[form])
        ok = True
        # Probes that started during any round of this form.
        merged = []
        for p in probes:
            got = [s for s in p.samples if any(a <= s[0] < b for a, b in spans[form])]
            merged.append((p, got))
        lines = [f"  probes during the {form} bodies ({t_in:.1f} s in all):"]
        for p, got in merged:
            tm = [ms for _, ms, st in got if ms is not None]
            timeouts = sum(1 for _, ms, st in got if ms is None)
            bad = sum(1 for _, ms, st in got if ms is not None and st != 200)
            good = timeouts == 0 and bad == 0 and (not tm or max(tm) <= PROBE_LIMIT_MS)
            ok = ok and good
            fig = (f"p50 {pct(tm, 50):7.1f} ms  p99 {pct(tm, 99):7.1f} ms  max {max(tm):7.1f} ms" if tm
                   else "no answer at all                              ")
            lines.append(f"    {p.label:<24} n {len(got):3d}  {fig}  "
                         f"{f'{timeouts} timeouts or failures ({PROBE_TIMEOUT:.0f} s)' if timeouts else ''}"
                         f"{f', {bad} not 200' if bad else ''}{'all 200' if not timeouts and not bad else ''}")
        ok_all = ok_all and ok
        for line in lines:
            print(line)
    for form in ("chunked", "plain"):
        tm = times[form]
        st = ", ".join(f"{n} x {s}" for s, n in sorted(statuses[form].items(), key=str))
        print(f"  {form:<7} body ({wire[form]} bytes on the wire): first byte to answer p50 {pct(tm, 50):8.1f} ms"
              f"  max {max(tm):8.1f} ms; answers: {st} (expected {want})")
    for form in ("chunked", "plain"):
        tm = alone_times[form]
        print(f"  {form:<7} body alone, one at a time ({SEQUENTIAL}): first byte to answer p50 {pct(tm, 50):8.1f} ms"
              f"  max {max(tm):8.1f} ms")
    rounds_run = len(spans["plain"])
    for form in ("chunked", "plain"):
        print(f"  {form:<7} bodies at once: server CPU {cpu[form] * 1000 / (rounds_run * MANY):.2f} ms a body")
    framing = wire["chunked"] / wire["plain"]
    ratio = pct(times["chunked"], 50) / pct(times["plain"], 50)
    ratio_max = max(times["chunked"]) / max(times["plain"])
    ratio_alone = pct(alone_times["chunked"], 50) / pct(alone_times["plain"], 50)
    ratio_cpu = cpu["chunked"] / cpu["plain"] if cpu["plain"] > 0 else float("inf")
    answers_ok = set(statuses["chunked"]) == {want} and set(statuses["plain"]) == {want}
    # A body without an answer has no time to compare: the ratios at once are missed then.
    unanswered = sum(n for st in statuses.values() for s_, n in st.items() if not isinstance(s_, int))
    print(f"  chunked against plain, framing {framing:.2f} x the plain bytes (target: each <= framing"
          f"{', every body answered' if unanswered else ''}):")
    print(f"    alone p50 {ratio_alone:.2f} x {verdict(ratio_alone <= framing)}; at once p50 {ratio:.2f} x "
          f"{verdict(ratio <= framing and not unanswered)}, max {ratio_max:.2f} x "
          f"{verdict(ratio_max <= framing and not unanswered)}; server CPU {ratio_cpu:.2f} x "
          f"{verdict(ratio_cpu <= framing and not unanswered)}")
    print(f"  every body answered {want}: {verdict(answers_ok)}")
    print(f"  probes within {PROBE_LIMIT_MS:.0f} ms throughout, none timed out: {verdict(ok_all)}")


def main():
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    port = int(sys.argv[1].rsplit(":", 1)[1])
    pid = int(sys.argv[2])
    kind, _, name = sys.argv[3].partition(":")
    env = setup(port)
    log(f"case {sys.argv[3]}: set up (user, {len(env['pids'])} projects)")
    if kind == "hold":
        case_hold(port, pid, env, name, 1)
    elif kind == "hold-all":
        case_hold(port, pid, env, name, os.cpu_count() or 1)
    elif kind == "many":
        if name not in ("signin", "push"):
            raise SystemExit("many: takes signin or push")
        case_many(port, pid, env, name)
    else:
        raise SystemExit(f"unknown case {sys.argv[3]}")
    try:
        os.kill(pid, 0)
    except OSError:
        print("  the server is gone")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
