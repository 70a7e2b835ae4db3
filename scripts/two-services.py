#!/usr/bin/python3
"""Two mail services on one store.

Runs two `qvservice --debug` processes over one store directory, each as if
on a host of its own: a private network namespace (its own loopback, so both
listen on the ports the shared Quorvex.ini names and each has its own control
port) and a private pid file (the store's qvservice.pid is per host).
Everything else -- settings, accounts, mailboxes, Queue, staging -- is the
same directory, as on a shared file system with working flock.

Both services ingest mail over SMTP (half for local accounts, half for a
remote domain that their gateways relay to a sink in their own namespace),
drain the queue, and serve POP3 to clients that read and delete messages
while mail arrives, on both hosts at once and on the same mailboxes. At the
end:
  - every message acknowledged with 250 for a local account was retrieved in
    exactly one committed POP3 session (QUIT +OK) or is still in its mailbox,
    exactly once;
  - every message acknowledged for the remote domain reached a sink exactly
    once and nothing is left in Queue;
  - nothing was delivered that was not acknowledged;
  - every account's settings file still reads whole;
  - no staged file is left behind.

  scripts/two-services.py --bin build/bin [--messages 100] [--seconds 300]

Bounded in time, loopback only (inside the namespaces), stops by itself.
Needs root (unshare, mount --bind). Exit status 0 when every check holds, 1
when one fails, 77 when it cannot run here (not root, no namespaces).
"""
import argparse
import ctypes
import hashlib
import os
import poplib
import random
import re
import shutil
import signal
import smtplib
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)
DOMAIN = "local.test"
USERS = ["u%d" % i for i in range(4)]
PASSWORD = "pw-%s"
SEQ = re.compile(rb"^X-Seq: (\S+)", re.M)


def header_of(lines):
    """The header lines of a message (up to the first empty line), joined."""
    out = []
    for l in lines:
        if not l:
            break
        out.append(l)
    return b"\r\n".join(out)


def enter_net(pid):
    """Moves the calling thread into the network namespace of `pid`."""
    fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def in_net(pid, fn, *args):
    """Runs fn on a new thread inside the network namespace of `pid`."""
    result = {}

    def run():
        enter_net(pid)
        result["value"] = fn(*args)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, result


class Sink(socketserver.ThreadingTCPServer):
    """A small SMTP server recording the X-Seq of every message it takes."""
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, addr, record):
        self.record = record
        super().__init__(addr, SinkHandler)


class SinkHandler(socketserver.StreamRequestHandler):
    def handle(self):
        w = self.wfile.write
        w(b"220 sink\r\n")
        while True:
            line = self.rfile.readline()
            if not line:
                return
            cmd = line[:4].upper()
            if cmd in (b"EHLO", b"HELO"):
                w(b"250 sink\r\n")
            elif cmd == b"DATA":
                w(b"354 go\r\n")
                body = []
                while True:
                    l = self.rfile.readline()
                    if not l or l == b".\r\n":
                        break
                    body.append(l)
                m = SEQ.search(header_of([l.rstrip(b"\r\n") for l in body]))
                self.server.record(m.group(1).decode() if m else "?")
                w(b"250 ok\r\n")
            elif cmd == b"QUIT":
                w(b"221 bye\r\n")
                return
            else:
                w(b"250 ok\r\n")


def write_store(root, bindir):
    for name in os.listdir(bindir):
        if name == "qvservice" or name.startswith("libquorvex.so"):
            src = os.path.join(bindir, name)
            dst = os.path.join(root, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                shutil.copy2(src, dst)
    ini = (
        "SmtpServerBindAddress=0.0.0.0\r\nSmtpServerPort=25\r\n"
        "POP3ServerBindAddress=0.0.0.0\r\nPOP3ServerPort=110\r\n"
        "DefaultDomain=%s\r\nExemptLoopbackFromLimits=True\r\nAuthFailureLimit=0\r\n"
        "MaxConnectionsPerIP=0\r\nConnectionRatePerIP=0\r\nSmtpServerMaxRecipientsNum=0\r\n"
        "SMTPServerNoRelayForeignMail=True\r\n"
        "Gateway_ForwardToMasterSMTP=True\r\nGateway_MasterSMTPServerIPAddress=127.0.0.1\r\n"
        "Gateway_MasterSMTPServerPort=2526\r\nGateway_PollingInterval=1\r\nGateway_StartTls=False\r\n"
        "Gateway_Interval_1=2\r\nGateway_Interval_2=2\r\nGateway_Interval_3=2\r\nGateway_Interval_Other=2\r\n"
        "Gateway_MaxSessionsNum=8\r\n" % DOMAIN)
    with open(os.path.join(root, "Quorvex.ini"), "w") as f:
        f.write(ini)
    d = os.path.join(root, "Domains", DOMAIN)
    os.makedirs(d)
    with open(os.path.join(d, "Domain.ini"), "w") as f:
        f.write("Enabled=True\r\nAllowSMTPSendMail=True\r\nAcceptunknownMail=False\r\n")
    for u in USERS:
        ud = os.path.join(d, "Users", u)
        os.makedirs(os.path.join(ud, "Mail", "Inbox"))
        with open(os.path.join(ud, "User.ini"), "w") as f:
            f.write("Password=%s\r\nSpaceQuota=-1\r\nMailNumQuota=-1\r\n"
                    % hashlib.md5((PASSWORD % u).encode()).hexdigest().upper())
    open(os.path.join(root, "qvservice.pid"), "w").close()


def start_host(root, name, workdir):
    """One 'host': qvservice in its own network and mount namespace."""
    pidfile = os.path.join(workdir, name + ".pid")
    open(pidfile, "w").close()
    log = open(os.path.join(workdir, name + ".out"), "w")
    script = ("ip link set lo up && mount --bind %s %s/qvservice.pid && exec %s/qvservice --debug"
              % (pidfile, root, root))
    return subprocess.Popen(["unshare", "-m", "-n", "--propagation", "private", "sh", "-c", script],
                            stdout=log, stderr=subprocess.STDOUT), log


def wait_listening(proc, logpath, limit=60):
    end = time.time() + limit
    while time.time() < end:
        text = open(logpath).read()
        if "POP3 server: listening" in text:
            return True
        if proc.poll() is not None:
            return False
        time.sleep(0.2)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True, help="folder with qvservice and libquorvex.so")
    ap.add_argument("--messages", type=int, default=100, help="messages each sender thread sends")
    ap.add_argument("--senders", type=int, default=3, help="sender threads per host")
    ap.add_argument("--readers", type=int, default=2, help="POP3 reader threads per host")
    ap.add_argument("--seconds", type=int, default=300, help="limit for the whole run")
    ap.add_argument("--keep", action="store_true", help="keep the store afterwards")
    a = ap.parse_args()
    if os.geteuid() != 0 or subprocess.call(["unshare", "-m", "-n", "true"], stderr=subprocess.DEVNULL) != 0:
        print("skipped: needs root and unshare (network and mount namespaces)")
        return 77
    deadline = time.time() + a.seconds
    work = tempfile.mkdtemp(prefix="qv-two-")
    root = os.path.join(work, "store")
    os.makedirs(root)
    write_store(root, os.path.abspath(a.bin))

    lock = threading.Lock()
    acked = {}         # seq -> "local"/"remote"
    refused = set()    # answered with an error: must not show up
    sunk = []          # seqs received by the sinks
    fetched = []       # (seq, user, host) retrieved in a committed session
    problems = []

    hosts = {}
    for h in ("A", "B"):
        hosts[h] = start_host(root, h, work)
    for h, (p, _) in hosts.items():
        if not wait_listening(p, os.path.join(work, h + ".out")):
            print(open(os.path.join(work, h + ".out")).read())
            print("host %s did not start" % h)
            for p2, _ in hosts.values():
                p2.kill()
            return 1
    pids = {h: p.pid for h, (p, _) in hosts.items()}

    def record_sink(seq):
        with lock:
            sunk.append(seq)

    sinks = []
    for h in hosts:
        def serve():
            s = Sink(("127.0.0.1", 2526), record_sink)
            sinks.append(s)
            s.serve_forever(poll_interval=0.2)
        in_net(pids[h], serve)

    sending = threading.Event()
    sending.set()

    def sender(h, t):
        for i in range(a.messages):
            if time.time() > deadline:
                return
            seq = "%s-%d-%d" % (h, t, i)
            remote = i % 2 == 1
            rcpt = "r%d@far.test" % i if remote else "%s@%s" % (USERS[(t + i) % len(USERS)], DOMAIN)
            body = ("From: u0@%s\r\nTo: %s\r\nSubject: %s\r\nX-Seq: %s\r\n\r\n%s\r\n"
                    % (DOMAIN, rcpt, seq, seq, "line of text\r\n" * random.randint(1, 200)))
            try:
                c = smtplib.SMTP("127.0.0.1", 25, timeout=60)
                c.login("u0@" + DOMAIN, PASSWORD % "u0")
                c.sendmail("u0@" + DOMAIN, [rcpt], body.encode())
                c.quit()
                with lock:
                    acked[seq] = "remote" if remote else "local"
            except smtplib.SMTPResponseException as e:
                with lock:
                    refused.add(seq)
                    problems.append("%s refused: %s %s" % (seq, e.smtp_code, e.smtp_error))
            except Exception as e:  # connection trouble: outcome unknown
                with lock:
                    problems.append("%s unknown: %r" % (seq, e))

    def read_once(user):
        """One POP3 session: retrieve and delete everything, QUIT. Returns the seqs committed."""
        p = poplib.POP3("127.0.0.1", 110, timeout=60)
        try:
            p.user("%s@%s" % (user, DOMAIN))
            p.pass_(PASSWORD % user)
        except poplib.error_proto:
            p.close()  # in use by another session of this host, or refused
            return None
        got = []
        count = len(p.list()[1])
        for n in range(1, count + 1):
            lines = p.retr(n)[1]
            m = SEQ.search(header_of(lines))
            got.append(m.group(1).decode() if m else "?")
            p.dele(n)
        p.quit()  # raises unless +OK: then nothing was committed
        return got

    def reader(h, r):
        rnd = random.Random(r)
        while sending.is_set() and time.time() < deadline:
            user = rnd.choice(USERS)
            try:
                got = read_once(user)
            except Exception as e:
                with lock:
                    problems.append("POP3 %s %s: %r" % (h, user, e))
                continue
            if got:
                with lock:
                    fetched.extend((s, user, h) for s in got)
            time.sleep(0.05)

    threads = []
    for h in hosts:
        for t in range(a.senders):
            threads.append(in_net(pids[h], sender, h, t)[0])
    readers = []
    for h in hosts:
        for r in range(a.readers):
            readers.append(in_net(pids[h], reader, h, hash((h, r)))[0])
    for t in threads:
        t.join(max(1, deadline - time.time()))
    sending.clear()
    for t in readers:
        t.join(max(1, deadline - time.time()))

    # The queue drains; then whatever is left in the mailboxes is read.
    queue = os.path.join(root, "Queue")
    while time.time() < deadline:
        left = [f for f in os.listdir(queue)] if os.path.isdir(queue) else []
        if not left:
            break
        time.sleep(0.5)

    def final_read():
        for user in USERS:
            got = read_once(user)
            if got is None:
                problems.append("final POP3 read of %s failed" % user)
                continue
            with lock:
                fetched.extend((s, user, "A") for s in got)
    t, _ = in_net(pids["A"], final_read)
    t.join(max(1, deadline - time.time()))

    for h, (p, log) in hosts.items():
        p.send_signal(signal.SIGTERM)
    for h, (p, log) in hosts.items():
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()
            problems.append("host %s did not stop on SIGTERM" % h)
        log.close()
    for s in sinks:
        s.shutdown()

    # ---- Checks ----
    failures = []
    counts = {}
    for seq, user, h in fetched:
        counts[seq] = counts.get(seq, 0) + 1
    sink_counts = {}
    for seq in sunk:
        sink_counts[seq] = sink_counts.get(seq, 0) + 1
    locals_ = [s for s, k in acked.items() if k == "local"]
    remotes = [s for s, k in acked.items() if k == "remote"]
    for s in locals_:
        if counts.get(s, 0) == 0:
            failures.append("lost (local): %s" % s)
        elif counts[s] > 1:
            failures.append("retrieved %d times: %s (%s)" % (counts[s], s,
                            ", ".join("%s@%s" % (u, h) for q, u, h in fetched if q == s)))
    for s in remotes:
        if sink_counts.get(s, 0) == 0:
            failures.append("lost (remote): %s" % s)
        elif sink_counts[s] > 1:
            failures.append("relayed %d times: %s" % (sink_counts[s], s))
    for s in set(counts) | set(sink_counts):
        if s not in acked and s in refused:
            failures.append("refused but delivered: %s" % s)
    left = os.listdir(queue) if os.path.isdir(queue) else []
    if left:
        failures.append("left in Queue: %d files" % len(left))
    staging = os.path.join(root, ".staging")
    if os.path.isdir(staging) and os.listdir(staging):
        failures.append("left in staging: %s" % os.listdir(staging))
    for u in USERS:
        text = open(os.path.join(root, "Domains", DOMAIN, "Users", u, "User.ini"), "rb").read()
        digest = hashlib.md5((PASSWORD % u).encode()).hexdigest().upper()
        if ("Password=" + digest).encode() not in text or not text.endswith(b"\r\n"):
            failures.append("settings of %s torn: %r" % (u, text[:200]))
        for line in text.split(b"\r\n")[:-1]:
            if b"=" not in line:
                failures.append("settings of %s: odd line %r" % (u, line))

    print("acknowledged: %d local, %d remote; retrieved %d, relayed %d; other problems: %d"
          % (len(locals_), len(remotes), len(fetched), len(sunk), len(problems)))
    for p in problems[:20]:
        print("  note:", p)
    for f in failures[:50]:
        print("FAIL:", f)
    if len(failures) > 50:
        print("... and %d more" % (len(failures) - 50))
    if not a.keep:
        shutil.rmtree(work, ignore_errors=True)
    else:
        print("store kept in", work)
    print("PASS" if not failures else "FAILED (%d)" % len(failures))
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
