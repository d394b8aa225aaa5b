"""TLS to the provider: dovecot serves its mailbox only over TLS (implicit on its pop3s port,
or STLS on its plain port) with a certificate from a test CA made here, and a real POP3 client
(python's poplib) checks mail through CorvessaClient in plain text exactly as it would
directly. A certificate for another host name and a self-signed one are refused: the e-mail
program gets the error, the tray shows it, the error log keeps it, and nothing goes to the
provider in plain text. Outgoing mail reaches an SMTP sink behind TLS and behind STARTTLS."""

import os
import poplib
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
HOST = "localhost"  # the name the test certificates are made for


def openssl(*args):
    subprocess.run(["openssl"] + list(args), check=True, capture_output=True)


class TestCa:
    """A CA and server certificates made with openssl in folder."""

    def __init__(self, folder):
        self.folder = folder
        self.cert = os.path.join(folder, "ca.pem")
        self.key = os.path.join(folder, "ca.key")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                "/CN=Corvessa Test CA", "-keyout", self.key, "-out", self.cert)

    def server(self, name, dns, self_signed=False):
        """(certificate, key) for the DNS name dns, signed by this CA or by itself."""
        cert = os.path.join(self.folder, name + ".pem")
        key = os.path.join(self.folder, name + ".key")
        ext = os.path.join(self.folder, name + ".ext")
        with open(ext, "w") as f:
            f.write("subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n" % dns)
        if self_signed:
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                    "/CN=" + dns, "-addext", "subjectAltName=DNS:" + dns, "-keyout", key,
                    "-out", cert)
        else:
            csr = os.path.join(self.folder, name + ".csr")
            openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=" + dns,
                    "-keyout", key, "-out", csr)
            openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key,
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", cert)
        for path in (cert, key):
            os.chmod(path, 0o644)
        return cert, key


def message(n):
    return ("From: sender%d@example.org\r\nTo: alice@example.org\r\nSubject: over TLS %d\r\n"
            "Message-ID: <tls%d@example.org>\r\n\r\nLine one of %d\r\n.dot-stuffed line\r\n"
            % (n, n, n, n))



class TlsBase(unittest.TestCase):
    def setUp(self):
        for prog in ("CorvessaClient", "CorvessaService"):
            if not os.path.exists(os.path.join(BIN, prog)):
                self.skipTest(prog + " is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-tls-")
        os.chmod(self.root, 0o755)
        self.ca = TestCa(self.root)
        self.peers = []
        self.service = None
        self.client = peers.Client(self.root, BIN, STANDIN)

    def tearDown(self):
        self.client.stop()
        for p in reversed(self.peers):
            p.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self, peer):
        self.peers.append(peer)
        return peer.start()

    def dovecot(self, cert, name="dovecot"):
        d = peers.Dovecot(self.root, ssl=cert, name=name)
        for n in range(1, 4):
            d.add_message(message(n))
        return self.start(d)

    def start_client(self, wait_port, **account):
        # Display-all: the e-mail program sees every message of the provider, unchanged.
        if not self.service:
            self.service = self.start(peers.Service(self.root, BIN))
        self.client.write_settings(self.service.ports, 4, response_messages=0)
        self.client.accounts = []
        local_pop, local_smtp = self.client.add_account("Alice", "alice@example.org", **account)
        self.client.start(local_pop if wait_port == "pop" else local_smtp,
                          env_extra={"CORVESSA_CA_FILE": self.ca.cert})
        return local_pop, local_smtp

    def ca_context(self):
        return ssl.create_default_context(cafile=self.ca.cert)


class PopOverTls(TlsBase):
    def provider_view(self, dovecot):
        pop = poplib.POP3_SSL(HOST, dovecot.ssl_port, timeout=30, context=self.ca_context())
        try:
            pop.user(dovecot.user)
            pop.pass_(dovecot.password)
            return self.mailbox(pop)
        finally:
            pop.quit()

    @staticmethod
    def mailbox(pop):
        count = pop.stat()[0]
        return {"stat": pop.stat(), "list": pop.list()[1], "uidl": pop.uidl()[1],
                "retr": [pop.retr(n)[1] for n in range(1, count + 1)],
                "top": [pop.top(n, 0)[1] for n in range(1, count + 1)]}

    def test_check_through_the_client_equals_a_direct_tls_check(self):
        good = self.ca.server("good", HOST)
        dovecot = self.dovecot(good)
        direct = self.provider_view(dovecot)
        # Implicit TLS on the pop3s port, and STLS on the plain port: the e-mail program
        # speaks plain text to the client either way and sees the same mailbox.
        for security, port in (("TLS", dovecot.ssl_port), ("STARTTLS", dovecot.port)):
            with self.subTest(security=security):
                local_pop, _ = self.start_client("pop", pop_host=HOST, pop_port=port,
                                                 pop_security=security)
                pop = poplib.POP3("127.0.0.1", local_pop, timeout=60)
                try:
                    self.assertTrue(pop.getwelcome().startswith(b"+OK"), pop.getwelcome())
                    caps = pop.capa()
                    self.assertNotIn("STLS", caps)
                    self.assertIn("UIDL", caps)
                    pop.user(dovecot.user)
                    pop.pass_(dovecot.password)
                    self.assertEqual(self.mailbox(pop), direct)
                finally:
                    pop.quit()
                self.client.stop()
        # Every login the provider saw came over TLS.
        logins = [l for l in dovecot.log_text().splitlines() if "Login: user=<alice>" in l]
        self.assertEqual(len(logins), 3, logins)
        for line in logins:
            self.assertRegex(line, r", (TLS|secured)", line)
        self.assertNotIn("tray: TLS", self.client.stderr_text())

    def test_wrong_certificates_are_refused(self):
        cases = (("wrong-host", self.ca.server("other", "mail.other.example"),
                  "host name did not match"),
                 ("self-signed", self.ca.server("self", HOST, self_signed=True), "self"))
        for name, cert, reason in cases:
            for security in ("TLS", "STARTTLS"):
                with self.subTest(case=name, security=security):
                    dovecot = self.dovecot(cert, name="dovecot-%s-%s" % (name, security))
                    port = dovecot.ssl_port if security == "TLS" else dovecot.port
                    local_pop, _ = self.start_client("pop", pop_host=HOST, pop_port=port,
                                                     pop_security=security)
                    with self.assertRaises(poplib.error_proto) as ctx:
                        pop = poplib.POP3("127.0.0.1", local_pop, timeout=60)
                        pop.user(dovecot.user)
                    said = ctx.exception.args[0].decode(errors="replace")
                    self.assertTrue(
                        said.startswith("-ERR [SYS/TEMP] TLS to localhost:%d failed: " % port), said)
                    self.assertIn(reason, said.lower())
                    text = said[len("-ERR [SYS/TEMP] "):]
                    # The tray's tip holds the start of it.
                    self.assertTrue(peers.wait_for(lambda: "tray: " + text[:63] in
                                             self.client.stderr_text()),
                                    self.client.stderr_text())
                    self.assertTrue(peers.wait_for(lambda: text in self.error_log()), self.error_log())
                    self.client.stop()
                    # Nothing was said to the provider in plain text: no login was tried.
                    self.assertNotIn("user=<alice>", dovecot.log_text())
                    dovecot.stop()

    def error_log(self):
        try:
            with open(self.client.path("ErrorLog.txt"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""


class LocalTlsOnAPasswordAccount(TlsBase):
    """An ordinary account (the mail program logs in to the provider with its password)
    with local TLS: the POP3 session offers STLS itself and the mail program's leg turns to
    TLS with the client's certificate, which curl and fetchmail verify against the client's
    CA; the provider, which speaks no TLS at all, never hears STLS."""

    def configure(self, *args):
        env = dict(os.environ, CORVESSA_HOME=self.client.home, CORVESSA_HEADLESS="1",
                   QT_QPA_PLATFORM="offscreen", HOME=self.root)
        return subprocess.run([os.path.join(BIN, "Configure")] + list(args), env=env,
                              capture_output=True, text=True, timeout=60)

    def test_curl_and_fetchmail_verify_the_local_certificate(self):
        if not os.path.exists(os.path.join(BIN, "Configure")):
            self.skipTest("Configure is not built")
        dovecot = self.dovecot(None)
        self.service = self.start(peers.Service(self.root, BIN))
        self.client.write_settings(self.service.ports, 4, response_messages=0)
        local_pop, _ = self.client.add_account("Alice", "alice@example.org",
                                               pop_port=dovecot.port)
        pops_port = peers.free_port()
        r = self.configure("account", "tls", "Alice", "on", "--pop-port", str(pops_port))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("STLS on LOCALHOST:%d (POP3)" % local_pop, r.stdout)
        ca = self.client.path("LocalCA.pem")
        self.client.start(local_pop)
        user = "%s:%s" % (dovecot.user, dovecot.password)
        want = message(2).replace("\r\n", "\n").rstrip("\n").encode()
        # curl: STLS on the plain port, TLS from the first byte on the other, both verified.
        for url in ("pop3://localhost:%d/2" % local_pop, "pop3s://localhost:%d/2" % pops_port):
            r = subprocess.run(["curl", "-sS", "--ssl-reqd", "--cacert", ca, "-u", user, url],
                               capture_output=True, timeout=60)
            self.assertEqual(r.returncode, 0, (url, r.stderr, self.client.stderr_text()))
            self.assertEqual(r.stdout.replace(b"\r\n", b"\n").rstrip(b"\n"), want)
        # Without the CA the certificate is refused: verification is really on.
        r = subprocess.run(["curl", "-sS", "--ssl-reqd", "-u", user,
                            "pop3://localhost:%d/2" % local_pop], capture_output=True, timeout=60)
        self.assertEqual(r.returncode, 60, r.stderr)
        # fetchmail with STLS demanded and the certificate checked.
        home = os.path.join(self.root, "fetchmail")
        os.makedirs(home)
        rc = os.path.join(home, "rc")
        with open(rc, "w") as f:
            f.write('poll localhost proto pop3 port %d user "%s" password "%s" keep '
                    'sslproto tls1.2+ sslcertck sslcertfile "%s" sslcommonname localhost\n'
                    % (local_pop, dovecot.user, dovecot.password, ca))
        os.chmod(rc, 0o600)
        box = os.path.join(home, "mbox")
        r = subprocess.run(["fetchmail", "-f", rc, "-v", "--nodetach", "--nosyslog", "--mda",
                            "cat >> " + box], capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, FETCHMAILHOME=home, HOME=home))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("POP3> STLS", r.stdout + r.stderr)
        with open(box, "rb") as f:
            self.assertEqual(f.read().count(b"Subject: over TLS"), 3)
        # The provider's own logins were plain (it has no TLS) and it never heard STLS,
        # which it would have refused.
        logins = [l for l in dovecot.log_text().splitlines() if "Login: user=<alice>" in l]
        self.assertGreaterEqual(len(logins), 3, logins)
        self.assertNotIn("STLS", dovecot.log_text())


class SmtpOverTls(TlsBase):
    def test_outgoing_mail_reaches_a_tls_sink(self):
        good = self.ca.server("good", HOST)
        for security in ("TLS", "STARTTLS"):
            with self.subTest(security=security):
                sink = self.start(peers.SmtpSink(self.root, name="sink-" + security, host=HOST,
                                                 tls=security.lower(), ssl=good))
                _, local_smtp = self.start_client("smtp", pop_port=peers.free_port(), smtp_host=HOST,
                                                  smtp_port=sink.port, smtp_security=security)
                msg = ("From: alice@example.org\r\nTo: bob@example.net\r\nSubject: tls\r\n\r\n"
                       "Sent over %s.\r\n" % security)
                with smtplib.SMTP("127.0.0.1", local_smtp, timeout=60) as s:
                    code, reply = s.ehlo("alice.example.org")
                    self.assertEqual(code, 250)
                    self.assertNotIn(b"STARTTLS", reply.upper())
                    self.assertEqual(s.sendmail("alice@example.org", ["bob@example.net"], msg),
                                     {})
                got = sink.wait_messages(1)[0].decode(errors="replace")
                self.assertIn("X-Envelope-To: bob@example.net\r\n", got)
                self.assertIn("x-CORVESSA: ", got)
                self.assertIn("Sent over %s." % security, got)
                self.client.stop()


if __name__ == "__main__":
    peers.main()
