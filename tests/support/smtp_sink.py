#!/usr/bin/python3
"""SMTP sink for the tests and benchmarks: listens on 127.0.0.1 (port chosen by the system),
records every accepted message as one JSON line, and can be told to refuse.

    smtp_sink.py --out FILE [--mode-file FILE] [--auth USER:PASSWORD] [--starttls DIR] [--implicit-tls DIR]

Prints "PORT <n>" on standard output once it listens. With --starttls or --implicit-tls it makes a
test CA and a server certificate for 127.0.0.1 in DIR (ca.pem is what clients must trust).
The mode file holds "accept" (the default), "hang" (DATA is not answered for two minutes), or an SMTP reply such as "451 4.3.0 try later" or
"550 5.1.1 no such user" that answers every DATA command until the file changes.
"""
import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import ssl
import subprocess
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def make_certs(directory):
    os.makedirs(directory, exist_ok=True)
    p = lambda name: os.path.join(directory, name)

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zd-revev test CA",
        "-keyout", p("ca.key"), "-out", p("ca.pem"))
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", p("server.key"),
        "-out", p("server.csr"))
    with open(p("ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", p("server.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"), "-CAcreateserial",
        "-days", "2", "-extfile", p("ext.cnf"), "-out", p("server.pem"))
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(p("server.pem"), p("server.key"))
    return ctx


class Recorder:
    def __init__(self, out, mode_file):
        self.out = out
        self.mode_file = mode_file

    def mode(self):
        if not self.mode_file:
            return "accept"
        try:
            with open(self.mode_file) as f:
                return f.read().strip() or "accept"
        except FileNotFoundError:
            return "accept"

    async def handle_DATA(self, server, session, envelope):
        mode = self.mode()
        if mode == "hang":
            # Holds the reply to DATA, so the client is caught in the middle of a delivery.
            await asyncio.sleep(120)
            mode = "451 4.3.0 held too long"
        if mode != "accept":
            return mode
        raw = envelope.original_content or envelope.content
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        body = msg.get_content() if not msg.is_multipart() else None
        record = {
            "mail_from": envelope.mail_from,
            "rcpt_tos": envelope.rcpt_tos,
            "tls": session.ssl is not None or server.transport.get_extra_info("ssl_object") is not None,
            "auth_login": session.auth_data.login.decode() if isinstance(session.auth_data, LoginPassword) else None,
            "headers": [[k, str(v)] for k, v in msg.items()],
            "raw_headers": [[k, v] for k, v in msg.raw_items()],
            "subject": str(msg["Subject"]) if msg["Subject"] is not None else None,
            "body": body,
            "raw": base64.b64encode(raw).decode(),
        }
        with open(self.out, "a", encoding="utf-8") as f:
            f.write(json.dumps(record, ensure_ascii=False) + "\n")
        return "250 2.0.0 OK"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--mode-file")
    ap.add_argument("--auth")
    ap.add_argument("--starttls")
    ap.add_argument("--implicit-tls")
    args = ap.parse_args()

    handler = Recorder(args.out, args.mode_file)
    kwargs = {"hostname": "sink.test", "auth_require_tls": False}
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (isinstance(auth_data, LoginPassword) and auth_data.login.decode() == user
                  and auth_data.password.decode() == password and mechanism == "PLAIN")
            # handled=False: aiosmtpd answers the client (235 or 535) itself.
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

        kwargs.update(auth_required=True, authenticator=authenticator, auth_exclude_mechanism=["LOGIN"])
    server_ssl = None
    if args.starttls:
        kwargs.update(tls_context=make_certs(args.starttls), require_starttls=True)
        if args.auth:
            kwargs["auth_require_tls"] = True
    if args.implicit_tls:
        server_ssl = make_certs(args.implicit_tls)

    async def serve():
        loop = asyncio.get_running_loop()
        srv = await loop.create_server(lambda: SMTP(handler, **kwargs), host="127.0.0.1", port=0, ssl=server_ssl)
        port = srv.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await srv.serve_forever()

    try:
        asyncio.run(serve())
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
