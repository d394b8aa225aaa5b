"""The validation page in a real browser: headless Chromium, driven over the DevTools
protocol, opens a challenge link served by CorvessaService, a person's keystrokes type the
numbers shown, a click on the button submits them; the return-postage mail reaches an SMTP
server (aiosmtpd), and its token validates once for the challenged recipient. The same link
opened again says it has been used."""

import email
import email.policy
import itertools
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

try:
    import websocket  # python3-websocket
except ImportError:  # pragma: no cover - reported as a failure below
    websocket = None

BIN = os.environ.get("CORVESSA_BIN", "")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
ALICE = "alice@example.org"
BOB = "bob@example.net"


class Browser:
    """Chromium without a window, one page, spoken to over its DevTools web socket."""

    def __init__(self, root):
        self.port = peers.free_port()
        self.proc = subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
             "--no-first-run", "--user-data-dir=" + os.path.join(root, "chromium"),
             "--remote-debugging-address=127.0.0.1",
             "--remote-debugging-port=%d" % self.port, "about:blank"],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(root, "chromium.err"), "wb"))
        self.ids = itertools.count(1)
        target = None
        end = time.time() + 60
        while target is None and time.time() < end:
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % self.port,
                                            timeout=5) as r:
                    pages = [t for t in json.load(r) if t.get("type") == "page"]
                target = pages[0] if pages else None
            except OSError:
                time.sleep(0.2)
        if target is None:
            self.close()
            raise RuntimeError("Chromium offered no page to drive")
        self.ws = websocket.create_connection(target["webSocketDebuggerUrl"], timeout=60,
                                              suppress_origin=True)

    def call(self, method, **params):
        ident = next(self.ids)
        self.ws.send(json.dumps({"id": ident, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == ident:
                if "error" in message:
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        return result.get("result", {}).get("value")

    def wait_for(self, expression, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("the page never showed: %s\n%s" % (
            expression, self.evaluate("document.documentElement.outerHTML")))

    def type_text(self, text):
        for ch in text:
            self.call("Input.dispatchKeyEvent", type="keyDown", text=ch, key=ch)
            self.call("Input.dispatchKeyEvent", type="keyUp", key=ch)

    def click(self, selector):
        box = self.evaluate("(() => { const r = document.querySelector(%s)"
                            ".getBoundingClientRect(); return [r.x + r.width / 2, "
                            "r.y + r.height / 2]; })()" % json.dumps(selector))
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box[0], y=box[1], button="left",
                      clickCount=1)

    def close(self):
        try:
            self.ws.close()
        except Exception:
            pass
        peers.stop_process(self.proc)


def validate(port, token, account):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(15)
        s.sendto(("3 VALIDATE %s:%s" % (token, account)).encode(), ("127.0.0.1", port))
        return s.recv(4096).decode().partition(" ")[2]


class ValidationInBrowser(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BIN, "CorvessaService")):
            self.skipTest("CorvessaService is not built")
        self.assertIsNotNone(websocket, "python3-websocket is missing (scripts/install-deps.sh)")
        self.assertTrue(os.path.exists(CHROMIUM), "chromium is missing (scripts/install-deps.sh)")
        self.root = tempfile.mkdtemp(prefix="corvessa-browser-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.postage = peers.SmtpSink(self.root, "postage").start()
        self.addCleanup(self.postage.stop)
        self.service = peers.Service(self.root, BIN, smtp_host="127.0.0.1",
                                     smtp_port=self.postage.port).start()
        self.addCleanup(self.service.stop)
        self.browser = Browser(self.root)
        self.addCleanup(self.browser.close)

    def test_person_types_the_numbers_and_return_postage_arrives(self):
        b = self.browser
        # The link as the challenge mail carries it: addresses as they are, "/Go?&".
        link = "%s/Executables/ChalResp.dll/Go?&recipient=%s&sender=%s" % (
            self.service.web_address, ALICE, BOB)
        b.call("Page.enable")
        b.call("Page.navigate", url=link)
        numbers = b.wait_for("(() => { const n = document.getElementById('numbers');"
                             " return n && document.readyState === 'complete' && "
                             "n.textContent.trim(); })()")
        self.assertRegex(numbers, r"^\d{5}$")
        self.assertIn(BOB, b.evaluate("document.body.innerText"))

        b.click("input[name=answer]")
        b.type_text(numbers)
        self.assertEqual(b.evaluate("document.querySelector('input[name=answer]').value"),
                         numbers)
        b.click("input[type=submit]")
        b.wait_for("document.readyState === 'complete' && "
                   "document.body.innerText.includes('Thank you')")

        mail = self.postage.wait_messages(1)[0]
        msg = email.message_from_bytes(mail, policy=email.policy.compat32)
        self.assertEqual(msg["X-Envelope-To"], ALICE)
        self.assertEqual(msg["X-Envelope-From"], BOB)
        token, _, host = msg["x-QRVReturnPost"].strip().partition(":")
        self.assertEqual(host, "127.0.0.1")
        verify_port = self.service.ports[2]
        self.assertEqual(validate(verify_port, token, "someone@else.example"), "NO")
        self.assertEqual(validate(verify_port, token, ALICE.upper()), "OK")
        self.assertEqual(validate(verify_port, token, ALICE), "NO")  # good once

        # The same link again, with the recipient spelled another way: used.
        b.call("Page.navigate", url=link.replace(ALICE, "Alice@Example.org."))
        b.wait_for("document.readyState === 'complete' && "
                   "document.body.innerText.includes('already been used')")
        self.assertFalse(b.evaluate("!!document.getElementById('numbers')"))
        time.sleep(0.5)
        self.assertEqual(len(self.postage.messages()), 1)


if __name__ == "__main__":
    peers.main()
