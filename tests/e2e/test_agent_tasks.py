"""Black-box tests of agent tasks and file hand-offs: a watched instruction
typed into a stand-in chat with its reminders until the agent reports it
done, the refusals of the routes, a hand-off file that the source finishes
with the marker and the target then reads, a hand-off that times out, and
a file outside the source chat's folder that is refused and left alone."""

import json
import os
import re
import stat
import unittest

from hostfix import wait_until
import test_inject as ti
from wsclient import WS

# Records every line typed into it and the key its host gave it.
STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
d="$HOME/standin"
mkdir -p "$d"
n=$(basename "$PWD")
printf '%s' "$JUV_CONV_KEY" > "$d/$n.key"
echo "standin san sang"
while IFS= read -r line; do printf '%s\n' "$line" >> "$d/$n.in"; done
"""


class AgentTaskTest(ti.InjectBase):
    def setUp(self):
        super().setUp()
        self.cloud = ti.FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def install(self, path):
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)

    def running_chat(self, h, name, agent="claude"):
        cid, folder = self.chat(h, name, agent)
        st, r = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 200, r)
        p = os.path.join(self.home, "standin", os.path.basename(folder) + ".key")

        def key():
            if not os.path.exists(p):
                return ""
            with open(p) as f:
                return f.read()
        self.assertTrue(wait_until(key, 30))
        return cid, folder, key()

    def agent(self, h, key, method, path, body):
        st, _, raw = h.request(method, path, {"X-JUV-Conv-Key": key, "Content-Type": "application/json"},
                               json.dumps(body).encode())
        return st, json.loads(raw)

    def test_watch_reminds_until_done(self):
        h = self.host(self.cloud.url)
        a, fa, key = self.running_chat(h, "A")
        st, r = self.agent(h, key, "POST", "/api/agent-task/watch",
                           {"conv_id": a, "instruction": "làm X, mã {{TASK_ID}}, báo {{TASK_ID}}",
                            "ping_text": "nhắc", "ping_interval_sec": 4})
        self.assertEqual(st, 200, r)
        self.assertEqual(sorted(r), ["ok", "task_id"])
        tid = r["task_id"]
        self.assertRegex(tid, r"^task-[0-9a-f]{16}$")
        self.assertTrue(wait_until(lambda: ("làm X, mã %s, báo %s\n" % (tid, tid)) in self.typed(fa), 10),
                        self.typed(fa))
        self.assertTrue(wait_until(lambda: self.typed(fa).count("nhắc\n") >= 2, 30), self.typed(fa))
        st, r = self.agent(h, key, "POST", "/api/agent-task/done", {"task_id": tid})
        self.assertEqual((st, r), (200, {"ok": True}))
        st, r = self.agent(h, key, "POST", "/api/agent-task/done", {"task_id": tid})
        self.assertEqual((st, r), (200, {"ok": False}))

        # Another chat's key may not task A; nor report A's tasks.
        b, fb, keyb = self.running_chat(h, "B")
        st, r = self.agent(h, keyb, "POST", "/api/agent-task/watch", {"conv_id": a, "instruction": "x"})
        self.assertEqual(st, 403, r)
        st, r = self.call(h, "POST", "/api/agent-task/watch", {"conv_id": a, "instruction": "y {{TASK_ID}}"})
        self.assertEqual(st, 200, r)
        st, r2 = self.agent(h, keyb, "POST", "/api/agent-task/done", {"task_id": r["task_id"]})
        self.assertEqual((st, r2), (200, {"ok": False}))
        self.assertEqual(self.call(h, "POST", "/api/agent-task/done", {"task_id": r["task_id"]}), (200, {"ok": True}))

    def test_refusals(self):
        h = self.host(self.cloud.url)
        # A chat whose agent program is not installed.
        cid, _ = self.chat(h, "C", agent="codex")
        cases = [
            ({"conv_id": 0, "instruction": "x"}, 400, {"error": "thiếu conv_id hoặc instruction"}),
            ({"conv_id": cid, "instruction": ""}, 400, {"error": "thiếu conv_id hoặc instruction"}),
            (b"{", 400, {"error": "json không hợp lệ"}),
            ({"conv_id": cid, "instruction": "x"}, 502, {"error": "không tiêm được vào conv"}),
        ]
        for body, want_st, want in cases:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            st, _, raw = h.request("POST", "/api/agent-task/watch",
                                   {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"}, data, timeout=90)
            self.assertEqual((st, json.loads(raw)), (want_st, want), body)
        # Without a proof nothing is started.
        st, _, _ = h.request("POST", "/api/agent-task/watch", {"Content-Type": "application/json"},
                             json.dumps({"conv_id": cid, "instruction": "x"}).encode())
        self.assertEqual(st, 403)
        st, r = self.call(h, "POST", "/api/agent-task/handoff", {"source_conv_id": cid})
        self.assertEqual((st, r), (400, {"error": "thiếu source_conv_id/source_instruction/target_key/"
                                                  "target_instruction"}))
        self.assertEqual(self.call(h, "GET", "/api/agent-task/handoff/status?id=none"),
                         (200, {"ok": True, "state": "done"}))

    def test_handoff_delivers_when_the_file_is_marked(self):
        h = self.host(self.cloud.url)
        dev = self.device(h)
        a, fa, _ = self.running_chat(h, "A")
        b, fb, _ = self.running_chat(h, "B")
        st, r = self.call(h, "POST", "/api/agent-task/handoff",
                          {"source_conv_id": a, "source_instruction": "ghi vào {{FILE}}",
                           "target_key": "%s:%d" % (dev, b), "target_instruction": "đọc {{FILE}}"})
        self.assertEqual(st, 200, r)
        path = r["file_path"]
        self.assertRegex(path, "^" + re.escape(os.path.join(fa, ".juv-share")) + r"/share-[0-9a-f]{12}\.md$")
        self.assertEqual(oct(os.stat(os.path.dirname(path)).st_mode & 0o777), "0o755")
        hid = r["handoff_id"]
        status = lambda: self.call(h, "GET", "/api/agent-task/handoff/status?id=" + hid)[1]["state"]
        self.assertEqual(status(), "watching")
        self.assertTrue(wait_until(lambda: ("ghi vào %s\n" % path) in self.typed(fa), 10))
        with open(path, "w") as f:
            f.write("phần đầu\n|##DONE##|\nphần sau\n")
        self.assertTrue(wait_until(lambda: ("đọc %s\n" % path) in self.typed(fb), 15), self.typed(fb))
        self.assertTrue(wait_until(lambda: status() == "delivered", 5))
        self.assertIn("[handoff] file xong %s → đã tiêm đích %s:%d" % (path, dev, b), self.log_text(h))

    def test_handoff_times_out_and_files_outside_are_refused(self):
        h = self.host(self.cloud.url)
        dev = self.device(h)
        a, fa, _ = self.running_chat(h, "A")
        bashrc = os.path.join(self.home, ".bashrc")
        with open(bashrc, "w") as f:
            f.write("giữ nguyên\n")
        link = os.path.join(fa, "ra-ngoai")
        os.symlink(bashrc, link)
        for given in (bashrc, link, "../../.bashrc"):
            st, r = self.call(h, "POST", "/api/agent-task/handoff",
                              {"source_conv_id": a, "source_instruction": "ghi {{FILE}}", "file_path": given,
                               "target_key": "%s:%d" % (dev, a), "target_instruction": "đọc"})
            self.assertEqual((st, r), (400, {"error": "file_path phải nằm trong thư mục của cuộc chat nguồn"}), given)
        with open(bashrc) as f:
            self.assertEqual(f.read(), "giữ nguyên\n")
        self.assertNotIn("ghi ", self.typed(fa))

        st, r = self.call(h, "POST", "/api/agent-task/handoff",
                          {"source_conv_id": a, "source_instruction": "ghi {{FILE}}", "timeout_sec": 3,
                           "target_key": "%s:%d" % (dev, a), "target_instruction": "đọc"})
        self.assertEqual(st, 200, r)
        line = "[handoff] timeout chờ file %s (chưa thấy |##DONE##|)" % r["file_path"]
        self.assertTrue(wait_until(lambda: line in self.log_text(h), 15), self.log_text(h)[-2000:])
        self.assertEqual(self.call(h, "GET", "/api/agent-task/handoff/status?id=" + r["handoff_id"])[1]["state"],
                         "timeout")

    def test_every_twentieth_prompt_asks_for_knowledge_entries(self):
        self.cloud.script({"method": "GET", "path": "/api/app/kb/conv-main",
                           "json": {"found": True, "space": "s", "main_node_id": 5}},
                          {"method": "GET", "path": "/api/app/kb/node", "times": 1, "json": {"name": "Dự án X"}})
        h = self.host(self.cloud.url)
        a, fa, _ = self.running_chat(h, "A")
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()], path="/ws/conv/%d" % a)
        self.addCleanup(lambda: ws.sock.close())
        self.assertEqual(ws.status, 101, ws.body)
        ws._send(1, json.dumps({"type": "hello", "caps": ["slash"]}).encode())
        self.assertIsNotNone(ws.recv_type("ready", timeout=30))
        asked = lambda: len([e for e in self.cloud.log() if e["path"] == "/api/app/kb/conv-main"])
        for i in range(1, 22):
            ws._send(1, json.dumps({"type": "prompt", "text": "lượt %d" % i}, ensure_ascii=False).encode())
            self.assertTrue(wait_until(lambda: ("lượt %d" % i) in self.typed(fa), 15), self.typed(fa)[-500:])
            if i <= 20:
                self.assertTrue(wait_until(lambda: asked() == i, 10), (i, asked()))
            if i == 19:
                self.assertNotIn("[KB GHI NHỚ]", self.typed(fa))
        want = ("[KB GHI NHỚ] Hội thoại đã đạt 20 lượt. Lọc các Ý QUAN TRỌNG (kết luận/quy tắc/feedback) đáng lưu "
                "vào bộ nhớ nhánh \"Dự án X\" (space s).")
        # A prompt that long is typed as its start and the file holding it.
        pat = r"\[KB GHI NHỚ\][^\n]*\n?.*?Đọc prompt đầy đủ tại: (/[^\s\x1b]+)"
        m = wait_until(lambda: re.search(pat, self.typed(fa), re.S), 15)
        self.assertTrue(m, self.typed(fa)[-800:])
        with open(m.group(1), encoding="utf-8") as f:
            self.assertTrue(f.read().startswith(want))
        # The 21st prompt falls in the busy time: the cloud is not asked.
        self.assertEqual(asked(), 20)


if __name__ == "__main__":
    unittest.main()
