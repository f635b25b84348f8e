"""Black-box tests of the host against the fake cloud: the cloud proxies, the
forced-update gate, sign-in and the token store, the events socket, the
settings routes, sandbox login and the handling of cloud refusals."""

import base64
import hashlib
import json
import os
import stat
import sys
import time
import unittest
import urllib.parse

from hostfix import VERSION, HostTestCase, wait_until
from wsclient import WS

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes"))
from fake_cloud import FakeCloud  # noqa: E402

MiB = 1024 * 1024
B64URL = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def jwt(exp=None, tag="t"):
    claims = {"sub": tag}
    if exp is not None:
        claims["exp"] = exp
    return "eyJhbGciOiJIUzI1NiJ9.%s.c2ln" % b64url(json.dumps(claims).encode())


def token_doc(access, roles=None, name="Chủ máy"):
    user = {"id": "u1", "name": name}
    if roles:
        user["roles"] = roles
    return json.dumps({"access_token": access, "user": user}, indent=2, ensure_ascii=False)


def mode_of(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class CloudCase(HostTestCase):
    def setUp(self):
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        # The signed-in host's own read of the pinned machine at start-up is
        # left out of what the tests see.
        self._host_reads = set()
        log = self.cloud.log
        self.cloud.log = lambda path=None: [e for e in log(path) if e.get("time") not in self._host_reads]
        self._raw_log = log

    def host(self, token=None, env=None, **kw):
        """A host whose cloud is the fake; token: the access token of a login on disk."""
        h = self.new_host(env=dict({"JUV_SERVER_URL": self.cloud.url + "/"}, **(env or {})), **kw)
        if token is not None:
            self.put_token(h, token_doc(token))
        h.start()
        if token is not None:
            def startup_read():
                for e in self._raw_log("/api/app/settings"):
                    if e["method"] == "GET" and e["time"] not in self._host_reads:
                        self._host_reads.add(e["time"])
                        return True
                return False
            wait_until(startup_read, 10)
        return h

    def calls(self):
        """The cloud calls made for requests: the host's own start-up reads (the screen-flow lookup, the open
        tasks taken up again) left out."""
        return [e for e in self.cloud.log()
                if not e["path"].startswith("/api/app/man-hinh/") and e["path"] != "/api/app/tasks"]

    def put_token(self, h, doc):
        os.makedirs(h.config_dir, mode=0o700, exist_ok=True)
        with open(h.path("token.json"), "w", encoding="utf-8") as f:
            f.write(doc)
        os.chmod(h.path("token.json"), 0o600)

    def ui(self, h, extra=None):
        return dict({"X-JUV-Caller": h.nonce()}, **(extra or {}))

    def backups(self, h):
        return sorted(n for n in os.listdir(h.config_dir) if n.startswith("token.json.bak-"))

    def tab(self, h):
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101, ws.body)
        first = ws.recv()
        self.assertEqual(first["type"], "pty.sync")
        return ws


class ProxyTest(CloudCase):
    def test_forwards_with_the_owners_identity(self):
        tok = jwt(tag="owner")
        h = self.host(token=tok)
        self.cloud.script({"method": "GET", "path": "/api/app/things", "status": 201,
                           "json": {"ok": "đã"}, "headers": {"Set-Cookie": "c=1", "X-Other": "y"}})
        status, headers, body = h.get("/api/cloud/things?a=1&b=%20x",
                                      self.ui(h, {"Cookie": "sid=browser", "Authorization": "Bearer browser"}))
        self.assertEqual(status, 201)
        self.assertEqual(headers.get("Content-Type"), "application/json")
        self.assertEqual(json.loads(body), {"ok": "đã"})
        self.assertIsNone(headers.get("Set-Cookie"))
        self.assertEqual(headers.get("X-Content-Type-Options"), "nosniff")
        self.assertEqual(headers.get("Content-Security-Policy"), "sandbox")
        [call] = self.cloud.log("/api/app/things")
        self.assertEqual(call["query"], "a=1&b=%20x")
        hd = call["headers"]
        self.assertEqual(hd["authorization"], "Bearer " + tok)
        self.assertEqual(hd["x-device-id"], h.read_file("device_id").decode().strip())
        self.assertEqual(hd["x-juv-version"], VERSION)
        self.assertNotIn("cookie", hd)
        self.assertNotIn(tok, h.stderr())

    def test_refusals_before_the_cloud(self):
        h = self.host(token=jwt())
        cases = (
            ("GET", "/api/cloud/things", {}, 403, "nguồn gọi không được phép"),  # no proof of the caller
            ("GET", "/api/cloud/a%2F..%2Fsecret", None, 400, "đường dẫn cloud không hợp lệ"),
            ("GET", "/api/cloud/a/%2e%2e/b", None, 400, "đường dẫn cloud không hợp lệ"),
            ("POST", "/api/cloud/baitap/nop", None, 403, "đường ký bài tập chỉ gọi qua /api/baitap/kiem của host"),
            ("GET", "/api/cloud/%20", None, 400, "thiếu đường dẫn cloud"),
            ("POST", "/api/cloud/qox/cho/duyet", {"X-JUV-Conv-Key": "k"}, 403, "nguồn gọi không được phép"),
        )
        for method, path, headers, want, text in cases:
            with self.subTest(path=path):
                status, _, body = h.request(method, path, self.ui(h) if headers is None else headers, b"{}"
                                            if method == "POST" else None)
                self.assertEqual(status, want, body)
                self.assertEqual(json.loads(body), {"error": text})
        self.assertEqual(self.calls(), [])

        status, _, body = self.host().get("/api/cloud/things", {})
        self.assertEqual((status, json.loads(body)), (401, {"error": "cần đăng nhập"}))

    def test_bodies_and_public_assets(self):
        h = self.host(token=jwt())
        status, _, _ = h.request("DELETE", "/api/cloud/x", self.ui(h), b'{"drop":1}')
        self.assertEqual(status, 404)  # the fake's unscripted answer, passed on
        self.assertEqual(self.cloud.log("/api/app/x")[0]["body_len"], 0)
        status, _, body = h.request("POST", "/api/cloud/y", self.ui(h), b"x" * (8 * MiB + 1))
        self.assertEqual(status, 413)
        self.assertEqual(self.cloud.log("/api/app/y"), [])

        self.cloud.script({"path": "/api/app/host/v/app/xplayer", "body": "<script>1</script>"},
                          {"path": "/api/app/host/v/pub/view/a.html", "body": "<script>2</script>"},
                          {"path": "/api/app/host/v/pub/juv-video-player.js", "body": "js"})
        _, hd, body = h.get("/api/cloud/host/v/app/xplayer", self.ui(h))
        self.assertEqual((hd.get("Content-Type"), hd.get("Cache-Control")), ("text/html; charset=utf-8", "no-store"))
        self.assertIsNone(hd.get("Content-Security-Policy"))
        _, hd, _ = h.get("/api/cloud/host/v/pub/view/a.html", self.ui(h))
        self.assertTrue(hd.get("Content-Type").startswith("text/html"))
        self.assertEqual(hd.get("Content-Security-Policy"), "sandbox")
        self.assertEqual(hd.get("X-Content-Type-Options"), "nosniff")
        _, hd, _ = h.get("/api/cloud/host/v/pub/juv-video-player.js", self.ui(h))
        self.assertEqual(hd.get("Cache-Control"), "public, max-age=300")

    def test_booking(self):
        h = self.host(token=jwt())
        self.cloud.script({"method": "GET", "path": "/api/app/booking/reservations/12", "json": {"id": 12}})
        status, hd, body = h.get("/api/booking/reservations/12?x=1", self.ui(h))
        self.assertEqual((status, json.loads(body)), (200, {"id": 12}))
        self.assertEqual(hd.get("Content-Type"), "application/json; charset=utf-8")
        [call] = self.cloud.log("/api/app/booking/reservations/12")
        self.assertEqual((call["query"], call["headers"]["content-type"]), ("x=1", "application/json"))
        for path in ("/api/booking/reservations/", "/api/booking/admin/slots/12/open"):
            status, _, body = h.get(path, self.ui(h))
            self.assertEqual((status, json.loads(body)), (404, {"error": "không thấy"}))


class GateTest(CloudCase):
    def test_update_demand_closes_the_gate_once(self):
        h = self.host(token=jwt())
        old = {"code": "can_cap_nhat", "ban_hien_tai": VERSION, "ban_toi_thieu": "9.0", "error": "cập nhật đi"}
        self.cloud.script({"path": "/api/app/a", "status": 426, "json": old},
                          {"path": "/api/app/me", "status": 426, "json": old})
        status, _, body = h.get("/api/cloud/a", self.ui(h))
        self.assertEqual((status, json.loads(body)), (426, old))
        status, _, body = h.get("/api/cloud/b", self.ui(h))
        self.assertEqual((status, json.loads(body)), (502, {"error": "bản JUV đã cũ — cần cập nhật"}))
        self.assertEqual(self.cloud.log("/api/app/b"), [])
        status, _, _ = h.get("/api/cloud/me", self.ui(h))  # whitelisted: still sent
        self.assertEqual(status, 426)
        self.assertEqual(len(self.cloud.log("/api/app/me")), 1)
        lines = [l for l in h.stderr().splitlines() if "[cloudgate] bản cũ" in l]
        self.assertEqual(len(lines), 1, h.stderr())
        self.assertIn("(%s → 9.0)" % VERSION, lines[0])
        status, _, body = h.get("/api/status")
        self.assertEqual(json.loads(body)["need_update"], old)


class SignInTest(CloudCase):
    def login(self, h):
        status, _, body = h.post("/api/login", {}, self.ui(h))
        self.assertEqual(status, 200, body)
        url = json.loads(body)["authorize_url"]
        self.assertTrue(url.startswith(self.cloud.url + "/app/authorize?"), url)
        return urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query)

    def test_sign_in_through_the_callback(self):
        h = self.host()
        status, _, _ = h.post("/api/login", {}, {})
        self.assertEqual(status, 403)
        seen = []
        for n in range(4):
            access = jwt(time.time() + 3600, tag="login%d" % n)
            self.cloud.script({"method": "POST", "path": "/api/app/token", "when_body_has": '"code"', "times": 1,
                               "json": {"access_token": access, "user": {"id": "u1", "name": "Chủ"}}})
            q = self.login(h)
            self.assertEqual([k for k, _ in q], ["app_version", "client_id", "code_challenge",
                                                 "code_challenge_method", "redirect_uri", "response_type", "state"])
            d = dict(q)
            self.assertEqual(d["app_version"], VERSION)
            self.assertEqual(d["redirect_uri"], "http://127.0.0.1:%d/callback" % h.port)
            self.assertEqual(len(d["state"]), 32)
            self.assertTrue(set(d["state"]) <= B64URL)
            status, hd, _ = h.get("/callback?code=c%d&state=%s" % (n, d["state"]))
            self.assertEqual((status, hd.get("Location")), (302, "/"))
            sent = json.loads(self.cloud.log("/api/app/token")[-1]["body"])
            verifier = sent["code_verifier"]
            self.assertEqual(len(verifier), 64)
            self.assertEqual(b64url(hashlib.sha256(verifier.encode()).digest()), d["code_challenge"])
            self.assertEqual((sent["code"], sent["grant_type"]), ("c%d" % n, "authorization_code"))
            self.assertEqual(json.loads(h.read_file("token.json"))["access_token"], access)
            seen.append((access, d["state"], verifier))
        self.assertEqual(mode_of(h.path("token.json")), 0o600)
        baks = self.backups(h)
        self.assertEqual(len(baks), 3)
        for b in baks:
            self.assertEqual(mode_of(h.path(b)), 0o600)
        self.assertEqual(json.loads(h.read_file(baks[-1]))["access_token"], seen[-1][0])

        status, hd, _ = h.get("/callback?code=x&state=" + seen[0][1])  # used up
        self.assertEqual((status, hd.get("Location")), (302, "/?error=auth_state"))
        log = h.stderr()
        for access, state, verifier in seen:
            self.assertNotIn(access, log)
            self.assertNotIn(verifier, log)

    def test_poll_by_state_when_the_browser_never_comes_back(self):
        h = self.host()
        access = jwt(tag="polled")
        self.cloud.script({"method": "POST", "path": "/api/app/token", "status": 404, "times": 1},
                          {"method": "POST", "path": "/api/app/token", "when_body_has": '"state"',
                           "json": {"access_token": access, "user": {"id": "u1", "name": "Chủ"}}})
        d = dict(self.login(h))
        self.assertTrue(wait_until(lambda: os.path.exists(h.path("token.json")), 10))
        calls = self.cloud.log("/api/app/token")
        self.assertGreaterEqual(len(calls), 2)
        self.assertEqual(json.loads(calls[-1]["body"])["state"], d["state"])
        self.assertTrue(wait_until(lambda: "[auth] đăng nhập xong theo state" in h.stderr(), 5))
        status, hd, _ = h.get("/callback?code=late&state=" + d["state"])
        self.assertEqual(hd.get("Location"), "/?error=auth_state")

    def test_exchange_refused_for_an_old_version(self):
        h = self.host()
        self.cloud.script({"method": "POST", "path": "/api/app/token", "status": 426, "when_body_has": '"code"',
                           "json": {"code": "can_cap_nhat"}})
        d = dict(self.login(h))
        status, hd, _ = h.get("/callback?code=c&state=" + d["state"])
        self.assertEqual(hd.get("Location"), "/?error=can_cap_nhat")
        self.assertFalse(os.path.exists(h.path("token.json")))

    def test_logout(self):
        h = self.host(token=jwt())
        status, _, _ = h.post("/api/logout", b"", {})
        self.assertEqual(status, 403)
        status, _, _ = h.post("/api/logout", b"", self.ui(h, {"Origin": "https://evil.example"}))
        self.assertEqual(status, 403)
        self.assertTrue(os.path.exists(h.path("token.json")))
        for _ in range(2):
            status, _, body = h.post("/api/logout", b"", self.ui(h))
            self.assertEqual((status, json.loads(body)), (200, {"authenticated": False}))
        self.assertFalse(os.path.exists(h.path("token.json")))
        self.assertEqual(len(self.backups(h)), 1)
        self.assertEqual(len([l for l in h.stderr().splitlines() if "[auth] ĐĂNG XUẤT: nguồn=POST /api/logout" in l]),
                         1, h.stderr())


class TokenRepairTest(CloudCase):
    def test_damaged_file_repaired_from_newest_unexpired_backup(self):
        h = self.new_host(env={"JUV_SERVER_URL": self.cloud.url})
        good, expired = jwt(time.time() + 3600, "good"), jwt(time.time() - 60, "expired")
        self.put_token(h, '{"access_token": "cut')
        for name, access in (("20240101-000001", good), ("20240101-000002", expired)):
            with open(h.path("token.json.bak-" + name), "w") as f:
                f.write(token_doc(access))
        h.start()
        self.cloud.script({"method": "GET", "path": "/api/app/me", "json": {"roles": ["admin"]}})
        status, _, body = h.get("/api/status")
        self.assertEqual(status, 200, body)
        self.assertEqual(json.loads(body)["user"]["roles"], ["admin"])
        self.assertEqual(self.cloud.log("/api/app/me")[0]["headers"]["authorization"], "Bearer " + good)
        self.assertIn("⇒ KHÔI PHỤC từ token.json.bak-20240101-000001", h.stderr())

    def test_only_expired_backups_sign_out_and_keep_the_file(self):
        h = self.new_host(env={"JUV_SERVER_URL": self.cloud.url})
        self.put_token(h, "garbage")
        with open(h.path("token.json.bak-20240101-000001"), "w") as f:
            f.write(token_doc(jwt(time.time() - 60)))
        h.start()
        status, _, body = h.get("/api/cloud/x", self.ui(h))
        self.assertEqual((status, json.loads(body)), (401, {"error": "cần đăng nhập"}))
        status, _, body = h.get("/api/status")
        self.assertEqual((status, json.loads(body)), (500, {"error": "không đọc được phiên đăng nhập"}))
        self.assertEqual(h.read_file("token.json"), b"garbage")
        self.assertIn("không có .bak dùng được ⇒ coi như chưa đăng nhập", h.stderr())
        self.assertEqual(self.calls(), [])


class StatusAndEventsTest(CloudCase):
    def test_events_socket_needs_login_and_the_page_nonce(self):
        h = self.host()
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.assertEqual((ws.status, ws.body), (401, "cần đăng nhập\n".encode()))
        self.put_token(h, token_doc(jwt()))
        ws = WS(h.port)
        self.assertEqual(ws.status, 403)
        ws = WS(h.port, protocols=["juv-nonce.%s" % ("0" * 32)])
        self.assertEqual(ws.status, 403)

        tab = WS(h.port, protocols=["chat", "juv-nonce." + h.nonce()])
        self.addCleanup(tab.close)
        self.assertEqual(tab.status, 101)
        self.assertEqual(tab.headers.get("sec-websocket-protocol"), "juv-nonce." + h.nonce())
        self.assertEqual(tab.recv(), {"type": "pty.sync", "pty_running": [], "pty_idle": [],
                                      "pty_running_details": [], "conversations": []})
        other = self.tab(h)

        # An event the server queues reaches every open tab.
        notice = {"code": "chan_may_cu", "ban_hien_tai": VERSION, "ban_toi_thieu": "2.0", "error": "máy cũ"}
        self.cloud.script({"path": "/api/app/z", "status": 403, "json": notice})
        h.get("/api/cloud/z", self.ui(h))
        for t in (tab, other):
            self.assertEqual(t.recv_type("auth:need_update"), dict(notice, type="auth:need_update"))

    def test_status_follows_the_cloud(self):
        tok = jwt(tag="status")
        h = self.host(token=tok)
        self.cloud.script({"method": "GET", "path": "/api/app/me", "times": 1,
                           "json": {"roles": ["admin", "rozu_thu"], "avatar": "a.png"}})
        status, _, body = h.get("/api/status")
        got = json.loads(body)
        self.assertEqual((status, got["authenticated"]), (200, True))
        self.assertEqual(got["user"]["roles"], ["admin", "rozu_thu"])
        self.assertEqual(json.loads(h.read_file("token.json"))["user"]["avatar"], "a.png")

        tab = self.tab(h)
        self.cloud.script({"method": "GET", "path": "/api/app/me", "status": 401, "json": {"error": "hết"}})
        status, _, body = h.get("/api/status")
        self.assertEqual((status, json.loads(body)), (200, {"authenticated": False}))
        self.assertFalse(os.path.exists(h.path("token.json")))
        self.assertGreaterEqual(len(self.backups(h)), 1)
        self.assertEqual(tab.recv_type("auth:revoked"), {"type": "auth:revoked", "ly_do": "phiên bị thu hồi"})
        self.assertIn("lý_do=phiên bị thu hồi", h.stderr())

    def test_refusals_are_confirmed_once(self):
        h = self.host(token=jwt())
        self.cloud.script({"path": "/api/app/deny", "status": 401, "json": {"error": "từ chối"}},
                          {"method": "GET", "path": "/api/app/me", "json": {"roles": []}})
        for _ in range(20):
            status, _, _ = h.get("/api/cloud/deny", self.ui(h))
            self.assertEqual(status, 401)
        self.assertTrue(wait_until(lambda: "bị 401 nhưng /me 200 — giữ phiên" in h.stderr(), 5), h.stderr())
        time.sleep(0.5)
        self.assertEqual(len(self.cloud.log("/api/app/me")), 1)
        self.assertTrue(os.path.exists(h.path("token.json")))

    def test_recheck(self):
        h = self.host(token=jwt(time.time() - 10))
        self.cloud.script({"method": "GET", "path": "/api/app/me", "status": 401})
        # A caller without the UI nonce or a key cannot end the session.
        status, _, body = h.post("/api/auth/recheck")
        self.assertEqual((status, json.loads(body)), (403, {"error": "nguồn gọi không được phép"}))
        self.assertEqual(self.cloud.log("/api/app/me"), [])
        self.assertTrue(os.path.exists(h.path("token.json")))
        status, hd, body = h.post("/api/auth/recheck", headers=self.ui(h))
        self.assertEqual((status, json.loads(body)), (401, {"ok": False, "authenticated": False}))
        self.assertEqual(hd.get("Cache-Control"), "no-store")
        self.assertIn("lý_do=phiên hết hạn", h.stderr())
        status, _, body = h.post("/api/auth/recheck", headers=self.ui(h))
        self.assertEqual((status, json.loads(body)), (401, {"error": "cần đăng nhập"}))


class SettingsTest(CloudCase):
    def test_size_limit_conflict_and_pass_through(self):
        h = self.host(token=jwt())
        status, _, body = h.request("PUT", "/api/settings", self.ui(h), b" " * (16 * MiB + 1))
        self.assertEqual((status, json.loads(body)), (413, {"error": "cấu hình vượt 16 MB"}))
        self.assertEqual(self.calls(), [])

        current = {"modules": {"a": 1}, "updated_at": 8}
        self.cloud.script({"method": "PUT", "path": "/api/app/settings", "status": 409, "times": 1,
                           "json": {"settings": current, "updated_at": 8}})
        status, _, body = h.request("PUT", "/api/settings", self.ui(h),
                                    json.dumps({"modules": {}, "base_version": 5}).encode())
        self.assertEqual(status, 409)
        self.assertEqual(json.loads(body), {"ok": False, "error": "conflict", "code": "settings_conflict",
                                            "settings": current, "updated_at": 8})
        # The host's own features may read the settings meanwhile: only the writes count here.
        puts = lambda: [e for e in self.cloud.log("/api/app/settings") if e["method"] == "PUT"]  # noqa: E731
        [put] = puts()
        self.assertEqual(json.loads(put["body"])["base_version"], 5)
        self.assertEqual(put["headers"]["x-juv-sched-rows"], "1")

        self.cloud.script({"method": "PUT", "path": "/api/app/settings", "times": 1,
                           "body": '{"modules":{},"updated_at":9}'})
        exact = b'{"pad":"' + b"x" * (16 * MiB - 10) + b'"}'
        self.assertEqual(len(exact), 16 * MiB)
        status, hd, body = h.request("PUT", "/api/settings", self.ui(h), exact)
        self.assertEqual((status, body), (200, b'{"modules":{},"updated_at":9}'))
        self.assertEqual(puts()[-1]["body_len"], 16 * MiB)

        self.cloud.script({"method": "GET", "path": "/api/app/settings", "body": '{"b":2, "a":1}'})
        status, hd, body = h.get("/api/settings", self.ui(h))
        self.assertEqual((status, body), (200, b'{"b":2, "a":1}'))
        self.assertEqual(hd.get("Cache-Control"), "no-store")
        self.assertEqual(hd.get("Content-Type"), "application/json; charset=utf-8")

        self.cloud.script({"method": "PUT", "path": "/api/app/settings", "times": 1, "status": 404,
                           "json": {"error": "không có"}})
        status, _, body = h.request("PUT", "/api/settings", self.ui(h), b"{}")
        self.assertEqual((status, json.loads(body)), (502, {"error": "không lưu được cấu hình"}))

    def test_signed_out(self):
        h = self.host()
        for method in ("GET", "PUT"):
            status, _, body = h.request(method, "/api/settings", self.ui(h), b"{}" if method == "PUT" else None)
            self.assertEqual((status, json.loads(body)), (401, {"error": "cần đăng nhập"}))
        self.assertEqual(self.calls(), [])


class SandboxLoginTest(CloudCase):
    def test_profiles_and_login(self):
        h = self.host()
        status, _, body = h.get("/api/sandbox-login/options")
        self.assertEqual(json.loads(body), {"enabled": False})
        self.cloud.script({"path": "/api/auth/sandbox-profiles", "json": {"profiles": [{"id": "p1", "label": "Thử"}]}})
        status, _, body = h.get("/api/sandbox-login/options")
        self.assertEqual(json.loads(body), {"enabled": True, "profiles": [{"id": "p1", "label": "Thử"}]})
        self.assertEqual(self.cloud.log("/api/auth/sandbox-profiles")[-1]["headers"]["authorization"], "Bearer ")

        self.assertEqual(h.post("/api/sandbox-login", {"profile": "p1"}, {})[0], 403)
        status, _, body = h.post("/api/sandbox-login", {"profile": ""}, self.ui(h))
        self.assertEqual((status, json.loads(body)), (400, {"error": "thiếu profile"}))
        status, _, body = h.post("/api/sandbox-login", b"x" * (65 * 1024), self.ui(h))
        self.assertEqual(status, 413)
        self.assertEqual(self.cloud.log("/api/auth/sandbox-login"), [])

        self.cloud.script({"method": "POST", "path": "/api/auth/sandbox-login", "status": 403, "times": 1},
                          {"method": "POST", "path": "/api/auth/sandbox-login", "times": 1,
                           "json": {"access_token": "", "user": {"id": "s"}}})
        status, _, body = h.post("/api/sandbox-login", {"profile": "p1"}, self.ui(h))
        self.assertEqual((status, json.loads(body)),
                         (502, {"error": "server từ chối đăng nhập giả (sandbox chưa bật?)"}))
        status, _, body = h.post("/api/sandbox-login", {"profile": "p1"}, self.ui(h))
        self.assertEqual((status, json.loads(body)), (502, {"error": "token trả về không hợp lệ"}))
        self.assertFalse(os.path.exists(h.path("token.json")))

        self.cloud.script({"method": "POST", "path": "/api/auth/sandbox-login",
                           "json": {"access_token": "sbx", "user": {"id": "s", "name": "Thử"}}})
        status, _, body = h.post("/api/sandbox-login", {"profile": "p1"}, self.ui(h))
        self.assertEqual((status, json.loads(body)), (200, {"ok": True, "user": {"id": "s", "name": "Thử"}}))
        self.assertEqual(json.loads(self.cloud.log("/api/auth/sandbox-login")[-1]["body"]), {"profile": "p1"})
        self.assertEqual(json.loads(h.read_file("token.json")),
                         {"access_token": "sbx", "user": {"id": "s", "name": "Thử"}})


if __name__ == "__main__":
    unittest.main()
