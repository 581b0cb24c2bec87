#!/usr/bin/env python3
"""Writes an accepted push body of exactly 16 MiB in one of three shapes (used by
bench/push_memory.sh and bench/body_memory.sh).

  array  one `set` whose value is an array of about 8.4 million small numbers
  ops    4000 `set` operations (the limit is 5000), each setting its own key to an array of about
         2000 small numbers, so that the document model holds about 8 million values
  keys   one `set` whose value is an object of about 1.29 million short keys (13 bytes a member)

Usage: push_bodies.py SHAPE FILE
"""
import sys

SIZE = 16 << 20
HEAD, TAIL = '{"client_id":"c1","base_rev":0,"ops":[', ']}'


def one_set(start, end, member, count_bytes):
    n = (SIZE - len(HEAD) - len(TAIL) - len(start) - len(end) + 1) // count_bytes
    return start + ",".join(member(i) for i in range(n)) + end


def body(shape):
    if shape == "array":
        return one_set('{"op":"set","path":["big"],"value":[', "]}", lambda i: "7", 2)
    if shape == "keys":
        return one_set('{"op":"set","path":["big"],"value":{', "}}", lambda i: '"k%07d":0' % i, 13)
    if shape == "ops":
        ops = 4000
        per = (SIZE - len(HEAD) - len(TAIL)) // ops
        parts = []
        for i in range(ops):
            start = '{"op":"set","path":["k%d"],"value":[' % i
            n = (per - len(start) - 3) // 2
            parts.append(start + ",".join(["0"] * n) + "]}")
        return ",".join(parts)
    raise SystemExit(f"unknown shape {shape}")


def main():
    shape, path = sys.argv[1], sys.argv[2]
    text = HEAD + body(shape)
    text += " " * (SIZE - len(text) - len(TAIL)) + TAIL
    assert len(text) == SIZE, (shape, len(text))
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
