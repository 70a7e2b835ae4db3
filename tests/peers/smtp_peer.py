#!/usr/bin/python3
"""A scripted SMTP client on Python's smtplib, for the receiver's tests.

Reads steps from stdin, one per line, fields separated by tabs:
  connect <host> <port> <source address>
  ehlo <name> | helo <name>
  login <user> <password>        (AUTH LOGIN with the user name as initial response)
  plain <user> <password>        (AUTH PLAIN with the initial response)
  starttls                       (STARTTLS without a certificate check, then TLS)
  mail <address> | rcpt <address>
  data <base64 of the message bytes>
  rset | noop | quit
  cmd <raw command line>
Prints one line per step after connect: "<code>\t<text>", the text's line
breaks written as "\\n"; "closed" when the server has closed the connection,
"error\t<text>" for a client-side failure.
"""
import base64
import smtplib
import ssl
import sys


def emit(code, text):
    if isinstance(text, bytes):
        text = text.decode("utf-8", "replace")
    print(f"{code}\t{text}".replace("\r", "\\r").replace("\n", "\\n"), flush=True)


def main():
    client = None
    for raw in sys.stdin.read().splitlines():
        if not raw:
            continue
        op, *args = raw.split("\t")
        try:
            if op == "connect":
                host, port, source = args
                client = smtplib.SMTP(timeout=30, source_address=(source, 0))
                code, text = client.connect(host, int(port))
                client._host = host  # the name STARTTLS hands to the TLS layer
                emit(code, text)
            elif op == "ehlo":
                emit(*client.ehlo(args[0]))
            elif op == "helo":
                emit(*client.helo(args[0]))
            elif op == "login":
                # LOGIN whatever else the server offers (smtplib would pick PLAIN).
                client.user, client.password = args[0], args[1]
                emit(*client.auth("LOGIN", client.auth_login))
            elif op == "plain":
                client.user, client.password = args[0], args[1]
                emit(*client.auth("PLAIN", client.auth_plain))
            elif op == "starttls":
                emit(*client.starttls(context=ssl._create_unverified_context()))
            elif op == "mail":
                emit(*client.mail(args[0]))
            elif op == "rcpt":
                emit(*client.rcpt(args[0]))
            elif op == "data":
                emit(*client.data(base64.b64decode(args[0])))
            elif op == "rset":
                emit(*client.rset())
            elif op == "noop":
                emit(*client.noop())
            elif op == "quit":
                emit(*client.quit())
            elif op == "cmd":
                emit(*client.docmd(args[0]))
            else:
                emit("error", "unknown step " + op)
        except (smtplib.SMTPServerDisconnected, ConnectionResetError, BrokenPipeError):
            print("closed", flush=True)
        except smtplib.SMTPResponseException as e:
            emit(e.smtp_code, e.smtp_error)
        except Exception as e:  # noqa: BLE001 - reported to the test
            emit("error", repr(e))


if __name__ == "__main__":
    main()
