"""A host without the model proxy installs it by itself: it adopts one in
place or downloads the pinned release from a loopback registry and checks
its SHA-256, writes its configuration, settings and shim, starts it, and
removes it again."""

import hashlib
import io
import json
import os
import stat
import subprocess
import tarfile
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import hostfix
from hostfix import HostTestCase, wait_until
from test_cpa import STANDIN, STUBS, read, running

ASSET = "CLIProxyAPI_8.0.56_linux_amd64.tar.gz"


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class Registry:
    """Serves one release asset under /v8.0.56/ on 127.0.0.1, slowly."""

    def __init__(self, data, delay=0.0, pieces=1):
        self.data = data
        self.hits = []
        outer = self

        class H(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.hits.append(self.path)
                time.sleep(delay)
                if self.path != "/v8.0.56/" + ASSET:
                    self.send_response(404)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(outer.data)))
                self.end_headers()
                step = max(1, len(outer.data) // pieces)
                for at in range(0, len(outer.data), step):
                    self.wfile.write(outer.data[at:at + step])
                    self.wfile.flush()
                    if pieces > 1:
                        time.sleep(0.4)

            def log_message(self, *a):
                pass
        self.srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


def standin(version="8.0.56", silent=False):
    src = read(STANDIN).replace('STANDIN_VERSION = "8.0.56"', 'STANDIN_VERSION = "%s"' % version)
    if silent:
        src = src.replace("STANDIN_NEVER_LISTEN = False", "STANDIN_NEVER_LISTEN = True")
    return src


def release_archive(program=None):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data, m in (("README.md", b"readme\n", 0o644),
                              ("CLIProxyAPI_8.0.56/cli-proxy-api", (program or read(STANDIN)).encode(), 0o755)):
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = m
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


class CpaInstallTest(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()
        self.cpa_port = hostfix.free_port()
        self.cpa_dir = os.path.join(self.home, ".cliproxyapi")
        self.bin = os.path.join(self.cpa_dir, "cli-proxy-api")
        self.config = os.path.join(self.cpa_dir, "config.yaml")
        self.state = os.path.join(self.home, ".config", "juv", "keppo-mini")

    def host(self, **env):
        e = {"JUV_CPA_PORT": str(self.cpa_port), "PATH": STUBS + os.pathsep + os.environ.get("PATH", "")}
        e.update(env)
        self.h = self.start_host(home=self.home, env=e)
        return self.h

    def ui(self):
        return {"X-JUV-Caller": self.h.nonce()}

    def job(self):
        st, _, body = self.h.get("/api/llm/nao/cai")
        self.assertEqual(st, 200, body)
        return json.loads(body)

    def wait_done(self, timeout=15):
        j = wait_until(lambda: (lambda j: j if j["done"] else None)(self.job()), timeout, 0.2)
        self.assertIsNotNone(j, "the install did not end: %s\n%s" % (self.job(), self.h.stderr()))
        return j

    def put_standin(self, version="8.0.56"):
        os.makedirs(self.cpa_dir, exist_ok=True)
        with open(self.bin, "w") as f:
            f.write(standin(version))
        os.chmod(self.bin, 0o755)

    def test_a_proxy_in_place_is_adopted_configured_and_started(self):
        self.put_standin()
        h = self.host()
        j = self.wait_done()
        self.assertEqual((j["pct"], j["phase"], j["error"]), (100, "Xong", ""), j)
        self.assertIn("Đã có CPA sẵn — bỏ qua tải", j["logs"])
        self.assertIn("Không dựng được dịch vụ (host phụ: không cài dịch vụ nền) — sẽ tự bật khi cần", j["logs"])
        self.assertEqual(j["logs"][-1], "✓ Não đã sẵn sàng")
        n = json.loads(h.get("/api/llm/nao")[2])
        self.assertTrue(n["da_cai"])
        self.assertTrue(n["song"])

        marker = os.path.join(self.state, "installed.json")
        self.assertEqual(mode(marker), 0o600)
        m = json.loads(read(marker))
        self.assertEqual(m["cpa_bin"], self.bin)
        self.assertEqual(m["quvi"], os.path.realpath(hostfix.JUV_BIN))
        self.assertEqual(m["port"], self.cpa_port)
        self.assertEqual(m["ok"], True)
        self.assertEqual(m["bin"], os.path.join(self.home, ".local", "bin", "keppo-mini"))
        self.assertEqual(m["sessions"], os.path.join(self.state, "sessions"))
        self.assertEqual((m["api_key"], m["model"], m["cpa_version"]), ("rv-tavu", "gemini-3.1-flash-lite", "8.0.56"))
        self.assertEqual(len(read(os.path.join(self.state, "env")).splitlines()), 5)
        cfg = read(self.config)
        self.assertEqual(mode(self.config), 0o600)
        self.assertEqual(len(cfg.splitlines()), 15)
        self.assertIn('host: "127.0.0.1"\nport: %d\n' % self.cpa_port, cfg)
        self.assertEqual(mode(os.path.join(self.home, ".cli-proxy-api")), 0o700)
        shim = os.path.join(self.home, ".local", "bin", "keppo-mini")
        self.assertEqual(mode(shim), 0o755)
        self.assertEqual(read(shim), "#!/bin/sh\nexec '%s' \"$@\"\n" % os.path.realpath(hostfix.JUV_BIN))

        # Removal: without purge the program, its configuration and accounts stay.
        st, _, body = h.post("/api/llm/nao/go", {}, headers=self.ui())
        self.assertEqual(st, 200, body)
        self.assertFalse(json.loads(body)["installed"])
        self.assertTrue(os.path.exists(self.bin) and os.path.exists(self.config))
        self.assertFalse(os.path.exists(shim) or os.path.exists(marker))
        self.assertEqual(running(self.bin), [], "the engine was ended")
        st, _, body = h.post("/api/llm/nao/go", {"xoa_sach": True}, headers=self.ui())
        self.assertEqual(st, 200, body)
        self.assertFalse(os.path.exists(self.cpa_dir) or os.path.exists(os.path.join(self.home, ".cli-proxy-api")))
        self.assertTrue(os.path.exists(os.path.join(self.state, "cpa-mgmt.key")))

    def test_a_configuration_is_kept_only_with_the_key_and_this_port(self):
        self.put_standin()
        kept = '# của tôi\nport: %d\nhost: "127.0.0.1"\napi-keys:\n  - "rv-tavu"\n' % self.cpa_port
        with open(self.config, "w") as f:
            f.write(kept)
        h = self.host()
        self.assertEqual(self.wait_done()["error"], "")
        self.assertEqual(read(self.config), kept)
        self.assertFalse(os.path.exists(self.config + ".bak"))

        without_key = "port: %d\napi-keys:\n  - \"khac\"\n" % self.cpa_port
        with open(self.config, "w") as f:
            f.write(without_key)
        st, _, body = h.post("/api/llm/nao/cai", {}, headers=self.ui())
        self.assertEqual(st, 202, body)
        self.assertEqual(self.wait_done()["error"], "")
        self.assertEqual(read(self.config + ".bak"), without_key)
        self.assertTrue(read(self.config).startswith('# Sinh bởi module JUV "Keppo Mini"'))

    def test_the_install_switches_the_proxys_debug_log_on(self):
        self.put_standin()
        with open(self.config, "w") as f:
            f.write('port: %d\napi-keys:\n  - "rv-tavu"\ndebug: false\n' % self.cpa_port)
        self.host()
        j = self.wait_done()
        self.assertEqual(j["error"], "")
        self.assertIn("Bật nhật ký chi tiết cho não…", j["logs"])
        self.assertIn("debug: true # Keppo cần log này để biết acc nào vừa trả lời\n", read(self.config))

    def test_the_release_is_downloaded_checked_and_unpacked(self):
        # Padding makes the archive large enough to arrive in pieces.
        data = release_archive(read(STANDIN) + "\n#" + os.urandom(300000).hex() + "\n")
        reg = Registry(data, delay=1.0, pieces=6)
        self.addCleanup(reg.close)
        env = {"JUV_CPA_RELEASE_BASE": "http://127.0.0.1:%d" % reg.port,
               "JUV_CPA_SHA256": hashlib.sha256(data).hexdigest(), "JUV_DEV_PLUGINS": "1"}
        h = self.host(**env)
        st, _, body = h.post("/api/llm/nao/cai", {"ep_lai": True}, headers=self.ui())
        self.assertEqual(st, 202, body)
        st, _, body = h.post("/api/llm/nao/cai", {"ep_lai": True}, headers=self.ui())
        self.assertEqual(st, 202, body)
        seen = set()

        def done():
            j = self.job()
            seen.add(j["pct"])
            return j if j["done"] else None
        j = wait_until(done, 30, 0.1)
        self.assertIsNotNone(j, self.job())
        self.assertEqual(j["error"], "", j)
        self.assertTrue(any(8 < p < 70 for p in seen), "the download reports its percentage: %s" % sorted(seen))
        self.assertEqual(len(reg.hits), 1, "a second request joins the running job")
        for line in ("Đang tải CPA 8.0.56…", "Đang giải nén…", "Đã cài CPA 8.0.56"):
            self.assertIn(line, j["logs"])
        self.assertEqual(mode(self.bin), 0o755)
        self.assertTrue(read(self.bin).startswith(read(STANDIN)))
        self.assertFalse(os.path.exists(os.path.join(self.cpa_dir, "cpa-download.tmp")))

    def test_a_download_that_does_not_match_its_digest_is_dropped(self):
        data = release_archive()
        reg = Registry(data[:-1] + bytes([data[-1] ^ 1]))
        self.addCleanup(reg.close)
        h = self.host(JUV_CPA_RELEASE_BASE="http://127.0.0.1:%d" % reg.port,
                      JUV_CPA_SHA256=hashlib.sha256(data).hexdigest())
        j = self.wait_done()
        self.assertTrue(j["error"].startswith("tải CPA lỗi: "), j)
        self.assertFalse(os.path.exists(os.path.join(self.cpa_dir, "cpa-download.tmp")))
        self.assertFalse(os.path.exists(self.bin))
        self.assertFalse(json.loads(h.get("/api/llm/nao")[2])["da_cai"])

    def test_without_a_pinned_digest_nothing_is_fetched(self):
        reg = Registry(b"x")
        self.addCleanup(reg.close)
        # A registry that is not on this machine keeps the compiled table: empty.
        self.host(JUV_CPA_RELEASE_BASE="http://example.invalid:%d" % reg.port)
        j = self.wait_done()
        self.assertEqual(j["error"], "tải CPA lỗi: chưa có mã SHA-256 ghim cho " + ASSET)
        self.assertEqual(reg.hits, [])

    def test_the_shim_and_marker_follow_the_running_program(self):
        self.put_standin()
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "installed.json"), "w") as f:
            json.dump({"cpa_bin": self.bin, "quvi": "/old/juv", "ok": True}, f)
        with open(self.config, "w") as f:
            f.write('port: %d\napi-keys:\n  - "rv-tavu"\n' % self.cpa_port)
        h = self.host()
        self_exe = os.path.realpath(hostfix.JUV_BIN)
        shim = os.path.join(self.home, ".local", "bin", "keppo-mini")
        m = wait_until(lambda: (lambda m: m if m.get("quvi") == self_exe else None)(
            json.loads(read(os.path.join(self.state, "installed.json")))), 10, 0.2)
        self.assertIsNotNone(m, h.stderr())
        self.assertEqual(m["bin"], shim)
        self.assertIn(self_exe, read(shim))


    def installed_old(self):
        self.put_standin("8.0.55")
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "installed.json"), "w") as f:
            json.dump({"cpa_bin": self.bin, "ok": True, "cpa_version": "8.0.55"}, f)
        with open(self.config, "w") as f:
            f.write('port: %d\napi-keys:\n  - "rv-tavu"\n' % self.cpa_port)

    def registry_env(self, data):
        reg = Registry(data)
        self.addCleanup(reg.close)
        return reg, {"JUV_CPA_RELEASE_BASE": "http://127.0.0.1:%d" % reg.port,
                     "JUV_CPA_SHA256": hashlib.sha256(data).hexdigest()}

    def help_version(self):
        out = subprocess.run([self.bin, "--help"], capture_output=True, text=True).stdout
        return out.split("Version: ", 1)[1].split(",", 1)[0] if "Version: " in out else ""

    def test_an_older_proxy_is_upgraded_at_start(self):
        self.installed_old()
        reg, env = self.registry_env(release_archive())
        self.host(**env)
        self.assertTrue(wait_until(lambda: self.help_version() == "8.0.56", 40, 0.5))
        self.assertTrue(os.path.exists(self.bin + ".truoc-nang"))
        m = wait_until(lambda: (lambda m: m if m.get("cpa_version") == "8.0.56" else None)(
            json.loads(read(os.path.join(self.state, "installed.json")))), 40, 0.5)
        self.assertIsNotNone(m)
        self.assertFalse(os.path.exists(os.path.join(self.state, "nang-cpa-lui")))

    def test_a_silent_upgrade_is_rolled_back_and_not_tried_for_a_day(self):
        self.installed_old()
        reg, env = self.registry_env(release_archive(standin(silent=True)))
        h = self.host(**env)
        log = os.path.join(self.state, "cpa.log")
        want = ("[JUV] nâng CPA: CPA 8.0.56 không trả /v1/models 200 trong 30s — đã khôi phục bản 8.0.55, "
                "24 giờ nữa mới thử lại")
        self.assertTrue(wait_until(lambda: os.path.exists(log) and want in read(log), 90, 0.5),
                        read(log) if os.path.exists(log) else "no cpa.log")
        self.assertEqual(self.help_version(), "8.0.55")
        self.assertTrue(wait_until(lambda: json.loads(h.get("/api/llm/nao")[2])["song"], 20, 0.5))
        self.assertTrue(os.path.exists(os.path.join(self.state, "nang-cpa-lui")))
        self.assertEqual(len(running(self.bin)), 1, "the silent engine was ended, the old one runs")
        h.stop()
        hits = len(reg.hits)
        self.host(**env)
        time.sleep(3)
        self.assertEqual(len(reg.hits), hits, "the next start asks the registry nothing")


if __name__ == "__main__":
    unittest.main()
