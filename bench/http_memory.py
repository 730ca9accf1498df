#!/usr/bin/env python3
"""Clients for bench_http_memory: what a client's bytes cost the HTTP server in memory.

  http_memory.py held PORT PID CONNS SHAPE...  per shape, a wave of CONNS connections that send
                                              a header section of that shape and hold back the
                                              body it announces: the service's RSS per held
                                              connection against the bytes each sent, less the
                                              fixed cost (the first shape's), and RSS once the
                                              wave has gone
  http_memory.py nested PORT PID BODIES       BODIES posts of [ x 500,000 then ] x 500,000;
                                              RSS after them against RSS before

Shapes: minimal (no extra field: the fixed cost of a connection), big (one field of 64,000
bytes), tiny (16,000 empty fields, 64 kB), fields-100 (100 fields, 62 kB), empty-100 (100 fields,
nearly all empty).
"""
import asyncio
import socket
import sys
import time

from http_attack import rss_kb, source

HEAD = b"POST /v1/submit HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
# Announced and never sent.
DECLARED = b"Content-Length: 100000\r\n"

# The header section has three fields of its own (Host, Content-Type, Content-Length).
SHAPES = {
    "minimal": b"",
    "big": b"X-Pad: " + b"a" * 64000 + b"\r\n",
    "tiny": b"a:\r\n" * 16000,
    "fields-100": b"".join(b"X-Pad-%02d: " % i + b"a" * 628 + b"\r\n" for i in range(97)),
    "empty-100": b"a:\r\n" * 97,
}


def request(shape):
    return HEAD + SHAPES[shape] + DECLARED + b"\r\n"


def settled_rss(pid, seconds=1.0):
    """The highest RSS over a short while (the server may still be reading)."""
    end = time.monotonic() + seconds
    high = 0
    while time.monotonic() < end:
        high = max(high, rss_kb(pid)[0])
        time.sleep(0.1)
    return high


async def hold(port, i, raw, sent, ended, release):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=source(i))
    except OSError:
        sent.append(1)
        ended.append("connect failed")
        return

    async def watch():
        # An answer before the body came is a refusal, after which the server closes.
        try:
            line = await r.readline()
            ended.append(line.split(b" ")[1].decode() if line.count(b" ") > 1 else "closed")
        except OSError:
            ended.append("reset")

    watcher = None
    try:
        w.write(raw)
        await w.drain()
        watcher = asyncio.ensure_future(watch())
    except OSError:
        ended.append("reset")
    sent.append(1)
    await release.wait()
    if watcher:
        watcher.cancel()
    w.transport.abort()


async def wave(port, pid, conns, shape, fixed, quiet=False):
    """One wave of held connections; returns the RSS per connection in bytes."""
    raw = request(shape)
    idle = settled_rss(pid, 0.5)
    sent, ended = [], []
    release = asyncio.Event()
    t0 = time.monotonic()
    tasks = [asyncio.ensure_future(hold(port, i, raw, sent, ended, release)) for i in range(conns)]
    # Every header section out, then a moment for the server to read it (all within its 15 s
    # read timeout).
    while len(sent) < conns and time.monotonic() - t0 < 8:
        await asyncio.sleep(0.05)
    await asyncio.sleep(1.0)
    loaded = await asyncio.get_running_loop().run_in_executor(None, settled_rss, pid, 1.0)
    held_now = len(sent) - len(ended)
    early = sorted(set(ended))
    release.set()
    await asyncio.gather(*tasks)
    await asyncio.sleep(2.0)
    after = settled_rss(pid, 0.5)
    per = (loaded - idle) * 1024 / conns
    ratio = f"{(per - fixed) / len(raw):6.2f}" if fixed is not None else "     -"
    if quiet:
        return per
    print(
        f"{shape:10s} {len(raw):7d} B sent  {held_now:5d}/{conns} held  "
        f"{per / 1024:7.1f} kB/conn  (per conn - fixed) / sent {ratio}  "
        f"RSS idle {idle / 1024:6.1f} MB, loaded {loaded / 1024:7.1f} MB, after {after / 1024:6.1f} MB"
        + (f"  [ended early: {','.join(early)}]" if early else ""),
        flush=True,
    )
    return per


async def held(port, pid, conns, shapes):
    # A first wave grows what the server keeps for good (its tables, the allocator's caches);
    # then the first shape (minimal) gives the fixed cost of a held connection.
    await wave(port, pid, conns, shapes[0], None, quiet=True)
    fixed = None
    for shape in shapes:
        per = await wave(port, pid, conns, shape, fixed)
        if fixed is None:
            fixed = per


def nested(port, pid, bodies):
    body = b"[" * 500000 + b"]" * 500000
    req = (
        b"POST /v1/submit HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        + b"Content-Length: %d\r\n\r\n" % len(body)
        + body
    )
    idle = settled_rss(pid, 0.5)
    peak = idle
    statuses = {}
    s = socket.create_connection(("127.0.0.1", port), timeout=120)
    buf = b""
    t0 = time.monotonic()
    for _ in range(bodies):
        s.sendall(req)
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, buf = buf.partition(b"\r\n\r\n")
        status = head.split(b" ")[1].decode()
        statuses[status] = statuses.get(status, 0) + 1
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(buf) < length:
            buf += s.recv(65536)
        buf = buf[length:]
        peak = max(peak, rss_kb(pid)[0])
    took = time.monotonic() - t0
    s.close()
    time.sleep(1.0)
    after = settled_rss(pid, 0.5)
    print(
        f"{bodies} nested bodies of 1 MB: answers {statuses}  {took:5.1f} s  "
        f"RSS idle {idle / 1024:6.1f} MB  peak {peak / 1024:7.1f} MB  after {after / 1024:7.1f} MB  "
        f"after/idle {after / idle:5.2f} (goal at most 2)",
        flush=True,
    )


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "held":
        asyncio.run(held(int(a[0]), int(a[1]), int(a[2]), a[3:]))
    elif cmd == "nested":
        nested(int(a[0]), int(a[1]), int(a[2]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
