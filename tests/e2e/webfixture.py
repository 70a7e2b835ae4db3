"""A fixture store for the web host: a private copy of qvweb, qvscript and the
library in a temporary folder (the store root), two accounts, the site with a
test-only page that shows the session's verification code, and qvweb started
on a loopback address of its own."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

ADDRESS = "127.0.0.67"


class WebFixture:
    def __init__(self, bin_dir, site_dir, port=18067, use_code=True, extra_ini=""):
        self.root = tempfile.mkdtemp(prefix="qvweb-")
        self.port = port
        self.url = f"http://{ADDRESS}:{port}/"
        for name in os.listdir(bin_dir):
            if name in ("qvweb", "qvscript") or name.startswith("libquorvex.so"):
                src = os.path.join(bin_dir, name)
                dst = os.path.join(self.root, name)
                if os.path.islink(src):
                    os.symlink(os.readlink(src), dst)
                else:
                    shutil.copy2(src, dst)
        shutil.copytree(site_dir, os.path.join(self.root, "web"))
        # Test-only page: the code of the last verification image of the session.
        with open(os.path.join(self.root, "web", "testcode.asp"), "w") as f:
            f.write('<%= Session("VerifyCode") %>')
        with open(os.path.join(self.root, "Quorvex.ini"), "w") as f:
            f.write(f"WebAddress={ADDRESS}\r\nWebPort={port}\r\n"
                    f"UseVerifyCode={'True' if use_code else 'False'}\r\n{extra_ini}")
        self.proc = None

    def script(self, text, *args):
        path = os.path.join(self.root, "fixture.vbs")
        with open(path, "w") as f:
            f.write(text)
        out = subprocess.run([os.path.join(self.root, "qvscript"), path, *args],
                             capture_output=True, text=True, timeout=600)
        if out.returncode != 0:
            raise RuntimeError(out.stdout + out.stderr)
        return out.stdout

    def add_account(self, domain, user, password):
        self.script(
            'Set ds = CreateObject("Quorvex.Domains")\n'
            'If ds.DomainExists(WScript.Arguments(0)) Then\n'
            '  Set d = ds.GetDomain(WScript.Arguments(0))\n'
            'Else\n'
            '  Set d = ds.Add(WScript.Arguments(0))\n'
            'End If\n'
            'Set u = d.Users.Add(WScript.Arguments(1), WScript.Arguments(2), False)\n',
            domain, user, password)

    def start(self):
        env = dict(os.environ)
        env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
        self.proc = subprocess.Popen([os.path.join(self.root, "qvweb")], stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, env=env)
        line = self.proc.stdout.readline()
        if "serving" not in line:
            raise RuntimeError("qvweb did not start: " + line + self.proc.stdout.read())
        for _ in range(50):
            try:
                urllib.request.urlopen(self.url + "style.css", timeout=2).read()
                return line
            except OSError:
                time.sleep(0.1)
        raise RuntimeError("qvweb does not answer")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)
