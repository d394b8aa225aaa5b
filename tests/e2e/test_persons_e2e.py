"""Challenges only where a person will answer, with real peers: the corpus of
tests/e2e/corpus/persons (list mail, newsletters, receipts, vacation replies, delivery reports,
spam with forged senders, spam that passes SPF and unknown people) waits in a dovecot mailbox;
dnsmasq publishes the SPF and DMARC records of its domains; poplib checks the mailbox through
CorvessaClient until no more challenges come, and the SMTP sink counts the challenges each
kind of sender got. With "Challenge only senders who can answer" on, lists, automatic
senders, bounces and forged senders get none, every unknown person and the spammer that can
answer get exactly one, and each carries Auto-Submitted; with it off every sender but the
delivery reports is challenged, as before the setting existed.

With --bench it prints RESULT rows for bench/run_all.sh instead of running as a test."""

import email
import email.policy
import os
import poplib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from collections import Counter, defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
STANDIN = os.environ.get("STANDIN_PATH", "")
CORPUS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus", "persons")
OWN = "alice@example.org"
# Who can answer a challenge: an unknown person, and a spammer writing from a real address.
PERSONS = {"person", "spam_pass"}


def header(raw, name):
    return email.message_from_bytes(raw, policy=email.policy.compat32).get(name)


def load_corpus():
    kinds, files = {}, []
    with open(os.path.join(CORPUS, "manifest.tsv")) as f:
        for line in f:
            if line.strip():
                name, kind, sender = line.rstrip("\n").split("\t")
                kinds[sender] = kind
                files.append(name)
    return kinds, files


class Dnsmasq:
    """The corpus's domains, served by dnsmasq on a loopback port."""

    def __init__(self, root):
        with open(os.path.join(CORPUS, "zone.txt")) as f:
            self.records = [l.rstrip("\n") for l in f if l.strip()]
        self.root = root
        self.proc = None
        self.port = 0

    def start(self):
        for _ in range(10):
            self.port = peers.free_port()
            err = open(os.path.join(self.root, "dnsmasq.log"), "ab")
            self.proc = subprocess.Popen(
                ["dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
                 "--no-hosts", "--bind-interfaces", "--listen-address=127.0.0.1", "--pid-file=",
                 "--local=/test/", "--port=%d" % self.port] + self.records,
                stdout=subprocess.DEVNULL, stderr=err)
            err.close()
            time.sleep(0.3)
            if self.proc.poll() is None and self.answers():
                return self
            peers.stop_process(self.proc)
        raise RuntimeError("dnsmasq did not start")

    def answers(self):
        out = subprocess.run(["python3", "-c", ASK, str(self.port)], capture_output=True,
                             timeout=30)
        return out.returncode == 0

    def stop(self):
        peers.stop_process(self.proc)


# One A query for ready.test: exit code 0 when answered.
ASK = r'''
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
q = struct.pack(">HHHHHH", 7, 0x100, 1, 0, 0, 0) + b"\x05ready\x04test\x00" + struct.pack(">HH", 1, 1)
for _ in range(5):
    try:
        s.sendto(q, ("127.0.0.1", int(sys.argv[1])))
        d = s.recv(512)
        sys.exit(0 if struct.unpack(">H", d[6:8])[0] > 0 else 1)
    except socket.timeout:
        pass
sys.exit(1)
'''


class Run:
    """One mailbox with the whole corpus, checked through the client with the setting on
    or off until a check sends no more challenges."""

    def __init__(self, on):
        self.on = on
        self.root = tempfile.mkdtemp(prefix="corvessa-persons-")
        os.chmod(self.root, 0o755)
        self.stoppers = []

    def start(self):
        host = peers.free_loopback_address(25)
        self.sink = peers.SmtpSink(self.root, "challenges", host, 25).start()
        self.stoppers.append(self.sink.stop)
        self.dns = Dnsmasq(self.root).start()
        self.stoppers.append(self.dns.stop)
        self.service = peers.Service(self.root, BIN).start()
        self.stoppers.append(self.service.stop)
        self.dovecot = peers.Dovecot(self.root)
        _, files = load_corpus()
        for name in files:
            with open(os.path.join(CORPUS, name), "rb") as f:
                self.dovecot.add_message(f.read())
        self.dovecot.start()
        self.stoppers.append(self.dovecot.stop)
        self.client = peers.Client(self.root, BIN, STANDIN)
        self.client.write_settings(self.service.ports, msg_handling=1, response_messages=2,
                                   extra="ChallengePersonsOnly=%d\n" % self.on)
        peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=0\n")
        self.pop_port, _ = self.client.add_account("Alice", OWN, self.dovecot.port,
                                                   smtp_host=host, smtp_port=25)
        self.client.start(self.pop_port, web_address=self.service.web_address,
                          env_extra={"CORVESSA_DNS_SERVER": "127.0.0.1:%d" % self.dns.port})
        self.stoppers.append(self.client.stop)
        return self

    def check(self):
        pop = poplib.POP3("127.0.0.1", self.pop_port, timeout=300)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            count, _ = pop.stat()
        finally:
            pop.quit()
        return count

    def challenges(self):
        """Every challenge sent, once the checks stop adding any."""
        before, quiet = -1, 0
        for _ in range(16):
            self.check()
            # The challenges of a check go out at its QUIT; wait until the sink is quiet.
            time.sleep(1.0)
            settled = len(self.sink.messages())
            while True:
                time.sleep(1.0)
                now = len(self.sink.messages())
                if now == settled:
                    break
                settled = now
            # A busy machine may start a check's challenges late: two checks in a row that
            # add nothing end the wait.
            quiet = quiet + 1 if settled == before else 0
            if quiet == 2:
                break
            before = settled
        return self.sink.messages()

    def stop(self):
        for stop in reversed(self.stoppers):
            try:
                stop()
            except Exception:
                pass
        shutil.rmtree(self.root, True)


def count_by_kind(challenges):
    kinds, _ = load_corpus()
    per_sender = Counter(header(c, "X-Envelope-To").lower() for c in challenges)
    table = defaultdict(lambda: [0, 0])  # kind -> [senders challenged, senders]
    for sender, kind in kinds.items():
        table[kind][1] += 1
        if per_sender.get(sender):
            table[kind][0] += 1
    return table, per_sender


def skip_reason():
    if not os.path.exists(os.path.join(BIN, "CorvessaClient")):
        return "CorvessaClient is not built"
    if not (STANDIN and os.path.exists(STANDIN)):
        return "the stand-in Configure is not built"
    if not shutil.which("dnsmasq"):
        return "dnsmasq is not installed"
    try:
        peers.free_loopback_address(25)
    except PermissionError:
        return "listening on port 25 needs root"
    return None


class PersonsE2E(unittest.TestCase):
    def setUp(self):
        reason = skip_reason()
        if reason:
            self.skipTest(reason)

    def run_corpus(self, on):
        run = Run(on)
        self.addCleanup(run.stop)
        try:
            run.start()
            challenges = run.challenges()
        except Exception:
            print("--- client stderr:\n" + run.client.stderr_text()[-4000:]
                  if hasattr(run, "client") else "", file=sys.stderr)
            raise
        table, per_sender = count_by_kind(challenges)
        print("\nsetting %s:" % ("on" if on else "off"), file=sys.stderr)
        for kind in sorted(table):
            print("  %-13s %3d of %3d senders challenged" % (kind, *table[kind]), file=sys.stderr)
        for c in challenges:
            self.assertEqual(header(c, "Auto-Submitted"), "auto-replied")
            self.assertEqual(header(c, "Precedence"), "bulk")
        # Nobody is challenged twice, however many messages he sent.
        self.assertEqual([s for s, n in per_sender.items() if n > 1], [])
        return table

    def test_setting_on_challenges_only_persons(self):
        table = self.run_corpus(True)
        for kind, (challenged, senders) in table.items():
            with self.subTest(kind=kind):
                self.assertEqual(challenged, senders if kind in PERSONS else 0)

    def test_setting_off_challenges_as_before(self):
        table = self.run_corpus(False)
        for kind, (challenged, senders) in table.items():
            with self.subTest(kind=kind):
                # Delivery reports were never answered; everyone else is.
                self.assertEqual(challenged, 0 if kind == "bounce" else senders)


def bench():
    reason = skip_reason()
    if reason:
        print("RESULT | persons: %s | - | - | - | -" % reason)
        return
    for on in (True, False):
        run = Run(on)
        try:
            run.start()
            table, _ = count_by_kind(run.challenges())
        finally:
            run.stop()
        name = "on" if on else "off"
        non = [table[k] for k in table if k not in PERSONS]
        per = [table[k] for k in table if k in PERSONS]
        sent_non, all_non = sum(c for c, _ in non), sum(n for _, n in non)
        sent_per, all_per = sum(c for c, _ in per), sum(n for _, n in per)
        print("RESULT | challenges to non-persons, setting %s (of %d senders) | %d | - | - | %s"
              % (name, all_non, sent_non, "<= 0" if on else "-"))
        print("RESULT | challenges to persons, setting %s (of %d senders) | %d | - | - | >= %d"
              % (name, all_per, sent_per, all_per))


if __name__ == "__main__":
    if "--bench" in sys.argv:
        bench()
        sys.exit(0)
    peers.main()
