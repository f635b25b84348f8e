"""The events socket under churn: several clients open /ws/events and drop it
again thousands of times (a close frame, a plain close, a reset, or gone
before the first message), while conversations run, so that every socket
makes the host ask the fake cloud for each running conversation and its
project from many threads at once. The host must live through all of it and
still answer. JUV_CHURN_SOCKETS sets the number of sockets (20000 for the
long run)."""

import json
import os
import socket
import stat
import struct
import sys
import threading
import time

from hostfix import HostTestCase, request, wait_until
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

SOCKETS = int(os.environ.get("JUV_CHURN_SOCKETS") or 3000)
CLIENTS = 4
CONVERSATIONS = 3  # each pty.sync asks the cloud for each running one

STANDIN = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "2.1.0 (Claude Code)"; exit 0; fi
echo "standin san sang"
while IFS= read -r line; do :; done
"""

# How a client lets go of its socket, in turn.
ENDINGS = ("close_frame", "reset", "plain", "reset_at_once", "plain_at_once")


def reset(sock):
    # SO_LINGER with a zero time: close sends RST instead of FIN.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


class EventsChurnTest(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud(nodelay=True)  # thousands of calls: no 40 ms stalls
        self.addCleanup(self.cloud.stop)

    def host(self):
        home = self.temp_home()
        work, bindir = os.path.join(home, "work"), os.path.join(home, "bin")
        for d in (work, bindir):
            os.makedirs(d)
        claude = os.path.join(bindir, "claude")
        with open(claude, "w") as f:
            f.write(STANDIN)
        os.chmod(claude, stat.S_IRWXU)
        cfg = os.path.join(home, ".config", "juv")
        os.makedirs(cfg, mode=0o700)
        with open(os.path.join(cfg, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": claude, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        with open(os.path.join(cfg, "token.json"), "w") as f:
            json.dump({"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                       "user": {"id": "u1", "name": "Chủ"}}, f)
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        env = {"JUV_SERVER_URL": self.cloud.url + "/", "JUV_CHAN": "0",
               "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        return self.new_host(home=home, env=env, cwd=work).start()

    def call(self, h, method, path, body):
        st, _, raw = h.request(method, path, {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"},
                               json.dumps(body).encode(), timeout=30)
        self.assertEqual(st, 200, raw)
        return json.loads(raw)

    def first_sync(self, h):
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.assertEqual(ws.status, 101, ws.body)
        try:
            return ws.recv(timeout=10)
        finally:
            ws.close()

    def churn(self, h, n, failures):
        protocols = ["juv-nonce." + h.nonce()]
        for i in range(n):
            if failures or not h.running():
                return
            ending = ENDINGS[i % len(ENDINGS)]
            try:
                ws = WS(h.port, protocols=protocols, timeout=15)
            except OSError as e:
                failures.append("open %d: %r" % (i, e))
                return
            if ws.status != 101:
                failures.append("open %d: status %d %r" % (i, ws.status, ws.body))
                return
            if ending.endswith("_at_once"):
                # Gone while the host is still asking the cloud.
                (reset if ending.startswith("reset") else socket.socket.close)(ws.sock)
                continue
            msg = ws.recv(timeout=15)
            if msg is None or msg.get("type") != "pty.sync":
                failures.append("socket %d: first message %r" % (i, msg))
                ws.sock.close()
                return
            if ending == "close_frame":
                ws.close()
            elif ending == "reset":
                reset(ws.sock)
            else:
                ws.sock.close()

    def test_host_survives_thousands_of_event_sockets_dropped_from_several_clients(self):
        h = self.host()
        p = self.call(h, "POST", "/api/projects", {"name": "Dự án churn"})
        ids = []
        for k in range(CONVERSATIONS):
            c = self.call(h, "POST", "/api/conversations",
                          {"project_id": p["id"], "agent_id": "claude", "title": "c%d" % k, "start": True})
            self.assertTrue(c.get("running"), c)
            ids.append(c["id"])
        sync = wait_until(lambda: (lambda m: m if len(m.get("pty_running_details") or []) == CONVERSATIONS else None)(
            self.first_sync(h)), 15, step=0.2)
        self.assertIsNotNone(sync, "the running conversations never showed in pty.sync")
        self.assertEqual(sorted(d["id"] for d in sync["pty_running_details"]), sorted(ids))
        calls0 = len(self.cloud.log())

        failures = []
        per = SOCKETS // CLIENTS
        threads = [threading.Thread(target=self.churn, args=(h, per, failures)) for _ in range(CLIENTS)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        took = time.monotonic() - t0

        self.assertTrue(h.running(), "the host died (exit %s) in the churn after %.0f s\nstderr:\n%s"
                        % (h.proc.poll(), took, h.stderr()[-4000:]))
        self.assertEqual(failures, [], "stderr:\n" + h.stderr()[-4000:])
        # Every socket that stayed for its first message had its rows asked of the cloud.
        answered = len(self.cloud.log()) - calls0
        self.assertGreaterEqual(answered, per * CLIENTS * 3 // len(ENDINGS) * CONVERSATIONS,
                                "the cloud was asked %d times" % answered)
        self.assertEqual(request(h.port, "GET", "/api/ping", timeout=5)[0], 200)
        after = self.first_sync(h)
        self.assertEqual(sorted(d["id"] for d in after["pty_running_details"]), sorted(ids))
        for bad in ("double free", "corruption", "invalid pointer", "ThreadSanitizer"):
            self.assertNotIn(bad, h.stderr())


if __name__ == "__main__":
    import unittest
    unittest.main()
