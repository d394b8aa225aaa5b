"""The whole challenge loop with real peers: an unknown sender's message waits in a dovecot
mailbox; poplib checks it through CorvessaClient (challenge mode, good mail shown, bad mail
held); the challenge reaches an SMTP sink; the sender opens its link with curl, types the
numbers and submits them; the return-postage mail that CorvessaService sends lands in the
mailbox; at the next check the sender is whitelisted, his held message is shown and the
return-postage mail is deleted from the server."""

import email
import email.policy
import html
import os
import poplib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")

ALICE = "alice@example.org"
BOB = "bob@example.net"
HELD = ("From: Bob Example <%s>\r\nTo: %s\r\nSubject: Lunch on Friday\r\n"
        "Message-ID: <lunch-1@example.net>\r\nDate: Mon, 3 Jun 2024 10:00:00 +0000\r\n\r\n"
        "Shall we meet at noon?\r\nBob\r\n" % (BOB, ALICE))


def header(raw, name):
    return email.message_from_bytes(raw, policy=email.policy.compat32).get(name)


def html_part(raw):
    """The decoded text of the first text/html part (or of the message when it has none)."""
    msg = email.message_from_bytes(raw, policy=email.policy.compat32)
    for part in msg.walk():
        if part.get_content_type() == "text/html":
            return part.get_payload(decode=True).decode("utf-8", errors="replace")
    return msg.get_payload(decode=True).decode("utf-8", errors="replace")


def curl(*args):
    out = subprocess.run(["curl", "-sS", "--max-time", "120", "-w", "\n%{http_code}"] + list(args),
                         check=True, capture_output=True, timeout=180).stdout.decode()
    body, _, code = out.rpartition("\n")
    return int(code), body


class ChallengeLoop(unittest.TestCase):
    def setUp(self):
        for name in ("CorvessaClient", "CorvessaService"):
            if not os.path.exists(os.path.join(BIN, name)):
                self.skipTest(name + " is not built")
        if not (STANDIN and os.path.exists(STANDIN)):
            self.skipTest("the stand-in Configure is not built")
        # The client sends challenges to port 25 of the account's SMTP host: the sink takes
        # port 25 on a loopback address of its own.
        try:
            self.smtp_host = peers.free_loopback_address(25)
        except PermissionError:
            self.skipTest("listening on port 25 needs root")
        self.root = tempfile.mkdtemp(prefix="corvessa-loop-")
        os.chmod(self.root, 0o755)
        self.stoppers = []
        self.addCleanup(shutil.rmtree, self.root, True)

        self.dovecot = peers.Dovecot(self.root)
        self.dovecot.add_message(HELD)
        self.dovecot.start()
        self.addCleanup(self.dovecot.stop)
        # The provider's SMTP server, where challenges go.
        self.challenges = peers.SmtpSink(self.root, "challenges", self.smtp_host, 25).start()
        self.addCleanup(self.challenges.stop)
        # The mail server the service hands its return-postage mail to.
        self.postage = peers.SmtpSink(self.root, "postage").start()
        self.addCleanup(self.postage.stop)
        self.service = peers.Service(self.root, BIN, smtp_host="127.0.0.1",
                                     smtp_port=self.postage.port).start()
        self.addCleanup(self.service.stop)

        self.client = peers.Client(self.root, BIN, STANDIN)
        # 1 "Display Good mail, Hold Bad mail on server"; 2 "Use Challenge/Response with
        # Whitelist"
        self.client.write_settings(self.service.ports, msg_handling=1, response_messages=2)
        # Challenges go out without SMTP authentication.
        peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=0\n")
        self.pop_port, _ = self.client.add_account("Alice", ALICE, self.dovecot.port,
                                                   smtp_host=self.smtp_host, smtp_port=25)
        self.client.start(self.pop_port, web_address=self.service.web_address)
        self.addCleanup(self.client.stop)

    def check(self):
        """One mail check as an e-mail program makes it: the messages shown, each retrieved."""
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=120)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            count, _ = pop.stat()
            shown = [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
        finally:
            pop.quit()
        return shown

    def provider_view(self):
        pop = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=60)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            count, _ = pop.stat()
            return [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
        finally:
            pop.quit()

    def test_unknown_sender_validates_and_his_held_mail_arrives(self):
        try:
            self.loop()
        except Exception:
            with open(self.service.err_path, errors="replace") as f:
                service_err = f.read()
            print("--- client stderr:\n%s\n--- service stderr:\n%s" % (
                self.client.stderr_text()[-4000:], service_err[-4000:]), file=sys.stderr)
            raise

    def loop(self):
        # First check: Bob is unknown, his message is held and he is challenged.
        self.assertEqual(self.check(), [])
        challenge = self.challenges.wait_messages(1)[0]
        self.assertEqual(header(challenge, "X-Envelope-To"), BOB)
        self.assertIn(ALICE, header(challenge, "X-Envelope-From"))
        self.assertEqual(header(challenge, "Subject"), "[Corvessa] Lunch on Friday")
        self.assertEqual(len(self.provider_view()), 1)
        self.assertIn(BOB, " ".join(peers.read_list(self.client.path("Invitations.lst"))))
        self.assertNotIn(BOB, peers.read_list(self.client.path("Whitelist.lst")))

        # Bob follows the link, reads the numbers and types them in.
        links = [html.unescape(h) for h in re.findall(r'href="([^"]+)"', html_part(challenge))
                 if "ChalResp.dll" in h]
        self.assertEqual(len(links), 1, html_part(challenge))
        link = links[0]
        self.assertTrue(link.startswith(self.service.web_address + "/Executables/ChalResp.dll/Go?"),
                        link)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(link).query)
        self.assertEqual(query["sender"], [BOB])
        self.assertEqual(query["recipient"], [ALICE])
        code, page = curl(link)
        self.assertEqual(code, 200, page)
        numbers = re.search(r'<span id="numbers">\s*(\d+)\s*</span>', page)
        self.assertIsNotNone(numbers, page)
        form = re.search(r'<form[^>]*action="([^"]+)"', page)
        self.assertIsNotNone(form, page)
        action = urllib.parse.urljoin(link, html.unescape(form.group(1)))
        self.assertEqual(urllib.parse.urlsplit(action)[2:4], urllib.parse.urlsplit(link)[2:4])
        code, page = curl("--data-urlencode", "answer=" + numbers.group(1), action)
        self.assertEqual(code, 200, page)
        self.assertIn("Thank you", page)

        # The return postage travels from the service's mail server into Alice's mailbox.
        postage = self.postage.wait_messages(1)[0]
        self.assertEqual(header(postage, "X-Envelope-To"), ALICE)
        self.assertIsNotNone(header(postage, "x-QRVReturnPost"))
        self.assertIn(BOB, header(postage, "From"))
        envelope_end = postage.index(b"\r\n", postage.index(b"X-Envelope-To:")) + 2
        self.dovecot.add_message(postage[envelope_end:])
        self.assertEqual(len(self.provider_view()), 2)

        # Second check: Bob is whitelisted, his held message is shown, the postage is gone.
        shown = self.check()
        self.assertEqual(len(shown), 1)
        self.assertIn(b"\r\nSubject: [W] Lunch on Friday\r\n", b"\r\n" + shown[0])
        self.assertIn(b"Message-ID: <lunch-1@example.net>", shown[0])
        self.assertTrue(shown[0].endswith(b"Shall we meet at noon?\r\nBob"), shown[0])
        self.assertIn(BOB, peers.read_list(self.client.path("Whitelist.lst")))
        left = self.provider_view()
        self.assertEqual(len(left), 1, left)
        self.assertIn(b"Message-ID: <lunch-1@example.net>", left[0])
        self.assertIsNone(header(left[0], "x-QRVReturnPost"))
        # A whitelisted sender is not challenged again.
        self.assertEqual(len(self.challenges.messages()), 1)


if __name__ == "__main__":
    peers.main()
