"""The conversation transcript route against real session files of the agent
programs in a private HOME (Claude's JSON lines, OpenCode's and Cursor's
SQLite stores), with the conversations kept by the fake cloud."""

import hashlib
import http.client
import json
import os
import re
import shutil
import sqlite3
import sys
import tempfile
import unittest

from hostfix import REPO, Host, HostTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

TESTDATA = os.path.join(REPO, "internal", "juvagent", "testdata")
CLAUDE_SID = "3f2a9c1e-1111-4a2b-8c3d-0123456789ab"
CURSOR_SID = "7b1c2d3e-2222-4f5a-9b6c-abcdefabcdef"
TOKEN = json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                    "user": {"id": "u1", "name": "Chủ máy"}})


def user_line(text):
    return json.dumps({"type": "user", "message": {"role": "user", "content": text}},
                      ensure_ascii=False) + "\n"


def bot_line(text):
    return json.dumps({"type": "assistant", "message": {"role": "assistant",
                                                        "content": [{"type": "text", "text": text}]}},
                      ensure_ascii=False) + "\n"


def pb(payload):
    """Field 1 of a Protocol Buffers message."""
    n, v = len(payload), b""
    while True:
        c = n & 0x7F
        n >>= 7
        v += bytes([c | (0x80 if n else 0)])
        if not n:
            return b"\x0a" + v + payload


def snapshot(folder):
    """Every file under folder with its bytes: a reader must change nothing."""
    out = {}
    for root, _, files in os.walk(folder):
        for f in files:
            p = os.path.join(root, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, folder)] = fh.read()
    return out


class TranscriptTest(HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cloud = FakeCloud()
        cls.home = tempfile.mkdtemp(prefix="juv-e2e-")
        os.makedirs(os.path.join(cls.home, ".config", "juv"), mode=0o700)
        with open(os.path.join(cls.home, ".config", "juv", "token.json"), "w") as f:
            f.write(TOKEN)
        os.chmod(os.path.join(cls.home, ".config", "juv", "token.json"), 0o600)
        cls.h = Host(home=cls.home, env={"JUV_SERVER_URL": cls.cloud.url + "/",
                                         "XDG_DATA_HOME": os.path.join(cls.home, ".local", "share")})
        cls.h.start()

    @classmethod
    def tearDownClass(cls):
        cls.h.cleanup()
        cls.cloud.stop()
        shutil.rmtree(cls.home, ignore_errors=True)

    # -- helpers --------------------------------------------------------------
    def cloud_call(self, method, path, body):
        conn = http.client.HTTPConnection("127.0.0.1", self.cloud.port, timeout=10)
        try:
            conn.request(method, path, body=json.dumps(body).encode(), headers={"Content-Type": "application/json"})
            return json.loads(conn.getresponse().read())
        finally:
            conn.close()

    def conversation(self, agent, cwd, sid, session_cwd=""):
        p = self.cloud_call("POST", "/api/app/projects", {"name": "dự án", "cwd": cwd})
        c = self.cloud_call("POST", "/api/app/conversations", {"project_id": p["id"], "agent_id": agent, "title": "t"})
        self.cloud_call("PUT", "/api/app/conversations/%d" % c["id"], {"session_id": sid, "session_cwd": session_cwd})
        return c["id"]

    def claude_file(self, cwd, sid, data):
        d = os.path.join(self.home, ".claude", "projects", re.sub(r"[^a-zA-Z0-9]", "-", cwd))
        os.makedirs(d, exist_ok=True)
        p = os.path.join(d, sid + ".jsonl")
        with open(p, "w", encoding="utf-8") as f:
            f.write(data)
        return p

    def get(self, conv, query="format=json", headers=None):
        hdr = {"X-JUV-Caller": self.h.nonce()} if headers is None else headers
        status, h, body = self.h.get("/api/conversations/%s/transcript?%s" % (conv, query), hdr)
        return status, h, self.assertJSON(body)

    # -- tests ------------------------------------------------------------------
    def test_claude_pairs_and_the_unchanged_stamp(self):
        cwd = "/w/my app"
        with open(os.path.join(TESTDATA, "claude.jsonl"), encoding="utf-8") as f:
            path = self.claude_file(cwd, CLAUDE_SID, f.read())
        conv = self.conversation("claude", cwd, CLAUDE_SID)
        status, headers, j = self.get(conv)
        self.assertEqual(status, 200, j)
        self.assertEqual(headers.get("Cache-Control"), "no-store")
        self.assertEqual(j["ok"], True)
        self.assertEqual(j["agent"], "claude")
        self.assertEqual(j["doc_duoc"], True)
        self.assertEqual(j["cap"], [
            {"hoi": "Sửa lỗi đăng nhập trong app/login.py",
             "dap": "Tôi sẽ đọc file trước.\n\nHàm so sánh tên với mật khẩu. Đã sửa để kiểm tra mật khẩu băm."},
            {"hoi": "Xem ảnh này [Đã upload /tmp/juv/up/man-hinh.PNG - nếu cần base64 thì gọi juv file b64]",
             "dap": "Ảnh cho thấy nút Đăng nhập bị mờ.\nNút bị tắt khi ô mật khẩu trống.",
             "tep": [{"name": "man-hinh.PNG", "path": "/tmp/juv/up/man-hinh.PNG", "kind": "image"}]},
        ])
        dau = j["dau"]
        self.assertTrue(dau)

        status, headers, same = self.get(conv, "format=json&dau=" + dau)
        self.assertEqual(same, {"ok": True, "agent": "claude", "doc_duoc": True, "khong_doi": True, "dau": dau})
        self.assertEqual(headers.get("Cache-Control"), "no-store")

        # A line still being written changes the stamp but not the pairs.
        line = user_line("Câu hỏi mới")
        with open(path, "a", encoding="utf-8") as f:
            f.write(line[:15])
        _, _, j2 = self.get(conv, "format=json&dau=" + dau)
        self.assertNotIn("khong_doi", j2)
        self.assertEqual(j2["cap"], j["cap"])
        with open(path, "a", encoding="utf-8") as f:
            f.write(line[15:] + bot_line("Trả lời mới"))
        _, _, j3 = self.get(conv, "format=json&dau=" + j2["dau"])
        self.assertEqual(j3["cap"][-1], {"hoi": "Câu hỏi mới", "dap": "Trả lời mới"})
        self.assertEqual(len(j3["cap"]), 3)
        _, _, j4 = self.get(conv, "format=json&dau=" + j3["dau"])
        self.assertEqual(j4.get("khong_doi"), True)

        # Without format=json the request is still served, and logged.
        _, _, j5 = self.get(conv, "n=1")
        self.assertEqual(len(j5["cap"]), 1)
        self.assertIn("[transcript] gọi không format=json: conv=%d" % conv, self.h.stderr() + self.h.stdout())

    def test_question_count(self):
        cwd = "/w/nhieu"
        sid = "aaaaaaaa-0000-4000-8000-000000000001"
        self.claude_file(cwd, sid, bot_line("mở đầu") + "".join(user_line("q%d" % i) + bot_line("a%d" % i)
                                                               for i in range(60)))
        conv = self.conversation("claude", cwd, sid)
        for query, want in (("", 40), ("n=0", 40), ("n=abc", 40), ("n=-4", 40), ("n=999", 50), ("n=2", 2)):
            _, _, j = self.get(conv, "format=json&" + query)
            self.assertEqual(len(j["cap"]), want, query)
            self.assertEqual(j["cap"][-1], {"hoi": "q59", "dap": "a59"}, query)
        # Fewer questions than asked for: everything, the answer before the first question included.
        short = "aaaaaaaa-0000-4000-8000-000000000002"
        self.claude_file(cwd, short, bot_line("mở đầu") + user_line("một") + user_line("hai"))
        conv2 = self.conversation("claude", cwd, short)
        _, _, j = self.get(conv2)
        self.assertEqual(j["cap"], [{"hoi": "", "dap": "mở đầu"}, {"hoi": "một", "dap": ""}, {"hoi": "hai", "dap": ""}])

    def test_reasons_without_pairs(self):
        # No session yet, an agent whose transcripts are not known, an empty file.
        for agent, sid in (("claude", ""), ("kiro", "abc"), ("claude", "../../etc/passwd")):
            conv = self.conversation(agent, "/w/x", sid)
            status, headers, j = self.get(conv)
            self.assertEqual(status, 200)
            self.assertEqual(j, {"ok": True, "agent": agent, "doc_duoc": False,
                                 "vi_sao": "chưa đọc được nhật ký của loại agent này"}, (agent, sid))
            self.assertIsNone(headers.get("Cache-Control"))
        sid = "aaaaaaaa-0000-4000-8000-000000000003"
        self.claude_file("/w/rong", sid, "")
        conv = self.conversation("claude", "/w/rong", sid)
        self.assertEqual(self.get(conv)[2], {"ok": True, "agent": "claude", "doc_duoc": False, "vi_sao": "nhật ký rỗng"})
        # The conversation's own folder wins over its project's.
        sid = "aaaaaaaa-0000-4000-8000-000000000004"
        self.claude_file("/w/rieng", sid, user_line("ở thư mục riêng"))
        conv = self.conversation("claude", "/w/du-an", sid, session_cwd="/w/rieng")
        self.assertEqual(self.get(conv)[2]["cap"], [{"hoi": "ở thư mục riêng", "dap": ""}])

    def test_ids_and_callers(self):
        for bad in ("abc", "0", "-3", "1.5"):
            status, _, j = self.get(bad)
            self.assertEqual((status, j), (400, {"error": "thiếu mã cuộc chat"}), bad)
        status, _, j = self.get(987654)
        self.assertEqual((status, j), (404, {"error": "không tìm thấy"}))
        # A local program without the UI's nonce or an agent's key reads nothing.
        sid = "aaaaaaaa-0000-4000-8000-000000000005"
        self.claude_file("/w/rieng-tu", sid, user_line("bí mật"))
        conv = self.conversation("claude", "/w/rieng-tu", sid)
        for hdr in ({}, {"X-JUV-Caller": "0" * 32}, {"X-JUV-Conv-Key": "khoa-gia"}):
            status, _, j = self.get(conv, headers=hdr)
            self.assertEqual((status, j), (403, {"error": "nguồn gọi không được phép"}), hdr)

    def test_opencode_store(self):
        d = os.path.join(self.home, ".local", "share", "opencode")
        os.makedirs(d, exist_ok=True)
        db = sqlite3.connect(os.path.join(d, "opencode.db"))
        db.execute("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, data TEXT)")
        db.execute("CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, "
                   "time_created INTEGER, data TEXT)")
        db.executemany("INSERT INTO message VALUES (?, ?, ?)", [
            ("m1", "ses_oc1", '{"role":"user"}'), ("m2", "ses_oc1", '{"role":"assistant"}'),
            ("m3", "ses_oc1", '{"role":"user"}'), ("m4", "ses_khac", '{"role":"user"}')])
        db.executemany("INSERT INTO part VALUES (?, ?, ?, ?, ?)", [
            ("p1", "m1", "ses_oc1", 1, json.dumps({"type": "text", "text": "Tạo README"})),
            ("p2", "m2", "ses_oc1", 2, json.dumps({"type": "reasoning", "text": "nghĩ"})),
            ("p3", "m2", "ses_oc1", 3, json.dumps({"type": "tool", "tool": "write"})),
            ("p4", "m2", "ses_oc1", 4, json.dumps({"type": "text", "text": "Đã tạo README.md"})),
            ("p5", "m3", "ses_oc1", 5, json.dumps({"type": "text", "text": "Cảm ơn"})),
            ("p6", "m4", "ses_khac", 6, json.dumps({"type": "text", "text": "phiên khác"}))])
        db.commit()
        db.close()
        before = snapshot(d)
        conv = self.conversation("opencode", "/w/oc", "ses_oc1")
        _, _, j = self.get(conv)
        self.assertEqual(j["cap"], [{"hoi": "Tạo README", "dap": "Đã tạo README.md"}, {"hoi": "Cảm ơn", "dap": ""}])
        _, _, again = self.get(conv, "format=json&dau=" + j["dau"])
        self.assertEqual(again.get("khong_doi"), True)
        self.assertEqual(snapshot(d), before)

    def test_cursor_blob_store(self):
        cwd = os.path.join(self.home, "du-an-cursor")
        os.makedirs(cwd)
        d = os.path.join(self.home, ".cursor", "chats", hashlib.md5(cwd.encode()).hexdigest(), CURSOR_SID)
        os.makedirs(d)
        with open(os.path.join(d, "meta.json"), "w") as f:
            json.dump({"cwd": cwd}, f)
        db = sqlite3.connect(os.path.join(d, "store.db"))
        db.execute("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)")
        rows = [
            json.dumps({"role": "system", "content": "You are Cursor"}).encode(),
            json.dumps({"role": "user", "content": [{"type": "text", "text":
                        "<user_info>linux</user_info>\n<user_query>Thêm nút xoá</user_query>"}]},
                       ensure_ascii=False).encode(),
            pb(pb("Thêm nút xoá".encode())),
            json.dumps({"role": "assistant", "content": [{"type": "text", "text": "Đã thêm nút xoá."}]},
                       ensure_ascii=False).encode(),
            pb(pb("# Việc tiếp: kiểm tra giao diện".encode())),
            pb("Ghi chú riêng của agent".encode()),
        ]
        db.executemany("INSERT INTO blobs VALUES (?, ?)", [(str(i), r) for i, r in enumerate(rows)])
        db.commit()
        db.close()
        before = snapshot(d)
        conv = self.conversation("cursor", cwd, CURSOR_SID)
        _, _, j = self.get(conv)
        self.assertEqual(j["cap"], [{"hoi": "Thêm nút xoá", "dap": "Đã thêm nút xoá."},
                                    {"hoi": "# Việc tiếp: kiểm tra giao diện", "dap": "Ghi chú riêng của agent"}])
        self.assertEqual(snapshot(d), before)


if __name__ == "__main__":
    unittest.main()
