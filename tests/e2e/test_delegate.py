"""Black-box tests of group delegation against juv-cloud: the lead hands a
job to a member, the member's report file (written here as a member would)
comes back to the lead as one line, a stopped member, a silent one nudged
until its job times out, a member on another machine reporting through the
cloud log, the hard restart of a ping, and the refusals."""

import json
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

from hostfix import wait_until
import test_groups as tg
from test_local_cloud import Cloud, call

JOB = re.compile(r"^job-\d+-[0-9a-f]{12}$")


class DelegateTest(tg.GroupsTest):
    # The group tests of the base class run in their own file.
    test_round_trip = None
    test_group_create_say_send_and_marks = None

    def aget(self, h, key, path):
        st, _, raw = h.request("GET", path, {"X-JUV-Conv-Key": key}, timeout=90)
        return st, json.loads(raw)

    def typed_full(self, folder):
        """What the agent got, with a prompt moved to a file read back in."""
        text = self.typed(folder)
        def expand(m):
            try:
                with open(m.group(1), encoding="utf-8") as f:
                    return f.read()
            except OSError:
                return m.group(0)
        return re.sub(r"— Đọc prompt đầy đủ tại: (\S+)", expand, text)

    def log(self, cloud, tok, G):
        return self.cloud_get(cloud, tok, "/api/app/agent-chat/log?limit=200&group_id=" + G)["entries"]

    def entry(self, cloud, tok, G, **want):
        def find():
            for e in self.log(cloud, tok, G):
                if all(e.get(k) == v for k, v in want.items()):
                    return e
            return None
        e = wait_until(find, 20, 0.3)
        self.assertIsNotNone(e, "no entry %r in %r" % (want, self.log(cloud, tok, G)))
        return e

    def pid(self, h, conv):
        st, r = self.call(h, "GET", "/api/conversations/%d/stats" % conv)
        self.assertEqual(st, 200, r)
        return r.get("pid") if r.get("running") else None

    def title(self, h, conv):
        st, c = self.call(h, "GET", "/api/conversations/%d" % conv)
        self.assertEqual(st, 200, c)
        label = (c.get("title") or "").strip()
        return label or "dev-a:%d" % conv

    def setup_group(self, env=None):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        with open(os.path.join(self.cfg, "device_id"), "w") as f:
            f.write("dev-a")
        base = {"JUV_SERVER_URL": cloud.url + "/",
                "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        base.update(env or {})
        h = self.new_host(home=self.home, env=base, cwd=self.work).start()
        tok = self.sign_in(h, cloud)
        L, fl = self.chat(h, "L")
        M, fm = self.chat(h, "M")
        # Both agents start side by side: each start waits for the agent to settle.
        ts = [threading.Thread(target=self.start_chats, args=(h, c)) for c in (L, M)]
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        kl, km = self.key_of(fl), self.key_of(fm)
        lk, mk = "dev-a:%d" % L, "dev-a:%d" % M
        st, r = self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": lk, "members": [mk, "dev-b:9"]})
        self.assertEqual(st, 201, r)
        return dict(cloud=cloud, h=h, tok=tok, L=L, M=M, fl=fl, fm=fm, kl=kl, km=km, lk=lk, mk=mk, G=r["group_id"])

    def delegate(self, g, body, key=None):
        # A stopped member is started first, which takes its warm-up.
        st, _, raw = g["h"].request("POST", "/api/agent-chat/delegate",
                                    {"X-JUV-Conv-Key": key or g["kl"], "Content-Type": "application/json"},
                                    json.dumps(body).encode(), timeout=90)
        return st, json.loads(raw)

    def test_report_file_stop_remote_ping_and_refusals(self):
        g = self.setup_group()
        h, cloud, tok, G, lk, mk = g["h"], g["cloud"], g["tok"], g["G"], g["lk"], g["mk"]
        fl, fm = g["fl"], g["fm"]
        mtitle = self.title(h, g["M"])

        # 1. A job for M: answered at once, typed into M with the report file and its template.
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm cộng", "short": "hàm cộng"})
        self.assertEqual(st, 200, r)
        J = r["job_id"]
        self.assertRegex(J, JOB)
        self.assertEqual(r, {"ok": True, "job_id": J, "accepted": True})
        self.assertTrue(wait_until(lambda: "[Việc từ lead — job %s] viết hàm cộng" % J in self.typed_full(fm)
                                   and "\nEnd" in self.typed_full(fm), 20), self.typed_full(fm))
        got = self.typed_full(fm)
        self.assertIn(".juv-report-%s.txt" % J, got)
        self.assertIn("Groupid=%s\n[~~]\nTaskid=%s\n[~~]\nShort=<tóm tắt ≤30 chữ, 1 dòng>" % (G, J), got)
        task = self.entry(cloud, tok, G, job_id=J, direction="task")
        self.assertEqual((task["source_key"], task["target_key"], task["prompt"], task["result"], task["status"]),
                         (lk, mk, "hàm cộng", "viết hàm cộng", "task"))
        st, r = self.delegate(g, {"job_id": J})
        self.assertEqual((st, r), (200, {"ok": True, "job_id": J, "accepted": True,
                                         "note": "Job đang chạy nền — kết quả tự về terminal lead, không cần poll lại."}))

        # 2. M writes its report file: taken, logged, removed, and one line reaches L.
        report = os.path.join(fm, ".juv-report-%s.txt" % J)
        with open(report, "w", encoding="utf-8") as f:
            f.write("Groupid=%s\n[~~]\nTaskid=%s\n[~~]\nShort=xong hàm\n[~~]\nFull=Đã viết hàm cộng hai số\n[~~]\nEnd" % (G, J))
        self.assertTrue(wait_until(lambda: not os.path.exists(report), 10))
        rep = self.entry(cloud, tok, G, job_id=J, direction="report")
        self.assertEqual((rep["source_key"], rep["target_key"], rep["prompt"], rep["result"], rep["status"]),
                         (mk, lk, "xong hàm", "Đã viết hàm cộng hai số", "report"))
        line = "[✓ job %s · %s] xong hàm (full: /result job %s)" % (J, mtitle, J)
        self.assertTrue(wait_until(lambda: line in self.typed(fl), 20), self.typed(fl))
        self.assertTrue(wait_until(lambda: self.delegate(g, {"job_id": J}) == (404, {"error": "không tìm thấy job"}), 10))
        st, r = self.aget(h, g["kl"], "/api/agent-chat/result?group_id=%s&job_id=%s" % (G, J))
        self.assertEqual(st, 200, r)
        self.assertEqual((r["ok"], r["job_id"], r["full_report"], r["short_report"], r["from_key"], r["from"]),
                         (True, J, "Đã viết hàm cộng hai số", "xong hàm", mk, mtitle))
        st, r = self.call(h, "POST", "/api/agent-chat/result", {"group_id": G, "job_id": J})
        self.assertEqual((st, r["full_report"]), (200, "Đã viết hàm cộng hai số"))

        # 3. A member stopped before it reports.
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm trừ", "short": "hàm trừ"})
        self.assertEqual(st, 200, r)
        J2 = r["job_id"]
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % g["M"], {})[0], 200)
        line = "[✗ job %s · %s] slave đã dừng — giao lại nếu cần." % (J2, mtitle)
        self.assertTrue(wait_until(lambda: line in self.typed(fl), 20), self.typed(fl))
        e = self.entry(cloud, tok, G, job_id=J2, status="stopped")
        self.assertEqual((e["prompt"], e["source_key"], e["target_key"], e["direction"]),
                         ("⛔ slave dừng — chưa báo cáo", mk, lk, "report"))

        # 5. A member on another machine: the task goes through the cloud's say
        # with the password, its report comes from the cloud log. The group is
        # known to the cloud as a kickoff would leave it.
        auth = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
        pw = self.cloud_get(cloud, tok, "/api/app/settings")["modules"]["agent-chat"]["group_sessions"][str(g["L"])]["password"]
        st, _, _ = call(cloud.url + "/api/app/agent-chat/group-register", "POST",
                        {"group_id": G, "members": [lk, mk, "dev-b:9"], "lead_key": lk, "password": pw}, auth)
        self.assertEqual(st, 200)
        st, r = self.delegate(g, {"group_id": G, "to": "dev-b:9", "task": "dịch tài liệu", "short": "dịch"})
        self.assertEqual(st, 200, r)
        J5 = r["job_id"]
        say = self.entry(cloud, tok, G, direction="task", status="say", target_key="dev-b:9")
        self.assertEqual(say["source_key"], lk)
        self.assertIn("[Việc từ lead — job %s] dịch tài liệu" % J5, say["prompt"])
        self.assertNotIn(pw, say["prompt"])
        st, _, _ = call(cloud.url + "/api/app/agent-chat/log", "POST",
                        {"group_id": G, "source_key": "dev-b:9", "target_key": lk, "direction": "report",
                         "prompt": "đã dịch", "result": "Đã dịch xong ba chương tài liệu", "status": "report",
                         "job_id": J5}, auth)
        self.assertEqual(st, 200)
        self.assertTrue(wait_until(lambda: re.search(r"\[✓ job %s · [^\]]*\] đã dịch \(full: /result job %s\)"
                                                     % (J5, J5), self.typed(fl)), 20), self.typed(fl))

        # 6. Ping: only local members; a local one is restarted and asked again.
        st, r = self.aget(h, g["kl"], "/api/agent-chat/ping?slaveid=dev-b:9")
        self.assertEqual((st, r), (400, {"error": "ping chỉ hỗ trợ slave local"}))
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm nhân", "short": "hàm nhân"})
        self.assertEqual(st, 200, r)
        J4 = r["job_id"]
        old = wait_until(lambda: self.pid(h, g["M"]), 20)
        self.assertIsNotNone(old)
        st, r = self.aget(h, self.key_of(fm), "/api/agent-chat/ping?slaveid=" + mk)
        self.assertEqual((st, r), (403, {"error": "nguồn gọi không được phép"}))
        st, r = self.aget(h, g["kl"], "/api/agent-chat/ping?slaveid=" + mk)
        self.assertEqual((st, r), (200, {"ok": True, "restarted": True, "job_id": J4}))
        new = self.pid(h, g["M"])
        self.assertIsNotNone(new)
        self.assertNotEqual(old, new)
        self.assertTrue(wait_until(lambda: "Xong chưa? (job %s) — tiếp tục và báo cáo khi xong." % J4 in self.typed(fm),
                                   20), self.typed(fm))
        e = self.entry(cloud, tok, G, direction="ping", status="ping")
        self.assertEqual((e["source_key"], e["target_key"], e["prompt"], e.get("job_id")), (lk, mk, "Xong chưa?", J4))

        # 8. No report yet for a pending job.
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm chia", "short": "hàm chia"})
        self.assertEqual(st, 200, r)
        J6 = r["job_id"]
        st, r = self.aget(h, g["kl"], "/api/agent-chat/result?group_id=%s&job_id=%s" % (G, J6))
        self.assertEqual((st, r), (200, {"ok": False, "error": "chưa có report cho job_id"}))

        # 7. A report whose Full is trivial stays; a link to a file outside is
        # neither read nor removed. A good file afterwards shows the worker kept polling.
        report = os.path.join(fm, ".juv-report-%s.txt" % J6)
        with open(report, "w", encoding="utf-8") as f:
            f.write("Groupid=%s\n[~~]\nTaskid=%s\n[~~]\nShort=xong\n[~~]\nFull=done\n[~~]\nEnd" % (G, J6))
        time.sleep(5)
        self.assertTrue(os.path.exists(report))
        os.remove(report)
        outside = os.path.join(self.home, "outside.txt")
        good = "Groupid=%s\n[~~]\nTaskid=%s\n[~~]\nShort=chia xong\n[~~]\nFull=Đã viết hàm chia hai số\n[~~]\nEnd" % (G, J6)
        with open(outside, "w", encoding="utf-8") as f:
            f.write(good)
        os.symlink(outside, report)
        time.sleep(5)
        self.assertTrue(os.path.islink(report))
        with open(outside, encoding="utf-8") as f:
            self.assertEqual(f.read(), good)
        self.assertNotIn("[✓ job %s" % J6, self.typed(fl))
        os.remove(report)
        with open(report, "w", encoding="utf-8") as f:
            f.write(good)
        self.assertTrue(wait_until(lambda: "[✓ job %s · %s] chia xong" % (J6, mtitle) in self.typed(fl), 20),
                        self.typed(fl))

        # 8. Refusals.
        body = {"group_id": G, "to": mk, "task": "x y z", "short": "x"}
        st, r = self.delegate(g, body, key=self.key_of(fm))
        self.assertEqual((st, r), (403, {"error": "nguồn gọi không được phép"}))
        st, r = self.delegate(g, dict(body, to="dev-a:99999"))
        self.assertEqual((st, r), (400, {"error": "to không thuộc nhóm"}))
        st, _, _ = h.request("POST", "/api/agent-chat/delegate", {"Content-Type": "application/json"},
                             json.dumps(body).encode())
        self.assertEqual(st, 403)

        # 5. Without a group password a remote member cannot be reached; the task entry stays.
        doc = self.cloud_get(cloud, tok, "/api/app/settings")
        doc["modules"]["agent-chat"]["group_sessions"][str(g["L"])].pop("password")
        doc["base_version"] = doc.pop("updated_at")
        st, _, body = call(cloud.url + "/api/app/settings", "PUT", doc, auth)
        self.assertEqual(st, 200, body)
        st, r = self.delegate(g, {"group_id": G, "to": "dev-b:9", "task": "việc xa", "short": "việc xa không mật khẩu"})
        self.assertEqual((st, r), (400, {"error": "nhóm thiếu password cho remote"}))
        self.entry(cloud, tok, G, direction="task", prompt="việc xa không mật khẩu", target_key="dev-b:9")

        # Result without a login.
        self.assertEqual(self.call(h, "POST", "/api/logout", {})[0], 200)
        st, r = self.aget(h, g["kl"], "/api/agent-chat/result?group_id=%s&job_id=%s" % (G, J))
        self.assertEqual((st, r), (401, {"error": "cần đăng nhập"}))

    def test_silent_member_is_nudged_until_its_job_times_out(self):
        g = self.setup_group({"JUV_DELEGATE_LIMIT_MS": "7000", "JUV_DELEGATE_NUDGE_MS": "2000"})
        h, cloud, tok, G, mk = g["h"], g["cloud"], g["tok"], g["G"], g["mk"]
        st, r = self.delegate(g, {"group_id": G, "to": mk, "task": "viết hàm mũ", "short": "hàm mũ"})
        self.assertEqual(st, 200, r)
        J3 = r["job_id"]
        nudge = ("Xong chưa? Slave nào TREO thì restart nó: GET http://127.0.0.1:%d/api/agent-chat/ping?slaveid=%s. "
                 "Đừng chờ vô hạn — restart hoặc giao con khác." % (h.port, mk))
        end = "[⏳ job %s] quá 20' chưa có kết quả." % J3
        self.assertTrue(wait_until(lambda: end in self.typed(g["fl"]), 30),
                        self.typed(g["fl"]))
        before = self.typed(g["fl"]).split(end)[0]
        self.assertGreaterEqual(before.count(nudge), 2, before)
        e = self.entry(cloud, tok, G, job_id=J3, status="timeout")
        self.assertEqual((e["prompt"], e["source_key"], e["direction"]), ("⏳ quá hạn — chưa có kết quả", mk, "report"))
        self.entry(cloud, tok, G, direction="nudge", status="nudge")


if __name__ == "__main__":
    unittest.main()
