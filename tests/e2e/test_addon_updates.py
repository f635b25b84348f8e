"""Black-box tests of add-on updates against the signed registry: the
upgrade pass at start (valid, tampered, mis-recorded and downgrading
packages) and the updates report."""

import base64
import io
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

from hostfix import JUV_BIN, VERSION, HostTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

SIGN_BIN = os.path.join(os.path.dirname(JUV_BIN), "juv-sign")
PLATFORM = "linux/amd64"


def token_doc():
    return json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}})


def package(id_, version):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr("manifest.json", json.dumps({"id": id_, "name": id_.title(), "version": version,
                                                "ui_script": "x.js"}))
        z.writestr("x.js", "// " + version + "\n")
    return buf.getvalue()


def sign(data, meta=None):
    """{"sha256", "sig"[, "meta_sig"]} by this build's release key."""
    with tempfile.NamedTemporaryFile(suffix=".zip") as f:
        f.write(data)
        f.flush()
        args = [SIGN_BIN, f.name] + (["--meta"] + list(meta) if meta else [])
        return json.loads(subprocess.run(args, check=True, capture_output=True).stdout)


class AddonUpdatesTest(HostTestCase):
    def setUp(self):
        if not os.access(SIGN_BIN, os.X_OK):
            self.skipTest("juv-sign not built beside juv")
        self.home = self.temp_home()
        self.cfg = os.path.join(self.home, ".config", "juv")
        self.plugins = os.path.join(self.cfg, "plugins")
        os.makedirs(self.cfg, mode=0o700)
        t = os.path.join(self.cfg, "token.json")
        with open(t, "w") as f:
            f.write(token_doc())
        os.chmod(t, 0o600)
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def put(self, id_, version):
        d = os.path.join(self.plugins, id_)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "manifest.json"), "w") as f:
            json.dump({"id": id_, "name": id_.title(), "version": version, "ui_script": "x.js"}, f)

    def version_of(self, id_):
        with open(os.path.join(self.plugins, id_, "manifest.json")) as f:
            return json.load(f)["version"]

    def publish(self, entries):
        """entries: (id, catalogue version, platform key, served bytes, signature doc)."""
        rows = []
        for id_, version, key, data, signed in entries:
            art = {"url": "/api/app/plugins/%s/download" % id_, "sha256": signed.get("sha256", ""),
                   "sig": signed["sig"]}
            if "meta_sig" in signed:
                art["meta_sig"] = signed["meta_sig"]
            rows.append({"id": id_, "name": id_.title(), "version": version, "artifacts": {key: art}})
            self.cloud.script({"method": "GET", "path": "/api/app/plugins/%s/download" % id_,
                               "headers": {"Content-Type": "application/zip"},
                               "body_b64": base64.b64encode(data).decode()})
        # Listed by the registry but never offered by the market.
        rows.append({"id": "screenshot", "name": "Screenshot", "version": "9.0.0", "artifacts": {}})
        self.cloud.script({"method": "GET", "path": "/api/app/registry",
                           "json": {"host": {"version": VERSION, "artifacts": {}}, "plugins": rows}})

    def host(self, **env):
        e = {"JUV_SERVER_URL": self.cloud.url, "JUV_NO_UPDATE": None}
        e.update(env)
        return self.new_host(home=self.home, env=e).start()

    def test_start_upgrades_only_packages_that_pass_the_release_check(self):
        good = package("demo", "1.1.0")
        tampered = package("tamper", "1.1.0")
        bad = bytearray(tampered)
        bad[-30] ^= 1
        bad = bytes(bad)
        bad_signed = dict(sign(tampered, ("tamper", "1.1.0", PLATFORM)))
        bad_signed["sha256"] = sign(bad)["sha256"]
        older = package("old", "0.9.0")
        for id_ in ("demo", "tamper", "misfiled", "old", "renamed"):
            self.put(id_, "1.0.0")
        self.publish([
            # Offered only for every platform.
            ("demo", "1.1.0", "any/any", good, sign(good, ("demo", "1.1.0", PLATFORM))),
            ("tamper", "1.1.0", PLATFORM, bad, bad_signed),
            # Signed for another version than the catalogue offers.
            ("misfiled", "1.1.0", PLATFORM, package("misfiled", "1.1.0"),
             sign(package("misfiled", "1.1.0"), ("misfiled", "1.2.0", PLATFORM))),
            # No signed record: the package's own manifest counts.
            ("old", "1.1.0", PLATFORM, older, sign(older)),
            ("renamed", "1.1.0", PLATFORM, package("other", "1.1.0"), sign(package("other", "1.1.0"))),
        ])
        h = self.host()
        log = h.stderr()
        self.assertIn("auto-update: đã nâng demo 1.0.0→1.1.0 từ registry", log)
        self.assertEqual(self.version_of("demo"), "1.1.0")
        refused = {
            "tamper": "chữ ký artifact không hợp lệ",
            "misfiled": "chữ ký meta (id/version/os) không hợp lệ",
            "old": "từ chối hạ cấp old: 0.9.0 < đang cài 1.0.0",
            "renamed": "gói không ghi đúng id/version của catalog (renamed 1.1.0)",
        }
        for id_, why in refused.items():
            self.assertIn("auto-update %s: %s — bỏ qua" % (id_, why), log)
            self.assertEqual(self.version_of(id_), "1.0.0", id_)
        self.assertFalse(os.path.exists(os.path.join(self.plugins, "other")))

        st, _, raw = h.get("/api/updates", {"X-JUV-Caller": h.nonce()})
        self.assertEqual(st, 200, raw)
        rep = json.loads(raw)
        self.assertEqual((rep["host_version"], rep["host_latest"], rep["host_update_available"]),
                         (VERSION, VERSION, False))
        self.assertEqual((rep["che_do"], rep["gio"], rep["cho_ranh"]), ("nhac", "03:00", True))
        rows = {p["id"]: p for p in rep["plugins"]}
        self.assertNotIn("screenshot", rows)
        demo = rows["demo"]
        self.assertEqual((demo["installed"], demo["latest"], demo["has_artifact"], demo["update_available"],
                          demo["in_registry"]), ("1.1.0", "1.1.0", True, False, True))
        self.assertTrue(rows["tamper"]["update_available"])
        self.assertEqual(rep["recently_upgraded"], [{"id": "demo", "name": "Demo", "from": "1.0.0", "to": "1.1.0"}])
        # Embedded entries that this build carries no package of.
        unpackaged = [p for p in rep["plugins"] if not p["in_registry"] and not p["bundled"]]
        self.assertIn("a3", [p["id"] for p in unpackaged])
        self.assertTrue(rows["juv-suite"]["bundled"])
        for p in unpackaged:
            self.assertEqual(p["store_note"],
                             "Chưa có gói cài cho nền tảng này — cần publish lên chợ hoặc build lại host", p)
            self.assertFalse(p["has_artifact"] or p["installable"], p)

        st, _, raw = h.post("/api/updates/seen", b"{}", {"X-JUV-Caller": h.nonce()})
        self.assertEqual((st, json.loads(raw)), (200, {"ok": True}))
        st, _, raw = h.get("/api/updates", {"X-JUV-Caller": h.nonce()})
        self.assertNotIn("recently_upgraded", json.loads(raw))

        # The registry unreachable: the report still answers.
        self.cloud.clear_scripts()
        st, _, raw = h.get("/api/updates", {"X-JUV-Caller": h.nonce()})
        rep = json.loads(raw)
        self.assertEqual(st, 200)
        self.assertEqual(rep["note"], "Không kết nối được registry: HTTP 404")
        self.assertIsNone(rep["plugins"])
        self.assertEqual(rep["host_version"], VERSION)
        self.assertEqual(rep["che_do"], "nhac")

        os.remove(os.path.join(self.cfg, "token.json"))
        st, _, raw = h.get("/api/updates", {"X-JUV-Caller": h.nonce()})
        self.assertEqual((st, json.loads(raw)), (401, {"error": "cần đăng nhập"}))

    def test_a_developer_machine_or_folder_is_not_upgraded(self):
        good = package("demo", "1.1.0")
        self.put("demo", "1.0.0")
        self.publish([("demo", "1.1.0", PLATFORM, good, sign(good, ("demo", "1.1.0", PLATFORM)))])
        h = self.host(JUV_NO_UPDATE=" 1 ")
        self.assertIn("JUV_NO_UPDATE=1 → bỏ qua tự nâng plugin theo registry (máy dev)", h.stderr())
        h.stop()
        h = self.host(JUV_DEV_PLUGINS="1")
        h.stop()
        self.assertEqual(self.version_of("demo"), "1.0.0")
        self.assertEqual(self.cloud.log("/api/app/registry"), [])


if __name__ == "__main__":
    unittest.main()
