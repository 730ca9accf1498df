#!/usr/bin/env python3
"""Clients for bench_http_attack: what an attacker on the internet does to the HTTP server.

  http_attack.py waves PORT PID WAVES CONNS DECLARE   slow uploads in waves; RSS after each
  http_attack.py burst PORT CONNS PATH                CONNS new connections at once, one request each
  http_attack.py newclient PORT PATH SAMPLES GAP      time for a new client's first answer
  http_attack.py silent-smtp PORTFILE                 an SMTP server that never answers
"""
import asyncio
import os
import socket
import statistics
import sys
import time


def rss_kb(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.strip()
    return int(fields["VmRSS"].split()[0]), int(fields["VmSize"].split()[0])


def source(i):
    # Loopback has a whole /8: spreading the clients keeps them within the ephemeral ports.
    return (f"127.0.{1 + (i // 250) % 250}.{1 + i % 250}", 0)


async def slow_upload(port, i, declare, pieces, piece, gap):
    try:
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=source(i))
    except OSError:
        return False
    try:
        w.write(
            b"POST /v1/submit HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
            + b"Content-Length: %d\r\n\r\n" % declare
        )
        for _ in range(pieces):
            await asyncio.sleep(gap)
            w.write(b"x" * piece)
            await w.drain()
        await asyncio.sleep(gap)
        return True
    except OSError:
        return False
    finally:
        w.transport.abort()


async def waves(port, pid, count, conns, declare):
    base = rss_kb(pid)
    print(f"before      RSS {base[0] / 1024:7.1f} MB  address space {base[1] / 1024:8.1f} MB")
    first = None
    for wave in range(1, count + 1):
        peak = [0, 0]

        async def sample():
            while True:
                r = rss_kb(pid)
                peak[0], peak[1] = max(peak[0], r[0]), max(peak[1], r[1])
                await asyncio.sleep(0.1)

        sampler = asyncio.ensure_future(sample())
        # A quarter of the announced body, in five pieces, then the client goes away.
        ok = await asyncio.gather(
            *(slow_upload(port, i, declare, 5, declare // 20, 0.3) for i in range(conns))
        )
        sampler.cancel()
        await asyncio.sleep(1.5)
        after = rss_kb(pid)
        if first is None:
            first = after[0]
        print(
            f"wave {wave:2d}     RSS {after[0] / 1024:7.1f} MB  peak {peak[0] / 1024:7.1f} MB  "
            f"peak address space {peak[1] / 1024:8.1f} MB  ({sum(ok)}/{conns} uploads)",
            flush=True,
        )
    print(f"RSS after wave {count} / after wave 1: {after[0] / first:.2f} (goal at most 2.00)")


def burst(port, conns, path):
    import selectors

    sel = selectors.DefaultSelector()
    req = f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode()
    start = time.monotonic()
    socks = {}
    for i in range(conns):
        s = socket.socket()
        s.setblocking(False)
        s.bind(source(i))
        s.connect_ex(("127.0.0.1", port))
        socks[s] = b""
        sel.register(s, selectors.EVENT_WRITE)
    done = []
    deadline = start + 60
    while len(done) < conns and time.monotonic() < deadline:
        for key, ev in sel.select(timeout=1):
            s = key.fileobj
            if ev & selectors.EVENT_WRITE:
                try:
                    s.send(req)
                except OSError:
                    sel.unregister(s)
                    done.append(None)
                    continue
                sel.modify(s, selectors.EVENT_READ)
            else:
                try:
                    data = s.recv(4096)
                except OSError:
                    data = b""
                if data:
                    socks[s] += data
                    if b"\r\n\r\n" not in socks[s]:
                        continue
                    done.append(time.monotonic() - start)
                else:
                    done.append(None)
                sel.unregister(s)
    for s in socks:
        s.close()
    times = sorted(t for t in done if t is not None)
    failed = conns - len(times)
    if not times:
        print(f"burst of {conns}: no answers")
        return
    p = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print(
        f"burst of {conns:5d}: all answered after {times[-1]:6.3f} s  "
        f"p50 {p(0.5) * 1000:7.1f} ms  p99 {p(0.99) * 1000:7.1f} ms  ({failed} without answer)"
    )


def newclient(port, path, samples, gap):
    req = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n".encode()
    times = []
    for i in range(samples):
        t0 = time.monotonic()
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=60)
            s.sendall(req)
            buf = b""
            while b"\r\n\r\n" not in buf:
                d = s.recv(4096)
                if not d:
                    break
                buf += d
            s.close()
            times.append(time.monotonic() - t0)
        except OSError:
            times.append(float("inf"))
        time.sleep(gap)
    times.sort()
    print(
        f"{statistics.median(times) * 1000:.1f} {times[-1] * 1000:.1f}"
    )


def silent_smtp(portfile):
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    with open(portfile + ".tmp", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(portfile + ".tmp", portfile)
    held = []
    while True:
        c, _ = srv.accept()
        held.append(c)  # accepted, never greeted


def main():
    cmd = sys.argv[1]
    a = sys.argv[2:]
    if cmd == "waves":
        asyncio.run(waves(int(a[0]), int(a[1]), int(a[2]), int(a[3]), int(a[4])))
    elif cmd == "burst":
        burst(int(a[0]), int(a[1]), a[2])
    elif cmd == "newclient":
        newclient(int(a[0]), a[1], int(a[2]), float(a[3]))
    elif cmd == "silent-smtp":
        silent_smtp(a[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
