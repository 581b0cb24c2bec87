#!/usr/bin/env python3
"""HTTP wire fuzzer: malformed and odd request framing against a running zd-revev, from many
connections at once, with a health probe beside it (Python 3 standard library only).

Kinds of cases (each case is one connection):
  chunked   chunked bodies: sizes malformed, with leading or trailing junk, huge or with leading
            zeros; extensions, overlong extension lines; missing CRLFs, missing last chunk or
            terminator; trailers, oversized trailers; tiny chunks; the unfinished body held open;
            odd Transfer-Encoding values
  length    Content-Length above and below the body sent, negative, huge, doubled (equal and
            different), not digits, together with Transfer-Encoding
  head      bad request lines and versions, obs-fold, bare LF, NUL and control bytes, heads near
            and over 8 KiB and 64 KiB, many headers, fields without a colon
  pipeline  valid requests of every framing one after the other, a good one after a bad one, a
            bad one after a good one
  mutate    random byte mutations of valid requests
aimed at routes that read a body (sign-in, registration, a push, a project create, a team blob
upload) and at some that do not.

Every case is checked: each answer must be a well-formed HTTP/1.x answer (or the connection
closes); no 5xx but a 503 refusal ({"error":"unavailable"}) or a 507; a body whose framing is
broken is never accepted (2xx); when the server answers and keeps the connection, the valid
request sent after it on the same connection gets its right answer; the server process stays
alive; the connection ends within the case timeout. A separate process opens a fresh connection
for `GET /api/health` every 0.5 s and records its latency; a probe slower than the limit, or
without an answer, is a fault too.

Cases are deterministic: case N of a kind is made from the seed, the kind and N alone (the run's
token and ids aside), so `--replay KIND:N` sends the same bytes again.

Usage:
  http_wire.py --exe PATH [options]          start PATH serve on loopback with a temporary data
                                             directory and rate limits out of the way, fuzz it,
                                             stop it
  http_wire.py --addr HOST:PORT [--pid PID]  fuzz a running server (its rate limits may answer 429)
  http_wire.py --replay KIND:N ...           send one case, print the exchange and the verdict
  http_wire.py --dump KIND:N --out FILE      write one case's bytes (for a reproducer)
Options: --seed N (1), --duration S (300, shared by the kinds), --connections N (48),
  --kinds chunked,length,head,pipeline,mutate, --probe-limit S (1.0), --case-timeout S (45),
  --keep-log FILE (with --exe: keep the server's log).
Exit status: 0 no fault, 1 a fault, 2 the run could not start.
"""
import argparse
import collections
import hashlib
import json
import os
import random
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HOST = "127.0.0.1"
PASSWORD = "correct horse battery staple 42"
KINDS = ("chunked", "length", "head", "pipeline", "mutate")
RATE_MAX = "4294967295"

# --- the run's account and routes ---------------------------------------------------------------


class Ctx:
    """The account, team, project and blob the cases aim at."""

    def __init__(self, username, token, tid, pid, blob):
        self.username, self.token, self.tid, self.pid = username, token, tid, pid
        self.blob, self.sha = blob, hashlib.sha256(blob).hexdigest()


def json_bytes(v):
    return json.dumps(v, separators=(",", ":")).encode()


# A route: (name, method, path, needs the token, content type, body or None, expected statuses of
# the valid request). Statuses are sets: a push or project create may be accepted or refused as
# stale by the project's state, but never anything else.
def body_routes(ctx, rng):
    return [
        ("signin", "POST", "/api/auth/login", False, "application/json",
         json_bytes({"username": ctx.username, "password": "not the password " + str(rng.randrange(1000))}), {401}),
        ("register", "POST", "/api/auth/register", False, "application/json",
         json_bytes({"username": f"wf{rng.randrange(10**6)}", "password": "short"}), {400}),
        ("push", "POST", f"/api/projects/{ctx.pid}/ops", True, "application/json",
         json_bytes({"client_id": "wire", "base_rev": 0,
                     "ops": [{"op": "set", "path": ["k", str(rng.randrange(50))], "value": rng.randrange(10**6)}]}),
         {200, 409}),
        ("create", "POST", f"/api/teams/{ctx.tid}/projects", True, "application/json",
         json_bytes({"name": f"Wire {rng.randrange(1000)}", "snapshot": {}}), {201}),
        ("blob", "PUT", f"/api/teams/{ctx.tid}/blobs/{ctx.sha}", True, "application/octet-stream", ctx.blob, {200}),
    ]


def plain_routes(ctx):
    return [
        ("health", "GET", "/api/health", False, None, None, {200}),
        ("config", "GET", "/api/config/public", False, None, None, {200}),
        ("me", "GET", "/api/me", True, None, None, {200}),
        ("project", "GET", f"/api/projects/{ctx.pid}", True, None, None, {200}),
        ("missing", "GET", "/api/no/such/route", False, None, None, {404}),
    ]


def head_lines(ctx, route, version="HTTP/1.1"):
    name, method, path, auth, ctype, body, _ = route
    lines = [f"{method} {path} {version}", f"Host: {HOST}"]
    if auth:
        lines.append(f"Authorization: Bearer {ctx.token}")
    if ctype:
        lines.append(f"Content-Type: {ctype}")
    return lines


def join_head(lines, eol=b"\r\n"):
    return eol.join(x if isinstance(x, bytes) else x.encode("latin-1") for x in lines) + eol + eol


def valid_request(ctx, route, rng, chunked=None):
    """A well-formed request for `route`, its body framed by Content-Length or chunks."""
    lines = head_lines(ctx, route)
    body = route[5]
    if body is None:
        return join_head(lines)
    if chunked is None:
        chunked = rng.random() < 0.5
    if chunked:
        lines.append("Transfer-Encoding: chunked")
        return join_head(lines) + chunks(body, rng) + b"0\r\n\r\n"
    lines.append(f"Content-Length: {len(body)}")
    return join_head(lines) + body


def chunks(data, rng, sizes=None):
    """`data` as chunks (without the last chunk) of random sizes, or of `sizes` in turn."""
    out, i = [], 0
    while i < len(data):
        n = sizes() if sizes else rng.choice([1, 2, 3, 7, 16, 100, 1000, len(data)])
        n = max(1, min(n, len(data) - i))
        out.append(f"{n:x}\r\n".encode() + data[i:i + n] + b"\r\n")
        i += n
    return b"".join(out)


# The follow-up request sent after a case on the same connection, and how to tell its answer.
def followup(ctx, rng):
    if rng.random() < 0.5:
        return (b"GET /api/me HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\nAuthorization: Bearer " + ctx.token.encode()
                + b"\r\n\r\n", ("me", {200}, f'"username":"{ctx.username}"'.encode()))
    return b"GET /api/health HTTP/1.1\r\nHost: " + HOST.encode() + b"\r\n\r\n", ("health", {200}, b'"ok":true')


# --- cases --------------------------------------------------------------------------------------


class Case:
    """One connection's bytes and what to check.

    parts      bytes to send, in turn, with a short pause between them
    expect     per request whose answer is checked, in order: (label, statuses, bytes in the body)
               or None (any answer); the list stops where the framing makes the rest unknowable
    refuse     the first request's body framing is broken: it must never be answered 2xx
    end        "shut" (half-close after sending), "hold" (wait for the server to end it) or "abort"
    """

    def __init__(self, kind, n, label):
        self.kind, self.n, self.label = kind, n, label
        self.parts, self.expect, self.refuse, self.end = [], [], False, "shut"

    def data(self):
        return b"".join(self.parts)


def split_parts(rng, data):
    """Cuts `data` at up to three random places, so that the parser meets every boundary."""
    if len(data) < 4 or rng.random() < 0.5:
        return [data]
    cuts = sorted(rng.sample(range(1, len(data)), min(3, len(data) - 1, rng.randint(1, 3))))
    return [data[a:b] for a, b in zip([0] + cuts, cuts + [len(data)])]


def finish(case, rng, ctx, data, strict, incomplete=False):
    """Appends the follow-up (checked when `strict`), sets how the case ends, splits the bytes."""
    if not incomplete and rng.random() < 0.85:
        extra, want = followup(ctx, rng)
        data += extra
        if strict:
            case.expect.append(want)
    if incomplete and rng.random() < 0.12:
        case.end = "hold"
    elif rng.random() < 0.04:
        case.end = "abort"
    case.parts = split_parts(rng, data)
    return case


def pick_body_route(ctx, rng):
    return rng.choice(body_routes(ctx, rng))


def gen_chunked(ctx, rng, n):
    route = pick_body_route(ctx, rng)
    name, _, _, _, _, body, statuses = route
    lines = head_lines(ctx, route)
    te = "Transfer-Encoding: chunked"
    variant = rng.choice(["ok", "ext", "ext-long", "size-bad", "size-junk", "size-huge", "size-zeros", "crlf",
                          "no-last", "no-end", "trailers", "trailer-long", "trailer-bad", "tiny", "held",
                          "te-odd", "data-long", "zero-mid"])
    case = Case("chunked", n, f"{variant} {name}")
    first = (route[0], statuses, None)
    strict = False
    incomplete = False
    tail = b"0\r\n\r\n"
    framed = chunks(body, rng)
    if variant == "ok":
        strict = True
        case.expect.append(first)
    elif variant == "ext":
        exts = [b";a=b", b";a", b';q="quoted ; value"', b" ;x=1", b";a=b;c=d;e", b";" + b"x" * rng.randint(1, 4000)]
        e = rng.choice(exts)
        framed = b"".join(part.replace(b"\r\n", e + b"\r\n", 1) for part in [framed])
        strict = True
        case.expect.append(None)
    elif variant == "ext-long":
        # A chunk line past the 64 KiB head limit is refused; one under it may be read.
        size = rng.choice([8 * 1024, 60 * 1024, 64 * 1024 + 1, 70 * 1024, 200 * 1024])
        framed = f"{len(body):x};e=".encode() + b"v" * size + b"\r\n" + body + b"\r\n"
        case.refuse = size > 64 * 1024
        strict = True
        case.expect.append(None)
    elif variant == "size-bad":
        bad = rng.choice([b"zz", b"-1", b"0x5", b"+5", b"g", b"5.0", b"", b"\x00", b"5\x00"])
        framed = bad + b"\r\n" + body + b"\r\n"
        case.refuse = True
    elif variant == "size-junk":
        bad = rng.choice([b" 5", b"5 ", b"\t5", b"5\t", b"5z", b"z5", b"5 z", b"5,", b"5;", b"5\r", b"5\n"])
        framed = bad + b"\r\n" + body + b"\r\n"
        case.refuse = bad in (b"5z", b"z5", b"5 z", b"5,")
    elif variant == "size-huge":
        size = rng.choice([b"ffffffffffffffff", b"10000000000000000", b"ffffffffffffffffffffffff", b"7fffffff",
                           b"1000001", b"ffffffff"])
        framed = size + b"\r\n" + body[:rng.randint(0, len(body))]
        tail = b""
        case.refuse = True
        incomplete = True
    elif variant == "size-zeros":
        framed = f"{'0' * rng.randint(1, 40)}{len(body):X}\r\n".encode() + body + b"\r\n"
        strict = True
        case.expect.append(None)
    elif variant == "crlf":
        how = rng.choice(["lf-only", "none", "junk", "cr-only"])
        sep = {"lf-only": b"\n", "none": b"", "junk": b"XY", "cr-only": b"\r"}[how]
        framed = f"{len(body):x}\r\n".encode() + body + sep
        case.refuse = how in ("none", "junk")
        case.label += f" {how}"
    elif variant == "no-last":
        tail = b""
        case.refuse = True
        incomplete = True
    elif variant == "no-end":
        tail = rng.choice([b"0\r\n", b"0\r\nX-T: 1\r\n", b"0"])
        case.refuse = True
        incomplete = True
    elif variant == "trailers":
        tail = b"0\r\n" + b"".join(f"X-Trailer-{i}: {'v' * rng.randint(0, 100)}\r\n".encode()
                                   for i in range(rng.randint(1, 50))) + b"\r\n"
        strict = True
        case.expect.append(None)
    elif variant == "trailer-long":
        size = rng.choice([8 * 1024, 60 * 1024, 64 * 1024 + 1, 70 * 1024, 300 * 1024])
        tail = b"0\r\nX-Big: " + b"t" * size + b"\r\n\r\n"
        case.refuse = size > 64 * 1024
        strict = True
        case.expect.append(None)
    elif variant == "trailer-bad":
        tail = b"0\r\n" + rng.choice([b"no colon here", b": empty name", b"X Y: z", b"X-A: \x00", b" X: folded"]) + b"\r\n\r\n"
        case.expect.append(None)
    elif variant == "tiny":
        framed = chunks(body, rng, sizes=lambda: 1)
        strict = True
        case.expect.append(first)
    elif variant == "held":
        # One complete chunk, then nothing: the server must end it by its floor.
        framed = f"{min(len(body), 41):x}\r\n".encode() + body[:41] + b"\r\n"
        tail = b""
        case.refuse = True
        incomplete = True
        case.end = "hold"
    elif variant == "te-odd":
        te = rng.choice(["Transfer-Encoding: gzip, chunked", "Transfer-Encoding: chunked, gzip", "Transfer-Encoding: gzip",
                         "Transfer-Encoding: identity", "Transfer-Encoding: CHUNKED", "Transfer-Encoding: chunked, chunked",
                         "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked", "Transfer-Encoding: ,chunked",
                         "Transfer-Encoding: chunked ;q=1", "Transfer-Encoding:chunked", "Transfer-Encoding : chunked"])
        case.label += f" [{te}]"
        # A coding other than a final chunked leaves the body's end unknowable: refused.
        case.refuse = te in ("Transfer-Encoding: chunked, gzip", "Transfer-Encoding: gzip", "Transfer-Encoding: identity")
        case.expect.append(None)
    elif variant == "data-long":
        framed = f"{max(1, len(body) - 3):x}\r\n".encode() + body + b"\r\n"
        case.refuse = True
    elif variant == "zero-mid":
        framed = f"{len(body):x}\r\n".encode() + body + b"\r\n0\r\n" + f"{len(body):x}\r\n".encode() + body + b"\r\n"
        case.refuse = False
    lines.append(te)
    data = join_head(lines) + framed + tail
    return finish(case, rng, ctx, data, strict, incomplete)


def gen_length(ctx, rng, n):
    route = pick_body_route(ctx, rng)
    name, _, _, _, _, body, statuses = route
    lines = head_lines(ctx, route)
    variant = rng.choice(["ok", "above", "below", "negative", "huge", "double-same", "double-diff", "not-digits",
                          "with-te", "zero-extra", "empty", "list", "ows", "leading-zeros", "over-limit"])
    case = Case("length", n, f"{variant} {name}")
    strict, incomplete = False, False
    payload = body
    if variant == "ok":
        lines.append(f"Content-Length: {len(body)}")
        case.expect.append((name, statuses, None))
        strict = True
    elif variant == "above":
        lines.append(f"Content-Length: {len(body) + rng.choice([1, 10, 1000, 100000])}")
        case.refuse = True
        incomplete = True
    elif variant == "below":
        lines.append(f"Content-Length: {rng.randint(0, max(0, len(body) - 1))}")
    elif variant == "negative":
        lines.append(f"Content-Length: -{rng.choice([1, len(body), 99999999999])}")
        case.refuse = True
    elif variant == "huge":
        lines.append("Content-Length: " + rng.choice(["18446744073709551615", "18446744073709551616",
                                                      "99999999999999999999999999", "9223372036854775807"]))
        case.refuse = True
        incomplete = True
    elif variant == "double-same":
        lines += [f"Content-Length: {len(body)}"] * 2
        case.expect.append(None)
        strict = True
    elif variant == "double-diff":
        lines += [f"Content-Length: {len(body)}", f"Content-Length: {len(body) + rng.choice([1, -1, 100])}"]
        rng.shuffle(lines)
        lines.insert(0, lines.pop(next(i for i, x in enumerate(lines) if " HTTP/1.1" in x)))
        case.refuse = True
    elif variant == "not-digits":
        lines.append("Content-Length: " + rng.choice([f"{len(body)}a", f"0x{len(body):x}", f"+{len(body)}",
                                                      f"{len(body)}.0", "abc", f"{len(body)} {len(body)}",
                                                      f"{len(body)}\x00", "1e3"]))
        case.refuse = True
    elif variant == "with-te":
        # Chunked framing and a length that disagrees: read by the length, the rest of the chunks
        # would become a request of its own. The follow-up shows which one the server used.
        framed = chunks(body, rng) + b"0\r\n\r\n"
        order = [f"Content-Length: {rng.choice([len(body), len(framed), 5])}", "Transfer-Encoding: chunked"]
        rng.shuffle(order)
        lines += order
        payload = framed
        case.expect.append(None)
        strict = True
    elif variant == "zero-extra":
        lines.append("Content-Length: 0")
    elif variant == "empty":
        lines.append("Content-Length:")
        case.refuse = True
    elif variant == "list":
        lines.append(f"Content-Length: {len(body)}, {len(body)}")
        case.expect.append(None)
        strict = True
    elif variant == "ows":
        lines.append(f"Content-Length: \t {len(body)} \t")
        case.expect.append((name, statuses, None))
        strict = True
    elif variant == "leading-zeros":
        lines.append(f"Content-Length: {'0' * rng.randint(1, 30)}{len(body)}")
        case.expect.append(None)
        strict = True
    elif variant == "over-limit":
        lines.append(f"Content-Length: {rng.choice([16 * 1024 * 1024 + 1, 200 * 1024 * 1024 + 2048, 10**12])}")
        payload = body
        case.refuse = True
        incomplete = True
    data = join_head(lines) + payload
    return finish(case, rng, ctx, data, strict, incomplete)


def gen_head(ctx, rng, n):
    route = rng.choice(plain_routes(ctx) + body_routes(ctx, rng))
    name, method, path, auth, ctype, body, statuses = route
    variant = rng.choice(["line", "version", "obs-fold", "bare-lf", "nul", "control", "big", "many", "no-colon",
                          "space-colon", "no-host", "two-hosts", "long-target", "absolute", "eol-mix"])
    case = Case("head", n, f"{variant} {name}")
    lines = head_lines(ctx, route)
    if body is not None:
        lines.append(f"Content-Length: {len(body)}")
    strict, incomplete = False, False
    eol = b"\r\n"
    if variant == "line":
        lines[0] = rng.choice([f"{method}  {path} HTTP/1.1", f"{method} {path}", f"{method} {path} HTTP/1.1 x",
                               f"{method}\t{path} HTTP/1.1", f"{path} HTTP/1.1", f"G(T {path} HTTP/1.1",
                               f"{method} {path[1:]} HTTP/1.1", f" {method} {path} HTTP/1.1", f"{method} {path}HTTP/1.1",
                               f"{method.lower()} {path} HTTP/1.1", "", f"{method} {path} HTTP/1.1 ",
                               f"{method} {path}?a=%zz&b=\x7f HTTP/1.1", f"{method} {path}#frag HTTP/1.1"])
        case.label += f" [{lines[0]!r}]"
    elif variant == "version":
        v = rng.choice(["HTTP/1.0", "HTTP/1.2", "HTTP/1.9", "HTTP/0.9", "HTTP/2.0", "HTTP/3", "HTTP/1.10", "HTTP/11",
                        "http/1.1", "HTTP/1", "HTTP/1.1.1", "HTTP/ 1.1", "HTTPS/1.1", "HTTP/9.9"])
        lines[0] = f"{method} {path} {v}"
        case.label += f" [{v}]"
        if v == "HTTP/1.0":
            case.expect.append((name, statuses, None))
            strict = True
    elif variant == "obs-fold":
        lines.insert(2, "X-Folded: first")
        lines.insert(3, rng.choice([" second", "\tsecond", "  ", " "]))
        case.expect.append(None)
    elif variant == "bare-lf":
        eol = b"\n"
        case.expect.append(None)
    elif variant == "eol-mix":
        k = rng.randrange(len(lines))
        lines[k] = lines[k] + "\n" + f"X-After-Lf: {k}"
    elif variant == "nul":
        k = rng.randrange(len(lines))
        s = lines[k]
        p = rng.randrange(len(s) + 1)
        lines[k] = s[:p] + "\x00" + s[p:]
    elif variant == "control":
        c = chr(rng.choice([1, 7, 8, 11, 12, 27, 127, 0x85, 0xa0, 0xff]))
        lines.insert(rng.randint(1, len(lines)), rng.choice([f"X-Ctl: a{c}b", f"X{c}Ctl: v", f"X-Ctl{c}: v"]))
    elif variant == "big":
        size = rng.choice([8 * 1024 - 200, 8 * 1024, 8 * 1024 + 1, 9000, 60 * 1024, 64 * 1024 - 300, 64 * 1024,
                           64 * 1024 + 1, 70 * 1024, 200 * 1024])
        case.label += f" [{size}]"
        if rng.random() < 0.5:
            lines.insert(2, "X-Big: " + "b" * size)
        else:
            lines[2:2] = [f"X-F{i}: " + "f" * 90 for i in range(size // 100)]
        case.expect.append(None)
        strict = True
    elif variant == "many":
        count = rng.choice([100, 500, 1000, 3000])
        lines[2:2] = [f"X-H{i}: {i}" for i in range(count)]
        case.expect.append(None)
        strict = True
    elif variant == "no-colon":
        lines.insert(rng.randint(1, len(lines)), rng.choice(["NoColonHere", "X-A b", "X-A\tb", ":", ": v"]))
    elif variant == "space-colon":
        lines.insert(rng.randint(1, len(lines)), rng.choice(["X-A : b", "X-A\t: b", " X-A: b"]))
    elif variant == "no-host":
        del lines[1]
        case.expect.append(None)
    elif variant == "two-hosts":
        lines.insert(2, "Host: other.example")
        case.expect.append(None)
    elif variant == "long-target":
        size = rng.choice([2000, 8 * 1024, 60 * 1024, 70 * 1024])
        lines[0] = f"{method} {path}?q={'q' * size} HTTP/1.1"
        case.label += f" [{size}]"
        case.expect.append(None)
        strict = True
    elif variant == "absolute":
        lines[0] = rng.choice([f"{method} http://{HOST}{path} HTTP/1.1", f"OPTIONS * HTTP/1.1",
                               f"CONNECT {HOST}:80 HTTP/1.1", f"{method} //{path} HTTP/1.1"])
        case.expect.append(None)
    data = join_head(lines, eol) + (body or b"")
    if variant == "bare-lf" and body is not None:
        strict = False
    return finish(case, rng, ctx, data, strict, incomplete)


def gen_pipeline(ctx, rng, n):
    variant = rng.choice(["valid", "valid", "good-after-bad", "bad-after-good", "bad-between"])
    case = Case("pipeline", n, variant)
    pool = plain_routes(ctx) + body_routes(ctx, rng)

    def good():
        route = rng.choice(pool)
        return valid_request(ctx, route, rng), (route[0], route[6], None)

    def bad():
        return rng.choice([b"GARBAGE\r\n\r\n", b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
                           b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                           b"Content-Type: application/json\r\n\r\nzz\r\n\r\n",
                           b"\x00\x01\x02\r\n\r\n", b"GET /api/health HTTP/9.9\r\n\r\n"])

    data = b""
    if variant == "valid":
        for _ in range(rng.randint(2, 6)):
            req, want = good()
            data += req
            case.expect.append(want)
    elif variant == "good-after-bad":
        data = bad()
        req, want = good()
        data += req
        # The bad request's answer, then whatever; a kept connection must answer the good one.
        case.expect += [None, want]
    elif variant == "bad-after-good":
        req, want = good()
        data = req + bad()
        case.expect.append(want)
    else:
        req, want = good()
        data = req + bad()
        req2, want2 = good()
        data += req2
        case.expect += [want, None, want2]
    if rng.random() < 0.04:
        case.end = "abort"
    case.parts = split_parts(rng, data)
    return case


MUTATION_BYTES = b"\x00\r\n \t:;,\"\\\x7f\xff0123456789abcdefxXzZ-+"


def gen_mutate(ctx, rng, n):
    route = rng.choice(plain_routes(ctx) + body_routes(ctx, rng))
    data = bytearray(valid_request(ctx, route, rng))
    steps = rng.randint(1, 8)
    done = []
    for _ in range(steps):
        op = rng.choice(["flip", "set", "insert", "delete", "dup", "cut", "crlf"])
        if not data:
            break
        p = rng.randrange(len(data))
        if op == "flip":
            data[p] ^= 1 << rng.randrange(8)
        elif op == "set":
            data[p] = rng.choice(MUTATION_BYTES)
        elif op == "insert":
            data[p:p] = bytes([rng.choice(MUTATION_BYTES)]) * rng.choice([1, 1, 2, 100])
        elif op == "delete":
            del data[p:p + rng.randint(1, 4)]
        elif op == "dup":
            q = min(len(data), p + rng.randint(1, 64))
            data[q:q] = data[p:q] * rng.randint(1, 50)
        elif op == "cut":
            del data[p:]
        elif op == "crlf":
            data[p:p] = rng.choice([b"\r\n", b"\n", b"\r", b"\r\n\r\n"])
        done.append(op)
    case = Case("mutate", n, f"{route[0]} {'+'.join(done)}")
    return finish(case, rng, ctx, bytes(data), strict=False, incomplete=True)


GENERATORS = {"chunked": gen_chunked, "length": gen_length, "head": gen_head, "pipeline": gen_pipeline,
              "mutate": gen_mutate}


def make_case(ctx, seed, kind, n):
    rng = random.Random(f"{seed}:{kind}:{n}")
    return GENERATORS[kind](ctx, rng, n)


# --- answers ------------------------------------------------------------------------------------

TOKEN = re.compile(rb"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")
STATUS = re.compile(rb"^HTTP/1\.[01] ([1-9][0-9]{2})(?: [^\r\n\x00]*)?$")


class Malformed(Exception):
    pass


def parse_answers(buf, closed):
    """The answers in `buf`: a list of (status, headers, body) and the bytes left over. Raises
    Malformed for bytes that are not an HTTP/1.x answer; an answer still arriving is left over."""
    out = []
    while buf:
        end = buf.find(b"\r\n\r\n")
        if end < 0:
            if len(buf) > 65536 or (closed and buf):
                raise Malformed(f"answer head cut short or too long: {buf[:120]!r}")
            break
        lines = buf[:end].split(b"\r\n")
        m = STATUS.match(lines[0])
        if not m:
            raise Malformed(f"bad status line {lines[0][:120]!r}")
        status = int(m.group(1))
        headers = collections.defaultdict(list)
        for line in lines[1:]:
            name, colon, value = line.partition(b":")
            if not colon or not TOKEN.match(name) or b"\n" in value or b"\r" in value or b"\x00" in value:
                raise Malformed(f"bad header line {line[:120]!r}")
            headers[name.lower().decode()].append(value.strip())
        rest = buf[end + 4:]
        if status < 200 or status in (204, 304):
            body, used = b"", 0
        elif b"chunked" in b",".join(headers.get("transfer-encoding", [])).lower():
            body, used = b"", 0
            while True:
                eol = rest.find(b"\r\n", used)
                if eol < 0:
                    if closed:
                        raise Malformed("chunked answer cut short")
                    return out, buf
                size = int(rest[used:eol].split(b";")[0], 16)
                if len(rest) < eol + 2 + size + 2:
                    if closed:
                        raise Malformed("chunked answer cut short")
                    return out, buf
                body += rest[eol + 2:eol + 2 + size]
                used = eol + 2 + size + 2
                if size == 0:
                    # Trailers are not sent by this server.
                    break
        elif "content-length" in headers:
            values = headers["content-length"]
            if len(set(values)) != 1 or not values[0].isdigit():
                raise Malformed(f"bad Content-Length {values!r}")
            length = int(values[0])
            if len(rest) < length:
                if closed:
                    raise Malformed(f"answer body cut short: {len(rest)} of {length} bytes")
                return out, buf
            body, used = rest[:length], length
        else:
            # No length: the body runs to the close.
            if not closed:
                return out, buf
            body, used = rest, len(rest)
        out.append((status, headers, body, lines[0][:8]))
        buf = rest[used:]
    return out, buf


def keeps_open(version_line, headers):
    conn = b",".join(headers.get("connection", [])).lower()
    if version_line == b"HTTP/1.0":
        return b"keep-alive" in conn
    return b"close" not in conn


# --- running a case -----------------------------------------------------------------------------


class Result:
    def __init__(self, case):
        self.case, self.statuses, self.faults, self.seconds, self.note = case, [], [], 0.0, ""


def run_case(port, case, case_timeout, record=None):
    """Sends the case on a fresh connection and checks what comes back."""
    res = Result(case)
    t0 = time.monotonic()
    try:
        s = socket.create_connection((HOST, port), timeout=10)
    except OSError as e:
        res.faults.append(f"connect failed: {e}")
        return res
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf, closed, reset, write_shut = b"", False, False, False
    deadline = t0 + case_timeout
    try:
        for i, part in enumerate(case.parts):
            if i:
                time.sleep(0.01)
            s.settimeout(max(0.1, deadline - time.monotonic()))
            try:
                s.sendall(part)
            except (BrokenPipeError, ConnectionResetError):
                # The server answered and closed before taking everything: read what it said.
                break
        if case.end == "abort":
            res.note = "aborted"
            s.close()
            res.seconds = time.monotonic() - t0
            return res
        if case.end == "shut":
            try:
                s.shutdown(socket.SHUT_WR)
                write_shut = True
            except OSError:
                pass
        wanted = len(case.expect) if case.expect else 1
        quiet_since = None
        s.setblocking(False)
        while not closed:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([s], [], [], min(left, 0.5))
            if ready:
                try:
                    data = s.recv(1 << 20)
                except ConnectionResetError:
                    reset = closed = True
                    break
                except BlockingIOError:
                    continue
                if not data:
                    closed = True
                    break
                buf += data
                if record is not None:
                    record.append(data)
                quiet_since = None
            elif not write_shut:
                # Held: once the answers expected are in (and a moment has passed), end our side.
                try:
                    finals = [a for a in parse_answers(buf, False)[0] if a[0] >= 200]
                except Malformed:
                    finals = [None] * wanted
                if len(finals) >= wanted:
                    quiet_since = quiet_since or time.monotonic()
                    if time.monotonic() - quiet_since > 1.0:
                        s.shutdown(socket.SHUT_WR)
                        write_shut = True
    finally:
        s.close()
    res.seconds = time.monotonic() - t0
    if not closed:
        res.faults.append(f"hang: the connection neither ended nor finished within {case_timeout:.0f} s "
                          f"({len(buf)} bytes of answer)")
    try:
        answers, rest = parse_answers(buf, closed and not reset)
    except Malformed as e:
        res.faults.append(f"malformed answer: {e}")
        return res
    if reset and rest:
        res.note = "reset during an answer"
    check_answers(res, answers, reset)
    return res


def check_answers(res, answers, reset):
    case = res.case
    finals = [a for a in answers if a[0] >= 200]
    res.statuses = [a[0] for a in finals] or ["close"]
    for status, headers, body, _ in answers:
        if status >= 500:
            if status == 503 and b'"error":"unavailable"' in body:
                continue
            if status == 507:
                continue
            res.faults.append(f"status {status}: {body[:200]!r}")
    if case.refuse and finals and 200 <= finals[0][0] < 300:
        res.faults.append(f"broken body framing accepted: {finals[0][0]} {finals[0][2][:120]!r}")
    # Each expected answer in turn, as long as the server kept the connection after the one before.
    for k, want in enumerate(case.expect):
        if k >= len(finals):
            if k and want is not None and not reset and keeps_open(finals[k - 1][3], finals[k - 1][1]):
                res.faults.append(f"request {k + 1} unanswered though the answer before kept the connection "
                                  f"(answers {[a[0] for a in finals]})")
            break
        status, headers, body, version = finals[k]
        if want is not None:
            label, statuses, needle = want
            if status not in statuses or (needle and needle not in body):
                res.faults.append(f"request {k + 1} ({label}) answered {status}, expected {sorted(statuses)}"
                                  f"{' with ' + needle.decode() if needle else ''}: {body[:160]!r}")
        if not keeps_open(version, headers):
            break


# --- the health probe (its own process) -------------------------------------------------------


def probe_main(addr, every, timeout):
    host, port = addr.rsplit(":", 1)
    nxt = time.monotonic()
    while True:
        t0 = time.monotonic()
        ms = None
        try:
            with socket.create_connection((host, int(port)), timeout=timeout) as s:
                s.settimeout(max(0.05, timeout - (time.monotonic() - t0)))
                s.sendall(b"GET /api/health HTTP/1.1\r\nHost: " + host.encode() + b"\r\nConnection: close\r\n\r\n")
                buf = b""
                while True:
                    data = s.recv(65536)
                    if not data:
                        break
                    buf += data
                if buf.startswith(b"HTTP/1.1 200"):
                    ms = (time.monotonic() - t0) * 1000
                else:
                    print(f"{t0:.6f} bad {buf[:40]!r}", flush=True)
                    ms = -1
        except socket.timeout:
            pass
        except OSError as e:
            print(f"{t0:.6f} error {e}", flush=True)
            ms = -1
        if ms is None:
            print(f"{t0:.6f} timeout", flush=True)
        elif ms >= 0:
            print(f"{t0:.6f} {ms:.2f}", flush=True)
        nxt = max(nxt + every, time.monotonic())
        time.sleep(max(0.0, nxt - time.monotonic()))


class HealthProbe:
    """Runs probe_main in a child process so that the fuzzer's own load does not delay it."""

    def __init__(self, addr, every=0.5, timeout=5.0):
        self.samples = []  # (monotonic start, ms or None for a timeout, text of a failure)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--probe-only", addr,
                                      "--probe-every", str(every), "--probe-timeout", str(timeout)],
                                     stdout=subprocess.PIPE, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.proc.stdout:
            t, _, what = line.strip().partition(" ")
            try:
                self.samples.append((float(t), float(what), None))
            except ValueError:
                self.samples.append((float(t), None, what))

    def stop(self):
        self.proc.terminate()
        self.proc.wait()
        self.thread.join(timeout=2)


# --- the server -------------------------------------------------------------------------------


class Server:
    def __init__(self, exe, keep_log):
        self.dir = tempfile.mkdtemp(prefix="zd-wire-fuzz.")
        self.log_path = keep_log or os.path.join(self.dir, "server.err")
        env = {k: v for k, v in os.environ.items() if k != "ZD_REVEV_CONFIG"}
        env.update(ZD_REVEV_DATA_DIR=os.path.join(self.dir, "data"), ZD_REVEV_BIND="127.0.0.1:0",
                   ZD_REVEV_PUBLIC_URL="http://127.0.0.1", ZD_REVEV_RATE_API_PER_MIN=RATE_MAX,
                   ZD_REVEV_RATE_AUTH_PER_MIN=RATE_MAX)
        self.out = open(os.path.join(self.dir, "server.out"), "w+")
        self.err = open(self.log_path, "w+")
        self.proc = subprocess.Popen([exe, "serve"], stdout=self.out, stderr=self.err, env=env)
        self.addr = None
        for _ in range(200):
            self.out.seek(0)
            m = re.search(r"listening on http://(\S+)", self.out.read())
            if m:
                self.addr = m.group(1)
                break
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        if not self.addr:
            self.stop()
            raise SystemExit("the server did not start")

    def alive(self):
        return self.proc.poll() is None

    def log_problems(self):
        self.err.flush()
        with open(self.log_path, errors="replace") as f:
            return [line.rstrip() for line in f
                    if re.search(r"\b(error|critical|task failed|terminate|Assertion|AddressSanitizer)\b", line, re.I)]

    def stop(self):
        code = self.proc.poll()
        if code is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                code = self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                code = "killed: SIGTERM did not end it within 15 s"
        return code


def alive(pid):
    if pid is None:
        return True
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


# --- setup ------------------------------------------------------------------------------------


def call(port, method, path, body=None, token=None):
    s = socket.create_connection((HOST, port), timeout=30)
    try:
        lines = [f"{method} {path} HTTP/1.1", f"Host: {HOST}", "Connection: close"]
        if token:
            lines.append(f"Authorization: Bearer {token}")
        data = b""
        if body is not None:
            data = json_bytes(body)
            lines += ["Content-Type: application/json", f"Content-Length: {len(data)}"]
        s.sendall(join_head(lines) + data)
        buf = b""
        while True:
            d = s.recv(65536)
            if not d:
                break
            buf += d
    finally:
        s.close()
    answers, _ = parse_answers(buf, True)
    status, _, body, _ = answers[-1]
    return status, (json.loads(body) if body else None)


def setup(port, seed):
    username = f"wire{seed % 10000}x{os.getpid() % 100000}"
    status, r = call(port, "POST", "/api/auth/register", {"username": username, "password": PASSWORD})
    if status != 201:
        raise SystemExit(f"registration answered {status}: {r}")
    token = r["access_token"]
    status, teams = call(port, "GET", "/api/teams", token=token)
    tid = teams[0]["id"]
    status, p = call(port, "POST", f"/api/teams/{tid}/projects", {"name": "Wire fuzz", "snapshot": {}}, token)
    if status != 201:
        raise SystemExit(f"project create answered {status}: {p}")
    blob = b"\x89PNG\r\n\x1a\nwire fuzz blob " + str(seed).encode() + b"\n" + bytes(range(256))
    return Ctx(username, token, tid, p["id"], blob)


# --- the run ----------------------------------------------------------------------------------


def pct(values, p):
    s = sorted(values)
    if not s:
        return float("nan")
    k = (len(s) - 1) * p / 100
    lo, hi = int(k), min(len(s) - 1, int(k) + 1)
    return s[lo] + (s[hi] - s[lo]) * (k - lo)


def fuzz(args, port, pid, server):
    ctx = setup(port, args.seed)
    kinds = [k for k in args.kinds.split(",") if k]
    for k in kinds:
        if k not in GENERATORS:
            raise SystemExit(f"unknown kind {k}")
    probe = HealthProbe(f"{HOST}:{port}", args.probe_every, args.probe_timeout)
    per_kind = args.duration / len(kinds)
    stats = {}
    faults = []
    crashed = False
    print(f"http_wire: seed {args.seed}, {args.connections} connections, {per_kind:.0f} s per kind, "
          f"case timeout {args.case_timeout:.0f} s, probe every {args.probe_every} s (limit {args.probe_limit} s)", flush=True)
    for kind in kinds:
        st = {"cases": 0, "statuses": collections.Counter(), "faults": 0, "notes": collections.Counter(),
              "worst": 0.0, "start": time.monotonic()}
        stats[kind] = st
        lock = threading.Lock()
        counter = [0]
        stop_at = time.monotonic() + per_kind

        def worker():
            nonlocal crashed
            while time.monotonic() < stop_at and not crashed:
                with lock:
                    n = counter[0]
                    counter[0] += 1
                case = make_case(ctx, args.seed, kind, n)
                res = run_case(port, case, args.case_timeout)
                with lock:
                    st["cases"] += 1
                    st["worst"] = max(st["worst"], res.seconds)
                    if res.note:
                        st["notes"][res.note] += 1
                    for s_ in res.statuses if case.end != "abort" else []:
                        st["statuses"][s_] += 1
                    if res.faults:
                        st["faults"] += 1
                        faults.append((kind, n, case.label, res.faults))
                        print(f"FAULT {kind}:{n} ({case.label}): {'; '.join(res.faults)}", flush=True)
                if not (server.alive() if server else alive(pid)):
                    crashed = True

        threads = [threading.Thread(target=worker, daemon=True) for _ in range(args.connections)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        st["end"] = time.monotonic()
        print(f"  {kind}: {st['cases']} cases, {st['faults']} with a fault", flush=True)
        if crashed:
            break
    time.sleep(1.0)
    probe.stop()
    if crashed:
        faults.append(("server", 0, "process", ["the server process exited"]))

    print()
    print(f"{'kind':<9} {'cases':>6}  {'faults':>6}  {'health n':>8} {'p99 ms':>8} {'worst ms':>9} {'timeouts':>8}"
          f" {'slowest case':>12}  answers by status")
    probe_faults = 0
    for kind, st in stats.items():
        got = [x for x in probe.samples if st["start"] <= x[0] < st.get("end", float("inf"))]
        ms = [x[1] for x in got if x[1] is not None]
        timeouts = sum(1 for x in got if x[1] is None)
        over = sum(1 for v in ms if v > args.probe_limit * 1000) + timeouts
        probe_faults += over
        by = ", ".join(f"{s}: {n}" for s, n in sorted(st["statuses"].items(), key=lambda x: (str(x[0]))))
        notes = ", ".join(f"{n} {what}" for what, n in st["notes"].items())
        print(f"{kind:<9} {st['cases']:>6}  {st['faults']:>6}  {len(got):>8} {pct(ms, 99):>8.1f} "
              f"{max(ms) if ms else float('nan'):>9.1f} {timeouts:>8} {st['worst']:>11.1f}s  {by}"
              f"{'; ' + notes if notes else ''}")
        if over:
            faults.append((kind, -1, "health probe", [f"{over} probes over {args.probe_limit} s or without an answer"]))
    log_lines = server.log_problems() if server else []
    if log_lines:
        print(f"server log: {len(log_lines)} error lines, the first:")
        for line in log_lines[:10]:
            print(f"  {line}")
        faults.append(("server", 0, "log", [f"{len(log_lines)} error lines in the server's log"]))
    if server:
        code = server.stop()
        print(f"server stopped: exit {code}")
        if code not in (0, None):
            faults.append(("server", 0, "stop", [f"exit {code} on SIGTERM"]))
    print(f"faults: {len(faults)}" + ("" if not faults else " (first: " + "; ".join(
        f"{k}:{n} {label}: {f[0]}" for k, n, label, f in faults[:5]) + ")"))
    return 1 if faults else 0


def replay(args, port):
    ctx = setup(port, args.seed)
    kind, _, n = args.replay.partition(":")
    case = make_case(ctx, args.seed, kind, int(n))
    record = []
    res = run_case(port, case, args.case_timeout, record)
    print(f"case {kind}:{n} ({case.label}), end {case.end}, refuse {case.refuse}, expect {case.expect}")
    print(f"sent {len(case.data())} bytes in {len(case.parts)} parts: {case.data()[:2000]!r}")
    print(f"received in {res.seconds:.2f} s: {b''.join(record)[:2000]!r}")
    print(f"statuses {res.statuses}; faults: {res.faults or 'none'}")
    return 1 if res.faults else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--exe")
    ap.add_argument("--addr")
    ap.add_argument("--pid", type=int)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--duration", type=float, default=300.0)
    ap.add_argument("--connections", type=int, default=48)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--probe-limit", type=float, default=1.0)
    ap.add_argument("--probe-every", type=float, default=0.5)
    ap.add_argument("--probe-timeout", type=float, default=5.0)
    ap.add_argument("--case-timeout", type=float, default=45.0)
    ap.add_argument("--keep-log")
    ap.add_argument("--replay")
    ap.add_argument("--dump")
    ap.add_argument("--out")
    ap.add_argument("--probe-only")
    args = ap.parse_args()
    if args.probe_only:
        try:
            probe_main(args.probe_only, args.probe_every, args.probe_timeout)
        except (KeyboardInterrupt, BrokenPipeError):
            pass
        return 0
    if args.dump:
        # The run's token and ids stand in as placeholders.
        ctx = Ctx("wireuser", "TOKEN", "TID", "PID", b"\x89PNG\r\n\x1a\nwire fuzz blob " + str(args.seed).encode() + b"\n" + bytes(range(256)))
        kind, _, n = args.dump.partition(":")
        case = make_case(ctx, args.seed, kind, int(n))
        with open(args.out or f"{kind}-{n}.bin", "wb") as f:
            f.write(case.data())
        print(f"{kind}:{n} ({case.label}): {len(case.data())} bytes")
        return 0
    server = None
    if args.exe:
        server = Server(args.exe, args.keep_log)
        addr, pid = server.addr, server.proc.pid
    elif args.addr:
        addr, pid = args.addr, args.pid
    else:
        ap.error("--exe or --addr is needed")
    port = int(addr.rsplit(":", 1)[1])
    try:
        if args.replay:
            return replay(args, port)
        return fuzz(args, port, pid, server)
    finally:
        if server:
            server.stop()
            # A kept log lies outside this directory.
            subprocess.run(["rm", "-rf", server.dir], check=False)


if __name__ == "__main__":
    sys.exit(main())
