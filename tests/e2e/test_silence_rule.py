"""Busy and idle for chats whose agent reports no turns, against the real
host and its real 1.2 s tick: stand-in agents in real ptys paint a start
banner or print after an Enter without running a hook. A fresh OpenCode chat
is held idle while it paints its banner unless the painting goes on; a
hookless Codex chat turns busy on output and idle after 3 s of silence, and
the cloud hears "free" from "juv_pty_check"; JUV_QA=0 switches the tick off."""

import json
import os
import re
import sys
import time

from hostfix import JUV_BIN, HostTestCase, wait_until
from wsclient import WS

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
sys.path.insert(0, FAKES)
from fake_cloud import FakeCloud  # noqa: E402
import standin_agent  # noqa: E402

TOKEN = "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln"
AGENTS = ("claude", "codex", "opencode")


class SilenceRuleTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def host(self, env=None):
        """Fresh HOME, stored login, device_id "dev-a", stand-ins as claude, codex and opencode."""
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "W", "p")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        agents = {a: {"path": standin_agent.install(self.bin, a), "new_session": ["--session-id", "{{NEW_SID}}"],
                      "resume": ["--resume", "{{SID}}"]} for a in AGENTS}
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": agents}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": TOKEN, "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        with open(os.path.join(cfg, "device_id"), "w") as f:
            f.write("dev-a")
        e = {"JUV_SERVER_URL": self.cloud.url + "/", "JUV_CHAN": "0", "STANDIN_JUV": JUV_BIN,
             "JUV_HOOKSTOP_LOG": "1", "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        e.update(env or {})
        h = self.new_host(home=self.home, env=e, cwd=self.work).start()
        self.tab = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(self.tab.close)
        self.assertEqual(self.tab.status, 101)
        st, p = self.call(h, "POST", "/api/projects", {"name": "Im lặng"})
        self.assertEqual(st, 200, p)
        self.assertEqual(self.call(h, "PUT", "/api/projects/%d" % p["id"], {"name": "Im lặng", "cwd": self.work})[0],
                         200)
        self.project = p["id"]
        return h

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        try:
            return st, json.loads(raw) if raw else raw
        except ValueError:
            return st, raw

    def chat(self, h, agent):
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": self.project, "agent_id": agent,
                                                            "start": True})
        self.assertEqual(st, 200, c)
        self.assertTrue(c.get("running"), c)
        return c["id"]

    def terminal(self, h, cid):
        term = WS(h.port, "/ws/conv/%d" % cid, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(term.close)
        self.assertEqual(term.status, 101)
        term.send({"type": "hello", "caps": ["slash"]})
        self.assertIsNotNone(term.until(lambda m: m.get("type") == "ready"))
        return term

    def syncs(self, cid, seconds, seen=None):
        """Every pty.sync that lists cid as running, for that long: (time, idle) pairs."""
        out = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            m = self.tab.recv(end - time.monotonic())
            if m is None:
                continue
            if seen is not None:
                seen.append(m)
            if m.get("type") == "pty.sync" and str(cid) in m["pty_running"]:
                out.append((time.monotonic(), str(cid) in m["pty_idle"]))
        return out

    def sync_until(self, cid, idle, timeout):
        """The time of the first pty.sync that lists cid running with that idle state; None if none came."""
        m = self.tab.until(lambda m: m.get("type") == "pty.sync" and str(cid) in m["pty_running"]
                           and (str(cid) in m["pty_idle"]) == idle, timeout)
        return None if m is None else time.monotonic()

    def log(self, h):
        return h.stdout() + h.stderr()

    def banner_lines(self, h, cid):
        return re.findall(r"hookstop \d\d:\d\d:\d\d\.\d{3} conv %d: (banner .*)" % cid, self.log(h))

    def ends(self, cid):
        p = os.path.join(self.home, "standin", "%d.ends" % cid)
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return [float(x) for x in f.read().split()]

    def statuses(self):
        return [json.loads(e["body"]) for e in self.cloud.log("/api/app/agent-chat/status")]

    # ------------------------------------------------------------------
    def test_a_fresh_opencode_chat_is_held_idle_while_it_paints_its_banner(self):
        # Without the screen decider, which would decide the Claude chat idle at once.
        h = self.host({"STANDIN_BANNER_MS": "1500", "JUV_HOOKSTOP_MAN": "0"})
        o = self.chat(h, "opencode")
        first = self.tab.until(lambda m: m.get("type") == "pty.sync" and str(o) in m["pty_running"], 10)
        self.assertIsNotNone(first)
        self.assertIn(str(o), first["pty_idle"], "the first pty.sync after the start is not idle")
        # Through the banner, the end of the hold and the silence rule after it.
        later = self.syncs(o, 8)
        self.assertTrue(all(idle for _, idle in later), later)
        self.assertEqual(self.banner_lines(h, o), ["banner ⇒ idle=true (giữ 5s)"])

        # A Claude chat gets a banner record but no hold; its start's pty.sync
        # still has the OpenCode chat idle.
        c = self.chat(h, "claude")
        first = self.tab.until(lambda m: m.get("type") == "pty.sync" and str(c) in m["pty_running"], 10)
        self.assertNotIn(str(c), first["pty_idle"])
        self.assertIn(str(o), first["pty_idle"])
        self.syncs(c, 3)
        self.assertEqual(self.banner_lines(h, c), [])

    def test_an_opencode_banner_that_keeps_painting_is_released(self):
        h = self.host({"STANDIN_BANNER_MS": "4000"})
        o = self.chat(h, "opencode")
        self.assertIsNotNone(self.sync_until(o, True, 10), "never held")
        self.assertIsNotNone(self.sync_until(o, False, 8), "the painting chat never left pty_idle")
        self.assertTrue(wait_until(lambda: "banner NHẢ (byte bền ≥2s) ⇒ idle=false" in self.banner_lines(h, o), 3),
                        self.banner_lines(h, o))
        self.assertRegex(self.log(h), r"conv %d: qaDatNgung\(false\) từ banner\.cpp:\d+" % o)

    def test_an_enter_during_the_hold_makes_the_chat_busy_at_once(self):
        h = self.host({"STANDIN_BANNER_MS": "1500", "STANDIN_THINK_MS": "2000", "STANDIN_HOOK": "0"})
        o = self.chat(h, "opencode")
        term = self.terminal(h, o)
        self.assertIsNotNone(self.sync_until(o, True, 10))
        sent = time.monotonic()
        term.input("xin chào\r")
        busy = self.sync_until(o, False, 5)
        self.assertIsNotNone(busy)
        self.assertLess(busy - sent, 1.0, "the Enter did not end the hold at once")
        # Busy for the whole turn: the stand-in reads the line after its banner.
        self.assertTrue(wait_until(lambda: self.ends(o), 10), "the turn never ended")
        self.assertIsNotNone(self.sync_until(o, True, 8), "idle after the turn's silence")
        self.assertGreater(time.time(), self.ends(o)[-1] + 2.5)

    def test_a_codex_chat_without_hooks_is_busy_on_output_and_idle_after_silence(self):
        h = self.host({"STANDIN_HOOK": "0", "STANDIN_THINK_MS": "2000"})
        c = self.chat(h, "codex")
        term = self.terminal(h, c)
        # Idle by silence once its start screen has stayed still.
        self.assertIsNotNone(self.sync_until(c, True, 10))
        self.cloud.clear_log()
        term.input("hi\r")
        self.assertIsNotNone(self.sync_until(c, False, 1.2), "not busy within one tick of the Enter")
        seen = []
        idle = self.tab.until(lambda m: m.get("type") == "pty.sync" and str(c) in m["pty_idle"], 15, seen)
        self.assertIsNotNone(idle, "never idle again")
        back = time.time()
        ends = self.ends(c)
        self.assertEqual(len(ends), 1, "the turn's end was not recorded")
        self.assertGreaterEqual(back - ends[0], 3.0)
        self.assertLessEqual(back - ends[0], 5.3)
        free = {"conv_key": "dev-a:%d" % c, "from": "juv_pty_check", "state": "free"}
        self.assertTrue(wait_until(lambda: free in self.statuses(), 5), self.statuses())
        body = [e["body"] for e in self.cloud.log("/api/app/agent-chat/status")]
        self.assertIn(json.dumps(free, separators=(",", ":")), body)
        self.assertNotIn(TOKEN, self.log(h), "the token was logged")
        self.assertRegex(self.log(h), r"conv %d: qaDatNgung\(true\) từ silence\.cpp:\d+" % c)

    def test_without_the_tick_silence_never_makes_a_chat_idle(self):
        h = self.host({"JUV_QA": "0", "STANDIN_HOOK": "0", "STANDIN_THINK_MS": "2000"})
        c = self.chat(h, "codex")
        term = self.terminal(h, c)
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.home, "standin", "%d.key" % c)), 10))
        time.sleep(1)
        self.syncs(c, 0.5)  # what came before the Enter
        term.input("hi\r")
        states = self.syncs(c, 10)
        self.assertTrue(self.ends(c), "the turn never ended")
        # Busy from the Enter on (the screen decider may have called the fresh
        # chat idle before it), never idle by silence.
        busy = [i for i, (_, idle) in enumerate(states) if not idle]
        self.assertTrue(busy, states)
        self.assertFalse(any(idle for _, idle in states[busy[0]:]), states)
        # Another chat's start tells the tabs again: still not idle.
        other = self.chat(h, "codex")
        m = self.tab.until(lambda m: m.get("type") == "pty.sync" and str(other) in m["pty_running"], 10)
        self.assertIsNotNone(m)
        self.assertIn(str(c), m["pty_running"])
        self.assertNotIn(str(c), m["pty_idle"])
        self.assertEqual([s for s in self.statuses() if s["from"] == "juv_pty_check"], [])
