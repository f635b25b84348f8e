"""The leader-rights gate against the real host: three stand-in agents of
one project in real ptys, the team's job board scripted in the fake cloud.
The Leader manages its members, an outsider is refused with the text that
tells it whom to ask; a failing cloud fails open except for delete and
session rebind; one board fetch per project at a time; the board file
answers after a restart; a change through the cloud proxy is fetched at once."""

import concurrent.futures
import json
import os
import shutil
import stat
import tempfile
import time

from hostfix import JUV_BIN, wait_until
from test_local_cloud import Cloud
import test_inject
from test_tasks import TaskBase

TITLE = "Sửa lỗi đăng nhập của trang chủ"


class TeamBase(TaskBase):
    def team(self, h):
        """Project P with a Leader, an outsider and a coder, all running: their ids and keys."""
        st, p = self.call(h, "POST", "/api/projects", {"name": "P"})
        self.assertEqual(st, 200, p)
        self.pid = p["id"]
        ids = []
        for _ in range(3):
            st, c = self.call(h, "POST", "/api/conversations", {"project_id": self.pid, "agent_id": "claude"})
            self.assertEqual(st, 200, c)
            ids.append(c["id"])
        keys = [self.start_chat(h, cid) for cid in ids]
        return ids, keys

    def start_chat(self, h, cid):
        p = os.path.join(self.home, "standin", "%d.key" % cid)
        if os.path.exists(p):
            os.remove(p)
        st, r = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 200, r)
        self.assertTrue(wait_until(lambda: os.path.exists(p), 15), "the stand-in never started")
        with open(p) as f:
            return f.read().strip()



class TeamGateTest(TeamBase):
    def setUp(self):
        super().setUp()
        from fake_cloud import FakeCloud
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()
        self.J = os.path.realpath(JUV_BIN)

    def board(self, vai, state="dang", **spec):
        job = {"slug": "s1", "ten": TITLE, "hien_trang": state, "vai": vai, "log_cuoi": {"id": 3}}
        self.cloud.script(dict({"method": "GET", "path": "/api/app/juvcode", "json": {"viec": [job]}}, **spec))

    def change_board(self, h, vai, state="dang"):
        """A new board through the cloud proxy, as the board commands write it: forgotten at once."""
        # The cloud holds the new board once the write is answered: the code
        # watch reads it again at once.
        self.cloud.clear_scripts()
        self.cloud.script({"method": "PUT", "path": "/api/app/juvcode", "json": {"ok": True}})
        self.board(vai, state)
        st, r = self.call(h, "PUT", "/api/cloud/juvcode?project=%d" % self.pid, {"viec": []})
        self.assertEqual(st, 200, r)

    def fetches(self):
        return [e for e in self.cloud.log("/api/app/juvcode") if e["method"] == "GET"]

    def test_leader_manages_members_and_outsiders_are_told_whom_to_ask(self):
        h = self.host(self.cloud.url)
        (L, M, C), (kl, km, kc) = self.team(h)
        self.board({"dp": L, "c": C})
        cmd = '%s chat %d --title "Sửa lỗi đăng nhập của" "<lời nhắn>"; cần đội riêng thì tạo chat mới bằng juv code' % (
            self.J, L)

        # Putting text into a member: its team mates and its Leader only.
        st, r = self.as_agent(h, km, "POST", "/api/conversations/%d/inject" % C, {"text": "xin chào"})
        self.assertEqual((st, r["code"], r["error"]), (403, "chat_thuoc_doi", "chat %d thuộc việc 's1' của Leader %d — "
                                                       "muốn nhờ thì nhắn Leader: %s" % (C, L, cmd)))
        self.assertEqual(self.as_agent(h, kl, "POST", "/api/conversations/%d/inject" % C, {"text": "từ leader"})[0], 200)
        self.assertTrue(wait_until(lambda: "từ leader" in self.typed_conv(C), 10), self.typed_conv(C))
        self.assertEqual(self.as_agent(h, kc, "POST", "/api/conversations/%d/inject" % L, {"text": "gửi leader"})[0],
                         200)
        self.assertEqual(self.as_agent(h, km, "POST", "/api/conversations/%d/inject" % L, {"text": "ai cũng được"})[0],
                         200)
        self.assertEqual(self.as_agent(h, km, "POST", "/api/conversations/%d/keys" % C, {"keys": ["Enter"]})[0], 403)
        self.assertEqual(self.as_agent(h, kl, "POST", "/api/conversations/%d/keys" % C, {"keys": ["Enter"]})[0], 200)

        # Managing a member: its Leader only; every built row refuses the outsider.
        for method, path, body in (("PUT", "", {"title": "tên mới"}), ("PUT", "", {"model_tier": "pro"}),
                                   ("PUT", "", {"session_id": "5f0c9d1e-0000-4000-8000-000000000001"}),
                                   ("POST", "/start", {"phien_moi": True}), ("DELETE", "", None)):
            st, r = self.as_agent(h, km, method, "/api/conversations/%d%s" % (C, path), body)
            self.assertEqual((st, r.get("code"), r.get("leader"), r.get("slug")), (403, "chat_thuoc_doi", L, "s1"),
                             (method, path, body, r))
        st, r = self.as_agent(h, kl, "PUT", "/api/conversations/%d" % C, {"title": "tên mới"})
        self.assertEqual(st, 200, r)

        st, r = self.as_agent(h, km, "POST", "/api/conversations/%d/stop" % C)
        self.assertEqual((st, r), (403, {
            "ok": False, "code": "chat_thuoc_doi",
            "error": "chat %d thuộc việc 's1' của Leader %d — chỉ Leader %d (hoặc người dùng trên giao diện JUV) được "
                     "dừng chat này; muốn nhờ thì nhắn Leader: %s" % (C, L, L, cmd),
            "leader": L, "slug": "s1", "dich": C}))
        self.assertIn("quyen-doi: CHẶN dung bên=%d dích=%d việc=s1 (chat_thuoc_doi)" % (M, C), self.log_text(h))
        self.assertEqual(self.as_agent(h, kl, "POST", "/api/conversations/%d/stop" % C)[0], 200)
        self.start_chat(h, C)
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % C)[0], 200)
        # One board read served all of the above.
        self.assertEqual(len(self.fetches()), 1)

        # A job without a Leader: only the UI manages its chats.
        self.change_board(h, {"c": C})
        st, r = self.as_agent(h, kl, "POST", "/api/conversations/%d/stop" % C)
        self.assertEqual((st, r["error"], r["leader"]), (403, "chat %d thuộc việc 's1' chưa có Leader — hành động "
                                                         "'dừng' chỉ làm được trên giao diện JUV: nhờ cô/người dùng" % C,
                                                         0))
        self.assertEqual(len(self.fetches()), 2)  # forgotten by the change, fetched again at once
        # Ended jobs restrict nothing.
        for state in ("xong", "cu"):
            self.change_board(h, {"dp": L, "c": C}, state)
            st, r = self.as_agent(h, km, "PUT", "/api/conversations/%d" % C, {"title": "tên " + state})
            self.assertEqual(st, 200, (state, r))

    def test_cloud_failures_fail_open_but_for_delete_and_rebind(self):
        h = self.host(self.cloud.url)
        (L, M, C), (kl, km, kc) = self.team(h)
        self.cloud.script({"method": "GET", "path": "/api/app/juvcode", "status": 503, "json": {"error": "bận"}})
        st, r = self.as_agent(h, kl, "DELETE", "/api/conversations/%d" % C)
        self.assertEqual((st, r), (403, {
            "ok": False, "code": "khong_kiem_duoc",
            "error": "không kiểm được bảng việc của đội (cloud lỗi) — thử lại sau ít phút, hoặc làm trên giao diện JUV",
            "leader": 0, "slug": "", "dich": C}))
        st, r = self.as_agent(h, km, "PUT", "/api/conversations/%d" % C,
                              {"session_id": "5f0c9d1e-0000-4000-8000-000000000002"})
        self.assertEqual((st, r["code"]), (403, "khong_kiem_duoc"))
        self.assertEqual(self.as_agent(h, kl, "POST", "/api/conversations/%d/stop" % C)[0], 200)
        self.assertTrue(wait_until(lambda: "quyen-doi: cloud lỗi, fail-open dung dích=%d: không có bảng việc (đã 1 lần)"
                                   % C in self.log_text(h), 5), self.log_text(h)[-2000:])
        # The rest after a failure: no further call for 30 s.
        self.assertEqual(self.as_agent(h, km, "PUT", "/api/conversations/%d" % C, {"title": "x"})[0], 200)
        self.assertEqual(len(self.fetches()), 1)

    def test_one_fetch_at_a_time_with_a_deadline(self):
        h = self.host(self.cloud.url)
        (L, M, C), (kl, km, kc) = self.team(h)
        # Far slower than the gate's 3 s deadline, so that a wait for the reply shows.
        self.board({"dp": L, "c": C}, delay=6)

        # Keys cost nothing after the gate and call no cloud, so their time is the gate's.
        def keys(i):
            t = time.time()
            st, r = self.as_agent(h, km, "POST", "/api/conversations/%d/keys" % C, {"keys": ["text:%d" % i]})
            return st, time.time() - t

        with concurrent.futures.ThreadPoolExecutor(10) as ex:
            got = list(ex.map(keys, range(10)))
        # The slow board is given up after 3 s: the keys go in (fail-open), none waited for the 6 s reply.
        self.assertEqual([st for st, _ in got], [200] * 10, got)
        self.assertTrue(all(2.5 < d < 5 for _, d in got), got)
        self.assertEqual(len(self.fetches()), 1)
        time.sleep(1.5)
        self.assertEqual(self.as_agent(h, km, "POST", "/api/conversations/%d/stop" % C)[0], 200)
        self.assertEqual(len(self.fetches()), 1)

    def test_board_file_answers_after_a_restart(self):
        h = self.host(self.cloud.url)
        (L, M, C), (kl, km, kc) = self.team(h)
        self.board({"dp": L, "c": C})
        self.assertEqual(self.as_agent(h, km, "POST", "/api/conversations/%d/stop" % C)[0], 403)
        p = os.path.join(self.cfg, "quyen-doi-cache.json")
        self.assertEqual(stat.S_IMODE(os.stat(p).st_mode), 0o600)
        with open(p) as f:
            saved = json.load(f)
        self.assertEqual(list(saved), [str(self.pid)])
        entry = saved[str(self.pid)]
        self.assertEqual((entry["quen"], entry["viec"][0]["slug"], entry["viec"][0]["vai"]),
                         (False, "s1", {"c": C, "dp": L}))
        self.assertRegex(entry["at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z$")
        self.assertFalse(os.path.exists(p + ".tmp"))

        h.stop()
        self.cloud.clear_scripts()
        self.cloud.script({"method": "GET", "path": "/api/app/juvcode", "status": 503, "json": {"error": "bận"}})
        h = self.host(self.cloud.url)
        km = self.start_chat(h, M)
        st, r = self.as_agent(h, km, "POST", "/api/conversations/%d/stop" % C)
        self.assertEqual((st, r["code"], r["leader"]), (403, "chat_thuoc_doi", L), r)


class TeamGateLocalCloudTest(TeamBase):
    """juv-cloud keeps each project's board: written through the proxy, read by the gate."""

    def test_board_round_trip(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        h = self.host(cloud.url)
        test_inject.ShareChatLocalCloudTest.sign_in(self, h, cloud)
        (L, M, C), (kl, km, kc) = self.team(h)
        jobs = [{"slug": "s1", "ten": TITLE, "hien_trang": "dang", "vai": {"dp": L, "c": C}, "log_cuoi": {"id": 3}},
                {"slug": "s0", "ten": "cũ", "hien_trang": "xong", "vai": {"dp": C, "c": M}, "log_cuoi": {"id": 1}}]
        st, r = self.call(h, "PUT", "/api/cloud/juvcode?project=%d" % self.pid, {"viec": jobs})
        self.assertEqual(st, 200, r)
        self.assertEqual(self.call(h, "GET", "/api/cloud/juvcode?project=%d" % self.pid)[1], {"viec": jobs[:1]})
        self.assertEqual(self.call(h, "GET", "/api/cloud/juvcode?xong=tat_ca&project=%d" % self.pid)[1],
                         {"viec": jobs})
        self.assertEqual(self.call(h, "GET", "/api/cloud/juvcode?project=%d" % (self.pid + 100))[1], {"viec": []})
        self.assertEqual(self.call(h, "PUT", "/api/cloud/juvcode?project=%d" % self.pid, {"viec": [1]})[0], 400)
        st, r = self.as_agent(h, km, "POST", "/api/conversations/%d/stop" % C)
        self.assertEqual((st, r["code"], r["leader"]), (403, "chat_thuoc_doi", L), r)
        self.assertEqual(self.as_agent(h, kl, "POST", "/api/conversations/%d/stop" % C)[0], 200)


if __name__ == "__main__":
    import unittest
    unittest.main()
