"""Black-box tests of group chats against juv-cloud: a group of a lead and
members, the owner's say and composer lines, agents' group messages and
reports through the send endpoint, plain prompts to a chat of another
machine, and the lead and member marks of the chat lists."""

import json
import os
import re
import shutil
import stat
import tempfile
import time
import unittest

from hostfix import HostTestCase, wait_until
import test_inject as ti
from test_local_cloud import Cloud, call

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


class GroupsTest(ti.ShareChatLocalCloudTest):
    def install(self, path):
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)

    def key_of(self, folder):
        p = os.path.join(self.home, "standin", os.path.basename(folder) + ".key")
        def read():
            if not os.path.exists(p):
                return ""
            with open(p) as f:
                return f.read()
        self.assertTrue(wait_until(read, 30))
        return read()

    def agent(self, h, key, method, path, body):
        st, _, raw = h.request(method, path, {"X-JUV-Conv-Key": key, "Content-Type": "application/json"},
                               json.dumps(body).encode())
        return st, json.loads(raw)

    def cloud_get(self, cloud, tok, path):
        st, _, body = call(cloud.url + path, "GET", None, {"Authorization": "Bearer " + tok})
        self.assertEqual(st, 200, body)
        return json.loads(body)

    def start_chats(self, h, *convs):
        for c in convs:
            st, r = self.call(h, "POST", "/api/conversations/%d/inject" % c, {"text": "khởi động"})
            self.assertEqual(st, 200, r)

    def new_machine(self, cloud, device):
        """A second host of the same owner on the same cloud."""
        saved = (self.home, self.work, self.bin, self.cfg, self.claude)
        self.setUp_home()
        with open(os.path.join(self.cfg, "device_id"), "w") as f:
            f.write(device)
        h = self.host(cloud.url)
        self.sign_in(h, cloud)
        other = (self.home, self.work, self.bin, self.cfg)
        self.home, self.work, self.bin, self.cfg, self.claude = saved
        return h, other[0]

    def setUp_home(self):
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "work")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        self.claude = os.path.join(self.bin, "claude")
        self.install(self.claude)
        self.cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(self.cfg, mode=0o700)
        with open(os.path.join(self.cfg, "agents-config.json"), "w") as f:
            args = {"new_session": ["--session-id", "{{NEW_SID}}"], "resume": ["--resume", "{{SID}}"]}
            json.dump({"agents": {"claude": dict(args, path=self.claude)}}, f)

    def test_round_trip(self):
        pass  # the share-chat round trip is tested in test_inject

    def test_group_create_say_send_and_marks(self):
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
        N, _ = self.chat(h, "N")
        self.start_chats(h, L, M)
        kl, km = self.key_of(fl), self.key_of(fm)
        lk, mk = "dev-a:%d" % L, "dev-a:%d" % M

        # Create: members trimmed, once each, lead first; again keeps id and password.
        members = [" %s " % mk, "", lk, mk, "dev-b:%d" % N]
        st, r = self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": lk, "members": members})
        self.assertEqual(st, 201, r)
        self.assertEqual(r["conversation_id"], L)
        G = r["group_id"]
        self.assertRegex(G, r"^grp-%d-\d+$" % L)
        ac = self.cloud_get(cloud, tok, "/api/app/settings")["modules"]["agent-chat"]
        rec = ac["group_sessions"][str(L)]
        self.assertEqual(rec["members"], [lk, mk, "dev-b:%d" % N])
        self.assertRegex(rec["password"], r"^[0-9a-f]{32}$")
        self.assertEqual(ac["inject"][str(L)], rec["members"])
        st, r = self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": lk, "members": [mk]})
        self.assertEqual((st, r["group_id"]), (201, G))
        rec2 = self.cloud_get(cloud, tok, "/api/app/settings")["modules"]["agent-chat"]["group_sessions"][str(L)]
        self.assertEqual((rec2["password"], rec2["members"]), (rec["password"], [lk, mk]))
        st, r = self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": "__user__", "members": []})
        self.assertEqual((st, r), (400, {"error": "lead phải là cuộc chat local"}))
        # Only the owner's page defines a group.
        st, r = self.agent(h, kl, "POST", "/api/agent-chat/group/create", {"lead_key": lk})
        self.assertEqual(st, 403, r)
        self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": lk, "members": members})

        # Marks: lead, member; chat N is not dev-b's N.
        def mark(conv):
            st, c = self.call(h, "GET", "/api/conversations/%d" % conv)
            self.assertEqual(st, 200, c)
            return (c.get("is_group"), c.get("group_id"), c.get("group_role"))
        self.assertEqual(mark(L), (True, G, "lead"))
        self.assertEqual(mark(M), (False, G, "member"))
        self.assertEqual(mark(N), (False, "", ""))
        st, c = self.call(h, "GET", "/api/conversations/%d" % L)
        st, lst = self.call(h, "GET", "/api/conversations?project=%d" % c["project_id"])
        self.assertEqual(st, 200, lst)
        row = [x for x in lst["conversations"] if x["id"] == L][0]
        self.assertEqual((row["is_group"], row["group_id"], row["group_role"]), (True, G, "lead"))

        # Reports from M.
        rep = {"group_id": G, "from": mk, "to": lk, "type": "report", "full_report": "ok"}
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send", rep),
                         (400, {"error": "report phải có job_id"}))
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send", dict(rep, job_id="j1")),
                         (400, {"error": "report nội dung không hợp lệ (tránh test/ok rỗng)"}))
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send",
                                    dict(rep, to="admin", type="question", full_report="hỏi gì đó")),
                         (202, {"ok": True, "message": "đã ghi log cloud (không tiêm PTY)"}))
        before = self.typed(fl)
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send",
                                    dict(rep, job_id="j1", full_report="đã sửa ba lỗi đăng nhập")),
                         (202, {"ok": True, "message": "đã ghi log cloud (report job, không tiêm PTY lead)"}))
        # Speaking as someone else, or for the user, is refused.
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send", dict(rep, **{"from": lk}))[0], 403)
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send",
                                    dict(rep, **{"from": "__user__", "to": "admin"}))[0], 403)

        # The lead types a status into M.
        st, r = self.agent(h, kl, "POST", "/api/agent-chat/send",
                           {"group_id": G, "from": lk, "to": mk, "type": "status", "full_report": "status"})
        self.assertEqual((st, r), (202, {"ok": True, "message": "đã tiêm PTY + ghi log cloud"}))
        self.assertTrue(wait_until(lambda: "[Từ conv %d]: status" % L in self.typed(fm), 10), self.typed(fm))
        st, r = self.agent(h, kl, "POST", "/api/agent-chat/send",
                           {"group_id": G, "from": lk, "to": "dev-b:9", "type": "status", "full_report": "x"})
        self.assertEqual((st, r), (400, {"error": "to phải là conv local trên máy này"}))

        # A report of j2 already in the log is a duplicate.
        auth = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
        st, _, _ = call(cloud.url + "/api/app/agent-chat/log", "POST",
                        {"group_id": G, "source_key": mk, "target_key": lk, "direction": "report",
                         "prompt": "s", "result": "đã viết xong bộ test", "status": "report", "job_id": "j2"}, auth)
        self.assertEqual(st, 200)
        self.assertEqual(self.agent(h, km, "POST", "/api/agent-chat/send",
                                    dict(rep, job_id="j2", full_report="viết lại lần nữa rồi")),
                         (200, {"ok": True, "duplicate": True, "message": "report đã tồn tại cho job_id+source"}))

        # The owner says; a done group is reopened first.
        st, _, _ = call(cloud.url + "/api/app/agent-chat/group-done", "POST", {"group_id": G, "done": True}, auth)
        self.call(h, "POST", "/api/agent-chat/group/create", {"lead_key": lk, "members": members})
        st, r = self.call(h, "POST", "/api/agent-chat/group/say", {"group_id": G, "prompt": "tiếp"})
        self.assertEqual((st, r), (202, {"ok": True, "message": "đã tiêm prompt vào PTY lead"}))
        self.assertTrue(wait_until(lambda: "[Từ User]: tiếp" in self.typed(fl), 10), self.typed(fl))
        self.assertTrue(wait_until(lambda: "ĐIỀU PHỐI" in self.typed(fl), 10), self.typed(fl))
        self.assertNotIn("đã sửa ba lỗi", self.typed(fl))
        st, r = self.call(h, "POST", "/api/agent-chat/group/say", {"group_id": "grp-nope", "prompt": "x"})
        self.assertEqual((st, r), (404, {"error": "không tìm thấy nhóm"}))

        # A composer line.
        st, r = self.call(h, "POST", "/api/agent-chat/log", {"group_id": G, "prompt": "ghi"})
        self.assertEqual((st, r), (201, {"ok": True}))

        log = self.cloud_get(cloud, tok, "/api/app/agent-chat/log?limit=200&group_id=" + G)["entries"]
        by = {(e["source_key"], e["direction"], e["status"]): e for e in log}
        self.assertIn((mk, "question", "question"), by)
        self.assertEqual([e["result"] for e in log if e.get("job_id") == "j1"], ["đã sửa ba lỗi đăng nhập"])
        self.assertEqual(by[(lk, "status", "status")]["target_key"], mk)
        self.assertEqual(by[("__user__", "user", "sent")]["target_key"], lk)
        self.assertEqual(by[("__user__", "user", "sent")]["prompt"], "tiếp")
        self.assertEqual(by[("dev-a:0", "composer", "composer")]["prompt"], "ghi")
        self.assertEqual(len([e for e in log if e.get("job_id") == "j2"]), 1)

        # The reply lines' host and the running list.
        st, r = self.call(h, "GET", "/api/agent-chat/running")
        self.assertEqual(st, 200, r)
        self.assertEqual(r["local_device"]["id"], "dev-a")
        self.assertTrue(r["local_device"]["online"])
        self.assertEqual(r["running"], {str(L): True, str(M): True})

        # A plain prompt to a chat of another machine of the owner.
        hb, home_b = self.new_machine(cloud, "dev-b")
        st, p = self.call(hb, "POST", "/api/projects", {"name": "B5"})
        st, c = self.call(hb, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude"})
        self.start_chats(hb, c["id"])
        def typed_b():
            f5 = os.path.join(home_b, "standin", os.path.basename(p["cwd"]) + ".in")
            if not os.path.exists(f5):
                return ""
            with open(f5, encoding="utf-8") as f:
                return f.read()
        self.assertTrue(wait_until(lambda: "khởi động" in typed_b(), 30))
        sent = time.time()
        st, r = self.call(h, "POST", "/api/agent-chat/send", {"to": "dev-b:%d" % c["id"], "prompt": "chào"})
        self.assertEqual((st, r), (202, {"ok": True, "message": "đã tiêm prompt vào PTY"}))
        self.assertTrue(wait_until(lambda: "chào\n" in typed_b(), 20), typed_b())
        self.assertLess(time.time() - sent, 20)
        # A local program without the page's nonce or a chat's key types nowhere.
        st, _, _ = h.request("POST", "/api/agent-chat/send", {"Content-Type": "application/json"},
                             json.dumps({"to": "dev-b:%d" % c["id"], "prompt": "x"}).encode())
        self.assertEqual(st, 403)
        st, _ = self.call(h, "POST", "/api/logout", {})
        st, r = self.call(h, "POST", "/api/agent-chat/send", {"to": "dev-b:%d" % c["id"], "prompt": "chào"})
        self.assertEqual((st, r), (502, {"error": "cần đăng nhập để giao tiếp máy khác"}))


if __name__ == "__main__":
    unittest.main()
