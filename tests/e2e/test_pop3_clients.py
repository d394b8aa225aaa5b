"""Real mail programs from Debian check one dovecot mailbox through CorvessaClient, each the
way it talks by default: curl and mpop log in with SASL, fetchmail with whatever it picks or
with USER/PASS, python's poplib with USER/PASS or with lower-case commands. (fetchmail 6.4
insists on STARTTLS by default; the filter refuses it, so fetchmail runs with STARTTLS
defeated, and its default is checked to end at the clear refusal.) In the modes
"hold bad mail" and "mark subject lines" every one of them must see exactly what poplib with
USER/PASS sees, the provider must keep every message (a whitelisted sender whose From header
is folded and a message without any From among them), and in the holding mode the unknown
sender must be challenged through an SMTP server that takes only the captured log-in."""

import email
import os
import poplib
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
OWN = "alice@example.org"
UNKNOWN = "bob@example.net"

MAILBOX = [
    # A whitelisted sender whose long encoded name folds the From header.
    "From: =?UTF-8?B?RnJpZW5kIHdpdGggYSByYXRoZXIgbG9uZyBlbmNvZGVkIG5hbWU=?=\r\n"
    " <friend@example.org>\r\nTo: %s\r\nSubject: Folded friend\r\n"
    "Message-ID: <m1@example.org>\r\n\r\nHello from a friend.\r\n" % OWN,
    # Nobody can tell who sent this one.
    "To: %s\r\nSubject: No sender\r\nMessage-ID: <m2@example.org>\r\n\r\nWho am I?\r\n" % OWN,
    "From: Bob <%s>\r\nTo: %s\r\nSubject: Lunch\r\nMessage-ID: <m3@example.org>\r\n\r\n"
    "Lunch on Friday?\r\n" % (UNKNOWN, OWN),
    "From: friend@example.org\r\nTo: %s\r\nSubject: Plain friend\r\n"
    "Message-ID: <m4@example.org>\r\n\r\nSee you.\r\n" % OWN,
]


def subjects(messages):
    """The Subject lines of the retrieved messages (bytes each), in order."""
    out = []
    for raw in messages:
        m = email.message_from_bytes(raw)
        out.append(m.get("Subject", ""))
    return out


def run(args, env=None, timeout=180, ok=(0,)):
    p = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    if p.returncode not in ok:
        raise AssertionError("%s: exit %d\n%s\n%s" % (args[0], p.returncode,
                                                       p.stdout[-2000:], p.stderr[-2000:]))
    return p.stdout


class Pop3Clients(unittest.TestCase):
    MODE = None  # (message handling, response choice)
    MECHANISMS = "plain login"  # what dovecot offers

    def setUp(self):
        if not os.path.exists(os.path.join(BIN, "CorvessaClient")):
            self.skipTest("CorvessaClient is not built")
        self.root = tempfile.mkdtemp(prefix="corvessa-clients-")
        os.chmod(self.root, 0o755)
        self.stoppers = []
        self.addCleanup(self.cleanup)
        self.dovecot = peers.Dovecot(self.root, mechanisms=self.MECHANISMS)
        for m in MAILBOX:
            self.dovecot.add_message(m)
        self.dovecot.start()
        self.stoppers.append(self.dovecot.stop)
        # The account's SMTP server, where challenges go: it takes only Alice's log-in. Without
        # the right to port 25 the challenges are not watched, and the run counts as skipped.
        try:
            host = peers.free_loopback_address(25)
            self.sink = peers.SmtpSink(self.root, host=host, port=25,
                                       login="%s:%s" % (self.dovecot.user, self.dovecot.password))
            self.sink.start()
        except PermissionError:
            self.sink = None
            peers.skip_part("%s: the challenges are not watched (listening on port 25 needs "
                            "root)" % self.id())
        if self.sink:
            self.stoppers.append(self.sink.stop)
        self.service = peers.Service(self.root, BIN).start()
        self.stoppers.append(self.service.stop)
        self.client = peers.Client(self.root, BIN, STANDIN)
        self.client.write_settings(self.service.ports, *self.MODE)
        peers.write_crlf(self.client.path("Whitelist.lst"), "friend@example.org\n")
        # Challenges log in with what the mail program used at the provider.
        peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=1\n")
        self.port, _ = self.client.add_account(
            "Alice", OWN, self.dovecot.port,
            smtp_host=self.sink.host if self.sink else "127.0.0.1")
        self.client.start(self.port)
        self.stoppers.append(self.client.stop)
        self.home = os.path.join(self.root, "clients")
        os.makedirs(self.home)

    def cleanup(self):
        for stop in reversed(self.stoppers):
            stop()
        shutil.rmtree(self.root, ignore_errors=True)

    # ---- the mail programs; each returns the messages it retrieved, in order ----

    def poplib_user_pass(self):
        pop = poplib.POP3("127.0.0.1", self.port, timeout=120)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            count, octets = pop.stat()
            got = [b"\r\n".join(pop.retr(n)[1]) + b"\r\n" for n in range(1, count + 1)]
            # The sizes it was told are those of what arrived.
            self.assertEqual(octets, sum(len(m) for m in got))
            listed = [int(l.split()[1]) for l in pop.list()[1]]
            self.assertEqual(listed, [len(m) for m in got])
        finally:
            pop.quit()
        return got

    def poplib_lower_case(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=120)
        f = s.makefile("rb")

        def command(line, multi=False):
            s.sendall(line.encode() + b"\r\n")
            status = f.readline()
            self.assertTrue(status.startswith(b"+OK"), (line, status))
            lines = []
            while multi:
                l = f.readline().rstrip(b"\r\n")
                if l == b".":
                    break
                lines.append(l[1:] if l.startswith(b"..") else l)
            return status, lines

        try:
            f.readline()
            command("user " + self.dovecot.user)
            command("pass " + self.dovecot.password)
            count = int(command("stat")[0].split()[1])
            got = [b"\r\n".join(command("retr %d" % n, True)[1]) + b"\r\n"
                   for n in range(1, count + 1)]
            command("quit")
        finally:
            s.close()
        return got

    def curl(self, *login_options):
        base = ["curl", "-sS", "--max-time", "120", "-u",
                "%s:%s" % (self.dovecot.user, self.dovecot.password), *login_options]
        url = "pop3://127.0.0.1:%d/" % self.port
        listing = run(base + [url]).decode()
        numbers = [int(l.split()[0]) for l in listing.splitlines() if l.strip()]
        return [run(base + [url + str(n)]) for n in numbers]

    def mpop(self, auth="plain"):
        # mpop takes a password mechanism over a plain connection only when it is named.
        out = os.path.join(self.home, "mpop")
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(out, sub), exist_ok=True)
        run(["mpop", "--host=127.0.0.1", "--port=%d" % self.port, "--tls=off",
             "--auth=" + auth, "--user=" + self.dovecot.user,
             "--passwordeval=echo " + self.dovecot.password, "--keep=on", "--only-new=off",
             "--received-header=off", "--uidls-file=" + os.path.join(self.home, "mpop.uidls"),
             "--delivery=maildir," + out])
        names = sorted(os.listdir(os.path.join(out, "new")))
        got = []
        for name in names:
            with open(os.path.join(out, "new", name), "rb") as fh:
                got.append(fh.read())
        shutil.rmtree(out)
        return got

    def fetchmail(self, *options):
        home = os.path.join(self.home, "fetchmail")
        os.makedirs(home, exist_ok=True)
        rc = os.path.join(home, "rc")
        with open(rc, "w") as fh:
            fh.write('poll 127.0.0.1 protocol POP3 port %d user "%s" password "%s"\n'
                     % (self.port, self.dovecot.user, self.dovecot.password))
        os.chmod(rc, 0o600)
        box = os.path.join(home, "box")
        env = dict(os.environ, FETCHMAILHOME=home, HOME=home)
        # Each message through the delivery agent into a file of its own.
        run(["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "-k", "--all", "--sslproto", "",
             "--mda", "/bin/sh -c 'cat > %s.$$'" % box, *options], env=env, ok=(0, 1))
        got = []
        for name in sorted(os.listdir(home), key=lambda n: os.path.getmtime(
                os.path.join(home, n))):
            if name.startswith("box."):
                with open(os.path.join(home, name), "rb") as fh:
                    got.append(fh.read())
                os.remove(os.path.join(home, name))
        return got

    def fetchmail_default_tls(self):
        """fetchmail's own default demands STARTTLS: it must hear the refusal and get nothing,
        and the provider must never be asked for TLS."""
        home = os.path.join(self.home, "fetchmail-tls")
        os.makedirs(home, exist_ok=True)
        rc = os.path.join(home, "rc")
        with open(rc, "w") as fh:
            fh.write('poll 127.0.0.1 protocol POP3 port %d user "%s" password "%s"\n'
                     % (self.port, self.dovecot.user, self.dovecot.password))
        os.chmod(rc, 0o600)
        p = subprocess.run(["fetchmail", "-f", rc, "--nodetach", "--nosyslog", "-k", "-v",
                            "--mda", "/bin/sh -c 'cat > %s/box.$$'" % home],
                           env=dict(os.environ, FETCHMAILHOME=home, HOME=home),
                           capture_output=True, timeout=120)
        out = (p.stdout + p.stderr).decode(errors="replace")
        self.assertNotEqual(p.returncode, 0, out)
        self.assertIn("POP3< -ERR TLS not available", out)
        self.assertNotIn("STLS", self.dovecot.log_text())
        self.assertFalse([n for n in os.listdir(home) if n.startswith("box.")])

    def fresh_client(self):
        """The client started again with nothing remembered of earlier checks, so that the
        next program meets an unknown sender never challenged before."""
        self.client.stop()
        for name in os.listdir(self.client.home):
            if name.endswith((".lst", ".pvw", ".vmg")) and name != "Whitelist.lst":
                os.remove(self.client.path(name))
        self.client.start(self.port)

    def clients(self):
        return [
            ("poplib lower-case", self.poplib_lower_case),
            ("curl SASL", self.curl),
            ("curl AUTH=LOGIN", lambda: self.curl("--login-options", "AUTH=LOGIN")),
            ("mpop AUTH PLAIN", self.mpop),
            ("mpop AUTH LOGIN", lambda: self.mpop("login")),
            ("fetchmail", self.fetchmail),
            ("fetchmail --auth password", lambda: self.fetchmail("--auth", "password")),
        ]

    def check_all(self, expected_subjects, challenges):
        reference = self.poplib_user_pass()
        self.assertEqual(sorted(subjects(reference)), sorted(expected_subjects))
        self.fetchmail_default_tls()
        for name, program in self.clients():
            with self.subTest(client=name):
                self.fresh_client()
                before = len(self.sink.messages()) if self.sink else 0
                got = program()
                self.assertEqual(sorted(subjects(got)), sorted(expected_subjects),
                                 self.client.stderr_text()[-3000:])
                # The provider keeps every message, the folded and the senderless ones too.
                self.assertEqual(len(self.dovecot.messages()), len(MAILBOX))
                if self.sink and challenges:
                    sent = self.sink.wait_messages(before + 1)[before:]
                    self.assertEqual(len(sent), 1)
                    head = sent[0].split(b"\r\n\r\n")[0].decode(errors="replace")
                    self.assertIn("X-Envelope-To: " + UNKNOWN, head)
                    self.assertIn("X-Auth-Login: " + self.dovecot.user, head)
                    self.assertRegex(head, r"(?m)^Subject: \[Corvessa\] Lunch")
                elif self.sink:
                    self.assertEqual(len(self.sink.messages()), before)


class HoldBadMail(Pop3Clients):
    MODE = (1, 2)  # "Display Good mail, Hold Bad mail on server", challenges

    def test_every_client_sees_the_filtered_mailbox(self):
        self.check_all(["[W] Folded friend", "[W] Plain friend"], challenges=True)


class MarkSubjectLines(Pop3Clients):
    MODE = (3, 2)  # "Display All, Mark message subject lines"

    def test_every_client_sees_the_marked_mailbox(self):
        self.check_all(["[W] Folded friend", "[B] No sender", "[B] Lunch", "[W] Plain friend"],
                       challenges=False)


class NoLoginToCapture(Pop3Clients):
    MODE = (1, 2)
    MECHANISMS = "plain login cram-md5"

    def test_cram_md5_is_checked_and_the_missing_login_reported_once(self):
        # curl takes CRAM-MD5 when it is offered: no password passes, so none is captured.
        for _ in range(2):
            got = self.curl()
            self.assertEqual(sorted(subjects(got)), ["[W] Folded friend", "[W] Plain friend"])
        self.assertIn("method=CRAM-MD5", self.dovecot.log_text())
        self.assertEqual(len(self.dovecot.messages()), len(MAILBOX))
        told = [l for l in self.client.stderr_text().splitlines()
                if l.startswith("dialog: ") and "not yet captured" in l]
        self.assertEqual(len(told), 1, self.client.stderr_text()[-3000:])
        if self.sink:
            self.assertEqual(self.sink.messages(), [])


if __name__ == "__main__":
    peers.main()
