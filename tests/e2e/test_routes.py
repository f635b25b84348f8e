"""Black-box tests of the route table and the layers in front of it: path
redirects, which pattern a request reaches, the write guard for other sites'
pages and the WebSocket origin rule, with what the host logs for them."""

import json
import socket
import unittest

from hostfix import Host, HostTestCase

CSP = "Content-Security-Policy-Report-Only"
EVIL = "https://evil.example"
WS_KEY = "dGhlIHNhbXBsZSBub25jZQ=="


def raw_upgrade(port, origin, path="/ws/events", timeout=10.0):
    """A WebSocket opening handshake on a plain socket.

    Returns (status, headers as a lower-cased dict, body bytes); the body is
    read by Content-Length, or to the close when there is none.
    """
    lines = ["GET %s HTTP/1.1" % path,
             "Host: 127.0.0.1:%d" % port,
             "Upgrade: websocket",
             "Connection: Upgrade",
             "Sec-WebSocket-Key: " + WS_KEY,
             "Sec-WebSocket-Version: 13"]
    if origin is not None:
        lines.append("Origin: " + origin)
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        head, _, body = data.partition(b"\r\n\r\n")
        status_line, *header_lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for h in header_lines:
            k, _, v = h.partition(":")
            headers[k.strip().lower()] = v.strip()
        status = int(status_line.split()[1])
        if status == 101:
            return status, headers, body
        want = headers.get("content-length")
        while want is None or len(body) < int(want):
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return status, headers, body


class RoutesTest(HostTestCase):
    """One host for the read-only route cases."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.host = Host().start()

    @classmethod
    def tearDownClass(cls):
        cls.host.cleanup()

    def route_of(self, body):
        return self.assertJSON(body).get("route")

    def test_unclean_paths_and_folders_redirect(self):
        for path, location in (("/api//status?x=1", "/api/status?x=1"),
                               ("/api/./status", "/api/status"),
                               ("/api/booking", "/api/booking/")):
            with self.subTest(path=path):
                status, headers, _ = self.host.get(path)
                self.assertEqual(status, 301)
                self.assertEqual(headers.get("Location"), location)
                self.assertIsNotNone(headers.get(CSP))

    def test_unbuilt_routes_answer_their_pattern(self):
        cases = (
            ("GET", "/api/relay/status", "GET /api/relay/status"),
            ("HEAD", "/api/relay/status", None),  # a GET pattern serves HEAD, without a body
            ("GET", "/api/agents/keppo-medium/avatar", "GET /api/agents/keppo-medium/avatar"),
            ("GET", "/api/agents/codex/avatar", "GET /api/agents/{id}/avatar"),
            ("POST", "/api/restart", "POST /api/restart"),
            ("GET", "/api/viral/x", "/api/viral/"),  # a folder without a method takes any
            ("PUT", "/api/viral/a/b", "/api/viral/"),
        )
        for method, path, route in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.host.request(method, path)
                self.assertEqual(status, 501)
                self.assertEqual(headers.get("Content-Type"), "application/json; charset=utf-8")
                self.assertIsNotNone(headers.get(CSP))
                if route is None:
                    self.assertEqual(body, b"")
                else:
                    self.assertEqual(self.assertJSON(body),
                                     {"error": "chưa hỗ trợ", "route": route})

    def test_wide_patterns_reach_their_own_handler(self):
        # Neither the catch-all's "404 page not found" nor another pattern:
        # each answers with its own refusal for a signed-out host.
        cases = (
            ("PUT", "/api/cloud/a/b", 401, {"error": "cần đăng nhập"}),
            ("GET", "/api/booking/x", 404, {"error": "không thấy"}),
        )
        for method, path, want_status, want_body in cases:
            with self.subTest(method=method, path=path):
                status, headers, body = self.host.request(method, path)
                self.assertEqual(status, want_status)
                self.assertEqual(headers.get("Content-Type"), "application/json; charset=utf-8")
                self.assertIsNotNone(headers.get(CSP))
                self.assertEqual(self.assertJSON(body), want_body)

    def test_wrong_method_is_not_found(self):
        status, headers, body = self.host.request("DELETE", "/api/status")
        self.assertEqual((status, body), (404, b"404 page not found\n"))
        self.assertIsNotNone(headers.get(CSP))


class GuardTest(HostTestCase):
    """A host per test: each reads what its own host logged."""

    def lines(self, h, prefix):
        return [l for l in h.stderr().splitlines() if prefix in l]

    def test_cross_site_write_refused_and_logged_once(self):
        h = self.start_host()
        for _ in range(2):
            status, headers, body = h.post("/api/restart", b"{}", {"Origin": EVIL})
            self.assertEqual(status, 403)
            self.assertEqual(body.decode(), "host/origin không được phép\n")
            self.assertTrue(headers.get(CSP, "").startswith("default-src 'self'"))
        pair = 'host-origin: host="127.0.0.1:%d" origin="%s" path="/api/restart"' % (h.port, EVIL)
        self.assertEqual(len(self.lines(h, "host-origin:")), 1, h.stderr())
        self.assertEqual(len(self.lines(h, pair)), 1, h.stderr())

        # A read from the same page is served; the pair is already logged this hour.
        status, _, body = h.get("/api/relay/status", {"Origin": EVIL})
        self.assertEqual(status, 501)
        self.assertEqual(json.loads(body)["route"], "GET /api/relay/status")
        self.assertEqual(len(self.lines(h, "host-origin:")), 1, h.stderr())

        # The host's own page may write.
        status, _, body = h.post("/api/restart", b"{}", {"Origin": "http://127.0.0.1:%d" % h.port})
        self.assertEqual(status, 501)
        self.assertEqual(json.loads(body)["route"], "POST /api/restart")
        self.assertEqual(len(self.lines(h, "host-origin:")), 1, h.stderr())

    def test_events_socket_origin(self):
        h = self.start_host()
        status, headers, body = raw_upgrade(h.port, EVIL)
        self.assertEqual(status, 403)
        self.assertEqual(body.decode(), "origin không được phép\n")
        self.assertIn(CSP.lower(), headers)
        ws = self.lines(h, "ws-origin: 403")
        self.assertEqual(ws, [l for l in ws if
                              'origin="%s" host="127.0.0.1:%d" path="/ws/events"' % (EVIL, h.port) in l])
        self.assertEqual(len(ws), 1, h.stderr())

        # The own page gets past the rule; the signed-out host's events handler
        # then refuses it itself, without an upgrade.
        own = "http://127.0.0.1:%d" % h.port
        status, headers, body = raw_upgrade(h.port, own)
        self.assertEqual(status, 401)
        self.assertEqual(body.decode(), "cần đăng nhập\n")
        self.assertNotIn("upgrade", headers)
        self.assertNotIn("sec-websocket-accept", headers)

        # Another port on the same machine is another origin.
        status, _, _ = raw_upgrade(h.port, "http://127.0.0.1:5173")
        self.assertEqual(status, 403)
        self.assertEqual(len(self.lines(h, "ws-origin: 403")), 2, h.stderr())

        # The rule covers every socket path; a socket route not built yet
        # answers its pattern before any upgrade.
        remote = "/ws/remote/d1/conv/7"
        other = "https://evil2.example"
        status, _, body = raw_upgrade(h.port, other, remote)
        self.assertEqual(status, 403)
        self.assertEqual(body.decode(), "origin không được phép\n")
        self.assertEqual(len(self.lines(
            h, 'ws-origin: 403 origin="%s" host="127.0.0.1:%d" path="%s"' % (other, h.port, remote))), 1,
            h.stderr())
        status, headers, body = raw_upgrade(h.port, own, remote)
        self.assertEqual(status, 501)
        self.assertNotIn("upgrade", headers)
        self.assertNotIn("sec-websocket-accept", headers)
        self.assertEqual(json.loads(body)["route"], "GET /ws/remote/{dev}/conv/{id}")
        self.assertEqual(len(self.lines(h, "ws-origin: 403")), 3, h.stderr())

    def test_switches_off(self):
        h = self.start_host(env={"JUV_HOST_ORIGIN_ENFORCE": "OFF", "JUV_WS_ORIGIN": " 0 "})
        status, _, body = h.post("/api/restart", b"{}", {"Origin": EVIL})
        self.assertEqual(status, 501)  # served, still logged
        self.assertEqual(len(self.lines(h, "host-origin:")), 1, h.stderr())
        status, _, body = raw_upgrade(h.port, EVIL)
        self.assertEqual((status, body.decode()), (401, "cần đăng nhập\n"))  # the handler's own refusal
        status, _, body = raw_upgrade(h.port, EVIL, "/ws/remote/d1/conv/7")
        self.assertEqual(status, 501)
        self.assertEqual(json.loads(body)["route"], "GET /ws/remote/{dev}/conv/{id}")
        self.assertEqual(self.lines(h, "ws-origin:"), [])


if __name__ == "__main__":
    unittest.main()
