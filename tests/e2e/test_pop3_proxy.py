"""A real POP3 client (python's poplib) checks a dovecot mailbox through CorvessaClient in
each filter mode: it sees the messages and numbers of the mode, RETR gives the provider's
bytes, and DELE removes the right message on the server."""

import os
import poplib
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")


def message(n):
    return ("From: sender%d@example.org\r\nTo: alice@example.org\r\nSubject: note %d\r\n"
            "Message-ID: <m%d@example.org>\r\n\r\nLine one of %d\r\nLine two of %d\r\n"
            % (n, n, n, n, n))


class Pop3Proxy(unittest.TestCase):
    def setUp(self):
        if not os.path.exists(os.path.join(BIN, "CorvessaClient")):
            self.skipTest("CorvessaClient is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-e2e-")
        os.chmod(self.root, 0o755)
        self.dovecot = peers.Dovecot(self.root)
        for n in range(1, 5):
            self.dovecot.add_message(message(n))
        self.dovecot.start()
        self.service = None
        if os.path.exists(os.path.join(BIN, "CorvessaService")):
            self.service = peers.Service(self.root, BIN).start()
        # Programs the client starts come from its own folder: a stand-in Configure that
        # signals ConfigReady, and no updater.
        self.client = peers.Client(self.root, BIN, STANDIN)

    def tearDown(self):
        self.client.stop()
        if self.service:
            self.service.stop()
        self.dovecot.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_client(self, msg_handling):
        ports = self.service.ports if self.service else peers.free_ports(4)
        self.client.write_settings(ports, msg_handling, response_messages=0)
        self.client.accounts = []
        self.pop_port, self.smtp_port = self.client.add_account("Alice", "alice@example.org",
                                                                self.dovecot.port)
        return self.client.start(self.pop_port)

    def stop_client(self, proc):
        self.client.stop()

    def login(self):
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=60)
        pop.user(self.dovecot.user)
        pop.pass_(self.dovecot.password)
        return pop

    def direct(self):
        pop = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=30)
        pop.user(self.dovecot.user)
        pop.pass_(self.dovecot.password)
        return pop

    def provider_view(self):
        pop = self.direct()
        try:
            count = pop.stat()[0]
            bodies = [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
            uids = pop.uidl()[1]
        finally:
            pop.quit()
        return bodies, uids

    def check_mode(self, msg_handling, shown, delete):
        """shown: provider numbers the e-mail program sees, in order; delete: its number of
        the message it deletes (0: none)."""
        bodies, uids = self.provider_view()
        proc = self.start_client(msg_handling)
        try:
            pop = self.login()
            count, size = pop.stat()
            self.assertEqual(count, len(shown))
            self.assertEqual(size, sum(len(bodies[m - 1]) + 2 for m in shown))
            listing = pop.list()[1]
            self.assertEqual(listing, [b"%d %d" % (d + 1, len(bodies[m - 1]) + 2)
                                       for d, m in enumerate(shown)])
            self.assertEqual(pop.uidl()[1], [b"%d %s" % (d + 1, uids[m - 1].split()[1])
                                             for d, m in enumerate(shown)])
            for d, m in enumerate(shown):
                self.assertEqual(b"\r\n".join(pop.retr(d + 1)[1]), bodies[m - 1])
            if delete:
                pop.dele(delete)
            pop.quit()
        finally:
            self.stop_client(proc)
        left, _ = self.provider_view()
        expected = [b for n, b in enumerate(bodies, 1) if not (delete and n == shown[delete - 1])]
        self.assertEqual(left, expected)

    def test_display_all_shows_every_message(self):
        # "Display All (no filter)": nothing marked, so RETR gives the provider's bytes.
        self.check_mode(4, [1, 2, 3, 4], 2)

    def test_display_good_shows_only_classified_good_mail(self):
        # Mail from unknown senders without a stamp is held: the mailbox looks empty.
        self.check_mode(1, [], 0)

    def test_display_bad_shows_the_held_messages(self):
        self.check_mode(2, [1, 2, 3, 4], 3)


if __name__ == "__main__":
    peers.main()
