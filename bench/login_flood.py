#!/usr/bin/env python3
"""Clients for bench_login_flood.

  login_flood.py flood PORT CLIENTS SECONDS   logins with wrong passwords, each from a new
                                              address and with a new user name; prints counts
  login_flood.py probe PORT USER PASSWORD SECONDS   one login a second from 127.0.0.1; prints
                                              the answers' statuses and times
  login_flood.py mixed PORT CLIENTS SECONDS   one wrong login, then as flood, but every other
                                              request is one that the hash lane answers without
                                              a hash (a login without a password, a new user
                                              with a junk X-API-Key or without credentials);
                                              prints how long the logins that were admitted
                                              waited for their answer
  login_flood.py burst PORT CHEAP LOGINS [PAUSE]
                                              one wrong login, CHEAP such requests one after
                                              another, PAUSE seconds of quiet (default none),
                                              then LOGINS logins with wrong passwords at once,
                                              each from its own address; prints what the burst
                                              got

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


# Requests that the hash lane takes and answers without a hash, each naming a new user so that
# the login windows never refuse them before the lane. (A login with a junk X-API-Key is not one:
# a bad key leaves it anonymous, and it hashes.)
CHEAP = [
    ("/api/v1/auth/login", "", lambda i: {"username": f"cheap{i}"}),
    ("/api/v1/users", "X-API-Key: junk\r\n", lambda i: {"username": f"neu{i}", "password": "x"}),
    ("/api/v1/users", "", lambda i: {"username": f"neu{i}", "password": "not-the-password"}),
]


def cheap_request(i):
    path, extra, doc = CHEAP[i % len(CHEAP)]
    body = json.dumps(doc(i)).encode()
    head = (
        f"POST {path} HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n{extra}"
        f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n"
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


async def clients_until(port, clients, seconds, request_of, answered):
    """Runs clients that each send request_of(i) for a new i on a connection of its own from
    source(i) until the time is up; answered(i, status, seconds taken) is told of each answer,
    with the status "no answer" when none came (None when the connection failed)."""
    next_id = [0]
    deadline = time.monotonic() + seconds

    async def client():
        while time.monotonic() < deadline:
            i = next_id[0]
            next_id[0] += 1
            t0 = time.monotonic()
            try:
                r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source(i), 0))
            except OSError:
                answered(i, None, 0)
                await asyncio.sleep(0.01)
                continue
            try:
                w.write(request_of(i))
                status = status_of(await asyncio.wait_for(r.read(), timeout=120))
            except (OSError, asyncio.TimeoutError):
                status = "no answer"
            finally:
                w.transport.abort()
            answered(i, status, time.monotonic() - t0)

    await asyncio.gather(*(client() for _ in range(clients)))


def counted(c):
    return ", ".join(f"{k}: {v}" for k, v in sorted(c.items(), key=lambda kv: str(kv[0])))


async def flood(port, clients, seconds):
    counts = collections.Counter()

    def answered(_, status, _took):
        counts["connect failed" if status is None else status] += 1

    start = time.monotonic()
    await clients_until(
        port, clients, seconds, lambda i: login_request(f"flood{i}", "not-the-password"), answered
    )
    took = time.monotonic() - start
    total = sum(counts.values())
    print(f"{total} flood logins in {took:.0f} s ({total / took:.0f}/s): {counted(counts)}")


async def measured_login(port, i):
    """One wrong login, so that the lane has measured a hash, as on a server that has served
    logins before (before its first run a lane refuses nothing)."""
    r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source(i), 0))
    w.write(login_request("measured", "not-the-password"))
    await r.read()
    w.transport.abort()


async def mixed(port, clients, seconds):
    await measured_login(port, 1 << 20)
    cheap, logins = collections.Counter(), collections.Counter()
    waits = []  # of the logins that were admitted (answered other than 503)

    def request_of(i):
        return login_request(f"flood{i}", "not-the-password") if i % 2 == 0 else cheap_request(i // 2)

    def answered(i, status, took):
        if status is None:
            return
        if i % 2:
            cheap[status] += 1
            return
        logins[status] += 1
        if status not in (503, "no answer"):
            waits.append(took)

    await clients_until(port, clients, seconds, request_of, answered)
    late = sum(1 for t in waits if t > 4)
    q = statistics.quantiles(waits, n=100) if len(waits) > 1 else waits * 99
    print(f"cheap requests {sum(cheap.values())} ({counted(cheap)}); logins {sum(logins.values())} ({counted(logins)})")
    if waits:
        print(
            f"admitted logins {len(waits)}: answered after 4 s {late} ({100 * late / len(waits):.1f} %); "
            f"p50 {q[49]:.2f} s, p99 {q[98]:.2f} s, worst {max(waits):.2f} s"
        )


async def burst(port, cheap, logins, pause):
    await measured_login(port, cheap + logins)
    for i in range(cheap):
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source(i), 0))
        w.write(cheap_request(i))
        await r.read()
        w.transport.abort()
    await asyncio.sleep(pause)

    async def login(i):
        t0 = time.monotonic()
        r, w = await asyncio.open_connection("127.0.0.1", port, local_addr=(source(cheap + i), 0))
        try:
            w.write(login_request(f"burst{i}", "not-the-password"))
            status = status_of(await asyncio.wait_for(r.read(), timeout=120))
        except (OSError, asyncio.TimeoutError):
            status = "no answer"
        finally:
            w.transport.abort()
        return status, time.monotonic() - t0

    got = await asyncio.gather(*(login(i) for i in range(logins)))
    statuses = collections.Counter(s for s, _ in got)
    admitted = [t for s, t in got if s not in (503, "no answer")]
    slowest = f"{max(admitted):.2f} s" if admitted else "none"
    print(
        f"{cheap} cheap, {pause:.0f} s quiet, then {logins} logins at once: {counted(statuses)}; "
        f"admitted answered after "
        f"3 s: {sum(1 for t in admitted if t > 3)}, after 4 s: {sum(1 for t in admitted if t > 4)}; "
        f"slowest admitted {slowest}"
    )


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
    elif cmd == "burst":
        asyncio.run(burst(int(a[0]), int(a[1]), int(a[2]), float(a[3]) if len(a) > 3 else 0))
    elif cmd == "mixed":
        asyncio.run(mixed(int(a[0]), int(a[1]), float(a[2])))
    elif cmd == "probe":
        probe(int(a[0]), a[1], a[2], float(a[3]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
