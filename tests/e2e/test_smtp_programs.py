"""Real mail programs send through CorvessaClient to an aiosmtpd sink that offers STARTTLS,
with CorvessaService issuing the stamps, on an account whose security is "None": the
dialogue stays in plain text where the filter sees it, every message of a session is
stamped, and a message without Content-Type gets the notice as plain text."""

import os
import re
import shutil
import smtplib
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
SWAKS, MSMTP, CURL = shutil.which("swaks"), shutil.which("msmtp"), shutil.which("curl")
WEB = "http://corvessa.example"
RULE = "=" * 71
NOTICE = (RULE + "\r\nI Corvessa(tm). You should too. - NO SPAM - GUARANTEED\r\nVisit " + WEB +
          " to get free trial or find out more.\r\n" + RULE + "\r\n\r\n")
# No Content-Type: plain text to everyone who reads it.
UNTYPED = ("From: alice@example.org\r\nTo: fay@example.org\r\nSubject: untyped\r\n\r\n"
           "Plain words.\r\n")


class SmtpPrograms(unittest.TestCase):
    def setUp(self):
        for prog in ("CorvessaClient", "CorvessaService"):
            if not os.path.exists(os.path.join(BIN, prog)):
                self.skipTest(prog + " is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-smtpprog-")
        os.chmod(self.root, 0o755)
        cert, key = os.path.join(self.root, "cert.pem"), os.path.join(self.root, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                        "-subj", "/CN=localhost", "-keyout", key, "-out", cert],
                       check=True, capture_output=True)
        self.sink = peers.SmtpSink(self.root, tls="offer", ssl=(cert, key)).start()
        self.service = peers.Service(self.root, BIN).start()
        self.client = peers.Client(self.root, BIN, STANDIN)
        self.client.write_settings(self.service.ports, 1, response_messages=0)
        _, self.port = self.client.add_account("Alice", "alice@example.org", peers.free_port(),
                                               "127.0.0.1", self.sink.port, smtp_security="None")
        self.client.start(self.port, web_address=WEB)

    def tearDown(self):
        self.client.stop()
        self.service.stop()
        self.sink.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def received(self, count):
        """(recipients, content) of each message the sink holds once it holds count."""
        out = []
        for raw in self.sink.wait_messages(count):
            lines = raw.decode(errors="replace").split("\r\n")
            out.append((lines[1][len("X-Envelope-To: "):], "\r\n".join(lines[2:])))
        return out

    def whitelist(self):
        return sorted(peers.read_list(self.client.path("Whitelist.lst")))

    def run_program(self, args, stdin=None):
        return subprocess.run(args, input=stdin, capture_output=True, text=True, timeout=120)

    def test_untyped_messages_of_real_programs_get_stamp_and_notice(self):
        msg_file = os.path.join(self.root, "untyped.eml")
        with open(msg_file, "w", newline="") as f:
            f.write(UNTYPED)
        server = "127.0.0.1:%d" % self.port
        cases = [
            # swaks asks for TLS where offered: none is offered, so it goes on in plain text.
            ("swaks", SWAKS, [SWAKS, "--server", server, "--from", "alice@example.org", "--to",
                              "fay@example.org", "--tls-optional", "--data", msg_file,
                              "--timeout", "60"], None),
            ("msmtp", MSMTP, [MSMTP, "--file=/dev/null", "--host=127.0.0.1",
                              "--port=%d" % self.port, "--from=alice@example.org", "--auth=off",
                              "--tls=off", "--", "fay@example.org"], UNTYPED),
            ("curl", CURL, [CURL, "-sS", "smtp://%s/client.example" % server, "--mail-from",
                            "alice@example.org", "--mail-rcpt", "fay@example.org", "-T",
                            msg_file], None),
        ]
        done = 0
        for name, program, args, stdin in cases:
            with self.subTest(program=name):
                if not program:
                    self.skipTest(name + " is not installed")
                run = self.run_program(args, stdin)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                if name == "swaks":
                    self.assertIn("Host did not advertise STARTTLS", run.stdout + run.stderr)
                    self.assertNotIn("TLS started", run.stdout + run.stderr)
                done += 1
                to, got = self.received(done)[-1]
                self.assertEqual(to, "fay@example.org")
                self.assertRegex(got, r"^x-CORVESSA: [^\r\n]+\r\n")
                # swaks ends what it sends from a file with a line end of its own.
                self.assertRegex(got, re.escape("Plain words.\r\n") + "(\r\n)?" +
                                 re.escape(NOTICE) + r"\Z")
        self.assertEqual(self.whitelist(), ["fay@example.org"])

    @unittest.skipUnless(SWAKS, "swaks is not installed")
    def test_swaks_requiring_tls_is_refused_clearly(self):
        run = self.run_program([SWAKS, "--server", "127.0.0.1:%d" % self.port, "--from",
                                "alice@example.org", "--to", "gus@example.org", "--tls",
                                "--timeout", "60"])
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("Host did not advertise STARTTLS", run.stdout + run.stderr)
        self.assertNotIn("TLS started", run.stdout + run.stderr)
        # Asked for anyway, STARTTLS is answered here and never reaches the provider.
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as s:
            code, _ = s.ehlo("alice.example.org")
            self.assertEqual(code, 250)
            self.assertFalse(s.has_extn("starttls"))
            self.assertFalse(s.has_extn("pipelining"))
            self.assertEqual(s.docmd("STARTTLS"), (454, b"4.7.0 TLS not available"))
            self.assertEqual(s.docmd("starttls"), (454, b"4.7.0 TLS not available"))
            self.assertEqual(s.noop()[0], 250)
        self.assertEqual(self.sink.messages(), [])

    def test_two_messages_on_one_connection_are_both_stamped(self):
        with smtplib.SMTP("127.0.0.1", self.port, timeout=60) as s:
            s.ehlo("alice.example.org")
            self.assertEqual(s.sendmail("alice@example.org", ["hal@example.org"], UNTYPED), {})
            self.assertEqual(s.sendmail("alice@example.org", ["ida@example.org", "Jo@Example.org"],
                                        UNTYPED.replace("untyped", "second")), {})
        got = self.received(2)
        self.assertEqual([to for to, _ in got],
                         ["hal@example.org", "ida@example.org,Jo@Example.org"])
        stamps = []
        for _, content in got:
            self.assertRegex(content, r"^x-CORVESSA: [^\r\n]+\r\nFrom: alice@example.org\r\n")
            self.assertTrue(content.endswith("Plain words.\r\n" + NOTICE), content)
            stamps.append(content.split("\r\n", 1)[0])
        self.assertNotEqual(stamps[0], stamps[1])
        self.assertEqual(self.whitelist(), ["hal@example.org", "ida@example.org", "jo@example.org"])


if __name__ == "__main__":
    peers.main()
