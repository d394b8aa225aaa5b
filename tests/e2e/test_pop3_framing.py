"""The e-mail program's bytes come to CorvessaClient as TCP cuts them, not as lines: a command
may come in two reads ("DE", then "LE 2\r\n"), and a program that pipelines writes a whole
session at once. Whatever the cuts, the filter must take one whole command line at a time,
map its message number to the provider's and give exactly one reply per command, in order.
A command that reached the provider as typed would name the provider's message of that
number: RETR would show held mail and DELE would delete a stranger's held message.

Against a real dovecot, through the real CorvessaClient in the mode "Display Good mail, Hold
Bad mail on server", with a mailbox in which shown and held messages alternate (so that the
numbers the e-mail program sees are never dovecot's):
- a mail program on a raw socket sends every command of a session in two pieces, each its
  own read, with the cut moving from session to session until every command has been cut
  at every byte position;
- a mail program writes all the commands of its session (CAPA to QUIT, with TOP, RETR, NOOP
  and two DELE) in one write.
Every reply is parsed and checked (STAT, LIST and UIDL show the shown messages only,
numbered from 1; TOP and RETR give the message of that number), and after QUIT dovecot must
have lost exactly the shown messages the program deleted and kept every held one."""

import os
import poplib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
OWN = "alice@example.org"
FRIEND = "Friend <friend@example.org>"
# Between the pieces of a command, so that the client reads each piece on its own.
PIECE_PAUSE = 0.05
# How long one reply may take before the mail program gives up (the first check of an
# instrumented build reads every message); a guard against hanging, not a measurement.
REPLY_GUARD = 180
# Commands whose +OK reply is a list ending in "." (LIST and UIDL only without a number).
MULTI_LINE = ("CAPA", "RETR", "TOP")


def skip_reason():
    for program in ("CorvessaClient", "CorvessaService"):
        if not os.path.exists(os.path.join(BIN, program)):
            return program + " is not built (CORVESSA_BIN=%r)" % BIN
    if not (STANDIN and os.path.exists(STANDIN)):
        return "the stand-in Configure (client_standin) is not built"
    if not os.path.exists("/usr/sbin/dovecot"):
        return "dovecot is not installed (/usr/sbin/dovecot)"
    if subprocess.run([peers.DEBIAN_PYTHON, "-c", "import aiosmtpd"],
                      capture_output=True).returncode != 0:
        return "python3-aiosmtpd is not installed"
    return None


def message(sender, subject, stamp=""):
    return ("%sFrom: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@framing.example>\r\n\r\n"
            "Body of %s.\r\n" % (stamp + "\r\n" if stamp else "", sender, OWN, subject,
                                  subject.replace(" ", "-").lower(), subject))


def subject_of(lines):
    """The subject of a message given as its lines (bytes), without any mark the filter put
    in front ("[W] ", "[G] "): the token after the last "] ", or the whole subject."""
    for line in lines:
        if line.lower().startswith(b"subject:"):
            text = line[8:].strip().decode(errors="replace")
            return text.rsplit("] ", 1)[-1].strip()
        if line == b"":
            break
    return None


class MailProgram:
    """An e-mail program on a raw socket: it sends bytes as the test cuts them and reads the
    replies line by line."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=REPLY_GUARD)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""

    def send_pieces(self, pieces):
        for n, piece in enumerate(pieces):
            if n:
                time.sleep(PIECE_PAUSE)
            self.sock.sendall(piece)

    def line(self):
        while b"\r\n" not in self.buffer:
            data = self.sock.recv(65536)
            if not data:
                raise AssertionError("the connection ended in the middle of a reply; unread: %r"
                                     % self.buffer)
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line

    def reply(self, command):
        """The reply to command: (status line, the list's lines without byte-stuffing)."""
        status = self.line()
        word = command.split()[0].upper()
        multi = word in MULTI_LINE or (word in ("LIST", "UIDL") and len(command.split()) == 1)
        lines = []
        if status.startswith(b"+OK") and multi:
            while True:
                line = self.line()
                if line == b".":
                    break
                lines.append(line[1:] if line.startswith(b"..") else line)
        return status, lines

    def rest(self):
        """What comes after the last reply until the client closes the connection."""
        data = self.buffer
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return data
            data += chunk

    def close(self):
        self.sock.close()


class Pop3Framing(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)
        self.root = tempfile.mkdtemp(prefix="corvessa-pop3-framing-")
        os.chmod(self.root, 0o755)
        self.stoppers = []
        self.addCleanup(self.stop_all)
        # The account's SMTP host: challenges to the held senders go to its port 25.
        try:
            host = peers.free_loopback_address(25)
            sink = peers.SmtpSink(self.root, host=host, port=25)
        except PermissionError:
            sink = peers.SmtpSink(self.root, host=peers.free_loopback_address(0))
        sink.start()
        self.stoppers.append(sink.stop)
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
        self.pop_port, _ = self.client.add_account("Alice", OWN, self.dovecot.port,
                                                   smtp_host=sink.host, smtp_port=sink.port)
        self.shown, self.held = set(), set()
        self.sequence = 0
        # Held mail first, then held and shown alternate: dovecot's number of every shown
        # message is higher than the e-mail program's, and dovecot's messages of the numbers
        # the program sees are all held ones (each session of the program deletes one shown
        # message and the next gets a fresh held and shown pair, so it stays that way).
        for kind in "HHHHSHSSHSH":
            self.put(kind)
        self.client.start(self.pop_port)
        self.stoppers.append(self.client.stop)

    def stop_all(self):
        for stop in reversed(self.stoppers):
            stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def put(self, kind):
        """Adds a shown ("S": a whitelisted sender, or a stamped message from a stranger) or a
        held ("H": an unknown sender) message to the maildir, named so that dovecot numbers it
        after every message put before."""
        self.sequence += 1
        n = self.sequence
        if kind == "S":
            subject = "Shown %02d" % n
            raw = (message(FRIEND, subject) if n % 2 else
                   message("dana%d@far.org" % n, subject, self.service.stamp(OWN)))
            self.shown.add(subject)
        else:
            subject = "Held %02d" % n
            raw = message("stranger%d@far.org" % n, subject)
            self.held.add(subject)
        data = raw.encode().replace(b"\r\n", b"\n")
        name = "%d.M%06dP%d.framing,S=%d:2," % (time.time(), n, os.getpid(), len(data))
        path = os.path.join(self.dovecot.maildir, "cur", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, peers.MAIL_UID, peers.MAIL_UID)

    def provider(self):
        """dovecot's mailbox in its own numbering: (UIDL, subject) of message 1, 2, ..."""
        pop = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=60)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            out = []
            for line in pop.uidl()[1]:
                number, uid = line.split()
                out.append((uid, subject_of(pop.top(int(number), 0)[1])))
            return out
        finally:
            pop.quit()

    def expect_session(self, before, commands, replies, rest):
        """What is wrong with one session's replies, given dovecot's mailbox before it."""
        shown = [(uid, s) for uid, s in before if s in self.shown]
        problems = []
        if len(replies) != len(commands):
            problems.append("%d replies to %d commands" % (len(replies), len(commands)))
        for command, (status, lines) in zip(commands, replies):
            words = command.split()
            word = words[0].upper()
            where = "%s -> %r %r" % (command, status, lines[:12])
            if not status.startswith(b"+OK"):
                problems.append("not +OK: " + where)
                continue
            if word == "STAT":
                if status.split()[1:2] != [str(len(shown)).encode()]:
                    problems.append("STAT does not count the %d shown messages: %s"
                                    % (len(shown), where))
            elif word == "LIST" and len(words) == 1:
                numbers = [l.split()[0] for l in lines]
                if numbers != [str(i).encode() for i in range(1, len(shown) + 1)]:
                    problems.append("LIST does not number the shown messages 1..%d: %s"
                                    % (len(shown), where))
            elif word == "UIDL" and len(words) == 1:
                want = [b"%d %s" % (i, uid) for i, (uid, _) in enumerate(shown, 1)]
                if lines != want:
                    problems.append("UIDL is not the shown messages' %r: %s" % (want, where))
            elif word in ("RETR", "TOP"):
                want = shown[int(words[1]) - 1][1]
                got = subject_of(lines)
                if got != want:
                    problems.append("%s gave %r instead of %r" % (command, got, want))
        if rest:
            problems.append("more after the reply to QUIT: %r" % rest[:300])
        return problems

    def expect_provider(self, before, deleted):
        """What is wrong with dovecot's mailbox after the session, which deleted the shown
        messages of the e-mail program's numbers in deleted."""
        shown = [s for _, s in before if s in self.shown]
        gone = {shown[n - 1] for n in deleted}
        after = [s for _, s in self.provider()]
        want = [s for _, s in before if s not in gone]
        if after == want:
            return []
        return ["dovecot lost %r (held among them: %r) and should have lost %r" % (
            sorted(set(s for _, s in before) - set(after)),
            sorted(self.held - set(after)), sorted(gone))]

    def fail_with(self, what, problems):
        self.fail("%s:\n  %s\n--- end of the client's stderr:\n%s" % (
            what, "\n  ".join(problems), self.client.stderr_text()[-3000:]))

    def test_commands_cut_at_every_byte(self):
        user, password = self.dovecot.user, self.dovecot.password
        commands = ["USER " + user, "PASS " + password, "STAT", "LIST", "UIDL", "RETR %d",
                    "DELE %d", "QUIT"]
        # One session per cut position of the longest command; the cut of command i in
        # session s is 1 + (s + i) modulo the positions it has, so every command is cut at
        # each of its positions (between CR and LF too) at least once.
        sessions = max(len(c.replace("%d", "1") + "\r\n") for c in commands) - 1
        cuts_seen = {c.split()[0]: set() for c in commands}
        for s in range(sessions):
            before = self.provider()
            k = len([subject for _, subject in before if subject in self.shown])
            retr, dele = 1 + s % k, 1 + (s + 1) % k
            # The provider's messages of the numbers the program names are held mail.
            self.assertIn(before[retr - 1][1], self.held, before)
            self.assertIn(before[dele - 1][1], self.held, before)
            session = [c % retr if c.startswith("RETR") else c % dele if c.startswith("DELE")
                       else c for c in commands]
            program = MailProgram(self.pop_port)
            try:
                self.assertTrue(program.line().startswith(b"+OK"))
                replies, cuts = [], []
                for i, command in enumerate(session):
                    data = (command + "\r\n").encode()
                    cut = 1 + (s + i) % (len(data) - 1)
                    cuts.append(cut)
                    cuts_seen[command.split()[0]].add((len(data), cut))
                    program.send_pieces([data[:cut], data[cut:]])
                    replies.append(program.reply(command))
                rest = program.rest()
            finally:
                program.close()
            problems = self.expect_session(before, session, replies, rest)
            problems += self.expect_provider(before, [dele])
            if problems:
                self.fail_with("session %d, commands cut after byte %s" % (s, cuts), problems)
            # A fresh pair for the next session, so the mailbox stays mixed.
            self.put("H")
            self.put("S")
        for word, seen in cuts_seen.items():
            length = max(l for l, _ in seen)
            self.assertTrue({(length, c) for c in range(1, length)} <= seen, (word, seen))

    def test_whole_session_in_one_write(self):
        user, password = self.dovecot.user, self.dovecot.password
        before = self.provider()
        shown = [s for _, s in before if s in self.shown]
        self.assertEqual(len(shown), 4, before)
        deleted = [1, 4]
        for n in deleted:
            self.assertIn(before[n - 1][1], self.held, before)
        session = ["CAPA", "USER " + user, "PASS " + password, "STAT", "LIST", "UIDL",
                   "TOP 2 0", "RETR 3", "NOOP"] + ["DELE %d" % n for n in deleted] + ["QUIT"]
        program = MailProgram(self.pop_port)
        try:
            self.assertTrue(program.line().startswith(b"+OK"))
            program.send_pieces(["".join(c + "\r\n" for c in session).encode()])
            replies = [program.reply(c) for c in session]
            rest = program.rest()
        finally:
            program.close()
        problems = self.expect_session(before, session, replies, rest)
        problems += self.expect_provider(before, deleted)
        if problems:
            self.fail_with("all commands in one write", problems)


if __name__ == "__main__":
    reason = skip_reason()
    if reason:
        print("e2e_pop3_framing cannot run: " + reason, file=sys.stderr)
        sys.exit(1 if os.environ.get("CORVESSA_NO_SKIP") == "1" else peers.SKIP_CODE)
    peers.main()
