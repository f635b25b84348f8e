"""Black-box tests of chats that survive a restart: running.json follows the
starts and stops of a stand-in chat, a shutdown keeps it listed and the next
host resumes its session; seeded entries past the revival limits or of a
missing agent go; a stand-in that dies at once reaches the cloud as one
masked start-failure report; scheduled jobs put timer flags on the chats
they type into; and a new owner without projects gets the welcome chat."""

import json
import os
import re
import shutil
import sqlite3
import stat
import tempfile
import time
import unittest

from hostfix import JUV_BIN, wait_until
import test_inject as ti
from test_local_cloud import Cloud
from wsclient import WS

# Records its arguments and every line typed into it; exits at once in a
# folder holding "die".
STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
d="$HOME/standin"
mkdir -p "$d"
n=$(basename "$PWD")
if [ -f "$PWD/die" ]; then echo "hỏng ngay"; exit 3; fi
printf '%s\n' "$*" >> "$d/$n.argv"
# A new session leaves its transcript where claude keeps it.
if [ "$1" = "--session-id" ]; then
  p="$HOME/.claude/projects/$(printf '%s' "$PWD" | sed 's/[^A-Za-z0-9]/-/g')"
  mkdir -p "$p" && echo '{}' > "$p/$2.jsonl"
fi
echo "standin san sang"
while IFS= read -r line; do printf '%s\n' "$line" >> "$d/$n.in"; done
"""


class RestoreBase(ti.InjectBase):
    def setUp(self):
        super().setUp()
        self.cloud = ti.FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def install(self, path):
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)

    def running_file(self):
        p = os.path.join(self.cfg, "running.json")
        if not os.path.exists(p):
            return None
        with open(p) as f:
            return json.load(f)

    def argv(self, folder):
        p = os.path.join(self.home, "standin", os.path.basename(folder) + ".argv")
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return f.read().splitlines()

    def running_ids(self, h):
        st, r = self.call(h, "GET", "/api/conversations/running")
        if st != 200:
            return []
        return [int(x) for x in (r.get("running") or [])]


class RestoreTest(RestoreBase):
    def test_running_chat_listed_kept_at_shutdown_and_resumed(self):
        h = self.host(self.cloud.url)
        a, fa = self.chat(h, "p")
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/start" % a)[0], 200)
        self.assertTrue(wait_until(lambda: self.argv(fa), 15))
        self.assertEqual([{"conv_id": e["conv_id"], "agent": e["agent"]} for e in self.running_file()],
                         [{"conv_id": a, "agent": "claude"}])
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % a)[0], 200)
        self.assertTrue(wait_until(lambda: self.running_file() == [], 10), self.running_file())

        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/start" % a)[0], 200)
        self.assertTrue(wait_until(lambda: len(self.argv(fa)) == 2, 15))
        st, c = self.call(h, "GET", "/api/conversations/%d" % a)
        sid = c.get("session_id") or c.get("conversation", {}).get("session_id")
        self.assertTrue(sid, c)
        self.assertIn(sid, self.argv(fa)[-1])
        st, r = self.call(h, "POST", "/api/shutdown")
        self.assertEqual(st, 200, r)
        h.wait_exit(30)
        listed = self.running_file()
        self.assertEqual([e["conv_id"] for e in listed], [a])
        self.assertNotIn("chet_luc", listed[0])

        h2 = self.host(self.cloud.url)
        self.assertTrue(wait_until(lambda: len(self.argv(fa)) == 3, 15), self.argv(fa))
        self.assertIn("--resume " + sid, self.argv(fa)[-1])
        ws = WS(h2.port, protocols=["juv-nonce." + h2.nonce()], path="/ws/events")
        self.addCleanup(lambda: ws.sock.close())
        sync = ws.until(lambda m: m.get("type") == "pty.sync" and str(a) in [str(x) for x in m["pty_running"]], 15)
        self.assertIsNotNone(sync)

    def test_seeded_entries_past_limits_or_without_agent_program(self):
        now = int(time.time())
        seeded = [{"conv_id": 91, "agent": "keppo-medium", "cwd": self.work, "sid": "", "chet_luc": now - 100,
                   "so_lan_chet": 3},
                  {"conv_id": 92, "agent": "", "cwd": "", "sid": ""},
                  {"conv_id": 93, "agent": "codex", "cwd": os.path.join(self.work, "c"), "sid": ""},
                  {"conv_id": 94, "agent": "claude", "cwd": self.work + "/../elsewhere", "sid": ""}]
        with open(os.path.join(self.cfg, "running.json"), "w") as f:
            json.dump(seeded, f)
        h = self.host(self.cloud.url)
        line = ("restoreRunning: bỏ conv 91 (keppo-medium) — chết lúc %d, 3 lần: quá giới hạn hồi sinh" % (now - 100))
        self.assertTrue(wait_until(lambda: line in self.log_text(h), 15), self.log_text(h)[-3000:])
        # The missing program goes; the entries a start never writes stay untouched.
        self.assertTrue(wait_until(lambda: sorted(e["conv_id"] for e in self.running_file()) == [92, 94], 15),
                        self.running_file())
        self.assertFalse(os.path.exists(os.path.join(self.work, "elsewhere")))


class SpawnFailReportTest(RestoreBase):
    def setUp(self):
        super().setUp()
        with open(os.path.join(self.cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {
                "path": self.claude,
                "new_session": ["--session-id", "{{NEW_SID}}", "--token=abc123def456"],
                "resume": ["--resume", "{{SID}}", "--token=abc123def456"]}}}, f)

    def test_one_masked_report_for_two_quick_deaths(self):
        self.cloud.script({"method": "POST", "path": "/api/app/debug-logs", "json": {"ok": True}})
        h = self.host(self.cloud.url)
        d, fd = self.chat(h, "hong")
        open(os.path.join(fd, "die"), "w").close()
        reports = lambda: [json.loads(e["body"]) for e in self.cloud.log()
                           if e["path"] == "/api/app/debug-logs" and e["method"] == "POST"]
        for _ in range(2):
            self.call(h, "POST", "/api/conversations/%d/start" % d)
            self.assertTrue(wait_until(lambda: d not in self.running_ids(h), 10))
        # The second death's report was decided before its session closed.
        self.assertTrue(wait_until(reports, 15))
        self.assertGreaterEqual(self.log_text(h).count('"action":"exit"'), 2, self.log_text(h)[-3000:])
        got = reports()
        self.assertEqual(len(got), 1, got)
        r = got[0]
        self.assertEqual((r["type"], r["agent"], r["os"], r["conv"]), ("start_failure", "claude", "linux", str(d)))
        self.assertTrue(r["cwd"].startswith("~"), r["cwd"])
        self.assertTrue(r["host_version"])
        self.assertIn("--token=***REDACTED***", r["args"])
        self.assertNotIn("abc123def456", json.dumps(r))
        self.assertNotIn("access_token", json.dumps(r))


class TimerFlagTest(RestoreBase):
    def test_inject_jobs_flag_their_chats(self):
        h = self.host(self.cloud.url)
        st, p = self.call(h, "POST", "/api/projects", {"name": "P"})
        ids = []
        for _ in range(3):
            st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude"})
            ids.append(c["id"])
        a, b, _ = ids
        self.cloud.script({"method": "GET", "path": "/api/app/scheduler/jobs", "times": 1, "json": {
            "jobs": [{"id": "j1", "enabled": True, "action_mode": "inject", "target_conv_id": a},
                     {"id": "j2", "enabled": True, "action_mode": "hidden", "target_conv_id": b}],
            "total": 2}})
        st, r = self.call(h, "GET", "/api/conversations?project=%d" % p["id"])
        self.assertEqual(st, 200, r)
        flags = {c["id"]: c.get("timer_enabled", False) for c in r["conversations"]}
        self.assertEqual(flags, {ids[0]: True, ids[1]: False, ids[2]: False})
        q = [e["query"] for e in self.cloud.log() if e["path"] == "/api/app/scheduler/jobs"]
        self.assertEqual(q, ["enabled=1&limit=100&offset=0"])

        self.cloud.script({"method": "GET", "path": "/api/app/scheduler/jobs", "times": 1, "status": 500,
                           "json": {"error": "hỏng"}})
        st, r = self.call(h, "GET", "/api/conversations?project=%d" % p["id"])
        self.assertEqual(st, 200, r)
        self.assertFalse(any(c.get("timer_enabled") for c in r["conversations"]))


class WelcomeTest(ti.InjectBase):
    def install(self, path):
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)

    def sign_in(self, h, cloud):
        return ti.ShareChatLocalCloudTest.sign_in(self, h, cloud)

    def opencode(self):
        """An OpenCode stand-in that is installed but not logged in."""
        path = os.path.join(self.bin, "opencode")
        self.install(path)
        with open(os.path.join(self.cfg, "agents-config.json")) as f:
            doc = json.load(f)
        doc["agents"]["opencode"] = {"path": path}
        with open(os.path.join(self.cfg, "agents-config.json"), "w") as f:
            json.dump(doc, f)

    def store_opencode(self, h):
        """As agent setup leaves it (the host's own scan may have stored the row already)."""
        db = sqlite3.connect(h.path("agents.db"), timeout=5)
        try:
            db.execute("INSERT INTO agents (id, name, installed, path, version, login, checked, status, scanned_at, "
                       "bat) VALUES ('opencode', 'OpenCode', 1, ?, '1.0.0', 'unknown', 1, 'ok', "
                       "'2026-12-17T00:00:00Z', 1) ON CONFLICT(id) DO UPDATE SET installed = 1, "
                       "path = excluded.path, checked = 1, status = 'ok'", (os.path.join(self.bin, "opencode"),))
            db.commit()
        finally:
            db.close()

    def cloud(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        return cloud

    def test_first_login_without_projects_seeds_the_welcome_chat(self):
        self.opencode()
        cloud = self.cloud()
        h = self.host(cloud.url)
        self.store_opencode(h)
        self.sign_in(h, cloud)
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()], path="/ws/events")
        self.addCleanup(lambda: ws.sock.close())
        ev = ws.recv_type("welcome:ready", timeout=90)
        self.assertIsNotNone(ev)
        st, r = self.call(h, "GET", "/api/projects")
        projects = r["projects"]
        self.assertEqual([p["name"] for p in projects], ["Tìm hiểu JUV"])
        st, r = self.call(h, "GET", "/api/conversations?project=%d" % projects[0]["id"])
        convs = r["conversations"]
        self.assertEqual([(c["title"], c["agent_id"]) for c in convs], [("Tính năng cơ bản của JUV", "opencode")])
        self.assertEqual((ev["project_id"], ev["conv_id"]), (projects[0]["id"], convs[0]["id"]))
        line = "welcome: đã dựng dự án %d + cuộc chat %d (Tính năng cơ bản của JUV) và gửi câu hỏi giới thiệu" % (
            projects[0]["id"], convs[0]["id"])
        self.assertTrue(wait_until(lambda: line in self.log_text(h), 10))
        # The long prompt went to a file; that file holds the text.
        self.assertTrue(wait_until(lambda: "Đọc prompt" in self.typed(projects[0]["cwd"]), 10))
        m = re.search(r"Đọc prompt đầy đủ tại: (/[^\s\x1b]+)", self.typed(projects[0]["cwd"]))
        with open(m.group(1), encoding="utf-8") as f:
            text = f.read()
        self.assertNotIn("{{JUV_BIN}}", text)
        self.assertIn('"%s help"' % os.path.realpath(JUV_BIN), text)

    def test_an_owner_with_a_project_gets_nothing(self):
        cloud = self.cloud()
        h = self.host(cloud.url)
        self.sign_in(h, cloud)
        line = "welcome: opencode chưa dùng được → bỏ qua phần chào mừng"
        self.assertTrue(wait_until(lambda: line in self.log_text(h), 15), self.log_text(h)[-2000:])
        self.chat(h, "Có sẵn")
        self.assertEqual(self.call(h, "POST", "/api/logout")[0], 200)
        h.stop()
        self.opencode()
        h2 = self.host(cloud.url)
        self.store_opencode(h2)
        mark = len(self.log_text(h2))
        self.sign_in(h2, cloud)
        st, r = self.call(h2, "GET", "/api/projects")
        self.assertEqual([p["name"] for p in r["projects"]], ["Có sẵn"])
        self.assertNotIn("welcome:", self.log_text(h2)[mark:])


if __name__ == "__main__":
    unittest.main()
