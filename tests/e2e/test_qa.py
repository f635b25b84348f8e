"""Answer capture against the real host: prompts from the prompt box are
recorded in qa.db with their question at once, and the previous prompt's
answer is taken from a stand-in claude's real transcript (or, for a
stand-in that keeps none, read off its terminal) when the next prompt is
sent; GET /api/agent-qa reads the records back; an old qa.db is migrated
and cleaned once; JUV_QA=0 turns capture off."""

import json
import os
import socket
import sqlite3
import stat
import sys
import time
import unittest
import urllib.parse

from hostfix import HostTestCase, request, wait_until
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

# Reads its terminal raw; every submitted text (up to a carriage return) is
# one user turn of a Claude transcript where Claude Code keeps it (the
# session id comes from --session-id), answered by one assistant turn.
# STANDIN_NO_TRANSCRIPT=1 keeps no transcript and prints its answer with the
# clutter of an agent program instead (first prompt only). The prompt "cham"
# is answered only after STANDIN_CHAM_S seconds (default 6) of thinking.
STANDIN = r"""#!/usr/bin/env python3
import json, os, re, subprocess, sys, time, tty
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
sid = sys.argv[sys.argv.index("--session-id") + 1] if "--session-id" in sys.argv else "none"
d = os.path.join(os.environ["HOME"], ".claude", "projects", re.sub(r"[^a-zA-Z0-9]", "-", os.getcwd()))
path = os.path.join(d, sid + ".jsonl")
plain = os.environ.get("STANDIN_NO_TRANSCRIPT") == "1"
answers = {"xin chao": "chào bạn"}
tty.setraw(0)
os.write(1, b"standin san sang\r\n> ")
# Written once the terminal is raw: tests type only after it is there.
with open(os.path.join(os.environ["HOME"], "standin.key.tmp"), "w") as f:
    f.write(os.environ.get("JUV_CONV_KEY", ""))
os.replace(os.path.join(os.environ["HOME"], "standin.key.tmp"), os.path.join(os.environ["HOME"], "standin.key"))
buf, n = b"", 0
while True:
    data = os.read(0, 65536)
    if not data:
        break
    buf += data
    while b"\r" in buf:
        line, buf = buf.split(b"\r", 1)
        line = line.replace(b"\x1b[200~", b"").replace(b"\x1b[201~", b"").decode("utf-8", "replace")
        if not line:
            continue
        n += 1
        text = re.sub(r"^\[PromptID #[0-9a-f]+\] ", "", line)
        if plain:
            if n == 1:
                os.write(1, ("\r\n#1 %s\r\nchào bạn\r\n⠋ Working · 1.2k tokens\r\nTip: dùng /help\r\n╭────╮\r\n"
                             % text).encode())
            continue
        os.makedirs(d, exist_ok=True)
        with open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps({"type": "user", "message": {"role": "user", "content": line}},
                               ensure_ascii=False) + "\n")
            f.write(json.dumps({"type": "assistant", "message": {"role": "assistant", "content": [
                {"type": "text", "text": answers.get(text, "ok")}]}}, ensure_ascii=False) + "\n")
        if text == "cham":
            time.sleep(float(os.environ.get("STANDIN_CHAM_S", "6")))
        os.write(1, b"\r\nNHAN\r\n> ")
        if os.environ.get("STANDIN_HOOK") == "1":
            payload = {"session_id": sid, "hook_event_name": "Stop", "cwd": os.getcwd()}
            subprocess.run([os.environ["STANDIN_JUV"], "task", "done", "--hook"],
                           input=json.dumps(payload).encode(), stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
"""


def token_doc(email=""):
    return json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ", "email": email}})


OLD_SCHEMA = ("CREATE TABLE qa (prompt_id INTEGER PRIMARY KEY, conv_id INTEGER NOT NULL, "
              "agent TEXT NOT NULL DEFAULT '', tra_loi TEXT NOT NULL DEFAULT '', luc INTEGER NOT NULL, "
              "do_tin INTEGER NOT NULL DEFAULT 0, nguon TEXT NOT NULL DEFAULT '', "
              "cau_hoi TEXT NOT NULL DEFAULT '')")


class QATest(HostTestCase):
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
        self.cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(self.cfg, mode=0o700)
        with open(os.path.join(self.cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": path, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        self.login()

    def login(self, email=""):
        p = os.path.join(self.cfg, "token.json")
        with open(p, "w") as f:
            f.write(token_doc(email))
        os.chmod(p, 0o600)

    def host(self, **env):
        e = {"JUV_SERVER_URL": self.cloud.url + "/",
             "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        e.update(env)
        return self.new_host(home=self.home, env=e, cwd=self.work).start()

    @property
    def db(self):
        return os.path.join(self.cfg, "qa.db")

    def sql(self, q):
        con = sqlite3.connect(self.db)
        try:
            return ["|".join("" if v is None else str(v) for v in row) for row in con.execute(q)]
        finally:
            con.close()

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=60)
        return st, json.loads(raw)

    def q(self, h, query, headers=None):
        hdr = {"X-JUV-Caller": h.nonce()} if headers is None else headers
        st, _, raw = h.get("/api/agent-qa?" + query, hdr)
        return st, json.loads(raw)

    def chat(self, h):
        st, p = self.call(h, "POST", "/api/projects", {"name": "Thử qa"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        self.assertTrue(c.get("running"), c)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.home, "standin.key")), 10))
        cid = c["id"]
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()], path="/ws/conv/%d" % cid)
        self.addCleanup(lambda: ws.sock.close())
        self.assertEqual(ws.status, 101, ws.body)
        ws._send(1, json.dumps({"type": "hello", "caps": ["slash"]}).encode())
        self.assertIsNotNone(ws.recv_type("ready", timeout=30))
        return cid, ws

    def events(self, h):
        ev = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(ev.close)
        self.assertEqual(ev.status, 101)
        return ev

    @staticmethod
    def prompt(ws, text):
        ws._send(1, json.dumps({"type": "prompt", "text": text}, ensure_ascii=False).encode())

    @staticmethod
    def drain(ev, seconds, kind="qa.ready", stretch=True):
        seen = []
        ev.until(lambda m: False, timeout=seconds, seen=seen, stretch=stretch)
        return [m for m in seen if m.get("type") == kind]

    # ------------------------------------------------------------------
    def test_question_at_once_and_the_transcript_answer_at_the_next_prompt(self):
        h = self.host()
        ev = self.events(h)
        cid, ws = self.chat(h)
        self.prompt(ws, "xin chao")
        self.assertTrue(wait_until(lambda: os.path.exists(self.db) and self.sql("select count(*) from qa") == ["1"],
                                   10))
        self.assertEqual(self.sql("select prompt_id,conv_id,cau_hoi,tra_loi,chot from qa"),
                         ["1|%d|xin chao||0" % cid])
        for p in (self.db, self.db + "-wal", self.db + "-shm"):
            self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600, p)
        self.assertEqual(stat.S_IMODE(os.stat(self.cfg).st_mode), 0o700)
        # Well within the silence steps, whose clock runs at the host's pace.
        self.assertEqual(self.drain(ev, 1.5, stretch=False), [], "nothing is final before the answer is taken")

        self.prompt(ws, "tiếp")
        row = lambda: self.sql("select tra_loi,nguon,do_tin,chot from qa where prompt_id=1")  # noqa: E731
        self.assertTrue(wait_until(lambda: row() == ["chào bạn|dung|3|1"], 15), row())
        # The newest prompt's answer is at most provisional: a silence step may have read it.
        self.assertEqual(self.sql("select prompt_id,cau_hoi,chot from qa where prompt_id=2"), ["2|tiếp|0"])
        seen = []
        ev.until(lambda m: False, timeout=2, seen=seen)
        # The second answer may be final by now in a slow tree: its silence steps passed.
        self.assertEqual([m for m in seen if m.get("type") == "qa.ready" and m.get("prompt_id") == 1],
                         [{"chot": 1, "conv_id": cid, "nguon": "dung", "prompt_id": 1,
                           "tra_loi": "chào bạn", "type": "qa.ready"}])
        self.assertEqual([m for m in seen if m.get("type") in ("qa:soi", "qa:nhip")], [],
                         "only the developer sees traces")

        # The records route.
        st, j = self.q(h, "prompt_id=1")
        self.assertEqual((st, j["ok"], j["co"]), (200, True, True))
        self.assertEqual(list(j["qa"]), ["prompt_id", "conv_id", "agent", "cau_hoi", "tra_loi", "luc", "do_tin",
                                         "nguon", "chung_cat", "chot"])
        self.assertEqual((j["qa"]["prompt_id"], j["qa"]["tra_loi"], j["qa"]["agent"]), (1, "chào bạn", "claude"))
        self.assertEqual(self.q(h, "prompt_id=999"), (200, {"co": False, "ok": True}))
        for query in ("", "prompt_id=abc", "conv_id=0"):
            self.assertEqual(self.q(h, query), (400, {"error": "cần prompt_id hoặc conv_id"}), query)
        st, j = self.q(h, "conv_id=%d" % cid)
        self.assertEqual((st, j["so"], [r["prompt_id"] for r in j["ds"]]), (200, 2, [2, 1]))
        st, j = self.q(h, "conv_id=%d&limit=1" % cid)
        self.assertEqual([r["prompt_id"] for r in j["ds"]], [2])
        st, j = self.q(h, "conv_id=%d&q=%s&gio=0" % (cid, urllib.parse.quote("CHÀO")))
        self.assertEqual((j["so"], j["loc"], j["ds"][0]["prompt_id"]), (1, {"gio": 0, "q": "CHÀO"}, 1))
        st, j = self.q(h, "conv_id=%d&q=%%20CHAO%%20&gio=0" % cid)
        self.assertEqual((j["so"], j["loc"]), (1, {"gio": 0, "q": "CHAO"}))
        st, j = self.q(h, "conv_id=%d&gio=2" % cid)
        self.assertEqual((j["so"], j["loc"]), (2, {"gio": 2, "q": ""}))
        self.assertEqual(self.q(h, "conv_id=987654"), (200, {"ds": None, "ok": True, "so": 0}))
        st, j = self.q(h, "prompt_id=1", headers={})
        self.assertEqual((st, j), (403, {"error": "nguồn gọi không được phép"}))
        with open(os.path.join(self.home, "standin.key")) as f:
            key = f.read().strip()
        self.assertTrue(key)
        st, j = self.q(h, "prompt_id=1", headers={"X-JUV-Conv-Key": key})
        self.assertEqual((st, j["co"]), (200, True), "a running agent with its key reads")
        st, j = self.q(h, "prompt_id=1", headers={"X-JUV-Conv-Key": key + "x"})
        self.assertEqual(st, 403)

    def test_the_stop_hook_the_compact_list_and_the_diagnosis(self):
        self.login("dev@juv.test")
        h = self.host(STANDIN_HOOK="1", STANDIN_JUV=os.environ["JUV_BIN"], JUV_AFFIX_DEV_EMAIL=" DEV@juv.test ")
        ev = self.events(h)
        cid, ws = self.chat(h)
        self.prompt(ws, "xin chao")
        row = lambda: self.sql("select tra_loi,nguon,do_tin,chot,chot_boi from qa where prompt_id=1")  # noqa: E731
        self.assertTrue(wait_until(lambda: os.path.exists(self.db) and row() == ["chào bạn|dung|3|1|hook"], 15),
                        row() if os.path.exists(self.db) else "no qa.db")
        seen = []
        ev.until(lambda m: False, timeout=2, seen=seen)
        self.assertEqual(len([m for m in seen if m.get("type") == "qa.ready"]), 1)
        soi = [m for m in seen if m.get("type") == "qa:soi"]
        self.assertTrue(soi, seen)
        self.assertEqual((soi[0]["conv"], soi[0]["prompt_id"], soi[0]["kho"], soi[0]["so_chu"], soi[0]["cau_hoi"]),
                         (str(cid), 1, "JSONL", 8, "xin chao"))
        self.assertTrue(soi[0]["nhat_ky"].startswith("~/.claude/projects/"), soi[0]["nhat_ky"])

        def cap(query):
            st, hd, raw = h.get("/api/agent-qa/cap?" + query, {"X-JUV-Caller": h.nonce()})
            return st, hd, json.loads(raw)
        st, hd, j = cap("conv_id=%d" % cid)
        self.assertEqual((st, hd.get("Cache-Control")), (200, "no-store"))
        self.assertEqual((j["ok"], j["agent"], j["dau"], j["dang_hoi"]), (True, "claude", "b7862e06196db8da", False))
        self.assertEqual(len(j["cap"]), 1)
        self.assertEqual({k: j["cap"][0][k] for k in ("hoi", "dap", "prompt_id", "do_tin", "nguon")},
                         {"hoi": "xin chao", "dap": "chào bạn", "prompt_id": 1, "do_tin": 3, "nguon": "nhat-ky"})
        st, _, j = cap("conv_id=%d&dau=b7862e06196db8da" % cid)
        self.assertEqual(j, {"agent": "claude", "dang_hoi": False, "dau": "b7862e06196db8da", "khong_doi": True,
                             "ok": True})
        self.assertEqual(cap("")[0::2], (400, {"error": "thiếu mã cuộc chat"}))
        self.assertEqual(cap("conv_id=%d&n=900" % cid)[2]["dau"], "b7862e06196db8da")
        st, _, j = cap("conv_id=987654")
        self.assertEqual((j["cap"], j["agent"]), ([], ""))
        self.assertEqual(h.get("/api/agent-qa/cap?conv_id=%d" % cid, {})[0], 403)

        def soi_q(query):
            st, _, raw = h.get("/api/agent-qa/soi?" + query, {"X-JUV-Caller": h.nonce()})
            return st, json.loads(raw)
        st, j = soi_q("conv_id=%d&boc=1" % cid)
        self.assertEqual((st, j["co"], j["ok"], j["qa"]["tra_loi"]), (200, True, True, "chào bạn"))
        st, j = soi_q("conv_id=%d&boc=77" % cid)
        self.assertEqual((j["co"], j["qa"]["prompt_id"], j["qa"]["tra_loi"]), (False, 0, ""))
        self.assertEqual(soi_q(""), (400, {"error": "thiếu conv_id"}))
        st, j = soi_q("conv_id=%d" % cid)
        self.assertEqual((j["ok"], j["agent"], j["so_luot"], j["prompt_moi_nhat"], j["loi_doc"]),
                         (True, "claude", 2, 1, ""))
        self.assertEqual([(t["vai"], t["dai"], t["dau"]) for t in j["luot_cuoi"]],
                         [("Trợ lý", 8, "chào bạn"), ("Người dùng", 22, "[PromptID #1] xin chao")])
        self.assertIn("standin san sang", j["man_hinh_dong"])
        self.assertTrue(j["nhat_ky"].endswith(".jsonl"))

    def running(self, h):
        st, j = self.call(h, "GET", "/api/conversations/running")
        self.assertEqual(st, 200, j)
        return j

    def test_silence_steps_take_the_answer_and_the_developer_sees_each_tick(self):
        self.login("dev@juv.test")
        h = self.host(JUV_AFFIX_DEV_EMAIL="dev@juv.test")
        ev = self.events(h)
        cid, ws = self.chat(h)
        self.prompt(ws, "xin chao")
        row = lambda: (self.sql("select chot,nguon,do_tin from qa where prompt_id=1")  # noqa: E731
                       if os.path.exists(self.db) else [])
        self.assertTrue(wait_until(lambda: row() == ["0|dung|3"], 10), row())
        seen = []
        mine = lambda m: m.get("type") == "qa:nhip" and m.get("conv") == str(cid)  # noqa: E731
        last = ev.until(lambda m: mine(m) and m["bac"] == 3 and m["prompt_id"] == 1, timeout=30, seen=seen)
        self.assertIsNotNone(last, "no tick reached the last step")
        self.assertTrue(wait_until(lambda: row() == ["1|dung|3"], 10), row())
        ticks = [m for m in seen if mine(m)]
        # The prompt and its answer start the steps again; then 3, 8, 18 s,
        # and the last threshold again once all are passed.
        steps = []
        for m in ticks[[m["prompt_id"] for m in ticks].index(1):]:
            if not steps or steps[-1] != (m["bac"], m["nguong"]):
                steps.append((m["bac"], m["nguong"]))
        self.assertEqual(steps[-4:], [(0, 3), (1, 8), (2, 18), (3, 3)], steps)
        self.assertEqual({(m["so_bac"], m["prompt_id"]) for m in ticks[-10:]}, {(3, 1)})
        self.assertEqual([k for k in last], ["type", "conv", "im_giay", "sap_boc", "prompt_id", "nguong", "bac",
                                             "so_bac"])
        self.assertTrue(last["sap_boc"])
        self.assertGreaterEqual(last["im_giay"], 18)
        self.assertFalse(any(m["sap_boc"] for m in ticks if m["bac"] == 0))
        # More silence writes nothing.
        luc = self.sql("select luc,tra_loi,chot from qa")
        more = []
        ev.until(lambda m: False, timeout=3, seen=more)
        soi = [m for m in seen + more if m.get("type") == "qa:soi" and m.get("prompt_id") == 1]
        self.assertTrue(soi, "no extraction was shown")
        self.assertEqual({(m["kho"], m["so_chu"], m["nhat_ky"][:10]) for m in soi}, {("JSONL", 8, "~/.claude/")})
        self.assertEqual([m for m in seen + more if m.get("type") == "qa.ready"],
                         [{"chot": 1, "conv_id": cid, "nguon": "dung", "prompt_id": 1, "tra_loi": "chào bạn",
                           "type": "qa.ready"}])
        self.assertEqual(self.sql("select luc,tra_loi,chot from qa"), luc)
        self.assertTrue(any(mine(m) and m["bac"] == 3 for m in more), "the ticks go on")

    def test_a_hookless_chat_follows_its_output(self):
        h = self.host(JUV_HOOKSTOP_LOG="1", STANDIN_CHAM_S="9")
        ev = self.events(h)
        cid, ws = self.chat(h)
        idle = lambda: str(cid) in (self.running(h)["idle"] or [])  # noqa: E731
        log = lambda: h.stderr() + h.stdout()  # noqa: E731
        seen = []
        # The stand-in thinks for 9 s without a byte: the Enter is busy, the
        # silence counted from the prompt idle, the answer busy again.
        self.prompt(ws, "cham")
        self.assertTrue(wait_until(lambda: not idle(), 5), "the Enter did not make the chat busy")
        self.assertTrue(wait_until(idle, 6), "3 s of silence after the prompt did not make the chat idle")
        self.assertIn("luật cũ ⇒ idle=true (hook=false bocNgay=true noiLai=false", log())
        self.assertNotIn("NHAN", self.screen(h, cid), "idle came from the answer, not from the silence")
        self.assertTrue(wait_until(lambda: not idle(), 10), "new output did not make the chat busy")
        self.assertIn("luật cũ ⇒ idle=false (hook=false bocNgay=false noiLai=true", log())
        self.assertTrue(wait_until(idle, 8))
        ev.until(lambda m: False, timeout=1.5, seen=seen)
        states = []
        for m in seen:
            if m.get("type") == "pty.sync" and str(cid) in m["pty_running"]:
                v = str(cid) in m["pty_idle"]
                if not states or states[-1] != v:
                    states.append(v)
        self.assertEqual(states[-4:], [False, True, False, True], states)

    def screen(self, h, cid):
        st, j = self.call(h, "GET", "/api/agent-qa/soi?conv_id=%d" % cid)
        return "\n".join(j["man_hinh_dong"] or [])

    def test_a_hookless_agent_without_transcript_is_read_off_its_screen(self):
        h = self.host(STANDIN_NO_TRANSCRIPT="1")
        ev = self.events(h)
        cid, ws = self.chat(h)
        self.prompt(ws, "xin chao")
        self.assertTrue(wait_until(lambda: os.path.exists(self.db) and self.sql("select count(*) from qa") == ["1"],
                                   10))
        time.sleep(1)
        self.prompt(ws, "tiếp")
        row = lambda: self.sql("select tra_loi,nguon,do_tin,chot from qa where prompt_id=1")  # noqa: E731
        self.assertTrue(wait_until(lambda: row() == ["chào bạn|man-hinh|1|0"], 15), row())
        self.assertEqual(self.drain(ev, 2), [], "a screen answer is never final")
        self.assertIn("qa #%d prompt 1: cất 8 chữ bóc từ màn hình" % cid, h.stderr() + h.stdout())

    def test_an_old_file_is_migrated_and_cleaned_once(self):
        con = sqlite3.connect(self.db)
        con.executescript(OLD_SCHEMA + ";"
                          "INSERT INTO qa VALUES (1, 7, 'claude', 'xong rồi', 100, 3, 'dung', 'hỏi');"
                          "INSERT INTO qa VALUES (2, 8, 'claude', 'trùng', 100, 3, 'dung', 'a');"
                          "INSERT INTO qa VALUES (3, 8, 'claude', 'trùng', 100, 3, 'dung', 'b');")
        con.close()
        h = self.host()
        line = "qa: dọn 2 lượt khoá sai (trả lời trùng nhau giữa nhiều prompt) → bóc lại theo thẻ #hex"
        log = lambda: h.stderr() + h.stdout()  # noqa: E731
        self.assertTrue(wait_until(lambda: line in log(), 10), log())
        self.assertTrue(wait_until(lambda: "qa: dọn 0 bản ghi dính rác" in log(), 10), log())
        self.assertEqual(self.sql("select count(*) from pragma_table_info('qa')"), ["11"])
        self.assertEqual(self.sql("select prompt_id,tra_loi,chot from qa order by prompt_id"),
                         ["1|xong rồi|1", "2||0", "3||0"])
        self.assertEqual(self.sql("select k from qa_meta order by k"), ["don_khoa_sai_the_hex", "don_rac_cu_cf9c2"])
        self.assertEqual(stat.S_IMODE(os.stat(self.db).st_mode), 0o600)
        h.stop()
        h = self.host()
        st, j = self.q(h, "prompt_id=1")
        self.assertEqual((st, j["qa"]["chot"]), (200, 1))
        time.sleep(1)
        self.assertNotIn("qa: dọn", log(), "a second start skips both clean-ups")

    def test_callers_without_login(self):
        os.remove(os.path.join(self.cfg, "token.json"))
        h = self.host()
        # Loopback 127.0.0.1 needs no login, but its proof.
        self.assertEqual(self.q(h, "prompt_id=1"), (200, {"co": False, "ok": True}))
        s = socket.create_connection(("127.0.0.1", h.port), timeout=5, source_address=("127.0.0.2", 0))
        try:
            s.sendall(("GET /api/agent-qa?prompt_id=1 HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nX-JUV-Caller: %s\r\n"
                       "Connection: close\r\n\r\n" % (h.port, h.nonce())).encode())
            raw = b""
            while True:
                b = s.recv(65536)
                if not b:
                    break
                raw += b
        finally:
            s.close()
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertIn(b" 401 ", head.split(b"\r\n")[0])
        self.assertEqual(json.loads(body), {"error": "cần đăng nhập"})

    def test_capture_switched_off(self):
        self.login("dev@juv.test")
        h = self.host(JUV_QA="0", JUV_AFFIX_DEV_EMAIL="dev@juv.test", JUV_HOOKSTOP_LOG="1")
        ev = self.events(h)
        cid, ws = self.chat(h)
        self.prompt(ws, "xin chao")
        self.prompt(ws, "tiếp")
        self.assertTrue(wait_until(lambda: len(self.cloud.store()["prompts"]) == 2, 10))
        # Past the first silence step: no tick ran.
        self.assertEqual(self.drain(ev, 4.5, "qa:nhip"), [])
        self.assertNotIn(str(cid), self.running(h)["idle"] or [], "the silence made the chat idle")
        self.assertNotIn("luật cũ", h.stderr() + h.stdout())
        self.assertFalse(os.path.exists(self.db) and self.sql("select count(*) from qa") != ["0"])
        self.assertEqual(self.q(h, "conv_id=%d" % cid), (200, {"ds": None, "ok": True, "so": 0}))
        self.assertNotIn("qa: ", h.stderr() + h.stdout())


if __name__ == "__main__":
    unittest.main()
