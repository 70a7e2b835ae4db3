"""The web-mail site end to end in headless Chromium against qvweb and a fixture
store on loopback: log in with the verification code, send a message with an
attachment to another local account, read it there (and an HTML message with
its remote picture blocked), upload and download a file in network storage,
log out. Screenshots go to the folder given by --shots.

    python3 test_webmail_browser.py --bin <build>/bin --site web --shots <dir>
"""
import argparse
import os
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as EC
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from webfixture import WebFixture  # noqa: E402

ARGS = None

HTML_MESSAGE = (
    "From: Carol <carol@example.test>\r\n"
    "To: bob@example.test\r\n"
    "Subject: HTML newsletter\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<html><body><h1 id=\"headline\">Hello Bob</h1>"
    "<img id=\"tracker\" src=\"http://127.0.0.67:9/pixel.png\" alt=\"remote\">"
    "<script>document.title='scripted'; parent.document.title='pwned';</script>"
    "</body></html>\r\n")


class WebMailBrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.fx = WebFixture(ARGS.bin, ARGS.site, use_code=True)
        cls.fx.add_account("example.test", "alice", "Alice-pw1")
        cls.fx.add_account("example.test", "bob", "Bob-pw2")
        inbox = os.path.join(cls.fx.root, "Domains", "example.test", "Users", "bob", "Mail", "Inbox")
        os.makedirs(inbox, exist_ok=True)
        with open(os.path.join(inbox, "20260101120000000" + "A" * 32), "w", newline="") as f:
            f.write(HTML_MESSAGE)
        cls.fx.start()
        opts = webdriver.ChromeOptions()
        for a in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                  "--window-size=1200,900", "--lang=zh-CN"):
            opts.add_argument(a)
        cls.downloads = tempfile.mkdtemp(prefix="qvweb-dl-")
        opts.add_experimental_option("prefs", {"download.default_directory": cls.downloads})
        cls.driver = webdriver.Chrome(options=opts)
        cls.wait = WebDriverWait(cls.driver, 20)
        os.makedirs(ARGS.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.fx.cleanup()

    def find(self, by, value):
        try:
            return self.wait.until(EC.presence_of_element_located((by, value)))
        except Exception:
            self.shot("failed-" + value)
            print(self.driver.page_source[:4000], file=sys.stderr)
            raise

    def shot(self, name):
        self.driver.save_screenshot(os.path.join(ARGS.shots, name + ".png"))

    def fetch_text(self, url):
        return self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {credentials: 'same-origin'}).then(r => r.text()).then(done, e => done('ERR ' + e));",
            url)

    def login(self, user, password):
        d = self.driver
        d.get(self.fx.url + "login.asp")
        img = self.wait.until(EC.presence_of_element_located((By.ID, "codeimg")))
        self.wait.until(lambda _: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth > 0", img))
        code = self.fetch_text("testcode.asp").strip()
        self.assertRegex(code, r"^[A-Z2-9]{4}$")
        d.find_element(By.ID, "user").send_keys(user)
        d.find_element(By.ID, "password").send_keys(password)
        d.find_element(By.ID, "code").send_keys(code.lower())
        self.shot("01-login-" + user.split("@")[0])
        d.find_element(By.ID, "login").click()
        self.wait.until(EC.presence_of_element_located((By.ID, "folder-title")))

    def logout(self):
        self.driver.find_element(By.ID, "logout").click()
        self.wait.until(EC.presence_of_element_located((By.ID, "login-form")))

    def test_whole_road(self):
        d = self.driver
        # A wrong code is refused.
        d.get(self.fx.url + "login.asp")
        d.find_element(By.ID, "user").send_keys("alice@example.test")
        d.find_element(By.ID, "password").send_keys("Alice-pw1")
        d.find_element(By.ID, "code").send_keys("XXXX")
        d.find_element(By.ID, "login").click()
        self.wait.until(EC.presence_of_element_located((By.CLASS_NAME, "error")))
        self.assertIn("验证码错误", d.page_source)

        # Alice sends Bob a message with an attachment.
        self.login("alice@example.test", "Alice-pw1")
        self.shot("02-inbox-alice")
        d.find_element(By.ID, "nav-compose").click()
        d.find_element(By.ID, "to").send_keys("bob@example.test")
        d.find_element(By.ID, "subject").send_keys("季度报告 Q3")
        d.find_element(By.ID, "body").send_keys("Hi Bob,\nthe report is attached.\n你好!")
        attachment = os.path.join(self.fx.root, "report.txt")
        with open(attachment, "w") as f:
            f.write("revenue,42\n")
        d.find_element(By.ID, "file1").send_keys(attachment)
        self.shot("03-compose")
        d.find_element(By.ID, "send").click()
        self.wait.until(EC.presence_of_element_located((By.ID, "sent")))
        self.shot("04-sent")
        self.logout()

        # Bob reads it.
        self.login("bob@example.test", "Bob-pw2")
        rows = d.find_elements(By.CSS_SELECTOR, "#messages a.subject")
        subjects = [r.text for r in rows]
        self.assertIn("季度报告 Q3", subjects)
        self.assertIn("HTML newsletter", subjects)
        self.shot("05-inbox-bob")
        d.find_element(By.LINK_TEXT, "季度报告 Q3").click()
        body = self.find(By.ID, "text-body")
        self.assertIn("the report is attached.", body.text)
        self.assertIn("你好!", body.text)
        links = d.find_elements(By.CSS_SELECTOR, "#attachments a")
        self.assertEqual([a.text for a in links], ["report.txt"])
        # A text attachment travels with CR LF line ends.
        self.assertEqual(self.fetch_text(links[0].get_attribute("href")), "revenue,42\r\n")
        self.shot("06-read-text")

        # The HTML message: sandboxed frame, remote picture blocked until asked.
        d.find_element(By.ID, "nav-inbox").click()
        d.find_element(By.LINK_TEXT, "HTML newsletter").click()
        if d.find_elements(By.ID, "view-html"):
            d.find_element(By.ID, "view-html").click()
        frame = self.wait.until(EC.presence_of_element_located((By.ID, "html-body")))
        self.assertEqual(frame.get_attribute("sandbox"), "")
        time.sleep(0.5)
        self.assertNotEqual(d.title, "pwned")
        d.switch_to.frame(frame)
        self.assertEqual(d.find_element(By.ID, "headline").text, "Hello Bob")
        # The frame runs no script: the script would have set the title.
        self.assertNotEqual(d.execute_script("return document.title"), "scripted")
        d.switch_to.default_content()
        self.shot("07-read-html-blocked")
        csp = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(r => done(r.headers.get('Content-Security-Policy')));",
            frame.get_attribute("src"))
        self.assertIn("sandbox", csp)
        self.assertIn("img-src data:", csp)
        self.assertNotIn("http:", csp)
        d.find_element(By.ID, "show-images").click()
        frame = self.wait.until(EC.presence_of_element_located((By.ID, "html-body")))
        self.assertIn("images=1", frame.get_attribute("src"))

        # Network storage: make a folder, upload into it, download again.
        d.find_element(By.ID, "nav-storage").click()
        d.find_element(By.ID, "new-folder").send_keys("文档")
        d.find_element(By.ID, "mkdir").click()
        # The page comes back with the new folder: wait for it to be there.
        self.wait.until(EC.element_to_be_clickable((By.LINK_TEXT, "文档"))).click()
        self.assertEqual(d.find_element(By.ID, "ns-path").text, "/文档")
        upload = os.path.join(self.fx.root, "notes 1.txt")
        with open(upload, "wb") as f:
            f.write(b"network storage \x00\x01 bytes")
        d.find_element(By.ID, "ns-file").send_keys(upload)
        d.find_element(By.ID, "upload").click()
        link = self.wait.until(EC.presence_of_element_located((By.LINK_TEXT, "notes 1.txt")))
        stored = os.path.join(self.fx.root, "Domains", "example.test", "Users", "bob", "NetStorage",
                              "文档", "notes 1.txt")
        with open(stored, "rb") as f:
            self.assertEqual(f.read(), b"network storage \x00\x01 bytes")
        self.assertEqual(self.fetch_text(link.get_attribute("href")), "network storage \x00\x01 bytes")
        self.shot("08-storage")
        # A path that leaves the storage is refused.
        self.assertIn("文件夹路径不能含", self.fetch_text("download.asp?path=/../../User.ini") +
                      self.fetch_text("storage.asp?path=/.."))

        # Logout ends the session: the pages send the browser to the login page.
        self.logout()
        d.get(self.fx.url + "mailbox.asp?folder=Inbox")
        self.wait.until(EC.presence_of_element_located((By.ID, "login-form")))
        self.shot("09-logged-out")

    def test_forms_without_token_are_refused(self):
        d = self.driver
        d.get(self.fx.url + "login.asp")
        status = d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch('login.asp', {method: 'POST', headers: {'Content-Type': 'application/x-www-form-urlencoded'},"
            " body: 'user=a%40example.test&password=x'}).then(r => done(r.status));")
        self.assertEqual(status, 403)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    parser.add_argument("--site", required=True)
    parser.add_argument("--shots", default="e2e-screens")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
