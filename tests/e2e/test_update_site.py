"""A release published on this machine and fetched by UpdateCorvessa: CorvessaService serves
the update site from its own folder, `CorvessaService publish` puts a release there, and the
updater installs the new program into the binaries' folder and starts it."""

import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

BIN = os.environ.get("CORVESSA_BIN", "")


def http_get(port, path):
    """Status and body of one raw GET: the path goes out exactly as written."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path).encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
    return int(head.split()[1]), body


class UpdateSite(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="update-site-")
        root = self.tmp.name
        self.service_home = os.path.join(root, "service")
        self.home = os.path.join(root, "home")
        self.bin = os.path.join(root, "bin")
        for d in (self.service_home, self.home, self.bin):
            os.makedirs(d)
        self.service = None

    def tearDown(self):
        peers.stop_process(self.service)
        if self.service:
            self.service.stdout.close()
        self.tmp.cleanup()

    def start_service(self):
        env = dict(os.environ, CORVESSA_SERVICE_WEB_PORT="0", CORVESSA_SERVICE_UPDATE_PORT="0",
                   CORVESSA_SERVICE_METRICS_PORT="0")
        self.service = subprocess.Popen(
            [os.path.join(BIN, "CorvessaService"), "--home", self.service_home, "--auth-port", "0",
             "--stamp-port", "0", "--verify-port", "0", "--trust-port", "0"],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        words = peers.read_line(self.service.stdout, self.service).split()
        self.assertIn("update", words)
        return int(words[words.index("update") + 1])

    def publish(self, *args):
        return subprocess.run([os.path.join(BIN, "CorvessaService"), "publish", "--home",
                               self.service_home, *args], capture_output=True, text=True,
                              timeout=60)

    def run_updater(self, port, args, answers):
        env = dict(os.environ, CORVESSA_HOME=self.home, CORVESSA_BIN=self.bin,
                   CORVESSA_HEADLESS="1", QT_QPA_PLATFORM="offscreen",
                   CORVESSA_UPDATE_SITE="http://127.0.0.1:%d/update/" % port,
                   CORVESSA_ANSWERS=answers)
        return subprocess.run([os.path.join(BIN, "UpdateCorvessa"), *args], env=env,
                              capture_output=True, text=True, timeout=120)

    def test_published_release_is_fetched_and_installed(self):
        port = self.start_service()
        release = os.path.join(self.tmp.name, "release")
        os.makedirs(release)
        client = os.path.join(release, "CorvessaClient")
        script = "#!/bin/sh\necho \"started $*\" > CorvessaClient.ran\n"
        with open(client, "w") as f:
            f.write(script)
        notes = os.path.join(release, "notes.txt")
        with open(notes, "w") as f:
            f.write("read me")
        done = self.publish("--notes", "Faster checks.\nFewer clicks.", "1.0.3.3", client, notes)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("published CorvessaClient.eee", done.stdout)

        # What the site serves: the table with each file's SHA-256, then the notes.
        status, info = http_get(port, "/update/Information.rtf")
        self.assertEqual(status, 200)
        digest = hashlib.sha256(script.encode()).hexdigest()
        self.assertIn(("CorvessaPE;1.0.3.3;CorvessaClient.eee;%s\\par" % digest).encode(), info)
        self.assertIn(b"Fewer clicks.", info)
        status, body = http_get(port, "/update/CorvessaClient.eee")
        self.assertEqual((status, body), (200, script.encode()))
        # Nothing outside the release is served.
        with open(os.path.join(self.service_home, "secret.txt"), "w") as f:
            f.write("not for you")
        for path in ("/update/../secret.txt", "/update/%2e%2e/secret.txt", "/update/",
                     "/update/.hidden", "/secret.txt", "/update/nothing.eee"):
            self.assertEqual(http_get(port, path)[0], 404, path)

        # A person presses "Check & Update" and then "Quit".
        run = self.run_updater(port, ["CorvessaPE;1.0.3.2"],
                               "Corvessa Update=Check & Update\nCorvessa Update=Quit")
        self.assertEqual(run.returncode, 0, run.stderr)
        installed = os.path.join(self.bin, "CorvessaClient")
        with open(installed) as f:
            self.assertEqual(f.read(), script)
        self.assertTrue(os.access(installed, os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(self.home, "CorvessaClient")))
        with open(os.path.join(self.home, "notes.txt")) as f:
            self.assertEqual(f.read(), "read me")
        # The new client was started, in the program folder, exactly once.
        ran = os.path.join(self.home, "CorvessaClient.ran")
        for _ in range(200):
            if os.path.exists(ran):
                break
            peers.time.sleep(0.05)
        with open(ran) as f:
            self.assertEqual(f.read(), "started \n")
        with open(os.path.join(self.home, "Updater.ini"), newline="") as f:
            self.assertIn("Last Version=1.0.3.3\r\n", f.read())
        self.assertNotIn("ERROR", run.stderr)

        # The next day's scheduled run with automatic updates off shows nothing at all.
        run = self.run_updater(port, ["CorvessaPE;1.0.3.3", "SILENT"], "")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("notice:", run.stderr)
        self.assertNotIn("dialog:", run.stderr)

    def test_started_by_hand_and_a_file_the_table_does_not_vouch_for(self):
        port = self.start_service()
        release = os.path.join(self.tmp.name, "release")
        os.makedirs(release)
        notes = os.path.join(release, "notes.txt")
        with open(notes, "w") as f:
            f.write("new notes")
        client = os.path.join(release, "CorvessaClient")
        with open(client, "w") as f:
            f.write("#!/bin/sh\necho new > CorvessaClient.ran\n")
        done = self.publish("99.0.0.1", notes, client)
        self.assertEqual(done.returncode, 0, done.stderr)

        # What is installed now, byte for byte and with its permissions.
        installed = {os.path.join(self.home, "notes.txt"): b"installed notes\n",
                     os.path.join(self.bin, "CorvessaClient"): b"#!/bin/sh\necho old\n"}
        for path, content in installed.items():
            with open(path, "wb") as f:
                f.write(content)
        os.chmod(os.path.join(self.bin, "CorvessaClient"), 0o750)
        os.chmod(os.path.join(self.home, "notes.txt"), 0o640)
        modes = {path: os.stat(path).st_mode for path in installed}

        def unchanged():
            for path, content in installed.items():
                with open(path, "rb") as f:
                    self.assertEqual(f.read(), content, path)
                self.assertEqual(os.stat(path).st_mode, modes[path], path)
            self.assertEqual(os.listdir(self.bin), ["CorvessaClient"])
            self.assertEqual([n for n in os.listdir(self.home) if ".tmp" in n or ".eee" in n],
                             [])

        # Started by hand, as the desktop entry does: it says what the site offers and waits.
        run = self.run_updater(port, [], "Corvessa Update=Quit")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("dialog: Corvessa Update | Version 99.0.0.1 is available (installed: ",
                      run.stderr)
        self.assertIn("): notes.txt, CorvessaClient.eee. \"Check & Update\" installs it. | ",
                      run.stderr)
        unchanged()

        # The site's notes.txt is no longer the file the table vouches for: it is refused and
        # what is installed stays as it was.
        with open(os.path.join(self.service_home, "update", "notes.txt"), "w") as f:
            f.write("tampered notes")
        run = self.run_updater(port, ["CorvessaPE;1.0.3.2"],
                               "Corvessa Update=Check & Update\nCorvessa Update=Quit")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("The fetched file notes.txt does not match its checksum and was not "
                      "installed", run.stderr)
        unchanged()

    def test_publish_refuses_what_it_cannot_serve(self):
        for args, wanted in ((["1.0"], "a version and at least one file"),
                             (["1;0", __file__], "without \";\""),
                             (["1.0", "/nonexistent/file"], "No such file"),
                             (["--bogus", "1.0", __file__], "Unknown option --bogus")):
            with self.subTest(args=args):
                done = self.publish(*args)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(wanted, done.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.service_home, "update",
                                                     "Information.rtf")))


if __name__ == "__main__":
    peers.main()
