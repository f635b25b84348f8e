"""The live terminal against the real host: a stand-in `claude` in a real
pseudo terminal, a conversation made and started over HTTP, and the
conversation's terminal socket spoken by a small client of our own
(close codes, cell packets, raw output, the shared size of two viewers),
plus the screen and keys routes, all on 127.0.0.1 against the fake cloud."""

import base64
import json
import os
import stat
import sys
import time

from hostfix import HostTestCase, wait_until
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

BANNER = "STAND-IN BANNER v1"

# Prints a banner, logs its conversation key, then answers every line.
STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
mkdir -p "$HOME/standin"
printf '%s' "$JUV_CONV_KEY" > "$HOME/standin/key.tmp" && mv "$HOME/standin/key.tmp" "$HOME/standin/key"
printf 'STAND-IN BANNER v1\r\n'
while IFS= read -r line; do printf 'echo: %s\r\n' "$line"; done
"""


def cells_text(pkt):
    out = []
    for row in pkt.get("cells") or []:
        line = ""
        for cell in row:
            t = cell.get("t", "")
            line += t if t else " " * max(1, cell.get("r", 0))
        out.append(line)
    return "\n".join(out)


def output_text(pkt):
    return base64.b64decode(pkt.get("data", "")).decode("utf-8", "replace")


def is_cells_with(text):
    return lambda m: m.get("type") == "screen_cells" and text in cells_text(m)


class TerminalTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)

    def host(self, flow=None):
        """A fresh host in a HOME of its own, signed in, the stand-in registered."""
        self.home = self.temp_home()
        self.work = os.path.join(self.home, "work")
        self.bin = os.path.join(self.home, "bin")
        for d in (self.work, self.bin):
            os.makedirs(d)
        path = os.path.join(self.bin, "claude")
        with open(path, "w") as f:
            f.write(STANDIN)
        os.chmod(path, stat.S_IRWXU)
        cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": path, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        env = {"JUV_SERVER_URL": self.cloud.url + "/", "JUV_CHAN": "0",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        if flow:
            env["JUV_SCREENFLOW"] = flow
        return self.new_host(home=self.home, env=env, cwd=self.work).start()

    def call(self, h, method, path, body=None, headers=None):
        hdr = {"X-JUV-Caller": h.nonce()} if headers is None else dict(headers)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        try:
            return st, json.loads(raw)
        except ValueError:
            return st, raw

    def conversation(self, h, start=True):
        st, p = self.call(h, "POST", "/api/projects", {"name": "Thử terminal"})
        self.assertEqual(st, 200, p)
        st, c = self.call(h, "POST", "/api/conversations",
                          {"project_id": p["id"], "agent_id": "claude", "start": start})
        self.assertEqual(st, 200, c)
        if start:
            self.assertTrue(c.get("running"), c)
        return c["id"]

    def conv_key(self):
        p = os.path.join(self.home, "standin", "key")
        self.assertTrue(wait_until(lambda: os.path.exists(p), 10), "the stand-in never started")
        with open(p) as f:
            return f.read().strip()

    def socket(self, h, cid, query="", **kw):
        kw.setdefault("protocols", ["juv-nonce." + h.nonce()])
        ws = WS(h.port, "/ws/conv/%d%s" % (cid, query), **kw)
        self.addCleanup(ws.sock.close)
        return ws

    def viewer(self, h, cid, caps=("slash", "screen_cells")):
        ws = self.socket(h, cid)
        self.assertEqual(ws.status, 101)
        ws.send({"type": "hello", "caps": list(caps)})
        ready = ws.until(lambda m: m.get("type") == "ready")
        self.assertIsNotNone(ready)
        return ws, ready

    def screen(self, h, cid, headers=None):
        return self.call(h, "GET", "/api/conversations/%d/screen" % cid, headers=headers)

    # ------------------------------------------------------------------
    def test_stopped_conversation_closes_with_1008_before_anything_else(self):
        h = self.host()
        cid = self.conversation(h, start=False)
        ws = self.socket(h, cid)
        self.assertEqual(ws.status, 101)
        t0 = time.monotonic()
        self.assertIsNone(ws.recv(timeout=5), "nothing may come before the close")
        self.assertEqual((ws.close_code, ws.close_reason), (1008, "agent chưa chạy"))
        # No session: no hello wait either.
        self.assertLess(time.monotonic() - t0, 1.5)

    def test_cell_packets_banner_input_echo_and_screen(self):
        # The plain-terminal flow: cells come from the host's own emulator
        # (the frame flow has its own tests).
        for flow in ("term",):
            with self.subTest(flow=flow):
                h = self.host(flow)
                cid = self.conversation(h)
                ws, ready = self.viewer(h, cid)
                self.assertEqual((ready["cols"], ready["rows"]), (120, 40))
                self.assertEqual((ready["mode"], ready["proto"], ready["slash"]), ("gotmux", 1, 1))
                self.assertEqual(ready["screenflow"], "term")
                self.assertNotIn("nhay", ready)
                banner = ws.until(is_cells_with(BANNER), 15)
                self.assertIsNotNone(banner, "no cell packet with the banner")
                self.assertEqual((banner["proto"], banner["seq"], banner["cols"], banner["rows"]), (1, 1, 120, 40))
                ws.input("hi\r")
                echo = ws.until(is_cells_with("echo: hi"), 10)
                self.assertIsNotNone(echo)
                self.assertGreater(echo["seq"], banner["seq"])
                st, scr = self.screen(h, cid)
                self.assertEqual(st, 200, scr)
                self.assertEqual(scr["mode"], "term")
                self.assertIn("echo: hi", scr["text"])
                self.assertIn(BANNER, scr["text"])
                self.assertEqual((scr["cols"], scr["rows"]), (120, 40))
                ws.close()
                h.cleanup()

    def test_legacy_client_without_hello_gets_raw_output(self):
        h = self.host("term")
        cid = self.conversation(h)
        # The banner is held before the viewer comes.
        self.assertTrue(wait_until(lambda: BANNER in (self.screen(h, cid)[1] or {}).get("text", ""), 10))
        ws = self.socket(h, cid)
        t0 = time.monotonic()
        ready = ws.until(lambda m: m.get("type") == "ready")
        waited = time.monotonic() - t0
        self.assertIsNotNone(ready)
        self.assertEqual(ready["screenflow"], "term")
        self.assertNotIn("mode", ready)
        self.assertGreaterEqual(waited, 1.9)  # a plain terminal waits 2 s for a hello
        seen = []
        out = ws.until(lambda m: m.get("type") == "output" and BANNER in output_text(m), 10, seen)
        self.assertIsNotNone(out, seen)
        self.assertFalse([m for m in seen if m.get("type") in ("screen_cells", "snapshot")])
        ws.input("raw\r")
        got = ""

        def echoed(m):
            nonlocal got
            if m.get("type") == "output":
                got += output_text(m)
            return "echo: raw" in got
        self.assertIsNotNone(ws.until(echoed, 10), got)
        # key and paste belong to the cell views: nothing reaches the agent.
        ws.send({"type": "paste", "text": "bo-qua"})
        ws.send({"type": "key", "text": "Enter"})
        ws.input("sau\r")
        self.assertIsNotNone(ws.until(lambda m: echoed(m) and "echo: sau" in got, 10), got)
        self.assertNotIn("bo-qua", got)

    def test_two_viewers_share_one_size_and_a_pin_answers(self):
        h = self.host()
        cid = self.conversation(h)
        a, _ = self.viewer(h, cid)
        b, _ = self.viewer(h, cid)
        a.send({"type": "resize", "cols": 120, "rows": 40, "may": "w:a", "req_id": "a1"})
        ok = a.until(lambda m: m.get("type") == "resize_ok")
        self.assertEqual((ok["cols"], ok["rows"], ok["req_id"], ok["proto"]), (120, 40, "a1", 1))
        # The smallest width and, apart, the smallest height of both.
        b.send({"type": "resize", "cols": 100, "rows": 50, "may": "w:b", "req_id": "b1"})
        ok = b.until(lambda m: m.get("type") == "resize_ok")
        self.assertEqual((ok["cols"], ok["rows"], ok["req_id"]), (100, 40, "b1"))
        st, scr = self.screen(h, cid)
        self.assertEqual((scr["cols"], scr["rows"]), (100, 40))
        self.assertIn("[do-co] conv %d đổi cỡ 120x40 → 100x40 (xin 100x50, 2 người xem)" % cid, h.stdout() + h.stderr())
        # A change of one row at the same width waits 400 ms.
        a.send({"type": "resize", "cols": 120, "rows": 39, "req_id": "a2"})
        ok = a.until(lambda m: m.get("type") == "resize_ok")
        self.assertEqual((ok["cols"], ok["rows"]), (100, 40))
        time.sleep(0.5)
        b.send({"type": "resize", "cols": 100, "rows": 50, "req_id": "b2"})
        ok = b.until(lambda m: m.get("type") == "resize_ok")
        self.assertEqual((ok["cols"], ok["rows"]), (100, 39))

        # A pin decides over the minimum; its holder's own resizes move it.
        a.send({"type": "resize_claim", "owner": "tab-a", "cols": 90, "rows": 30, "req_id": "p1"})
        ghim = a.until(lambda m: m.get("type") == "ghim")
        self.assertEqual((ghim["code"], ghim["cols"], ghim["rows"], ghim["req_id"]), ("on", 90, 30, "p1"))
        ok = a.until(lambda m: m.get("type") == "resize_ok")
        self.assertEqual((ok["cols"], ok["rows"], ok["req_id"]), (90, 30, "p1"))
        b.send({"type": "resize", "cols": 80, "rows": 20, "req_id": "b3"})
        ok = b.until(lambda m: m.get("type") == "resize_ok")
        self.assertEqual((ok["cols"], ok["rows"]), (90, 30))
        # Another owner's resume is refused without a size; "bo" lets go.
        b.send({"type": "resize_claim", "owner": "tab-b", "op": "resume", "req_id": "p2"})
        ghim = b.until(lambda m: m.get("type") == "ghim")
        self.assertEqual(ghim["code"], "off")
        self.assertNotIn("cols", ghim)
        a.send({"type": "resize_claim", "owner": "tab-a", "op": "bo", "req_id": "p3"})
        ghim = a.until(lambda m: m.get("type") == "ghim")
        self.assertEqual(ghim["code"], "off")
        self.assertEqual((ghim["cols"], ghim["rows"]), (80, 20))
        self.assertTrue(wait_until(lambda: self.screen(h, cid)[1].get("cols") == 80, 5))

    def test_a_huge_size_is_held_to_the_limit(self):
        # 65535 square would be a screen of some 150 GB in the emulator.
        h = self.host()
        cid = self.conversation(h)
        ws, _ = self.viewer(h, cid)
        for n, (cols, rows, want) in enumerate(((65535, 65535, (1000, 500)), (5000, 40, (1000, 40)),
                                               (100, 9999, (100, 500)))):
            with self.subTest(size=(cols, rows)):
                ws.send({"type": "resize", "cols": cols, "rows": rows, "req_id": "r%d" % n})
                ok = ws.until(lambda m: m.get("type") == "resize_ok" and m.get("req_id") == "r%d" % n)
                self.assertIsNotNone(ok, h.stderr())
                self.assertEqual((ok["cols"], ok["rows"]), want)
                st, scr = self.screen(h, cid)
                self.assertEqual((st, scr["cols"], scr["rows"]), (200, want[0], want[1]), scr)
        ws.send({"type": "resize_claim", "owner": "tab", "cols": 65535, "rows": 65535, "req_id": "p"})
        ghim = ws.until(lambda m: m.get("type") == "ghim")
        self.assertEqual((ghim["code"], ghim["cols"], ghim["rows"]), ("on", 1000, 500))
        self.assertTrue(h.running())
        ws.input("still here\r")
        self.assertIsNotNone(ws.until(is_cells_with("echo: still here"), 10))

    def test_keys_route(self):
        h = self.host()
        cid = self.conversation(h)
        keys = "/api/conversations/%d/keys" % cid
        st, r = self.call(h, "POST", keys, {"keys": ["text:ok", "q"]})
        self.assertEqual((st, r), (400, {"error": 'phần tử 2: phím không cho phép "q"'}))
        st, r = self.call(h, "POST", keys, {"keys": ["text:xin chao", " enter ", "text:abc", "BSpace", "Enter"],
                                            "delay_ms": 0})
        self.assertEqual((st, r), (200, {"ok": True, "sent": 5}))
        self.assertTrue(wait_until(lambda: "echo: ab" in self.screen(h, cid)[1].get("text", ""), 10),
                        self.screen(h, cid))
        text = self.screen(h, cid)[1]["text"]
        self.assertIn("echo: xin chao", text)
        self.assertNotIn("echo: abc", text)
        # Stopped: a watching socket hears it, nothing more is sent, and the
        # screen says so too.
        ws, _ = self.viewer(h, cid)
        st, r = self.call(h, "POST", "/api/agents/%d/stop" % cid, {})
        self.assertEqual((st, r), (200, {"id": str(cid), "running": False}))
        self.assertIsNotNone(ws.until(lambda m: m.get("type") == "closed"))
        self.assertIsNone(ws.recv(5))
        self.assertEqual((ws.close_code, ws.close_reason), (1000, "bye"))
        st, r = self.call(h, "POST", keys, {"keys": ["Enter"]})
        self.assertEqual((st, r["ok"], r["sent"]), (409, False, 0), r)
        st, r = self.screen(h, cid)
        self.assertEqual((st, r.get("error")), (409, "phiên chưa chạy"))

    def test_callers_must_prove_themselves(self):
        h = self.host()
        cid = self.conversation(h)
        other = self.conversation(h, start=False)
        key = self.conv_key()
        # The socket: neither the nonce nor the conversation's own key.
        for name, kw, want in (
                ("nothing", {"protocols": []}, 403),
                ("wrong nonce", {"protocols": ["juv-nonce.deadbeef"]}, 403),
                ("made-up key", {"protocols": [], "headers": {"X-JUV-Conv-Key": "abc123"}}, 403),
                ("own key", {"protocols": [], "headers": {"X-JUV-Conv-Key": key}}, 101),
                ("nonce", {}, 101)):
            with self.subTest(socket=name):
                ws = self.socket(h, cid, **kw)
                self.assertEqual(ws.status, want)
                if want == 101 and kw:
                    self.assertNotIn("sec-websocket-protocol", ws.headers)
                if want == 101 and not kw:
                    self.assertEqual(ws.headers.get("sec-websocket-protocol"), "juv-nonce." + h.nonce())
                if want == 101:
                    ws.close()
        # Another conversation's socket with this agent's key.
        ws = self.socket(h, other, protocols=[], headers={"X-JUV-Conv-Key": key})
        self.assertEqual(ws.status, 403)
        # The screen and keys routes.
        for name, hdr, want in (("nothing", {}, 403), ("made-up key", {"X-JUV-Conv-Key": "abc123"}, 403),
                                ("own key", {"X-JUV-Conv-Key": key}, 200),
                                ("nonce", {"X-JUV-Caller": h.nonce()}, 200)):
            with self.subTest(routes=name):
                st, r = self.screen(h, cid, headers=hdr)
                self.assertEqual(st, want, r)
                st, r = self.call(h, "POST", "/api/conversations/%d/keys" % cid, {"keys": ["text:x"]}, headers=hdr)
                self.assertEqual(st, want, r)
                if want == 403:
                    self.assertIn("error", r)
        # Another conversation's keys go through the team gate: one in no team is open to them (not running here).
        st, r = self.call(h, "POST", "/api/conversations/%d/keys" % other, {"keys": ["Enter"]},
                          headers={"X-JUV-Conv-Key": key})
        self.assertEqual((st, r["error"]), (409, "agent chưa chạy"), r)


if __name__ == "__main__":
    import unittest
    unittest.main()
