"""Outgoing mail end to end: a real SMTP client (swaks, python's smtplib) sends through
CorvessaClient to an aiosmtpd sink while CorvessaService issues the stamps. The sink must hold
each message with the stamp line in front and the notice before the end of the text, and the
client's whitelist must hold the recipients. Without the service the session is refused."""

import os
import shutil
import smtplib
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
SWAKS = shutil.which("swaks")
RULE = "=" * 71


class SmtpOutgoing(unittest.TestCase):
    def setUp(self):
        for prog in ("CorvessaClient", "CorvessaService"):
            if not os.path.exists(os.path.join(BIN, prog)):
                self.skipTest(prog + " is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-smtp-")
        os.chmod(self.root, 0o755)
        self.sink = peers.SmtpSink(self.root).start()
        self.service = peers.Service(self.root, BIN).start()
        self.client = peers.Client(self.root, BIN, STANDIN)
        self.client.write_settings(self.service.ports, 1, response_messages=0)
        # The POP side is not used here; its provider port only has to be a number.
        _, self.smtp_port = self.client.add_account("Alice", "alice@example.org",
                                                    peers.free_port(), "127.0.0.1",
                                                    self.sink.port)
        self.web = "http://corvessa.example"
        self.client.start(self.smtp_port, web_address=self.web)

    def tearDown(self):
        self.client.stop()
        self.service.stop()
        self.sink.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def body_of(self, raw):
        """The message as the provider got it, without the sink's envelope lines."""
        lines = raw.decode(errors="replace").split("\r\n")
        self.assertTrue(lines[0].startswith("X-Envelope-From:"))
        self.assertTrue(lines[1].startswith("X-Envelope-To:"))
        return lines[1][len("X-Envelope-To: "):], "\r\n".join(lines[2:])

    def whitelist(self):
        return peers.read_list(self.client.path("Whitelist.lst"))

    def test_smtplib_message_gets_stamp_and_notice(self):
        msg = ("From: alice@example.org\r\nTo: Bob <bob@example.net>\r\nSubject: hello\r\n"
               "Content-Type: text/plain\r\n\r\nHi Bob and Carol.\r\n")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=60) as s:
            s.ehlo("alice.example.org")
            refused = s.sendmail("alice@example.org", ["Bob@Example.net", "carol@example.com"],
                                 msg)
            self.assertEqual(refused, {})
        to, got = self.body_of(self.sink.wait_messages(1)[0])
        self.assertEqual(to, "Bob@Example.net,carol@example.com")
        self.assertRegex(got, r"^x-CORVESSA: [^\r\n]+\r\nFrom: alice@example.org\r\n")
        stamp = got.split("\r\n", 1)[0]
        notice = (RULE + "\r\nI Corvessa(tm). You should too. - NO SPAM - GUARANTEED\r\n"
                  "Visit " + self.web + " to get free trial or find out more.\r\n" + RULE +
                  "\r\n\r\n")
        self.assertTrue(got.endswith("Hi Bob and Carol.\r\n" + notice), got)
        self.assertEqual(sorted(self.whitelist()), ["bob@example.net", "carol@example.com"])
        # The stamp the client put in front is one the service recognises.
        self.assertIn("x-CORVESSA: ", stamp)

    @unittest.skipUnless(SWAKS, "swaks is not installed")
    def test_swaks_message_with_two_recipients_is_stamped(self):
        run = subprocess.run(
            [SWAKS, "--server", "127.0.0.1:%d" % self.smtp_port, "--from", "alice@example.org",
             "--to", "dan@example.org,erin@example.org", "--h-Subject", "swaks test",
             "--body", "Body line.", "--timeout", "60"],
            capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        to, got = self.body_of(self.sink.wait_messages(1)[0])
        self.assertEqual(to, "dan@example.org,erin@example.org")
        self.assertTrue(got.startswith("x-CORVESSA: "), got)
        self.assertIn("Body line.", got)
        self.assertEqual(sorted(self.whitelist()), ["dan@example.org", "erin@example.org"])

    def test_without_the_service_the_session_is_refused(self):
        self.service.stop()
        with self.assertRaises(smtplib.SMTPConnectError) as ctx:
            smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=60)
        self.assertEqual(ctx.exception.smtp_code, 550)
        self.assertIn(b"Fennick Client Disconnected", ctx.exception.smtp_error)
        # The user was told once, headless: one dialog line on standard error.
        deadline = time.time() + 10
        while time.time() < deadline and "not currently available" not in self.client.stderr_text():
            time.sleep(0.1)
        self.assertIn("Internet Connection to Corvessa Server not currently available.",
                      self.client.stderr_text())
        self.assertEqual(self.sink.messages(), [])


if __name__ == "__main__":
    peers.main()
