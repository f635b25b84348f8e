"""The code watch against the real host: a team's job board scripted in the
fake cloud, the coordinator and a member as stand-in agents in real ptys.
The show route describes the watch; the switch route turns it off into a
private file and on again; only a proven caller may switch."""

import json
import os
import re
import stat

from hostfix import wait_until
from test_teamgate import TeamBase


class CodeWatchRoutes(TeamBase):
    def setUp(self):
        super().setUp()
        from fake_cloud import FakeCloud
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def test_show_and_switch_a_jobs_watch(self):
        h = self.host(self.cloud.url)
        st, p = self.call(h, "POST", "/api/projects", {"name": "P"})
        self.assertEqual(st, 200, p)
        self.pid = p["id"]
        ids = []
        for _ in range(3):
            st, c = self.call(h, "POST", "/api/conversations", {"project_id": self.pid, "agent_id": "claude"})
            self.assertEqual(st, 200, c)
            ids.append(c["id"])
        dp, pp, cc = ids
        self.start_chat(h, dp)
        self.start_chat(h, cc)
        job = {"slug": "s1", "ten": "Việc", "hien_trang": "dang", "vai": {"dp": dp, "p": pp, "c": cc},
               "log_cuoi": {"id": 3}}
        self.cloud.script({"method": "GET", "path": "/api/app/juvcode", "json": {"viec": [job]}})

        st, r = self.call(h, "GET", "/api/code/canh/s1")
        self.assertEqual(st, 200, r)
        self.assertEqual(list(r), ["dang", "in", "ok"])
        self.assertTrue(r["dang"] and r["ok"], r)
        self.assertRegex(r["in"], r"^đang canh s1 · P %d ✗dừng · C %d (✓chạy|💤) · cảnh báo đã gửi: 0$" % (pp, cc))

        self.assertEqual(self.call(h, "POST", "/api/code/canh/s1/BAT"), (400, {"error": "act phải là bat|tat"}))
        self.assertEqual(self.call(h, "POST", "/api/code/canh/nope/tat"),
                         (404, {"error": "không thấy việc nope trong bảng của máy này"}))
        # A caller nobody can prove changes nothing.
        st, _, _ = h.request("POST", "/api/code/canh/s1/tat", {}, None, timeout=30)
        self.assertNotEqual(st, 200)
        path = os.path.join(h.config_dir, "code-canh-tat.json")
        self.assertFalse(os.path.exists(path))

        st, r = self.call(h, "POST", "/api/code/canh/s1/tat")
        self.assertEqual(st, 200, r)
        self.assertEqual(r, {"dang": False, "in": "KHÔNG canh s1 (lý do: đã tắt tay (juv code canh s1 bat để bật lại))",
                             "ok": True})
        with open(path) as f:
            self.assertEqual(json.load(f), ["%d:s1" % self.pid])
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)

        st, r = self.call(h, "POST", "/api/code/canh/s1/bat")
        self.assertEqual(st, 200, r)
        self.assertTrue(r["dang"], r)
        with open(path) as f:
            self.assertEqual(json.load(f), [])


    def test_a_member_that_dies_by_itself_is_told_to_the_coordinator_once(self):
        h = self.host(self.cloud.url)
        st, p = self.call(h, "POST", "/api/projects", {"name": "P"})
        self.assertEqual(st, 200, p)
        ids = []
        for _ in range(2):
            st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude"})
            self.assertEqual(st, 200, c)
            ids.append(c["id"])
        dp, cc = ids
        for cid in ids:
            self.start_chat(h, cid)
        job = {"slug": "s1", "ten": "Việc", "hien_trang": "dang", "vai": {"dp": dp, "c": cc}, "log_cuoi": {"id": 3}}
        self.cloud.script({"method": "GET", "path": "/api/app/juvcode", "json": {"viec": [job]}},
                          {"method": "GET", "path": "/api/app/canh/mau", "json": {"ok": True, "mau": []}})
        st, r = self.call(h, "GET", "/api/code/canh/s1")
        self.assertTrue(r["dang"], r)
        # The first tick sees the member running (and fetches the patterns).
        self.assertTrue(wait_until(lambda: self.cloud.log("/api/app/canh/mau"), 90), "no tick came")
        pid = self.standin_pid(cc)
        self.assertIsNotNone(pid)
        os.kill(pid, 9)
        want = "[canh] chat c %d đã dừng (việc s1 còn mở) — xong phần thì bỏ qua" % cc
        self.assertTrue(wait_until(lambda: want in self.typed_conv(dp), 90), self.typed_conv(dp))
        n = len(self.cloud.log("/api/app/canh/mau"))
        self.assertTrue(wait_until(lambda: len(self.cloud.log("/api/app/canh/mau")) > n, 90), "no third tick")
        self.assertEqual(self.typed_conv(dp).count(want), 1, "told once")

    def standin_pid(self, conv):
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/environ" % d, "rb") as f:
                    env = f.read().split(b"\0")
            except OSError:
                continue
            if ("JUV_CONV_ID=%d" % conv).encode() in env and ("HOME=" + self.home).encode() in env:
                with open("/proc/%s/cmdline" % d, "rb") as f:
                    if b"standin_agent" in f.read():
                        return int(d)
        return None


if __name__ == "__main__":
    import unittest
    unittest.main()
