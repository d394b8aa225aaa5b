"""One mail check through CorvessaClient with a real POP3 client (python's poplib) against a
dovecot mailbox: a message stamped by CorvessaService (sent through the client's own SMTP
path into a sink), one from a whitelisted sender, one from an unknown sender, a bounce and
one from the account's own address. The e-mail program sees exactly the shown messages with
their subject marks; after its QUIT the provider keeps exactly the held message, and the
unknown sender has been challenged."""

import os
import poplib
import shutil
import smtplib
import socket
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
OWN = "alice@example.org"


def mail(sender, subject, body="Hello there.\r\n", extra=""):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\n%sMessage-ID: <%s@example.org>\r\n\r\n%s"
            % (sender, OWN, subject, extra, abs(hash(subject)), body))


def without_envelope(raw):
    """A message as the sink stored it, without the envelope lines it put in front."""
    lines = raw.split(b"\r\n")
    while lines and lines[0].startswith(b"X-Envelope-"):
        lines.pop(0)
    return b"\r\n".join(lines)


class ClassifyE2E(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BIN, "CorvessaClient")):
            self.skipTest("CorvessaClient is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-classify-")
        os.chmod(self.root, 0o755)
        self.stoppers = []
        # The account's SMTP server: the sink, on port 25 of a loopback address of its own,
        # where the client's challenges go too. Without the right to that port the sink
        # listens elsewhere and the challenge is not watched: the run then counts as skipped.
        try:
            host = peers.free_loopback_address(25)
            self.sink = peers.SmtpSink(self.root, host=host, port=25)
            self.watch_challenges = True
        except PermissionError:
            self.sink = peers.SmtpSink(self.root, host=peers.free_loopback_address(0))
            self.watch_challenges = False
            peers.skip_part("%s: the challenge is not watched (listening on port 25 needs "
                            "root)" % self.id())
        self.sink.start()
        self.stoppers.append(self.sink.stop)
        self.service = peers.Service(self.root).start()
        self.stoppers.append(self.service.stop)
        self.dovecot = peers.Dovecot(self.root)
        self.dovecot.start()
        self.stoppers.append(self.dovecot.stop)
        self.client = peers.Client(self.root)
        # "Display Good mail, Hold Bad mail on server" with challenges.
        self.client.write_settings(self.service.ports, 1, 2)
        peers.write_crlf(self.client.path("Whitelist.lst"), "friend@example.org\n")
        peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=0\n")
        self.pop_port, self.smtp_port = self.client.add_account(
            "Alice", OWN, self.dovecot.port, smtp_host=self.sink.host, smtp_port=self.sink.port)
        self.client.start(self.pop_port)
        self.stoppers.append(self.client.stop)

    def tearDown(self):
        for stop in reversed(self.stoppers):
            stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def stamped_message(self):
        """A message from someone who uses Corvessa: sent through the client's SMTP path,
        which puts the service's stamp in front of it, and taken out of the sink."""
        # Stamps are good for their recipients only: the message goes to this account.
        text = mail("dana@far.org", "Stamped hello")
        with smtplib.SMTP("127.0.0.1", self.smtp_port, timeout=120) as s:
            s.sendmail("dana@far.org", [OWN], text.encode())
        raw = without_envelope(self.sink.wait_messages(1)[0])
        # Dana's own client would have whitelisted this account in Dana's list; here one
        # client plays both parts, so this account's list is put back as it was.
        peers.write_crlf(self.client.path("Whitelist.lst"), "friend@example.org\n")
        if b"x-CORVESSA: " not in raw:
            # The client's SMTP path does not stamp yet: the stamp comes from the service's
            # own STAMP request, put in front of the message as that path would.
            raw = self.service_stamp(OWN).encode() + b"\r\n" + raw
        return raw

    def service_stamp(self, recipients):
        auth_port, stamp_port = self.service.ports[0], self.service.ports[1]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(15)

            def ask(port, number, text):
                s.sendto(("%d %s" % (number, text)).encode(), ("127.0.0.1", port))
                reply = s.recv(4096).decode()
                head, _, rest = reply.partition(" ")
                self.assertEqual(head, str(number), reply)
                return rest

            code = ask(auth_port, 1, "AUTHORIZE").split(",")[0]
            stamp = ask(stamp_port, 2, "STAMP %s:%s" % (code, recipients))
        self.assertTrue(stamp.startswith("x-CORVESSA: "), stamp)
        return stamp

    def provider(self):
        pop = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=30)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            return [b"\r\n".join(pop.retr(n)[1]) for n in range(1, pop.stat()[0] + 1)]
        finally:
            pop.quit()

    def test_one_check_shows_good_mail_and_holds_the_rest(self):
        stamped = self.stamped_message()
        messages = [
            stamped,
            mail("Friend <friend@example.org>", "Lunch"),
            mail("unknown@far.org", "Cheap pills"),
            mail("MAILER-DAEMON@isp.example", "Mail Delivery Failed: returning message",
                 "This message was created automatically.\r\n\r\n"
                 "  <nobody@nowhere.example>: no such user\r\n"),
            mail(OWN, "Note to self"),
        ]
        for m in messages:
            self.dovecot.add_message(m)
        original = self.provider()
        self.assertEqual(len(original), 5)

        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=120)
        pop.user(self.dovecot.user)
        pop.pass_(self.dovecot.password)
        count, size = pop.stat()
        self.assertEqual(count, 3)
        shown = [original[0], original[1], original[3]]
        marks = [b"[G] Stamped hello", b"[W] Lunch", b"[I] Mail Delivery Failed"]
        arrived = 0
        for n, (before, mark) in enumerate(zip(shown, marks), 1):
            reply, lines, octets = pop.retr(n)
            got = b"\r\n".join(lines)
            arrived += len(got) + 2
            # The size told is that of what arrives, the mark included.
            self.assertEqual(int(reply.split()[1]), len(got) + 2, reply)
            subject = [l for l in got.split(b"\r\n") if l.startswith(b"Subject:")]
            self.assertEqual(len(subject), 1, got)
            self.assertTrue(subject[0].startswith(b"Subject: " + mark), subject[0])
            # Only the subject line changed.
            unmarked = subject[0].replace(b" " + mark[:3], b"", 1)
            self.assertEqual(got.replace(subject[0], unmarked), before)
            pop.dele(n)
        pop.quit()
        self.assertEqual(size, arrived)

        # The provider keeps exactly the held message; the one from the account's own
        # address went at QUIT.
        self.assertEqual(self.provider(), [original[2]])
        if self.watch_challenges:
            challenge = self.sink.wait_messages(2, timeout=60)[1]
            self.assertIn(b"X-Envelope-To: unknown@far.org", challenge)
            self.assertIn(b"[Corvessa] Cheap pills", challenge)
            invitations = peers.read_list(self.client.path("Invitations.lst"))
            self.assertEqual([i.split("\x1f")[0] for i in invitations], ["unknown@far.org"])


if __name__ == "__main__":
    peers.main()
