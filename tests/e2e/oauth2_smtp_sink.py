"""An SMTP server that takes only XOAUTH2 (or only OAUTHBEARER, RFC 7628): the bearer token
must be an RS256 JWT signed with the issuer's public key (checked with openssl) and not
expired; mail without that login is refused. Every message is kept in OUT as NNNN.eml with
its login and mechanism and envelope in front. While a file OUT/refuse-next exists, the next
logins (as many as it says, one when it is empty) are refused however good their token (as
a provider that revoked it early); the file goes when they are done.

    /usr/bin/python3 oauth2_smtp_sink.py OUT PORT ISSUER_PEM [xoauth2|oauthbearer]
"""
import collections
import logging
import warnings
import base64
import json
import os
import signal
import subprocess
import sys
import tempfile
import time

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult

# A bearer token makes a long AUTH line, as real providers allow.
SMTP.command_size_limit = 16384
SMTP.line_length_limit = 16384
SMTP.command_size_limits = collections.defaultdict(lambda: 16384)

out, port, pem = sys.argv[1], int(sys.argv[2]), sys.argv[3]
mechanism = sys.argv[4].upper() if len(sys.argv) > 4 else "XOAUTH2"


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def token_user(token):
    """The subject of a valid token, else None."""
    try:
        head, body, sig = token.split(".")
        claims = json.loads(b64url(body))
        with tempfile.NamedTemporaryFile() as s:
            s.write(b64url(sig))
            s.flush()
            ok = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pem, "-signature",
                                 s.name], input=(head + "." + body).encode(),
                                capture_output=True).returncode == 0
        if ok and claims.get("exp", 0) > time.time():
            return claims.get("sub")
    except Exception:
        pass
    return None


def refuse_next():
    path = os.path.join(out, "refuse-next")
    try:
        with open(path) as f:
            left = int(f.read().strip() or "1") - 1
    except FileNotFoundError:
        return False
    if left > 0:
        with open(path, "w") as f:
            f.write(str(left))
    else:
        os.remove(path)
    return True


class H:
    n = 0

    async def login(self, server, args, user_of):
        """args[1] or the answer to an empty challenge is the initial response; user_of
        gives the user it names from its fields."""
        if len(args) >= 2:
            data = base64.b64decode(args[1])
        else:
            data = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(data, bytes):
                return AuthResult(success=False)
        fields = data.decode(errors="replace").split("\x01")
        user = user_of(fields)
        auth = next((f[5:] for f in fields if f.startswith("auth=")), "")
        sub = token_user(auth[7:]) if auth.startswith("Bearer ") else None
        if sub and sub == user and not refuse_next():
            return AuthResult(success=True, auth_data=(user, args[0].upper()))
        # As the big providers do: the reason in a challenge, then 535 after the client's
        # answer (empty for XOAUTH2, a ^A for OAUTHBEARER).
        reason = base64.b64encode(json.dumps({"status": "401"}).encode()).decode()
        await server.challenge_auth(reason, encode_to_b64=False)
        await server.push("535 5.7.8 Username and Password not accepted")
        return AuthResult(success=False, handled=True)

    async def auth_XOAUTH2(self, server, args):
        return await self.login(
            server, args, lambda fields: next((f[5:] for f in fields if f.startswith("user=")),
                                              ""))

    async def auth_OAUTHBEARER(self, server, args):
        def user_of(fields):
            # gs2 header "n,a=USER," first (RFC 7628 section 3.1)
            parts = fields[0].split(",")
            return parts[1][2:] if len(parts) > 2 and parts[1].startswith("a=") else ""
        return await self.login(server, args, user_of)

    async def handle_DATA(self, server, session, envelope):
        H.n += 1
        tmp = os.path.join(out, ".%04d.tmp" % H.n)
        with open(tmp, "wb") as f:
            f.write(("X-Auth-User: %s\r\nX-Auth-Mechanism: %s\r\nX-Envelope-From: %s\r\n"
                     "X-Envelope-To: %s\r\n" % (session.auth_data[0], session.auth_data[1],
                                                 envelope.mail_from,
                                                 ",".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(out, "%04d.eml" % H.n))
        return "250 OK"


# Plain text on loopback is what this test server is for; its warnings say nothing here.
warnings.simplefilter("ignore")
logging.getLogger("mail.log").setLevel(logging.ERROR)
c = Controller(H(), hostname="127.0.0.1", port=port, auth_required=True,
               auth_require_tls=False, auth_exclude_mechanism=["PLAIN", "LOGIN"] + [
                   m for m in ("XOAUTH2", "OAUTHBEARER") if m != mechanism])
c.start()
signal.sigwait([signal.SIGTERM, signal.SIGINT])
c.stop()
