"""Black-box tests of typing a prompt into a chat: the inject route into a
stopped or a busy stand-in agent, long prompts moved to a file, and the
share-chat deliveries the host claims from the cloud every 10 s (the fake
cloud for scripted claims, juv-cloud for the real round trip)."""

import json
import os
import re
import shutil
import stat
import sys
import tempfile
import time
import unittest
import urllib.parse

from hostfix import HostTestCase, wait_until
from test_local_cloud import Cloud, call

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

# Records when it started and every line typed into it. "busy" keeps printing.
STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
d="$HOME/standin"
mkdir -p "$d"
n=$(basename "$PWD")
date +%s.%N > "$d/$n.start"
echo "standin san sang"
if [ -f "$PWD/busy" ]; then (while :; do echo "dang lam viec $(date +%N)"; sleep 0.05; done) & fi
while IFS= read -r line; do printf '%s\n' "$line" >> "$d/$n.in"; done
"""

TOKEN = json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln", "user": {"id": "u1", "name": "Chủ"}})


class InjectBase(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "work")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        self.claude = os.path.join(self.bin, "claude")
        self.install(self.claude)
        self.cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(self.cfg, mode=0o700)
        # codex points at a program that is not there until a test installs it.
        self.codex = os.path.join(self.bin, "codex-later")
        with open(os.path.join(self.cfg, "agents-config.json"), "w") as f:
            args = {"new_session": ["--session-id", "{{NEW_SID}}"], "resume": ["--resume", "{{SID}}"]}
            json.dump({"agents": {"claude": dict(args, path=self.claude), "codex": dict(args, path=self.codex)}}, f)

    def install(self, path):
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)

    def store_login(self):
        p = os.path.join(self.cfg, "token.json")
        with open(p, "w") as f:
            f.write(TOKEN)
        os.chmod(p, 0o600)

    def host(self, cloud_url):
        env = {"JUV_SERVER_URL": cloud_url + "/",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        h = self.new_host(home=self.home, env=env, cwd=self.work)
        self.started_at = time.time()
        return h.start()

    def call(self, h, method, path, body=None, timeout=60):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=timeout)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw

    def chat(self, h, name, agent="claude"):
        """A conversation and its project's folder (the stand-in's files are named for it)."""
        st, p = self.call(h, "POST", "/api/projects", {"name": name})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": agent})
        self.assertEqual(st, 200, c)
        return c["id"], p["cwd"]

    def typed(self, folder):
        try:
            with open(os.path.join(self.home, "standin", os.path.basename(folder) + ".in"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def start_time(self, folder):
        with open(os.path.join(self.home, "standin", os.path.basename(folder) + ".start")) as f:
            return float(f.read())

    def device(self, h):
        with open(os.path.join(h.config_dir, "device_id")) as f:
            return f.read().strip()

    def log_text(self, h):
        out = h.stderr()
        logs = os.path.join(h.config_dir, "logs")
        if os.path.isdir(logs):
            for n in sorted(os.listdir(logs)):
                with open(os.path.join(logs, n), errors="replace") as f:
                    out += f.read()
        return out


class InjectRouteTest(InjectBase):
    def setUp(self):
        super().setUp()
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def test_stopped_chat_starts_and_settles_a_running_one_types_at_once(self):
        h = self.host(self.cloud.url)
        b, fb = self.chat(h, "B")
        sent = time.time()
        st, r = self.call(h, "POST", "/api/conversations/%d/inject" % b, {"text": "xin chào"})
        self.assertEqual((st, r), (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: "xin chào\n" in self.typed(fb), 1.0), self.typed(fb))
        # Warm-up of 8 s, then two quiet readings 700 ms apart.
        waited = time.time() - self.start_time(fb)
        self.assertGreaterEqual(waited, 8 + 1.4, "typed %.1f s after the agent started" % waited)
        self.assertLess(time.time() - sent, 8 + 25 + 5)

        # An agent that prints all the time: a fresh start waits out the
        # settle deadline (8 s + 25 s); once it runs, a prompt is typed at once.
        busy, folder = self.chat(h, "Busy")
        open(os.path.join(folder, "busy"), "w").close()
        t0 = time.time()
        st, r = self.call(h, "POST", "/api/conversations/%d/inject" % busy, {"text": "đầu tiên"})
        self.assertEqual((st, r), (200, {"ok": True}))
        took = time.time() - t0
        self.assertTrue(8 + 25 - 1 <= took <= 8 + 25 + 5, "a busy agent's start took %.1f s" % took)
        self.assertTrue(wait_until(lambda: "đầu tiên\n" in self.typed(folder), 1.0))
        for cid, name in ((b, fb), (busy, folder)):
            t0 = time.time()
            st, r = self.call(h, "POST", "/api/conversations/%d/inject" % cid,
                              {"text": "lần nữa " + os.path.basename(name)})
            self.assertEqual((st, r), (200, {"ok": True}))
            self.assertTrue(wait_until(lambda: ("lần nữa %s\n" % os.path.basename(name)) in self.typed(name), 1.0),
                            "%s: %r" % (name, self.typed(name)[-200:]))
            self.assertLess(time.time() - t0, 1.0, name)

    def test_long_prompt_goes_to_a_file(self):
        h = self.host(self.cloud.url)
        b, folder = self.chat(h, "B")
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/start" % b)[0], 200)
        words = ["từ%d" % i for i in range(80)]
        text = " ".join(words)
        while len(text) < 400:
            text += " thêm"
        text = text[:400].rstrip()
        st, r = self.call(h, "POST", "/api/conversations/%d/inject" % b, {"text": text})
        self.assertEqual((st, r), (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: "Đọc prompt" in self.typed(folder), 5), self.typed(folder))
        got = self.typed(folder)
        lead = " ".join(words[:25]) + "…"
        self.assertTrue(got.startswith(lead), got)
        m = re.search(r"\n\n?— Đọc prompt đầy đủ tại: (\S+)", got)
        self.assertIsNotNone(m, repr(got))
        path = m.group(1)
        self.assertTrue(path.startswith(os.path.join(folder, ".juv-prompts") + "/"), path)
        with open(path, "rb") as f:
            self.assertEqual(f.read(), text.encode())


class ShareChatFakeCloudTest(InjectBase):
    def setUp(self):
        super().setUp()
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def claims(self):
        return [e for e in self.cloud.log() if e["path"] == "/api/app/share-chat/deliveries/claim"]

    def test_claimed_deliveries_are_typed_audited_or_kept(self):
        h = self.host(self.cloud.url)
        dev = self.device(h)
        b, fb = self.chat(h, "B")
        c, fc = self.chat(h, "C", agent="codex")
        # B is a member of group g1; the broken records are ignored.
        groups = {str(b): {"group_id": "g1", "lead_key": dev + ":77", "members": [dev + ":%d" % b]},
                  "0": {"group_id": "x"}, "7": {"group_id": ""}}
        self.cloud.script({"method": "GET", "path": "/api/app/settings",
                           "json": {"modules": {"agent-chat": {"group_sessions": groups}}, "updated_at": 1}})
        self.cloud.script({"method": "POST", "path": "/api/app/share-chat/deliveries/claim", "times": 1,
                           "json": {"deliveries": [
                               {"id": "d1", "target_key": "%s:%d" % (dev, b), "prompt": "xin chào"},
                               {"id": "d2", "target_key": "dev-b:%d" % b, "prompt": "x"},
                               {"id": "d3", "target_key": "%s:%d" % (dev, c), "prompt": "cho C"},
                               {"id": "d0", "target_key": "%s:0" % dev, "prompt": "y"}]}})
        self.cloud.script({"method": "POST", "path": "/api/app/share-chat/deliveries/claim",
                           "json": {"deliveries": []}})

        self.assertTrue(wait_until(lambda: self.claims(), 15))
        first = self.claims()[0]["time"]
        self.assertGreaterEqual(first - self.started_at, 10 - 0.5, "the first claim waits 10 s")
        self.assertEqual(json.loads(self.claims()[0]["body"]), {"device_id": dev})
        self.assertEqual(self.claims()[0]["headers"].get("x-device-id"), dev)

        self.assertTrue(wait_until(lambda: "xin chào\n" in self.typed(fb), 40), self.log_text(h)[-2000:])
        # d0 is the last of the pass.
        self.assertTrue(wait_until(lambda: "delivery d0" in self.log_text(h), 10), self.log_text(h)[-2000:])
        log = self.log_text(h)
        self.assertIn('share-chat remote: delivery d2 có target_key "dev-b:%d" không thuộc máy này, bỏ qua' % b, log)
        self.assertIn('share-chat remote: delivery d0 có target_key "%s:0" không thuộc máy này, bỏ qua' % dev, log)
        self.assertIn("share-chat remote: delivery d3 đã claim nhưng tiêm vào conv %d lỗi: agent CLI chưa cài trên máy"
                      % c, log)
        audits = [json.loads(e["body"]) for e in self.cloud.log() if e["path"] == "/api/app/agent-chat/log"]
        self.assertEqual(audits, [{"group_id": "g1", "source_key": "__audit__", "target_key": "%s:%d" % (dev, b),
                                   "direction": "inject", "prompt": "xin chào", "result": "",
                                   "status": "share_chat_remote"}])
        self.assertNotIn(b, self.running_ids(h), "an injection's start stays out of running.json")

        kept = os.path.join(h.config_dir, "share-chat-cho.json")
        self.assertTrue(wait_until(lambda: os.path.exists(kept), 2))
        self.assertEqual(stat.S_IMODE(os.stat(kept).st_mode), 0o600)
        with open(kept) as f:
            self.assertEqual([d["id"] for d in json.load(f)["deliveries"]], ["d3"])
        # Once the agent is installed, a later pass types it and forgets it.
        self.install(self.codex)
        self.assertTrue(wait_until(lambda: "cho C\n" in self.typed(fc), 40), self.log_text(h)[-2000:])
        self.assertTrue(wait_until(lambda: not os.path.exists(kept), 12))
        self.assertEqual(self.typed(fb).count("xin chào"), 1)

    def running_ids(self, h):
        p = os.path.join(h.config_dir, "running.json")
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return [e.get("conv_id") for e in json.load(f) or []]


class ShareChatLocalCloudTest(InjectBase):
    """Filed in juv-cloud for this machine's chat, claimed and typed; once only."""

    def sign_in(self, h, cloud):
        st, body = self.call(h, "POST", "/api/login", {})
        self.assertEqual(st, 200, body)
        url = body["authorize_url"]
        st, _, page = call(url)
        csrf = re.search(r'name="csrf" value="([^"]+)"', page.decode()).group(1)
        st, headers, _ = call(cloud.url + "/app/authorize", "POST", urllib.parse.urlencode({"csrf": csrf}).encode(),
                              {"Content-Type": "application/x-www-form-urlencoded", "Origin": cloud.url,
                               "Referer": url})
        self.assertEqual(st, 303)
        st, _, _ = call(headers["Location"])
        self.assertEqual(st, 302)
        with open(os.path.join(h.config_dir, "token.json")) as f:
            return json.load(f)["access_token"]

    def test_round_trip(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        h = self.host(cloud.url)
        tok = self.sign_in(h, cloud)
        dev = self.device(h)
        b, fb = self.chat(h, "B")
        auth = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}
        filed = time.time()
        st, _, body = call(cloud.url + "/api/app/share-chat/deliveries", "POST",
                           {"target_key": "%s:%d" % (dev, b), "prompt": "xin chào"}, auth)
        self.assertEqual(st, 200, body)
        self.assertTrue(wait_until(lambda: "xin chào\n" in self.typed(fb), 40), self.log_text(h)[-2000:])
        self.assertLess(time.time() - filed, 10 + 8 + 25)
        st, _, body = call(cloud.url + "/api/app/share-chat/deliveries/claim", "POST", {"device_id": dev}, auth)
        self.assertEqual((st, json.loads(body)), (200, {"deliveries": []}))

        # The group's log keeps what is posted, newest last, per group.
        for g, p in (("g1", "một"), ("g2", "khác"), ("g1", "hai")):
            st, _, _ = call(cloud.url + "/api/app/agent-chat/log", "POST",
                            {"group_id": g, "source_key": "__audit__", "target_key": "k", "direction": "inject",
                             "prompt": p, "result": "", "status": "inject"}, auth)
            self.assertEqual(st, 200)
        st, _, body = call(cloud.url + "/api/app/agent-chat/log?limit=5&group_id=g1", "GET", None, auth)
        entries = json.loads(body)["entries"]
        self.assertEqual([e["prompt"] for e in entries], ["một", "hai"])
        self.assertTrue(all(e["id"] > 0 and e["created_at"] > 0 for e in entries))

        # A say of a task with the group's password files a delivery for "to".
        st, _, _ = call(cloud.url + "/api/app/agent-chat/group-register", "POST",
                        {"group_id": "g1", "members": ["%s:%d" % (dev, b)], "lead_key": "%s:%d" % (dev, b),
                         "password": "p" * 32}, auth)
        self.assertEqual(st, 200)
        say = {"group_id": "g1", "from": "x:1", "to": "dev-z:5", "type": "task", "short_report": "s",
               "full_report": "việc", "password": "sai"}
        st, _, body = call(cloud.url + "/api/app/agent-chat/say", "POST", say, auth)
        self.assertEqual(st, 403, body)
        st, _, _ = call(cloud.url + "/api/app/agent-chat/say", "POST", dict(say, password="p" * 32), auth)
        self.assertEqual(st, 200)
        st, _, body = call(cloud.url + "/api/app/share-chat/deliveries/claim", "POST", {"device_id": "dev-z"}, auth)
        self.assertEqual([(d["target_key"], d["prompt"]) for d in json.loads(body)["deliveries"]],
                         [("dev-z:5", "việc")])
        st, _, _ = call(cloud.url + "/api/app/agent-chat/group-done", "POST", {"group_id": "g1", "done": True}, auth)
        self.assertEqual(st, 200)
        st, _, _ = call(cloud.url + "/api/app/agent-chat/group-done", "POST", {"group_id": "nope", "done": True}, auth)
        self.assertEqual(st, 404)


if __name__ == "__main__":
    unittest.main()
