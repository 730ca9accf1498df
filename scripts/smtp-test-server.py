"""SMTP server for the test suites, on loopback addresses and free ports.

Listeners: plain (AUTH PLAIN allowed without TLS), plain on 127.0.0.2 (a host that is not
loopback by name), plain on ::1 when the machine has IPv6, STARTTLS required, implicit TLS, and
implicit TLS and STARTTLS with a certificate for another host name. Every accepted message is
recorded as one JSON file in <dir>/received (envelope, options, login, the data bytes in
base64); every AUTH attempt as one in <dir>/auth. A recipient whose local part begins with
"reject" is refused with 550. The listeners' addresses are written to <dir>/addresses.env once
all of them listen.

usage: smtp-test-server.py DIR   (DIR holds server.pem/server.key and other.pem/other.key)
"""

import asyncio
import base64
import json
import os
import socket
import ssl
import sys
import uuid

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

DIR = sys.argv[1]
PASSWORD = os.environ["PELORIN_TEST_SMTP_PASSWORD"].encode()


def write_record(kind, record):
    folder = os.path.join(DIR, kind)
    name = uuid.uuid4().hex
    tmp = os.path.join(folder, "." + name)
    with open(tmp, "w") as f:
        json.dump(record, f)
    os.rename(tmp, os.path.join(folder, name + ".json"))


class Handler:
    def __init__(self, listener, implicit):
        self.listener = listener
        self.implicit = implicit

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.lower().startswith("reject"):
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        envelope.rcpt_options.extend(rcpt_options)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        login = None
        if session.authenticated and isinstance(session.auth_data, LoginPassword):
            login = session.auth_data.login.decode("utf-8", "replace")
        write_record("received", {
            "listener": self.listener,
            "tls": self.implicit or session.ssl is not None,
            "mail_from": envelope.mail_from,
            "mail_options": envelope.mail_options,
            "rcpt_tos": envelope.rcpt_tos,
            "rcpt_options": envelope.rcpt_options,
            "login": login,
            "data": base64.b64encode(envelope.original_content).decode(),
        })
        return "250 2.0.0 queued"


def authenticator(listener):
    def check(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword) and auth_data.login.startswith(b"pelorin")
              and auth_data.password == PASSWORD)
        login = auth_data.login.decode("utf-8", "replace") if isinstance(auth_data, LoginPassword) else None
        write_record("auth", {"listener": listener, "mechanism": mechanism, "login": login, "ok": ok})
        if not ok:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=auth_data)
    return check


def tls_context(name):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(DIR, name + ".pem"), os.path.join(DIR, name + ".key"))
    return ctx


def listen(host):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((host, 0))
    sock.listen(64)
    return sock


async def main():
    for kind in ("received", "auth"):
        os.makedirs(os.path.join(DIR, kind), exist_ok=True)
    loop = asyncio.get_running_loop()
    server_tls = tls_context("server")
    other_tls = tls_context("other")
    # name, host, variable, server-socket TLS (implicit), SMTP options
    listeners = [
        ("plain", "127.0.0.1", None, dict(auth_require_tls=False)),
        ("remote", "127.0.0.2", None, dict(auth_require_tls=False)),
        ("plain6", "::1", None, dict(auth_require_tls=False)),
        ("starttls", "127.0.0.1", None, dict(tls_context=server_tls, require_starttls=True)),
        ("implicit", "127.0.0.1", server_tls, dict(auth_require_tls=False)),
        ("wronghost", "127.0.0.1", other_tls, dict(auth_require_tls=False)),
        ("wronghost_starttls", "127.0.0.1", None, dict(tls_context=other_tls, require_starttls=True)),
    ]
    lines, servers = [], []
    for name, host, implicit_tls, options in listeners:
        try:
            sock = listen(host)
        except OSError as e:
            if name == "plain6":  # a machine without IPv6 loopback
                print(f"smtp-test-server: no {host}: {e}", file=sys.stderr)
                continue
            raise

        def factory(name=name, implicit_tls=implicit_tls, options=options):
            return SMTP(Handler(name, implicit_tls is not None), hostname="pelorin-test",
                        enable_SMTPUTF8=True, decode_data=False,
                        authenticator=authenticator(name), loop=loop, **options)

        servers.append(await loop.create_server(factory, sock=sock, ssl=implicit_tls))
        port = sock.getsockname()[1]
        address = f"[{host}]:{port}" if ":" in host else f"{host}:{port}"
        lines.append(f"PELORIN_TEST_SMTP_{name.upper()}={address}")
    tmp = os.path.join(DIR, ".addresses.env")
    with open(tmp, "w") as f:
        f.write("\n".join(lines) + "\n")
    os.rename(tmp, os.path.join(DIR, "addresses.env"))
    await asyncio.Event().wait()


asyncio.run(main())
