#!/usr/bin/env python3
"""Writes the corpus of tests/e2e/test_persons_e2e.py into tests/e2e/corpus/persons/: a few
hundred small messages of the kinds a mailbox really gets from senders it does not know
(list mail of several list managers, newsletters, receipts, vacation replies, delivery
reports, spam with a forged sender whose domain fails SPF or DMARC, spam from a domain that
passes, and unknown people), the DNS records of their domains (zone.txt: one dnsmasq option a
line) and manifest.tsv (file, kind, sender). The same run always writes the same files.

    python3 tests/e2e/corpus/make_persons_corpus.py
"""

import os
import random
import shutil

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "persons")
ME = "alice@example.org"
PROVIDER = ("Received: from relay.provider.test (relay.provider.test [10.0.0.5])\n"
            "\tby pop.provider.test with LMTP; %s\n")
FIRST = ["Ann", "Ben", "Chloe", "Dev", "Eli", "Fay", "Gus", "Hana", "Ivo", "Jon", "Kira", "Lars",
         "Mia", "Nils", "Olga", "Piet", "Quinn", "Rosa", "Sam", "Tess", "Ugo", "Vera", "Wim",
         "Xena", "Yuri", "Zoe"]
LAST = ["Berg", "Costa", "Dietz", "Evans", "Fox", "Garcia", "Hale", "Ito", "Jansen", "Kowalski",
        "Lund", "Moreau", "Novak", "Ortiz", "Park", "Quist", "Rossi", "Singh", "Tan", "Urban"]


class Corpus:
    def __init__(self):
        self.rng = random.Random(24)
        self.n = 0
        self.zone = ["--host-record=ready.test,127.0.0.1"]
        self.manifest = []

    def txt(self, name, text):
        self.zone.append("--txt-record=%s,%s" % (name, text))

    def date(self):
        return "Mon, %d Dec 2025 %02d:%02d:00 +0000" % (
            1 + self.rng.randrange(28), self.rng.randrange(24), self.rng.randrange(60))

    def write(self, kind, sender, ip, headers, subject, body, mail_from=None, name=None):
        self.n += 1
        date = self.date()
        host = sender.split("@")[1]
        lines = PROVIDER % date
        lines += ("Received: from mx.%s (mx.%s [%s])\n\tby relay.provider.test with ESMTPS; %s\n"
                  % (host, host, ip, date))
        lines += "Return-Path: <%s>\n" % (sender if mail_from is None else mail_from)
        lines += "From: %s<%s>\n" % ('"%s" ' % name if name else "", sender)
        lines += "To: %s\nSubject: %s\nDate: %s\n" % (ME, subject, date)
        lines += "Message-ID: <%d.%s@%s>\nMIME-Version: 1.0\n" % (self.n, kind, host)
        lines += "".join(h + "\n" for h in headers)
        if not any(h.lower().startswith("content-type") for h in headers):
            lines += "Content-Type: text/plain; charset=utf-8\n"
        lines += "\n" + body.strip("\n") + "\n"
        fname = "%03d-%s.eml" % (self.n, kind)
        with open(os.path.join(OUT, fname), "w", newline="\n") as f:
            f.write(lines)
        self.manifest.append("%s\t%s\t%s" % (fname, kind, sender.lower()))

    def person_name(self):
        return "%s %s" % (self.rng.choice(FIRST), self.rng.choice(LAST))


def build():
    shutil.rmtree(OUT, ignore_errors=True)
    os.makedirs(OUT)
    c = Corpus()
    r = c.rng

    # Mailing lists: a person's post, handed out by the list server of the list's domain.
    managers = [
        ("mailman", lambda l, d: ["List-Id: %s discussion <%s.lists.%s>" % (l, l, d),
                                  "List-Unsubscribe: <https://lists.%s/mailman/options/%s>," % (d, l),
                                  " <mailto:%s-request@lists.%s?subject=unsubscribe>" % (l, d),
                                  "List-Post: <mailto:%s@lists.%s>" % (l, d),
                                  "Precedence: list",
                                  "Sender: \"%s\" <%s-bounces@lists.%s>" % (l, l, d)]),
        ("listserv", lambda l, d: ["Sender: %s list <%s@LISTSERV.%s>" % (l, l.upper(), d.upper()),
                                   "List-Unsubscribe: <mailto:LISTSERV@LISTSERV.%s?body=SIGNOFF%%20%s>"
                                   % (d.upper(), l.upper()),
                                   "List-Archive: <https://listserv.%s/archives/%s.html>" % (d, l)]),
        ("groups", lambda l, d: ["Mailing-list: list %s@groups.%s; contact %s+owners@groups.%s"
                                 % (l, d, l, d),
                                 "List-ID: <%s.groups.%s>" % (l, d),
                                 "List-Post: <https://groups.%s/group/%s/post>," % (d, l),
                                 "\t<mailto:%s@groups.%s>" % (l, d),
                                 "Precedence: list"]),
        ("sympa", lambda l, d: ["List-Id: <%s.sympa.%s>" % (l, d),
                                "List-Help: <mailto:sympa@sympa.%s?subject=help>" % d,
                                "List-Subscribe: <mailto:sympa@sympa.%s?subject=subscribe%%20%s>"
                                % (d, l)]),
    ]
    for m, (manager, headers) in enumerate(managers):
        domain = "%s-lists.test" % manager
        ip = "192.0.2.%d" % (10 + m)
        c.txt(domain, "v=spf1 ip4:%s -all" % ip)
        for i in range(15):
            lst = r.choice(["users", "devel", "announce", "help", "chat"])
            poster = "poster%d.%s@people%d.test" % (i, manager, i % 5)
            c.write("list", poster, ip, headers(lst, domain),
                    r.choice(["Re: build fails on arm64", "[%s] meeting notes" % lst,
                              "Question about the config file", "Release 2.%d" % i]),
                    "Hi all,\n\nsee the attached notes.\n\n-- \nposted to %s" % lst,
                    mail_from="%s-bounces@lists.%s" % (lst, domain), name=c.person_name())

    # Newsletters.
    for i in range(30):
        domain = "shop%d.test" % (i % 10)
        ip = "198.51.100.%d" % (10 + i % 10)
        if i < 10:
            c.txt(domain, "v=spf1 ip4:%s ~all" % ip)
        c.write("newsletter", "news%d@%s" % (i, domain), ip,
                ["List-Unsubscribe: <https://%s/unsubscribe?id=%d>" % (domain, i),
                 "List-Unsubscribe-Post: List-Unsubscribe=One-Click",
                 "Precedence: bulk"] if i % 3 else
                ["Precedence: bulk", "X-Mailer: Mailmaster 5"],
                r.choice(["Our winter sale starts now", "Your weekly digest", "New arrivals"]),
                "This week only: 20% off.\nTo stop these mails, unsubscribe on our site.")

    # Receipts and notifications of shops and services.
    for i in range(30):
        domain = "store%d.test" % (i % 6)
        ip = "198.51.100.%d" % (40 + i % 6)
        if i < 6:
            c.txt(domain, "v=spf1 ip4:%s -all" % ip)
        extra = (["Auto-Submitted: auto-generated"] if i % 2 else
                 ["X-Auto-Response-Suppress: All", "Precedence: bulk"] if i % 4 else
                 ["X-Auto-Response-Suppress: DR, OOF, AutoReply"])
        c.write("receipt", "orders%d@%s" % (i, domain), ip, extra,
                "Your order #%d has shipped" % (10000 + i),
                "Thank you for your order.\nOrder number: %d\nTotal: 42.00 EUR" % (10000 + i))

    # Vacation and out-of-office replies.
    for i in range(20):
        domain = "office%d.test" % (i % 4)
        ip = "203.0.113.%d" % (10 + i % 4)
        extra = (["Auto-Submitted: auto-replied"] if i % 2 else
                 ["Auto-Submitted: auto-replied (vacation)", "Precedence: junk",
                  "X-Autoreply: yes"])
        c.write("vacation", "colleague%d@%s" % (i, domain), ip, extra,
                r.choice(["Out of Office: Re: project plan", "Automatic reply: invoice",
                          "Away until January"]),
                "I am out of the office until 5 January with limited access to e-mail.")

    # Delivery reports.
    for i in range(20):
        domain = "mx%d.test" % (i % 5)
        ip = "203.0.113.%d" % (30 + i % 5)
        c.write("bounce", "MAILER-DAEMON@%s" % domain, ip,
                ["Auto-Submitted: auto-replied",
                 "Content-Type: multipart/report; report-type=delivery-status;",
                 "\tboundary=\"b%d\"" % i],
                r.choice(["Undelivered Mail Returned to Sender", "Delivery Status Notification"
                          " (Failure)", "Mail delivery failed: returning message to sender"]),
                "--b%d\nContent-Type: text/plain\n\nThe mail to nobody@%s could not be "
                "delivered.\n--b%d--" % (i, domain, i), mail_from="")

    # Spam in the name of domains whose SPF says the sending host may not send for them.
    for i in range(30):
        domain = "bank%d.test" % (i % 6)
        if i < 6:
            c.txt(domain, "v=spf1 ip4:192.0.2.%d/32 include:_spf.%s -all" % (100 + i, domain))
            c.txt("_spf." + domain, "v=spf1 ip4:192.0.2.%d -all" % (110 + i))
        c.write("forged_spf", "security%d@%s" % (i, domain), "198.51.100.%d" % (100 + i), [],
                r.choice(["Your account has been suspended", "Verify your payment details",
                          "Unusual sign-in activity"]),
                "Dear customer,\nclick the link below to restore access.", name="Bank Security")

    # Spam in the name of domains that publish DMARC reject: SPF passes only for the
    # spammer's own envelope domain, which is not aligned with the From domain.
    for i in range(15):
        domain = "corp%d.test" % (i % 5)
        if i < 5:
            c.txt("_dmarc." + domain, "v=DMARC1; p=reject; rua=mailto:dmarc@%s" % domain)
            c.txt(domain, "v=spf1 mx -all")
            c.txt("bulk%d.test" % i, "v=spf1 ip4:198.51.100.%d -all" % (150 + i))
        c.write("forged_dmarc", "ceo%d@%s" % (i, domain), "198.51.100.%d" % (150 + i % 5), [],
                "Urgent wire transfer", "Please transfer the amount today. Do not call me.",
                mail_from="bounce%d@bulk%d.test" % (i, i % 5), name="The CEO")

    # Spam from a domain of its own that passes SPF: its sender can answer.
    for i in range(8):
        domain = "cheap%d.test" % i
        ip = "203.0.113.%d" % (100 + i)
        c.txt(domain, "v=spf1 ip4:%s -all" % ip)
        c.write("spam_pass", "deals%d@%s" % (i, domain), ip, [],
                "Cheap watches %d" % i, "Best prices on watches.")

    # Unknown people: domains with SPF that passes, SPF that soft-fails, no SPF at all, and
    # domains outside the test server that cannot be looked up. Some write twice.
    for i in range(36):
        style = i % 4
        if style == 0:
            domain, ip = "friends%d.test" % (i % 3), "192.0.2.%d" % (200 + i % 3)
            if i < 12:
                c.txt(domain, "v=spf1 ip4:192.0.2.%d a -all" % (200 + i % 3))
        elif style == 1:
            domain, ip = "roaming%d.test" % (i % 3), "203.0.113.%d" % (200 + i)
            if i < 12:
                c.txt(domain, "v=spf1 ip4:192.0.2.250 ~all")
        elif style == 2:
            domain, ip = "home%d.test" % i, "198.51.100.%d" % (200 + i)
        else:
            domain, ip = "mail%d.example.com" % (i % 3), "192.0.2.%d" % (150 + i)
        name = c.person_name()
        sender = "%s.%d@%s" % (name.split()[0].lower(), i, domain)
        subjects = ["Lunch next week?", "Photos from Saturday", "Your bike ad",
                    "Question about the flat", "Hello from the conference", "Re: your talk"]
        c.write("person", sender, ip, [], r.choice(subjects),
                "Hi Alice,\n\nI got your address from a friend. Could we talk?\n\n%s" % name,
                name=name)
        if i % 4 == 1 or i % 9 == 0:
            c.write("person", sender, ip, ["In-Reply-To: <nothing@%s>" % domain],
                    "One more thing", "Forgot to ask: are you free on Friday?\n\n" + name,
                    name=name)

    with open(os.path.join(OUT, "zone.txt"), "w") as f:
        f.write("\n".join(c.zone) + "\n")
    with open(os.path.join(OUT, "manifest.tsv"), "w") as f:
        f.write("\n".join(c.manifest) + "\n")
    print("%d messages, %d DNS records in %s" % (c.n, len(c.zone) - 1, OUT))


if __name__ == "__main__":
    build()
