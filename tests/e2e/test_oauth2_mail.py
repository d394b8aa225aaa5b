"""A provider that takes only OAuth2 tokens: dovecot's oauth2 passdb validates the bearer
tokens locally with the public key of a local authorization server (oauth2-mock-server made
strict by oauth2_server.js), so a wrong or unsigned token is refused. The account is switched
to OAuth2 and signed in with Configure (curl as the browser); then mail programs with a plain
local login (poplib USER/PASS, curl with SASL PLAIN) read the mailbox through CorvessaClient,
across the expiry of short-lived tokens, and a revoked sign-in gives the clear error."""

import base64
import json
import os
import poplib
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
HERE = os.path.dirname(os.path.abspath(__file__))
LOCAL_PASSWORD = "local-secret-7"
TTL = 6  # seconds an access token lives


def message(n):
    return ("From: sender%d@example.org\r\nTo: johndoe@example.test\r\nSubject: note %d\r\n"
            "Message-ID: <m%d@example.org>\r\n\r\nLine one of %d\r\n" % (n, n, n, n))


class AuthServer:
    def __init__(self, root, ttl):
        self.pem = os.path.join(root, "issuer.pem")
        self.proc = subprocess.Popen(["node", os.path.join(HERE, "oauth2_server.js"), "--ttl",
                                      str(ttl), "--pem", self.pem], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("ready "):
            self.stop()
            raise RuntimeError("the authorization server did not start: %r" % line)
        self.port = int(line.split()[1])
        with open(self.pem + ".kid") as f:
            self.kid = f.read()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def post(self, path, **fields):
        data = urllib.parse.urlencode(fields).encode()
        with urllib.request.urlopen(self.url(path), data, timeout=30) as r:
            body = r.read()
        return json.loads(body) if body else {}

    def stop(self):
        peers.stop_process(self.proc)
        self.proc.stdout.close()


class OAuth2Mail(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BIN, "CorvessaClient")):
            self.skipTest("CorvessaClient is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-oauth2-")
        os.chmod(self.root, 0o755)
        self.auth = AuthServer(self.root, TTL)
        self.dovecot = peers.Dovecot(self.root, user="johndoe", password="unused",
                                     oauth2_key=(self.auth.pem, self.auth.kid))
        for n in range(1, 4):
            self.dovecot.add_message(message(n))
        self.dovecot.start()
        self.service = None
        if os.path.exists(os.path.join(BIN, "CorvessaService")):
            self.service = peers.Service(self.root, BIN).start()
        self.client = peers.Client(self.root, BIN, STANDIN)
        self.sink_dir = os.path.join(self.root, "sink")
        os.makedirs(self.sink_dir)
        self.sink_port = peers.free_port()
        self.sink = None
        self.start_sink("xoauth2")

    def start_sink(self, mechanism):
        """The provider's SMTP server, taking only the one mechanism."""
        peers.stop_process(self.sink)
        self.sink = subprocess.Popen([peers.DEBIAN_PYTHON, os.path.join(HERE, "oauth2_smtp_sink.py"),
                                      self.sink_dir, str(self.sink_port), self.auth.pem,
                                      mechanism])
        peers.wait_for_port(self.sink_port)

    def tearDown(self):
        self.client.stop()
        peers.stop_process(self.sink)
        if self.service:
            self.service.stop()
        self.dovecot.stop()
        self.auth.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def configure(self, *args, stdin=None):
        env = dict(os.environ, CORVESSA_HOME=self.client.home, CORVESSA_HEADLESS="1",
                   QT_QPA_PLATFORM="offscreen", HOME=self.root)
        return subprocess.Popen([os.path.join(BIN, "Configure")] + list(args), env=env,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def set_up_account(self, msg_handling, tls=False, response_messages=0):
        ports = self.service.ports if self.service else peers.free_ports(4)
        # Challenges go to every unknown sender (no header or DNS test holds one back).
        self.client.write_settings(ports, msg_handling, response_messages=response_messages,
                                   extra="ChallengePersonsOnly=0\n")
        self.pop_port, self.smtp_port = self.client.add_account(
            "Mail", "johndoe@example.test", self.dovecot.port, smtp_port=self.sink_port)
        p = self.configure("account", "oauth2", "Mail", "--provider", "custom", "--client-id",
                           "corvessa", "--auth-url", self.auth.url("/authorize"), "--token-url",
                           self.auth.url("/token"), "--scope", "mail", "--local-password-file",
                           "-")
        out, err = p.communicate(LOCAL_PASSWORD + "\n", timeout=60)
        self.assertEqual(p.returncode, 0, err)
        # The browser step, curl following the redirect back to Configure.
        p = self.configure("account", "signin", "Mail")
        try:
            url = re.search(r"open: (\S+)\)", p.stdout.readline()).group(1)
            subprocess.run(["curl", "-s", "-L", "-o", "/dev/null", url], check=True, timeout=60)
            out, err = p.communicate(timeout=60)
        finally:
            peers.stop_process(p)
        self.assertEqual(p.returncode, 0, err)
        if tls:
            self.pops_port, self.smtps_port = peers.free_ports(2)
            p = self.configure("account", "tls", "Mail", "on", "--pop-port", str(self.pops_port),
                               "--smtp-port", str(self.smtps_port))
            out, err = p.communicate(timeout=60)
            self.assertEqual(p.returncode, 0, err)
            self.assertIn("trust the certificate authority " + self.client.path("LocalCA.pem"),
                          out)
        self.client.start(self.pop_port)

    def login(self, password=LOCAL_PASSWORD):
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=60)
        pop.user("johndoe")
        pop.pass_(password)
        return pop

    def provider_bodies(self):
        token = self.auth.post("/token", grant_type="password", username="johndoe",
                               client_id="t")["access_token"]
        pop = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=30)
        try:
            ir = base64.b64encode(("user=johndoe\x01auth=Bearer %s\x01\x01" % token).encode())
            pop._shortcmd("AUTH XOAUTH2 " + ir.decode())
            count = pop.stat()[0]
            return [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
        finally:
            pop.quit()

    def test_plain_local_login_reads_the_mailbox_across_token_expiry(self):
        self.set_up_account(msg_handling=3)  # everything shown, unknown senders marked
        provider = self.provider_bodies()
        self.assertEqual(len(provider), 3)
        want = [b.replace(b"Subject: note", b"Subject: [B] note") for b in provider]
        for round_ in range(2):
            pop = self.login()
            try:
                count, _ = pop.stat()
                got = [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
            finally:
                pop.quit()
            self.assertEqual(got, want, "round %d" % round_)
            if round_ == 0:
                # The token the client holds runs out; the next login must not notice.
                time.sleep(TTL + 1)
        # curl logs in with SASL PLAIN from the CAPA the session offers.
        r = subprocess.run(["curl", "-sS", "-u", "johndoe:" + LOCAL_PASSWORD,
                            "pop3://127.0.0.1:%d/1" % self.pop_port], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.replace(b"\r\n", b"\n").rstrip(b"\n"),
                         want[0].replace(b"\r\n", b"\n").rstrip(b"\n"))
        self.assertEqual(self.provider_bodies(), provider)
        # A wrong local password never reaches the provider.
        with self.assertRaises(poplib.error_proto) as e:
            self.login("guess")
        self.assertIn(b"Wrong password for the Corvessa account Mail", e.exception.args[0])
        for secret in (LOCAL_PASSWORD, "Bearer"):
            self.assertNotIn(secret, self.client.stderr_text())

    def swaks(self, password, *extra):
        return subprocess.run(["swaks", "--server", "127.0.0.1:%d" % self.smtp_port, "--from",
                               "johndoe@example.test", "--to", "friend@example.org",
                               "--auth-user", "johndoe", "--auth-password", password,
                               "--header", "Subject: through oauth2", "--body", "Hello there"]
                              + list(extra), capture_output=True, text=True, timeout=120)

    def sent(self):
        return sorted(n for n in os.listdir(self.sink_dir) if n.endswith(".eml"))

    def test_swaks_sends_through_an_xoauth2_only_server(self):
        self.set_up_account(msg_handling=3)
        for round_, mech in enumerate(("LOGIN", "PLAIN")):
            r = self.swaks(LOCAL_PASSWORD, "--auth", mech)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.client.stderr_text())
            self.assertIn("250-AUTH PLAIN LOGIN", r.stdout.replace("<-  250 AUTH", "<-  250-AUTH"))
            if round_ == 0:
                time.sleep(TTL + 1)  # the next login needs a refreshed token
        names = self.sent()
        self.assertEqual(len(names), 2)
        with open(os.path.join(self.sink_dir, names[0]), "rb") as f:
            data = f.read()
        self.assertTrue(data.startswith(b"X-Auth-User: johndoe\r\n"), data[:200])
        self.assertIn(b"Hello there", data)
        # A wrong local password stops at the client; the provider sees no login.
        r = self.swaks("guess", "--auth", "PLAIN")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("535 5.7.8 Wrong password for the Corvessa account Mail", r.stdout)
        self.assertEqual(len(self.sent()), 2)

    def wait_sent(self, count, timeout=60):
        end = time.time() + timeout
        while time.time() < end and len(self.sent()) < count:
            time.sleep(0.2)
        return self.sent()

    def sent_headers(self, name):
        with open(os.path.join(self.sink_dir, name), "rb") as f:
            head = f.read().split(b"\r\n\r\n", 1)[0].decode(errors="replace")
        return dict(line.split(": ", 1) for line in head.split("\r\n") if ": " in line)

    def test_challenges_go_out_with_the_token(self):
        # Unknown senders are held and challenged; the challenge sender logs in to the
        # XOAUTH2-only server with the account's token, never with a password. The
        # recruiter's option "captured log-in" would have none here: the token stands in.
        peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=1\n")
        self.set_up_account(msg_handling=1, response_messages=2)
        pop = self.login()
        try:
            self.assertEqual(pop.stat()[0], 0)
        finally:
            pop.quit()
        names = self.wait_sent(3)
        self.assertEqual(len(names), 3, self.client.stderr_text())
        got = sorted(self.sent_headers(n)["X-Envelope-To"] for n in names)
        self.assertEqual(got, ["sender%d@example.org" % n for n in (1, 2, 3)])
        for n in names:
            h = self.sent_headers(n)
            self.assertEqual((h["X-Auth-User"], h["X-Auth-Mechanism"]), ("johndoe", "XOAUTH2"))
            self.assertEqual(h["Auto-Submitted"], "auto-replied")
        # The token runs out, and the server refuses the next one besides (revoked early):
        # the sender takes a fresh one each time and the new sender's challenge still goes.
        time.sleep(TTL + 1)
        with open(os.path.join(self.sink_dir, "refuse-next"), "w"):
            pass
        self.dovecot.add_message(message(4))
        pop = self.login()
        try:
            self.assertEqual(pop.stat()[0], 0)
        finally:
            pop.quit()
        names = self.wait_sent(4)
        self.assertEqual(len(names), 4, self.client.stderr_text())
        self.assertEqual(self.sent_headers(names[-1])["X-Envelope-To"], "sender4@example.org")
        self.assertFalse(os.path.exists(os.path.join(self.sink_dir, "refuse-next")))
        self.assertNotIn("sign in again", self.client.stderr_text())
        # Refused again with the fresh token: the tray says what to do, nothing is recorded,
        # and the next check challenges the sender after all.
        with open(os.path.join(self.sink_dir, "refuse-next"), "w") as f:
            f.write("2")
        self.dovecot.add_message(message(5))
        for round_ in range(2):
            pop = self.login()
            try:
                self.assertEqual(pop.stat()[0], 0)
            finally:
                pop.quit()
            if round_ == 0:
                self.assertTrue(self.wait_for_text(r"tray: Account Mail: the provider refused "
                                                   r"the sign-in; sign in again"),
                                self.client.stderr_text())
                self.assertEqual(len(self.sent()), 4)
        names = self.wait_sent(5)
        self.assertEqual(len(names), 5, self.client.stderr_text())
        self.assertEqual(self.sent_headers(names[-1])["X-Envelope-To"], "sender5@example.org")
        self.assertNotIn("Bearer", self.client.stderr_text())

    def wait_for_text(self, pattern, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            if re.search(pattern, self.client.stderr_text()):
                return True
            time.sleep(0.2)
        return False

    def test_oauthbearer_where_the_provider_lists_only_that(self):
        # Both servers take tokens only by OAUTHBEARER (RFC 7628): the POP3 session learns it
        # from the provider's CAPA, the relay from the EHLO reply, the challenge sender from
        # its own EHLO; the mail programs still log in with the local password.
        self.dovecot.stop()
        self.dovecot.oauth2_mechanisms = "oauthbearer"
        self.dovecot.start()
        self.start_sink("oauthbearer")
        self.set_up_account(msg_handling=1, response_messages=2)
        pop = self.login()
        try:
            self.assertEqual(pop.stat()[0], 0)  # all three held: nobody is known
        finally:
            pop.quit()
        names = self.wait_sent(3)
        self.assertEqual(len(names), 3, self.client.stderr_text())
        for n in names:
            self.assertEqual(self.sent_headers(n)["X-Auth-Mechanism"], "OAUTHBEARER")
        r = self.swaks(LOCAL_PASSWORD, "--auth", "PLAIN")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.client.stderr_text())
        names = self.sent()
        self.assertEqual(len(names), 4)
        mail = self.sent_headers(names[-1])
        self.assertEqual((mail["X-Auth-User"], mail["X-Auth-Mechanism"]),
                         ("johndoe", "OAUTHBEARER"))
        self.assertEqual(mail["Subject"], "through oauth2")
        logins = [l for l in self.dovecot.log_text().splitlines() if "Login: user=<johndoe>" in l]
        self.assertTrue(logins, self.dovecot.log_text())
        for line in logins:
            self.assertIn("method=OAUTHBEARER", line)
        # A token the provider refuses (OAUTHBEARER's error challenge answered with ^A) is
        # taken again fresh, and the mail program notices nothing.
        with open(os.path.join(self.sink_dir, "refuse-next"), "w"):
            pass
        r = self.swaks(LOCAL_PASSWORD, "--auth", "LOGIN")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr + self.client.stderr_text())
        self.assertEqual(len(self.sent()), 5)
        self.assertNotIn("Bearer", self.client.stderr_text())

    def test_device_code_sign_in_shown_in_the_tray(self):
        # An account that was never signed in, on a machine without a display, at a provider
        # with the device-code flow: the mail program's login is refused with the clear
        # error, and the client has Configure run the sign-in by code; the code and the
        # address go to the tray, and the token Configure stores is there for the next login.
        from test_oauth2_signin import DeviceEndpoint
        ep = DeviceEndpoint()
        self.addCleanup(ep.stop)
        os.remove(os.path.join(self.client.folder, "Configure"))
        os.symlink(os.path.join(BIN, "Configure"), os.path.join(self.client.folder, "Configure"))
        ports = self.service.ports if self.service else peers.free_ports(4)
        self.client.write_settings(ports, 3, response_messages=0)
        self.pop_port, self.smtp_port = self.client.add_account(
            "Mail", "johndoe@example.test", self.dovecot.port, smtp_port=self.sink_port)
        p = self.configure("account", "oauth2", "Mail", "--provider", "custom", "--client-id",
                           "cid", "--device-url", ep.url("/device"), "--token-url",
                           ep.url("/token"), "--scope", "mail", "--local-password-file", "-")
        out, err = p.communicate(LOCAL_PASSWORD + "\n", timeout=60)
        self.assertEqual(p.returncode, 0, err)
        self.client.start(self.pop_port)
        with self.assertRaises(poplib.error_proto) as e:
            self.login()
        self.assertIn(b"Account Mail: the provider refused the sign-in; sign in again",
                      e.exception.args[0])
        self.assertTrue(self.wait_for_text(
            r"tray: Account Mail: To sign in, open https://login\.example\.test/device and "
            r"enter the code QRST-5678\n"), self.client.stderr_text())
        self.assertIn("tray: Sign in Mail: code QRST-5678\n", self.client.stderr_text())
        self.assertTrue(self.wait_for_text(r"tray: Account Mail is signed in\n"),
                        self.client.stderr_text())
        with open(self.client.path("OAuth2-1.token")) as f:
            self.assertEqual(json.load(f)["refresh_token"], "RT-device")
        # The next login takes up the stored sign-in (this endpoint's tokens are no JWTs,
        # so dovecot refuses them: no new sign-in by code is started for that).
        with self.assertRaises(poplib.error_proto):
            self.login()
        self.assertIn("grant_type=refresh_token&refresh_token=RT-device",
                      [b for p, b in ep.requests if p == "/token"][-1])
        self.assertEqual([p for p, _ in ep.requests].count("/device"), 1)

    def test_local_tls_with_verification_on(self):
        self.set_up_account(msg_handling=3, tls=True)
        ca = self.client.path("LocalCA.pem")
        want = [b.replace(b"Subject: note", b"Subject: [B] note") for b in self.provider_bodies()]
        user = "johndoe:" + LOCAL_PASSWORD
        # curl: STLS on the plain port and TLS from the first byte, verifying against the CA.
        for url in ("pop3://localhost:%d/2" % self.pop_port,
                    "pop3s://localhost:%d/2" % self.pops_port):
            r = subprocess.run(["curl", "-sS", "--ssl-reqd", "--cacert", ca, "-u", user, url],
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, (url, r.stderr))
            self.assertEqual(r.stdout.replace(b"\r\n", b"\n").rstrip(b"\n"),
                             want[1].replace(b"\r\n", b"\n").rstrip(b"\n"))
        # Without the CA curl refuses the certificate: verification is really on.
        r = subprocess.run(["curl", "-sS", "--ssl-reqd", "-u", user,
                            "pop3://localhost:%d/2" % self.pop_port], capture_output=True,
                           timeout=60)
        self.assertEqual(r.returncode, 60, r.stderr)
        # fetchmail with STLS and certificate checking.
        fhome = os.path.join(self.root, "fetchmail")
        os.makedirs(fhome)
        rc = os.path.join(fhome, "rc")
        with open(rc, "w") as f:
            f.write('poll localhost proto pop3 port %d user "johndoe" password "%s" keep '
                    'sslproto tls1.2+ sslcertck sslcertfile "%s" sslcommonname localhost\n'
                    % (self.pop_port, LOCAL_PASSWORD, ca))
        os.chmod(rc, 0o600)
        mbox = os.path.join(fhome, "mbox")
        r = subprocess.run(["fetchmail", "-f", rc, "--mda", "cat >> " + mbox, "--nosyslog"],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, FETCHMAILHOME=fhome))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(mbox, "rb") as f:
            self.assertEqual(f.read().count(b"Subject: [B] note"), 3)
        # swaks: STARTTLS and TLS from the first byte, verifying.
        for extra in (["--tls"], ["--tlsc", "--server", "localhost:%d" % self.smtps_port]):
            r = subprocess.run(["swaks", "--server", "localhost:%d" % self.smtp_port,
                                "--tls-verify", "--tls-ca-path", ca, "--from",
                                "johndoe@example.test", "--to", "friend@example.org",
                                "--auth", "PLAIN", "--auth-user", "johndoe", "--auth-password",
                                LOCAL_PASSWORD, "--body", "over TLS"] + extra,
                               capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stdout[-300:] + r.stderr + self.client.stderr_text())
        self.assertEqual(len(self.sent()), 2)

    def test_login_dialogue_before_the_provider_is_asked(self):
        self.set_up_account(msg_handling=3)

        def ask(pop, line):
            try:
                return pop._shortcmd(line).decode()
            except poplib.error_proto as e:
                return e.args[0].decode()

        b64 = lambda t: base64.b64encode(t.encode()).decode()  # noqa: E731
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=60)
        try:
            caps = pop.capa()
            self.assertEqual(caps.get("SASL"), ["PLAIN", "LOGIN"])
            self.assertNotIn("STLS", caps)  # no local TLS on this account
            cases = [
                ("NOOP", "-ERR Log in first"),
                ("STLS", "-ERR TLS not available"),
                ("AUTH XOAUTH2 abc", "-ERR [AUTH] Only PLAIN and LOGIN here"),
                ("AUTH PLAIN " + b64("no separators"), "-ERR [AUTH] Malformed login"),
                ("AUTH PLAIN " + b64("\0johndoe\0wrong"),
                 "-ERR [AUTH] Wrong password for the Corvessa account Mail"),
                ("PASS " + LOCAL_PASSWORD, "-ERR USER first"),
                ("AUTH PLAIN", "+ "),
                ("*", "-ERR [AUTH] Login cancelled"),
                ("AUTH LOGIN", "+ VXNlcm5hbWU6"),
                (b64("johndoe"), "+ UGFzc3dvcmQ6"),
                (b64(LOCAL_PASSWORD), "+OK Logged in"),
            ]
            for line, want in cases:
                self.assertTrue(ask(pop, line).startswith(want), (line, want))
            # Logged in: from here the ordinary session.
            self.assertEqual(ask(pop, "STAT").split()[:2], ["+OK", "3"])
        finally:
            pop.quit()
        for secret in (LOCAL_PASSWORD, b64("\0johndoe\0wrong")):
            self.assertNotIn(secret, self.client.stderr_text())

    def test_mailbox_check_runs_after_the_oauth2_login(self):
        # Only known senders' mail is shown: nobody is known, so the filtered view is empty
        # while the provider keeps all three.
        self.set_up_account(msg_handling=1)
        pop = self.login()
        try:
            self.assertEqual(pop.stat()[0], 0)
        finally:
            pop.quit()
        self.assertEqual(len(self.dovecot.messages()), 3)

    def test_revoked_sign_in_gives_the_clear_error(self):
        self.set_up_account(msg_handling=3)
        self.login().quit()
        with open(self.client.path("OAuth2-1.token")) as f:
            refresh = json.load(f)["refresh_token"]
        self.auth.post("/revoke", token=refresh, client_id="corvessa")
        time.sleep(TTL + 1)
        with self.assertRaises(poplib.error_proto) as e:
            self.login()
        reply = e.exception.args[0].decode()
        self.assertIn("Account Mail", reply)
        self.assertIn("sign in again", reply)
        self.assertRegex(self.client.stderr_text(), r"tray: .*Account Mail.*sign in again")
        r = self.swaks(LOCAL_PASSWORD, "--auth", "LOGIN")
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("535 5.7.8 Account Mail: the provider refused the sign-in; sign in again",
                      r.stdout)
        self.assertEqual(self.sent(), [])
        self.assertFalse(os.path.exists(self.client.path("OAuth2-1.token")))


if __name__ == "__main__":
    peers.main()
