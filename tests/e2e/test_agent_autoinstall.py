"""The pinned OpenCode and pi the host installs in the background at start.

The code host is the scriptable file server of tests/fakes (it logs every
request) or juv-cloud; the archives are the stand-ins of
tests/fixtures/agents, whose digests the test tree pins.
"""

import base64
import hashlib
import json
import os
import shutil
import sqlite3
import stat
import subprocess
import tempfile
import unittest
import urllib.request

from hostfix import REPO, HostTestCase, scaled, wait_until
from test_local_cloud import Cloud

FIXTURES = os.path.join(REPO, "tests", "fixtures", "agents")
FAKE_FILES = os.path.join(REPO, "tests", "fakes", "fake_files.py")
OC_PATH = "/anomalyco/opencode/releases/download/v1.19.3/opencode-linux-x64.tar.gz"
PI_PATH = "/earendil-works/pi/releases/download/v1.3.0/pi-linux-x64.tar.gz"
DONE = "tự cài agent CLI xong"


def pins():
    with open(os.path.join(FIXTURES, "pins.txt")) as f:
        return dict(item.split("=", 1) for item in f.read().strip().split(","))


def fixture_bytes(name):
    with open(os.path.join(FIXTURES, name), "rb") as f:
        return f.read()


class Files:
    """tests/fakes/fake_files.py on a free port."""

    def __init__(self):
        self.proc = subprocess.Popen(["python3", FAKE_FILES, "--port", "0"], stdout=subprocess.PIPE,
                                     stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def control(self, method, what, body=None):
        req = urllib.request.Request(self.url + "/__files/" + what, method=method,
                                     data=None if body is None else json.dumps(body).encode())
        with urllib.request.urlopen(req, timeout=scaled(30)) as r:
            return json.loads(r.read() or b"null")

    def put(self, path, data):
        return self.control("POST", "put", {"path": path, "data_b64": base64.b64encode(data).decode()})

    def gets(self, path=None):
        return [e for e in self.control("GET", "log")
                if e["method"] == "GET" and (path is None or e["path"] == path)]

    def stop(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def opencode_script(version, runs):
    return ("#!/bin/sh\necho \"$*\" >> '%s'\necho \"opencode %s\"\n" % (runs, version)).encode()


class AgentAutoInstallTest(HostTestCase):
    def setUp(self):
        self.files = Files()
        self.addCleanup(self.files.stop)
        self.files.put(OC_PATH, fixture_bytes("opencode-linux-x64.tar.gz"))
        self.files.put(PI_PATH, fixture_bytes("pi-linux-x64.tar.gz"))
        self.home = self.temp_home()
        self.cfg = os.path.join(self.home, ".config", "juv")
        self.c_bin = os.path.join(self.cfg, "bin")
        self.runs = os.path.join(self.home, "opencode-runs")
        self.tmp = os.path.join(self.home, "tmp")
        os.makedirs(self.tmp)

    def env(self, **extra):
        e = {"JUV_TAT_TU_CAI_CLI": None, "JUV_NO_UPDATE": None, "JUV_CODE_HOST_URL": self.files.url,
             "OPENCODE_STANDIN_RUNS": self.runs, "TMPDIR": self.tmp}
        e.update(extra)
        return e

    def log_text(self, h):
        out = h.stderr() + h.stdout()
        logs = os.path.join(h.config_dir, "logs")
        if os.path.isdir(logs):
            for n in sorted(os.listdir(logs)):
                with open(os.path.join(logs, n), errors="replace") as f:
                    out += f.read()
        return out

    def run_host(self, line=DONE, **extra):
        """One host start that runs until its background installs log line, then stops."""
        h = self.start_host(home=self.home, env=self.env(**extra))
        ok = wait_until(lambda: line in self.log_text(h), scaled(60))
        text = self.log_text(h)
        h.stop()
        self.assertTrue(ok, text[-4000:])
        return text

    def read(self, *parts):
        with open(os.path.join(self.c_bin, *parts), "rb") as f:
            return f.read()

    def runs_count(self):
        try:
            with open(self.runs) as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def agents_row(self):
        db = sqlite3.connect(os.path.join(self.cfg, "agents.db"), timeout=5)
        try:
            return db.execute("SELECT status, path FROM agents WHERE id = 'opencode'").fetchone()
        finally:
            db.close()

    def test_fresh_install_restart_and_a_deleted_pi(self):
        self.run_host()
        oc = os.path.join(self.c_bin, "opencode")
        self.assertEqual(stat.S_IMODE(os.stat(oc).st_mode), 0o755)
        for f in ("pi", "photon_rs_bg.wasm", "theme/dark.json", "theme/light.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.c_bin, f)), f)
        self.assertEqual(len(self.read("LICENSE-pi.txt")), 1069)
        self.assertEqual(json.loads(self.read(".juv-autocli-opencode.json")),
                         {"version": "v1.19.3", "sha256": pins()["opencode-linux-x64.tar.gz"]})
        self.assertEqual(json.loads(self.read(".juv-autocli-pi.json"))["version"], "v1.3.0")
        self.assertEqual(self.agents_row(), ("ok", oc))
        self.assertEqual(len(self.files.gets(OC_PATH)), 1)
        self.assertEqual(len(self.files.gets(PI_PATH)), 1)

        # A restart downloads nothing and does not run OpenCode again.
        runs = self.runs_count()
        pi_before = self.read("pi")
        self.run_host()
        self.assertEqual(len(self.files.gets()), 2)
        self.assertEqual(self.runs_count(), runs)
        cache = json.loads(self.read(".juv-opencode-version.json"))
        st = os.stat(oc)
        self.assertEqual(cache, {"path": oc, "size": st.st_size, "mtime_ns": st.st_mtime_ns, "version": "1.19.3"})
        self.assertEqual(self.read("pi"), pi_before)

        # pi deleted by the user, its marker left: not fetched again.
        os.remove(os.path.join(self.c_bin, "pi"))
        self.run_host(line="tự cài pi: binary đã bị xoá mà marker còn — coi như người dùng chủ động xoá, "
                           "không tải lại")
        self.assertEqual(len(self.files.gets()), 2)
        self.assertFalse(os.path.exists(os.path.join(self.c_bin, "pi")))

    def test_newer_opencode_is_kept_and_an_older_one_replaced(self):
        os.makedirs(self.c_bin)
        oc = os.path.join(self.c_bin, "opencode")
        with open(oc, "wb") as f:
            f.write(opencode_script("1.20.0", self.runs))
        os.chmod(oc, 0o755)
        text = self.run_host()
        self.assertIn("opencode: bản 1.20.0 mới hơn ghim v1.19.3 — giữ, không hạ", text)
        self.assertIn(b"1.20.0", self.read("opencode"))
        self.assertEqual(self.files.gets(OC_PATH), [])
        self.assertFalse(os.path.exists(os.path.join(self.c_bin, ".juv-autocli-opencode.json")))

        with open(oc, "wb") as f:
            f.write(opencode_script("1.18.0", self.runs))
        self.run_host()
        self.assertIn(b"Stand-in OpenCode", self.read("opencode"))
        self.assertEqual(len(self.files.gets(OC_PATH)), 1)

    def test_running_opencode_keeps_the_old_program(self):
        os.makedirs(self.c_bin)
        oc = os.path.join(self.c_bin, "opencode")
        old = opencode_script("1.18.0", self.runs)
        with open(oc, "wb") as f:
            f.write(old)
        os.chmod(oc, 0o755)
        # Any program named opencode counts as OpenCode running.
        d = tempfile.mkdtemp(prefix="juv-e2e-oc-")
        self.addCleanup(shutil.rmtree, d, True)
        shutil.copy("/bin/sleep", os.path.join(d, "opencode"))
        busy = subprocess.Popen([os.path.join(d, "opencode"), "600"])
        self.addCleanup(busy.wait)
        self.addCleanup(busy.kill)
        text = self.run_host()
        self.assertIn("opencode: opencode đang chạy — hoãn đổi bản tới lần khởi động kế", text)
        self.assertEqual(self.read("opencode"), old)
        self.assertEqual(self.agents_row(), ("ok", oc))

    def test_tampered_pi_archive_changes_nothing(self):
        self.run_host()
        before = {n: self.read(n) for n in ("pi", "photon_rs_bg.wasm", "theme/light.json", "LICENSE-pi.txt")}
        os.remove(os.path.join(self.c_bin, ".juv-autocli-pi.json"))
        bad = fixture_bytes("pi-linux-x64.tar.gz") + b"tampered"
        self.files.put(PI_PATH, bad)
        text = self.run_host()
        want = "SHA pi-linux-x64.tar.gz không khớp (got %s want %s)" % (
            hashlib.sha256(bad).hexdigest(), pins()["pi-linux-x64.tar.gz"])
        self.assertIn(want, text)
        self.assertEqual({n: self.read(n) for n in before}, before)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.startswith(("pi-dl-", "pi-extract-"))], [])

    def test_only_exactly_one_switches_the_installs_off(self):
        self.run_host(line="tự cài agent CLI: tắt", JUV_TAT_TU_CAI_CLI="1")
        self.assertEqual(self.files.gets(), [])
        self.assertFalse(os.path.exists(os.path.join(self.c_bin, "opencode")))
        self.run_host(JUV_TAT_TU_CAI_CLI="yes")
        self.assertTrue(os.path.isfile(os.path.join(self.c_bin, "opencode")))
        self.assertEqual(len(self.files.gets()), 2)


class CloudServesReleasesTest(HostTestCase):
    def test_the_host_installs_from_the_local_cloud(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        for path, name in ((OC_PATH, "opencode-linux-x64.tar.gz"), (PI_PATH, "pi-linux-x64.tar.gz")):
            owner_repo, rest = path.split("/releases/download/")
            target = os.path.join(data, "juv-cloud", "published", "releases") + owner_repo + "/" + rest
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy(os.path.join(FIXTURES, name), target)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        home = self.temp_home()
        h = self.start_host(home=home, env={"JUV_SERVER_URL": cloud.url, "JUV_TAT_TU_CAI_CLI": None,
                                                      "JUV_NO_UPDATE": None})
        self.assertTrue(wait_until(lambda: DONE in h.stderr() + h.stdout(), scaled(60)), h.stderr()[-3000:])
        c_bin = os.path.join(home, ".config", "juv", "bin")
        self.assertTrue(os.path.isfile(os.path.join(c_bin, "opencode")))
        self.assertTrue(os.path.isfile(os.path.join(c_bin, "pi")))


if __name__ == "__main__":
    unittest.main()
