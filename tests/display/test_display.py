"""The programs on a real X display: Xvfb with the openbox window manager, xdotool moving the
pointer, clicking and typing as a person would, xwd taking screenshots. A person's first run
(TEST PORTS, ADD ACCOUNT, DONE, EXIT) leaves an account that the client serves; the settings
window's pages and F1; Pendview's MOVE after its window was left and brought back; the
updater fetching a release from the service's update site. Skips (77) when Xvfb cannot start,
and skips the first run when another program holds the fixed ports it uses."""

import datetime
import glob
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")
PLUGINS = os.environ.get("CORVESSA_DISPLAY_PLUGINS", "")
SHOTS = os.environ.get("CORVESSA_SCREENSHOTS") or tempfile.mkdtemp(prefix="corvessa-shots-")
US = "\x1f"


def day_number():
    """Today as whole days since 30 December 1899, the programs' day numbers."""
    return (datetime.date.today() - datetime.date(1899, 12, 30)).days


class Display:
    """Xvfb on a display number it picks itself, with openbox."""

    def __init__(self, root):
        self.root = root
        self.procs = []
        # The programs' update site is a port of our own where nothing answers, so that a
        # client's daily update check meets no other Corvessa's site on the usual port.
        self.no_site = socket.socket()
        self.no_site.bind(("127.0.0.1", 0))
        read, write = os.pipe()
        try:
            xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0",
                                     "1280x800x24", "-nolisten", "tcp"], pass_fds=(write,),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        except OSError as e:
            os.close(read)
            os.close(write)
            raise unittest.SkipTest("Xvfb cannot start: %s" % e)
        os.close(write)
        self.procs.append(xvfb)
        number = b""
        end = time.time() + 30
        while not number.endswith(b"\n") and time.time() < end:
            chunk = os.read(read, 16)
            if not chunk:
                break
            number += chunk
        os.close(read)
        if not number.strip():
            self.stop()
            raise unittest.SkipTest("Xvfb did not start")
        self.name = ":" + number.decode().strip()
        self.runtime = os.path.join(root, "xdg-runtime")
        os.makedirs(self.runtime, mode=0o700)
        self.dumps = os.path.join(root, "widgets")
        os.makedirs(self.dumps)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env(),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(wm)
        # The window manager is ready when it owns the screen's manager selection.
        time.sleep(1.0)

    def env(self, **extra):
        env = dict(os.environ)
        for k in ("QT_QPA_PLATFORM", "CORVESSA_HEADLESS", "CORVESSA_ANSWERS", "WAYLAND_DISPLAY"):
            env.pop(k, None)
        env.update(DISPLAY=self.name, XDG_RUNTIME_DIR=self.runtime,
                   QT_PLUGIN_PATH=PLUGINS, QT_QPA_GENERIC_PLUGINS="corvessawidgetdump",
                   CORVESSA_WIDGET_DUMP_DIR=getattr(self, "dumps", self.root),
                   CORVESSA_UPDATE_SITE="http://127.0.0.1:%d/update/" %
                   self.no_site.getsockname()[1])
        env.update(extra)
        return env

    def stop(self):
        for p in reversed(self.procs):
            peers.stop_process(p)
        self.no_site.close()

    # ---- what is on the screen ----
    def widgets(self):
        found = []
        for path in glob.glob(os.path.join(self.dumps, "*.json")):
            # What a program that has ended showed is gone from the screen.
            pid = os.path.basename(path)[:-5]
            try:
                with open("/proc/%s/stat" % pid) as f:
                    if f.read().split(")")[-1].split()[0] in ("Z", "X"):
                        continue
            except OSError:
                continue
            try:
                with open(path) as f:
                    found += json.load(f)
            except (OSError, ValueError):
                pass
        return found

    def find(self, **match):
        for w in self.widgets():
            if all((w.get(k) == v if not callable(v) else v(w.get(k))) for k, v in match.items()):
                if w["w"] > 0 and w["h"] > 0:
                    return w
        return None

    def wait(self, timeout=60, **match):
        end = time.time() + timeout
        while time.time() < end:
            w = self.find(**match)
            if w:
                return w
            time.sleep(0.1)
        self.screenshot("failure-%d" % int(time.time()))
        raise AssertionError("not on the screen: %r\nvisible: %s" % (
            match, sorted({(w["window"], w["name"], w["text"]) for w in self.widgets()
                           if w["name"] or w["text"]})[:80]))

    def wait_gone(self, timeout=60, **match):
        end = time.time() + timeout
        while time.time() < end:
            if not self.find(**match):
                return
            time.sleep(0.1)
        self.screenshot("failure-%d" % int(time.time()))
        raise AssertionError("still on the screen: %r\nvisible: %s" % (
            match, sorted({(w["window"], w["name"], w["text"][:80]) for w in self.widgets()
                           if w["name"] or w["text"]})[:80]))

    # ---- a person's hands ----
    def xdotool(self, *args):
        subprocess.run(["xdotool", *[str(a) for a in args]], env=self.env(), check=True,
                       timeout=30)

    def click(self, w, dx=None, dy=None, button=1):
        x = w["x"] + (dx if dx is not None else w["w"] // 2)
        y = w["y"] + (dy if dy is not None else w["h"] // 2)
        self.xdotool("mousemove", "--sync", x, y)
        time.sleep(0.15)
        self.xdotool("click", button)
        time.sleep(0.3)

    def dismiss(self, timeout=60, **match):
        """Clicks what match finds until it is gone: a box that has only just been mapped may
        not take the first click yet when the machine is busy."""
        end = time.time() + timeout
        while time.time() < end:
            self.click(self.wait(timeout=max(1, end - time.time()), **match))
            gone = time.time() + 5
            while time.time() < gone and self.find(**match):
                time.sleep(0.1)
            if not self.find(**match):
                return
        self.wait_gone(timeout=1, **match)

    def type_into(self, w, text):
        self.click(w)
        self.xdotool("key", "ctrl+a")
        self.xdotool("type", "--delay", 15, text)
        time.sleep(0.2)

    def key(self, *keys):
        self.xdotool("key", *keys)
        time.sleep(0.3)

    # ---- screenshots ----
    def screenshot(self, name):
        """Takes the whole screen; keeps it as PNG; returns (width, height, distinct colours)."""
        xwd = subprocess.run(["xwd", "-root", "-silent", "-display", self.name],
                             capture_output=True, check=True, timeout=60).stdout
        ppm = subprocess.run(["xwdtopnm"], input=xwd, capture_output=True, check=True,
                             timeout=60).stdout
        png = subprocess.run(["pnmtopng"], input=ppm, capture_output=True, check=True,
                             timeout=60).stdout
        os.makedirs(SHOTS, exist_ok=True)
        with open(os.path.join(SHOTS, name + ".png"), "wb") as f:
            f.write(png)
        # P6 header: magic, width, height, maxval, then the pixels.
        parts = ppm.split(maxsplit=4)
        width, height = int(parts[1]), int(parts[2])
        pixels = parts[4]
        colours = {pixels[i:i + 3] for i in range(0, len(pixels), 3 * 97)}
        return width, height, len(colours)

    def assert_painted(self, name):
        width, height, colours = self.screenshot(name)
        assert (width, height) == (1280, 800), (width, height)
        # A window drawn with text and frames, not an empty or black screen.
        assert colours > 8, "%s: only %d colours on the screen" % (name, colours)


def read_text(path):
    with open(path) as f:
        return f.read()


def listening(port):
    with socket.socket() as s:
        s.settimeout(1)
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_until(predicate, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


class OnTheDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Only a display that cannot be had is a reason to skip; the tools are installed with
        # the project's packages.
        if not shutil.which("Xvfb"):
            raise unittest.SkipTest("Xvfb is not installed")
        for tool in ("openbox", "xdotool", "xwd", "xwdtopnm", "pnmtopng"):
            if not shutil.which(tool):
                raise AssertionError(tool + " is not installed (scripts/install-deps.sh)")
        cls.root = tempfile.mkdtemp(prefix="corvessa-display-")
        os.chmod(cls.root, 0o755)
        cls.display = Display(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.display.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(dir=self.root)
        self.config = tempfile.mkdtemp(dir=self.root)
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            peers.stop_process(p, timeout=30)
        # Programs the programs started (Configure, a restarted client) belong to this test's
        # program folder: they are found by it and stopped by their pid.
        for pid in self.started_here():
            peers.stop_pid(pid)
        for path in glob.glob(os.path.join(self.display.dumps, "*.json")):
            os.remove(path)

    def browser_stand_in(self):
        """A folder for PATH with an xdg-open that records what it was asked to open."""
        tools = tempfile.mkdtemp(dir=self.root)
        opened = os.path.join(tools, "opened")
        with open(os.path.join(tools, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> %s\n" % opened)
        os.chmod(os.path.join(tools, "xdg-open"), 0o755)
        return {"PATH": tools + os.pathsep + os.environ.get("PATH", "")}, opened

    def started_here(self):
        mine = ("CORVESSA_HOME=" + self.home).encode()
        pids = []
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == os.getpid():
                continue
            try:
                with open("/proc/%s/environ" % entry, "rb") as f:
                    if mine in f.read().split(b"\0"):
                        pids.append(int(entry))
            except OSError:
                pass
        return pids

    def start(self, program, *args, env=None):
        e = self.display.env(CORVESSA_HOME=self.home, CORVESSA_BIN=BIN,
                             XDG_CONFIG_HOME=self.config, **(env or {}))
        err = open(os.path.join(self.home, program + ".err"), "ab")
        p = subprocess.Popen([os.path.join(BIN, program), *args], env=e, cwd=self.home,
                             stdout=subprocess.DEVNULL, stderr=err)
        err.close()
        self.procs.append(p)
        return p

    def home_file(self, name):
        return os.path.join(self.home, name)

    def read(self, name):
        with open(self.home_file(name), newline="", errors="replace") as f:
            return f.read()

    # ------------------------------------------------------------------------------------
    def test_first_run_adds_an_account_that_is_served(self):
        d = self.display
        # The port test asks the service on its usual UDP ports, 2600-2603, and Configure gives
        # the first account the local ports 2500 and 2501: these fixed ports are the point of
        # a first run. Another Corvessa on this machine holding one of them is said, not
        # waited for (within the suite no other test takes them at the same time).
        for port, kind in ((2600, "UDP"), (2601, "UDP"), (2602, "UDP"), (2603, "UDP"),
                           (2500, "TCP"), (2501, "TCP")):
            if peers.port_taken(port, socket.SOCK_DGRAM if kind == "UDP"
                                else socket.SOCK_STREAM):
                self.skipTest("%s port %d, which a first run uses, is taken by another program "
                              "on this machine" % (kind, port))
        service_home = tempfile.mkdtemp(dir=self.root)
        service_err = os.path.join(self.root, "first-run-service.err")
        with open(service_err, "wb") as err:
            service = subprocess.Popen(
                [os.path.join(BIN, "CorvessaService"), "--home", service_home],
                env=dict(os.environ, CORVESSA_SERVICE_WEB_PORT="0",
                         CORVESSA_SERVICE_UPDATE_PORT="0", CORVESSA_SERVICE_METRICS_PORT="0"),
                stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(peers.stop_process, service)
        self.addCleanup(service.stdout.close)
        try:
            line = peers.read_line(service.stdout, service)
        except RuntimeError as e:
            line = str(e)
        if "listening" not in line:
            peers.stop_process(service)
            problem = read_text(service_err)
            if "Address already in use" in problem:
                # Taken between the look above and the service's start.
                self.skipTest("the service's usual ports were taken by another program: " +
                              problem)
            self.fail("CorvessaService did not start: %s\n%s" % (line, problem))
        path, opened = self.browser_stand_in()
        self.start("CorvessaClient", env=path)

        test = d.wait(window="Test Server Communication", name="btnTestPorts")
        d.assert_painted("01-port-test")
        d.click(test)
        d.wait(window="Corvessa Configure",
               text="Communication OK, Using normal UDP ports 2600-2603")
        d.click(d.wait(window="Corvessa Configure",
                       text=lambda t: (t or "").replace("&", "") == "OK"))
        d.wait_gone(window="Test Server Communication", name="btnTestPorts")
        add = d.wait(window="Corvessa Configuration", name="btnAddAccount", enabled=True)
        d.assert_painted("02-configure")
        # F1 in Configure opens its page of the help.
        d.click(d.wait(window="Corvessa Configuration", name="lblHeading"))
        d.key("F1")
        self.assertTrue(wait_until(lambda: "#40" in read_text(opened) if os.path.exists(opened)
                                   else False, 30))
        d.click(add)

        caption = "Configure Manual Account"
        for name, text in (("edAccountName", "Desk"), ("edSMTPHost", "smtp.example.test"),
                           ("evSMTPPort", "2525"), ("edPOPHost", "pop.example.test"),
                           ("evPOPPort", "1100"), ("edEmail", "me@example.test")):
            d.type_into(d.wait(window=caption, name=name), text)
            d.wait(window=caption, name=name, text=text, timeout=10)
        pop = int(d.wait(window=caption, name="edUsePOPPort")["text"])
        smtp = int(d.wait(window=caption, name="edUseSMTPPort")["text"])
        d.assert_painted("03-manual-account")
        d.key("F1")
        self.assertTrue(wait_until(lambda: "CorvessaHelp.html#50" in read_text(opened), 30))
        d.click(d.wait(window=caption, name="btnDone"))
        d.wait_gone(window=caption, name="btnDone")

        d.wait(window="Corvessa Configuration", name="clbAccounts/item",
               text=lambda t: t is not None and "Desk" in t)
        d.assert_painted("04-account-listed")
        d.click(d.wait(window="Corvessa Configuration", name="btnExit"))
        # Unapplied ticks are offered once more: apply them.
        end = time.time() + 20
        while time.time() < end and d.find(window="Corvessa Configuration", name="btnExit"):
            yes = d.find(window="Confirm", text=lambda t: (t or "").replace("&", "") == "Yes")
            if yes:
                d.click(yes)
            time.sleep(0.2)
        d.wait_gone(window="Corvessa Configuration", name="btnExit")

        # The client serves the new account on the ports the dialog showed.
        self.assertTrue(wait_until(lambda: listening(pop) and listening(smtp)),
                        self.read("CorvessaClient.err"))
        accounts = self.read("FNAccounts.Ini")
        self.assertIn("[Desk]\r\n", accounts)
        self.assertIn("POP Host=pop.example.test\r\n", accounts)
        self.assertIn("OLD POP Port=1100\r\n", accounts)
        self.assertIn("SMTP Host=smtp.example.test\r\n", accounts)
        self.assertIn("Flag=1", self.read("CorvessaClient.Ini"))
        entry = os.path.join(self.config, "autostart", "Corvessa.desktop")
        self.assertTrue(os.path.exists(entry))
        with open(entry) as f:
            self.assertIn("CorvessaClient", f.read())
        # Configure is gone and the client lives in the background: nothing is left open.
        self.assertEqual(d.screenshot("05-serving")[2], 1)

    # ------------------------------------------------------------------------------------
    def test_tray_menu_settings_pages_and_help(self):
        d = self.display
        tray = subprocess.Popen([sys.executable, os.path.join(HERE, "tray_host.py")],
                                env=d.env(), stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(peers.stop_process, tray)
        self.addCleanup(tray.stdout.close)
        self.assertEqual(tray.stdout.readline().strip(), "ready")
        # A browser stand-in records what F1 opens.
        path, opened = self.browser_stand_in()

        service = peers.Service(self.root, BIN, name="service-tray").start()
        self.addCleanup(service.stop)
        a, s_, v, t = service.ports
        peers.write_crlf(self.home_file("CorvessaClient.Ini"),
                         "[SERVER]\nHost=127.0.0.1\nAuthPort=%d\nForewardPort=%d\n"
                         "Verify Port=%d\nTrust Port=%d\n[PTEST]\nFlag=1\n" % (a, s_, v, t))
        pop, smtp = peers.free_ports(2)
        peers.write_crlf(self.home_file("FNAccounts.Ini"),
                         "[Desk]\nInstalled=1\nSMTP Host=127.0.0.1\nSMTP Port=%d\n"
                         "POP Host=127.0.0.1\nPOP Port=%d\neMail Address=me@example.test\n"
                         "Serial=1\n" % (smtp, pop))
        client = self.start("CorvessaClient", env=path)
        docked = tray.stdout.readline().split()
        self.assertEqual(docked[0], "docked", docked)
        x, y, size = int(docked[2]), int(docked[3]), int(docked[4])
        icon = {"x": x, "y": y, "w": size, "h": size}
        self.assertTrue(wait_until(lambda: listening(pop)))

        # The menu on a right click, with its items as the state allows.
        d.click(icon, button=3)
        d.wait(name="miQuit", text="Quit")
        d.assert_painted("30-tray-menu")
        self.assertTrue(d.find(name="miAutoUpdate")["enabled"])
        self.assertEqual(d.find(name="miPreviewToggle")["text"], "Preview Toggle")
        d.click(d.find(name="miAdvanced"))
        d.wait(name="cbAccounts", window=lambda w: (w or "").startswith("Corvessa Client"))
        self.assertEqual(d.find(name="lblPortStatus")["text"], "Normal UDP ports 2600-2603")
        d.assert_painted("31-advanced-page")

        # The Settings page, a change on it, and F1 there.
        d.click(d.wait(name="tab", text="Settings"))
        header = d.wait(name="cbAddHeader")
        self.assertFalse(header["checked"])
        d.click(header)
        d.wait(name="cbAddHeader", checked=True, timeout=10)
        d.assert_painted("32-settings-page")
        d.key("F1")
        self.assertTrue(wait_until(lambda: os.path.exists(opened), 30))
        with open(opened) as f:
            self.assertRegex(f.read(), r"CorvessaHelp\.html#60\n")
        # Closing the window saves and hides it; the client keeps serving.
        d.key("alt+F4")
        d.wait_gone(name="cbAddHeader")
        self.assertTrue(wait_until(lambda: "AddHeader=1" in self.read("CorvessaClient.Ini")))
        self.assertTrue(listening(pop))

        # Help from the menu, then Quit.
        d.click(icon, button=3)
        d.click(d.wait(name="miHelp"))
        self.assertTrue(wait_until(lambda: "#150" in read_text(opened), 30))
        d.click(icon, button=3)
        d.click(d.wait(name="miQuit"))
        self.assertEqual(client.wait(60), 0)
        self.assertFalse(listening(pop))

    # ------------------------------------------------------------------------------------
    def test_pendview_move_after_the_window_was_left_and_brought_back(self):
        d = self.display
        today = day_number()
        peers.write_crlf(self.home_file("Invitations.lst"),
                         "ann@host%s3=%d:Hello\nbob@host%s3=%d:Lunch\n" % (US, today - 1, US,
                                                                            today - 2))
        peers.write_crlf(self.home_file("Whitelist.lst"), "zed@x.org\n")
        self.start("Pendview")
        # The window manager gives a new window the focus once it has placed it.
        d.wait(window="Response Manager", name="lvSent/item", active=True,
               text=lambda t: t is not None and "bob@host" in t)
        d.assert_painted("10-pendview")
        # Another window takes the focus.
        other = subprocess.Popen(["xlogo", "-geometry", "200x200+1000+500"], env=d.env())
        self.addCleanup(peers.stop_process, other)
        time.sleep(1.0)
        d.xdotool("mousemove", "--sync", 1100, 600)
        d.xdotool("click", 1)
        # The row is taken from what the window showed once it had lost the focus: the window
        # manager places a new window after the program has shown it, and a row found as soon
        # as it is listed may still be at the window's first place, not where a person sees it.
        row = d.wait(window="Response Manager", name="lvSent/item", active=False,
                     text=lambda t: t is not None and "bob@host" in t)
        # The click that brings Pendview back selects the row.
        d.click(row)
        d.wait(window="Response Manager", name="lvSent/item", checked=True,
               text=lambda t: t is not None and "bob@host" in t, timeout=10)
        d.click(d.wait(window="Response Manager", name="sbMoveToWL"))
        d.wait_gone(window="Response Manager", name="lvSent/item",
                    text=lambda t: t is not None and "bob@host" in t)
        d.assert_painted("11-pendview-moved")
        d.click(d.wait(window="Response Manager", name="bExit"))
        self.assertTrue(wait_until(lambda: "bob@host" in self.read("Whitelist.lst")))
        self.assertNotIn("bob@host", self.read("Invitations.lst"))
        self.assertIn("ann@host", self.read("Invitations.lst"))

    # ------------------------------------------------------------------------------------
    def test_updater_fetches_and_installs_a_release(self):
        d = self.display
        service = peers.Service(self.root, BIN, name="service-update")
        service.start()
        self.addCleanup(service.stop)
        # The update port is on the service's start line after "update".
        bin_dir = tempfile.mkdtemp(dir=self.root)
        for prog in ("UpdateCorvessa",):
            os.symlink(os.path.join(BIN, prog), os.path.join(bin_dir, prog))
        release = tempfile.mkdtemp(dir=self.root)
        program = os.path.join(release, "Setup")
        with open(program, "w") as f:
            f.write("#!/bin/sh\necho installed > Setup.ran\n")
        run = subprocess.run([os.path.join(BIN, "CorvessaService"), "publish", "--home",
                              service.home, "--notes", "Shown on a real display.", "2.0",
                              program], capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        site = "http://127.0.0.1:%d/update/" % service.update_port
        p = subprocess.Popen([os.path.join(bin_dir, "UpdateCorvessa"), "CorvessaPE;1.0"],
                             env=d.env(CORVESSA_HOME=self.home, CORVESSA_BIN=bin_dir,
                                       CORVESSA_UPDATE_SITE=site),
                             cwd=self.home, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(p)
        # A new installation is told so first.
        d.dismiss(window="UpdateCorvessa", text=lambda t: (t or "").replace("&", "") == "OK")
        check = d.wait(window="Corvessa Update", name="btnCheckUpdate")
        d.assert_painted("20-updater")
        d.click(check)
        d.wait(window="Corvessa Update", name="StatusBar1", text="SUCCESS", timeout=120)
        d.assert_painted("21-updater-done")
        self.assertTrue(os.access(os.path.join(bin_dir, "Setup"), os.X_OK))
        self.assertTrue(wait_until(lambda: os.path.exists(self.home_file("Setup.ran"))))
        d.click(d.wait(window="Corvessa Update", name="btnQuit"))
        self.assertEqual(p.wait(60), 0)
        self.assertIn("Last Version=2.0\r\n", self.read("Updater.ini"))


if __name__ == "__main__":
    peers.main()
