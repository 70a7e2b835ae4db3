#!/usr/bin/python3
"""A POP3 client dialogue driven by Python's poplib, for the POP3 server tests.

Usage: pop3_poplib.py HOST PORT OP [OP ...]

Each OP is a word with arguments after colons: user:NAME, pass:WORD (the rest
after the first colon, spaces and colons included; hex:.. gives raw bytes as
hex), stat, list, list:N, uidl, uidl:N, retr:N, top:N:K, dele:N, rset, noop,
quit, close (drop the connection without QUIT).

One output line per OP:
  +OK ... / -ERR ...          the status line (or the error poplib raised)
  retr and top:  STATUS|HEX    HEX is the message as poplib reassembled it,
                              lines joined with CR LF and a final CR LF
  list and uidl: STATUS|a,b,c  the listing lines
  stat:          COUNT SIZE
"""
import poplib
import sys


def text(b):
    return b.decode("latin-1") if isinstance(b, bytes) else str(b)


def main():
    host, port = sys.argv[1], int(sys.argv[2])
    conn = poplib.POP3(host, port, timeout=20)
    print(text(conn.getwelcome()), flush=True)
    for op in sys.argv[3:]:
        name, _, arg = op.partition(":")
        try:
            if name == "user":
                print(text(conn.user(arg)))
            elif name == "pass":
                if arg.startswith("hex:"):
                    word = bytes.fromhex(arg[4:])
                    conn._putline(b"PASS " + word)
                    print(text(conn._getresp()))
                else:
                    print(text(conn.pass_(arg)))
            elif name == "stat":
                count, size = conn.stat()
                print(f"{count} {size}")
            elif name in ("list", "uidl"):
                fn = conn.list if name == "list" else conn.uidl
                r = fn(int(arg)) if arg else fn()
                if isinstance(r, bytes):
                    print(text(r))
                else:
                    print(text(r[0]) + "|" + ",".join(text(x) for x in r[1]))
            elif name in ("retr", "top"):
                if name == "retr":
                    resp, lines, _ = conn.retr(int(arg))
                else:
                    n, k = arg.split(":")
                    resp, lines, _ = conn.top(int(n), int(k))
                body = b"".join(line + b"\r\n" for line in lines)
                print(text(resp) + "|" + body.hex())
            elif name == "dele":
                print(text(conn.dele(int(arg))))
            elif name == "rset":
                print(text(conn.rset()))
            elif name == "noop":
                print(text(conn.noop()))
            elif name == "quit":
                print(text(conn.quit()))
                return
            elif name == "close":
                conn.close()
                print("closed")
                return
            else:
                print("unknown op " + op)
        except poplib.error_proto as e:
            print(text(e.args[0]) if e.args else "-ERR")
        sys.stdout.flush()
    conn.close()


if __name__ == "__main__":
    main()
