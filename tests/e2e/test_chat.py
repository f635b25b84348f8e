"""Messages between chats against the real host: chat A's agent asks chat B
through POST /api/chat; the message becomes a task typed into B and the fake
cloud's answer is typed back into A (long answers as a file in A's folder).
Collaboration codes go to the cloud's remote-inject service, other chat ids
to the paired chat; peers, sent-message status and invites beside."""

import json
import os
import re
import shutil
import tempfile
import time

from hostfix import wait_until
from test_local_cloud import Cloud
import test_inject
from test_tasks import TaskBase


class ChatTest(TaskBase):
    def setUp(self):
        super().setUp()
        from fake_cloud import FakeCloud
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()
        # Chat scripts an older version left behind.
        self.oldbin = os.path.join(self.cfg, "bin")
        os.makedirs(self.oldbin)
        for n in ("chat.sh", "chat.ps1", "chat.cmd", "view.sh"):
            open(os.path.join(self.oldbin, n), "w").close()

    def send(self, h, key, body):
        return self.as_agent(h, key, "POST", "/api/chat", body)

    def task_replies(self, tid, *answers):
        """The task's cloud record as the watch reads it, one answer per read (the last one kept)."""
        specs = []
        for i, (status, result) in enumerate(answers):
            spec = {"method": "GET", "path": "/api/app/tasks/%d" % tid,
                    "json": {"task": {"id": tid, "status": status, "result": result}, "logs": []}}
            if i < len(answers) - 1:
                spec["times"] = 1
            specs.append(spec)
        self.cloud.script(*specs)

    def new_task(self, tid):
        self.cloud.script({"method": "POST", "path": "/api/app/tasks", "times": 1,
                           "json": {"task": {"id": tid, "created_at": int(time.time())}}})

    def test_local_relay_roads_and_explanations(self):
        h = self.host(self.cloud.url)
        for n in ("chat.sh", "chat.ps1", "chat.cmd"):
            self.assertFalse(os.path.exists(os.path.join(self.oldbin, n)), n)
        self.assertTrue(os.path.exists(os.path.join(self.oldbin, "view.sh")))
        a, ka = self.running_chat(h, "A")
        b, kb = self.running_chat(h, "B")
        d, _ = self.chat(h, "D")
        self.assertEqual(self.call(h, "PUT", "/api/conversations/%d" % d, {"title": "Sửa lỗi"})[0], 200)
        folder_a = [p for p in self.call(h, "GET", "/api/projects")[1]["projects"] if p["name"] == "A"][0]["cwd"]

        # 1. What is refused before anything is sent.
        self.assertEqual(self.send(h, ka, {"to": "", "from": str(a), "prompt": "x"}),
                         (400, {"ok": False, "error": "thiếu to hoặc prompt"}))
        not_sender = {"ok": False, "error": "from phải là cuộc chat JUV đang chạy trên máy này (dùng $JUV_CONV_ID)"}
        st, r = self.call(h, "POST", "/api/chat", {"to": str(b), "from": str(d), "prompt": "x"})
        self.assertEqual((st, r), (403, not_sender))
        self.assertEqual(self.send(h, "", {"to": str(b), "from": str(a), "prompt": "x"}), (403, not_sender))
        # The key decides the sender: B's "from" with A's key is A writing to itself.
        self.assertEqual(self.send(h, ka, {"to": str(a), "from": str(b), "prompt": "x"}),
                         (400, {"ok": False, "error": "không tự gửi cho chính mình"}))

        # 2. The local road: a task typed into B, its result typed back into A.
        self.new_task(7)
        self.task_replies(7, ("", ""), ("done", "4"))
        st, r = self.send(h, ka, {"from": str(a), "to": str(b), "prompt": "tính 2+2"})
        self.assertEqual((st, r), (202, {"ok": True, "mode": "local", "to_conv": b, "da_tiem": True,
                                         "message": "đã gửi sang cuộc chat cùng máy — trả lời sẽ tự bơm về đây "
                                                    "khi bên kia ghi xong"}))
        sent = time.time()
        # The host's start-up read of the open tasks is a GET; the new task is the POST.
        created = json.loads([e for e in self.cloud.log("/api/app/tasks") if e["method"] == "POST"][0]["body"])
        self.assertEqual((created["from_conv"], created["to_conv"], created["title"], created["detail"]),
                         (a, b, "tính 2+2", "tính 2+2"))
        self.assertTrue(wait_until(lambda: "MÃ VIỆC 7." in self.typed_conv(b), 10), self.typed_conv(b))
        self.assertIn("tính 2+2", self.typed_conv(b))
        self.assertIn("Việc này được theo dõi bằng MÃ VIỆC 7.", re.sub(r"\s+", " ", self.typed_conv(b)))
        self.assertTrue(wait_until(lambda: "4\n" in self.typed_conv(a).splitlines(True), 8),
                        self.typed_conv(a) + self.log_text(h)[-1500:])
        self.assertLess(time.time() - sent, 6 + 1)

        # 3. A reply over 600 characters goes to a file in A's folder; 600 are typed.
        long_reply = "đ" * 601
        self.new_task(8)
        self.task_replies(8, ("done", long_reply))
        self.assertEqual(self.send(h, ka, {"from": str(a), "to": str(b), "prompt": "dài"})[0], 202)
        head = "[chat] Cuộc chat %d đã trả lời (601 ký tự) — nội dung nằm trong file:" % b
        self.assertTrue(wait_until(lambda: head in self.typed_conv(a), 12), self.typed_conv(a))
        files = [n for n in os.listdir(folder_a) if re.fullmatch(r"\.juv-chat-reply-%d-\d+\.md" % b, n)]
        self.assertEqual(len(files), 1, os.listdir(folder_a))
        p = os.path.join(folder_a, files[0])
        self.assertEqual(os.stat(p).st_mode & 0o777, 0o644)
        with open(p, encoding="utf-8") as f:
            self.assertEqual(f.read(), long_reply + "\n")
        self.assertTrue(wait_until(lambda: "Đọc file đó rồi làm tiếp." in self.typed_conv(a), 10))
        self.new_task(9)
        self.task_replies(9, ("done", "e" * 600))
        self.assertEqual(self.send(h, ka, {"from": str(a), "to": str(b), "prompt": "vừa"})[0], 202)
        # Typed as it is (the host's long-prompt rule then files it for the agent).
        self.assertTrue(wait_until(lambda: "e" * 25 in self.typed_conv(a), 12), self.typed_conv(a))
        self.assertEqual(len([n for n in os.listdir(folder_a) if n.startswith(".juv-chat-reply-")]), 1)
        self.assertEqual(self.typed_conv(a).count("[chat] Cuộc chat"), 1)

        # 4. A chat of this machine that is not open.
        self.assertEqual(self.send(h, ka, {"from": str(a), "to": str(d), "prompt": "x"}),
                         (409, {"ok": False, "error": "cuộc chat %d (Sửa lỗi) có trên máy này nhưng CHƯA MỞ — mở nó "
                                                      "lên rồi gửi lại" % d}))

        # 5. A chat of another machine: the cloud holds it until the machines are paired.
        self.cloud.script({"method": "POST", "path": "/api/app/conv-chat", "times": 1,
                           "json": {"mode": "cho-ghep", "ma": "AB12", "may_dich": "may-b", "conv_dich": 9,
                                    "ma_het_han": int(time.time()) + 300, "da_bao_may_dich": False}})
        st, r = self.send(h, ka, {"from": str(a), "to": "999", "title": "t", "prompt": "x"})
        self.assertEqual((st, r["to_conv"]), (202, 999), r)
        self.assertTrue(r["message"].startswith("🔐 CẦN GHÉP NỐI — lời nhắn CHƯA gửi, đang được giữ lại.\n"
                                                "   MÃ: A B 1 2\n"), r["message"])
        self.assertTrue(r["message"].endswith("form nhập mã sẽ tự hiện khi nó nối lại."), r["message"])
        self.assertEqual(json.loads(self.cloud.log("/api/app/conv-chat")[0]["body"]),
                         {"to_conv": 999, "from_conv": a, "prompt": "x", "title": "t"})

        # 6. A collaboration code no chat here holds: the cloud's remote-inject service.
        self.cloud.script({"method": "POST", "path": "/api/remote-inject", "times": 1, "status": 404,
                           "json": {"error": "không có"}},
                          {"method": "POST", "path": "/api/remote-inject", "json": {"id": "r1"}})
        st, r = self.send(h, ka, {"from": str(a), "to": "tk9", "prompt": "nhờ"})
        self.assertEqual((st, r["ok"], r["mode"], r["error"], r["may_chu_noi"]),
                         (404, False, "remote", "mã cộng tác không đúng hoặc đã hết hạn — xin lại mã mới từ chủ "
                                                "cuộc chat đó.", "không có"))
        self.assertEqual(self.send(h, ka, {"from": str(a), "to": "tk9", "prompt": "nhờ"}),
                         (202, {"id": "r1", "mode": "remote"}))
        ask = json.loads(self.cloud.log("/api/remote-inject")[0]["body"])
        self.assertEqual((ask["token"], ask["prompt"], ask["reply_conv"], ask["from_agent"]), ("tk9", "nhờ", str(a),
                                                                                               "claude"))

        # 7. An invite turns remote access on once and keeps its token.
        self.cloud.script({"method": "POST", "path": "/api/app/remote-relay/register", "json": {"token": "tk1"}})
        want = {"ok": True, "conv_id": a, "token": "tk1", "invite": "%d@tk1.juv" % a}
        self.assertEqual(self.as_agent(h, ka, "GET", "/api/chat/invite?conv=%d" % a), (200, want))
        self.assertEqual(self.as_agent(h, ka, "GET", "/api/chat/invite?conv=%d" % a), (200, want))
        self.assertEqual(len(self.cloud.log("/api/app/remote-relay/register")), 1)
        stored = self.cloud.store()["settings"]["modules"]["agent-chat"]["conversations"][str(a)]
        self.assertEqual((stored["enabled"], stored["relay_token"]), (True, "tk1"))
        self.assertIn("[chat] conv %d: tự bật Remote Access khi người dùng xin mã mời" % a, self.log_text(h))
        self.assertEqual(self.as_agent(h, ka, "GET", "/api/chat/invite?conv=0"),
                         (400, {"ok": False, "error": "thiếu conv"}))
        # Another chat's agent may not open A.
        self.assertEqual(self.as_agent(h, kb, "GET", "/api/chat/invite?conv=%d" % a)[0], 403)
        # The code A handed out, used by B: the local road into A.
        self.new_task(10)
        self.task_replies(10, ("", ""))
        st, r = self.send(h, kb, {"from": str(b), "to": "tk1", "prompt": "qua mã"})
        self.assertEqual((st, r.get("mode"), r.get("to_conv")), (202, "local", a), r)

        # 8. Peers and the sent-message status.
        st, r = self.as_agent(h, ka, "GET", "/api/chat/peers")
        self.assertEqual(st, 200, r)
        projects = {p["name"]: p["id"] for p in self.call(h, "GET", "/api/projects")[1]["projects"]}
        self.assertEqual(sorted((p["conv_id"], p["project_id"], p["project_name"], p["running"]) for p in r["peers"]),
                         sorted([(a, projects["A"], "A", True), (b, projects["B"], "B", True)]))
        self.assertEqual(self.as_agent(h, "", "GET", "/api/chat/peers")[0], 403)
        items = [{"id": "remote-prompt-%02d-xxxxxxxx" % i, "direction": "sent", "from_conv": a} for i in range(12)]
        items.append({"id": "other", "direction": "sent", "from_conv": b})
        self.cloud.script({"method": "GET", "path": "/api/app/remote-prompt-log", "json": {"items": items}})
        st, r = self.as_agent(h, ka, "GET", "/api/chat/trang-thai?from=%d" % a)
        self.assertEqual((st, len(r["items"]), r["items"][0]["id"]), (200, 10, "remote-prompt-00"), r)

        # Logged out: the cloud roads and the status say so.
        self.assertEqual(self.call(h, "POST", "/api/logout", {})[0], 200)
        self.assertEqual(self.send(h, ka, {"from": str(a), "to": "tk9", "prompt": "x"}),
                         (401, {"ok": False, "error": "máy này chưa đăng nhập Xivor"}))
        self.assertEqual(self.as_agent(h, ka, "GET", "/api/chat/trang-thai?from=%d" % a),
                         (401, {"ok": False, "error": "máy này chưa đăng nhập Xivor"}))


class ChatLocalCloudTest(TaskBase):
    """juv-cloud's side: relay codes, remote prompts it cannot pass on yet, no paired chats."""

    def test_codes_remote_prompts_and_unpaired_chats(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        h = self.host(cloud.url)
        test_inject.ShareChatLocalCloudTest.sign_in(self, h, cloud)
        a, ka = self.running_chat(h, "A")
        b, kb = self.running_chat(h, "B")
        st, inv = self.as_agent(h, ka, "GET", "/api/chat/invite?conv=%d" % a)
        self.assertEqual(st, 200, inv)
        token = inv["token"]
        self.assertTrue(token.startswith("tk") and inv["invite"] == "%d@%s.juv" % (a, token), inv)

        # A code nobody handed out.
        st, r = self.as_agent(h, kb, "POST", "/api/chat", {"from": str(b), "to": "tk-khong-co", "prompt": "x"})
        self.assertEqual((st, r["mode"], r["error"]), (404, "remote", "mã cộng tác không đúng hoặc đã hết hạn — xin lại "
                                                                      "mã mới từ chủ cuộc chat đó."))
        # A's code while A is stopped goes to the cloud, which holds A as not live.
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % a)[0], 200)
        self.assertTrue(wait_until(lambda: self.as_agent(h, kb, "GET", "/api/chat/peers")[1]["peers"] and
                                   [p["conv_id"] for p in self.as_agent(h, kb, "GET", "/api/chat/peers")[1]["peers"]]
                                   == [b], 10))
        st, r = self.as_agent(h, kb, "POST", "/api/chat", {"from": str(b), "to": token, "prompt": "nhờ A"})
        self.assertEqual((st, r["mode"], r["ok"]), (409, "remote", False), r)
        self.assertEqual(r["error"], "cuộc chat bên kia không còn mở hoặc đã đóng đường truy cập từ xa — nhờ họ mở lại.")
        st, r = self.as_agent(h, kb, "GET", "/api/chat/trang-thai?from=%d" % b)
        self.assertEqual(st, 200, r)
        self.assertEqual([(i["direction"], i["from_conv"], i["prompt"]) for i in r["items"]], [("sent", str(b), "nhờ A")])
        self.assertLessEqual(len(r["items"][0]["id"]), 16)
        # No chat of another machine is paired here.
        st, r = self.as_agent(h, kb, "POST", "/api/chat", {"from": str(b), "to": "999", "prompt": "x"})
        self.assertEqual((st, r["mode"]), (404, "ghep-noi"), r)
        self.assertTrue(r["error"].startswith("số 999 không phải cuộc chat trên máy này"), r["error"])


if __name__ == "__main__":
    import unittest
    unittest.main()
