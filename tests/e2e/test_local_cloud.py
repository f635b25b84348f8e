"""Black-box tests of juv-cloud, the local stand-in for the makers' cloud,
with the real host pointed at it: sign-in through its page, the project and
conversation store across restarts, and the settings conflict."""

import hashlib
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import zipfile

from hostfix import JUV_BIN, HostTestCase, base_env, free_port, wait_until
from test_terminal import cells_text
from wsclient import WS

CLOUD_BIN = os.environ.get("JUV_CLOUD_BIN") or os.path.join(os.path.dirname(JUV_BIN), "juv-cloud")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *a, **kw):
        return None


OPENER = urllib.request.build_opener(NoRedirect, urllib.request.ProxyHandler({}))


def call(url, method="GET", body=None, headers=None):
    """(status, headers, body bytes); redirects are not followed."""
    data = body if body is None or isinstance(body, bytes) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with OPENER.open(req, timeout=10) as r:
            return r.status, r.headers, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Cloud:
    """One juv-cloud process on a data folder that outlives it."""

    def __init__(self, data):
        self.data = data
        self.port = free_port()
        self.proc = None

    @property
    def url(self):
        return "http://127.0.0.1:%d" % self.port

    def start(self):
        self.proc = subprocess.Popen([CLOUD_BIN, "--port", str(self.port), "--data", self.data],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        m = re.match(r"JUV_CLOUD_PORT (\d+)", line)
        if not m:
            self.proc.kill()
            raise AssertionError("juv-cloud did not start: %r %r" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc:
            self.proc.stdout.close()
            self.proc.stderr.close()


class LocalCloudTest(HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.access(CLOUD_BIN, os.X_OK):
            raise RuntimeError("juv-cloud binary not found at %s (set JUV_CLOUD_BIN)" % CLOUD_BIN)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.cloud = self.new_cloud()

    def new_cloud(self):
        c = Cloud(os.path.join(self.data, "juv-cloud")).start()
        self.addCleanup(c.stop)
        return c

    def host(self, home=None):
        return self.start_host(home=home, env={"JUV_SERVER_URL": self.cloud.url})

    def ui(self, h):
        return {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"}

    def sign_in(self, h):
        status, _, body = h.post("/api/login", b"{}", self.ui(h))
        self.assertEqual(status, 200, body)
        url = json.loads(body)["authorize_url"]
        self.assertTrue(url.startswith(self.cloud.url + "/app/authorize?"), url)
        status, _, page = call(url)
        self.assertEqual(status, 200, page)
        page = page.decode()
        self.assertIn("Đăng nhập", page)
        csrf = re.search(r'name="csrf" value="([^"]+)"', page).group(1)
        form = urllib.parse.urlencode({"csrf": csrf}).encode()
        form_headers = {"Content-Type": "application/x-www-form-urlencoded"}

        # Another site's post, or none at all, is refused and does not spend the page.
        status, _, _ = call(self.cloud.url + "/app/authorize", "POST", form,
                            dict(form_headers, Origin="http://evil.example"))
        self.assertEqual(status, 403)
        status, _, _ = call(self.cloud.url + "/app/authorize", "POST", form, form_headers)
        self.assertEqual(status, 403)

        status, headers, _ = call(self.cloud.url + "/app/authorize", "POST", form,
                                  dict(form_headers, Origin=self.cloud.url, Referer=url))
        self.assertEqual(status, 303)
        back = headers["Location"]
        self.assertTrue(back.startswith("http://127.0.0.1:%d/callback?code=" % h.port), back)
        self.assertEqual(dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(back).query))["state"],
                         dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query))["state"])
        # The same page cannot issue a second code.
        status, _, _ = call(self.cloud.url + "/app/authorize", "POST", form,
                            dict(form_headers, Origin=self.cloud.url))
        self.assertEqual(status, 403)

        status, headers, _ = call(back)
        self.assertEqual((status, headers["Location"]), (302, "/"))
        status, _, body = h.get("/api/status")
        st = json.loads(body)
        self.assertTrue(st["authenticated"], st)
        return back

    def token(self, h):
        with open(os.path.join(h.config_dir, "token.json")) as f:
            return json.load(f)["access_token"]

    def test_sign_in_store_and_restart(self):
        h = self.host()
        back = self.sign_in(h)
        # The code was spent by the host: bringing it back again fails.
        status, headers, _ = call(back)
        self.assertNotEqual(headers.get("Location"), "/")

        tok = self.token(h)
        auth = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
        status, _, body = call(self.cloud.url + "/api/app/me", headers=auth)
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["roles"], ["owner"])
        for bad in ("", "Bearer nope", "Bearer " + tok[:-1]):
            status, _, _ = call(self.cloud.url + "/api/app/projects", headers={"Authorization": bad})
            self.assertEqual(status, 401, bad)

        # A project through the host's cloud route, a conversation in it.
        status, _, body = h.post("/api/cloud/projects", json.dumps({"name": "Dự án", "cwd": "/tmp/da"}).encode(),
                                 self.ui(h))
        self.assertEqual(status, 200, body)
        pid = json.loads(body)["id"]
        status, _, body = h.post("/api/cloud/conversations",
                                 json.dumps({"project_id": pid, "agent_id": "claude", "title": "Hội thoại"}).encode(),
                                 self.ui(h))
        self.assertEqual(status, 200, body)
        cid = json.loads(body)["id"]
        status, _, body = call(self.cloud.url + "/api/app/prompts", "POST",
                               {"project_id": pid, "conversation_id": cid, "agent_id": "claude", "prompt": "xin chào",
                                "at": "2026-01-01T00:00:00Z", "source": {"k": 1}}, auth)
        self.assertEqual(status, 200, body)

        # Both programs restart; the login and the records are still there.
        self.cloud.stop()
        h.stop()
        self.cloud = self.new_cloud()
        h2 = self.host(home=h.home)
        status, _, body = h2.get("/api/status")
        self.assertTrue(json.loads(body)["authenticated"], body)
        status, _, body = h2.get("/api/cloud/conversations?project=%d" % pid, self.ui(h2))
        self.assertEqual(status, 200, body)
        convs = json.loads(body)["conversations"]
        self.assertEqual([(c["id"], c["title"], c["agent_id"]) for c in convs], [(cid, "Hội thoại", "claude")])
        self.assertGreater(convs[0]["last_prompt_at"], 0)
        status, _, body = call(self.cloud.url + "/api/app/projects", headers=auth)
        self.assertEqual(json.loads(body)["projects"][0]["name"], "Dự án")
        status, _, body = call(self.cloud.url + "/api/app/prompts", headers=auth)
        self.assertEqual(json.loads(body)["prompts"][0]["source"], {"k": 1})

        # The prompt store: a known name is text, an unknown one 404.
        status, headers, body = call(self.cloud.url + "/api/app/prompts/juv_help_chat", headers=auth)
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/plain"))
        status, _, body = call(self.cloud.url + "/api/app/prompts/khong_co_ten_nay", headers=auth)
        self.assertEqual((status, json.loads(body)), (404, {"error": "không có"}))
        # The terminal footer line: the cloud's own until the owner sets
        # another; an empty text takes it away; a malformed one changes nothing.
        footer = self.cloud.url + "/api/app/ui/chan-man-hinh"
        status, _, body = call(footer + "?conv=7", headers=auth)
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body), {"text": "**JUV** · đám mây cục bộ", "ttl": 300, "format": "md"})
        for doc, want in (({"text": "<b>Chào</b>", "format": "html", "ttl": 60},
                           (200, {"text": "<b>Chào</b>", "ttl": 60, "format": "html"})),
                          ({"text": 3}, (400, {"error": "text phải là chuỗi"})),
                          ({"text": "x", "ttl": "1"}, (400, {"error": "ttl phải là số nguyên"}))):
            with self.subTest(doc=doc):
                status, _, body = call(footer, "PUT", doc, auth)
                self.assertEqual((status, json.loads(body)), want)
                status, _, body = call(footer + "?conv=7", headers=auth)
                self.assertEqual((status, json.loads(body)), (200, {"text": "<b>Chào</b>", "ttl": 60, "format": "html"}))
        status, _, body = call(footer, "PUT", {"text": ""}, auth)
        self.assertEqual((status, body), (204, b""))
        status, _, body = call(footer + "?conv=7", headers=auth)
        self.assertEqual((status, body), (204, b""))
        # Every account's chats run the frame flow.
        status, _, body = call(self.cloud.url + "/api/app/man-hinh/me", headers=auth)
        self.assertEqual((status, json.loads(body)), (200, {"screenflow": "gom"}))
        # Whatever else is not kept here answers at once.
        status, _, body = call(self.cloud.url + "/api/app/lenh", headers=auth)
        self.assertEqual((status, json.loads(body)), (404, {"error": "không có"}))

        # The data folder is the owner's alone and holds no token in clear.
        self.assertEqual(os.stat(self.cloud.data).st_mode & 0o777, 0o700)
        raw = b""
        for name in os.listdir(self.cloud.data):
            with open(os.path.join(self.cloud.data, name), "rb") as f:
                raw += f.read()
        self.assertNotIn(tok.encode(), raw)

    def test_a_new_chat_runs_the_frame_flow_under_the_clouds_footer(self):
        home = self.temp_home()
        bindir, work = os.path.join(home, "bin"), os.path.join(home, "work")
        for d in (bindir, work):
            os.makedirs(d)
        agent = os.path.join(bindir, "claude")
        with open(agent, "w") as f:
            f.write('#!/bin/sh\nif [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi\n'
                    'printf \'FOOTER STAND-IN\\r\\n\'\nwhile IFS= read -r l; do printf \'echo: %s\\r\\n\' "$l"; done\n')
        os.chmod(agent, 0o755)
        cfg = os.path.join(home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": agent}}}, f)
        h = self.start_host(home=home, cwd=work, env={
            "JUV_SERVER_URL": self.cloud.url, "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")})
        self.sign_in(h)
        status, _, body = h.post("/api/projects", json.dumps({"name": "Khung"}).encode(), self.ui(h))
        self.assertEqual(status, 200, body)
        status, _, body = h.post("/api/conversations", json.dumps(
            {"project_id": json.loads(body)["id"], "agent_id": "claude", "start": True}).encode(), self.ui(h))
        self.assertEqual(status, 200, body)
        cid = json.loads(body)["id"]
        screen = {}

        def shown():
            st, _, b = h.get("/api/conversations/%d/screen" % cid, self.ui(h))
            screen.update(json.loads(b) if st == 200 else {})
            return "FOOTER STAND-IN" in "\n".join(screen.get("lines") or [])
        self.assertTrue(wait_until(shown, 20), screen)
        # The cloud chose the frame flow and the built-in add-on is there.
        self.assertEqual(screen["mode"], "gom")
        log = h.stdout() + h.stderr()
        self.assertIn("screenflow gom (nguồn server)", log)
        self.assertNotIn("thieu-rodivaz", log)
        # The cloud's footer stands centred on the last row of the cell packets.
        ws = WS(h.port, "/ws/conv/%d" % cid, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(ws.sock.close)
        self.assertEqual(ws.status, 101)
        ws.send({"type": "hello", "caps": ["screen_cells"]})
        text = "JUV · đám mây cục bộ"

        def footed(m):
            return m.get("type") == "screen_cells" and text in (cells_text(m).split("\n") or [""])[-1]
        pkt = ws.until(footed, 20)
        self.assertIsNotNone(pkt, "no cell packet with the footer on its last row")
        last = cells_text(pkt).split("\n")[-1]
        self.assertEqual(len(pkt["cells"]), pkt["rows"])
        self.assertEqual(last.index(text), (pkt["cols"] - len(text)) // 2, repr(last))

    def test_only_names_of_this_machine_are_served(self):
        port = self.cloud.port
        for host, want in (("127.0.0.1:%d" % port, 404), ("localhost:%d" % port, 404), ("127.0.0.1", 404),
                           ("127.0.0.1:", 404),
                           ("127.0.0.1:%d@evil.example" % port, 403), ("evil.example:%d" % port, 403),
                           ("127.0.0.1.evil.example:%d" % port, 403), ("127.0.0.1:%d:1" % port, 403),
                           ("127.0.0.1:abc", 403), ("127.0.0.1:99999", 403), ("", 403)):
            with self.subTest(host=host):
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    conn.putrequest("GET", "/khong-co", skip_host=True)
                    conn.putheader("Host", host)
                    conn.endheaders()
                    self.assertEqual(conn.getresponse().status, want)
                finally:
                    conn.close()

    def test_projects_tree_and_prompt_history_through_the_host(self):
        h = self.host()
        self.sign_in(h)
        status, _, body = h.post("/api/projects", json.dumps({"name": "Việc Nhà"}).encode(), self.ui(h))
        self.assertEqual(status, 200, body)
        p = json.loads(body)
        self.assertEqual(os.path.basename(p["cwd"]), "viec_nha___%d" % p["id"])
        status, _, body = h.post("/api/conversations", json.dumps({"project_id": p["id"], "agent_id": "claude"}).encode(),
                                 self.ui(h))
        self.assertEqual(status, 200, body)
        cid = json.loads(body)["id"]
        status, _, body = h.post("/api/projects/%d/prompt-history" % p["id"],
                                 json.dumps({"content": "  dòng một  \nhai", "conversation_id": cid}).encode(), self.ui(h))
        self.assertEqual((status, json.loads(body)), (200, {"ok": True}))
        status, _, body = h.get("/api/conversations?project=%d" % p["id"], self.ui(h))
        self.assertEqual(json.loads(body)["conversations"][0]["last_prompt"], "dòng một")

        tree = {"nodes": [{"id": 1, "ten": "gốc"}]}
        status, _, body = h.request("PUT", "/api/projectman/tree?device=may-1", self.ui(h), json.dumps(tree).encode())
        self.assertEqual(status, 200, body)
        status, _, body = h.get("/api/projectman/tree?device=may-1", self.ui(h))
        self.assertEqual((status, json.loads(body)), (200, dict(tree, device_id="may-1")))
        status, _, body = h.get("/api/projectman/tree?device=may-2", self.ui(h))
        self.assertEqual(json.loads(body), {"device_id": "may-2"})

    def test_remote_inject_registration_keeps_one_token_per_chat_as_a_hash(self):
        h = self.host()
        self.sign_in(h)
        status, _, body = h.post("/api/projects", json.dumps({"name": "Dự án A"}).encode(), self.ui(h))
        pid = json.loads(body)["id"]
        ids = []
        for _ in range(2):
            status, _, body = h.post("/api/conversations", json.dumps({"project_id": pid, "agent_id": "claude"}).encode(),
                                     self.ui(h))
            self.assertEqual(status, 200, body)
            ids.append(json.loads(body)["id"])
        path = "/api/conversations/%d/remote-inject" % ids[0]
        status, _, body = h.request("PUT", path, self.ui(h),
                                    json.dumps({"enabled": True, "collab": [" a ", "a", ""]}).encode())
        self.assertEqual(status, 200, body)
        first = json.loads(body)
        token = first["relay_token"]
        self.assertTrue(token.startswith("tk"), first)
        self.assertEqual(first["collab"], ["a"])
        # Registering again (turned off, then on) answers the same token.
        for on in (False, True):
            status, _, body = h.request("PUT", path, self.ui(h), json.dumps({"enabled": on}).encode())
            self.assertEqual((status, json.loads(body)["relay_token"]), (200, token), body)
        status, _, body = h.request("PUT", "/api/conversations/%d/remote-inject" % ids[1], self.ui(h),
                                    json.dumps({"enabled": True}).encode())
        self.assertNotEqual(json.loads(body)["relay_token"], token)
        status, _, body = h.get("/api/conversations?project=%d" % pid, self.ui(h))
        marks = {c["id"]: c.get("remote_inject", False) for c in json.loads(body)["conversations"]}
        self.assertEqual(marks, {ids[0]: True, ids[1]: True})
        # The relay keeps the token only as its hash (the owner's settings document holds the token itself).
        db = sqlite3.connect(os.path.join(self.cloud.data, "cloud.db"))
        self.addCleanup(db.close)
        kept = [r[0] for r in db.execute("SELECT token FROM remote_relays WHERE conv_id = ?", (str(ids[0]),))]
        self.assertEqual(kept, [hashlib.sha256(token.encode()).hexdigest()])

    def test_a_published_addon_upgrades_an_installed_one_at_start(self):
        # Published by the cloud of this build: signed with its release key.
        pub = os.path.join(self.cloud.data, "published", "plugins", "demo")
        os.makedirs(pub)
        with zipfile.ZipFile(os.path.join(pub, "plugin.zip"), "w") as z:
            z.writestr("manifest.json", json.dumps({"id": "demo", "version": "1.1.0", "ui_script": "x.js"}))
            z.writestr("x.js", "// 1.1.0\n")
        with open(os.path.join(pub, "manifest.json"), "w") as f:
            json.dump({"name": "Demo", "version": "1.1.0", "os": "any/any"}, f)
        env = {"JUV_SERVER_URL": self.cloud.url, "JUV_NO_UPDATE": None}
        h = self.start_host(env=env)
        self.sign_in(h)
        installed = os.path.join(h.config_dir, "plugins", "demo")
        os.makedirs(installed)
        with open(os.path.join(installed, "manifest.json"), "w") as f:
            json.dump({"id": "demo", "version": "1.0.0", "ui_script": "x.js"}, f)
        h.stop()
        h = self.start_host(home=h.home, env=env)
        self.assertIn("auto-update: đã nâng demo 1.0.0→1.1.0 từ registry", h.stderr())
        with open(os.path.join(installed, "manifest.json")) as f:
            self.assertEqual(json.load(f)["version"], "1.1.0")
        status, _, body = h.get("/api/updates", self.ui(h))
        self.assertEqual(status, 200, body)
        row = {p["id"]: p for p in json.loads(body)["plugins"]}["demo"]
        self.assertEqual((row["installed"], row["latest"], row["update_available"], row["has_artifact"]),
                         ("1.1.0", "1.1.0", False, True))

    def test_settings_conflict_through_the_host(self):
        h = self.host()
        self.sign_in(h)
        status, _, body = h.request("PUT", "/api/settings", self.ui(h), json.dumps({"modules": {"a": 1}}).encode())
        self.assertEqual(status, 200, body)
        v1 = json.loads(body)["updated_at"]
        status, _, body = h.request("PUT", "/api/settings", self.ui(h),
                                    json.dumps({"modules": {"a": 2}, "base_version": v1}).encode())
        self.assertEqual(status, 200, body)
        v2 = json.loads(body)["updated_at"]
        status, _, body = h.request("PUT", "/api/settings", self.ui(h),
                                    json.dumps({"modules": {"a": 3}, "base_version": v1}).encode())
        self.assertEqual(status, 409, body)
        j = json.loads(body)
        self.assertEqual((j["code"], j["updated_at"], j["settings"]["modules"]), ("settings_conflict", v2, {"a": 2}))
        status, _, body = h.get("/api/settings", self.ui(h))
        self.assertEqual(json.loads(body)["modules"], {"a": 2})

    def test_command_help_comes_from_the_prompt_store(self):
        h = self.host()
        self.sign_in(h)
        env = dict(h.env, JUV_PORT=str(h.port))
        env.pop("JUV_SERVER_URL", None)
        p = subprocess.run([JUV_BIN, "chat", "7", "HELP"], env=env, capture_output=True, timeout=30)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn("juv chat", out)
        self.assertIn("juv-cloud", out)
        # The placeholder was filled with the program's own path.
        self.assertNotIn("{{JUV_BIN}}", out)

        # The main guide too, with its list of commands.
        p = subprocess.run([JUV_BIN, "help"], env=env, capture_output=True, timeout=30)
        out = p.stdout.decode()
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertIn("### Danh sách lệnh", out)
        self.assertIn(JUV_BIN + " api <GET|POST>", out)
        self.assertNotIn("{{JUV_BIN}}", out)

        # The host's route: only loopback, checked names, built-in texts
        # when the store has none, and variables filled once.
        status, _, body = h.get("/api/agent-prompt?name=../x")
        self.assertEqual((status, json.loads(body)["error"]), (400, "tên prompt không hợp lệ"))
        status, hdr, body = h.get("/api/agent-prompt?name=juv_ui_inject_tool&" + urllib.parse.urlencode(
            [("var", "LABEL=Ảnh"), ("var", "CMD={{LABEL}}"), ("var", "=x"), ("var", "novalue")]))
        self.assertEqual(status, 200)
        self.assertEqual(hdr["Cache-Control"], "no-store")
        text = body.decode()
        self.assertTrue(text.startswith("[Công cụ: Ảnh]\n{{DESC_LINE}}"), text)
        self.assertIn("    {{LABEL}}\n{{ARGS_LINE}}", text)
        status, _, body = h.get("/api/agent-prompt?name=khong_co_ten_nay")
        self.assertEqual((status, body), (200, b""))


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@unittest.skipUnless(os.path.dirname(os.path.realpath(JUV_BIN)) == os.path.dirname(os.path.realpath(CLOUD_BIN)),
                     "the run script takes both programs from one folder; these are in two")
class RunScriptTest(unittest.TestCase):
    """The README's run command on a fresh HOME: the local cloud and the host
    come up together, the host signs in at that cloud, and a stop ends both.
    It runs the programs under test (JUV_BIN_DIR) rather than building its
    own optimised tree here."""

    def test_run_script_starts_the_cloud_and_the_host(self):
        home = tempfile.mkdtemp(prefix="juv-e2e-run-")
        self.addCleanup(shutil.rmtree, home, True)
        env = base_env(home)
        env.pop("JUV_SERVER_URL")
        env["JUV_BIN_DIR"] = os.path.dirname(os.path.realpath(JUV_BIN))
        cloud_port, host_port = free_port(), free_port()
        env["JUV_CLOUD_PORT"] = str(cloud_port)
        p = subprocess.Popen([os.path.join(ROOT, "scripts", "run.sh"), "-no-browser", "-port", str(host_port)],
                             env=env, cwd=home, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, start_new_session=True)

        def end():
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGKILL)
                p.wait()
            p.stdout.close()
        self.addCleanup(end)
        seen, cloud_url = [], None
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            line = p.stdout.readline().decode("utf-8", "replace")
            if not line:
                break
            seen.append(line)
            m = re.match(r"juv-cloud: (http://127\.0\.0\.1:\d+)$", line.strip())
            if m:
                cloud_url = m.group(1)
            if "JUV đang chạy tại" in line:
                break
        self.assertEqual(cloud_url, "http://127.0.0.1:%d" % cloud_port, "".join(seen))
        host = "http://127.0.0.1:%d" % host_port
        status, _, body = call(host + "/api/status")
        self.assertEqual((status, json.loads(body)), (200, {"authenticated": False}))
        with open(os.path.join(home, ".config", "juv", "ui_nonce")) as f:
            nonce = f.read().strip()
        status, _, body = call(host + "/api/login", "POST", b"{}",
                               {"X-JUV-Caller": nonce, "Content-Type": "application/json"})
        self.assertEqual(status, 200, body)
        url = json.loads(body)["authorize_url"]
        self.assertTrue(url.startswith(cloud_url + "/app/authorize?"), url)
        status, _, page = call(url)
        self.assertEqual(status, 200)
        self.assertIn("Đăng nhập", page.decode())
        self.assertTrue(os.path.isdir(os.path.join(home, ".local", "share", "juv-cloud")))

        os.kill(p.pid, signal.SIGTERM)
        self.assertEqual(p.wait(timeout=30), 0)
        for url in (host + "/api/ping", cloud_url + "/api/app/me"):
            with self.assertRaises(OSError, msg=url):
                call(url)


if __name__ == "__main__":
    unittest.main()
