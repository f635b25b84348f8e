"""Black-box tests of chat safe mode at agent starts: the real host against
the fake cloud (or juv-cloud), with a stand-in `claude` that lists the flags
of the fence in its help and logs its arguments and environment."""

import base64
import hashlib
import json
import os
import sqlite3
import stat
import subprocess
import sys
import tempfile
import time
import unittest

from hostfix import JUV_BIN, HostTestCase, wait_until
from test_local_cloud import Cloud

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

STANDIN = r"""#!/bin/sh
case "$1" in
  --help) echo "--settings --setting-sources --tools --strict-mcp-config --mcp-config --disallowedTools"; exit 0;;
  --version) echo "2.1.247 (Claude Code)"; exit 0;;
esac
d="$HOME/standin"
mkdir -p "$d"
n="claude.$$"
printf '%s\n' "$@" > "$d/$n.argv"
env > "$d/$n.env"
echo "$$" >> "$d/claude.pids"
echo "standin san sang"
while IFS= read -r line; do :; done
"""

UNCONFIRMED = ("chưa xác nhận được trạng thái an toàn với máy chủ — nếu cuộc chat này đáng lẽ ở chế độ an toàn, "
               "hãy nối mạng rồi mở lại")
NOT_CONFIRMED = ("không xác nhận được trạng thái an toàn của cuộc chat — chưa mở chat "
                 "(kiểm tra mạng/đăng nhập rồi thử lại)")
DISALLOWED = "--disallowedTools=Write,Edit,MultiEdit,NotebookEdit,WebFetch,WebSearch,Read,Grep,Glob,Task,Agent,Skill"


def hook_built():
    """Whether this tree's juv has the safe hook the fence's self-test runs."""
    r = subprocess.run([JUV_BIN, "safemod"], capture_output=True, text=True, timeout=30)
    return "chưa có trong bản này" not in (r.stdout + r.stderr)


class SafeBase(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "work")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        self.claude = os.path.join(self.bin, "claude")
        with open(self.claude, "w") as f:
            f.write(STANDIN)
        os.chmod(self.claude, stat.S_IRWXU)
        self.cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(self.cfg, mode=0o700)
        self.projects = {}
        with open(os.path.join(self.cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {
                "path": self.claude,
                "new_session": ["--dangerously-skip-permissions", "--session-id", "{{NEW_SID}}"],
                "resume": ["--dangerously-skip-permissions", "--resume", "{{SID}}"]}}}, f)

    def login(self, token="eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln"):
        path = os.path.join(self.cfg, "token.json")
        with open(path, "w") as f:
            json.dump({"access_token": token, "user": {"id": "owner", "name": "Chủ"}}, f)
        os.chmod(path, 0o600)

    def host(self, url, extra_env=None):
        env = {"JUV_SERVER_URL": url + "/", "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        env.update(extra_env or {})
        return self.new_host(home=self.home, env=env, cwd=self.work).start()

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=60)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw

    def conv(self, h, agent="claude"):
        st, p = self.call(h, "POST", "/api/projects", {"name": "an toàn"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": agent})
        self.assertEqual(st, 200, c)
        self.projects[c["id"]] = p
        return c["id"]

    def listed(self, h, cid):
        st, lst = self.call(h, "GET", "/api/conversations?project=%d" % self.projects[cid]["id"])
        self.assertEqual(st, 200, lst)
        return [c for c in lst["conversations"] if c["id"] == cid][0]

    def safe_dir(self, *parts):
        return os.path.join(self.cfg, "safe", *parts)

    def no_safe_chat_files(self):
        """Nothing is kept for any chat: the folder holds at most the host's socket."""
        d = self.safe_dir()
        return not os.path.exists(d) or set(os.listdir(d)) <= {"sock"}

    def flag(self, cid):
        os.makedirs(self.safe_dir(str(cid)), mode=0o700, exist_ok=True)
        with open(self.safe_dir(str(cid), "intent.json"), "w") as f:
            f.write('{"safe":true}')

    def standin_runs(self):
        d = os.path.join(self.home, "standin")
        if not os.path.isdir(d):
            return []
        return sorted(n[:-5] for n in os.listdir(d) if n.endswith(".argv"))

    def read(self, *parts):
        with open(os.path.join(*parts)) as f:
            return f.read()


class SafeStartTest(SafeBase):
    def test_settings_save_flags_only_valid_chats(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.stop)
        self.login()
        h = self.host(cloud.url)
        st, _ = self.call(h, "PUT", "/api/settings", b"{not json")
        self.assertTrue(self.no_safe_chat_files(), os.listdir(self.safe_dir()))
        body = {"modules": {"__safe": {"conv": {"12": True, "13": False, "a b": True}}}}
        st, b = self.call(h, "PUT", "/api/settings", body)
        self.assertEqual(st, 200, b)
        self.assertEqual(json.loads(self.read(self.safe_dir("12", "intent.json"))), {"safe": True})
        self.assertEqual(json.loads(self.read(self.cfg, "safe-ever", "12")), {"ever_safe": True})
        self.assertFalse(os.path.exists(self.safe_dir("13")))
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "safe-ever", "13")))
        posts = [json.loads(e["body"]) for e in cloud.log("/api/app/safemod/state") if e["method"] == "POST"]
        self.assertEqual(posts, [{"conv": "12", "safe": True}])

    def test_unconfirmed_chat_opens_with_a_warning_the_next_verdict_clears(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.stop)
        self.login()
        h = self.host(cloud.url)
        cid = self.conv(h)
        cloud.script({"method": "GET", "path": "/api/app/safemod/state", "status": 500, "json": {"error": "x"},
                      "times": 1})
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 200, b)
        self.assertEqual(b["canh_bao_safe"], UNCONFIRMED)
        self.assertEqual(self.listed(h, cid)["canh_bao_safe"], UNCONFIRMED)
        # Unscripted, the state path answers 404 and the settings hold no "__safe".
        self.call(h, "POST", "/api/conversations/%d/stop" % cid)
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 200, b)
        self.assertNotIn("canh_bao_safe", b)
        self.assertNotIn("canh_bao_safe", self.listed(h, cid))

    def test_unsupported_agent_is_refused_in_safe_mode(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.stop)
        self.login()
        h = self.host(cloud.url)
        cid = self.conv(h, agent="opencode")
        self.flag(cid)
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 409, b)
        self.assertEqual(b["error"],
                         "agent này chưa hỗ trợ chế độ an toàn — chọn Keppo X / Claude / Antigravity / Cursor / Codex")

    def test_safe_claude_runs_fenced_and_a_normal_session_ends_first(self):
        if not hook_built():
            self.skipTest("juv safemod hook is not in this tree: the fence's self-test cannot pass")
        cloud = FakeCloud()
        self.addCleanup(cloud.stop)
        cloud.script({"method": "GET", "path": "/api/app/safemod/state", "status": 500, "json": {"error": "x"}})
        self.login()
        h = self.host(cloud.url, {"PYTHONPATH": "/x", "NODE_OPTIONS": "--x"})
        normal = self.conv(h)
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % normal)
        self.assertEqual(st, 200, b)
        self.assertTrue(wait_until(lambda: len(self.standin_runs()) == 1, 20))
        first = self.standin_runs()[0]
        env = self.read(self.home, "standin", first + ".env")
        self.assertIn("PYTHONPATH=/x", env)
        self.assertIn("NODE_OPTIONS=--x", env)
        # Flagged and started again: the normal session ends before the fenced one.
        self.flag(normal)
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % normal)
        self.assertEqual(st, 200, b)
        self.assertTrue(wait_until(lambda: len(self.standin_runs()) == 2, 20))
        old_pid = int(first.split(".")[1])
        self.assertFalse(os.path.exists("/proc/%d" % old_pid) and "claude" in self.read("/proc/%d/cmdline" % old_pid))
        fenced = [r for r in self.standin_runs() if r != first][0]
        argv = self.read(self.home, "standin", fenced + ".argv").splitlines()
        for want in ("--settings", "--strict-mcp-config", DISALLOWED):
            self.assertIn(want, argv)
        self.assertNotIn("--dangerously-skip-permissions", argv)
        env = self.read(self.home, "standin", fenced + ".env")
        self.assertNotIn("PYTHONPATH", env)
        self.assertNotIn("NODE_OPTIONS", env)

    def test_juv_cloud_verdict_is_stored_and_a_foreign_one_refuses_the_start(self):
        data = tempfile.mkdtemp(prefix="juv-cloud-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", data]))
        cloud = Cloud(data).start()
        self.addCleanup(cloud.stop)
        token = "safemode-test-token"
        db = sqlite3.connect(os.path.join(data, "cloud.db"))
        db.execute("INSERT INTO tokens (hash, expires) VALUES (?, ?)",
                   (hashlib.sha256(token.encode()).hexdigest(), int(time.time()) + 3600))
        db.commit()
        db.close()
        self.login(token)
        h = self.host(cloud.url)
        cid = self.conv(h)
        st, b = self.call(h, "PUT", "/api/settings", {"modules": {"__safe": {"conv": {str(cid): True}}}})
        self.assertEqual(st, 200, b)
        # The start may fail later at the fence; the decision came first.
        self.call(h, "POST", "/api/conversations/%d/start" % cid)
        signed = self.safe_dir(str(cid), "state.signed")
        self.assertTrue(os.path.exists(signed))
        env = json.loads(self.read(signed))
        payload = json.loads(base64.b64decode(env["payload"]))
        self.assertEqual((payload["typ"], payload["conv_id"], payload["safe"]), ("state", str(cid), True))

    def test_a_state_signed_by_another_key_refuses_the_start(self):
        cloud = FakeCloud()
        self.addCleanup(cloud.stop)
        cloud.script({"method": "GET", "path": "/api/app/safemod/state", "status": 503, "json": {"error": "x"}})
        self.login()
        h = self.host(cloud.url)
        # A chat once switched off, with a state signed by another key, and no verdict.
        other = self.conv(h)
        d = self.safe_dir(str(other))
        os.makedirs(d, mode=0o700)
        with open(os.path.join(d, "hwm.json"), "w") as f:
            json.dump({"safe_off": {"config_version": 0, "approvals_epoch": 0, "issued_at": 0}}, f)
        with open(os.path.join(d, "state.signed"), "w") as f:
            f.write(self.foreign_state(str(other)))
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % other)
        self.assertEqual(st, 503, b)
        self.assertTrue(b["error"].startswith(NOT_CONFIRMED), b)

    def foreign_state(self, conv):
        key = os.path.join(self.home, "other.pem")
        subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True)
        payload = json.dumps({"typ": "state", "kid": "local1", "user_id": "owner", "conv_id": conv, "safe": True,
                              "config_version": 1, "approvals_epoch": 0, "issued_at": int(time.time()),
                              "max_age": 3600}).encode()
        msg = os.path.join(self.home, "msg")
        with open(msg, "wb") as f:
            f.write(b"juvsafemod/state/v1\n" + payload)
        sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", msg],
                             check=True, capture_output=True).stdout
        return json.dumps({"payload": base64.b64encode(payload).decode(), "sig": base64.b64encode(sig).decode()})


VERSIONS = {"claude": "2.1.247 (Claude Code)", "codex": "codex-cli 0.166.0", "cursor-agent": "2026.11.13-eacade1"}
GUARD = "chỉ giao diện JUV (Origin cùng nguồn) mới gọi được"


class PageBase(SafeBase):
    """The safe-mode page's routes, as the host's own UI calls them."""

    def setUp(self):
        super().setUp()
        for name, v in VERSIONS.items():
            path = os.path.join(self.bin, name)
            with open(path, "w") as f:
                f.write("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '%s'; fi\n" % v)
            os.chmod(path, stat.S_IRWXU)
        # The fake-claude of the base class prints its own version; this one is the page's.
        with open(self.claude, "w") as f:
            f.write("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '%s'; fi\n" % VERSIONS["claude"])
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def ui(self, h, method, path, body=None, headers=None, raw=False):
        hdr = {"X-JUV-Caller": h.nonce(), "X-JUV-UI": "1", "Origin": "http://127.0.0.1:%d" % h.port}
        hdr.update(headers or {})
        hdr = {k: v for k, v in hdr.items() if v is not None}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, rh, out = h.request(method, path, hdr, data, timeout=60)
        if raw:
            return st, rh, out
        try:
            return st, json.loads(out)
        except ValueError:
            return st, out

    def otp_status(self, da_dat):
        self.cloud.script({"method": "GET", "path": "/api/app/safemod/otp/status", "json": {"ok": True, "da_dat": da_dat}})


class SafePageTest(PageBase):
    def test_guard_and_the_refusal_to_switch_off(self):
        self.login()
        h = self.host(self.cloud.url)
        st, b = self.ui(h, "POST", "/api/safemod/tat-tam", {"conv": "1"})
        self.assertEqual((st, b), (403, {"error": "tắt chế độ an toàn cần mật khẩu safemod-otp (không có cách tắt khác qua API)"}))
        guarded = [("POST", "/api/safemod/tat-tam"), ("GET", "/api/safemod/chats"), ("GET", "/api/safemod/docs?conv=1"),
                   ("POST", "/api/safemod/docs-go-lienket")]
        for method, path in guarded:
            for hdr in ({"X-JUV-UI": None}, {"X-JUV-UI": "true"}, {"X-JUV-Conv-Key": "k"}):
                st, b = self.ui(h, method, path, {}, headers=hdr)
                self.assertEqual((st, b), (403, {"error": GUARD}), (method, path, hdr))
        # A GET without Origin passes as a same-origin fetch of the UI.
        st, b = self.ui(h, "GET", "/api/safemod/chats", headers={"Origin": None})
        self.assertEqual(st, 200, b)
        st, b = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {}, headers={"Origin": None})
        self.assertEqual((st, b), (403, {"error": GUARD}))
        st, b = self.ui(h, "GET", "/api/safemod/verified",
                        headers={"X-JUV-Caller": None, "X-JUV-UI": None, "Origin": None, "X-JUV-Conv-Key": "k"})
        self.assertEqual(st, 200, b)

    def test_chat_checks_list_and_document_flags(self):
        self.login()
        h = self.host(self.cloud.url)
        for q in ("", "?conv=0", "?conv=-5", "?conv=abc"):
            st, b = self.ui(h, "GET", "/api/safemod/docs" + q)
            self.assertEqual((st, b), (400, {"error": "conv không hợp lệ"}), q)
        st, b = self.ui(h, "GET", "/api/safemod/docs?conv=77")
        self.assertEqual((st, b), (404, {"error": "không thấy cuộc chat này trong tài khoản của bạn"}))

        a, b_ = self.conv(h), self.conv(h)
        for cid in (a, b_):
            self.flag(cid)
        os.makedirs(self.safe_dir("5555"), mode=0o700)  # a chat the store does not have
        with open(self.safe_dir("5555", "intent.json"), "w") as f:
            f.write('{"safe":true}')
        st, b = self.ui(h, "GET", "/api/safemod/chats")
        self.assertEqual(st, 200, b)
        self.assertEqual([c["conv"] for c in b["chats"]], [str(max(a, b_)), str(min(a, b_))])
        row = b["chats"][0]
        self.assertEqual((row["agent"], row["running"], row["docs_dirty"], row["docs_sua_boi_script"]),
                         ("claude", False, False, False))
        self.assertIn("title", row)

        # Tier A: no button, the owner deletes the flag files by hand.
        self.otp_status(False)
        st, d = self.ui(h, "GET", "/api/safemod/docs?conv=%d" % a)
        self.assertEqual(st, 200, d)
        self.assertEqual(d["tang"], "A")
        self.assertEqual(d["duong_co_dirty"], self.safe_dir(str(a), "docs_dirty"))
        self.assertEqual(d["duong_co_sua"], os.path.join(self.cfg, "safe-docs-sua", str(a)))
        st, g = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {"conv": str(a), "otp": "1"})
        self.assertEqual((st, g["ma"]), (409, "tang_a"), g)
        self.assertTrue(g["error"].startswith("Tài khoản chưa đặt mật khẩu safemod-otp nên KHÔNG có nút xoá cờ"))
        self.assertIn(d["duong_co_dirty"], g["error"])
        self.assertIn(d["duong_co_sua"], g["error"])
        self.cloud.clear_scripts()
        self.otp_status(True)
        st, g = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {"conv": str(a), "otp": ""})
        self.assertEqual((st, g), (403, {"ok": False, "ma": "can_otp", "error": "xoá cờ khoá tài liệu cần mật khẩu safemod-otp"}))

        # The cloud's refusal passes through; a status below 400 becomes 403.
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/verify", "status": 302, "body": "X", "times": 1})
        st, _, raw = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {"conv": str(a), "otp": "9"}, raw=True)
        self.assertEqual((st, raw), (403, b"X"))
        big = json.dumps({"conv": str(a), "otp": "9", "pad": "x" * 9000}).encode()
        st, g = self.ui(h, "POST", "/api/safemod/docs-go-lienket", big)
        self.assertEqual((st, g), (400, {"error": "conv không hợp lệ"}))
        # The password cannot be checked: the connection ends without an answer.
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/verify", "close": True})
        st, g = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {"conv": str(a), "otp": "matkhau-bimat-42"})
        self.assertEqual(st, 502, g)
        self.assertTrue(g["error"].startswith("không nối được máy chủ để kiểm mật khẩu: "), g)
        self.assertNotIn("matkhau-bimat-42", h.stderr() + h.stdout())

    def test_a_foreign_link_keeps_its_flag_until_it_is_gone(self):
        self.login()
        h = self.host(self.cloud.url)
        cid = self.conv(h)
        self.flag(cid)
        folder = self.projects[cid]["cwd"]
        docs = os.path.join(folder, "juv_safe", "docs")
        os.makedirs(docs)
        link = os.path.join(docs, "la.md")
        os.symlink("/etc/passwd", link)
        with open(self.safe_dir(str(cid), "docs_dirty"), "w") as f:
            f.write("juv_safe/docs/la.md\n")
        self.otp_status(True)
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/verify", "json": {"ok": True}})
        st, g = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {"conv": str(cid), "otp": "dung"})
        self.assertEqual(st, 409, g)
        self.assertTrue(g["error"].startswith("vẫn còn liên kết lạ: "), g)
        self.assertTrue(os.path.exists(self.safe_dir(str(cid), "docs_dirty")))
        st, d = self.ui(h, "GET", "/api/safemod/docs?conv=%d" % cid)
        self.assertEqual((d["docs_dirty"], d["docs_dirty_path"], d["tang"]), (True, "juv_safe/docs/la.md", "B"))
        os.unlink(link)
        st, g = self.ui(h, "POST", "/api/safemod/docs-go-lienket", {"conv": str(cid), "otp": "dung"})
        self.assertEqual((st, g), (200, {"ok": True}))
        self.assertFalse(os.path.exists(self.safe_dir(str(cid), "docs_dirty")))

    def test_verified_versions_beside_the_installed_ones(self):
        h = self.host("http://127.0.0.1:9")
        st, b = self.ui(h, "GET", "/api/safemod/verified")
        self.assertEqual((st, b), (401, {"error": "cần đăng nhập"}))
        self.login()
        st, rh, raw = self.ui(h, "GET", "/api/safemod/verified", raw=True)
        self.assertEqual(st, 200, raw)
        self.assertEqual(rh.get("Cache-Control"), "no-store")
        b = json.loads(raw)
        self.assertEqual(b["installed"]["claude"],
                         {"name": "Claude", "raw": "2.1.247 (Claude Code)", "display": "2.1.247", "verified": True})
        self.assertEqual((b["installed"]["codex"]["display"], b["installed"]["codex"]["verified"]), ("0.166.0", True))
        self.assertEqual((b["installed"]["cursor"]["display"], b["installed"]["cursor"]["verified"]),
                         ("2026.11.13", True))
        self.assertEqual(b["verified_text"],
                         "Claude 2.1.247 · Antigravity 1.5.10, 1.5.25 · Cursor 2026.11.13, 2026.12.04 · Codex 0.166.0")

    def test_the_clouds_list_and_a_bare_version(self):
        with open(self.claude, "w") as f:
            f.write("#!/bin/sh\nif [ \"$1\" = --version ]; then echo '2.1.247'; fi\n")
        self.login()
        self.cloud.put_prompt("juv_safemode_verified", "# chỉ chú thích\n\n# hết\n")
        h = self.host(self.cloud.url)
        for _ in range(2):
            st, b = self.ui(h, "GET", "/api/safemod/verified")
            self.assertEqual(st, 200, b)
            self.assertEqual(b["verified"]["claude"], ["2.1.247 (Claude Code)"])
        self.assertFalse(b["installed"]["claude"]["verified"])
        fetches = [e for e in self.cloud.log("/api/app/prompts/juv_safemode_verified") if e["method"] == "GET"]
        self.assertEqual(len(fetches), 2)
        self.cloud.put_prompt("juv_safemode_verified",
                              "claude 2.1.247 (Claude Code)\nCLAUDE 2.1.247 (Claude Code)\nopencode 1.0\n")
        st, b = self.ui(h, "GET", "/api/safemod/verified")
        self.assertEqual(b["verified"], {"claude": ["2.1.247 (Claude Code)"]})


NHAC = "Đừng duyệt code agent đưa nếu chưa đọc kỹ từng dòng."
CHANGED = "script đã đổi giữa lúc xem và lúc bấm — tải lại danh sách rồi duyệt lại"


class SafeSyncTest(PageBase):
    """Safe state, approvals and passwords relayed to the cloud and kept in step with it."""

    def script_file(self, cid, rel="juv_safe/tools/a.py", text="print('xin chao')\n"):
        path = os.path.join(self.projects[cid]["cwd"], rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        return hashlib.sha256(text.encode()).hexdigest()

    def test_state_switch_checks_its_body_and_writes_the_intent_first(self):
        self.login()
        h = self.host(self.cloud.url)
        for body in ({"conv": "7"}, {"conv": "7" * 65, "safe": True}):
            st, b = self.ui(h, "POST", "/api/safemod/state", body)
            self.assertEqual((st, b), (400, {"error": "cần {conv, safe}"}), body)
        self.assertTrue(self.no_safe_chat_files(), os.listdir(self.safe_dir()))
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "safe-ever")))
        cid = str(self.conv(h))
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/state", "close": True})
        st, b = self.ui(h, "POST", "/api/safemod/state", {"conv": cid, "safe": True})
        self.assertEqual(st, 502, b)
        self.assertTrue(b["error"].startswith("không nối được máy chủ: "), b)
        self.assertEqual(json.loads(self.read(self.safe_dir(cid, "intent.json"))), {"safe": True})
        self.assertTrue(os.path.exists(os.path.join(self.cfg, "safe-ever", cid)))

    def test_pending_scripts_and_the_checks_before_an_approval(self):
        self.login()
        self.cloud.script({"method": "GET", "path": "/api/app/safemod/config", "status": 500, "json": {"error": "x"}})
        h = self.host(self.cloud.url)
        cid, bare = self.conv(h), self.conv(h)
        sha = self.script_file(cid)
        st, b = self.ui(h, "GET", "/api/safemod/pending?conv=%d" % cid)
        self.assertEqual(st, 200, b)
        self.assertEqual(b["pattern"], r"^juv_safe/tools/[^/]+\.py$")
        self.assertTrue(b["nhac"].startswith(NHAC), b["nhac"])
        item = b["items"][0]
        self.assertEqual((item["rel"], item["sha256"], item["size"], item["content"], item["approved"]),
                         ("juv_safe/tools/a.py", sha, 18, "print('xin chao')\n", False))
        st, b = self.ui(h, "GET", "/api/safemod/pending?conv=%d" % bare)
        self.assertEqual((st, b["items"]), (200, []))

        def approve(rel, sha256):
            return self.ui(h, "POST", "/api/safemod/approve",
                           {"conv": str(cid), "rel": rel, "sha256": sha256, "otp": "matkhau1"})

        self.assertEqual(approve("juv_safe/tools/a.py", sha.upper()), (409, {"error": CHANGED}))
        for rel in ("./juv_safe/tools/a.py", "juv_safe//tools/a.py"):
            self.assertEqual(approve(rel, sha), (400, {"error": "rel không hợp lệ"}), rel)
        self.assertEqual(approve("juv_safe/docs/a.py", sha), (400, {"error": "rel không khớp mẫu script"}))
        self.assertEqual(self.cloud.log("/api/app/safemod/approve"), [])
        st, b = self.ui(h, "DELETE", "/api/safemod/approvals/abc")
        self.assertEqual((st, b), (400, {"error": "id không hợp lệ"}))

    def test_a_new_password_drops_every_stored_approval_and_a_change_keeps_them(self):
        h = self.host(self.cloud.url)
        st, _, raw = self.ui(h, "GET", "/api/safemod/otp/status", raw=True)
        self.assertEqual((st, raw), (401, b""))
        self.login()
        running, idle = self.conv(h), self.conv(h)
        for cid in (running, idle):
            os.makedirs(self.safe_dir(str(cid)), mode=0o700)
            with open(self.safe_dir(str(cid), "approved.signed"), "w") as f:
                f.write("{}")
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/otp/change", "json": {"ok": True}})
        st, b = self.ui(h, "POST", "/api/safemod/otp/change", {"otp": "a" * 6, "new_otp": "b" * 6})
        self.assertEqual((st, b), (200, {"ok": True}))
        for cid in (running, idle):
            self.assertTrue(os.path.exists(self.safe_dir(str(cid), "approved.signed")))
        # The cloud's refusal keeps its status and body.
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/otp/set", "status": 409,
                           "json": {"error": "đã đặt"}, "times": 1})
        st, b = self.ui(h, "POST", "/api/safemod/otp/set", {"otp": "c" * 6})
        self.assertEqual((st, b), (409, {"error": "đã đặt"}))
        self.assertTrue(os.path.exists(self.safe_dir(str(running), "approved.signed")))
        self.cloud.script({"method": "POST", "path": "/api/app/safemod/otp/set", "json": {"ok": True, "x": 1}})
        st, b = self.ui(h, "POST", "/api/safemod/otp/set", {"otp": "c" * 6})
        self.assertEqual((st, b), (200, {"ok": True, "x": 1}))
        for cid in (running, idle):
            self.assertFalse(os.path.exists(self.safe_dir(str(cid), "approved.signed")))

    def test_an_approval_through_juv_cloud_comes_back_signed(self):
        data = tempfile.mkdtemp(prefix="juv-cloud-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", data]))
        cloud = Cloud(data).start()
        self.addCleanup(cloud.stop)
        token = "safemode-sync-token"
        db = sqlite3.connect(os.path.join(data, "cloud.db"))
        db.execute("INSERT INTO tokens (hash, expires) VALUES (?, ?)",
                   (hashlib.sha256(token.encode()).hexdigest(), int(time.time()) + 3600))
        db.commit()
        db.close()
        self.login(token)
        h = self.host(cloud.url)
        cid = self.conv(h)
        sha = self.script_file(cid)
        st, b = self.call(h, "PUT", "/api/settings", {"modules": {"__safe": {"conv": {str(cid): True}}}})
        self.assertEqual(st, 200, b)
        st, b = self.ui(h, "GET", "/api/safemod/otp/status")
        self.assertEqual((st, b.get("da_dat")), (200, False), b)
        st, b = self.ui(h, "POST", "/api/safemod/otp/set", {"otp": "matkhau1"})
        self.assertEqual((st, b), (200, {"ok": True}))
        st, b = self.ui(h, "POST", "/api/safemod/approve",
                        {"conv": str(cid), "rel": "juv_safe/tools/a.py", "sha256": sha, "otp": "sai-roi-nhe"})
        self.assertEqual(st, 403, b)
        st, b = self.ui(h, "POST", "/api/safemod/approve",
                        {"conv": str(cid), "rel": "juv_safe/tools/a.py", "sha256": sha, "otp": "matkhau1"})
        self.assertEqual((st, b), (200, {"ok": True}))
        signed = self.safe_dir(str(cid), "approved.signed")
        self.assertTrue(os.path.exists(signed))
        payload = json.loads(base64.b64decode(json.loads(self.read(signed))["payload"]))
        self.assertEqual((payload["typ"], payload["conv_id"], payload["items"]),
                         ("approved", str(cid), [{"rel": "juv_safe/tools/a.py", "sha256": sha}]))
        st, b = self.ui(h, "GET", "/api/safemod/pending?conv=%d" % cid)
        self.assertEqual(st, 200, b)
        self.assertTrue(b["items"][0]["approved"], b)
        st, b = self.ui(h, "GET", "/api/safemod/approvals?conv=%d" % cid)
        self.assertEqual(st, 200, b)
        aid = b["items"][0]["id"]
        st, b = self.ui(h, "DELETE", "/api/safemod/approvals/%d?conv=%d" % (aid, cid))
        self.assertEqual(st, 200, b)
        st, b = self.ui(h, "GET", "/api/safemod/pending?conv=%d" % cid)
        self.assertFalse(b["items"][0]["approved"], b)


if __name__ == "__main__":
    unittest.main()
