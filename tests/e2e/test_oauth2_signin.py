"""OAuth2 sign-in from Configure's command line: a manual account is switched to OAuth2 with
its local password read from standard input, then signed in through the browser step against
a local authorization server (oauth2-mock-server; curl plays the browser and follows the
redirect to the loopback listener) and by the device code against a scripted token endpoint.
Checks what lands on disk (hash only, secrets in 0600 files) and what the person is shown."""

import http.server
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
HERE = os.path.dirname(os.path.abspath(__file__))


class AuthServer:
    """tests/e2e/oauth2_server.js on a free port."""

    def __init__(self, ttl=3600):
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "oauth2_server.js"), "--ttl",
                                      str(ttl)], stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("the authorization server did not start: %r" % line)
        self.port = int(line.split()[1])

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        peers.stop_process(self.proc)
        self.proc.stdout.close()


class DeviceEndpoint:
    """A token endpoint that answers pending twice, then with tokens; records what came."""

    def __init__(self):
        self.requests = []
        owner = self
        polls = {"n": 0}

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"])).decode()
                owner.requests.append((self.path, body))
                if self.path == "/device":
                    answer = (200, {"device_code": "DC-9", "user_code": "QRST-5678",
                                    "verification_uri": "https://login.example.test/device",
                                    "expires_in": 60, "interval": 0})
                else:
                    polls["n"] += 1
                    answer = ((400, {"error": "authorization_pending"}) if polls["n"] < 3 else
                              (200, {"access_token": "AT", "refresh_token": "RT-device",
                                     "expires_in": 3600, "token_type": "Bearer"}))
                data = json.dumps(answer[1]).encode()
                self.send_response(answer[0])
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


class OAuth2SignIn(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="corvessa-oauth2-")
        self.env = dict(os.environ, CORVESSA_HOME=self.home, CORVESSA_HEADLESS="1",
                        QT_QPA_PLATFORM="offscreen", HOME=self.home)
        r = self.configure("account", "add", "Mail", "--pop-host", "pop.example.test",
                           "--pop-port", "995", "--smtp-host", "smtp.example.test",
                           "--smtp-port", "465", "--address", "me@example.test")
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        import shutil
        shutil.rmtree(self.home, ignore_errors=True)

    def configure(self, *args, stdin=None):
        return subprocess.run([os.path.join(BIN, "Configure")] + list(args), input=stdin,
                              capture_output=True, text=True, env=self.env, timeout=120)

    def ini(self):
        with open(os.path.join(self.home, "FNAccounts.Ini"), encoding="latin-1") as f:
            return f.read()

    def mode(self, name):
        return stat.S_IMODE(os.stat(os.path.join(self.home, name)).st_mode)

    def test_browser_sign_in_with_local_password_from_stdin(self):
        server = AuthServer()
        self.addCleanup(server.stop)
        secret = os.path.join(self.home, "secret.txt")
        with open(secret, "w") as f:
            f.write("client-secret-xyz\n")
        r = self.configure("account", "oauth2", "mail", "--provider", "custom",
                           "--client-id", "corvessa", "--client-secret-file", secret,
                           "--auth-url", server.url("/authorize"),
                           "--token-url", server.url("/token"), "--scope", "mail offline_access",
                           "--local-password-file", "-", stdin="local-pass-123\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn('OAuth2 for "Mail": provider Custom, client id corvessa', r.stdout)
        text = self.ini()
        self.assertIn("Authentication=OAuth2", text)
        self.assertNotIn("local-pass-123", text)
        self.assertNotIn("client-secret-xyz", text)
        self.assertRegex(text, r"Local Password=PBKDF2-SHA256\$\d+\$")
        self.assertEqual(self.mode("OAuth2-1.client"), 0o600)

        # The browser step: Configure prints where it would open the browser, curl goes there
        # and follows the provider's redirect back to Configure's loopback listener.
        proc = subprocess.Popen([os.path.join(BIN, "Configure"), "account", "signin", "Mail"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=self.env)
        try:
            line = proc.stdout.readline()
            url = re.search(r"open: (\S+)\)", line).group(1)
            self.assertIn("code_challenge_method=S256", url)
            browser = subprocess.run(["curl", "-s", "-L", url], capture_output=True, text=True,
                                     timeout=60)
            self.assertIn("Corvessa is signed in", browser.stdout)
            out, err = proc.communicate(timeout=60)
        finally:
            peers.stop_process(proc)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn('signed in "Mail" at Custom', out)
        self.assertEqual(self.mode("OAuth2-1.token"), 0o600)
        with open(os.path.join(self.home, "OAuth2-1.token")) as f:
            token = json.load(f)["refresh_token"]
        for shown in (out, err, line):
            self.assertNotIn(token, shown)
            self.assertNotIn("client-secret-xyz", shown)
        r = self.configure("account", "show", "Mail")
        self.assertIn("sign-in:      OAuth2 (Custom), signed in", r.stdout)

    def test_device_sign_in_shows_the_code_and_polls(self):
        ep = DeviceEndpoint()
        self.addCleanup(ep.stop)
        r = self.configure("account", "oauth2", "Mail", "--provider=custom", "--client-id=cid",
                           "--device-url", ep.url("/device"), "--token-url", ep.url("/token"),
                           "--scope", "pop smtp", "--local-password-file", "-", stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.configure("account", "signin", "Mail", "--device")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("To sign in, open https://login.example.test/device and enter the code "
                      "QRST-5678", r.stdout)
        self.assertEqual([p for p, _ in ep.requests], ["/device", "/token", "/token", "/token"])
        with open(os.path.join(self.home, "OAuth2-1.token")) as f:
            self.assertEqual(json.load(f)["refresh_token"], "RT-device")

    def test_bad_oauth2_settings_are_refused_and_change_nothing(self):
        cases = [
            (["--provider", "yahoo", "--client-id", "c"], "is not one of google"),
            (["--provider", "google"], "--client-id is missing"),
            (["--provider", "google", "--client-id", "c"], "--local-password-file is missing"),
            (["--provider", "custom", "--client-id", "c", "--token-url",
              "http://tokens.example.test/token"], "is not an https address"),
            (["--provider", "google", "--client-id", "c", "--local-password",
              "visible"], "Unknown option"),
        ]
        before = self.ini()
        for args, says in cases:
            r = self.configure("account", "oauth2", "Mail", *args, stdin="")
            self.assertEqual(r.returncode, 2, (args, r.stderr))
            self.assertIn(says, r.stderr)
        self.assertEqual(self.ini(), before)
        r = self.configure("account", "signin", "Mail")
        self.assertEqual(r.returncode, 1)
        self.assertIn("does not sign in with OAuth2", r.stderr)
        r = self.configure("account", "oauth2", "Nobody", "--provider", "google")
        self.assertEqual(r.returncode, 1)
        self.assertIn('No installed account is named "Nobody"', r.stderr)

    def test_google_preset_then_off(self):
        r = self.configure("account", "oauth2", "Mail", "--provider", "google", "--client-id",
                           "123.apps.googleusercontent.com", "--local-password-file", "-",
                           stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = self.ini()
        self.assertIn("OAuth2 Token URL=https://oauth2.googleapis.com/token", text)
        self.assertIn("OAuth2 Scope=https://mail.google.com/", text)
        # Changing the account (here its name) keeps its sign-in settings and secrets.
        with open(os.path.join(self.home, "OAuth2-1.token"), "w") as f:
            f.write('{"refresh_token":"kept"}')
        r = self.configure("account", "change", "Mail", "--name", "Gmail")
        self.assertEqual(r.returncode, 0, r.stderr)
        text = self.ini()
        self.assertIn("[Gmail]", text)
        self.assertIn("OAuth2 Client ID=123.apps.googleusercontent.com", text)
        self.assertTrue(os.path.exists(os.path.join(self.home, "OAuth2-1.token")))
        r = self.configure("account", "oauth2", "Gmail", "off")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Authentication=Password", self.ini())
        # Removing the account removes its secrets.
        r = self.configure("account", "remove", "Gmail")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.home, "OAuth2-1.token")))


class OAuth2Keyring(unittest.TestCase):
    """Where the desktop's secret store runs (GNOME Keyring on a session bus of the test's
    own), the refresh token goes there and no token file is left; removing the account
    removes it from the store."""

    def setUp(self):
        for tool in ("dbus-daemon", "gnome-keyring-daemon", "secret-tool"):
            if not shutil.which(tool):
                self.skipTest(tool + " is not installed")
        self.home = tempfile.mkdtemp(prefix="corvessa-keyring-")
        self.addCleanup(shutil.rmtree, self.home, True)
        runtime = os.path.join(self.home, "run")
        os.makedirs(runtime, mode=0o700)
        base = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=runtime)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork",
                                     "--print-address=1"], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True, env=base)
        self.addCleanup(peers.stop_process, self.bus)
        address = self.bus.stdout.readline().strip()
        self.assertTrue(address, "the session bus did not start")
        self.env = dict(base, DBUS_SESSION_BUS_ADDRESS=address, CORVESSA_HOME=self.home,
                        CORVESSA_HEADLESS="1", QT_QPA_PLATFORM="offscreen")
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock",
                                         "--components=secrets"], stdin=subprocess.PIPE,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        env=self.env)
        self.addCleanup(peers.stop_process, self.keyring)
        self.keyring.stdin.write(b"keyring-pw")
        self.keyring.stdin.close()
        end = time.time() + 30
        while self.secret_tool("store", "--label=probe", "probe", "1", stdin="x").returncode:
            self.assertLess(time.time(), end, "the keyring did not answer")
            time.sleep(0.2)

    def secret_tool(self, *args, stdin=None):
        return subprocess.run(["secret-tool"] + list(args), input=stdin, capture_output=True,
                              text=True, env=self.env, timeout=30)

    def configure(self, *args, stdin=None):
        return subprocess.run([os.path.join(BIN, "Configure")] + list(args), input=stdin,
                              capture_output=True, text=True, env=self.env, timeout=120)

    def test_refresh_token_kept_in_the_secret_store(self):
        ep = DeviceEndpoint()
        self.addCleanup(ep.stop)
        r = self.configure("account", "add", "Mail", "--pop-host", "pop.example.test",
                           "--smtp-host", "smtp.example.test", "--address", "me@example.test")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.configure("account", "oauth2", "Mail", "--provider=custom", "--client-id=cid",
                           "--device-url", ep.url("/device"), "--token-url", ep.url("/token"),
                           "--local-password-file", "-", stdin="pw\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.configure("account", "signin", "Mail", "--device")
        self.assertEqual(r.returncode, 0, r.stderr)
        token_file = os.path.join(self.home, "OAuth2-1.token")
        self.assertFalse(os.path.exists(token_file))
        found = self.secret_tool("lookup", "file", token_file)
        self.assertEqual(found.returncode, 0, found.stderr)
        self.assertEqual(json.loads(found.stdout)["refresh_token"], "RT-device")
        self.assertIn("signed in", self.configure("account", "show", "Mail").stdout)
        r = self.configure("account", "remove", "Mail")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(self.secret_tool("lookup", "file", token_file).returncode, 0)


if __name__ == "__main__":
    peers.main()
