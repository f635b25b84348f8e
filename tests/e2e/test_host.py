"""Black-box tests of the juv host process: start, probe, web files, files
in the configuration directory, ending, exit codes and hand-over."""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
import unittest

from hostfix import (VERSION, HostTestCase, free_port, request, wait_until)

NONCE_RE = re.compile(r"[0-9a-f]{32}")
UUID4_RE = re.compile(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")
NOT_FOUND = b"404 page not found\n"
IMMUTABLE = "public, max-age=31536000, immutable"
NO_STORE = "no-store, must-revalidate"
NAVIGATE = {"Sec-Fetch-Mode": "navigate", "Sec-Fetch-Dest": "document"}


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def ping_of(port):
    try:
        status, _, body = request(port, "GET", "/api/ping", timeout=2)
    except OSError:
        return None
    return json.loads(body) if status == 200 else None


class StartTest(HostTestCase):
    def test_start_writes_port_lock_and_announces_url(self):
        h = self.start_host()
        self.assertEqual(mode_of(h.config_dir), 0o700)
        self.assertEqual(h.read_file("cong"), b"%d\n" % h.port)
        self.assertEqual(h.read_file("app.lock"), str(h.pid).encode())
        self.assertIn("JUV đang chạy tại http://127.0.0.1:%d\n" % h.port, h.stdout())

    def test_busy_port_moves_to_a_free_one(self):
        # A socket that listens but never answers: the probe of the host
        # times out, then its bind fails and it takes a system-chosen port.
        busy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(busy.close)
        busy.bind(("127.0.0.1", 0))
        busy.listen(16)
        p = busy.getsockname()[1]
        h = self.start_host(port=p)
        self.assertNotEqual(h.port, p)
        self.assertEqual(h.read_file("cong"), b"%d\n" % h.port)
        self.assertIn("JUV đang chạy tại http://127.0.0.1:%d\n" % h.port, h.stdout())
        self.assertEqual(ping_of(h.port)["version"], VERSION)

    def test_temporaries_of_cut_writes_are_removed_at_start(self):
        h = self.new_host()
        os.makedirs(os.path.join(h.config_dir, "plugins", "x"), mode=0o700)
        dead = subprocess.Popen(["true"])
        dead.wait()
        tail = "-00000000deadbeef"
        left = [h.path("running.json.juv-tmp.%d%s" % (dead.pid, tail)),
                h.path("plugins", "x", "state.json.juv-tmp.%d%s" % (dead.pid, tail))]
        # A writer that still runs may be about to rename its temporary.
        kept = [h.path("giay.json.juv-tmp.%d%s" % (os.getpid(), tail)), h.path("notes.juv-tmp.txt")]
        for p in left + kept:
            with open(p, "w") as f:
                f.write("{")
        h.start()
        for p in left:
            self.assertFalse(os.path.exists(p), p)
        for p in kept:
            self.assertTrue(os.path.exists(p), p)


class PingTest(HostTestCase):
    def test_ping_reply_and_boot_id(self):
        h = self.start_host()
        status, headers, body = h.get("/api/ping")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "application/json; charset=utf-8")
        first = self.assertJSON(body)
        self.assertIs(first.get("juv"), True)
        self.assertEqual(first.get("version"), VERSION)
        self.assertIsInstance(first.get("boot_id"), str)
        self.assertRegex(first["boot_id"], r"^[0-9a-z]+$")
        self.assertEqual(ping_of(h.port)["boot_id"], first["boot_id"])

        status, _, body = h.request("HEAD", "/api/ping")
        self.assertEqual((status, body), (200, b""))

        self.assertEqual(h.stop(), 0)
        again = self.start_host(home=h.home)
        self.assertNotEqual(ping_of(again.port)["boot_id"], first["boot_id"])

    def test_unrouted_methods_fall_to_404(self):
        h = self.start_host()
        for method, path in (("POST", "/api/ping"), ("DELETE", "/api/status")):
            with self.subTest(method=method, path=path):
                status, headers, body = h.request(method, path, body=b"" if method == "POST" else None)
                self.assertEqual(status, 404)
                self.assertEqual(body, NOT_FOUND)
                self.assertIsNone(headers.get("Cache-Control"))


class WebFilesTest(HostTestCase):
    def test_index_nonce_injection(self):
        h = self.start_host()
        nonce_path = h.path("ui_nonce")
        nonce = h.read_file("ui_nonce").decode()
        self.assertRegex(nonce, NONCE_RE.pattern + "$")
        self.assertEqual(mode_of(nonce_path), 0o600)
        script = '<script>window.__JUV_UI_NONCE__="%s";</script>' % nonce

        status, headers, body = h.get("/", {"Sec-Fetch-Mode": "navigate"})
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("Cache-Control"), NO_STORE)
        page = body.decode()
        self.assertIn("<head>" + script, page)
        self.assertEqual(page.count("__JUV_UI_NONCE__"), 1)

        # Which requests count as a page load.
        cases = (
            ("script fetch", {"Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"}, False),
            ("document dest", {"Sec-Fetch-Mode": "no-cors", "Sec-Fetch-Dest": "document"}, True),
            ("no fetch headers, html accept",
             {"Accept": "text/html,application/xhtml+xml,*/*;q=0.8"}, True),
            ("no fetch headers, any accept", {"Accept": "*/*"}, False),
        )
        for name, hdrs, injected in cases:
            with self.subTest(name):
                status, _, body = h.get("/", hdrs)
                self.assertEqual(status, 200)
                self.assertEqual(nonce in body.decode(), injected)

        status, headers, _ = h.get("/index.html", {"Sec-Fetch-Mode": "cors", "Sec-Fetch-Dest": "empty"})
        self.assertEqual(status, 301)
        self.assertEqual(headers.get("Location"), "./")
        status, _, body = h.get("/index.html", NAVIGATE)
        self.assertEqual(status, 200)
        self.assertIn(script, body.decode())

    def test_a_foreign_host_name_gets_no_nonce_and_cannot_use_it(self):
        # What a page of another site sends once its name points at loopback.
        h = self.start_host()
        nonce = h.nonce()
        for host, trusted in (("127.0.0.1:%d" % h.port, True), ("localhost:%d" % h.port, True),
                              ("evil.example:%d" % h.port, False),
                              ("127.0.0.1:%d@evil.example" % h.port, False)):
            with self.subTest(host=host):
                status, _, body = h.get("/", dict(NAVIGATE, Host=host))
                self.assertEqual(status, 200)
                self.assertEqual(nonce in body.decode(), trusted)
                # A read that needs the owner's proof: refused under the foreign
                # name before it looks at the sign-in, which this host lacks.
                status, _, body = h.get("/api/settings", {"Host": host, "X-JUV-Caller": nonce})
                self.assertEqual(status, 401 if trusted else 403, body)

    def test_nonce_survives_restart(self):
        h = self.start_host()
        nonce = h.nonce()
        self.assertEqual(h.stop(), 0)
        self.start_host(home=h.home)
        self.assertEqual(h.nonce(), nonce)

    def test_stamped_asset_reference_is_cacheable(self):
        h = self.start_host()
        _, _, body = h.get("/", NAVIGATE)
        m = re.search(r'(?:src|href)="(/?js/juv-host\.js\?v=([^"&]*))"', body.decode())
        self.assertIsNotNone(m, "no stamped js/juv-host.js reference in the page")
        self.assertRegex(m.group(2), r"^[0-9a-f]{8}$")
        status, headers, _ = h.get("/" + m.group(1).lstrip("/"))
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Cache-Control"), IMMUTABLE)

    def test_cache_rules(self):
        h = self.start_host()
        cases = (
            ("/js/juv-host.js?v=abc", 200, IMMUTABLE),
            ("/js/juv-host.js", 200, NO_STORE),
            ("/js/juv-host.js?v=", 200, NO_STORE),
            ("/css/shell.css", 200, NO_STORE),
            ("/favicon.svg", 200, "no-cache"),
            ("/css/shell.CSS", 404, None),
            ("/no-such-file", 404, None),
            ("/js/no-such.js?v=abc", 404, None),
        )
        for path, want_status, want_cc in cases:
            with self.subTest(path=path):
                status, headers, body = h.get(path)
                self.assertEqual(status, want_status)
                self.assertEqual(headers.get("Cache-Control"), want_cc)
                if status == 404:
                    self.assertEqual(body, NOT_FOUND)

        status, headers, body = h.get("/vendor/xterm.min.js")
        self.assertEqual(status, 200)
        self.assertIn("javascript", headers.get("Content-Type", ""))
        self.assertGreater(len(body), 1000)


class DeviceAndMemTest(HostTestCase):
    def test_fresh_device_id(self):
        h = self.start_host()
        raw = h.read_file("device_id").decode()
        self.assertRegex(raw, "^" + UUID4_RE.pattern + r"\Z")
        self.assertEqual(mode_of(h.path("device_id")), 0o600)
        status, _, body = h.get("/api/device")
        self.assertEqual(status, 200)
        self.assertEqual(self.assertJSON(body).get("device_id"), raw)

    def test_existing_device_id_is_trimmed_not_rewritten(self):
        h = self.new_host()
        os.makedirs(h.config_dir, mode=0o700)
        with open(h.path("device_id"), "wb") as f:
            f.write(b"  abc  \n")
        os.chmod(h.path("device_id"), 0o600)
        before = os.stat(h.path("device_id")).st_mtime_ns
        h.start()
        status, _, body = h.get("/api/device")
        self.assertEqual(status, 200)
        self.assertEqual(self.assertJSON(body),
                         {"device_id": "abc", "hostname": socket.gethostname()})
        self.assertEqual(h.read_file("device_id"), b"  abc  \n")
        self.assertEqual(os.stat(h.path("device_id")).st_mtime_ns, before)

    def test_sys_mem(self):
        h = self.start_host()
        status, headers, body = h.get("/api/sys/mem")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        mem = self.assertJSON(body)
        for key in ("self_kb", "total_kb", "used_kb"):
            with self.subTest(key=key):
                self.assertIs(type(mem.get(key)), int)
        self.assertGreater(mem["total_kb"], 0)
        self.assertGreater(mem["self_kb"], 0)
        self.assertLessEqual(mem["used_kb"], mem["total_kb"])


class EndingTest(HostTestCase):
    def assertCleanEnd(self, h, code):
        self.assertEqual(code, 0, h.stderr())
        self.assertTrue(h.stdout().endswith("Đã tắt JUV.\n"), repr(h.stdout()[-200:]))
        self.assertFalse(os.path.exists(h.path("cong")))
        self.assertFalse(os.path.exists(h.path("app.lock")))

    def test_signals_end_cleanly(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                h = self.start_host()
                self.assertCleanEnd(h, h.stop(sig))

    def test_shutdown_route_needs_ui_nonce(self):
        h = self.start_host()
        status, headers, body = h.post("/api/shutdown", b"", {"Content-Type": "application/json"})
        self.assertEqual(status, 403)
        self.assertIn("error", self.assertJSON(body))
        # The quit would come 250 ms after the reply; give it well over that.
        time.sleep(0.8)
        self.assertTrue(h.running())
        self.assertIsNotNone(ping_of(h.port))

        status, _, body = h.post("/api/shutdown", b"", {"X-JUV-Caller": h.nonce(),
                                                       "Content-Type": "application/json"})
        self.assertEqual(status, 200)
        self.assertEqual(self.assertJSON(body), {"ok": True})
        self.assertCleanEnd(h, h.wait_exit(8))


class ExitCodeTest(HostTestCase):
    def run_once(self, args, env=None, home=None, cwd=None, timeout=10):
        h = self.new_host(args=args, env=env, home=home, cwd=cwd)
        h.start(wait_ready=False)
        return h.wait_exit(timeout), h

    def test_flag_errors_and_help(self):
        cases = ((["--bogus-flag"], 2), (["--port", "abc"], 2), (["-help"], 0))
        for args, code in cases:
            with self.subTest(args=args):
                rc, h = self.run_once(args)
                self.assertEqual(rc, code, h.stderr())
                self.assertIn("Dùng: juv [cờ]", h.stderr())
                self.assertNotIn("JUV đang chạy", h.stdout())

    def test_version(self):
        for flag in ("--version", "-v"):
            with self.subTest(flag=flag):
                rc, h = self.run_once([flag])
                self.assertEqual(rc, 0, h.stderr())
                self.assertIn(VERSION, h.stdout())
                self.assertNotIn("JUV đang chạy", h.stdout())
                self.assertFalse(os.path.exists(h.path("cong")))
                self.assertFalse(os.path.exists(h.path("app.lock")))

    def test_no_configuration_directory(self):
        work = self.temp_home()
        home = self.temp_home()
        cases = (("empty HOME", "", {"XDG_CONFIG_HOME": None}),
                 ("relative XDG_CONFIG_HOME", home, {"XDG_CONFIG_HOME": "rel"}))
        for name, h_dir, env in cases:
            with self.subTest(name):
                port = free_port()
                rc, h = self.run_once(["--no-browser", "--host", "127.0.0.1", "--port", str(port)],
                                      env=env, home=h_dir, cwd=work)
                self.assertEqual(rc, 1, h.stderr())
                self.assertIn("không xác định được thư mục cấu hình:", h.stderr())
                self.assertFalse(os.path.exists(os.path.join(work, "rel")))

    def test_second_host_on_same_home_is_refused(self):
        a = self.start_host()
        # A stopped host holds the lock but cannot answer the probe.
        os.kill(a.pid, signal.SIGSTOP)
        self.addCleanup(a.send_signal, signal.SIGCONT)
        b = self.new_host(home=a.home, port=a.port)
        b.start(wait_ready=False)
        rc = b.wait_exit(15)
        self.assertEqual(rc, 3, b.stderr())
        self.assertIn("⛔ Đã có một bản JUV đang chạy trên kho", b.stderr())
        self.assertIn(str(a.pid), b.stderr())
        # B must not have touched A's files.
        self.assertEqual(a.read_file("app.lock"), str(a.pid).encode())
        self.assertEqual(a.read_file("cong"), b"%d\n" % a.port)
        os.kill(a.pid, signal.SIGCONT)
        self.assertIsNotNone(wait_until(lambda: ping_of(a.port), 5))


class HandOverTest(HostTestCase):
    def test_older_host_is_replaced(self):
        # 0.9.999 is older than 0.9.1048 only when parts compare as numbers.
        for old in ("0.9.1000", "0.9.999"):
            with self.subTest(old=old):
                port = free_port()
                h = self.new_host(port=port)
                # Like a real host, the old one only obeys the owner's nonce,
                # which the new copy reads from the shared home.
                nonce = "0123456789abcdef0123456789abcdef"
                os.makedirs(os.path.dirname(h.path("ui_nonce")), 0o700, exist_ok=True)
                with open(h.path("ui_nonce"), "w") as f:
                    f.write(nonce)
                fake = self.new_fake(port, old, nonce=nonce)
                h.start()
                self.assertIn("đang thay thế bản JUV cũ", h.stderr())
                calls = fake.calls()
                self.assertEqual([(c["path"], c["status"]) for c in calls],
                                 [("/api/shutdown", 200)])
                self.assertEqual(fake.proc.wait(5), 0)
                self.assertEqual(h.port, port)
                self.assertEqual(ping_of(port)["version"], VERSION)
                self.assertEqual(h.read_file("cong"), b"%d\n" % port)

    def test_same_or_newer_host_is_kept(self):
        # 0.10.0 is newer than 0.9.1048 only when parts compare as numbers;
        # a pre-release suffix does not count.
        for running in ("9.0.0", "0.10.0", VERSION, VERSION + "-beta"):
            with self.subTest(running=running):
                port = free_port()
                fake = self.new_fake(port, running)
                h = self.new_host(port=port)
                h.start(wait_ready=False)
                self.assertEqual(h.wait_exit(10), 0, h.stderr())
                self.assertEqual(fake.calls(), [])
                self.assertIsNone(fake.proc.poll())
                self.assertNotIn("JUV đang chạy", h.stdout())
                self.assertFalse(os.path.exists(h.path("app.lock")))

    def test_old_host_that_refuses_to_stop_is_kept(self):
        port = free_port()
        fake = self.new_fake(port, "0.9.1000", nonce="f" * 32)
        h = self.new_host(port=port)
        h.start(wait_ready=False)
        self.assertEqual(h.wait_exit(15), 0, h.stderr())
        self.assertIn("không thoát kịp", h.stderr())
        self.assertEqual([c["status"] for c in fake.calls()], [403])
        self.assertIsNone(fake.proc.poll())
        self.assertNotIn("JUV đang chạy", h.stdout())
        self.assertFalse(os.path.exists(h.path("app.lock")))

    def test_second_real_host_of_same_version_leaves_first_running(self):
        a = self.start_host()
        boot = ping_of(a.port)["boot_id"]
        b = self.new_host(home=a.home, port=a.port)
        b.start(wait_ready=False)
        self.assertEqual(b.wait_exit(10), 0, b.stderr())
        self.assertNotIn("JUV đang chạy", b.stdout())
        self.assertTrue(a.running())
        self.assertEqual(ping_of(a.port)["boot_id"], boot)
        self.assertEqual(a.read_file("app.lock"), str(a.pid).encode())
        self.assertEqual(a.read_file("cong"), b"%d\n" % a.port)


if __name__ == "__main__":
    unittest.main()
