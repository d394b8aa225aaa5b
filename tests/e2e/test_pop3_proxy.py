"""A real POP3 client (python's poplib) checks a dovecot mailbox through CorvessaClient in
each filter mode: it sees the messages and numbers of the mode, RETR gives the provider's
bytes, and DELE removes the right message on the server."""

import os
import poplib
import shutil
import subprocess
import sys
import tempfile
import time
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
        self.procs = []
        self.dovecot = peers.Dovecot(self.root)
        for n in range(1, 5):
            self.dovecot.add_message(message(n))
        self.dovecot.start()
        self.home = os.path.join(self.root, "home")
        os.makedirs(self.home)
        # Programs the client starts come from its own folder: a stand-in Configure that
        # signals ConfigReady, and no updater.
        self.bin = os.path.join(self.root, "bin")
        os.makedirs(self.bin)
        os.symlink(os.path.join(BIN, "CorvessaClient"), os.path.join(self.bin, "CorvessaClient"))
        if STANDIN and os.path.exists(STANDIN):
            os.symlink(STANDIN, os.path.join(self.bin, "Configure"))
        self.service_ports = peers.free_ports(4)
        service = os.path.join(BIN, "CorvessaService")
        if os.path.exists(service):
            a, s, v, t = self.service_ports
            self.procs.append(subprocess.Popen(
                [service, "--home", self.home, "--auth-port", str(a), "--stamp-port", str(s),
                 "--verify-port", str(v), "--trust-port", str(t)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))

    def tearDown(self):
        for p in reversed(self.procs):
            peers.stop_process(p)
        self.dovecot.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def start_client(self, msg_handling):
        self.pop_port, self.smtp_port = peers.free_ports(2)
        a, s, v, t = self.service_ports
        with open(os.path.join(self.home, "CorvessaClient.Ini"), "w", newline="") as f:
            f.write("[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=%d\r\nForewardPort=%d\r\n"
                    "Verify Port=%d\r\nTrust Port=%d\r\n[LOCAL]\r\nMsg Handling=%d\r\n"
                    "Response Messages=0\r\n[PTEST]\r\nFlag=1\r\n"
                    % (a, s, v, t, msg_handling))
        with open(os.path.join(self.home, "FNAccounts.Ini"), "w", newline="") as f:
            f.write("[Alice]\r\nInstalled=1\r\nSMTP Host=127.0.0.1\r\nSMTP Port=%d\r\n"
                    "OLD SMTP Port=25\r\nPOP Host=127.0.0.1\r\nPOP Port=%d\r\n"
                    "OLD POP Port=%d\r\neMail Address=alice@example.org\r\nSerial=1\r\n"
                    % (self.smtp_port, self.pop_port, self.dovecot.port))
        env = dict(os.environ, CORVESSA_HOME=self.home, CORVESSA_BIN=self.bin,
                   CORVESSA_HEADLESS="1", QT_QPA_PLATFORM="offscreen")
        env.pop("CORVESSA_ANSWERS", None)
        self.stderr = open(os.path.join(self.root, "client.err"), "w")
        proc = subprocess.Popen([os.path.join(self.bin, "CorvessaClient")], env=env,
                                stdout=subprocess.DEVNULL, stderr=self.stderr)
        self.procs.append(proc)
        peers.wait_for_port(self.pop_port, timeout=60)
        return proc

    def stop_client(self, proc):
        peers.stop_process(proc)
        self.stderr.close()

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
            total = sum(len(bodies[m - 1]) + 2 for m in shown)
            if msg_handling in (3, 4):
                self.assertEqual(size, total)  # the provider's own reply
            else:
                # The filtered totals add the sizes that the analysis of each TOP reply
                # records; until messages are classified, records keep size 0.
                self.assertIn(size, (0, total))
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
        self.check_mode(3, [1, 2, 3, 4], 2)

    def test_display_good_shows_only_classified_good_mail(self):
        # Until messages are classified none counts as good: the mailbox looks empty.
        self.check_mode(1, [], 0)

    def test_display_bad_shows_the_held_messages(self):
        self.check_mode(2, [1, 2, 3, 4], 3)


if __name__ == "__main__":
    unittest.main(verbosity=2)
