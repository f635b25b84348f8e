"""The host keeps the model proxy (the stand-in of tests/fakes) running on
loopback with a management password only the proxy gets, and answers its
state, start, stop and restart routes."""

import json
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, HTTPServer

import hostfix
from hostfix import HostTestCase, wait_until

FAKES = os.path.join(os.path.dirname(hostfix.HERE), "fakes")
STANDIN = os.path.join(FAKES, "standin_proxy.py")
STUBS = os.path.join(FAKES, "stubs")


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def pid_alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def running(program):
    """Processes whose command line names program."""
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % p, "rb") as f:
                if program.encode() in f.read() and pid_alive(int(p)):
                    out.append(int(p))
        except OSError:
            pass
    return out


class CpaTest(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()
        self.stub_log = os.path.join(self.home, "stub.log")
        self.cpa_port = hostfix.free_port()

    def put_standin(self, never_listen=False):
        d = os.path.join(self.home, ".cliproxyapi")
        os.makedirs(d, exist_ok=True)
        src = read(STANDIN)
        if never_listen:
            src = src.replace("STANDIN_NEVER_LISTEN = False", "STANDIN_NEVER_LISTEN = True")
        self.bin = os.path.join(d, "cli-proxy-api")
        with open(self.bin, "w", encoding="utf-8") as f:
            f.write(src)
        os.chmod(self.bin, 0o755)
        with open(os.path.join(d, "config.yaml"), "w") as f:
            f.write('port: %d\nhost: "127.0.0.1"\napi-keys:\n  - "rv-tavu"\n' % self.cpa_port)
        auth = os.path.join(self.home, ".cli-proxy-api")
        os.makedirs(auth, exist_ok=True)
        with open(os.path.join(auth, "abc.json"), "w") as f:
            json.dump({"type": "gemini"}, f)
        self.state = os.path.join(self.home, ".config", "juv", "keppo-mini")
        os.makedirs(self.state, exist_ok=True)
        with open(os.path.join(self.state, "installed.json"), "w") as f:
            json.dump({"cpa_bin": self.bin, "ok": True}, f)

    def host(self, **env):
        e = {"JUV_CPA_PORT": str(self.cpa_port), "JUV_STUB_LOG": self.stub_log,
             "PATH": STUBS + os.pathsep + os.environ.get("PATH", "")}
        e.update(env)
        h = self.start_host(home=self.home, env=e)
        self.h = h
        return h

    def ui(self):
        return {"X-JUV-Caller": self.h.nonce()}

    def nao(self):
        st, _, body = self.h.get("/api/llm/nao")
        self.assertEqual(st, 200, body)
        return self.assertJSON(body)

    def standin_state(self):
        _, _, body = hostfix.request(self.cpa_port, "GET", "/__standin/state", timeout=3)
        return json.loads(body)

    def stub_calls(self):
        try:
            return read(self.stub_log)
        except FileNotFoundError:
            return ""

    def test_host_starts_the_proxy_with_a_password_only_it_gets(self):
        self.put_standin()
        h = self.host()
        v = wait_until(lambda: (lambda n: n if n["song"] else None)(self.nao()), 10, 0.2)
        self.assertIsNotNone(v, "the proxy did not come up\n" + h.stderr())
        self.assertEqual(v["da_cai"], True)
        self.assertEqual(v["cong"], self.cpa_port)
        self.assertEqual(v["che_do"], "sticky")
        self.assertEqual(v["model_mac_dinh"], "gemini-3.1-flash-lite")
        self.assertEqual(v["dang_dung"], {"nhan": "", "model": ""})
        self.assertEqual(v["dich_vu"]["installed"], False)
        self.assertNotIn("systemctl", self.stub_calls(), "a secondary host runs no service command")

        key = read(os.path.join(self.state, "cpa-mgmt.key"))
        self.assertRegex(key, r"^juv-[0-9a-f]{32}\n$")
        pw = key.strip()
        self.assertEqual(read(os.path.join(self.state, "cpa-mgmt.env")), "MANAGEMENT_PASSWORD=%s\n" % pw)
        for name, mode in (("cpa-mgmt.key", 0o600), ("cpa-mgmt.env", 0o600), ("cpa-run.sh", 0o700),
                           ("cpa.log", 0o600)):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.state, name)).st_mode), mode, name)
        self.assertEqual(subprocess.run(["sh", "-n", os.path.join(self.state, "cpa-run.sh")]).returncode, 0)
        self.assertEqual(self.standin_state()["password"], pw)
        with open("/proc/%d/environ" % h.pid, "rb") as f:
            self.assertNotIn(b"MANAGEMENT_PASSWORD", f.read(), "the host's own environment lacks it")

        snap = h.get("/api/llm/nao/anh")
        self.assertEqual(snap[0], 200)
        s = self.assertJSON(snap[2])
        self.assertEqual(len(s), 26, sorted(s))
        self.assertEqual(s["cpa_version"], "8.0.56")
        self.assertEqual(s["installed"], True)
        self.assertEqual(s["service"]["api_ok"], True)

        # Stop: the port closes and the stand-in is gone; restart: a new one.
        pid = self.standin_state()["pid"]
        st, _, body = h.post("/api/llm/nao/dichvu", {"op": " stop "}, headers=self.ui())
        self.assertEqual(st, 200, body)
        self.assertFalse(port_open(self.cpa_port))
        self.assertTrue(wait_until(lambda: not pid_alive(pid), 3))
        st, _, body = h.post("/api/llm/nao/dichvu", {"op": "restart"}, headers=self.ui(), timeout=40)
        self.assertEqual(st, 200, body)
        self.assertTrue(self.assertJSON(body)["service"]["api_ok"])
        self.assertNotEqual(self.standin_state()["pid"], pid)

        # Caller proof on the writes; reads from another address need sign-in.
        st, _, body = h.post("/api/llm/nao/bat", b"")
        self.assertEqual(st, 403, body)
        with socket.create_connection(("127.0.0.1", h.port), timeout=5, source_address=("127.0.0.2", 0)) as c:
            c.sendall(b"GET /api/llm/nao HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % h.port)
            raw = b""
            while True:
                chunk = c.recv(65536)
                if not chunk:
                    break
                raw += chunk
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertIn(b" 401 ", head.split(b"\r\n")[0], raw[:300])
        self.assertEqual(json.loads(body), {"error": "cần đăng nhập"})

    def test_a_foreign_listener_counts_as_running_and_survives_a_stop(self):
        self.put_standin()

        class Quiet(BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *a):
                pass
        srv = HTTPServer(("127.0.0.1", self.cpa_port), Quiet)
        t = threading.Thread(target=srv.serve_forever, daemon=True)
        t.start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        h = self.host()
        time.sleep(1)
        self.assertEqual(self.nao()["song"], False)
        st, _, body = h.post("/api/llm/nao/bat", b"", headers=self.ui())
        self.assertEqual(st, 200, body)
        self.assertEqual(self.assertJSON(body), {"ok": True, "song": False})
        st, _, body = h.post("/api/llm/nao/dichvu", {"op": "stop"}, headers=self.ui())
        self.assertEqual(st, 200, body)
        self.assertTrue(port_open(self.cpa_port), "the foreign listener stays")
        self.assertEqual(running(self.bin), [], "no stand-in was started")

    def test_a_silent_proxy_reports_its_log_then_backs_off(self):
        self.put_standin(never_listen=True)
        h = self.host(JUV_DEV_PLUGINS="1")
        st, _, body = h.post("/api/llm/nao/bat", b"", headers=self.ui(), timeout=30)
        self.assertEqual(st, 503, body)
        self.assertEqual(self.assertJSON(body)["error"], "CPA không lên được cổng %d — xem %s/cpa.log"
                         % (self.cpa_port, self.state))
        st, _, body = h.post("/api/llm/nao/bat", b"", headers=self.ui())
        self.assertEqual(st, 503, body)
        self.assertEqual(self.assertJSON(body)["error"], "engine CPA đang chờ bật lại (backoff)")
        self.assertIn("never listening", read(os.path.join(self.state, "cpa.log")))


if __name__ == "__main__":
    unittest.main()
