"""The quick start, scripts/run.sh, as a person runs it: it waits for the client's start-up,
prints the true local ports of each installed account (also from a CR LF account file), and
leaves an autostart entry in the user's configuration only when asked to."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SERVICE_PORTS = (2600, 2601, 2602, 2603)


class QuickStart(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="runsh-")
        self.run_dir = os.path.join(self.tmp.name, "run")
        self.config = os.path.join(self.tmp.name, "config")
        self.autostart = os.path.join(self.config, "autostart", "Corvessa.desktop")
        self.proc = None

    def tearDown(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.tmp.cleanup()

    def start(self, *args):
        # The quick start runs the service on its usual UDP ports, 2600-2603, where the
        # client's first run tests them: that is what is tested here. Another Corvessa on this
        # machine holding one of them is said, not waited for (within the suite no other test
        # takes them at the same time: RESOURCE_LOCK).
        for port in SERVICE_PORTS:
            if peers.port_taken(port):
                self.skipTest("UDP port %d (the service's usual port) is taken by another "
                              "program on this machine" % port)
        env = dict(os.environ)
        for k in ("DISPLAY", "WAYLAND_DISPLAY", "CORVESSA_HOME", "CORVESSA_ANSWERS",
                  "XDG_RUNTIME_DIR"):
            env.pop(k, None)
        # The service's web page, update site and metrics page are not what is tested: they go
        # on free ports, and the client's updater asks this service's update site, not
        # whatever listens on the usual one.
        web, update, metrics = peers.free_ports(3)
        env.update(CORVESSA_RUN_DIR=self.run_dir, XDG_CONFIG_HOME=self.config,
                   HOME=self.tmp.name, CORVESSA_SERVICE_WEB_PORT=str(web),
                   CORVESSA_SERVICE_UPDATE_PORT=str(update),
                   CORVESSA_SERVICE_METRICS_PORT=str(metrics),
                   CORVESSA_WEB_ADDRESS="http://127.0.0.1:%d" % web,
                   CORVESSA_UPDATE_SITE="http://127.0.0.1:%d/update/" % update)
        self.proc = subprocess.Popen(["bash", os.path.join(ROOT, "scripts", "run.sh"), *args],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, env=env, text=True,
                                     start_new_session=True)
        out = []
        end = time.time() + 120
        while time.time() < end:
            line = self.proc.stdout.readline()
            if not line:
                break
            out.append(line)
            if line.startswith("Press Ctrl-C"):
                return "".join(out)
        text = "".join(out)
        if "CorvessaService did not start" in text and "Address already in use" in text:
            # Taken between the look above and the service's start.
            self.proc.wait(30)
            self.skipTest("the service's usual ports were taken by another program:\n" + text)
        self.fail("run.sh did not come up:\n" + text)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        rest = self.proc.communicate(timeout=60)[0]
        self.assertIn("Corvessa stopped.", rest)
        self.assertEqual(self.proc.returncode, 0, rest)

    def test_first_run_leaves_no_autostart_unless_asked(self):
        for flag, wanted in (("--no-autostart", False), (None, False), ("--autostart", True)):
            with self.subTest(flag=flag):
                if os.path.exists(self.run_dir):
                    subprocess.run(["rm", "-rf", self.run_dir, self.config], check=True)
                out = self.start(*([flag] if flag else []))
                self.assertEqual(os.path.exists(self.autostart), wanted, out)
                if wanted:
                    self.assertIn("autostart : " + self.autostart, out)
                else:
                    self.assertRegex(out, r"autostart : none")
                self.assertIn("accounts  : none yet", out)
                self.assertNotIn("XDG_RUNTIME_DIR", out)
                self.stop()

    def test_ports_of_each_installed_account_from_a_crlf_file(self):
        home = os.path.join(self.run_dir, "home")
        os.makedirs(home)
        smtp1, pop1, smtp2, pop2, smtp3, pop3 = peers.free_ports(6)

        def section(name, installed, smtp, pop):
            # Configure's key order: Installed comes before the ports.
            return ("[%s]\r\nAccount Name=%s\r\nInstalled=%d\r\nOLD SMTP Port=25\r\n"
                    "OLD POP Port=110\r\nSMTP Port=%d\r\nPOP Port=%d\r\nSMTP Host=127.0.0.1\r\n"
                    "POP Host=127.0.0.1\r\nSerial=1\r\n" % (name, name, installed, smtp, pop))
        with open(os.path.join(home, "FNAccounts.Ini"), "w", newline="") as f:
            f.write(section("First", 1, smtp1, pop1) + section("Off", 0, smtp3, pop3)
                    + section("Second", 1, smtp2, pop2))
        out = self.start("--no-autostart")
        listed = re.findall(r"^ +\[(.*)\]  POP3 on 127\.0\.0\.1:(.*)  SMTP on 127\.0\.0\.1:(.*)$",
                            out, re.M)
        self.assertEqual(listed, [("First", str(pop1), str(smtp1)),
                                  ("Second", str(pop2), str(smtp2))], out)
        # The ports printed are served.
        for port in (pop1, smtp1, pop2, smtp2):
            peers.wait_for_port(port, timeout=10)
        self.stop()


if __name__ == "__main__":
    peers.main()
