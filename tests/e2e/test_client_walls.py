"""Smaller walls a person ran into, with real peers: challenges to an account whose provider
wants TLS or STARTTLS go to the account's own SMTP port (not port 25) and arrive; a message for
more recipients than one stamp request can carry is the recipients' kind of stamp failure, not
a silent server."""

import os
import poplib
import shutil
import smtplib
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402
from test_tls import HOST, TestCa  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
ALICE = "alice@example.org"
BOB = "bob@example.net"
HELD = ("From: Bob <%s>\r\nTo: %s\r\nSubject: Lunch?\r\nMessage-ID: <l1@example.net>\r\n"
        "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\nNoon?\r\n" % (BOB, ALICE))



class Walls(unittest.TestCase):
    def setUp(self):
        for prog in ("CorvessaClient", "CorvessaService"):
            if not os.path.exists(os.path.join(BIN, prog)):
                self.skipTest(prog + " is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-walls-")
        os.chmod(self.root, 0o755)
        self.stops = []
        self.service = self.keep(peers.Service(self.root, BIN).start())
        self.client = peers.Client(self.root, BIN, STANDIN)

    def keep(self, peer):
        self.stops.append(peer)
        return peer

    def tearDown(self):
        self.client.stop()
        for p in reversed(self.stops):
            p.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_challenges_use_the_accounts_own_port_under_tls(self):
        ca = TestCa(self.root)
        cert = ca.server("smtp", HOST)
        dovecot = self.keep(peers.Dovecot(self.root))
        dovecot.add_message(HELD)
        dovecot.start()
        for security in ("TLS", "STARTTLS"):
            with self.subTest(security=security):
                sink = self.keep(peers.SmtpSink(self.root, name="challenges-" + security,
                                                host=HOST, tls=security.lower(),
                                                ssl=cert).start())
                self.client.stop()
                # Good mail shown, bad mail held, unknown senders challenged; no SMTP log-in.
                self.client.write_settings(self.service.ports, msg_handling=1,
                                           response_messages=2)
                peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=0\n")
                for name in ("Invitations.lst", "ToDelete.lst"):
                    if os.path.exists(self.client.path(name)):
                        os.remove(self.client.path(name))
                self.client.accounts = []
                pop_port, _ = self.client.add_account("Alice", ALICE, dovecot.port,
                                                      smtp_host=HOST, smtp_port=sink.port,
                                                      smtp_security=security)
                self.client.start(pop_port, env_extra={"CORVESSA_CA_FILE": ca.cert})
                pop = poplib.POP3("127.0.0.1", pop_port, timeout=120)
                try:
                    pop.user(dovecot.user)
                    pop.pass_(dovecot.password)
                    self.assertEqual(pop.stat()[0], 0)  # Bob's message is held
                finally:
                    pop.quit()
                challenge = sink.wait_messages(1)[0].decode(errors="replace")
                self.assertIn("X-Envelope-To: %s\r\n" % BOB, challenge)
                self.assertIn("Subject: [Corvessa] Lunch?", challenge)

    def test_too_many_recipients_for_one_request_is_the_recipients_failure(self):
        sink = self.keep(peers.SmtpSink(self.root).start())
        self.client.write_settings(self.service.ports, 1, response_messages=0)
        _, smtp_port = self.client.add_account("Alice", ALICE, peers.free_port(), "127.0.0.1",
                                               sink.port)
        # Answered headless with its default button: "Quit and Send Later".
        self.client.start(smtp_port)
        # Fewer than the service's limit of 50, but together longer than one datagram.
        recipients = ["recipient-number-%02d@a-rather-long-domain.example" % n
                      for n in range(20)]
        msg = "From: %s\r\nTo: many@example.net\r\nSubject: party\r\n\r\nCome!\r\n" % ALICE
        with self.assertRaises(smtplib.SMTPException):
            with smtplib.SMTP("127.0.0.1", smtp_port, timeout=60) as s:
                s.ehlo("alice.example.org")
                s.sendmail(ALICE, recipients, msg)
        self.assertTrue(peers.wait_for(lambda: "dialog: Failure Issuing Stamp" in
                                       self.client.stderr_text(), timeout=60),
                        self.client.stderr_text())
        err = self.client.stderr_text()
        line = [l for l in err.splitlines() if l.startswith("dialog: Failure Issuing Stamp")][0]
        self.assertIn("Too many recipients for one Stamp Request", line)
        self.assertIn("Corvessa accepts a maximum number of recipients", line)
        self.assertNotIn("is not responding", line)
        self.assertEqual(sink.messages(), [])


if __name__ == "__main__":
    peers.main()
