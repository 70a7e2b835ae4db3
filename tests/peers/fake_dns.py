#!/usr/bin/python3
"""A scripted DNS server on dnslib, for the gateway's DNS tests.

Usage: fake_dns.py <address> <port> <rules file>
Each rule line: <name> <type> <action> [data...]
  answer <rdata>...   records in the order given; MX rdata is pref:host
  nodata              response code 0, no record
  nxdomain | servfail | refused
  wrongid             a reply whose id differs from the query's
  silence             no reply at all
A query without a rule gets REFUSED. Every query is printed as
"Q <name> <type>" on stdout; "ready" is printed once the socket is bound.
"""
import socket
import sys

from dnslib import A, AAAA, DNSRecord, MX, QTYPE, RCODE, RR


def load(path):
    rules = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                rules[(parts[0].lower().rstrip("."), parts[1].upper())] = (parts[2].lower(), parts[3:])
    return rules


def main():
    address, port, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rules = load(path)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind((address, port))
    print("ready", flush=True)
    while True:
        data, peer = sock.recvfrom(4096)
        try:
            q = DNSRecord.parse(data)
        except Exception:
            continue
        name = str(q.q.qname).rstrip(".").lower()
        qtype = QTYPE[q.q.qtype]
        print(f"Q {name} {qtype}", flush=True)
        action, args = rules.get((name, qtype), ("refused", []))
        if action == "silence":
            continue
        reply = q.reply()
        if action == "answer":
            for item in args:
                if qtype == "MX":
                    pref, host = item.split(":", 1)
                    reply.add_answer(RR(q.q.qname, QTYPE.MX, rdata=MX(host, int(pref)), ttl=60))
                elif qtype == "AAAA":
                    reply.add_answer(RR(q.q.qname, QTYPE.AAAA, rdata=AAAA(item), ttl=60))
                else:
                    reply.add_answer(RR(q.q.qname, QTYPE.A, rdata=A(item), ttl=60))
        elif action == "nxdomain":
            reply.header.rcode = RCODE.NXDOMAIN
        elif action == "servfail":
            reply.header.rcode = RCODE.SERVFAIL
        elif action == "refused":
            reply.header.rcode = RCODE.REFUSED
        elif action == "wrongid":
            reply.header.id = (q.header.id + 1) & 0xFFFF
            reply.add_answer(RR(q.q.qname, QTYPE.A if qtype == "A" else QTYPE.MX,
                                rdata=A("127.0.0.99") if qtype == "A" else MX("wrong.test", 1), ttl=60))
        sock.sendto(reply.pack(), peer)


if __name__ == "__main__":
    main()
