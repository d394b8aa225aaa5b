"""A first mail check through CorvessaClient against dovecot some distance away (a proxy that
holds each block 10 ms each way), once with PIPELINING taken out of dovecot's CAPA replies, so
the client asks one command at a time, and once as dovecot offers it, so the client sends its
commands in batches. Both checks of the same mailbox must come to the same: what the e-mail
program is shown (STAT, LIST, UIDL), the subject marks of what it retrieves, and what is
left on the provider after its QUIT."""

import os
import poplib
import shutil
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


class PipeliningE2E(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BIN, "CorvessaClient")):
            self.skipTest("CorvessaClient is not built")

    def check(self, pipelining):
        """One first check in its own folder with its own peers; returns what was seen."""
        root = tempfile.mkdtemp(prefix="corvessa-pipelining-")
        os.chmod(root, 0o755)
        stoppers = []
        try:
            sink = peers.SmtpSink(root, host=peers.free_loopback_address(0))
            sink.start()
            stoppers.append(sink.stop)
            service = peers.Service(root).start()
            stoppers.append(service.stop)
            dovecot = peers.Dovecot(root)
            dovecot.start()
            stoppers.append(dovecot.stop)
            proxy = peers.DelayProxy(dovecot.port, 0.010, hide_pipelining=not pipelining)
            proxy.start()
            stoppers.append(proxy.stop)
            client = peers.Client(root)
            # "Display Good mail, Hold Bad mail on server" with challenges.
            client.write_settings(service.ports, 1, 2)
            peers.write_crlf(client.path("Whitelist.lst"), "friend@example.org\n")
            peers.write_crlf(client.path("Recruit.Ini"), "[Server]\nAuthenticate=0\n")
            pop_port, _ = client.add_account("Alice", OWN, proxy.port, smtp_host=sink.host,
                                             smtp_port=sink.port)

            stamp = service.stamp(OWN)
            messages = [stamp + "\r\n" + mail("dana@far.org", "Stamped hello"),
                        mail("Friend <friend@example.org>", "Lunch"),
                        mail(OWN, "Note to self"),
                        mail("MAILER-DAEMON@isp.example", "Mail Delivery Failed: returning",
                             "This message was created automatically.\r\n\r\n"
                             "  <nobody@nowhere.example>: no such user\r\n")]
            for n in range(1, 31):
                extra = "X-Folded: one\r\n\ttwo\r\n" if n % 3 == 0 else ""
                messages.append(mail("stranger%d@far.org" % n, "Offer %d" % n, extra=extra))
            messages.append(stamp + "\r\n" + mail("Friend <friend@example.org>", "Again"))
            for m in messages:
                dovecot.add_message(m)

            client.start(pop_port)
            stoppers.append(client.stop)
            pop = poplib.POP3("127.0.0.1", pop_port, timeout=120)
            pop.user(dovecot.user)
            pop.pass_(dovecot.password)
            # dovecot's UIDs are the message's number in the folder and the folder's
            # validity, which differs between the two mailboxes: the first part tells which
            # provider message the e-mail program sees.
            uidl = [l.split()[0] + b" " + l.split()[1][:8] for l in pop.uidl()[1]]
            seen = {"stat": pop.stat(), "list": pop.list()[1], "uidl": uidl}
            subjects = []
            for n in range(1, seen["stat"][0] + 1):
                lines = pop.retr(n)[1]
                subjects += [l for l in lines if l.startswith(b"Subject:")]
            seen["subjects"] = subjects
            pop.dele(1)
            pop.quit()
            direct = poplib.POP3("127.0.0.1", dovecot.port, timeout=30)
            direct.user(dovecot.user)
            direct.pass_(dovecot.password)
            left = []
            for n in range(1, direct.stat()[0] + 1):
                left += [l for l in direct.top(n, 0)[1] if l.startswith(b"Subject:")]
            direct.quit()
            seen["left"] = left
            seen["most_commands"] = proxy.most_commands
            return seen
        finally:
            for stop in reversed(stoppers):
                stop()
            shutil.rmtree(root, ignore_errors=True)

    def test_pipelined_and_one_at_a_time_checks_agree(self):
        one = self.check(pipelining=False)
        many = self.check(pipelining=True)
        # The client batched its commands only where dovecot offered PIPELINING.
        self.assertEqual(one["most_commands"], 1)
        self.assertGreater(many["most_commands"], 10)
        for key in ("stat", "list", "uidl", "subjects", "left"):
            self.assertEqual(one[key], many[key], key)
        # And the check did its work: good and whitelisted mail shown with marks, the
        # strangers held on the server, the note to self deleted.
        self.assertEqual(one["stat"][0], 4, one)
        self.assertIn(b"Subject: [G] Stamped hello", one["subjects"])
        self.assertIn(b"Subject: [W] Lunch", one["subjects"])
        self.assertEqual(len([s for s in one["left"] if s.startswith(b"Subject: Offer")]), 30)
        self.assertNotIn(b"Subject: Note to self", one["left"])


if __name__ == "__main__":
    peers.main()
