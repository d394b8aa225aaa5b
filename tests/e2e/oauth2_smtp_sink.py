"""An SMTP server that takes only XOAUTH2: the bearer token must be an RS256 JWT signed with
the issuer's public key (checked with openssl) and not expired; mail without that login is
refused. Every message is kept in OUT as NNNN.eml with its login and envelope in front.

    /usr/bin/python3 oauth2_smtp_sink.py OUT PORT ISSUER_PEM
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


class H:
    n = 0

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False)
        fields = base64.b64decode(args[1]).decode(errors="replace").split("\x01")
        user = next((f[5:] for f in fields if f.startswith("user=")), "")
        auth = next((f[5:] for f in fields if f.startswith("auth=")), "")
        sub = token_user(auth[7:]) if auth.startswith("Bearer ") else None
        if sub and sub == user:
            return AuthResult(success=True, auth_data=user)
        # As the big providers do: the reason in a challenge, then 535 after an empty answer.
        reason = base64.b64encode(json.dumps({"status": "401"}).encode()).decode()
        await server.challenge_auth(reason, encode_to_b64=False)
        await server.push("535 5.7.8 Username and Password not accepted")
        return AuthResult(success=False, handled=True)

    async def handle_DATA(self, server, session, envelope):
        H.n += 1
        tmp = os.path.join(out, ".%04d.tmp" % H.n)
        with open(tmp, "wb") as f:
            f.write(("X-Auth-User: %s\r\nX-Envelope-From: %s\r\nX-Envelope-To: %s\r\n" % (
                session.auth_data, envelope.mail_from, ",".join(envelope.rcpt_tos))).encode())
            f.write(envelope.original_content)
        os.rename(tmp, os.path.join(out, "%04d.eml" % H.n))
        return "250 OK"


# Plain text on loopback is what this test server is for; its warnings say nothing here.
warnings.simplefilter("ignore")
logging.getLogger("mail.log").setLevel(logging.ERROR)
c = Controller(H(), hostname="127.0.0.1", port=port, auth_required=True,
               auth_require_tls=False, auth_exclude_mechanism=["PLAIN", "LOGIN"])
c.start()
signal.sigwait([signal.SIGTERM, signal.SIGINT])
c.stop()
