"""Challenges sent to senders who cannot answer (lists, automatic mail, bounces, forged
senders; goal 0 with "Challenge only senders who can answer" on) and to those who can
(unknown people, a spammer writing from a real address; goal all of them), with the setting
on and off, over the corpus of tests/e2e/corpus/persons with dovecot, dnsmasq and an SMTP
sink. Needs root for the sink on port 25."""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.abspath(os.environ.get("BUILD_DIR", os.path.join(HERE, "..", "build")))
env = dict(os.environ, QT_QPA_PLATFORM="offscreen", CORVESSA_HEADLESS="1",
           CORVESSA_BIN=os.path.join(BUILD, "bin"),
           STANDIN_PATH=os.path.join(BUILD, "tests", "client_standin"))
sys.exit(subprocess.run([sys.executable, os.path.join(HERE, "..", "tests", "e2e",
                                                      "test_persons_e2e.py"), "--bench"],
                        env=env).returncode)
