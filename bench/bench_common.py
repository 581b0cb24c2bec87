"""Helpers the benchmark clients share (Python 3 standard library only)."""
import math
import sys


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
