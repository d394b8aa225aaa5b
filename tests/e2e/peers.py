"""Real mail peers for the end-to-end tests: dovecot (POP3), an aiosmtpd sink, and our own
CorvessaService and CorvessaClient. Every peer runs on free loopback ports inside one
temporary folder and is stopped by the pid it gave, never by name."""

import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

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


def wait_for(predicate, timeout=30.0):
    """True as soon as predicate() is; its last answer once timeout seconds have passed."""
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def wait_for_port(port, timeout=20.0, host="127.0.0.1"):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection((host, port), timeout=0.5):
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
    """A POP3 server with one user whose maildir the test fills. ssl: a (certificate, key)
    pair of PEM files; the server then offers STLS on port and implicit TLS on ssl_port."""

    def __init__(self, root, user="alice", password="secret", ssl=None, name="dovecot",
                 mechanisms="plain login", oauth2_key=None):
        """oauth2_key: (public key PEM file, key id) of an OAuth2 issuer; the server then takes
        only bearer tokens (by the mechanisms of oauth2_mechanisms, XOAUTH2 and OAUTHBEARER
        unless a test narrows it before start) signed with that key, validated locally."""
        self.mechanisms = mechanisms  # the SASL mechanisms offered
        self.oauth2_mechanisms = "xoauth2 oauthbearer"
        self.root = os.path.join(root, name)
        self.oauth2_key = oauth2_key
        self.user, self.password = user, password
        self.port = free_port()
        self.ssl = ssl
        self.ssl_port = free_port() if ssl else 0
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
        mechanisms = self.mechanisms
        passdb = "passwd-file\n  args = %s/passwd" % self.root
        if self.oauth2_key:
            pem, kid = self.oauth2_key
            keydir = os.path.join(self.root, "keys", "default", "RS256")
            os.makedirs(keydir, exist_ok=True)
            shutil.copy(pem, os.path.join(keydir, kid))
            with open(os.path.join(self.root, "oauth2.conf.ext"), "w") as f:
                f.write("introspection_mode = local\n"
                        "local_validation_key_dict = fs:posix:prefix=%s/keys/\n"
                        "username_attribute = sub\n" % self.root)
            mechanisms = self.oauth2_mechanisms
            passdb = "oauth2\n  mechanisms = %s\n  args = %s/oauth2.conf.ext" % (
                mechanisms, self.root)
        if self.ssl:
            tls = "ssl = yes\nssl_cert = <%s\nssl_key = <%s\n" % self.ssl
            pop3s = ("  inet_listener pop3s {\n    address = 127.0.0.1\n    port = %d\n"
                     "    ssl = yes\n  }\n" % self.ssl_port)
        else:
            tls, pop3s = "ssl = no\n", ""
        with open(conf, "w") as f:
            f.write("""base_dir = {base}
state_dir = {base}
log_path = {root}/dovecot.log
listen = 127.0.0.1
protocols = pop3
{tls}disable_plaintext_auth = no
auth_failure_delay = 0
auth_mechanisms = {mechanisms}
mail_location = maildir:{root}/mail/%u
first_valid_uid = 1
default_login_user = dovenull
default_internal_user = dovecot
passdb {{
  driver = {passdb}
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
{pop3s}}}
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
""".format(base=base, root=self.root, port=self.port, tls=tls, pop3s=pop3s,
           mechanisms=mechanisms, passdb=passdb))
        for d in (self.root, os.path.dirname(self.root)):
            os.chmod(d, 0o755)
        for dirpath, dirnames, filenames in os.walk(os.path.join(self.root, "mail")):
            for name in dirnames + filenames:
                os.chown(os.path.join(dirpath, name), MAIL_UID, MAIL_UID)
            os.chown(dirpath, MAIL_UID, MAIL_UID)
        subprocess.run(["/usr/sbin/dovecot", "-c", conf], check=True)
        wait_for_port(self.port)
        if self.ssl_port:
            wait_for_port(self.ssl_port)
        return self

    def log_text(self):
        try:
            with open(os.path.join(self.root, "dovecot.log"), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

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
out, port, host, tls, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], *sys.argv[4:7]
login = sys.argv[7] if len(sys.argv) > 7 else ""
class H:
    n = 0
    async def handle_DATA(self, server, session, envelope):
        H.n += 1
        # Written under another name and renamed, so a reader never sees half a message.
        tmp = os.path.join(out, ".%04d.tmp" % H.n)
        with open(tmp, "wb") as f:
            f.write(("X-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
                envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
            if login:
                data = session.auth_data
                f.write(b"X-Auth-Login: " + (data.login if data else b"") + b"\r\n")
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(out, "%04d.eml" % H.n))
        return "250 OK"
kw = {}
if tls != "none":
    import ssl
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(cert, key)
    # "tls": TLS from the first byte; "starttls": STARTTLS offered and required; "offer":
    # STARTTLS offered, plain text accepted as well
    kw = ({"ssl_context": ctx} if tls == "tls" else
          {"tls_context": ctx, "require_starttls": tls == "starttls"})
if login:
    # AUTH PLAIN or LOGIN with this one user is required before any mail.
    from aiosmtpd.smtp import AuthResult, LoginPassword
    user, password = login.split(":", 1)
    def authenticate(server, session, envelope, mechanism, data):
        ok = (isinstance(data, LoginPassword) and data.login.decode() == user
              and data.password.decode() == password)
        return AuthResult(success=ok, auth_data=data if ok else None)
    kw.update(authenticator=authenticate, auth_required=True, auth_require_tls=False)
c = Controller(H(), hostname=host, port=port, **kw)
c.start()
signal.sigwait([signal.SIGTERM, signal.SIGINT])
c.stop()
'''

    def __init__(self, root, name="sink", host="127.0.0.1", port=None, tls="none", ssl=None,
                 login=None):
        """tls: "none", "tls" (implicit), "starttls" (required) or "offer" (STARTTLS offered,
        not required); ssl: (certificate, key) for TLS; login: "user:password" that must log in
        before any mail (each message then carries an X-Auth-Login line with the user)."""
        self.tls, self.ssl, self.login = tls, ssl or ("", ""), login or ""
        self.dir = os.path.join(root, name)
        os.makedirs(self.dir, exist_ok=True)
        self.host = host
        self.port = port or free_port()
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([DEBIAN_PYTHON, "-c", self.SCRIPT, self.dir, str(self.port),
                                      self.host, self.tls, self.ssl[0], self.ssl[1],
                                      self.login])
        wait_for_port(self.port, host=self.host)
        return self

    def wait_messages(self, count, timeout=120.0):
        """The messages once at least count have arrived."""
        end = time.time() + timeout
        while time.time() < end:
            got = self.messages()
            if len(got) >= count:
                return got
            if self.proc.poll() is not None:
                raise RuntimeError("the SMTP sink has ended")
            time.sleep(0.1)
        raise RuntimeError("the SMTP sink holds %d of %d messages" % (len(self.messages()), count))

    def messages(self):
        out = []
        for name in sorted(n for n in os.listdir(self.dir) if n.endswith(".eml")):
            with open(os.path.join(self.dir, name), "rb") as f:
                out.append(f.read())
        return out

    def stop(self):
        stop_process(self.proc)


def free_loopback_address(port):
    """A loopback address other than 127.0.0.1 on which port is free, for a peer that must
    listen on a fixed port (the client sends its challenges to port 25 of the account's SMTP
    host): each test takes its own address, so parallel tests never meet. Raises
    PermissionError when the port needs rights this process lacks."""
    rng = random.Random()
    for _ in range(200):
        address = "127.%d.%d.%d" % (rng.randint(1, 254), rng.randint(0, 255), rng.randint(1, 254))
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((address, port))
                return address
            except PermissionError:
                raise
            except OSError:
                continue
    raise RuntimeError("no loopback address with port %d free" % port)


def read_line(stream, proc, timeout=60.0):
    """One line of a child's output pipe, waiting at most timeout seconds."""
    data = b""
    end = time.time() + timeout
    fd = stream.fileno()
    while not data.endswith(b"\n"):
        left = end - time.time()
        if left <= 0:
            raise RuntimeError("no line from pid %d in %.0f s" % (proc.pid, timeout))
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                raise RuntimeError("pid %d closed its output (exit code %s)" % (proc.pid,
                                                                                proc.poll()))
            data += chunk
    return data.decode(errors="replace").strip()


class Service:
    """CorvessaService on free loopback ports (UDP, web, update site and metrics), with its data
    in root/<name>.
    smtp_host/smtp_port: where it sends return-postage mail."""

    def __init__(self, root, bin_dir=None, smtp_host=None, smtp_port=None, name="service"):
        self.bin = bin_dir or os.environ.get("CORVESSA_BIN", "")
        self.home = os.path.join(root, name)
        os.makedirs(self.home, exist_ok=True)
        self.smtp_host, self.smtp_port = smtp_host, smtp_port
        self.proc = None
        self.ports = None  # auth, stamp, verify, trust
        self.web_port = 0
        self.update_port = 0  # the update site's, when it could listen
        self.err_path = os.path.join(root, name + ".err")

    @property
    def web_address(self):
        return "http://127.0.0.1:%d" % self.web_port

    def start(self):
        env = dict(os.environ, CORVESSA_SERVICE_WEB_PORT="0", CORVESSA_SERVICE_UPDATE_PORT="0",
                   CORVESSA_SERVICE_METRICS_PORT="0")
        if self.smtp_host:
            env["CORVESSA_SERVICE_SMTP_HOST"] = self.smtp_host
        if self.smtp_port:
            env["CORVESSA_SERVICE_SMTP_PORT"] = str(self.smtp_port)
        with open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [os.path.join(self.bin, "CorvessaService"), "--home", self.home, "--verbose",
                 "--auth-port", "0", "--stamp-port", "0", "--verify-port", "0",
                 "--trust-port", "0"],
                env=env, cwd=self.home, stdout=subprocess.PIPE, stderr=err)
        # "CorvessaService listening on <bind> ports A F V T web <port>"
        line = read_line(self.proc.stdout, self.proc)
        words = line.split()
        if words[:3] != ["CorvessaService", "listening", "on"] or "web" not in words:
            raise RuntimeError("unexpected start-up line of CorvessaService: " + line)
        at = words.index("ports")
        self.ports = [int(w) for w in words[at + 1:at + 5]]
        self.web_port = int(words[words.index("web") + 1])
        self.update_port = int(words[words.index("update") + 1]) if "update" in words else 0
        return self

    def stamp(self, recipients, timeout=30.0):
        """A stamp line ("x-CORVESSA: ...") for the comma-separated recipients, asked for as
        the client asks: AUTHORIZE on the authorization port, then STAMP with its code."""
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(timeout)

            def ask(port, number, text):
                s.sendto(("%d %s" % (number, text)).encode(), ("127.0.0.1", port))
                head, _, rest = s.recv(4096).decode(errors="replace").partition(" ")
                if head != str(number):
                    raise RuntimeError("reply %s to request %d" % (head, number))
                return rest

            code = ask(self.ports[0], 1, "AUTHORIZE").split(",")[0]
            line = ask(self.ports[1], 2, "STAMP %s:%s" % (code, recipients))
        if not line.startswith("x-CORVESSA: "):
            raise RuntimeError("no stamp from CorvessaService: " + line)
        return line

    def stop(self):
        stop_process(self.proc)
        if self.proc and self.proc.stdout:
            self.proc.stdout.close()


class Client:
    """CorvessaClient with its program folder (a link to the built client and a stand-in
    Configure that only signals ConfigReady) and its data folder CORVESSA_HOME, both under
    root. Settings and accounts are written as the files Configure leaves behind."""

    def __init__(self, root, bin_dir=None, standin=None, configure=None):
        bin_dir = bin_dir or os.environ.get("CORVESSA_BIN", "")
        standin = standin if standin is not None else os.environ.get("STANDIN_PATH", "")
        self.home = os.path.join(root, "home")
        self.folder = os.path.join(root, "bin")
        os.makedirs(self.home, exist_ok=True)
        os.makedirs(self.folder, exist_ok=True)
        os.symlink(os.path.join(bin_dir, "CorvessaClient"),
                   os.path.join(self.folder, "CorvessaClient"))
        configure = configure or (standin if standin and os.path.exists(standin) else None)
        if configure:
            os.symlink(configure, os.path.join(self.folder, "Configure"))
        self.err_path = os.path.join(root, "client.err")
        self.proc = None
        self.accounts = []

    def path(self, name):
        return os.path.join(self.home, name)

    def write_settings(self, service_ports, msg_handling, response_messages, extra=""):
        """CorvessaClient.Ini after a passed port test; extra: more CR LF lines of [LOCAL]."""
        a, s, v, t = service_ports
        write_crlf(self.path("CorvessaClient.Ini"),
                   "[SERVER]\nHost=127.0.0.1\nAuthPort=%d\nForewardPort=%d\nVerify Port=%d\n"
                   "Trust Port=%d\n[LOCAL]\nMsg Handling=%d\nResponse Messages=%d\n%s"
                   "[PTEST]\nFlag=1\n" % (a, s, v, t, msg_handling, response_messages, extra))

    def add_account(self, name, address, pop_port, smtp_host="127.0.0.1", smtp_port=25,
                    serial=None, pop_host="127.0.0.1", pop_security=None, smtp_security=None):
        """One installed account whose provider is pop_host:pop_port (POP3) and
        smtp_host:smtp_port; the security keys are written only when given. Returns its local
        (pop, smtp) ports."""
        local_pop, local_smtp = free_ports(2)
        security = "".join("%s Security=%s\n" % (k, v) for k, v in
                           (("POP", pop_security), ("SMTP", smtp_security)) if v)
        self.accounts.append(
            "[%s]\nInstalled=1\nSMTP Host=%s\nSMTP Port=%d\nOLD SMTP Port=%d\n"
            "POP Host=%s\nPOP Port=%d\nOLD POP Port=%d\neMail Address=%s\nSerial=%d\n%s"
            % (name, smtp_host, local_smtp, smtp_port, pop_host, local_pop, pop_port, address,
               serial or len(self.accounts) + 1, security))
        write_crlf(self.path("FNAccounts.Ini"), "".join(self.accounts))
        return local_pop, local_smtp

    def start(self, wait_port, web_address=None, env_extra=None):
        env = dict(os.environ, CORVESSA_HOME=self.home, CORVESSA_BIN=self.folder,
                   CORVESSA_HEADLESS="1", QT_QPA_PLATFORM="offscreen")
        env.pop("CORVESSA_ANSWERS", None)
        if web_address:
            env["CORVESSA_WEB_ADDRESS"] = web_address
        env.update(env_extra or {})
        with open(self.err_path, "ab") as err:
            self.proc = subprocess.Popen([os.path.join(self.folder, "CorvessaClient")], env=env,
                                         stdout=subprocess.DEVNULL, stderr=err)
        wait_for_port(wait_port, timeout=60)
        return self.proc

    def stop(self):
        stop_process(self.proc, timeout=30)

    def stderr_text(self):
        try:
            with open(self.err_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""


def write_crlf(path, text):
    with open(path, "w", newline="") as f:
        f.write(text.replace("\n", "\r\n"))


def read_list(path):
    """The entries of a list file, one a line."""
    try:
        with open(path, "rb") as f:
            return [l.strip().decode(errors="replace") for l in f.read().splitlines() if l.strip()]
    except FileNotFoundError:
        return []


class DelayProxy:
    """A TCP proxy on a free loopback port in front of 127.0.0.1:target that holds every
    block it passes for delay seconds in each direction (a provider some distance away).
    hide_pipelining: PIPELINING is taken out of the provider's CAPA replies, so that a client
    sees a server that takes one command at a time. most_commands: the most command lines
    that came from a client in one block."""

    def __init__(self, target, delay=0.010, hide_pipelining=False):
        import threading
        self.target, self.delay, self.hide = target, delay, hide_pipelining
        self.most_commands = 0
        self._lock = threading.Lock()
        self._threads = []
        self._socks = []
        self._stopping = False
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(8)
        self.port = self.server.getsockname()[1]

    def start(self):
        self._spawn(self._accept)
        return self

    def _spawn(self, fn, *args):
        import threading
        t = threading.Thread(target=fn, args=args, daemon=True)
        t.start()
        self._threads.append(t)

    def _accept(self):
        while not self._stopping:
            try:
                near, _ = self.server.accept()
            except OSError:
                return
            far = socket.create_connection(("127.0.0.1", self.target))
            for s in (near, far):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self._socks += [near, far]
            self._spawn(self._pass, near, far, True)
            self._spawn(self._pass, far, near, False)

    def _pass(self, src, dst, from_client):
        """Reads blocks from src and sends each to dst delay seconds after it came, in order."""
        import queue
        import threading
        q = queue.Queue()

        def sender():
            while True:
                due, data = q.get()
                if data is None:
                    try:
                        dst.shutdown(socket.SHUT_WR)
                    except OSError:
                        pass
                    return
                wait = due - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
                try:
                    dst.sendall(data)
                except OSError:
                    return

        threading.Thread(target=sender, daemon=True).start()
        tail = b""
        while True:
            try:
                data = src.recv(65536)
            except OSError:
                data = b""
            if not data:
                q.put((0, None))
                return
            if from_client:
                with self._lock:
                    self.most_commands = max(self.most_commands, data.count(b"\n"))
            elif self.hide:
                # Whole lines only, so that the capability is seen even across blocks.
                data, tail = tail + data, b""
                cut = data.rfind(b"\n") + 1
                data, tail = data[:cut], data[cut:]
                data = b"".join(l for l in data.splitlines(keepends=True)
                                if l.strip().upper() != b"PIPELINING")
                if not data:
                    continue
            q.put((time.monotonic() + self.delay, data))

    def stop(self):
        self._stopping = True
        for s in [self.server] + self._socks:
            try:
                s.close()
            except OSError:
                pass


# ---- skips and fixed ports ----

# CTest counts a test that ends with this code as skipped (SKIP_RETURN_CODE where it is
# registered), not as passed.
SKIP_CODE = 77
_skipped_parts = []


def skip_part(reason):
    """A part of a test cannot run here (a tool missing, no right to a port) while the rest
    does: the reason goes to standard error now, and main() ends the run as skipped, so that
    what was not checked never shows as passed."""
    _skipped_parts.append(reason)
    print("part skipped: " + reason, file=sys.stderr, flush=True)


def main():
    """Runs the tests of the calling script and exits: 1 when one failed; 77 when a test, or a
    part of one (skip_part), was skipped, each reason on standard error; 0 when everything ran
    and passed. With CORVESSA_NO_SKIP=1 (CI, where every tool is installed) a skip is a
    failure."""
    result = unittest.main(verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    reasons = ["%s: %s" % (test, why) for test, why in result.skipped] + _skipped_parts
    if result.testsRun == 0 and not reasons:
        reasons.append("no test ran")
    if not reasons:
        sys.exit(0)
    for why in reasons:
        print("SKIPPED " + why, file=sys.stderr)
    if os.environ.get("CORVESSA_NO_SKIP") == "1":
        print("CORVESSA_NO_SKIP=1: a skipped test is a failure here", file=sys.stderr)
        sys.exit(1)
    sys.exit(SKIP_CODE)


def port_taken(port, kind=socket.SOCK_DGRAM, host="127.0.0.1"):
    """Whether another program holds host:port (UDP unless kind says TCP), for a test whose
    point is a fixed port: it then says so instead of meeting whoever is there."""
    with socket.socket(socket.AF_INET, kind) as s:
        if kind == socket.SOCK_STREAM:
            # Only a listener counts, not a closed connection of a moment ago.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((host, port))
            return False
        except PermissionError:
            raise
        except OSError:
            return True
