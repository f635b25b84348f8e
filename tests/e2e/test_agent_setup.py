"""Black-box tests of agent setup on a fresh machine: the real host in a new
HOME with a stored login, the fake cloud, and stand-in agent programs in
$T/bin and $T/opt that log their arguments."""

import json
import os
import sqlite3
import stat
import subprocess
import sys
import time
import unittest

from hostfix import JUV_BIN, HostTestCase, wait_until
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

# Every stand-in appends its arguments to $T/log/<name>.argv, one run a line.
HEAD = r"""#!/bin/sh
T='%(t)s'
mkdir -p "$T/log"
printf '%%s\n' "$*" >> "$T/log/%(name)s.argv"
"""

CLAUDE = r"""
[ "$1" = "--version" ] && { echo "2.1.0 (Claude Code)"; exit 0; }
case "$*" in
  *"-p probe "*)
    echo '{"type":"result","is_error":false,"result":"xong","session_id":"s9"}'; exit 3;;
  *stream-json*)
    echo '{"type":"stream_event","session_id":"s2","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"4"}}}'
    echo '{"type":"stream_event","session_id":"s2","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"2"}}}'
    echo '{"type":"assistant","session_id":"s2","message":{"content":[{"type":"text","text":"42"}]}}'
    echo '{"type":"result","result":"42","session_id":"s2"}';;
  *"--output-format json"*)
    echo '{"type":"result","result":"42","session_id":"s1"}';;
esac
"""

# Codex whose platform part goes missing when $T/mode/codex says so.
CODEX = r"""
if [ "$(cat "$T/mode/codex" 2>/dev/null)" = "missing" ]; then
  echo "Error: Missing optional dependency @openai/codex-linux-x64" >&2; exit 1
fi
[ "$1" = "--version" ] && { echo "codex-cli 0.50.0"; exit 0; }
"""

# Hangs on every call, with a child of its own; both pids are kept.
HERMES = r"""
echo $$ >> "$T/log/hermes.pids"
sleep 60 &
echo $! >> "$T/log/hermes.pids"
sleep 60
"""

GROK = r"""
[ "$1" = "--version" ] && { echo "grok 1.0"; exit 0; }
echo '{"type":"text","part":{"text":"grok trả lời"}}'
"""


def token_doc():
    return json.dumps({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln", "user": {"id": "u1", "name": "Chủ"}})


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return ") Z" not in f.read()
    except FileNotFoundError:
        return False


class AgentSetupTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.t = self.temp_home()
        self.home = os.path.join(self.t, "home")
        self.bin = os.path.join(self.t, "bin")
        self.opt = os.path.join(self.t, "opt")
        for d in (self.home, self.bin, self.opt, os.path.join(self.t, "mode"), os.path.join(self.t, "log")):
            os.makedirs(d)
        self.standin(self.bin, "claude", CLAUDE)
        self.standin(self.bin, "codex", CODEX)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            f.write(token_doc())
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        self.cfg = cfg
        self.addCleanup(self.kill_leftovers)

    def kill_leftovers(self):
        for pid in self.pids("hermes"):
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def standin(self, folder, name, body, log_as=None):
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(HEAD % {"t": self.t, "name": log_as or name} + body)
        os.chmod(path, stat.S_IRWXU)
        return path

    def pids(self, name):
        try:
            with open(os.path.join(self.t, "log", name + ".pids")) as f:
                return [int(x) for x in f.read().split()]
        except FileNotFoundError:
            return []

    def argv(self, name):
        try:
            with open(os.path.join(self.t, "log", name + ".argv")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def host(self):
        env = {"JUV_SERVER_URL": self.cloud.url + "/", "PATH": self.bin + ":/usr/bin:/bin"}
        h = self.new_host(home=self.home, env=env, cwd=self.t).start()
        # The scan at start has stored what it found.
        self.assertTrue(wait_until(lambda: self.rows("WHERE id='codex'"), 20), h.stderr())
        return h

    def db(self):
        return sqlite3.connect(os.path.join(self.cfg, "agents.db"), timeout=5)

    def rows(self, where=""):
        try:
            with self.db() as c:
                return c.execute("SELECT id,installed,path,checked,status,bat FROM agents " + where
                                 + " ORDER BY id").fetchall()
        except sqlite3.OperationalError:
            return []

    def call(self, h, method, path, body=None, ui=True, timeout=60):
        hdr = {"X-JUV-Caller": h.nonce()} if ui else {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=timeout)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw

    def events(self, h):
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.assertEqual(ws.status, 101)
        self.addCleanup(ws.close)
        return ws

    @staticmethod
    def drain(ws, seconds):
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = ws.recv(max(0.05, end - time.monotonic()))
            if m is not None:
                got.append(m)
        return got

    # ------------------------------------------------------------------
    def test_fresh_machine_lists_found_programs_and_the_spec(self):
        h = self.host()
        self.assertEqual(self.rows("WHERE id IN ('claude','codex')"), [
            ("claude", 1, self.bin + "/claude", 0, "", 0),
            ("codex", 1, self.bin + "/codex", 0, "", 0)])
        self.assertEqual(self.rows("WHERE id='hermes'"), [("hermes", 0, "", 0, "", 0)])
        self.assertIn("--version", self.argv("claude"))

        st, spec = self.call(h, "GET", "/api/agent-setup/spec")
        self.assertEqual(st, 200, spec)
        self.assertEqual(spec["os"], "linux")
        self.assertEqual([s["id"] for s in spec["supported"]],
                         ["claude", "codex", "cursor", "kiro", "opencode", "antigravity", "grok", "hermes",
                          "keppo-mini", "keppo-medium"])
        self.assertEqual(spec["supported"][0]["name"], "Claude Code")
        self.assertEqual(spec["agents"]["codex"]["install"]["linux"], "npm install -g @openai/codex")
        self.assertEqual(spec["records"]["claude"],
                         {"path": self.bin + "/claude", "installed": True, "checked": False, "status": "",
                          "bat": False})
        self.assertEqual(spec["records"]["keppo-medium"],
                         {"installed": False, "checked": False, "status": "", "bat": False, "path": "", "pi": False})
        self.assertEqual(spec["reg_port_hint"], "http://127.0.0.1:%d" % h.port)

        # Whatever goes wrong with the cloud's document, the screen still answers.
        for reply in ({"status": 500, "json": {"error": "hỏng"}}, {"status": 200, "body": "không phải json"},
                      {"status": 200, "json": {"agents": ["x"]}}):
            self.cloud.clear_scripts()
            self.cloud.script(dict(reply, method="GET", path="/api/app/agent-spawn-spec"))
            st, spec = self.call(h, "GET", "/api/agent-setup/spec")
            self.assertEqual((st, spec["agents"]), (200, None), reply)
            self.assertEqual(len(spec["supported"]), 10)

    def test_test_run_marks_the_agent_usable_and_a_rescan_keeps_it(self):
        h = self.host()
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test", {"agent": "claude"}, ui=False)
        self.assertEqual((st, b["error"]), (403, "nguồn gọi không được phép"))
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test", {"agent": "claude"})
        self.assertEqual(st, 200, b)
        self.assertEqual(b, {"ok": True, "agent": "claude", "path": self.bin + "/claude", "checked": True,
                             "status": "ok"})
        self.assertEqual(self.rows("WHERE id='claude'"), [("claude", 1, self.bin + "/claude", 1, "ok", 0)])
        # The id from the query when the body has none; an id off the list is refused.
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test?agent=codex", {})
        self.assertEqual((st, b["status"]), (200, "ok"))
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test", {"agent": "aider"})
        self.assertEqual((st, b["error"]), (400, "agent không hỗ trợ: aider"))
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test", {"agent": "grok"})
        self.assertEqual((st, b), (200, {"ok": False, "agent": "grok", "checked": False, "status": "fail",
                                         "error": "chưa đăng ký path (chưa cài?)"}))

        # A scan more than a minute old is made again when the screen asks.
        with self.db() as c:
            c.execute("UPDATE meta SET value='2001-01-01T00:00:00Z' WHERE key='last_scan_at'")
        st, spec = self.call(h, "GET", "/api/agent-setup/spec")
        self.assertEqual(st, 200)
        with self.db() as c:
            self.assertNotEqual(c.execute("SELECT value FROM meta WHERE key='last_scan_at'").fetchone()[0],
                                "2001-01-01T00:00:00Z")
        self.assertEqual(spec["records"]["claude"]["checked"], True)
        self.assertEqual(self.rows("WHERE id='claude'")[0][3], 1)

        # A usable program that was deleted is reported and stored as failed.
        os.remove(os.path.join(self.bin, "codex"))
        st, spec = self.call(h, "GET", "/api/agent-setup/spec")
        self.assertEqual(spec["records"]["codex"]["status"], "fail")
        self.assertEqual(self.rows("WHERE id='codex'")[0][3:5], (0, "fail"))

    def test_broken_and_hung_programs_get_their_verdicts(self):
        h = self.host()
        with open(os.path.join(self.t, "mode", "codex"), "w") as f:
            f.write("missing")
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test", {"agent": "codex"})
        self.assertEqual(st, 200, b)
        self.assertEqual((b["status"], b["checked"]), ("reinstall", False))
        self.assertEqual(b["error"], "Codex trên máy bạn cài thiếu phần chạy — bấm Cài lại giúp mình nhé: "
                                     "exit status 1 | Error: Missing optional dependency @openai/codex-linux-x64")
        self.assertEqual(self.rows("WHERE id='codex'")[0][3:5], (0, "reinstall"))

        hermes = self.standin(self.opt, "hermes", HERMES)
        t0 = time.monotonic()
        st, b = self.call(h, "GET", "/reg?agent=hermes&path=" + hermes, timeout=60)
        took = time.monotonic() - t0
        self.assertEqual(st, 200, b)
        self.assertEqual(b["status"], "fail")
        self.assertEqual(b["error"], "chưa cài / path lỗi (--version fail): quá 15s — đã kill "
                                     "(treo / không headless / mạng chậm?)")
        self.assertTrue(14.5 <= took < 25, took)
        pids = self.pids("hermes")
        self.assertEqual(len(pids), 2)
        self.assertTrue(wait_until(lambda: not any(alive(p) for p in pids), 5),
                        "left running: %s" % [p for p in pids if alive(p)])

    def test_installer_agent_registers_a_program(self):
        h = self.host()
        st, b = self.call(h, "GET", "/reg?agent=nope&path=/bin/true")
        self.assertEqual((st, b["error"]), (400, "agent không hỗ trợ: nope"))
        claude = self.standin(self.opt, "claude", CLAUDE, log_as="opt-claude")
        for target, code in (("/reg?agent=claude&path=" + claude, 403),):
            st, b = self.call(h, "GET", target, ui=False)
            self.assertEqual((st, b["error"]), (code, "nguồn gọi không được phép"))
        for target, err in (("/reg?agent=claude", "thiếu path"), ("/reg?agent=claude&path=%20", "thiếu path"),
                            ("/reg?agent=claude&path=opt/claude", "path phải là đường dẫn tuyệt đối: opt/claude")):
            st, b = self.call(h, "GET", target)
            self.assertEqual((st, b["error"]), (400, err), target)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config", "juv", "agents-config.json")))

        ws = self.events(h)
        st, b = self.call(h, "GET", "/reg?agent=claude&path=" + claude)
        self.assertEqual(st, 200, b)
        self.assertEqual(b, {"ok": True, "agent": "claude", "path": claude, "checked": True, "status": "ok"})
        with open(os.path.join(self.cfg, "agents-config.json")) as f:
            cfg = json.load(f)
        self.assertEqual(cfg["agents"]["claude"]["path"], claude)
        self.assertEqual(cfg["agents"]["claude"]["start"], ["--dangerously-skip-permissions"])
        changed = [m for m in self.drain(ws, 1.0) if m.get("type") == "agent-setup:changed"]
        self.assertEqual(changed, [{"type": "agent-setup:changed", "agent": "claude", "checked": True,
                                    "status": "ok"}])
        self.assertEqual(self.rows("WHERE id='claude'"), [("claude", 1, claude, 1, "ok", 0)])
        self.assertEqual(self.argv("opt-claude"), ["--version"])

        # The installer agent calls through the host's command line, which
        # proves itself with the owner's nonce.
        env = dict(os.environ, HOME=self.home, PATH=self.bin + ":/usr/bin:/bin")
        env.pop("XDG_CONFIG_HOME", None)
        out = subprocess.run([JUV_BIN, "api", "GET", "/reg?agent=codex&path=" + self.bin + "/codex"],
                             env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertEqual(json.loads(out.stdout)["status"], "ok")

    def test_owner_switches_and_unregisters(self):
        h = self.host()
        st, b = self.call(h, "POST", "/api/agent-setup/unregister", {"agent": "opencode"})
        self.assertEqual((st, b["error"]), (409, "agent hệ thống luôn bật và không thể tắt: OpenCode"))
        st, b = self.call(h, "POST", "/api/agent-setup/spawn-test", {"agent": "claude"})
        self.assertEqual(b["status"], "ok")
        ws = self.events(h)
        st, b = self.call(h, "POST", "/api/agent-setup/bat", {"agent": "claude"})
        self.assertEqual((st, b), (200, {"ok": True, "agent": "claude", "bat": True}))
        self.assertEqual(self.rows("WHERE id='claude'")[0][5], 1)
        st, b = self.call(h, "POST", "/api/agent-setup/bat", {"agent": "keppo-mini", "bat": False})
        self.assertEqual((st, b["bat"]), (200, False))

        st, b = self.call(h, "POST", "/api/agent-setup/unregister", {"agent": "claude"})
        self.assertEqual((st, b), (200, {"ok": True, "agent": "claude", "checked": False}))
        self.assertEqual(self.rows("WHERE id='claude'"), [("claude", 1, self.bin + "/claude", 0, "", 0)])
        with open(os.path.join(self.cfg, "agents-config.json")) as f:
            self.assertNotIn("claude", json.load(f)["agents"])
        changed = [m for m in self.drain(ws, 0.5) if m.get("type") == "agent-setup:changed"]
        self.assertEqual(changed, [
            {"type": "agent-setup:changed", "agent": "claude", "bat": True},
            {"type": "agent-setup:changed", "agent": "keppo-mini", "bat": False},
            {"type": "agent-setup:changed", "agent": "claude", "checked": False, "unregistered": True}])
        self.assertTrue(os.path.exists(os.path.join(self.bin, "claude")))

    def test_scan_delivered_by_an_agent(self):
        h = self.host()
        st, info = self.call(h, "GET", "/api/agents-scan/info")
        self.assertEqual(st, 200, info)
        self.assertEqual(info["ingest_url"], "http://127.0.0.1:%d/api/agents-scan/ingest" % h.port)
        self.assertEqual(len(info["ingest_token"]), 32)
        grok = self.standin(self.opt, "grok", GROK)
        payload = {"agents": {"grok": {"path": grok}}}
        for body, code, err in (({"token": "0" * 32, "payload": payload}, 403, "token không hợp lệ"),
                                ({"payload": payload}, 403, "token không hợp lệ"),
                                ({"token": info["ingest_token"]}, 400, "thiếu payload JSON scan")):
            st, b = self.call(h, "POST", "/api/agents-scan/ingest", body, ui=False)
            self.assertEqual((st, b["error"]), (code, err))
        st, b = self.call(h, "POST", "/api/agents-scan/ingest", {"token": info["ingest_token"], "payload": payload},
                          ui=False)
        self.assertEqual((st, b), (200, {"ok": True, "verified_count": None, "total": None, "agents": None}))
        st, status = self.call(h, "GET", "/api/agents-scan/status")
        self.assertEqual(status["unseen"], True)
        self.assertEqual(status["last_source"], "agent-callback")
        self.assertEqual(status["last_check"], {"error": "chưa verify", "ok": False})

        # grok is nowhere on PATH: the delivered scan is where the probe finds it.
        st, b = self.call(h, "POST", "/api/agents-scan/probe-stream", {"id": "grok", "prompt": "chào"})
        self.assertEqual((st, b), (200, {"ok": True, "code": 0}))
        # (after the detection's version probe of the scanned path)
        self.assertEqual(self.argv("grok")[-1], "-p chào --output-format streaming-json --always-approve")

        st, b = self.call(h, "POST", "/api/agents-scan/ack", {}, ui=False)
        self.assertEqual(st, 403)
        st, b = self.call(h, "POST", "/api/agents-scan/ack", {})
        self.assertEqual(self.call(h, "GET", "/api/agents-scan/status")[1]["unseen"], False)
        st, b = self.call(h, "POST", "/api/agents-scan/reset", {})
        self.assertFalse(os.path.exists(os.path.join(self.cfg, "agents-scan.json")))
        self.assertEqual(self.call(h, "GET", "/api/agents-scan/info")[1]["ingest_token"], info["ingest_token"])

    def test_probe_streams_every_line_as_an_event(self):
        h = self.host()
        ws = self.events(h)
        st, b = self.call(h, "POST", "/api/agents-scan/probe-stream", {"id": "claude", "prompt": "probe"})
        self.assertEqual((st, b), (200, {"ok": False, "code": 3}))
        seen = [m for m in self.drain(ws, 0.5) if m.get("type", "").startswith("agents-scan.probe")]
        self.assertEqual(seen, [
            {"type": "agents-scan.probe", "id": "claude",
             "line": "▶ claude -p probe --output-format stream-json --verbose --dangerously-skip-permissions"},
            {"type": "agents-scan.probe", "id": "claude",
             "line": '{"type":"result","is_error":false,"result":"xong","session_id":"s9"}',
             "kind": "text", "text": "xong", "session_id": "s9"},
            {"type": "agents-scan.probe.done", "id": "claude", "code": 3}])
        st, b = self.call(h, "POST", "/api/agents-scan/probe-stream", {"id": "cursor", "prompt": "x"})
        self.assertEqual((st, b["error"]), (400, "không tìm thấy agent đang sống để dò"))

    def test_one_shot_json_runs_continue_the_session(self):
        h = self.host()
        st, p = self.call(h, "POST", "/api/projects", {"name": "Một lượt"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude",
                                                            "start": False})
        self.assertEqual(st, 200, c)
        conv = c["id"]
        st, b = self.call(h, "POST", "/api/conv/json-oneshot", {"conv_id": conv, "prompt": "6*7?"}, ui=False)
        self.assertEqual(st, 403)
        st, b = self.call(h, "POST", "/api/conv/json-oneshot", {"conv_id": 0, "prompt": "x"})
        self.assertEqual((st, b["error"]), (400, "thiếu conv_id hoặc prompt"))

        st, b = self.call(h, "POST", "/api/conv/json-oneshot", {"conv_id": conv, "prompt": "6*7?"})
        self.assertEqual(st, 200, b)
        self.assertEqual((b["ok"], b["text"], b["session_id"]), (True, "42", "s1"))
        self.assertEqual(b["raw"], '{"type":"result","result":"42","session_id":"s1"}')
        runs = [a for a in self.argv("claude") if a.startswith("-p")]
        self.assertTrue(runs[-1].endswith("--output-format json"), runs[-1])
        self.assertNotIn("--resume", runs[-1])

        self.call(h, "POST", "/api/conv/json-oneshot", {"conv_id": conv, "prompt": "lại"})
        runs = [a for a in self.argv("claude") if a.startswith("-p")]
        self.assertIn("--resume s1", runs[-1])
        self.call(h, "POST", "/api/conv/json-oneshot", {"conv_id": conv, "prompt": "mới", "moi": True})
        runs = [a for a in self.argv("claude") if a.startswith("-p")]
        self.assertNotIn("--resume", runs[-1])

        ws = self.events(h)
        st, b = self.call(h, "POST", "/api/conv/json-oneshot",
                          {"conv_id": conv, "prompt": "dòng", "stream": True, "id": " k1 "})
        self.assertEqual((st, b), (200, {"ok": True, "stream": True, "id": "k1"}))
        got = []
        self.assertIsNotNone(ws.until(lambda m: m.get("type") == "jsonmode:done", 10, got), got)
        mine = [m for m in got if m.get("type", "").startswith("jsonmode:")]
        self.assertEqual([m["type"] for m in mine], ["jsonmode:chunk", "jsonmode:chunk", "jsonmode:done"])
        self.assertEqual([m["delta"] for m in mine[:2]], ["4", "2"])
        self.assertEqual((mine[2]["text"], mine[2]["session_id"], mine[2]["conv"], mine[2]["id"]),
                         ("42", "s2", str(conv), "k1"))
        runs = [a for a in self.argv("claude") if a.startswith("-p")]
        self.assertTrue(runs[-1].endswith("--include-partial-messages"), runs[-1])


if __name__ == "__main__":
    unittest.main()
