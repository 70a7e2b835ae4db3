"""Pages per second of qvweb: the inbox page of an account with 10,000
messages, the login page, and a static file from the same HTTP library as the
baseline. Keep-alive connections from client threads on loopback.

    python3 bench/bench_web.py --bin build/bin [--messages 10000] [--seconds 5] [--clients 4]

Use a build without sanitizers (build/, RelWithDebInfo). The client is Python:
its own cost caps the static baseline, so read that figure as a lower bound.
"""
import argparse
import http.client
import os
import re
import sys
import threading
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from webfixture import ADDRESS, WebFixture  # noqa: E402


def fill_inbox(root, count):
    inbox = os.path.join(root, "Domains", "bench.test", "Users", "alice", "Mail", "Inbox")
    os.makedirs(inbox, exist_ok=True)
    for i in range(count):
        name = "2026%013d" % i + "%032X" % i
        with open(os.path.join(inbox, name), "w", newline="") as f:
            f.write(f"From: Sender {i % 97} <s{i % 97}@example.test>\r\nTo: alice@bench.test\r\n"
                    f"Subject: Message number {i}\r\nDate: Mon, 1 Jun 2026 10:00:00 +0000\r\n\r\n"
                    + "body line\r\n" * 20)


def session_cookie(response):
    for value in response.msg.get_all("Set-Cookie") or []:
        if value.startswith("QVSESSION="):
            return value.split(";")[0]
    return None


def login(port):
    c = http.client.HTTPConnection(ADDRESS, port, timeout=30)
    c.request("GET", "/login.asp")
    r = c.getresponse()
    page = r.read().decode()
    cookie = session_cookie(r)
    token = re.search(r'name="_csrf" value="([^"]+)"', page).group(1)
    body = urllib.parse.urlencode({"_csrf": token, "user": "alice@bench.test", "password": "pw"})
    c.request("POST", "/login.asp", body, {"Cookie": cookie,
                                          "Content-Type": "application/x-www-form-urlencoded"})
    r = c.getresponse()
    r.read()
    new = session_cookie(r)
    if r.status != 302 or not new:
        raise RuntimeError("login failed: %d" % r.status)
    return new


def measure(port, path, seconds, clients, cookie=None):
    count = [0] * clients
    errors = [0] * clients
    stop = time.monotonic() + seconds

    def worker(k):
        c = http.client.HTTPConnection(ADDRESS, port, timeout=60)
        headers = {"Cookie": cookie} if cookie else {}
        while time.monotonic() < stop:
            c.request("GET", path, headers=headers)
            r = c.getresponse()
            r.read()
            if r.status == 200:
                count[k] += 1
            else:
                errors[k] += 1
        c.close()

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(clients)]
    start = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    return sum(count) / elapsed, sum(errors)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bin", required=True)
    p.add_argument("--site", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
    p.add_argument("--messages", type=int, default=10000)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--clients", type=int, default=4)
    a = p.parse_args()
    fx = WebFixture(a.bin, a.site, port=18068, use_code=False)
    try:
        fx.add_account("bench.test", "alice", "pw")
        fill_inbox(fx.root, a.messages)
        fx.start()
        cookie = login(fx.port)
        print(f"qvweb, {a.clients} keep-alive clients, {a.seconds:g} s each")
        for label, path, ck in (("static file (style.css)", "/style.css", None),
                                ("login page", "/login.asp", None),
                                (f"inbox page, {a.messages} messages", "/mailbox.asp?folder=Inbox", cookie),
                                (f"inbox page 2, sorted by subject", "/mailbox.asp?folder=Inbox&sort=T&page=2", cookie)):
            rate, errors = measure(fx.port, path, a.seconds, a.clients, ck)
            print(f"  {label:40s} {rate:9.1f} pages/s" + (f"  ({errors} errors)" if errors else ""))
    finally:
        fx.cleanup()


if __name__ == "__main__":
    main()
