"""The safe chat's fence, end to end: the real `juv safemod` command line
and pre-tool hook, confirmed over the real host channel, which the
safe-peer tool opens in place of the host and registers its command with."""

import base64
import calendar
import hashlib
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from hostfix import JUV_BIN, REPO, scaled

J = os.path.realpath(JUV_BIN)
SAFE_PEER = os.path.join(os.path.dirname(J), "safe-peer")
FIXTURES = os.path.join(REPO, "tests", "fixtures", "safemode")
CLAUDE_ALLOW = ('{"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow",'
                '"permissionDecisionReason":"juv safe-mode: lệnh safemod hợp lệ"}}\n')
P = "JUV chế độ an toàn chặn: "


def sign(line, payload):
    """An envelope signed by the test key with openssl, apart from the code under test."""
    body = json.dumps(payload, separators=(",", ":"))
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, "m"), "wb") as f:
            f.write((line + body).encode())
        subprocess.run(["openssl", "pkeyutl", "-sign", "-rawin", "-inkey", os.path.join(FIXTURES, "test_key.pem"),
                        "-in", os.path.join(d, "m"), "-out", os.path.join(d, "s")], check=True)
        with open(os.path.join(d, "s"), "rb") as f:
            sig = f.read()
    return json.dumps({"payload": base64.b64encode(body.encode()).decode(), "sig": base64.b64encode(sig).decode()})


class SafeChat(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="juv-safemod-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        self.c = os.path.join(self.tmp, "cfg", "juv")
        self.w = os.path.join(self.tmp, "work")
        docs = os.path.join(self.w, "juv_safe", "docs")
        os.makedirs(docs)
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.c, "safe", "V"), mode=0o700)
        a = os.path.join(docs, "a.md")
        with open(a, "w") as f:
            f.write("a\nb\nxin chao\n")
        t = calendar.timegm((2026, 1, 2, 3, 4, 5))
        os.utime(a, (t, t))
        now = int(time.time())
        state = {"typ": "state", "kid": "t1", "user_id": "u1", "conv_id": "V", "safe": True, "config_version": 5,
                 "approvals_epoch": 6, "issued_at": now - 60, "max_age": 3600}
        with open(os.path.join(self.c, "safe", "V", "state.signed"), "w") as f:
            f.write(sign("juvsafemod/state/v1\n", state))
        self.ev = os.path.join(self.tmp, "ev")
        with open(self.ev, "w") as f:
            f.write("#!/usr/bin/python3\nimport json, sys\n"
                    "print(json.dumps({'tool_name': 'Bash', 'tool_input': {'command': sys.argv[1]}}))\n")
        os.chmod(self.ev, 0o755)
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home, "TZ": "UTC",
                    "XDG_CONFIG_HOME": os.path.join(self.tmp, "cfg"), "JUV_PORT": "1",
                    "JUV_SERVER_URL": "http://127.0.0.1:1", "J": J, "W": self.w, "ev": self.ev}

    def run_(self, argv, stdin=None, env=None, timeout=60):
        e = dict(self.env)
        e.update(env or {})
        r = subprocess.run(argv, input=stdin, capture_output=True, env=e, timeout=scaled(timeout))
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def S(self, script, agent="claude", **kw):
        return self.run_([SAFE_PEER, "--config", self.c, "--conv", "V", "--agent", agent, "--cwd", self.w,
                          "--user", "u1", "--", "sh", "-c", script], **kw)

    def hook(self, cmd, agent="claude", cwd="$W"):
        return self.S(f'"$ev" "{cmd}" | "$J" safemod hook --agent {agent} --conv V --cwd {cwd}', agent=agent)

    def log(self, name="V/decisions.log"):
        with open(os.path.join(self.c, "safe", name)) as f:
            return f.read()

    def test_a_safemod_command_is_allowed_and_logged(self):
        code, out, err = self.hook("$J safemod ls")
        self.assertEqual((code, out), (0, CLAUDE_ALLOW), err)
        self.assertIn("\tALLOW\thook agent=claude tool=Bash loai=exec sub=ls\n", self.log())

    def test_everything_else_is_denied_and_the_command_never_logged(self):
        cases = [
            ("cat /etc/passwd", "lệnh bị chặn: không phải lệnh safemod: nhận được 2 từ, "),
            ("$J safemod ls && id", "lệnh bị chặn: ký tự '&' bị cấm"),
            ("$J safemod doc ../../etc/passwd", "cấm '..' trong đường dẫn"),
        ]
        for cmd, want in cases:
            with self.subTest(cmd=cmd):
                code, out, err = self.hook(cmd)
                self.assertEqual(code, 2, "exit 0 would mean the fence is open")
                self.assertEqual(out, "")
                self.assertTrue(err.startswith(P), err)
                self.assertIn(want, err)
        ev = json.dumps({"tool_name": "Read", "tool_input": {"file_path": "/etc/passwd"}})
        code, _, err = self.S(f"printf '%s' '{ev}' | \"$J\" safemod hook --agent claude --conv V --cwd \"$W\"")
        self.assertEqual(code, 2)
        self.assertEqual(err, P + f"tool [Read] bị chặn: chế độ an toàn chỉ cho chạy `{J} safemod run|doc|ls|grep|mem …`"
                         " (đọc tài liệu bằng `safemod doc|ls|grep`)\n")
        log = self.log()
        self.assertEqual(log.count("\tDENY\thook agent=claude tool="), 4, log)
        self.assertIn("cmdlen=15 cmdsha=" + hashlib.sha256(b"cat /etc/passwd").hexdigest(), log)
        self.assertNotIn("/etc/passwd", log.replace("cấm '..'", ""))

    def test_each_agent_gets_its_own_answer_format(self):
        code, out, err = self.hook("id", agent="cursor")
        self.assertEqual(code, 2)
        j = json.loads(out)
        self.assertEqual(list(j), ["agent_message", "permission", "user_message"])
        self.assertEqual(j["permission"], "deny")
        self.assertTrue(j["agent_message"].startswith(P) and j["user_message"] == j["agent_message"], out)
        ev = '{"toolCall":{"name":"run_command","args":{"CommandLine":"id"}}}'
        code, out, err = self.S(f"printf '%s' '{ev}' | \"$J\" safemod hook --agent antigravity --conv V --cwd \"$W\"",
                                agent="antigravity")
        self.assertEqual(code, 0, "Antigravity reads the decision, not the exit code")
        j = json.loads(out)
        self.assertEqual(list(j), ["decision", "reason"])
        self.assertEqual(j["decision"], "deny")
        self.assertTrue(j["reason"].startswith(P))
        code, out, err = self.hook("id", agent="codex")
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.startswith(P))

    def test_the_hook_fails_closed(self):
        ev = json.dumps({"tool_name": "Bash", "tool_input": {"command": J + " safemod ls"}}).encode()
        code, out, err = self.run_([J, "safemod", "hook", "--agent", "claude", "--conv", "V", "--cwd", self.w],
                                   stdin=ev)
        self.assertEqual((code, out), (2, ""))
        self.assertTrue(err.startswith(P + "không xác nhận được cuộc chat an toàn với JUV (host/socket): "), err)
        self.assertIn("\tDENY\thook: không xác nhận được cuộc chat với host: ", self.log("decisions-som.log"))

        code, out, err = self.hook("$J safemod ls", cwd="$HOME")
        self.assertEqual(code, 2)
        self.assertEqual(err, P + "đối số --cwd của hook lệch so với cuộc chat do host xác nhận\n")

        # Another user cannot reach the host's channel at all.
        script = f'"$ev" "$J safemod ls" | "$J" safemod hook --agent claude --conv V --cwd "$W"'
        os.chmod(self.tmp, 0o755)
        code, out, err = self.S(f"setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '{script}'")
        self.assertEqual((code, out), (2, ""), err)
        self.assertIn(P, err)

        for how in ("segv", "abort", "terminate"):
            with self.subTest(crash=how):
                code, out, err = self.S(f'"$ev" "$J safemod ls" 2>/dev/null | JUV_TEST_HOOK_CRASH={how} "$J" safemod hook '
                                        '--agent claude --conv V --cwd "$W"')
                self.assertEqual((code, out), (2, ""), "a crash must still deny (exit 2 for Claude)")
                self.assertEqual(err, P + "lỗi nội bộ: tiến trình hook gặp sự cố\n")

    def test_the_command_line(self):
        self.assertEqual(self.S('"$J" safemod ls'), (0, "f 13 2026-01-02T03:04:05 a.md\n", ""))
        code, out, _ = self.run_([J, "safemod"])
        self.assertEqual(code, 0)
        self.assertTrue(out.startswith("Chế độ an toàn — juv safemod"), out)
        code, _, err = self.run_([J, "safemod", "HELP"])
        self.assertEqual(code, 2)
        self.assertTrue(err.startswith('juv safemod: lệnh con "HELP" không có\n'), err)
        self.assertEqual(self.S('"$J" safemod grep -x'),
                         (1, "", "JUV chế độ an toàn: `grep` cần <mẫu> [đường dẫn] (không bắt đầu bằng -)\n"))
        self.assertEqual(self.S('cd / && "$J" safemod ls'),
                         (1, "", "JUV chế độ an toàn: thư mục làm việc của lệnh không khớp cuộc chat do host xác "
                                 "nhận — từ chối\n"))

    def test_the_fenced_child_gives_the_program_exactly_its_environment(self):
        # The main program's own start-up sets variables for the agents it
        # starts; a fenced script inherits none of them, by either entry.
        t = os.path.join(self.tmp, "t")
        os.makedirs(t)
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "X": "1"}
        for entry in (["__juv_landlock_exec__"], ["safemod", "landlock-exec"]):
            with self.subTest(entry=entry):
                r = subprocess.run([J, *entry, "--safe", os.path.join(self.w, "juv_safe"), "--tmp", t, "--",
                                    "/usr/bin/env"], capture_output=True, env=env, timeout=scaled(60))
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(sorted(r.stdout.decode().splitlines()), sorted(f"{k}={v}" for k, v in env.items()))

    def test_a_running_script_holds_the_chat_for_every_process(self):
        tools = os.path.join(self.w, "juv_safe", "tools")
        os.makedirs(tools)
        script = (b"import os, time\nopen('juv_safe/started', 'w').close()\n"
                  b"for _ in range(600):\n    if os.path.exists('juv_safe/stop'): break\n    time.sleep(0.1)\n")
        with open(os.path.join(tools, "s.py"), "wb") as f:
            f.write(script)
        now = int(time.time())
        ap = {"typ": "approved", "kid": "t1", "user_id": "u1", "conv_id": "V", "pattern": "^juv_safe/tools/[^/]+\\.py$",
              "config_version": 5, "approvals_epoch": 6,
              "items": [{"rel": "juv_safe/tools/s.py", "sha256": hashlib.sha256(script).hexdigest()}],
              "issued_at": now - 60, "max_age": 3600}
        with open(os.path.join(self.c, "safe", "V", "approved.signed"), "w") as f:
            f.write(sign("juvsafemod/approved/v1\n", ap))
        started = os.path.join(self.w, "juv_safe", "started")
        e = dict(self.env)
        runner = subprocess.Popen(
            [SAFE_PEER, "--config", self.c, "--conv", "V", "--agent", "claude", "--cwd", self.w, "--user", "u1", "--",
             "sh", "-c", '"$J" safemod run juv_safe/tools/s.py & sleep 0.2; while [ ! -e juv_safe/started ] && '
             'kill -0 $! 2>/dev/null; do sleep 0.1; done; [ -e juv_safe/started ] || exit 9; '
             '"$J" safemod ls; echo "ls=$?"; : > juv_safe/stop; wait $!'],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
        out, err = runner.communicate(timeout=scaled(90))
        out, err = out.decode(), err.decode()
        self.assertTrue(os.path.exists(started), err)
        self.assertIn("ls=1", out, err)
        self.assertIn("JUV chế độ an toàn: đang bận", err)
        self.assertEqual(runner.returncode, 0, err)


if __name__ == "__main__":
    unittest.main()
