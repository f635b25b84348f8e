"""The relay tunnel of the running host against juv-cloud's tunnel end.

Each test runs juv-cloud and a host in a fresh HOME with a stored login
(account u1) and, unless it says otherwise, remote-relay.on written before
the start; the cloud's test hooks show what the tunnel's dial carried and
forward raw HTTP through it.
"""

import base64
import hashlib
import json
import os
import re
import shutil
import stat
import tempfile
import threading
import urllib.parse

from hostfix import HostTestCase, scaled, wait_until
from test_local_cloud import CLOUD_BIN, Cloud, call

PING = b"GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"

# A stand-in agent that takes typed lines and shows a prompt again.
STANDIN = r"""#!/usr/bin/env python3
import os, sys, tty
if sys.argv[1:2] == ["--version"]:
    print("2.1.0 (Claude Code)")
    sys.exit(0)
tty.setraw(0)
os.write(1, b"\x1b[?2004hstandin san sang\r\n> ")
while os.read(0, 65536):
    os.write(1, b"\r\nNHAN\r\n> ")
"""


def ws_frame(opcode, payload):
    """One masked client frame."""
    mask = os.urandom(4)
    n = len(payload)
    head = bytes([0x80 | opcode]) + (bytes([0x80 | n]) if n < 126 else bytes([0xfe]) + n.to_bytes(2, "big"))
    return head + mask + bytes(c ^ mask[i % 4] for i, c in enumerate(payload))


def cloud_token(cloud):
    """An access token of the cloud's owner, signed in as a browser would."""
    verifier = "v" * 64
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    redirect = "http://127.0.0.1:8765/callback"
    url = cloud.url + "/app/authorize?" + urllib.parse.urlencode({
        "response_type": "code", "client_id": "tbg-xljysrq", "redirect_uri": redirect, "state": "st-relay",
        "code_challenge": challenge, "code_challenge_method": "S256"})
    status, _, page = call(url)
    assert status == 200, page
    csrf = re.search(r'name="csrf" value="([^"]+)"', page.decode()).group(1)
    status, headers, _ = call(cloud.url + "/app/authorize", "POST", urllib.parse.urlencode({"csrf": csrf}).encode(),
                              {"Content-Type": "application/x-www-form-urlencoded", "Origin": cloud.url,
                               "Referer": url})
    assert status == 303, status
    code = dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(headers["Location"]).query))["code"]
    status, _, body = call(cloud.url + "/api/app/token", "POST", json.dumps({
        "grant_type": "authorization_code", "client_id": "tbg-xljysrq", "redirect_uri": redirect, "code": code,
        "code_verifier": verifier}).encode(), {"Content-Type": "application/json"})
    assert status == 200, body
    return json.loads(body)["access_token"]


class RelayTest(HostTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        if not os.access(CLOUD_BIN, os.X_OK):
            raise RuntimeError("juv-cloud binary not found at %s (set JUV_CLOUD_BIN)" % CLOUD_BIN)

    def setUp(self):
        self.data = tempfile.mkdtemp(prefix="juv-e2e-relay-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.cloud = Cloud(os.path.join(self.data, "juv-cloud")).start()
        self.addCleanup(self.cloud.stop)
        self.token = cloud_token(self.cloud)
        self.home = tempfile.mkdtemp(prefix="juv-e2e-relay-home-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.conf = os.path.join(self.home, ".config", "juv")
        os.makedirs(self.conf, mode=0o700)
        self.login("u1", "Chu")

    def login(self, uid, name):
        with open(os.path.join(self.conf, "token.json"), "w") as f:
            json.dump({"access_token": self.token, "user": {"id": uid, "name": name}}, f)

    def relay_on(self):
        with open(os.path.join(self.conf, "remote-relay.on"), "w") as f:
            f.write("")

    def host(self, **env):
        return self.start_host(home=self.home, env=dict({"JUV_SERVER_URL": self.cloud.url}, **env))

    def device(self):
        with open(os.path.join(self.conf, "device_id")) as f:
            return f.read().strip()

    def tunnels(self):
        status, _, body = call(self.cloud.url + "/__fake/tunnels")
        self.assertEqual(status, 200, body)
        return json.loads(body)

    def tunnel(self):
        return self.tunnels().get(self.device(), {})

    def wait_tunnel(self, dials=1, timeout=15.0):
        t = wait_until(lambda: (lambda s: s if s.get("open") and s.get("dials", 0) >= dials else None)(
            self.tunnel() if os.path.exists(os.path.join(self.conf, "device_id")) else {}), scaled(timeout))
        self.assertTrue(t, "no open tunnel after %d dial(s): %r" % (dials, self.tunnels()))
        return t

    def forward(self, raw):
        status, _, body = call(self.cloud.url + "/__fake/tunnel/" + self.device(), "POST", raw)
        self.assertEqual(status, 200, body)
        return body

    def test_host_dials_at_start_and_serves_forwarded_requests(self):
        self.relay_on()
        self.host()
        t = self.wait_tunnel(timeout=2.0 * 5)
        self.assertRegex(t["query"], r"^device=[^&]+&name=[^&]*&khoa=[0-9a-f]{48}$")
        self.assertEqual(t["authorization"], "Bearer " + self.token)
        self.assertEqual(t["x_device_id"], self.device())

        answer = self.forward(PING)
        self.assertTrue(answer.startswith(b"HTTP/1.1 200"), answer[:200])
        self.assertIn(b'"juv":true', answer)

        results = []

        def one():
            results.append(self.forward(PING))
        threads = [threading.Thread(target=one) for _ in range(50)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        self.assertEqual(len(results), 50)
        for a in results:
            self.assertTrue(a.startswith(b"HTTP/1.1 200") and b'"juv":true' in a, a[:200])

    def test_forwarded_requests_count_only_with_the_tunnel_key(self):
        self.relay_on()
        h = self.host()
        key = self.wait_tunnel()["khoa"]
        wrong = key[:-1] + ("0" if key[-1] != "0" else "1")
        body = json.dumps({"project_id": 1, "agent_id": "claude"}).encode()

        def create(extra):
            raw = (b"POST /api/conversations HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                   b"Content-Type: application/json\r\n" + extra +
                   b"Content-Length: %d\r\n\r\n" % len(body) + body)
            return self.forward(raw)

        for extra in (b"", b"X-Juv-Nguon-Khoa: " + wrong.encode() + b"\r\n",
                      b"X-Juv-Nguon-Kenh: ghep-noi\r\n"):
            a = create(extra)
            self.assertTrue(a.startswith(b"HTTP/1.1 403"), (extra, a[:300]))
        proven = create(b"X-Juv-Nguon-Khoa: " + key.encode() + b"\r\nX-Juv-Nguon-Kenh: ghep-noi\r\n")
        self.assertFalse(proven.startswith(b"HTTP/1.1 403"), proven[:300])
        # A direct loopback call without proof stays refused as before.
        status, _, _ = h.post("/api/conversations", body, {"Content-Type": "application/json"})
        self.assertEqual(status, 403)
        # The key never reaches the host's log.
        self.assertNotIn(key, h.stderr())

    def test_logout_ends_the_tunnel_and_a_new_login_dials_again(self):
        self.relay_on()
        self.host()
        self.wait_tunnel()
        os.remove(os.path.join(self.conf, "token.json"))
        self.assertTrue(wait_until(lambda: not self.tunnel().get("open"), scaled(11.0 + 4)),
                        "the tunnel stayed open after logout")
        self.login("u2", "Hai")
        self.wait_tunnel(dials=2, timeout=11.0 + 4)

    def test_refused_tunnel_feeds_the_update_gate(self):
        status, _, _ = call(self.cloud.url + "/__fake/tunnel-refuse", "POST", json.dumps(
            {"status": 403, "body": json.dumps({"code": "chan_may_cu", "error": "cũ"})}).encode())
        self.assertEqual(status, 200)
        self.relay_on()
        h = self.host()

        def blocked():
            status, _, body = h.get("/api/cloud/x", {"X-JUV-Caller": h.nonce()})
            return (status, body) if status == 502 else None
        got = wait_until(blocked, scaled(15.0))
        self.assertTrue(got, "the cloud proxy never reported the update demand")
        self.assertIn("bản JUV đã cũ — cần cập nhật", got[1].decode())
        self.assertNotIn("khoa=", h.stderr())

    def test_restart_dials_only_with_the_on_state_file(self):
        h = self.host()
        status, _, _ = h.get("/api/ping")
        self.assertEqual(status, 200)
        # Without the file nothing dials; the host has answered its ping and
        # had its start-up task run (the Resume is the first of them).
        self.assertTrue(wait_until(lambda: os.path.exists(os.path.join(self.conf, "device_id")), scaled(5)))
        h.stop()
        self.assertEqual(self.tunnel(), {})
        self.relay_on()
        self.host()
        self.wait_tunnel()

    def test_a_prompt_through_a_relayed_socket_keeps_the_cloud_channel(self):
        binp = os.path.join(self.home, "bin")
        os.makedirs(binp)
        agent = os.path.join(binp, "claude")
        with open(agent, "w") as f:
            f.write(STANDIN)
        os.chmod(agent, stat.S_IRWXU)
        with open(os.path.join(self.conf, "agents-config.json"), "w") as f:
            json.dump({"agents": {"claude": {"path": agent, "new_session": ["--session-id", "{{NEW_SID}}"],
                                             "resume": ["--resume", "{{SID}}"]}}}, f)
        self.relay_on()
        h = self.host(PATH=binp + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        key = self.wait_tunnel()["khoa"]
        ui = {"X-JUV-Caller": h.nonce(), "Content-Type": "application/json"}
        st, _, p = h.post("/api/projects", json.dumps({"name": "Qua hầm"}).encode(), ui)
        self.assertEqual(st, 200, p)
        st, _, c = h.post("/api/conversations", json.dumps(
            {"project_id": json.loads(p)["id"], "agent_id": "claude", "start": True}).encode(), ui)
        self.assertEqual(st, 200, c)
        cid = json.loads(c)["id"]

        def through(kenh_header, text):
            req = ("GET /ws/conv/%d HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\nX-Juv-Nguon-Khoa: %s\r\n%s\r\n"
                   % (cid, base64.b64encode(os.urandom(16)).decode(), key, kenh_header)).encode()
            req += ws_frame(1, json.dumps({"type": "hello", "caps": []}).encode())
            req += ws_frame(1, json.dumps({"type": "prompt", "text": text}, ensure_ascii=False).encode())
            answer = self.forward(req)
            self.assertTrue(answer.startswith(b"HTTP/1.1 101"), answer[:300])

        def saved(text):
            status, _, body = call(self.cloud.url + "/api/app/prompts?conversation_id=%d" % cid,
                                   headers={"Authorization": "Bearer " + self.token})
            self.assertEqual(status, 200, body)
            j = json.loads(body)
            items = j if isinstance(j, list) else j.get("items", j.get("prompts", []))
            for it in items:
                if it.get("prompt") == text:
                    src = it.get("source")
                    return json.loads(src) if isinstance(src, str) else src
            return None

        threading.Thread(target=through, args=("X-Juv-Nguon-Kenh: ghep-noi\r\n", "qua ghép nối"),
                         daemon=True).start()
        src = wait_until(lambda: saved("qua ghép nối"), scaled(20))
        self.assertTrue(src, "the prompt was not saved")
        self.assertEqual(src["kenh"], "ghep-noi")
        threading.Thread(target=through, args=("", "không tên kênh"), daemon=True).start()
        src = wait_until(lambda: saved("không tên kênh"), scaled(20))
        self.assertTrue(src, "the prompt was not saved")
        self.assertEqual(src["kenh"], "khong-ro")
