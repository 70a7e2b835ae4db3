#!/usr/bin/python3
"""An SMTP server on aiosmtpd, for the gateway's delivery tests.

Usage: smtp_sink_peer.py <address> <port> <output dir> [options]
  --auth USER:PASS     require AUTH LOGIN with these credentials (no TLS)
  --rcpt CODE          answer RCPT TO with CODE (e.g. 550, 451)
  --data CODE          answer the end of DATA with CODE
  --slow SECONDS       wait this long before answering the end of DATA
  --greet CODE         no session: answer the greeting with CODE (554)
  --tls CERT:KEY       offer STARTTLS with this certificate chain and key
  --tls-max 1.1       with --tls: speak no TLS version above this one
  --no-esmtp-size      do not offer SIZE
  --options            record the MAIL FROM parameters (MAILOPT lines)
Every accepted message is written to <output dir>/<n>.eml, its envelope to
<n>.env ("MAIL <from>", "RCPT <to>", "HELO <name>", "AUTH <user>",
"MAILOPT <parameter>" and "TLS <version>" lines).
Prints "ready" once it listens; stops on SIGTERM.
"""
import argparse
import asyncio
import os
import signal
import ssl
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword


class Handler:
    def __init__(self, args):
        self.args = args
        self.count = 0
        self.lock = threading.Lock()

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if self.args.rcpt:
            return f"{self.args.rcpt} refused by test"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        if self.args.slow:
            await asyncio.sleep(self.args.slow)
        if self.args.data:
            return f"{self.args.data} refused by test"
        with self.lock:
            self.count += 1
            n = self.count
        base = os.path.join(self.args.out, str(n))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        lines = [f"HELO {session.host_name}", f"MAIL {envelope.mail_from}"]
        lines += [f"RCPT {r}" for r in envelope.rcpt_tos]
        if self.args.options:
            lines += [f"MAILOPT {o}" for o in envelope.mail_options]
        try:
            tls = server.transport.get_extra_info("ssl_object")
            if tls is not None:
                lines.append(f"TLS {tls.version()}")
        except Exception:
            pass
        if session.authenticated:
            lines.append(f"AUTH {session.auth_data.login.decode()}")
        with open(base + ".env", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("address")
    p.add_argument("port", type=int)
    p.add_argument("out")
    p.add_argument("--auth")
    p.add_argument("--rcpt")
    p.add_argument("--data")
    p.add_argument("--slow", type=float, default=0)
    p.add_argument("--greet")
    p.add_argument("--tls")
    p.add_argument("--no-esmtp-size", action="store_true")
    p.add_argument("--tls-max")
    p.add_argument("--options", action="store_true")
    args = p.parse_args()

    kwargs = {}
    if args.auth:
        user, password = args.auth.split(":", 1)

        def authenticator(server, session, envelope, mechanism, auth_data):
            ok = (mechanism == "LOGIN" and isinstance(auth_data, LoginPassword)
                  and auth_data.login.decode() == user and auth_data.password.decode() == password)
            return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)

        kwargs = dict(authenticator=authenticator, auth_require_tls=False, auth_required=True)

    if args.greet:
        # A server that refuses every session at its greeting.
        async def refuse(reader, writer):
            writer.write(f"{args.greet} no service here\r\n".encode())
            await writer.drain()
            writer.close()

        async def run():
            srv = await asyncio.start_server(refuse, args.address, args.port)
            print("ready", flush=True)
            stop = asyncio.Event()
            asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, stop.set)
            async with srv:
                await stop.wait()

        asyncio.run(run())
        return

    if args.tls:
        cert, key = args.tls.split(":", 1)
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        if args.tls_max == "1.1":
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
        kwargs["tls_context"] = ctx
    if args.no_esmtp_size:
        kwargs["data_size_limit"] = None
    controller = Controller(Handler(args), hostname=args.address, port=args.port, **kwargs)
    controller.start()
    print("ready", flush=True)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *a: done.set())
    done.wait()
    controller.stop()


if __name__ == "__main__":
    main()
