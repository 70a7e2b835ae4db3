#!/usr/bin/python3
"""Load on one mail service: idle connections, ingest, slow clients, big messages.

Starts `qvservice --debug` on a fresh store in a network namespace of its own
(its own loopback: nothing else on the machine is disturbed and nothing
leaves it) and, one phase after the other:

  idle      opens --idle connections, half SMTP (after EHLO) and half POP3
            (logged in, each to an account of its own, after STAT) and holds
            them (idle timeouts are 300 s); the listener caps are set to fit
            them (SMTPListenerMaxConnections, POP3ListenerMaxConnections);
            counts how many were served and how many turned away, and the
            memory per held connection (PSS)
  ingest    while they are held, --sessions SMTP sessions each send
            --messages messages of --size bytes: messages a second
  slowloris --slow clients trickle one byte every few seconds, in commands and
            in DATA: how long until the service closes each
  big       one message 1000 bytes under the size limit (--big-mb, the
            MessageMaxSize set) and one 1000 bytes over it: the reply each
            gets and the time taken

After each phase the service's memory (RSS and PSS from smaps_rollup), its
open descriptors and its threads are recorded. The results go to stdout and,
as JSON, to --out.

  scripts/load.sh [--idle 10000] [--sessions 20] [--messages 50] [--big-mb 100] ...

Bounded by --seconds; needs root (unshare) and stops by itself.
"""
import argparse
import ctypes
import hashlib
import json
import os
import resource
import shutil
import signal
import smtplib
import socket
import subprocess
import sys
import tempfile
import threading
import time

CLONE_NEWNET = 0x40000000
libc = ctypes.CDLL(None, use_errno=True)


def enter_net(pid):
    fd = os.open("/proc/%d/ns/net" % pid, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
    finally:
        os.close(fd)


def in_net(pid, fn, *args):
    out = {}

    def run():
        enter_net(pid)
        out["value"] = fn(*args)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, out


def usage(pid):
    r = {}
    try:
        for line in open("/proc/%d/smaps_rollup" % pid):
            k, v = line.split(":", 1)
            if k in ("Rss", "Pss"):
                r[k.lower() + "_kb"] = int(v.split()[0])
        r["fds"] = len(os.listdir("/proc/%d/fd" % pid))
        for line in open("/proc/%d/status" % pid):
            if line.startswith("Threads:"):
                r["threads"] = int(line.split()[1])
            if line.startswith("VmHWM:"):
                r["peak_rss_kb"] = int(line.split()[1])
    except OSError:
        pass
    return r


def service_pid(holder):
    """The qvservice process under the unshare holder."""
    for _ in range(100):
        try:
            kids = open("/proc/%d/task/%d/children" % (holder, holder)).read().split()
        except OSError:
            kids = []
        for k in kids:
            try:
                if os.readlink("/proc/%s/exe" % k).endswith("/qvservice"):
                    return int(k)
            except OSError:
                pass
        try:
            if os.readlink("/proc/%d/exe" % holder).endswith("/qvservice"):
                return holder
        except OSError:
            pass
        time.sleep(0.1)
    return holder


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", required=True)
    ap.add_argument("--idle", type=int, default=2000)
    ap.add_argument("--sessions", type=int, default=20)
    ap.add_argument("--messages", type=int, default=50)
    ap.add_argument("--size", type=int, default=5000)
    ap.add_argument("--slow", type=int, default=20)
    ap.add_argument("--big-mb", type=int, default=100)
    ap.add_argument("--seconds", type=int, default=900)
    ap.add_argument("--out", default="")
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("needs root (a network namespace of its own)")
        return 77
    deadline = time.time() + a.seconds
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = min(hard, a.idle + 1000)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, want), hard))
    n_pop = a.idle // 2
    n_smtp = a.idle - n_pop

    work = tempfile.mkdtemp(prefix="qv-load-")
    root = os.path.join(work, "store")
    os.makedirs(root)
    for name in os.listdir(a.bin):
        if name == "qvservice" or name.startswith("libquorvex.so"):
            src = os.path.join(a.bin, name)
            if os.path.islink(src):
                os.symlink(os.readlink(src), os.path.join(root, name))
            else:
                shutil.copy2(src, os.path.join(root, name))
    limit = a.big_mb * 1048576
    with open(os.path.join(root, "Quorvex.ini"), "w") as f:
        f.write("SmtpServerBindAddress=0.0.0.0\r\nSmtpServerPort=25\r\nPOP3ServerBindAddress=0.0.0.0\r\n"
                "POP3ServerPort=110\r\nDefaultDomain=load.test\r\nExemptLoopbackFromLimits=True\r\n"
                "MaxConnectionsPerIP=0\r\nConnectionRatePerIP=0\r\nSmtpServerMaxRecipientsNum=0\r\n"
                "SMTPServiceTimeout=300\r\nPOP3ServiceTimeout=300\r\nMessageMaxSize=%d\r\nPlainTextLogin=2\r\n"
                "AuthFailureLimit=0\r\nSMTPListenerMaxConnections=%d\r\nPOP3ListenerMaxConnections=%d\r\n"
                "SubmissionListenerMaxConnections=100\r\nSMTPSListenerMaxConnections=100\r\n"
                "POP3SListenerMaxConnections=100\r\n"
                % (limit, n_smtp + a.sessions + a.slow + 100, n_pop + 100))
    d = os.path.join(root, "Domains", "load.test")
    os.makedirs(os.path.join(d, "Users", "sink", "Mail", "Inbox"))
    with open(os.path.join(d, "Domain.ini"), "w") as f:
        f.write("Enabled=True\r\nAllowSMTPSendMail=True\r\n")
    digest = hashlib.md5(b"pw").hexdigest().upper()
    with open(os.path.join(d, "Users", "sink", "User.ini"), "w") as f:
        f.write("Password=%s\r\nSpaceQuota=-1\r\nMailNumQuota=-1\r\n" % digest)
    # One account per held POP3 connection (a mailbox serves one session).
    for i in range(n_pop):
        inbox = os.path.join(d, "Users", "p%d" % i, "Mail", "Inbox")
        os.makedirs(inbox)
        with open(os.path.join(d, "Users", "p%d" % i, "User.ini"), "w") as f:
            f.write("Password=%s\r\nAllowPOP3=True\r\nEnabled=True\r\n" % digest)
        with open(os.path.join(inbox, "20260101000000000000000000000000000000000000001"), "w") as f:
            f.write("Subject: held\r\n\r\nx\r\n")

    outfile = open(os.path.join(work, "service.out"), "w")
    # The service raises its own descriptor limit to what the caps need.
    holder = subprocess.Popen(["unshare", "-n", "sh", "-c", "ip link set lo up && exec %s/qvservice --debug" % root],
                              stdout=outfile, stderr=subprocess.STDOUT)
    for _ in range(300):
        if "POP3 server: listening" in open(os.path.join(work, "service.out")).read():
            break
        if holder.poll() is not None:
            print(open(os.path.join(work, "service.out")).read())
            return 1
        time.sleep(0.2)
    pid = service_pid(holder.pid)
    results = {"start": usage(pid)}
    print("started:", results["start"])

    # ---- idle connections ----
    held = []

    held_lock = threading.Lock()

    def line(sock):
        buf = b""
        while not buf.endswith(b"\r\n"):
            chunk = sock.recv(4096)
            if not chunk:
                raise OSError("closed")
            buf += chunk
        return buf

    def open_idle(kinds):
        """Opens the connections in `kinds` (("smtp", i) or ("pop3", i))."""
        got = {"smtp": 0, "pop3": 0, "refused": 0, "failed": 0}
        for kind, i in kinds:
            if time.time() > deadline:
                break
            try:
                s = socket.create_connection(("127.0.0.1", 25 if kind == "smtp" else 110), timeout=30)
                s.settimeout(30)
                first = line(s)
                if kind == "smtp" and first.startswith(b"220"):
                    s.sendall(b"EHLO idle.client\r\n")
                    reply = b""
                    while b"\r\n250 " not in b"\r\n" + reply:
                        chunk = s.recv(4096)
                        if not chunk:
                            raise OSError("closed")
                        reply += chunk
                elif kind == "pop3" and first.startswith(b"+OK"):
                    s.sendall(b"USER p%d@load.test\r\n" % i)
                    line(s)
                    s.sendall(b"PASS pw\r\n")
                    if not line(s).startswith(b"+OK"):
                        raise OSError("login failed")
                    s.sendall(b"STAT\r\n")
                    line(s)
                else:
                    got["refused"] += 1
                    s.close()
                    continue
                got[kind] += 1
                with held_lock:
                    held.append(s)
            except OSError:
                got["failed"] += 1
        return got

    def open_all():
        kinds = [("smtp", i) for i in range(n_smtp)] + [("pop3", i) for i in range(n_pop)]
        parts = [kinds[k::16] for k in range(16)]
        outs = [{} for _ in parts]

        def run(k):
            outs[k] = open_idle(parts[k])
        ts = [threading.Thread(target=run, args=(k,)) for k in range(len(parts))]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        total = {}
        for o in outs:
            for k, v in o.items():
                total[k] = total.get(k, 0) + v
        return total
    t0 = time.time()
    t, out = in_net(pid, open_all)
    t.join(max(1, deadline - time.time()))
    time.sleep(5)  # idle connections give back their stacks after a second
    idle = dict(out.get("value", {}), seconds_to_open=round(time.time() - t0 - 5, 1), **usage(pid))
    if held and "pss_kb" in idle and "pss_kb" in results["start"]:
        idle["pss_per_connection_kb"] = round((idle["pss_kb"] - results["start"]["pss_kb"]) / len(held), 1)
    results["idle"] = idle
    print("idle:", results["idle"])

    # ---- ingest while they are held ----
    body = ("Subject: load\r\n\r\n" + ("x" * 76 + "\r\n") * (a.size // 78 + 1)).encode()
    counts = {"ok": 0, "failed": 0}
    lock = threading.Lock()

    def session():
        try:
            c = smtplib.SMTP("127.0.0.1", 25, timeout=60)
            c.ehlo("load.client")
            for _ in range(a.messages):
                if time.time() > deadline:
                    break
                try:
                    c.sendmail("a@far.test", ["sink@load.test"], body)
                    with lock:
                        counts["ok"] += 1
                except smtplib.SMTPException:
                    with lock:
                        counts["failed"] += 1
            c.quit()
        except (OSError, smtplib.SMTPException):
            with lock:
                counts["failed"] += 1
    t0 = time.time()
    ts = [in_net(pid, session)[0] for _ in range(a.sessions)]
    for t in ts:
        t.join(max(1, deadline - time.time()))
    took = time.time() - t0
    results["ingest"] = dict(counts, seconds=round(took, 2), per_second=round(counts["ok"] / took, 1), **usage(pid))
    print("ingest:", results["ingest"])
    for s in held:
        s.close()
    held.clear()
    time.sleep(1)
    results["after_idle_closed"] = usage(pid)

    # ---- slowloris ----
    def slow(kind):
        try:
            s = socket.create_connection(("127.0.0.1", 25), timeout=5)
            s.recv(200)
            if kind == "data":
                s.sendall(b"HELO slow\r\nMAIL FROM:<a@far.test>\r\nRCPT TO:<sink@load.test>\r\nDATA\r\n")
            t0 = time.time()
            while time.time() < deadline and time.time() - t0 < 300:
                try:
                    s.sendall(b"x")
                    s.settimeout(3)
                    try:
                        if s.recv(4096) == b"":
                            return round(time.time() - t0, 1)
                    except socket.timeout:
                        pass
                except OSError:
                    return round(time.time() - t0, 1)
            return None  # never closed
        except OSError:
            return -1
    ts = [in_net(pid, slow, "command" if i % 2 == 0 else "data") for i in range(a.slow)]
    for t, _ in ts:
        t.join(max(1, deadline - time.time()))
    closed = [o.get("value") for _, o in ts]
    results["slowloris"] = {"closed_after_seconds": closed, **usage(pid)}
    print("slowloris:", results["slowloris"])

    # ---- messages at the size limit ----
    def big(extra):
        # Data of limit + extra bytes (CR LF lines of 1000 bytes).
        head = b"Subject: big\r\n\r\n"
        total = limit + extra
        line = b"y" * 998 + b"\r\n"
        n = (total - len(head)) // len(line)
        msg = head + line * n
        rest = total - len(msg)
        if rest >= 2:
            msg += b"z" * (rest - 2) + b"\r\n"
        t0 = time.time()
        try:
            c = smtplib.SMTP("127.0.0.1", 25, timeout=600)
            c.ehlo("big.client")
            code = 250
            try:
                c.sendmail("a@far.test", ["sink@load.test"], msg)
            except smtplib.SMTPResponseException as e:
                code = e.smtp_code
            c.quit()
        except (OSError, smtplib.SMTPException) as e:
            code = repr(e)
        return {"bytes": len(msg), "reply": code, "seconds": round(time.time() - t0, 1)}
    for name, extra in (("at_limit", -1000), ("over_limit", 1000)):
        t, o = in_net(pid, big, extra)
        t.join(max(1, deadline - time.time()))
        results[name] = dict(o.get("value", {}), **usage(pid))
        print(name + ":", results[name])

    holder.send_signal(signal.SIGTERM)
    try:
        holder.wait(30)
    except subprocess.TimeoutExpired:
        holder.kill()
    outfile.close()
    if a.out:
        with open(a.out, "w") as f:
            json.dump(results, f, indent=1)
    shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
