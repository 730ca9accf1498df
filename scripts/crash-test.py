#!/usr/bin/env python3
"""Kills the service in the middle of accepted submissions and checks that nothing accepted is lost.

Starts the program in demo mode on SQLite, posts submissions from several clients (each with an
address of its own behind the loopback proxy), ends the process with SIGKILL (then, in a second
round, with SIGTERM) while they are in flight, and in a third round with SIGTERM while the queue
job is delivering; starts it again on the same data each time and waits until the demo sink holds
the notifications. Every submission answered 200 must reach the sink exactly once, and no mail
may arrive twice.

A fourth round kills the process with SIGKILL right after an SMTP server of its own has answered
250 to a mail's data (the server holds back its answer to QUIT, so the row cannot have been
updated yet): after the restart the mail must arrive again with the first one's Message-ID, and
delivery must resume within seconds of the restart rather than after the lease of the dead
process has run out.

A fifth round runs the service on a PostgreSQL cluster of its own and stops that cluster right
before the SMTP server answers 250, starting it again three seconds later: the process stays up,
records the mail once the database is back, and the mail arrives once, also after further runs
of the queue job.

Usage: crash-test.py PATH-TO-PELORIN
"""
import hashlib
import json
import os
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

BINARY = os.path.abspath(sys.argv[1])
ORIGIN = "http://localhost:4321"
CLIENTS = 6
DELIVERY_WAIT = 90  # seconds: the queue job runs every 15 s after start
RESUME_BOUND = 60  # seconds: generous for "delivery resumed", far below a lease of minutes
ADMIN_PASSWORD = "crash-test-passwort-1"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, data, port, demo=True):
        env = dict(os.environ, LC_ALL="C", LANG="C", PELORIN_PORT=str(port))
        for k in ("PELORIN_DATA", "PELORIN_HOST", "PELORIN_CROWDSEC_URL", "NOTIFY_SOCKET", "LC_MESSAGES"):
            env.pop(k, None)
        self.out = open(os.path.join(data, "service.log"), "ab")
        args = [BINARY] + (["-demo"] if demo else []) + ["-data", data]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.out, env=env)
        self.lines = []
        self.started = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        if not self.started.wait(60):
            raise SystemExit("service did not start:\n" + "".join(self.lines))

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace")
            self.lines.append(line)
            self.out.write(raw)
            if "Vantrel Pelorin started" in line:
                self.started.set()

    def text(self):
        return "".join(self.lines)

    def stop(self, sig):
        self.proc.send_signal(sig)
        code = self.proc.wait(60)
        self.out.close()
        return code


def request(port, method, path, body=None, ip="127.0.0.1", token=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method)
    req.add_header("Origin", ORIGIN)
    if token:
        req.add_header("Authorization", "Bearer " + token)
    req.add_header("X-Forwarded-For", ip)
    if data is not None:
        req.add_header("Content-Type", "application/json")
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


def solve(token, difficulty):
    if difficulty <= 0:
        return ""
    counter = 0
    while True:
        digest = hashlib.sha256(f"{token}:{counter}".encode()).digest()
        bits = 0
        for b in digest:
            if b == 0:
                bits += 8
                continue
            bits += 8 - b.bit_length()
            break
        if bits >= difficulty:
            return str(counter)
        counter += 1


def client(port, site, tag, n, accepted, stop):
    ip = f"198.51.100.{n + 1}"
    i = 0
    while not stop.is_set():
        marker = f"{tag}-c{n}-m{i}"
        i += 1
        try:
            status, body = request(port, "GET", f"/v1/challenge?site={site}", ip=ip)
            if status != 200:
                continue
            ch = json.loads(body)
            sub = {"site": site, "challenge": ch["challenge"],
                   "pow_solution": solve(ch["challenge"], ch.get("pow_difficulty", 0)),
                   "fields": {"name": "Erika Muster", "nachricht": f"Bitte um Rueckruf {marker}"}}
            status, _ = request(port, "POST", "/v1/submit", sub, ip=ip)
            if status == 200:
                accepted.append(marker)
        except OSError:
            # The process went away mid-request: the answer never came, so nothing was promised.
            if stop.is_set():
                return
        if i >= 9:  # stays inside the per-address limit of ten a minute
            return


def mails(folder):
    found = {}
    if not os.path.isdir(folder):
        return found
    for name in os.listdir(folder):
        with open(os.path.join(folder, name), encoding="utf-8", errors="replace") as f:
            for m in re.findall(r"\b(r\d-c\d+-m\d+)\b", f.read()):
                found[m] = found.get(m, 0) + 1
    return found


def stored(data):
    db = sqlite3.connect(os.path.join(data, "gateway.db"))
    try:
        tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type='table'")]
        texts = []
        for t in tables:
            if "submission" in t and "event" in t:
                texts += [str(r) for r in db.execute(f'SELECT * FROM "{t}"')]
        return "\n".join(texts)
    finally:
        db.close()


def round_trip(data, port, tag, sig, mid_delivery=False):
    svc = Service(data, port)
    site = re.search(r"Site key: (\S+)", svc.text()).group(1)
    folder = re.search(r"Mail folder: (.+)", svc.text()).group(1).strip()
    accepted, stop = [], threading.Event()
    threads = [threading.Thread(target=client, args=(port, site, tag, n, accepted, stop))
               for n in range(CLIENTS)]
    for t in threads:
        t.start()
    if mid_delivery:
        # Let the load finish, then end the process while the queue job is delivering.
        for t in threads:
            t.join(60)
        deadline = time.time() + 40
        while "mail sent" not in svc.text() and time.time() < deadline:
            time.sleep(0.001)
    else:
        # Let the load run, then end the process while requests are in flight.
        deadline = time.time() + 20
        while len(accepted) < CLIENTS * 3 and time.time() < deadline:
            time.sleep(0.05)
    svc.stop(sig)
    stop.set()
    for t in threads:
        t.join(30)
    in_flight = CLIENTS * 9 - len(accepted)

    svc = Service(data, port)
    want = set(accepted)
    deadline = time.time() + DELIVERY_WAIT
    while time.time() < deadline:
        got = mails(folder)
        if want <= set(got):
            break
        time.sleep(1)
    time.sleep(2)  # a duplicate would come with the same run
    svc.stop(signal.SIGTERM)

    got = mails(folder)
    rows = stored(data)
    lost = sorted(m for m in want if m not in got)
    # Any mail twice counts, also one whose request got no answer.
    duplicated = sorted(m for m, n in got.items() if n > 1)
    unstored = sorted(m for m in want if m not in rows)
    when = "mid-delivery" if mid_delivery else "mid-load"
    print(f"{signal.Signals(sig).name} {when}: accepted {len(want)}, not answered 200 {in_flight}, "
          f"lost {len(lost)}, duplicated {len(duplicated)}, not stored {len(unstored)}")
    return not lost and not duplicated and not unstored


class Sink:
    """A bare SMTP server on loopback that keeps every message it takes. While `hold` is set it
    answers QUIT not at all and sets `held`: the client has its 250 for the data but cannot
    have recorded the outcome yet. `before_250`, when set, runs before each 250 to a mail's
    data."""

    def __init__(self, hold=True, before_250=None):
        self.messages = []
        self.hold = hold
        self.before_250 = before_250
        self.held = threading.Event()
        self.lock = threading.Lock()
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        f = conn.makefile("rb")
        try:
            conn.sendall(b"220 crash-sink\r\n")
            for raw in f:
                verb = raw.strip().split(b" ")[0].upper()
                if verb == b"DATA":
                    conn.sendall(b"354 go ahead\r\n")
                    lines = []
                    for line in f:
                        if line == b".\r\n":
                            break
                        lines.append(line)
                    with self.lock:
                        self.messages.append(b"".join(lines).decode("utf-8", "replace"))
                    if self.before_250:
                        self.before_250()
                    conn.sendall(b"250 accepted\r\n")
                elif verb == b"QUIT":
                    if self.hold:
                        self.held.set()
                        f.read()  # until the client's end goes away
                        return
                    conn.sendall(b"221 bye\r\n")
                    return
                else:
                    conn.sendall(b"250 ok\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def message_ids(self):
        with self.lock:
            return [m.group(1) for m in
                    (re.search(r"^Message-ID: (\S+)\r?$", msg, re.M) for msg in self.messages) if m]


def submit_through(port, sink):
    """Makes a route to sink and a tenant on it through the admin API of a service started
    without demo data, and submits one form; gives the submit's status."""
    status, body = request(port, "POST", "/api/v1/auth/login",
                           {"username": "admin", "password": ADMIN_PASSWORD})
    token = json.loads(body)["token"]
    status, body = request(port, "POST", "/api/v1/routes",
                           {"name": "sink", "host": "127.0.0.1", "port": sink.port,
                            "tls_mode": "plain", "from_address": "noreply@example.org"},
                           token=token)
    route = json.loads(body)["id"]
    status, body = request(port, "POST", "/api/v1/tenants",
                           {"name": "Crash", "recipient": "inbox@example.org",
                            "origins": [ORIGIN], "route_id": route, "active": True},
                           token=token)
    site = json.loads(body)["site_key"]
    status, body = request(port, "GET", f"/v1/challenge?site={site}")
    ch = json.loads(body)
    status, _ = request(port, "POST", "/v1/submit",
                        {"site": site, "challenge": ch["challenge"],
                         "pow_solution": solve(ch["challenge"], ch.get("pow_difficulty", 0)),
                         "fields": {"nachricht": "Bitte um Rueckruf"}})
    return status


def kill_after_250():
    """SIGKILL between the server's 250 and the row's update: the mail comes again after the
    restart, with the same Message-ID, and without waiting for a long lease to run out."""
    sink = Sink()
    with tempfile.TemporaryDirectory(prefix="pelorin-crash-250-") as data:
        port = free_port()
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"trusted_proxies": ["loopback"], "proxy_header": "X-Forwarded-For",
                       "admin_initial_password": ADMIN_PASSWORD}, f)
        svc = Service(data, port, demo=False)
        status = submit_through(port, sink)
        if status != 200 or not sink.held.wait(DELIVERY_WAIT):
            svc.stop(signal.SIGKILL)
            print("SIGKILL after 250: the mail never reached the sink")
            return False
        svc.stop(signal.SIGKILL)
        first = sink.message_ids()
        sink.hold = False

        restarted = time.time()
        svc = Service(data, port, demo=False)
        deadline = restarted + DELIVERY_WAIT
        while len(sink.message_ids()) < 2 and time.time() < deadline:
            time.sleep(0.2)
        resumed = time.time() - restarted
        time.sleep(2)  # a third copy would come with the same run
        svc.stop(signal.SIGTERM)
        ids = sink.message_ids()
        same = len(first) == 1 and len(ids) == 2 and ids[1] == first[0]
        print(f"SIGKILL after 250: copies {len(ids)}, same Message-ID {same}, "
              f"delivery resumed {resumed:.0f} s after the restart")
        ok = same and resumed <= RESUME_BOUND
        if not ok:
            with open(os.path.join(data, "service.log"), encoding="utf-8", errors="replace") as f:
                print(f.read()[-4000:])
        return ok


PG_BIN = "/usr/lib/postgresql/15/bin"


class Postgres:
    """A throwaway PostgreSQL 15 cluster under root, on 127.0.0.1 and a free port, that the test
    stops and starts (the one the suites share must stay up)."""

    def __init__(self, root):
        self.dir = os.path.join(root, "pg")
        os.mkdir(self.dir)
        os.chmod(root, 0o755)
        self.as_pg = []
        if os.getuid() == 0:
            import pwd
            pw = pwd.getpwnam("postgres")
            os.chown(self.dir, pw.pw_uid, pw.pw_gid)
            self.as_pg = ["runuser", "-u", "postgres", "--"]
        self.port = free_port()
        self.data = os.path.join(self.dir, "data")
        subprocess.run(self.as_pg + [f"{PG_BIN}/initdb", "-D", self.data, "-A", "trust", "-U",
                                     "postgres", "-E", "UTF8", "--locale=C.UTF-8"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.opts = (f"-c listen_addresses=127.0.0.1 -c port={self.port} "
                     f"-c unix_socket_directories={self.dir} -c fsync=off")
        self.start()
        self.dsn = f"host=127.0.0.1 port={self.port} user=postgres dbname=postgres sslmode=disable"

    def ctl(self, *args):
        subprocess.run(self.as_pg + [f"{PG_BIN}/pg_ctl", "-D", self.data] + list(args),
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def start(self):
        self.ctl("-o", self.opts, "-l", os.path.join(self.dir, "server.log"), "-w", "-t", "30",
                 "start")

    def stop(self):
        self.ctl("-m", "fast", "-w", "stop")


def database_restart_after_250():
    """PostgreSQL stopped between the server's 250 and the row's update, and started again three
    seconds later, while the process stays up: the mail arrives once."""
    if not os.access(f"{PG_BIN}/initdb", os.X_OK):
        if os.environ.get("CI") == "true":
            print("database restart after 250: no PostgreSQL 15 server binaries (CI=true: failing)")
            return False
        print("database restart after 250: skipped, no PostgreSQL 15 server binaries")
        return True
    with tempfile.TemporaryDirectory(prefix="pelorin-crash-pg-") as data:
        pg = Postgres(data)
        restarted = threading.Event()

        def restart():
            time.sleep(3)
            pg.start()
            restarted.set()

        def stop_database():
            if len(sink.messages) == 1:
                pg.stop()
                threading.Thread(target=restart, daemon=True).start()

        sink = Sink(hold=False, before_250=stop_database)
        svc = None
        try:
            port = free_port()
            with open(os.path.join(data, "config.json"), "w") as f:
                json.dump({"database_dsn": pg.dsn, "admin_initial_password": ADMIN_PASSWORD}, f)
            svc = Service(data, port, demo=False)
            status = submit_through(port, sink)
            if status != 200 or not restarted.wait(DELIVERY_WAIT):
                print(f"database restart after 250: submit {status}, the mail never reached the sink")
                return False
            # The next run of the queue job, 15 s on, would send the mail again if it were left
            # pending.
            time.sleep(20)
            copies = len(sink.message_ids())
            text = svc.text()
        finally:
            if svc:
                svc.stop(signal.SIGTERM)
            if not restarted.is_set():
                restarted.wait(10)
            try:
                pg.stop()
            except subprocess.CalledProcessError:
                pass
        recorded = "mail sent" in text and "updating queue status failed" not in text
        print(f"database restart after 250: copies {copies}, recorded without an error {recorded}")
        ok = copies == 1 and recorded
        if not ok:
            print(text[-4000:])
        return ok


def main():
    ok = kill_after_250()
    ok &= database_restart_after_250()
    with tempfile.TemporaryDirectory(prefix="pelorin-crash-") as data:
        port = free_port()
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"trusted_proxies": ["loopback"], "proxy_header": "X-Forwarded-For"}, f)
        ok &= round_trip(data, port, "r1", signal.SIGKILL)
        ok &= round_trip(data, port, "r2", signal.SIGTERM)
        ok &= round_trip(data, port, "r3", signal.SIGTERM, mid_delivery=True)
        if not ok:
            with open(os.path.join(data, "service.log"), encoding="utf-8", errors="replace") as f:
                print(f.read()[-4000:])
    print("1 passed, 0 failed" if ok else "0 passed, 1 failed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
