"""Real mail peers for the end-to-end tests: dovecot (POP3), an aiosmtpd sink, and our own
CorvessaService and CorvessaClient. Every peer runs on free loopback ports inside one
temporary folder and is stopped by the pid it gave, never by name."""

import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

DEBIAN_PYTHON = "/usr/bin/python3"
MAIL_UID = 65534


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(n):
    """n distinct free ports, consecutive ones are not needed."""
    socks, ports = [], []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        socks.append(s)
        ports.append(s.getsockname()[1])
    for s in socks:
        s.close()
    return ports


def wait_for_port(port, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nothing listens on port %d" % port)


def stop_process(proc, timeout=10.0):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(5)


def stop_pid(pid, timeout=10.0):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    end = time.time() + timeout
    while time.time() < end:
        try:
            with open("/proc/%d/stat" % pid) as f:
                if f.read().split(")")[-1].split()[0] == "Z":
                    return
        except FileNotFoundError:
            return
        time.sleep(0.05)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


class Dovecot:
    """A POP3 server with one user whose maildir the test fills."""

    def __init__(self, root, user="alice", password="secret"):
        self.root = os.path.join(root, "dovecot")
        self.user, self.password = user, password
        self.port = free_port()
        self.maildir = os.path.join(self.root, "mail", user)
        for sub in ("cur", "new", "tmp"):
            os.makedirs(os.path.join(self.maildir, sub), exist_ok=True)
        self.counter = 0

    def add_message(self, raw):
        """Puts one message (bytes, CR LF or LF line ends) into the mailbox."""
        self.counter += 1
        data = raw if isinstance(raw, bytes) else raw.encode()
        data = data.replace(b"\r\n", b"\n")
        name = "%d.M%dP%d.corvessa,S=%d:2," % (time.time(), self.counter, os.getpid(), len(data))
        path = os.path.join(self.maildir, "cur", name)
        with open(path, "wb") as f:
            f.write(data)
        os.chown(path, MAIL_UID, MAIL_UID)

    def messages(self):
        """The bodies of the messages now in the mailbox, oldest first."""
        out = []
        for sub in ("cur", "new"):
            d = os.path.join(self.maildir, sub)
            for name in sorted(os.listdir(d)):
                with open(os.path.join(d, name), "rb") as f:
                    out.append(f.read())
        return out

    def start(self):
        base = os.path.join(self.root, "run")
        shutil.rmtree(base, ignore_errors=True)
        os.makedirs(base)
        with open(os.path.join(self.root, "passwd"), "w") as f:
            # dovecot refuses to serve mail as root: the mailbox belongs to "nobody"
            f.write("%s:{PLAIN}%s:%d:%d::%s\n" % (self.user, self.password, MAIL_UID,
                                                    MAIL_UID, self.root))
        conf = os.path.join(self.root, "dovecot.conf")
        with open(conf, "w") as f:
            f.write("""base_dir = {base}
state_dir = {base}
log_path = {root}/dovecot.log
listen = 127.0.0.1
protocols = pop3
ssl = no
disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = plain login
mail_location = maildir:{root}/mail/%u
first_valid_uid = 1
default_login_user = dovenull
default_internal_user = dovecot
passdb {{
  driver = passwd-file
  args = {root}/passwd
}}
userdb {{
  driver = passwd-file
  args = {root}/passwd
}}
service pop3-login {{
  inet_listener pop3 {{
    address = 127.0.0.1
    port = {port}
  }}
}}
service anvil {{
  chroot =
}}
service imap-login {{
  inet_listener imap {{
    port = 0
  }}
}}
protocol pop3 {{
  pop3_uidl_format = %08Xu%08Xv
}}
""".format(base=base, root=self.root, port=self.port))
        for d in (self.root, os.path.dirname(self.root)):
            os.chmod(d, 0o755)
        for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, "mail")):
            for name in dirnames + filenames:
                os.chown(os.path.join(dirpath, name), MAIL_UID, MAIL_UID)
            os.chown(dirpath, MAIL_UID, MAIL_UID)
        subprocess.run(["/usr/sbin/dovecot", "-c", conf], check=True)
        wait_for_port(self.port)
        return self

    def stop(self):
        pidfile = os.path.join(self.root, "run", "master.pid")
        if os.path.exists(pidfile):
            with open(pidfile) as f:
                stop_pid(int(f.read().strip()))


class SmtpSink:
    """aiosmtpd keeping every message with its envelope, one file each."""

    SCRIPT = r'''
import asyncio, os, sys, signal
from aiosmtpd.controller import Controller
out, port = sys.argv[1], int(sys.argv[2])
class H:
    n = 0
    async def handle_DATA(self, server, session, envelope):
        H.n += 1
        with open(os.path.join(out, "%04d.eml" % H.n), "wb") as f:
            f.write(("X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
                envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content)
        return "250 OK"
c = Controller(H(), hostname="127.0.0.1", port=port)
c.start()
signal.sigwait([signal.SIGTERM, signal.SIGINT])
c.stop()
'''

    def __init__(self, root):
        self.dir = os.path.join(root, "sink")
        os.makedirs(self.dir, exist_ok=True)
        self.port = free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, "-c", self.SCRIPT, self.dir, str(self.port)])
        wait_for_port(self.port)
        return self

    def messages(self):
        out = []
        for name in sorted(os.listdir(self.dir)):
            with open(os.path.join(self.dir, name), "rb") as f:
                out.append(f.read())
        return out

    def stop(self):
        stop_process(self.proc)
