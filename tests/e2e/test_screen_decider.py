"""Busy and idle read from the agent's screen, against the real host and its
400 ms beat: a stand-in claude in a real pty draws its spinner two lines above
the input border. A stop hook that arrives while the spinner moves waits until
the prompt comes back; a spinner that freezes lets the stop through after
2.4 s and, left frozen, hands the chat back to the silence rule; a close runs
a stop still waiting."""

import json
import os
import re
import sys
import time

from hostfix import JUV_BIN, HostTestCase, scaled, wait_until
from wsclient import WS

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
sys.path.insert(0, FAKES)
from fake_cloud import FakeCloud  # noqa: E402
import standin_agent  # noqa: E402

TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln"


class ScreenDeciderTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def host(self, env=None):
        """Fresh HOME, stored login, the stand-in as claude without its own hook; chat A running."""
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "W", "p")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": standin_agent.install(self.bin, "claude"),
                                             "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": TOKEN, "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        with open(os.path.join(cfg, "device_id"), "w") as f:
            f.write("dev-a")
        e = {"JUV_SERVER_URL": self.cloud.url + "/", "JUV_CHAN": "0", "STANDIN_JUV": JUV_BIN, "STANDIN_HOOK": "0",
             "JUV_HOOKSTOP_LOG": "1", "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        e.update(env or {})
        h = self.new_host(home=self.home, env=e, cwd=self.work).start()
        self.tab = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(self.tab.close)
        st, p = self.call(h, "POST", "/api/projects", {"name": "Màn hình"})
        self.assertEqual(st, 200, p)
        self.assertEqual(self.call(h, "PUT", "/api/projects/%d" % p["id"], {"name": "Màn hình", "cwd": self.work})[0],
                         200)
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        self.a = c["id"]
        self.term = WS(h.port, "/ws/conv/%d" % self.a, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(self.term.close)
        self.term.send({"type": "hello", "caps": ["slash"]})
        self.assertIsNotNone(self.term.until(lambda m: m.get("type") == "ready"))
        return h

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        return st, json.loads(raw) if raw else raw

    def sync(self, idle, timeout):
        """The first pty.sync with A running in that idle state, or None."""
        return self.tab.until(lambda m: m.get("type") == "pty.sync" and str(self.a) in m["pty_running"]
                              and (str(self.a) in m["pty_idle"]) == idle, timeout)

    def turn_sync(self, timeout, stretch=True):
        """The next turn.sync of A, or None; self.before keeps what came before it."""
        self.before = []
        return self.tab.until(lambda m: m.get("type") == "turn.sync" and m.get("conv_id") == self.a, timeout,
                              self.before, stretch)

    def idle_before_turn_sync(self):
        """A pty.sync with A idle came with the stop, just before its turn.sync."""
        syncs = [m for m in self.before if m.get("type") == "pty.sync" and str(self.a) in m["pty_running"]]
        return bool(syncs) and str(self.a) in syncs[-1]["pty_idle"]

    def ends(self):
        p = os.path.join(self.home, "standin", "%d.ends" % self.a)
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return [float(x) for x in f.read().split()]

    def screen(self, h):
        st, j = self.call(h, "GET", "/api/agent-qa/soi?conv_id=%d" % self.a)
        return "\n".join(j.get("man_hinh_dong") or []) if st == 200 else ""

    def log(self, h):
        return h.stdout() + h.stderr()

    def stop(self, h, query=""):
        return self.call(h, "POST", "/api/agent-task/stop?conv_id=%d%s" % (self.a, query))

    # ------------------------------------------------------------------
    def test_a_stop_during_work_waits_for_the_prompt(self):
        # The turn's spinner moves until the test lets it end, so the stop is
        # seen held past its quiet window at any speed of the build.
        release = os.path.join(self.temp_home(), "turn-ends")
        h = self.host({"STANDIN_THINK_MS": "0", "STANDIN_THINK_UNTIL": release})
        self.assertIsNotNone(self.sync(True, 10), "a fresh claude chat is not idle")
        self.term.input("hi\r")
        self.assertIsNotNone(self.sync(False, 3))
        # The stop reads the screen as it comes: the host shows the spinner first.
        self.assertTrue(wait_until(lambda: "Đang nghĩ" in self.screen(h), scaled(10)), self.screen(h))
        self.assertEqual(self.stop(h), (200, {"ok": True, "conv_id": self.a, "hoan": True}))
        # Longer than the 2.4 s a still spinner would hold it, on the host's clock.
        self.assertIsNone(self.turn_sync(3.5, stretch=False), "the stop ran while the spinner moved")
        self.assertFalse(self.ends(), "the turn ended before its release")
        with open(release, "w"):
            pass
        self.assertIsNotNone(self.turn_sync(8), "the stop never ran")
        done = time.time()
        self.assertTrue(self.ends(), "the turn never ended")
        self.assertLess(done - self.ends()[-1], scaled(1.0),
                        "the stop ran later than a second after the prompt came back")
        self.assertTrue(self.idle_before_turn_sync(), self.before)
        self.assertRegex(self.log(h), r"hookstop \d\d:\d\d:\d\d\.\d{3} conv %d: hook\(claude_stop_hook\): màn=chay "
                                      r"⇒ hoãn=true hookTin=false" % self.a)
        self.assertNotIn("Đang nghĩ", self.log(h), "screen text reached the log")

    def test_switched_off_a_stop_is_never_held(self):
        h = self.host({"STANDIN_THINK_MS": "4000", "JUV_HOOKSTOP_MAN": "0"})
        self.term.input("hi\r")
        time.sleep(1.5)
        self.assertEqual(self.stop(h), (200, {"ok": True, "conv_id": self.a}))
        self.assertIsNotNone(self.turn_sync(2))

    def test_a_frozen_spinner_lets_the_stop_through_then_hands_the_chat_back(self):
        h = self.host({"STANDIN_THINK_MS": "120000", "STANDIN_FREEZE": "1"})
        self.assertIsNotNone(self.sync(True, 10))
        self.term.input("hi\r")
        drawn = time.monotonic()
        self.assertIsNotNone(self.sync(False, 3))
        time.sleep(0.5)
        st, r = self.stop(h, "&from=thu")
        self.assertEqual((st, r), (200, {"ok": True, "conv_id": self.a, "hoan": True}))
        self.assertIsNotNone(self.turn_sync(5), "the queued stop never ran")
        ran = time.monotonic() - drawn
        self.assertGreater(ran, 2.3)
        self.assertLess(ran, 4.0)
        self.assertTrue(self.idle_before_turn_sync(), self.before)
        canary = "hookstop: conv %d (claude) marker CHAY đứng yên ≥20s ⇒ bảng hỏng, về luật cũ" % self.a
        self.assertTrue(wait_until(lambda: canary in self.log(h), 30), self.log(h)[-3000:])
        time.sleep(max(0, drawn + 45 - time.monotonic()))
        self.assertEqual(self.log(h).count(canary), 1)
        # The silence rule again: an Enter is busy, and quiet output idle,
        # although the screen still shows the frozen spinner.
        self.term.input("\r")
        self.assertIsNotNone(self.sync(False, 3))
        self.assertIsNotNone(self.sync(True, 8), "the silence rule did not take the chat back")

    def test_a_close_runs_a_stop_still_waiting(self):
        h = self.host({"STANDIN_THINK_MS": "20000"})
        self.term.input("hi\r")
        self.assertIsNotNone(self.sync(False, 3))
        time.sleep(1)
        self.assertEqual(self.stop(h), (200, {"ok": True, "conv_id": self.a, "hoan": True}))
        self.assertEqual(self.call(h, "POST", "/api/conversations/%d/stop" % self.a, {})[0], 200)
        self.assertIsNotNone(self.turn_sync(10), "the queued stop was lost with the session")
        self.assertRegex(self.log(h), r"conv %d: PTY đóng khi hook còn xếp hàng ⇒ xả \(from=claude_stop_hook\)" % self.a)
