"""The frame view switch against the real host: a stand-in `claude` in a
real pseudo terminal, the rodivaz add-on put into the test HOME (switched
on or off), the conversation's screen route and its terminal socket, all
on 127.0.0.1 against the fake cloud."""

import json
import os
import stat
import sys

from hostfix import HostTestCase, wait_until
from rodivazfix import SWITCH_WIRED, install_rodivaz
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

import unittest  # noqa: E402

STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
printf 'FRAME STAND-IN\r\n'
while IFS= read -r line; do printf 'echo: %s\r\n' "$line"; done
"""


class FrameFlowTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def host(self, rodivaz):
        home = self.temp_home()
        work, bindir = os.path.join(home, "work"), os.path.join(home, "bin")
        for d in (work, bindir):
            os.makedirs(d)
        path = os.path.join(bindir, "claude")
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)
        cfg = os.path.join(home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": path, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        env = {"JUV_SERVER_URL": self.cloud.url + "/", "JUV_CHAN": "0", "JUV_SCREENFLOW": "gom",
               "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        if rodivaz:
            install_rodivaz(cfg, enabled=True)
        else:
            # Without the built-in packages' install the add-on is missing.
            env["JUV_DEV_PLUGINS"] = "1"
        return self.new_host(home=home, env=env, cwd=work).start()

    def call(self, h, method, path, body=None):
        hdr = {"X-JUV-Caller": h.nonce()}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        return st, json.loads(raw) if raw else None

    def conversation(self, h):
        st, p = self.call(h, "POST", "/api/projects", {"name": "Khung"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations", {"project_id": p["id"], "agent_id": "claude", "start": True})
        self.assertEqual(st, 200, c)
        return c["id"]

    def screen_with(self, h, cid, text):
        got = {}

        def shown():
            st, s = self.call(h, "GET", "/api/conversations/%d/screen" % cid)
            got["s"] = s
            return st == 200 and text in "\n".join(s.get("lines") or [])
        self.assertTrue(wait_until(shown, 20), got)
        return got["s"]

    def test_switched_off_the_flow_is_term_for_the_missing_add_on(self):
        h = self.host(rodivaz=False)
        cid = self.conversation(h)
        s = self.screen_with(h, cid, "FRAME STAND-IN")
        self.assertEqual(s["mode"], "term")
        self.assertTrue(wait_until(lambda: "screenflow: term-loi ly_do=thieu-rodivaz" in h.stdout() + h.stderr(), 10))

    @unittest.skipUnless(SWITCH_WIRED, "the add-on list does not reach the frame-view switch in this build yet")
    def test_with_the_add_on_conversations_run_gom_and_get_frames(self):
        h = self.host(rodivaz=True)
        cid = self.conversation(h)
        s = self.screen_with(h, cid, "FRAME STAND-IN")
        self.assertEqual(s["mode"], "gom")
        self.assertNotIn("thieu-rodivaz", h.stdout() + h.stderr())
        ws = WS(h.port, "/ws/conv/%d" % cid, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(ws.sock.close)
        self.assertEqual(ws.status, 101)
        ws.send({"type": "hello", "caps": ["screen_cells", "rodivaz_cells", "rodivaz_khung", "gotmux_nhay"]})
        ready = ws.until(lambda m: m.get("type") == "ready")
        self.assertEqual(ready["screenflow"], "gom")
        seen = {}

        def both(m):
            if m.get("type") in ("rodivaz_co", "rodivaz_khung"):
                seen.setdefault(m["type"], m)
            return len(seen) == 2
        self.assertIsNotNone(ws.until(both))
        self.assertEqual(seen["rodivaz_khung"]["seq"], 1)
        self.assertEqual(seen["rodivaz_co"]["cuon"], "mem")
        self.assertIs(seen["rodivaz_co"]["nhay"], True)


if __name__ == "__main__":
    unittest.main()
