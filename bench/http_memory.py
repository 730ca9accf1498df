#!/usr/bin/env python3
"""Clients for bench_http_memory: what a client's bytes cost the HTTP server in memory.

  http_memory.py held PORT PID CONNS SHAPE...  per shape, a wave of CONNS connections that send
                                              a header section of that shape and hold back the
                                              body it announces: the service's RSS per held
                                              connection against the bytes each sent, less the
                                              fixed cost (the first shape's), and RSS once the
                                              wave has gone
  http_memory.py bodies PORT PID BODIES PATH KIND...  per kind, BODIES posts of 1 MB JSON
                                              bodies to PATH on CLIENTS connections at once: RSS
                                              after them against RSS before
  http_memory.py wide PORT PID ROUNDS PATH [-H HEADER] KIND...  per kind, CLIENTS clients, each
                                              from its own address, post ROUNDS bodies of 1 MiB
                                              each to PATH (HEADER added, a token say): the
                                              service's peak RSS growth per MiB in flight

Body kinds: nested ([ x 500,000 then ] x 500,000), numbers (a flat array of 1s), objects (a flat
array of empty objects), arrays (a flat array of empty arrays), members (an object of distinct
members).

Shapes: minimal (no extra field: the fixed cost of a connection), big (one field of 64,000
bytes), tiny (16,000 empty fields, 64 kB), fields-100 (100 fields, 62 kB), empty-100 (100 fields,
nearly all empty).
"""
import asyncio
import socket
import sys
import threading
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


MIB = 1 << 20
BODIES = {
    "nested": lambda: b"[" * 500000 + b"]" * 500000,
    "numbers": lambda: b"[" + b",".join([b"1"] * (MIB // 2 - 1)) + b"]",
    "objects": lambda: b"[" + b",".join([b"{}"] * (MIB // 3 - 1)) + b"]",
    "arrays": lambda: b"[" + b",".join([b"[]"] * (MIB // 3 - 1)) + b"]",
    "members": lambda: b"{" + b",".join(b'"%06d":0' % i for i in range(MIB // 11 - 1)) + b"}",
}
# Clients at once: enough that the bodies are parsed on several of the server's threads.
CLIENTS = 8
LOCK = threading.Lock()


def post_all(port, req, count, statuses, peak, pid, address=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=120, source_address=address)
    buf = b""
    for _ in range(count):
        s.sendall(req)
        while b"\r\n\r\n" not in buf:
            buf += s.recv(65536)
        head, _, buf = buf.partition(b"\r\n\r\n")
        status = head.split(b" ")[1].decode()
        with LOCK:
            statuses[status] = statuses.get(status, 0) + 1
        length = 0
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v)
        while len(buf) < length:
            buf += s.recv(65536)
        buf = buf[length:]
        rss = rss_kb(pid)[0]
        with LOCK:
            peak[0] = max(peak[0], rss)
    s.close()


def bodies(port, pid, count, path, kinds):
    for kind in kinds:
        body = BODIES[kind]()
        req = (
            b"POST %s HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" % path.encode()
            + b"Content-Length: %d\r\n\r\n" % len(body)
            + body
        )
        idle = settled_rss(pid, 0.5)
        peak = [idle]
        statuses = {}
        t0 = time.monotonic()
        each = [count // CLIENTS + (i < count % CLIENTS) for i in range(CLIENTS)]
        clients = [
            threading.Thread(target=post_all, args=(port, req, n, statuses, peak, pid)) for n in each
        ]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        took = time.monotonic() - t0
        time.sleep(2.0)
        after = settled_rss(pid, 0.5)
        print(
            f"{count} {kind:7s} bodies of {len(body) / MIB:4.2f} MB to {path}: answers {statuses}  "
            f"{took:5.1f} s  RSS idle {idle / 1024:6.1f} MB  peak {peak[0] / 1024:7.1f} MB  "
            f"after {after / 1024:7.1f} MB  after/idle {after / idle:5.2f} (goal at most 2)",
            flush=True,
        )


def hwm_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def wide(port, pid, rounds, path, header, kinds):
    """The kernel's high-water mark of the service's RSS, reset before each kind, catches the
    peak between two samples too."""
    extra = (header.encode() + b"\r\n") if header else b""
    for kind in kinds:
        body = BODIES[kind]()
        req = (
            b"POST %s HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n" % path.encode()
            + extra
            + b"Content-Length: %d\r\n\r\n" % len(body)
            + body
        )
        idle = settled_rss(pid, 0.5)
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        statuses = {}
        clients = [
            threading.Thread(
                target=post_all, args=(port, req, rounds, statuses, [0], pid, source(i))
            )
            for i in range(CLIENTS)
        ]
        for c in clients:
            c.start()
        for c in clients:
            c.join()
        peak = hwm_kb(pid)
        in_flight = CLIENTS * len(body) / MIB
        growth = (peak - idle) / 1024
        print(
            f"{kind:7s} x{CLIENTS} at once to {path}: answers {statuses}  RSS idle {idle / 1024:6.1f} MB"
            f"  peak {peak / 1024:7.1f} MB  growth {growth:6.1f} MiB for {in_flight:4.1f} MiB in flight:"
            f"  {growth / in_flight:5.2f} per MiB (goal at most 4)",
            flush=True,
        )
        time.sleep(2.0)


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "held":
        asyncio.run(held(int(a[0]), int(a[1]), int(a[2]), a[3:]))
    elif cmd == "bodies":
        bodies(int(a[0]), int(a[1]), int(a[2]), a[3], a[4:])
    elif cmd == "wide":
        header = a[5] if a[4:5] == ["-H"] else None
        wide(int(a[0]), int(a[1]), int(a[2]), a[3], header, a[6:] if header else a[4:])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
