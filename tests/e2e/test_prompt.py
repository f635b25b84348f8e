"""Black-box tests of the prompt box's path: prompts over the conversation's
terminal socket reach a stand-in `claude` tagged with their history id, with
the conversation's prefixes and suffixes, long prompts through files, the
commands the UI answers itself, the counted reminders across a restart, and
the rule block written into CLAUDE.md, all against the fake cloud."""

import json
import os
import stat
import sys
import time
import unittest

from hostfix import HostTestCase, wait_until
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

# Reads its terminal raw and logs every submitted text (up to a carriage
# return, paste markers dropped) as one JSON line.
STANDIN = r"""#!/usr/bin/env python3
import json, os, sys, tty
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
d = os.path.join(os.environ["HOME"], "standin")
os.makedirs(d, exist_ok=True)
with open(os.path.join(d, "claude.pwd"), "w") as f:
    f.write(os.getcwd())
tty.setraw(0)
os.write(1, b"\x1b[?2004hstandin san sang\r\n> ")
buf = b""
while True:
    data = os.read(0, 65536)
    if not data:
        break
    buf += data
    while b"\r" in buf:
        line, buf = buf.split(b"\r", 1)
        line = line.replace(b"\x1b[200~", b"").replace(b"\x1b[201~", b"")
        if line:
            with open(os.path.join(d, "claude.input"), "a") as f:
                f.write(json.dumps(line.decode("utf-8", "replace")) + "\n")
        os.write(1, b"\r\nNHAN\r\n> ")
"""

MARK_START, MARK_END = "<!-- JUV_LUAT_NEN -->", "<!-- /JUV_LUAT_NEN -->"


def token_doc():
    return json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}})


class PromptTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "work")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        path = os.path.join(self.bin, "claude")
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {
                "path": path,
                "new_session": ["--session-id", "{{NEW_SID}}"],
                "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            f.write(token_doc())
        os.chmod(os.path.join(cfg, "token.json"), 0o600)

    def host(self):
        env = {"JUV_SERVER_URL": self.cloud.url + "/",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        return self.new_host(home=self.home, env=env, cwd=self.work).start()

    def call(self, h, method, path, body=None, ui=True):
        hdr = {"X-JUV-Caller": h.nonce()} if ui else {}
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=60)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def typed(self):
        try:
            with open(os.path.join(self.home, "standin", "claude.input")) as f:
                return [json.loads(line) for line in f]
        except FileNotFoundError:
            return []

    def conversation(self, h, start=True):
        st, p = self.call(h, "POST", "/api/projects", {"name": "Thử prompt"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations",
                          {"project_id": p["id"], "agent_id": "claude", "start": start})
        self.assertEqual(st, 200, c)
        if start:
            self.assertTrue(c.get("running"), c)
            self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.home, "standin", "claude.pwd")), 10))
        return p, c

    def socket(self, h, cid):
        # Right after a host restart the chat may still be coming up and the
        # socket closes before "ready"; the page reconnects, so does this.
        deadline = time.monotonic() + 30
        while True:
            ws = WS(h.port, protocols=["juv-nonce." + h.nonce()], path="/ws/conv/%d" % cid)
            self.addCleanup(lambda w=ws: w.sock.close())
            self.assertEqual(ws.status, 101, ws.body)
            ws._send(1, json.dumps({"type": "hello", "caps": ["slash"]}).encode())
            ready = ws.recv_type("ready", timeout=max(1.0, deadline - time.monotonic()))
            if ready is not None or time.monotonic() >= deadline:
                break
            ws.sock.close()
            time.sleep(0.2)
        self.assertIsNotNone(ready)
        return ws

    def prompt(self, ws, text, **extra):
        msg = dict(type="prompt", text=text, **extra)
        ws._send(1, json.dumps(msg, ensure_ascii=False).encode())

    def wait_typed(self, n):
        self.assertTrue(wait_until(lambda: len(self.typed()) >= n, 15), self.typed())
        return self.typed()

    # ------------------------------------------------------------------
    def test_prompt_reaches_the_agent_tagged_and_ui_commands_stay_in_the_ui(self):
        h = self.host()
        p, c = self.conversation(h)
        ws = self.socket(h, c["id"])
        self.prompt(ws, "xin chào agent")
        got = self.wait_typed(1)
        self.assertEqual(got[0], "[PromptID #1] xin chào agent")
        saves = [json.loads(e["body"]) for e in self.cloud.log("/api/app/prompts") if e["method"] == "POST"]
        self.assertEqual(len(saves), 1)
        self.assertEqual(saves[0]["prompt"], "xin chào agent")
        self.assertEqual(saves[0]["conversation_id"], c["id"])
        self.assertEqual(saves[0]["project_id"], p["id"])
        self.assertEqual(saves[0]["source"]["kenh"], "web-tai-may")

        self.prompt(ws, "/config llm")
        m = ws.recv_type("tool-config", timeout=10)
        self.assertEqual(m, {"type": "tool-config", "text": "llm"})
        self.prompt(ws, "/juv-config")
        self.prompt(ws, "sau cùng")
        got = self.wait_typed(2)
        self.assertRegex(got[1], r"^\[PromptID #[2-4]\] sau cùng$")
        self.assertTrue(wait_until(lambda: len(self.cloud.store()["prompts"]) == 4, 10),
                        "the UI-only commands were kept in the history but never typed")
        time.sleep(0.5)
        self.assertEqual(len(self.typed()), 2)

    def test_affixes_counted_reminders_and_a_restart(self):
        h = self.host()
        _, c = self.conversation(h)
        cid = c["id"]
        for body, err in (({"scope": "chat", "id": cid}, "scope chỉ nhận conv hoặc project"),
                          ({"id": "x1"}, "id phải là số"),
                          ({"id": ""}, "thiếu id (mã cuộc chat hoặc mã dự án)"),
                          ({"id": cid, "everyN": 0}, "everyN phải từ 1 trở lên"),
                          (b"{", "json không hợp lệ")):
            st, b = self.call(h, "POST", "/api/affix", body)
            self.assertEqual((st, b.get("error")), (400, err), body)
        st, b = self.call(h, "POST", "/api/affix", {"id": cid, "prefix": "TRƯỚC", "suffix": "SAU",
                                                    "tokenCutting": True, "everyN": 2, "smartRemind": False})
        self.assertEqual(st, 200, b)
        self.assertEqual((b["prefixOn"], b["suffixOn"], b["everyN"], b["smartRemind"]), (True, True, 2, False))
        st, g = self.call(h, "GET", "/api/affix?scope=conv&id=%d" % cid)
        self.assertEqual((st, g["prefix"], g["tokenCutting"]), (200, "TRƯỚC", True))

        ws = self.socket(h, cid)
        for i in range(1, 4):
            self.prompt(ws, "lượt %d" % i)
            self.wait_typed(i)
        got = self.typed()
        self.assertEqual(got[0], "[PromptID #1] TRƯỚC\nlượt 1\nSAU")
        self.assertEqual(got[1], "[PromptID #2] lượt 2")
        self.assertEqual(got[2], "[PromptID #3] TRƯỚC\nlượt 3\nSAU")
        beat = os.path.join(h.config_dir, "affix-nhip.json")
        with open(beat) as f:
            self.assertEqual(json.load(f)[str(cid)]["n"], 3)
        self.assertEqual(stat.S_IMODE(os.stat(beat).st_mode), 0o600)

        ws.sock.close()
        h.stop()
        h = self.host()
        st, b = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 200, b)
        ws = self.socket(h, cid)
        self.prompt(ws, "lượt 4")
        self.prompt(ws, "lượt 5")
        got = self.wait_typed(5)
        self.assertEqual(got[3], "[PromptID #4] lượt 4", "the count goes on from the beat file")
        self.assertEqual(got[4], "[PromptID #5] TRƯỚC\nlượt 5\nSAU")

    def test_long_prompts_go_through_files(self):
        h = self.host()
        p, c = self.conversation(h)
        ws = self.socket(h, c["id"])
        at_limit = "ư" * 300
        self.prompt(ws, at_limit)
        self.assertEqual(self.wait_typed(1)[0], "[PromptID #1] " + at_limit)

        long_text = "dòng đầu  " + "x" * 400 + "\n\tđuôi "
        self.prompt(ws, long_text)
        got = self.wait_typed(2)
        path = os.path.join(p["cwd"], ".juv-prompts", "2.md")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(f.read(), long_text)
        self.assertEqual(got[1], "[PromptID #2] dòng đầu " + "x" * 400 + " đuôi\n\n— Đọc prompt đầy đủ tại: " + path)

        st, b = self.call(h, "GET", "/api/prompt-file?id=2&conv=%d" % c["id"])
        self.assertEqual((st, b), (200, {"ok": True, "text": long_text}))
        for q, err in (("id=..%%2F2&conv=%d", "số hiệu không hợp lệ"), ("id=AB&conv=%d", "số hiệu không hợp lệ"),
                       ("id=&conv=%d", "thiếu id hoặc conv"), ("id=9&conv=%d", "không đọc được bài prompt số 9")):
            st, b = self.call(h, "GET", "/api/prompt-file?" + q % c["id"])
            self.assertEqual(b.get("error"), err, q)

    def test_project_rules_block_follows_the_switch(self):
        self.cloud.put_prompt("luat_nen", "  Luôn viết test trước.\n")
        h = self.host()
        p, c = self.conversation(h, start=False)
        claude_md = os.path.join(p["cwd"], "CLAUDE.md")
        with open(claude_md, "w") as f:
            f.write("# Ghi chú của tôi\n")
        st, b = self.call(h, "POST", "/api/affix", {"scope": "project", "id": p["id"], "luatNen": True})
        self.assertEqual(st, 200, b)
        st, g = self.call(h, "GET", "/api/affix?scope=project&id=%d" % p["id"])
        self.assertEqual(g["luatNenBai"], "Luôn viết test trước.", "the owner sees the text before it is written")
        base = "/api/conversations/%d" % c["id"]
        st, b = self.call(h, "POST", base + "/start")
        self.assertEqual(st, 200, b)
        block = MARK_START + "\nLuôn viết test trước.\n" + MARK_END
        want = "# Ghi chú của tôi\n\n" + block + "\n"
        self.assertTrue(wait_until(lambda: self.read(claude_md) == want, 10), self.read(claude_md))

        st, b = self.call(h, "POST", "/api/affix", {"scope": "project", "id": p["id"], "luatNen": False})
        self.assertEqual(st, 200, b)
        self.call(h, "POST", base + "/stop")
        h.stop()
        h = self.host()
        st, b = self.call(h, "POST", base + "/start")
        self.assertEqual(st, 200, b)
        self.assertTrue(wait_until(lambda: self.read(claude_md) == "# Ghi chú của tôi\n", 10),
                        self.read(claude_md))


if __name__ == "__main__":
    unittest.main()
