#!/usr/bin/python3
"""Corvessa's main job on sample data, with real peers on loopback: a dovecot mailbox for
alice@example.org (a stamped message, one from a whitelisted sender, two from unknown senders,
a bounce), an aiosmtpd sink as her provider's SMTP server, CorvessaService and CorvessaClient.
One mail check with poplib and one outgoing message with smtplib go through the client; the
script then prints what the e-mail program saw, what stayed held on the server, the challenges
that went out and the stamped outgoing message. Everything runs in a temporary folder that is
removed at the end; every process is stopped by its pid.

Usage: demo.py [--bin BUILD/bin]   (bash scripts/demo.sh builds first and calls this)"""

import argparse
import email
import email.policy
import html
import os
import poplib
import re
import shutil
import smtplib
import sys
import tempfile
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import peers  # noqa: E402

ALICE = "alice@example.org"
CAROL = "carol@example.com"  # another Corvessa user: her mail carries a stamp
DAVE = "dave@example.com"  # on Alice's whitelist
ERIN = "erin@example.net"  # unknown
FRANK = "frank@example.net"  # unknown


def sample(sender, subject, body, msgid, extra=""):
    return ("From: %s\r\nTo: %s\r\nSubject: %s\r\nMessage-ID: <%s@example>\r\n"
            "Date: Mon, 3 Jun 2024 10:00:00 +0000\r\n%s\r\n%s\r\n"
            % (sender, ALICE, subject, msgid, extra, body))


SAMPLES = [
    sample("Dave <%s>" % DAVE, "Dinner on Saturday", "Seven o'clock at ours?", "dinner"),
    sample("Erin <%s>" % ERIN, "Hello from a stranger", "We met at the conference.", "hello"),
    sample("Frank <%s>" % FRANK, "Cheap watches", "Best prices this week only.", "watches"),
    sample("Mail Delivery System <MAILER-DAEMON@mx.example.org>", "Mail Delivery Failed",
           "This message was created automatically by mail delivery software.\r\n\r\n"
           "A message that you sent could not be delivered to one or more of its recipients:\r\n"
           "\r\n  nobody@nowhere.example.org\r\n    mailbox unavailable", "bounce",
           "x-Failed-Recipients: nobody@nowhere.example.org\r\n"),
]


def parse(raw):
    return email.message_from_bytes(raw, policy=email.policy.compat32)


def without_envelope(raw):
    """A sink's file without the two envelope lines it puts in front."""
    end = raw.index(b"\r\n", raw.index(b"X-Envelope-To:")) + 2
    return raw[end:]


def header_line(raw, name):
    """The header line as it stands (first line of a folded header)."""
    for line in raw.split(b"\r\n\r\n", 1)[0].split(b"\r\n"):
        if line.lower().startswith(name.lower().encode() + b":"):
            return line.decode(errors="replace")
    return ""


def challenge_link(raw):
    for part in parse(raw).walk():
        if part.get_content_type() in ("text/html", "text/plain"):
            text = part.get_payload(decode=True).decode("utf-8", errors="replace")
            for href in re.findall(r'href="([^"]+)"', text):
                if "ChalResp.dll" in href:
                    return html.unescape(href)
    return ""


class Demo:
    def __init__(self, bin_dir):
        self.bin = bin_dir
        self.root = tempfile.mkdtemp(prefix="corvessa-demo-")
        os.chmod(self.root, 0o755)
        self.stops = []

    def close(self):
        for stop in reversed(self.stops):
            try:
                stop()
            except Exception:  # keep stopping the rest
                traceback.print_exc()
        shutil.rmtree(self.root, ignore_errors=True)

    def start(self):
        # The client sends challenges to port 25 of the account's SMTP host: the sink playing
        # the provider's SMTP server takes port 25 on a loopback address of its own.
        self.smtp_host = peers.free_loopback_address(25)
        self.sink = peers.SmtpSink(self.root, "provider-smtp", self.smtp_host, 25)
        self.stops.append(self.sink.stop)
        self.sink.start()
        self.dovecot = peers.Dovecot(self.root, user="alice", password="alice-pw")
        self.stops.append(self.dovecot.stop)
        self.dovecot.start()
        self.service = peers.Service(self.root, self.bin, smtp_host=self.smtp_host, smtp_port=25)
        self.stops.append(self.service.stop)
        self.service.start()

        # The client's program folder holds the real Configure; the user's own files
        # (Wine prefix, Thunderbird profiles, autostart) are a fresh folder here.
        self.client = peers.Client(self.root, self.bin,
                                   configure=os.path.join(self.bin, "Configure"))
        user = os.path.join(self.root, "user")
        os.makedirs(user)
        # 1 "Display Good mail, Hold Bad mail on server"; 2 "Use Challenge/Response with
        # Whitelist"
        self.client.write_settings(self.service.ports, msg_handling=1, response_messages=2)
        peers.write_crlf(self.client.path("Recruit.Ini"), "[Server]\nAuthenticate=0\n")
        peers.write_crlf(self.client.path("Whitelist.lst"), DAVE + "\n")
        self.alice_pop, self.alice_smtp = self.client.add_account(
            "Alice", ALICE, self.dovecot.port, smtp_host=self.smtp_host, smtp_port=25)
        _, self.carol_smtp = self.client.add_account(
            "Carol", CAROL, self.dovecot.port, smtp_host=self.smtp_host, smtp_port=25)
        self.stops.append(self.client.stop)
        self.client.start(self.alice_pop, web_address=self.service.web_address,
                          env_extra={"HOME": user, "WINEPREFIX": os.path.join(user, ".wine"),
                                     "XDG_CONFIG_HOME": os.path.join(user, ".config")})
        peers.wait_for_port(self.alice_smtp, timeout=60)

    def send(self, port, sender, rcpt, subject, body):
        msg = ("From: %s\r\nTo: %s\r\nSubject: %s\r\nDate: Mon, 3 Jun 2024 11:00:00 +0000\r\n"
               "\r\n%s\r\n" % (sender, rcpt, subject, body))
        with smtplib.SMTP("127.0.0.1", port, local_hostname="desktop.example", timeout=120) as s:
            s.sendmail(sender, [rcpt], msg)

    def fill_mailbox(self):
        # Carol writes through her own Corvessa: her message reaches Alice's mailbox stamped.
        self.send(self.carol_smtp, CAROL, ALICE, "Quarterly figures",
                  "The figures are attached in spirit.")
        stamped = without_envelope(self.sink.wait_messages(1)[0])
        if not header_line(stamped, "x-CORVESSA"):
            # This client's SMTP path does not stamp: the stamp comes from the service's own
            # STAMP request, in front of the message where that path puts it.
            stamped = self.service.stamp(ALICE).encode() + b"\r\n" + stamped
        self.dovecot.add_message(stamped)
        for raw in SAMPLES:
            self.dovecot.add_message(raw)
        self.sent_before = 1

    def check(self):
        pop = poplib.POP3("127.0.0.1", self.alice_pop, timeout=120)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            count, _ = pop.stat()
            return [(n, b"\r\n".join(pop.retr(n)[1])) for n in range(1, count + 1)]
        finally:
            pop.quit()

    def server_view(self):
        pop = poplib.POP3("127.0.0.1", self.dovecot.port, timeout=60)
        try:
            pop.user(self.dovecot.user)
            pop.pass_(self.dovecot.password)
            count, _ = pop.stat()
            return [b"\r\n".join(pop.retr(n)[1]) for n in range(1, count + 1)]
        finally:
            pop.quit()

    def run(self):
        print("Corvessa demo: sample data in %s (removed at the end)" % self.root)
        self.start()
        print("  dovecot POP3 on 127.0.0.1:%d (mailbox of %s), provider SMTP sink on %s:25"
              % (self.dovecot.port, ALICE, self.smtp_host))
        print("  CorvessaService on UDP %s, web page on port %d; CorvessaClient POP3 on %d, "
              "SMTP on %d" % (" ".join(map(str, self.service.ports)), self.service.web_port,
                              self.alice_pop, self.alice_smtp))
        self.fill_mailbox()
        before = self.server_view()
        print("\nThe mailbox on the server holds %d messages:" % len(before))
        for raw in before:
            m = parse(raw)
            stamp = "  (stamped)" if m.get("x-CORVESSA") else ""
            print("  %-24s %s%s" % (m.get("Subject"), m.get("From"), stamp))

        shown = self.check()
        print("\nOne mail check by a POP3 client (poplib) through Corvessa; the e-mail program saw"
              " %d messages:" % len(shown))
        for n, raw in shown:
            print("  %d  %s   from %s" % (n, header_line(raw, "Subject"), parse(raw).get("From")))
        shown_ids = {parse(raw).get("Message-ID") for _, raw in shown}

        after = self.server_view()
        held = [raw for raw in after if parse(raw).get("Message-ID") not in shown_ids]
        print("\nHeld on the server, not shown to the e-mail program (%d):" % len(held))
        for raw in held:
            m = parse(raw)
            print("  %-24s %s" % (m.get("Subject"), m.get("From")))
        gone = len(before) - len(after)
        if gone:
            print("  (%d deleted from the server at the end of the check)" % gone)

        # The challenges go out at the end of the check (QUIT); wait for as many as held.
        expected = self.sent_before + len(held)
        try:
            got = self.sink.wait_messages(expected, timeout=120)
        except RuntimeError:
            got = self.sink.messages()
        challenges = [raw for raw in got[self.sent_before:]
                      if parse(raw).get("Subject", "").startswith("[Corvessa]")]
        print("\nChallenges sent to the provider's SMTP server (%d):" % len(challenges))
        for raw in challenges:
            m = parse(raw)
            print("  to %s: \"%s\"" % (m.get("X-Envelope-To"), m.get("Subject")))
            print("     link %s" % challenge_link(raw))

        self.send(self.alice_smtp, ALICE, DAVE, "Re: Dinner on Saturday", "Seven is fine.")
        out = without_envelope(self.sink.wait_messages(len(got) + 1)[len(got)])
        print("\nOne outgoing message by an SMTP client (smtplib) through Corvessa reached the"
              " provider as:")
        for name in ("x-CORVESSA", "From", "To", "Subject"):
            line = header_line(out, name)
            if line:
                print("  " + line)
        if not header_line(out, "x-CORVESSA"):
            print("  (no stamp line: this client's SMTP path did not stamp it)")
        return 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--bin", default=os.path.join(ROOT, "build", "bin"))
    args = ap.parse_args()
    for name in ("CorvessaClient", "CorvessaService", "Configure"):
        if not os.access(os.path.join(args.bin, name), os.X_OK):
            sys.exit("demo: %s is not built in %s (run bash scripts/build.sh)" % (name, args.bin))
    demo = Demo(os.path.abspath(args.bin))
    try:
        return demo.run()
    except PermissionError:
        print("demo: the provider's SMTP sink must listen on port 25: run as root",
              file=sys.stderr)
        return 1
    except Exception:
        traceback.print_exc()
        print("--- client standard error (last lines) ---", file=sys.stderr)
        print(demo.client.stderr_text()[-2000:] if hasattr(demo, "client") else "",
              file=sys.stderr)
        return 1
    finally:
        demo.close()


if __name__ == "__main__":
    sys.exit(main())
