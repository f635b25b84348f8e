"""Black-box tests of a group's start, end and abort against juv-cloud: the
kickoff starts the chats of this machine lead first and types each its
primer, registers the group and marks it primed; the lead ends the group, the
owner aborts its current task; and the lead's reminder of a member's
unanswered question, from a scripted cloud log."""

import json
import os
import re
import shutil
import tempfile
import time
import unittest

from hostfix import wait_until
import test_delegate as td
import test_inject as ti
from test_local_cloud import Cloud, call

ABORT = ("Toàn bộ task hiện tại ĐÃ BỊ YÊU CẦU NGỪNG NGAY để làm việc khác. Bỏ mọi việc đang dở; mọi yêu cầu tiếp "
         "theo xử lý MỚI HOÀN TOÀN.")


class KickoffTest(td.DelegateTest):
    test_report_file_stop_remote_ping_and_refusals = None
    test_silent_member_is_nudged_until_its_job_times_out = None

    def began(self, folder):
        p = os.path.join(self.home, "standin", os.path.basename(folder) + ".key")
        return os.stat(p).st_mtime_ns if os.path.exists(p) else None

    def record(self, cloud, tok, L):
        return self.cloud_get(cloud, tok, "/api/app/settings")["modules"]["agent-chat"]["group_sessions"][str(L)]

    def put_record(self, cloud, tok, L, change):
        doc = self.cloud_get(cloud, tok, "/api/app/settings")
        change(doc["modules"]["agent-chat"]["group_sessions"][str(L)])
        doc["base_version"] = doc.pop("updated_at")
        st, _, body = call(cloud.url + "/api/app/settings", "PUT", doc,
                           {"Authorization": "Bearer " + tok, "Content-Type": "application/json"})
        self.assertEqual(st, 200, body)

    def test_kickoff_primers_abort_and_done(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        with open(os.path.join(self.cfg, "device_id"), "w") as f:
            f.write("dev-a")
        h = self.host(cloud.url)
        tok = self.sign_in(h, cloud)
        L, fl = self.chat(h, "L")
        M, fm = self.chat(h, "M")
        lk, mk = "dev-a:%d" % L, "dev-a:%d" % M
        st, r = self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": lk, "members": [mk, "dev-b:9"]})
        self.assertEqual(st, 201, r)
        G = r["group_id"]
        pw = self.record(cloud, tok, L)["password"]

        # Refusals first: nothing starts.
        self.assertEqual(self.call(h, "POST", "/api/agent-chat/group/kickoff", {"group_id": G, "lead_key": "dev-b:9"}),
                         (400, {"error": "lead phải là cuộc chat local"}))
        self.assertEqual(self.call(h, "POST", "/api/agent-chat/group/kickoff", {"group_id": "grp-nope"}),
                         (400, {"error": "không tìm thấy nhóm"}))
        st, _, _ = h.request("POST", "/api/agent-chat/group/kickoff", {"Content-Type": "application/json"},
                             json.dumps({"group_id": G}).encode())
        self.assertEqual(st, 403)
        self.assertIsNone(self.began(fl))

        # 1. Kickoff: answered at once; L starts before M; each gets its primer.
        st, r = self.call(h, "POST", "/api/agent-chat/group/kickoff", {"group_id": G})
        self.assertEqual((st, r), (202, {"ok": True, "group_id": G, "message": "đang start PTY + tiêm primer nền"}))
        self.assertTrue(wait_until(lambda: "Bạn là SLAVE" in self.typed_full(fm), 60), self.typed_full(fm))
        self.assertLess(self.began(fl), self.began(fm))
        lp, mp = self.typed_full(fl), self.typed_full(fm)
        self.assertIn("Danh tính: BẠN LÀ LEAD", lp)
        self.assertIn("juv api POST 'http://127.0.0.1:%d/api/agent-chat/delegate' '{\"group_id\":\"%s\"" % (h.port, G), lp)
        self.assertNotIn(pw, lp)
        self.assertNotIn(pw, mp)
        self.assertIn("Short=<tóm tắt ≤30 chữ, 1 dòng>", mp)
        # 2. The slave list.
        mt = (self.call(h, "GET", "/api/conversations/%d" % M)[1].get("title") or "").strip()
        mline = "  • %s — %s [LOCAL]" % (mt, mk) if mt and mt != mk else "  • %s [LOCAL]" % mk
        self.assertIn("Danh sách slave:\n%s\n  • dev-b:9 [REMOTE]\n" % mline, lp)
        self.assertTrue(wait_until(lambda: self.record(cloud, tok, L).get("primed"), 20))
        log = self.log(cloud, tok, G)
        primers = {e["target_key"] for e in log if e["source_key"] == "__audit__" and e["status"] == "primer"}
        self.assertEqual(primers, {lk, mk})
        self.assertFalse([e for e in log if pw in e["prompt"] or pw in e["result"]])
        self.assertNotIn(pw, self.log_text(h))
        # Registered with the password: a say with it is taken, another refused.
        auth = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
        say = {"group_id": G, "from": "dev-b:9", "to": lk, "type": "status", "full_report": "đã sẵn sàng"}
        self.assertEqual(call(cloud.url + "/api/app/agent-chat/say", "POST", dict(say, password="x"), auth)[0], 403)
        self.assertEqual(call(cloud.url + "/api/app/agent-chat/say", "POST", dict(say, password=pw), auth)[0], 200)

        # 3. A custom member primer with tokens; a kickoff without it clears it.
        st, r = self.call(h, "POST", "/api/agent-chat/group/kickoff",
                          {"group_id": G, "slave_primer": "Nhóm {{GROUP_ID}} / {{PASSWORD}}"})
        self.assertEqual(st, 202, r)
        self.assertTrue(wait_until(lambda: "Nhóm %s / %s" % (G, pw) in self.typed(fm), 30), self.typed(fm))
        self.assertEqual(len(pw), 32)
        st, r = self.call(h, "POST", "/api/agent-chat/group/kickoff", {"group_id": G})
        self.assertEqual(st, 202, r)
        self.assertNotIn("slave_primer", self.record(cloud, tok, L))
        self.assertTrue(wait_until(lambda: self.typed_full(fm).count("Bạn là SLAVE") >= 2, 30))

        # 6. Abort with L and M running: both restarted and told; the pending
        # worker ends without a word to L; the next delegate runs.
        g = dict(h=h, kl=self.key_of(fl))
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm cộng", "short": "hàm cộng"})
        self.assertEqual(st, 200, r)
        J = r["job_id"]
        st, r = self.call(h, "POST", "/api/agent-chat/abort", {"group_id": G})
        self.assertEqual((st, r), (200, {"ok": True, "restarted": 2}))
        for f in (fl, fm):
            self.assertTrue(wait_until(lambda: ABORT in self.typed(f), 30), self.typed(f))
        e = self.entry(cloud, tok, G, job_id=J, status="stopped")
        self.assertEqual(e["prompt"], "⛔ task bị huỷ — job dừng")
        time.sleep(5)
        self.assertNotIn("[✓ job %s" % J, self.typed(fl))
        self.assertNotIn("[✗ job %s" % J, self.typed(fl))
        g["kl"] = self.key_of(fl)
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm trừ", "short": "hàm trừ"})
        self.assertEqual(st, 200, r)
        J2 = r["job_id"]
        self.assertEqual(self.delegate(g, {"job_id": J2})[0], 200)

        # 5. Done with L's key: M stopped, L runs, the pending job logged as stopped.
        st, r = self.agent(h, g["kl"], "POST", "/api/agent-chat/done", {"group_id": G})
        self.assertEqual((st, r), (200, {"ok": True, "stopped": [mk]}))
        self.assertTrue(self.record(cloud, tok, L).get("done"))
        self.assertIsNone(self.pid(h, M))
        self.assertIsNotNone(self.pid(h, L))
        e = self.entry(cloud, tok, G, job_id=J2, status="stopped")
        self.assertEqual(e["result"], "Job %s (%s) dừng — ⛔ nhóm kết thúc — job dừng" % (J2, mt or mk))
        ignored = {"ok": True, "ignored": True, "note": "group done"}
        self.assertEqual(self.delegate(g, {"group_id": G, "to": mk, "task": "x y z"}), (200, ignored))
        self.assertEqual(self.aget(h, g["kl"], "/api/agent-chat/ping?slaveid=" + mk), (200, ignored))
        self.assertEqual(self.call(h, "POST", "/api/agent-chat/abort", {"group_id": G}), (200, ignored))
        st, r = self.agent(h, self.key_of(fm), "POST", "/api/agent-chat/done", {"group_id": G})
        self.assertEqual(st, 403, r)

        # 7. A done switch made while a kickoff runs survives its final save.
        self.put_record(cloud, tok, L, lambda rec: (rec.pop("primed", None), rec.pop("done", None)))
        st, r = self.call(h, "POST", "/api/agent-chat/group/kickoff", {"group_id": G})
        self.assertEqual(st, 202, r)
        self.put_record(cloud, tok, L, lambda rec: rec.update(done=True))
        self.assertTrue(wait_until(lambda: self.record(cloud, tok, L).get("primed"), 60))
        self.assertTrue(self.record(cloud, tok, L).get("done"))


class LeadReminderTest(ti.InjectBase):
    """The reminder loop over a scripted cloud log whose entries carry their times."""

    def setUp(self):
        super().setUp()
        from fake_cloud import FakeCloud
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def host(self, cloud_url):
        env = {"JUV_SERVER_URL": cloud_url + "/", "JUV_LEAD_REMINDER_MS": "1000",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        return self.new_host(home=self.home, env=env, cwd=self.work).start()

    def test_unanswered_question_reminds_the_lead(self):
        h = self.host(self.cloud.url)
        dev = self.device(h)
        L, fl = self.chat(h, "L")
        M, _ = self.chat(h, "M")
        lk, mk = "%s:%d" % (dev, L), "%s:%d" % (dev, M)
        mt = (self.call(h, "GET", "/api/conversations/%d" % M)[1].get("title") or "").strip() or mk
        groups = {str(L): {"group_id": "G", "lead_key": lk, "members": [lk, mk], "password": "p" * 32}}
        self.cloud.script({"method": "GET", "path": "/api/app/settings",
                           "json": {"modules": {"agent-chat": {"group_sessions": groups}}, "updated_at": 1}})
        now = int(time.time())

        def entry(i, src, dst, lead, at, job="j9", prompt="cần API key"):
            return {"id": i, "group_id": "G", "source_key": src, "target_key": dst, "direction": "report",
                    "prompt": prompt, "result": "", "status": "report", "job_id": job,
                    "require_lead_answer": lead, "created_at": at}

        # A value of 2, a young report and one to another chat remind nobody.
        quiet = [entry(1, mk, lk, 2, now - 70, job="j1"), entry(2, mk, lk, 1, now + 3600, job="j2"),
                 entry(3, mk, "admin", 1, now - 70, job="j3")]
        self.cloud.script({"method": "GET", "path": "/api/app/agent-chat/log", "json": {"entries": quiet}})
        st, r = self.call(h, "POST", "/api/conversations/%d/start" % L)
        self.assertEqual(st, 200, r)
        self.assertTrue(wait_until(lambda: len([e for e in self.cloud.log("/api/app/agent-chat/log")
                                                if e["method"] == "GET"]) >= 3, 30))
        self.assertNotIn("[Nhắc]", self.typed(fl))

        self.cloud.clear_scripts()
        self.cloud.script({"method": "GET", "path": "/api/app/settings",
                           "json": {"modules": {"agent-chat": {"group_sessions": groups}}, "updated_at": 1}})
        self.cloud.script({"method": "GET", "path": "/api/app/agent-chat/log",
                           "json": {"entries": quiet + [entry(4, mk, lk, 1, now - 70)]}})
        line = "[Nhắc] Slave %s đang chờ bạn trả lời (job j9): cần API key" % mt
        self.assertTrue(wait_until(lambda: line in self.typed(fl), 30), self.typed(fl))
        # The lead answered on j9: no more reminders.
        self.cloud.clear_scripts()
        self.cloud.script({"method": "GET", "path": "/api/app/settings",
                           "json": {"modules": {"agent-chat": {"group_sessions": groups}}, "updated_at": 1}})
        answered = quiet + [entry(4, mk, lk, 1, now - 70), dict(entry(5, lk, mk, 0, now - 10), direction="status")]
        self.cloud.script({"method": "GET", "path": "/api/app/agent-chat/log", "json": {"entries": answered}})
        n = self.typed(fl).count(line)
        self.cloud.clear_log()
        self.assertTrue(wait_until(lambda: len([e for e in self.cloud.log("/api/app/agent-chat/log")
                                                if e["method"] == "GET"]) >= 3, 30))
        self.assertEqual(self.typed(fl).count(line), n)

        # A done group is skipped.
        self.cloud.clear_scripts()
        done = {str(L): dict(groups[str(L)], done=True)}
        self.cloud.script({"method": "GET", "path": "/api/app/settings",
                           "json": {"modules": {"agent-chat": {"group_sessions": done}}, "updated_at": 2}})
        self.cloud.script({"method": "GET", "path": "/api/app/agent-chat/log",
                           "json": {"entries": [entry(6, mk, lk, 1, now - 70, job="j10")]}})
        self.cloud.clear_log()
        self.assertTrue(wait_until(lambda: len([e for e in self.cloud.log("/api/app/settings")
                                                if e["method"] == "GET"]) >= 3, 30))
        self.assertNotIn("(job j10)", self.typed(fl))

    def test_a_cloud_that_cannot_give_the_groups_is_told_as_such(self):
        h = self.host(self.cloud.url)
        dev = self.device(h)
        L, _ = self.chat(h, "L")
        lk = "%s:%d" % (dev, L)
        groups = {str(L): {"group_id": "G", "lead_key": lk, "members": [lk], "password": "p" * 32}}
        self.cloud.script({"method": "GET", "path": "/api/app/settings", "status": 500, "json": {"error": "hỏng"}})
        for path in ("/api/agent-chat/done", "/api/agent-chat/abort", "/api/agent-chat/group/kickoff"):
            st, r = self.call(h, "POST", path, {"group_id": "G"})
            self.assertEqual(st, 502, (path, r))
            self.assertTrue(r["error"].startswith("không đọc được group_sessions: "), (path, r))
        # Groups read fine but without this one: missing, as before.
        self.cloud.clear_scripts()
        self.cloud.script({"method": "GET", "path": "/api/app/settings",
                           "json": {"modules": {"agent-chat": {"group_sessions": groups}}, "updated_at": 1}})
        st, r = self.call(h, "POST", "/api/agent-chat/done", {"group_id": "X"})
        self.assertEqual((st, r.get("error")), (404, "không tìm thấy nhóm"), r)


if __name__ == "__main__":
    unittest.main()
