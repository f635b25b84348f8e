"""Black-box tests of the installed add-ons: the built-in housekeeping at
every start, the add-on list, add-on agents started from their declared
recipes, and the stand-alone pages of add-ons on disk."""

import json
import os
import shutil
import stat
import sys
import unittest

from hostfix import HostTestCase, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SUITE_MANIFEST = os.path.join(os.path.dirname(os.path.dirname(HERE)), "internal", "bundle", "juv-suite",
                              "manifest.json")

# The add-on agent's program: logs its arguments and stays up.
MYCLI = r"""#!/bin/sh
d="$HOME/standin"
mkdir -p "$d"
printf '%s\n' "$@" > "$d/mycli.argv"
echo "mycli san sang"
while IFS= read -r line; do :; done
"""


def token_doc():
    return json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}})


def suite_version():
    with open(SUITE_MANIFEST) as f:
        return json.load(f)["version"]


class AddonsTest(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()
        self.cfg = os.path.join(self.home, ".config", "juv")
        self.plugins = os.path.join(self.cfg, "plugins")
        os.makedirs(self.cfg, mode=0o700)

    def sign_in(self):
        p = os.path.join(self.cfg, "token.json")
        with open(p, "w") as f:
            f.write(token_doc())
        os.chmod(p, 0o600)

    def host(self, env=None):
        return self.new_host(home=self.home, env=env or {}).start()

    def put(self, folder, manifest, files=None):
        d = os.path.join(self.plugins, folder)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(manifest, f)
        for name, text in (files or {}).items():
            p = os.path.join(d, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "w") as f:
                f.write(text)

    def installed_version(self, folder):
        try:
            with open(os.path.join(self.plugins, folder, "manifest.json")) as f:
                return json.load(f).get("version")
        except FileNotFoundError:
            return None

    def plugins_list(self, h):
        st, _, raw = h.get("/api/plugins")
        self.assertEqual(st, 200, raw)
        return {p["id"]: p for p in json.loads(raw)["plugins"]}

    def restart(self, h, env=None):
        h.stop()
        return self.host(env)

    # ------------------------------------------------------------------
    def test_fresh_start_installs_the_suite_and_keeps_it_current(self):
        v = suite_version()
        self.sign_in()
        h = self.host()
        self.assertEqual(self.installed_version("juv-suite"), v)
        rows = self.plugins_list(h)
        self.assertIn("juv-suite", rows)
        self.assertTrue(rows["juv-suite"]["enabled"])
        self.assertEqual(rows["juv-suite"]["version"], v)
        self.assertIn("cảnh báo: thiếu core nhúng — giao diện chính sẽ trống", h.stderr())
        self.assertIn('đã cài builtin juv-suite %s từ gói nhúng (trước: "")' % v, h.stderr())
        # The suite's UI is served from the installed folder.
        st, _, body = h.get("/plugins/juv-suite/ui/juv-app.js")
        self.assertEqual(st, 200)
        self.assertIn(b"registerModule('juv-suite'", body)

        # Removed by the user: back at the next start.
        shutil.rmtree(os.path.join(self.plugins, "juv-suite"))
        h = self.restart(h)
        self.assertIn('đã cài builtin juv-suite %s từ gói nhúng (trước: "")' % v, h.stderr())
        self.assertEqual(self.installed_version("juv-suite"), v)

        # An older copy is replaced by the package; a pre-release of the same
        # numbers is upgraded by the upgrade step.
        self.put("juv-suite", {"id": "juv-suite", "version": "0.0.1", "ui_script": "juv-app.js", "builtin": True})
        h = self.restart(h)
        self.assertIn('đã cài builtin juv-suite %s từ gói nhúng (trước: "0.0.1")' % v, h.stderr())
        self.assertEqual(self.installed_version("juv-suite"), v)
        self.put("juv-suite", {"id": "juv-suite", "version": v + "-beta", "ui_script": "juv-app.js",
                               "builtin": True})
        h = self.restart(h)
        self.assertIn("đã nâng juv-suite %s-beta→%s từ gói nhúng" % (v, v), h.stderr())
        self.assertEqual(self.installed_version("juv-suite"), v)

    def test_retired_and_absorbed_addons_are_removed(self):
        for i in ("bao-loi", "screenshot", "keppo-mini", "share-chat"):
            self.put(i, {"id": i, "version": "1.0.0", "ui_script": "x.js"})
        h = self.host()
        err = h.stderr()
        for line in ("đã gỡ module bao-loi — đã nghỉ hưu (thay bằng app mới)",
                     "đã gỡ module screenshot — đã bỏ khỏi Chợ (Live/QOX thay thế)",
                     "đã gỡ module keppo-mini — Keppo nay nằm trong chính binary juv",
                     "đã gỡ plugin lẻ share-chat (gộp vào juv-suite)"):
            self.assertIn(line, err)
        for i in ("bao-loi", "screenshot", "keppo-mini", "share-chat"):
            self.assertFalse(os.path.exists(os.path.join(self.plugins, i)), i)

    def test_developer_folders_lose_only_retired_and_withdrawn_ids(self):
        for i in ("bao-loi", "xem-man", "share-chat", "keppo-mini"):
            self.put(i, {"id": i, "version": "1.0.0", "ui_script": "x.js"})
        h = self.host({"JUV_DEV_PLUGINS": "1"})
        err = h.stderr()
        self.assertFalse(os.path.exists(os.path.join(self.plugins, "bao-loi")))
        self.assertFalse(os.path.exists(os.path.join(self.plugins, "xem-man")))
        self.assertTrue(os.path.exists(os.path.join(self.plugins, "share-chat")),
                        "share-chat stays: juv-suite is not installed")
        self.assertTrue(os.path.exists(os.path.join(self.plugins, "keppo-mini")))
        self.assertIsNone(self.installed_version("juv-suite"), "nothing is installed")
        self.assertIn("[dev] JUV_DEV_PLUGINS=1 — không cài/nâng plugin từ gói nhúng, dùng nguyên thư mục "
                      + self.plugins, err)
        self.assertNotIn("thiếu core nhúng", err)

    def test_standalone_page_follows_the_enabled_switch(self):
        self.sign_in()
        self.put("my-app", {"id": "my-app", "version": "1.0.0", "ui_script": "app.js", "ui_mode": "standalone"},
                 {"ui/index.html": "<html><head></head><body>trang my-app</body></html>",
                  "ui/app.js": "console.log(1);"})
        # app_page empty: the page is app.html; this one names index.html.
        with open(os.path.join(self.plugins, "my-app", "manifest.json")) as f:
            m = json.load(f)
        m["app_page"] = "index.html"
        with open(os.path.join(self.plugins, "my-app", "manifest.json"), "w") as f:
            json.dump(m, f)
        h = self.host()
        st, hdr, body = h.get("/app/my-app")
        self.assertEqual(st, 200, body)
        self.assertIn(b"trang my-app", body)
        self.assertEqual(hdr["Cache-Control"], "no-store, must-revalidate")
        st, _, body = h.get("/app/my-app/app.js")
        self.assertEqual((st, body), (200, b"console.log(1);"))
        self.assertTrue(self.plugins_list(h)["my-app"]["enabled"])

        with open(os.path.join(self.cfg, "plugins_state.json"), "w") as f:
            json.dump({"my-app": False}, f)
        h = self.restart(h)
        self.assertFalse(self.plugins_list(h)["my-app"]["enabled"])
        st, _, body = h.get("/app/my-app")
        self.assertEqual((st, body.strip()), (404, b"404 page not found"))


class AddonAgentTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.home = self.temp_home()
        self.bin = os.path.join(self.home, "bin")
        self.work = os.path.join(self.home, "work")
        os.makedirs(self.bin)
        os.makedirs(self.work)
        p = os.path.join(self.bin, "mycli")
        with open(p, "w") as f:
            f.write(MYCLI)
        os.chmod(p, stat.S_IRWXU)
        self.cfg = os.path.join(self.home, ".config", "juv")
        self.plugins = os.path.join(self.cfg, "plugins")
        os.makedirs(self.cfg, mode=0o700)
        t = os.path.join(self.cfg, "token.json")
        with open(t, "w") as f:
            f.write(token_doc())
        os.chmod(t, 0o600)

    def put(self, folder, manifest):
        d = os.path.join(self.plugins, folder)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump(manifest, f)

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=60)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw

    def test_declared_agent_starts_with_its_own_arguments(self):
        self.put("my-agent", {"id": "my-agent", "version": "1.0.0", "ui_script": "x.js",
                              "agent": {"id": "myagent", "name": "My Agent", "commands": ["mycli"],
                                        "new_args": ["--mode", "chat", "--session", "{{SID}}"],
                                        "bypass_args": ["--yes"]}})
        self.put("bad-agent", {"id": "bad-agent", "version": "1.0.0", "ui_script": "x.js",
                               "agent": {"id": "claude", "commands": ["mycli"]}})
        env = {"JUV_SERVER_URL": self.cloud.url + "/",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        h = self.new_host(home=self.home, env=env, cwd=self.work).start()
        self.assertIn('bỏ qua plugin bad-agent: agent id "claude" trùng/dành cho agent của JUV', h.stderr())
        st, _, raw = h.get("/api/plugins")
        ids = [p["id"] for p in json.loads(raw)["plugins"]]
        self.assertIn("my-agent", ids)
        self.assertNotIn("bad-agent", ids)

        st, p = self.call(h, "POST", "/api/projects", {"name": "Dự án"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations",
                          {"project_id": p["id"], "agent_id": "myagent", "start": True})
        self.assertEqual(st, 200, c)
        argv_path = os.path.join(self.home, "standin", "mycli.argv")

        def argv_text():
            try:
                with open(argv_path) as f:
                    return f.read()
            except FileNotFoundError:
                return ""
        self.assertTrue(wait_until(argv_text, 15), h.stderr())
        argv = argv_text().split("\n")[:-1]
        self.assertEqual(argv[:3], ["--mode", "chat", "--session"], argv)
        self.assertRegex(argv[3], r"^juv-%d-[0-9a-f]{8}$" % c["id"])
        self.assertEqual(argv[4:], ["--yes"], "outside safe mode the bypass arguments follow")
        st, _ = self.call(h, "POST", "/api/conversations/%d/stop" % c["id"])
        self.assertEqual(st, 200)


if __name__ == "__main__":
    unittest.main()
