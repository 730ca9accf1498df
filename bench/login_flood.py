#!/usr/bin/env python3
"""Clients for bench_login_flood.

  login_flood.py flood PORT CLIENTS SECONDS   logins with wrong passwords, each from a new
                                              address and with a new user name; prints counts
  login_flood.py probe PORT USER PASSWORD SECONDS   one login a second from 127.0.0.1; prints
                                              the answers' statuses and times

Each flood request comes from its own loopback source address (127.x.y.z, never 127.0.0.1),
without a proxy header, on a connection of its own: to the server every attempt is a client
it has never seen, as in a flood from many hosts on the internet.
"""
import asyncio
import collections
import json
import socket
import statistics
import sys
import time


def login_request(user, password, close=True):
    body = json.dumps({"username": user, "password": password}).encode()
    head = (
        "POST /api/v1/auth/login HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
        f"Content-Length: {len(body)}\r\n" + ("Connection: close\r\n" if close else "") + "\r\n"
    )
    return head.encode() + body


def status_of(answer):
    try:
        return int(answer.split(b" ", 2)[1])
    except (IndexError, ValueError):
        return 0


def source(i):
    # 127.1.1.1 onwards; 127.0.0.1 is the admin's.
    return f"127.{1 + (i // 64516) % 254}.{1 + (i // 254) % 254}.{1 + i % 254}"


async def flood(port, clients, seconds):
    counts = collections.Counter()
    next_id = [0]
    deadline = time.monotonic() + seconds

    async def client():
        while time.monotonic() < deadline:
            i = next_id[0]
            next_id[0] += 1
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source(i), 0))
            except OSError:
                counts["connect failed"] += 1
                await asyncio.sleep(0.01)
                continue
            try:
                w.write(login_request(f"flood{i}", "not-the-password"))
                answer = await asyncio.wait_for(r.read(), timeout=120)
                counts[status_of(answer)] += 1
            except (OSError, asyncio.TimeoutError):
                counts["no answer"] += 1
            finally:
                w.transport.abort()

    start = time.monotonic()
    await asyncio.gather(*(client() for _ in range(clients)))
    took = time.monotonic() - start
    total = sum(counts.values())
    parts = ", ".join(f"{k}: {v}" for k, v in sorted(counts.items(), key=lambda kv: str(kv[0])))
    print(f"{total} flood logins in {took:.0f} s ({total / took:.0f}/s): {parts}")


def probe(port, user, password, seconds):
    req = login_request(user, password)
    results = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        tick = time.monotonic()
        t0 = time.monotonic()
        status = 0
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=120)
            s.sendall(req)
            buf = b""
            while True:
                d = s.recv(65536)
                if not d:
                    break
                buf += d
            s.close()
            status = status_of(buf)
        except OSError:
            pass
        results.append((status, time.monotonic() - t0))
        time.sleep(max(0.0, 1.0 - (time.monotonic() - tick)))
    times = [t for _, t in results]
    ok = [t for s, t in results if s == 200]
    statuses = collections.Counter(s for s, _ in results)
    fmt = lambda xs: (
        f"median {statistics.median(xs):6.2f} s, worst {max(xs):6.2f} s" if xs else "none"
    )
    print(
        f"{len(results)} logins, {len(ok)} ok ({', '.join(f'{k}: {v}' for k, v in sorted(statuses.items()))}); "
        f"all answers {fmt(times)}; successful {fmt(ok)}"
    )


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == "flood":
        asyncio.run(flood(int(a[0]), int(a[1]), float(a[2])))
    elif cmd == "probe":
        probe(int(a[0]), a[1], a[2], float(a[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
