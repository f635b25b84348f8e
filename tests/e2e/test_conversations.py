"""Black-box tests of projects and conversations: the real host against the
fake cloud, with a stand-in `claude` (named in the owner's agents configuration) that logs its
arguments, its folder and every line typed into it."""

import json
import os
import sqlite3
import stat
import sys
import time
import unittest

from hostfix import HostTestCase, wait_until

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
d="$HOME/standin"
mkdir -p "$d"
printf '%s\n' "$@" > "$d/claude.argv"
pwd > "$d/claude.pwd"
echo "standin san sang"
while IFS= read -r line; do printf '%s\n' "$line" >> "$d/claude.input"; done
"""

# Codex that writes its rollout file a moment after it starts, as the real one does.
CODEX = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "codex-cli 0.50.0"; exit 0; fi
sleep 1
id=$(cat /proc/sys/kernel/random/uuid)
d="$HOME/.codex/sessions/2026/12/17"
mkdir -p "$d" "$HOME/standin"
printf '{"type":"session_meta","payload":{"id":"%s","cwd":"%s"}}\n' "$id" "$PWD" > "$d/.tmp-$id"
mv "$d/.tmp-$id" "$d/rollout-2026-12-17T01-02-03-$id.jsonl"
echo "$id" > "$HOME/standin/codex.sid"
while IFS= read -r line; do :; done
"""


def token_doc():
    return json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln", "user": {"id": "u1", "name": "Chủ"}})


class ConversationsTest(HostTestCase):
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
        codex = os.path.join(self.bin, "codex")
        with open(codex, "w") as f:
            f.write(CODEX)
        os.chmod(codex, stat.S_IRWXU)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        # Where the owner's agents configuration says the program is.
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {
                "path": path,
                "new_session": ["--dangerously-skip-permissions", "--session-id", "{{NEW_SID}}"],
                "resume": ["--dangerously-skip-permissions", "--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            f.write(token_doc())
        os.chmod(os.path.join(cfg, "token.json"), 0o600)

    def host(self):
        env = {"JUV_SERVER_URL": self.cloud.url + "/",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        h = self.new_host(home=self.home, env=env, cwd=self.work)
        return h.start()

    def call(self, h, method, path, body=None, ui=True, headers=None):
        hdr = dict(headers or {})
        if ui:
            hdr["X-JUV-Caller"] = h.nonce()
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, rh, raw = h.request(method, path, hdr, data, timeout=60)
        try:
            return st, rh, json.loads(raw)
        except ValueError:
            return st, rh, raw

    def standin(self, name):
        try:
            with open(os.path.join(self.home, "standin", name)) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def read_json(self, path):
        with open(path) as f:
            return json.load(f)

    def project(self, h, name="Dự án Đầu tiên!"):
        st, _, p = self.call(h, "POST", "/api/projects", {"name": name})
        self.assertEqual(st, 200, p)
        return p

    # ------------------------------------------------------------------
    def test_projects_and_their_folders(self):
        h = self.host()
        st, _, b = self.call(h, "POST", "/api/projects", {"name": "  "})
        self.assertEqual((st, b["error"]), (400, "tên dự án không được trống"))
        st, _, b = self.call(h, "POST", "/api/projects", {"name": "x"}, ui=False)
        self.assertEqual(st, 403)

        p = self.project(h)
        want = os.path.join(self.work, "du_an_dau_tien___%d" % p["id"])
        self.assertEqual(p["cwd"], want)
        self.assertTrue(os.path.isdir(want))

        st, _, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude"})
        self.assertEqual(st, 200, c)
        st, _, b = self.call(h, "DELETE", "/api/projects/%d" % p["id"])
        self.assertEqual((st, b["error"]), (409, "Không xoá được: dự án còn cuộc chat. Xoá hết cuộc chat trước."))
        st, _, _ = self.call(h, "DELETE", "/api/conversations/%d" % c["id"])
        self.assertEqual(st, 200)
        st, _, b = self.call(h, "DELETE", "/api/projects/%d" % p["id"])
        self.assertEqual((st, b), (200, {"id": p["id"], "ok": True}))
        self.assertTrue(os.path.isdir(want), "the folder stays on disk")

        st, _, d = self.call(h, "GET", "/api/fs/dirs?path=" + self.work + "/khong/co")
        self.assertEqual((st, d["path"]), (200, self.work))
        self.assertIn({"name": "du_an_dau_tien___%d" % p["id"], "path": want}, d["dirs"])

    def test_create_start_inject_stop(self):
        h = self.host()
        self.cloud.put_prompt("juv_model_tier", json.dumps({"claude": {"nhanh": ["--model", "haiku-nhanh"]},
                                                             "codex": {"nhanh": ["-m", "khac"]}}))
        p = self.project(h)
        for body, err in (({"project_id": p["id"], "agent_id": "claude", "model_tier": "Nhanh"},
                           "model_tier không hợp lệ"),
                          ({"project_id": p["id"], "agent_id": "khong-co"}, "agent_id không hợp lệ")):
            st, _, b = self.call(h, "POST", "/api/conversations", body)
            self.assertEqual((st, b["error"]), (400, err))

        st, _, c = self.call(h, "POST", "/api/conversations",
                             {"project_id": p["id"], "agent_id": "claude", "model_tier": "nhanh", "start": True})
        self.assertEqual(st, 200, c)
        cid = c["id"]
        self.assertEqual(c["title"], "JUV #%d" % cid)
        self.assertTrue(c["running"], c)
        self.assertTrue(wait_until(lambda: self.standin("claude.argv"), 10), h.stderr())
        argv = self.standin("claude.argv").split("\n")[:-1]
        self.assertEqual(argv[-2:], ["--model", "haiku-nhanh"], argv)
        self.assertIn("--dangerously-skip-permissions", argv)
        self.assertEqual(self.standin("claude.pwd").strip(), p["cwd"])

        st, _, run = self.call(h, "GET", "/api/conversations/running")
        self.assertEqual(st, 200)
        self.assertIn(str(cid), run["running"])
        self.assertEqual([r["id"] for r in run["conversations"]], [cid])
        base = "/api/conversations/%d" % cid
        st, _, s = self.call(h, "GET", base + "/stats")
        self.assertTrue(s["running"], s)
        os.kill(s["pid"], 0)  # a live process
        self.assertGreater(s["ram_kb"], 0)

        st, _, again = self.call(h, "POST", base + "/start")
        self.assertEqual((st, again), (200, {"id": cid, "running": True}))

        st, _, b = self.call(h, "POST", base + "/inject", {"text": "   "})
        self.assertEqual((st, b["error"]), (400, "thiếu text"))
        st, _, b = self.call(h, "POST", base + "/inject", {"text": "hello"}, ui=False)
        self.assertEqual(st, 403)
        st, _, b = self.call(h, "POST", base + "/inject", {"text": "hello"})
        self.assertEqual((st, b), (200, {"ok": True}))
        self.assertTrue(wait_until(lambda: "hello\n" in self.standin("claude.input"), 10),
                        self.standin("claude.input"))

        st, _, b = self.call(h, "POST", base + "/stop", ui=False)
        self.assertEqual(st, 403)
        first = self.call(h, "POST", base + "/stop")
        second = self.call(h, "POST", base + "/stop")
        self.assertEqual((first[0], first[2]), (200, {"id": cid, "running": False}))
        self.assertEqual((second[0], second[2]), (first[0], first[2]))
        st, _, s = self.call(h, "GET", base + "/stats")
        self.assertEqual(s, {"id": cid, "running": False})

    def test_rename_rebind_reorder_delete(self):
        h = self.host()
        p = self.project(h)
        ids = []
        for title in ("Một", "Hai"):
            st, _, c = self.call(h, "POST", "/api/conversations",
                                 {"project_id": p["id"], "agent_id": "claude", "title": title})
            self.assertEqual(st, 200, c)
            ids.append(c["id"])
        a = "/api/conversations/%d" % ids[0]
        st, _, b = self.call(h, "PUT", a, {"title": " Đổi tên "})
        self.assertEqual((st, b), (200, {"id": ids[0], "ok": True}))
        st, _, b = self.call(h, "PUT", a, {"session_id": "../x"})
        self.assertEqual((st, b["error"]), (400, "session_id không hợp lệ"))
        st, _, b = self.call(h, "PUT", "/api/conversations/reorder", {"ids": [ids[1], ids[0]]})
        self.assertEqual((st, b), (200, {"ok": True, "n": 2}))
        st, _, lst = self.call(h, "GET", "/api/conversations?project=%d" % p["id"])
        self.assertEqual([c["id"] for c in lst["conversations"]], [ids[1], ids[0]])
        self.assertEqual(lst["conversations"][1]["title"], "Đổi tên")
        st, _, b = self.call(h, "DELETE", a)
        self.assertEqual((st, b), (200, {"id": ids[0], "ok": True}))
        st, _, b = self.call(h, "GET", a)
        self.assertEqual(st, 404)

    def test_codex_session_found_after_the_start_is_kept_on_the_conversation(self):
        h = self.host()
        # Registered as a scan of the machine would leave it in the agent store.
        db = sqlite3.connect(os.path.join(h.config_dir, "agents.db"), timeout=5)
        try:
            db.execute("INSERT INTO agents (id, name, installed, path, version, login, checked, scanned_at, bat) "
                       "VALUES ('codex', 'Codex', 1, ?, '0.50.0', 'unknown', 1, '2026-12-17T00:00:00Z', 1) "
                       "ON CONFLICT(id) DO UPDATE SET installed = 1, path = excluded.path",
                       (os.path.join(self.bin, "codex"),))
            db.commit()
        finally:
            db.close()
        p = self.project(h, "Codex tìm phiên")
        st, _, c = self.call(h, "POST", "/api/conversations",
                             {"project_id": p["id"], "agent_id": "codex", "start": True})
        self.assertEqual(st, 200, c)
        self.assertTrue(c.get("running"), c)
        sid = wait_until(lambda: self.standin("codex.sid").strip(), 10)
        self.assertTrue(sid, "the stand-in wrote no rollout file")
        found = "[resolve %d] FOUND sid=%s (codex)" % (c["id"], sid)
        self.assertTrue(wait_until(lambda: found in h.stderr(), 5), h.stderr())

        def stored():
            st, _, got = self.call(h, "GET", "/api/conversations/%d" % c["id"])
            return st == 200 and got.get("session_id") == sid
        self.assertTrue(wait_until(stored, 5))
        running = os.path.join(h.config_dir, "running.json")
        self.assertTrue(wait_until(lambda: [(e["conv_id"], e["sid"]) for e in self.read_json(running)]
                                   == [(c["id"], sid)], 5), self.read_json(running))
        with open(os.path.join(self.home, ".codex", "config.toml")) as f:
            toml = f.read()
        self.assertIn('[projects."%s"]' % p["cwd"], toml)
        self.assertIn('trust_level = "trusted"', toml)

    def test_run_state_survives_a_restart(self):
        h = self.host()
        p = self.project(h)
        st, _, c = self.call(h, "POST", "/api/conversations",
                             {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertTrue(c.get("running"), c)
        running = os.path.join(h.config_dir, "running.json")
        self.assertEqual([e["conv_id"] for e in self.read_json(running)], [c["id"]])
        h.stop()
        h2 = self.new_host(home=self.home, env={"JUV_SERVER_URL": self.cloud.url + "/"}, cwd=self.work)
        h2.start()
        entries = self.read_json(running)
        self.assertEqual([(e["conv_id"], e["agent"], e["cwd"]) for e in entries], [(c["id"], "claude", p["cwd"])])
        self.assertTrue(entries[0]["sid"])


    def test_a_pass_of_the_last_run_is_refused_after_a_restart(self):
        h = self.host()
        p = self.project(h)
        st, _, c = self.call(h, "POST", "/api/conversations",
                             {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertTrue(c.get("running"), c)
        key = str(c["id"])

        def pass_of(host):
            passes = self.read_json(os.path.join(host.config_dir, "giay.json"))
            return next(k for k, v in passes.items() if v == key)

        old = pass_of(h)
        agent = {"X-JUV-Conv-Key": old}
        st, _, b = self.call(h, "POST", "/api/projects", {"name": "của agent"}, ui=False, headers=agent)
        self.assertEqual(st, 200, b)
        h.kill()
        self.assertEqual(pass_of(h), old, "the pass file still names it")

        # The agent ended with the host that ran it: its pass proves nothing now.
        h2 = self.host()
        for method, path, body in (("POST", "/api/projects", {"name": "ma"}),
                                   ("GET", "/api/projects", None),
                                   ("PUT", "/api/conversations/" + key, {"title": "ma"})):
            with self.subTest(method=method, path=path):
                st, _, b = self.call(h2, method, path, body, ui=False, headers=agent)
                self.assertEqual(st, 403, b)

        # Started again, the conversation's agent gets a new pass that works.
        # The host's own restore of the chat may be the start in progress, and
        # then this one answers at once, before the pass is issued.
        st, _, b = self.call(h2, "POST", "/api/conversations/%s/start" % key)
        self.assertEqual(st, 200, b)

        def fresh_pass():
            try:
                return pass_of(h2) != old
            except StopIteration:
                return False
        self.assertTrue(wait_until(fresh_pass, 15), "no new pass was issued")
        new = pass_of(h2)
        st, _, b = self.call(h2, "GET", "/api/projects", ui=False, headers={"X-JUV-Conv-Key": new})
        self.assertEqual(st, 200, b)
        st, _, b = self.call(h2, "GET", "/api/projects", ui=False, headers=agent)
        self.assertEqual(st, 403, b)

if __name__ == "__main__":
    unittest.main()
