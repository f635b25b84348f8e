"""Busy and idle from the agents' hooks against the real host: a stand-in
claude in a real pty ends each turn with the real `juv task done --hook`;
the host marks the chat idle, tells the tabs (pty.sync, turn.sync) and the
fake cloud, and an Enter makes it busy again. The hook routes' caller rules
and the command's own forms are checked alongside."""

import http.server
import json
import os
import pty
import re
import subprocess
import sys
import threading
import time

from hostfix import JUV_BIN, HostTestCase, free_port, wait_until
from wsclient import WS

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
sys.path.insert(0, FAKES)
from fake_cloud import FakeCloud  # noqa: E402
import standin_agent  # noqa: E402

TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln"


class TurnStateTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def host(self, env=None):
        """Fresh HOME, stored login, device_id "dev-a", the stand-in as claude."""
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "W", "p")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        path = standin_agent.install(self.bin, "claude")
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": path, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": TOKEN, "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        with open(os.path.join(cfg, "device_id"), "w") as f:
            f.write("dev-a")
        e = {"JUV_SERVER_URL": self.cloud.url + "/", "JUV_CHAN": "0", "STANDIN_JUV": JUV_BIN,
             "STANDIN_THINK_MS": "600", "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        e.update(env or {})
        return self.new_host(home=self.home, env=e, cwd=self.work).start()

    def call(self, h, method, path, body=None, headers=None):
        hdr = {"X-JUV-Caller": h.nonce()} if headers is None else dict(headers)
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        try:
            return st, json.loads(raw) if raw else raw
        except ValueError:
            return st, raw

    def chats(self, h, n=1):
        st, p = self.call(h, "POST", "/api/projects", {"name": "Lượt"})
        self.assertEqual(st, 200, p)
        st, r = self.call(h, "PUT", "/api/projects/%d" % p["id"], {"name": "Lượt", "cwd": self.work})
        self.assertEqual(st, 200, r)
        ids = []
        for _ in range(n):
            st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude",
                                                                "start": True})
            self.assertEqual(st, 200, c)
            self.assertTrue(c.get("running"), c)
            ids.append(c["id"])
        return ids

    def key(self, cid):
        p = os.path.join(self.home, "standin", "%d.key" % cid)
        self.assertTrue(wait_until(lambda: os.path.exists(p), 15), "the stand-in never started")
        with open(p) as f:
            return f.read().strip()

    def events(self, h):
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)
        return ws

    def status_log(self):
        return [json.loads(e["body"]) for e in self.cloud.log("/api/app/agent-chat/status")]

    def stop_status(self, h, cid):
        return self.call(h, "GET", "/api/agent-task/stop-status?conv_id=%d" % cid)

    # ------------------------------------------------------------------
    def test_hook_routes_answer_and_refuse_callers_not_of_the_chat(self):
        # The hooks alone: the screen decider would decide the fresh chat idle.
        h = self.host({"JUV_HOOKSTOP_MAN": "0"})
        a, b = self.chats(h, 2)
        ka, kb = {"X-JUV-Conv-Key": self.key(a)}, {"X-JUV-Conv-Key": self.key(b)}
        self.assertEqual(self.call(h, "POST", "/api/agent-task/start?conv_id=0", headers=ka),
                         (200, {"ok": False, "reason": "thiếu conv_id"}))
        self.assertEqual(self.stop_status(h, a), (200, {"ok": True, "stopped": False, "last_stop": ""}))

        # The stand-in's session keeps a screen, so the sequence filter applies.
        st, r = self.call(h, "POST", "/api/agent-task/start?conv_id=%d&seq=200" % a, headers=ka)
        self.assertEqual((st, r), (200, {"ok": True, "conv_id": a, "doi": False}))
        for q, code in (("seq=100", "cu"), ("parent=1", "phien_con")):
            self.assertEqual(self.call(h, "POST", "/api/agent-task/stop?conv_id=%d&%s" % (a, q), headers=ka),
                             (200, {"ok": True, "conv_id": a, "bo_qua": code}), q)
        self.assertEqual(self.call(h, "POST", "/api/agent-task/stop", {"session_id": "nope"}),
                         (200, {"ok": False, "reason": "không phân giải được conv"}))
        self.assertEqual(self.stop_status(h, a)[1]["stopped"], False, "an ignored stop stopped the chat")

        refused = {"ok": False, "code": "nguon_la", "error": "nguồn gọi không được phép"}
        for name, method, target, headers, body in (
                ("no proof start", "POST", "/api/agent-task/start?conv_id=%d" % a, {}, None),
                ("no proof stop", "POST", "/api/agent-task/stop?conv_id=%d" % a, {}, None),
                ("no proof GET stop", "GET", "/api/agent-task/stop?conv_id=%d" % a, {}, None),
                ("forged key", "GET", "/api/agent-task/stop?conv_id=%d" % a, {"X-JUV-Conv-Key": "gia"}, None),
                ("B's key, A's start", "POST", "/api/agent-task/start?conv_id=%d" % a, kb, None),
                ("B's key, A's stop", "POST", "/api/agent-task/stop?conv_id=%d" % a, kb, None),
                ("B's key, A in the body", "POST", "/api/agent-task/stop", kb, {"conv_id": a}),
                ("B's key, A by convid", "GET", "/api/agent-task/stop?conv_id=%d&convid=%d" % (b, a), kb, None)):
            self.assertEqual(self.call(h, method, target, body, headers=headers), (403, refused), name)
        self.assertEqual(self.stop_status(h, a)[1]["stopped"], False, "a refused caller stopped the chat")
        # A second start within 15 s reports nothing more.
        self.assertEqual(self.call(h, "POST", "/api/agent-task/start?conv_id=%d&seq=210" % a, headers=ka)[0], 200)
        # Only the accepted start reached the cloud (the silence rule's own
        # reports of the quiet chats aside).
        self.assertEqual([e for e in self.status_log() if e["from"] != "juv_pty_check"],
                         [{"conv_key": "dev-a:%d" % a, "from": "start_hook", "state": "busy"}])

    def test_stop_finds_the_chat_by_session_or_folder(self):
        h = self.host()
        a, b = self.chats(h, 2)
        self.key(a), self.key(b)

        def sid():
            st, c = self.call(h, "GET", "/api/conversations/%d" % b)
            return st == 200 and c.get("session_id")
        session = wait_until(sid, 10)
        self.assertTrue(session, "chat B never got its session id")
        # Both chats run in W/p: the folder alone names neither.
        self.assertEqual(self.call(h, "POST", "/api/agent-task/stop", {"session_id": "nope", "cwd": self.work}),
                         (200, {"ok": False, "reason": "không phân giải được conv"}))
        self.assertEqual(self.call(h, "GET", "/api/agent-task/stop?cwd=" + self.work),
                         (200, {"ok": False, "reason": "không phân giải được conv"}))
        # B's own session id names B, in any of the fields after a blank one.
        self.assertEqual(self.call(h, "POST", "/api/agent-task/stop", {"session_id": " ", "thread_id": session}),
                         (200, {"ok": True, "conv_id": b}))
        self.assertTrue(self.stop_status(h, b)[1]["stopped"])
        self.assertFalse(self.stop_status(h, a)[1]["stopped"])
        # Once A is stopped, the folder names B alone.
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % a, {})[0], 200)
        self.assertTrue(wait_until(lambda: self.call(h, "GET", "/api/agent-task/stop?cwd=" + self.work)[1]
                                   == {"ok": True, "conv_id": b}, 10))

    def test_start_hooks_switched_off(self):
        h = self.host({"JUV_HOOKSTART": " 0 "})
        a, = self.chats(h)
        st, _, raw = h.request("POST", "/api/agent-task/start?conv_id=%d" % a, {"X-JUV-Conv-Key": self.key(a)})
        self.assertEqual((st, raw), (204, b""))

    def test_turn_end_marks_idle_and_enter_busy(self):
        h = self.host({"JUV_HOOKSTOP_LOG": "1"})
        a, = self.chats(h)
        self.key(a)
        tab = self.events(h)
        term = WS(h.port, "/ws/conv/%d" % a, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(term.close)
        self.assertEqual(term.status, 101)
        term.send({"type": "hello", "caps": ["slash"]})
        self.assertIsNotNone(term.until(lambda m: m.get("type") == "ready"))

        term.input("hi\r")
        seen = []
        idle = tab.until(lambda m: m.get("type") == "pty.sync" and str(a) in m["pty_idle"], 20, seen)
        self.assertIsNotNone(idle, "no pty.sync with the chat idle: %r" % seen[-3:])
        turn = tab.until(lambda m: m.get("type") == "turn.sync", 5)
        self.assertIsNotNone(turn)
        self.assertEqual({k: turn[k] for k in ("conv_id", "turn_stop")}, {"conv_id": a, "turn_stop": "end_turn"})
        self.assertRegex(turn["turn_ts"], r"^hook-\d{19}$")
        with open(os.path.join(self.home, "standin", "%d.in" % a)) as f:
            self.assertEqual(f.read(), "hi\n")
        free = {"conv_key": "dev-a:%d" % a, "from": "claude_stop_hook", "state": "free"}
        self.assertTrue(wait_until(lambda: free in self.status_log(), 5), self.status_log())
        body = [e["body"] for e in self.cloud.log("/api/app/agent-chat/status")]
        self.assertIn(json.dumps(free, separators=(",", ":")), body, "keys are not sorted")
        st, s = self.stop_status(h, a)
        self.assertTrue(s["stopped"], s)
        self.assertRegex(s["last_stop"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        log = re.compile(r"hookstop \d\d:\d\d:\d\d\.\d{3} conv %d: markConvStop CHẠY \(from=claude_stop_hook\)" % a)
        self.assertTrue(wait_until(lambda: log.search(h.stdout() + h.stderr()), 5), h.stdout()[-2000:])
        self.assertNotIn("last_input", h.stdout() + h.stderr(), "the hook's payload was logged")

        # The next Enter makes the chat busy, and the cloud hears it at once.
        self.cloud.clear_log()
        term.input("\r")
        busy = tab.until(lambda m: m.get("type") == "pty.sync" and str(a) not in m["pty_idle"], 10)
        self.assertIsNotNone(busy)
        self.assertIn(str(a), busy["pty_running"])
        want = {"conv_key": "dev-a:%d" % a, "from": "input", "state": "busy"}
        self.assertTrue(wait_until(lambda: want in self.status_log(), 5), self.status_log())
        # That turn ends too; then the chat is stopped: it is listed nowhere,
        # and the stop status stays.
        self.assertIsNotNone(tab.until(lambda m: m.get("type") == "turn.sync", 20))
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % a, {})[0], 200)
        gone = tab.until(lambda m: m.get("type") == "pty.sync" and str(a) not in m["pty_running"], 10)
        self.assertIsNotNone(gone)
        self.assertNotIn(str(a), gone["pty_idle"])
        st, s = self.stop_status(h, a)
        self.assertTrue(s["stopped"], s)


class Recorder(http.server.BaseHTTPRequestHandler):
    """A stand-in host that records each request's method, path and body."""

    def log_message(self, *a):
        pass

    def handle_any(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.server.calls.append((self.command, self.path, self.rfile.read(n).decode(),
                                  self.headers.get("X-Juv-Caller", "")))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")

    do_GET = do_POST = handle_any


class TaskDoneCommandTest(HostTestCase):
    def env(self, port):
        home = self.temp_home()
        e = {k: v for k, v in os.environ.items() if not k.startswith("JUV_")}
        e.update({"HOME": home, "JUV_PORT": str(port), "JUV_CONV_ID": "41"})
        return e, home

    def recorder(self):
        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
        srv.calls = []
        t = threading.Thread(target=srv.serve_forever, daemon=True)
        t.start()
        self.addCleanup(srv.server_close)
        self.addCleanup(srv.shutdown)
        return srv

    def run_juv(self, args, env, stdin):
        return subprocess.run([JUV_BIN] + args, env=env, input=stdin, capture_output=True, timeout=30,
                              cwd=env["HOME"])

    def test_hook_form_posts_the_payload_and_is_silent(self):
        srv = self.recorder()
        env, home = self.env(srv.server_address[1])
        payload = json.dumps({"session_id": "s1", "hook_event_name": "Stop"}).encode()
        cases = (
            (["task", "done", "--hook"], payload, "POST", payload.decode(), b""),
            (["task", "done", "--hook"], b"  \n", "GET", "", b""),
            (["task", "done", "abc"], b"", "GET", "", b"ok\n"),
            (["task", "done", "0", "xong"], b"", "GET", "", b"ok\n"),
        )
        for args, stdin, method, body, out in cases:
            srv.calls.clear()
            r = self.run_juv(args, env, stdin)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (0, out, b""), args)
            self.assertEqual(len(srv.calls), 1, args)
            m, path, got, _ = srv.calls[0]
            self.assertEqual((m, got), (method, body), args)
            self.assertEqual(path, "/api/agent-task/stop?conv_id=41&cwd=" + home.replace("/", "%2F"), args)

    def test_host_down_and_a_terminal(self):
        env, home = self.env(free_port())
        r = self.run_juv(["task", "done", "--hook"], env, b'{"x":1}')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"", b""))
        r = self.run_juv(["task", "done"], env, b"")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("task done: ".encode()), r.stderr)

        # From a terminal it never waits for input and asks with GET.
        srv = self.recorder()
        env["JUV_PORT"] = str(srv.server_address[1])
        pid, fd = pty.fork()
        if pid == 0:
            os.chdir(home)
            os.execve(JUV_BIN, [JUV_BIN, "task", "done"], env)
        out = b""
        end = time.monotonic() + 20
        while time.monotonic() < end:
            try:
                chunk = os.read(fd, 1024)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, out)
        self.assertEqual(out.strip(), b"ok")
        self.assertEqual([c[0] for c in srv.calls], ["GET"])
