#!/usr/bin/python3
"""Kill -9 the mail service at random moments while it receives and serves
mail, restart it, and prove at the end that nothing acknowledged was lost,
duplicated or torn, and nothing was deleted that a client did not commit.

    scripts/crash-kill.py [--bin build/bin] [--rounds 1000] [--seed N] [--keep] [--gateway]

Each round starts `qvservice --debug` on a private store (a temporary copy of
the programs, so the store is beside them), runs SMTP senders and a POP3 client
that downloads, deletes and commits with QUIT, and kills the service with
SIGKILL after a random delay. Every 250 after DATA and every +OK after QUIT is
recorded. At the end the service is started once more and the mailbox is read
back over POP3 and from the files themselves.

With --gateway, half of the messages go to a remote domain: the gateway
relays them to smtp-sink (postfix's test server, 127.0.0.62:2526), which keeps
every message it takes as a file. After the last start the queue is drained
without kills, and then: every relayed message acknowledged with 250 reached
the sink with the bytes sent, at most twice (a kill between the sink's 250
and the removal of the queue file sends it once more, the one duplicate SMTP
allows), and nothing is left in the queue.

Loopback only (127.0.0.61, the sink 127.0.0.62); stops by itself after the
rounds.
"""
import argparse
import os
import poplib
import random
import re
import shutil
import signal
import smtplib
import subprocess
import sys
import tempfile
import threading
import time

ADDR = "127.0.0.61"
SMTP_PORT = 2625
POP3_PORT = 1210
SINK_ADDR = "127.0.0.62"
SINK_PORT = 2526
REMOTE = "far@remote.test"
TOKEN = re.compile(rb"X-Crash-Token: (ck-[0-9]+-[0-9]+)")


def make_store(bindir, gateway):
    root = tempfile.mkdtemp(prefix="qv-crash-")
    for name in os.listdir(bindir):
        if name in ("qvservice", "qvsetup") or name.startswith("libquorvex.so"):
            src = os.path.join(bindir, name)
            dst = os.path.join(root, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
            else:
                shutil.copy2(src, dst)
    with open(os.path.join(root, "Quorvex.ini"), "wb") as f:
        f.write(("SmtpServerBindAddress=%s\r\nSmtpServerPort=%d\r\n"
                 "POP3ServerBindAddress=%s\r\nPOP3ServerPort=%d\r\n"
                 % (ADDR, SMTP_PORT, ADDR, POP3_PORT)).encode())
        if gateway:
            f.write(("Gateway_ForwardToMasterSMTP=True\r\nGateway_MasterSMTPServerIPAddress=%s\r\n"
                     "Gateway_MasterSMTPServerPort=%d\r\nGateway_StartTls=False\r\n"
                     "Gateway_PollingInterval=1\r\nGateway_Interval_1=1\r\nGateway_Interval_2=1\r\n"
                     "Gateway_Interval_3=1\r\nGateway_Interval_Other=1\r\nGateway_MaxSessionsNum=4\r\n"
                     "ExemptLoopbackFromLimits=True\r\nAuthFailureLimit=0\r\n"
                     "MaxConnectionsPerIP=0\r\nConnectionRatePerIP=0\r\n"
                     % (SINK_ADDR, SINK_PORT)).encode())
    out = subprocess.run([os.path.join(root, "qvsetup")], capture_output=True, text=True, check=True).stdout
    m = re.search(r"its password is: (\S+)", out)
    if not m:
        sys.exit("qvsetup printed no password:\n" + out)
    return root, m.group(1)


def start_service(root):
    p = subprocess.Popen([os.path.join(root, "qvservice"), "--debug"], stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT)
    deadline = time.time() + 20
    seen = b""
    while time.time() < deadline:
        line = p.stdout.readline()
        if not line:
            break
        seen += line
        if b"POP3 server:" in seen and b"SMTP receiver:" in seen:
            # Drain the rest in the background so the pipe never fills.
            threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
            return p
    p.kill()
    sys.exit("the service did not come up:\n" + seen.decode(errors="replace"))


class Ledger:
    def __init__(self):
        self.lock = threading.Lock()
        self.acked = {}          # token -> bytes sent (to the local mailbox)
        self.relayed = {}        # token -> bytes sent (to the remote domain)
        self.deleted = set()     # tokens whose DELE was committed by QUIT +OK
        self.maybe_deleted = set()
        self.counter = 0

    def next_token(self, rnd):
        with self.lock:
            self.counter += 1
            return "ck-%d-%d" % (rnd, self.counter)


def message_bytes(token, size, rng, to="admin@localhost"):
    body_line = ("%s " % token) * 8
    lines = []
    total = 0
    while total < size:
        line = body_line[: rng.randint(20, 76)]
        lines.append(line)
        total += len(line) + 2
    return ("From: sender@example.org\r\nTo: %s\r\nSubject: crash %s\r\n"
            "X-Crash-Token: %s\r\n\r\n%s\r\n" % (to, token, token, "\r\n".join(lines))).encode()


def sender(ledger, rnd, stop, rng, password=None):
    """Sends mail until stopped; with a password (the gateway run) it logs in
    and sends every other message to the remote domain."""
    while not stop.is_set():
        try:
            s = smtplib.SMTP(ADDR, SMTP_PORT, timeout=5)
            if password:
                s.login("admin@localhost", password)
            while not stop.is_set():
                token = ledger.next_token(rnd)
                remote = bool(password) and rng.random() < 0.5
                to = REMOTE if remote else "admin@localhost"
                data = message_bytes(token, rng.choice([600, 5000, 40000, 200000]), rng, to)
                s.sendmail("admin@localhost" if password else "sender@example.org", [to], data)
                with ledger.lock:
                    (ledger.relayed if remote else ledger.acked)[token] = data
        except Exception:
            time.sleep(0.02)


def popper(ledger, password, stop, rng):
    while not stop.is_set():
        try:
            p = poplib.POP3(ADDR, POP3_PORT, timeout=5)
            p.user("admin@localhost")
            p.pass_(password)
            count = len(p.list()[1])
            marked = set()
            # A few messages per session, so that sessions reach QUIT between
            # kills however full the mailbox has grown.
            first = rng.randint(1, max(1, count - 15))
            for i in range(first, min(count, first + 15) + 1):
                if stop.is_set():
                    break
                lines = p.retr(i)[1]
                text = b"\r\n".join(lines)
                m = TOKEN.search(text)
                if m and rng.random() < 0.5:
                    p.dele(i)
                    marked.add(m.group(1).decode())
            with ledger.lock:
                ledger.maybe_deleted |= marked
            p.quit()
            with ledger.lock:
                ledger.deleted |= marked
        except Exception:
            time.sleep(0.02)


def read_mailbox_files(root):
    inbox = os.path.join(root, "Domains", "localhost", "Users", "admin", "Mail", "Inbox")
    found = {}
    torn = []
    for name in sorted(os.listdir(inbox)) if os.path.isdir(inbox) else []:
        with open(os.path.join(inbox, name), "rb") as f:
            data = f.read()
        m = TOKEN.search(data)
        if not m:
            torn.append(name)
            continue
        found.setdefault(m.group(1).decode(), []).append((name, data))
    return found, torn


def start_sink(workdir):
    """smtp-sink keeping each message as a file in workdir/sink."""
    sink = os.path.join(workdir, "sink")
    os.makedirs(sink)
    os.chmod(workdir, 0o755)
    os.chmod(sink, 0o777)  # it runs as nobody
    exe = shutil.which("smtp-sink") or "/usr/sbin/smtp-sink"
    p = subprocess.Popen([exe, "-u", "nobody", "-d", os.path.join(sink, "%H%M%S."),
                          "%s:%d" % (SINK_ADDR, SINK_PORT), "64"],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 10
    while time.time() < deadline:
        try:
            smtplib.SMTP(SINK_ADDR, SINK_PORT, timeout=2).quit()
            return p, sink
        except OSError:
            time.sleep(0.1)
    p.kill()
    sys.exit("smtp-sink did not come up")


def read_sink(sink):
    """token -> list of the message files the sink kept for it."""
    got = {}
    for name in os.listdir(sink):
        with open(os.path.join(sink, name), "rb") as f:
            data = f.read()
        m = TOKEN.search(data)
        got.setdefault(m.group(1).decode() if m else "?", []).append(data)
    return got


def queue_files(root):
    q = os.path.join(root, "Queue")
    return [n for n in os.listdir(q)] if os.path.isdir(q) else []


def check_relayed(ledger, got, problems):
    """Every relayed message acknowledged reached the sink whole, at most
    twice; returns the number sent twice."""
    twice = 0
    for token, sent in ledger.relayed.items():
        copies = got.get(token, [])
        if not copies:
            problems.append("%s: relayed message acknowledged with 250 but never reached the sink" % token)
            continue
        if len(copies) > 2:
            problems.append("%s: relayed %d times" % (token, len(copies)))
        elif len(copies) == 2:
            twice += 1
        # The sink keeps the DATA as it came (CR LF lines, a Received line
        # of the gateway's added in front).
        for c in copies:
            if sent not in c.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"):
                problems.append("%s: relayed bytes differ from the bytes sent" % token)
                break
    for token, copies in got.items():
        if token == "?":
            problems.append("%d sink files without a token" % len(copies))
        elif token not in ledger.relayed and len(copies) > 2:
            problems.append("%s: unacknowledged message relayed %d times" % (token, len(copies)))
    return twice


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default=os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
    ap.add_argument("--rounds", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=int(time.time()))
    ap.add_argument("--keep", action="store_true", help="keep the store afterwards")
    ap.add_argument("--gateway", action="store_true", help="also relay through the gateway to smtp-sink")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    print("seed %d, %d rounds" % (args.seed, args.rounds))

    root, password = make_store(os.path.abspath(args.bin), args.gateway)
    ledger = Ledger()
    sink_proc = sink = None
    if args.gateway:
        sink_proc, sink = start_sink(tempfile.mkdtemp(prefix="qv-crash-sink-"))
    for rnd in range(args.rounds):
        svc = start_service(root)
        stop = threading.Event()
        workers = [threading.Thread(target=sender, args=(ledger, rnd, stop, random.Random(rng.random()),
                                                         password if args.gateway else None))
                   for _ in range(3)]
        workers.append(threading.Thread(target=popper, args=(ledger, password, stop, random.Random(rng.random()))))
        for w in workers:
            w.start()
        # Longer rounds in the gateway run: queue files left by a kill are
        # picked up at the first poll, a second after the start.
        time.sleep(rng.uniform(0.05, 2.5 if args.gateway else 0.8))
        svc.send_signal(signal.SIGKILL)
        svc.wait()
        stop.set()
        for w in workers:
            w.join()
        if rnd % 50 == 0:
            print("round %d: %d acknowledged, %d relayed, %d deletions committed"
                  % (rnd, len(ledger.acked), len(ledger.relayed), len(ledger.deleted)), flush=True)

    # The last start cleans up what the kills left behind.
    svc = start_service(root)
    time.sleep(0.5)
    if args.gateway:  # the queue drains without kills
        deadline = time.time() + 300
        while queue_files(root) and time.time() < deadline:
            time.sleep(0.5)
    svc.send_signal(signal.SIGTERM)
    svc.wait(timeout=30)

    found, torn = read_mailbox_files(root)
    problems = []
    for name in torn:
        problems.append("a message file without its token (torn or foreign): %s" % name)
    for token, sent in ledger.acked.items():
        copies = found.get(token, [])
        if token in ledger.deleted:
            if copies:
                problems.append("%s: deleted by a committed QUIT but still there" % token)
            continue
        if token in ledger.maybe_deleted and not copies:
            continue  # deleted in a session whose QUIT reply was lost to a kill
        if not copies:
            problems.append("%s: acknowledged with 250 but lost" % token)
        elif len(copies) > 1:
            problems.append("%s: stored %d times" % (token, len(copies)))
        elif not copies[0][1].endswith(sent):
            problems.append("%s: stored bytes differ from the bytes sent" % token)
    for token in found:
        if token not in ledger.acked and len(found[token]) > 1:
            problems.append("%s: unacknowledged message stored %d times" % (token, len(found[token])))
    twice = 0
    if args.gateway:
        time.sleep(1)
        sink_proc.terminate()
        sink_proc.wait(timeout=10)
        got = read_sink(sink)
        twice = check_relayed(ledger, got, problems)
        left = queue_files(root)
        if left:
            problems.append("%d files left in the queue" % len(left))
        claims = os.path.join(root, "QueueClaims")
        print("%d relayed and acknowledged, %d sink files, %d sent twice (a kill after the sink's 250), "
              "%d claim files left by kills"
              % (len(ledger.relayed), sum(len(v) for v in got.values()), twice,
                 len(os.listdir(claims)) if os.path.isdir(claims) else 0))
        shutil.rmtree(os.path.dirname(sink), ignore_errors=True)
    staging = os.path.join(root, ".staging")
    left = os.listdir(staging) if os.path.isdir(staging) else []
    if left:
        problems.append("staging not cleaned at start: %d files" % len(left))

    print("%d acknowledged, %d deletions committed, %d messages in the mailbox"
          % (len(ledger.acked), len(ledger.deleted), sum(len(v) for v in found.values())))
    if not args.keep:
        shutil.rmtree(root, ignore_errors=True)
    else:
        print("store kept at", root)
    if problems:
        print("FAILED:")
        for p in problems[:50]:
            print("  " + p)
        sys.exit(1)
    print("OK: nothing lost, duplicated, torn or wrongly deleted")


if __name__ == "__main__":
    main()
