"""A stand-in for an already running juv host, to test the hand-over.

  fake_host.py --port P --version V --record FILE [--nonce N]

Answers GET /api/ping as a juv host of version V and POST /api/shutdown with
{"ok":true}; each shutdown call is appended to FILE as one JSON line (path,
headers, status), then the fake stops listening and exits, as a real host
would. With --nonce, like a real host, it refuses (403) a shutdown whose
X-JUV-Caller is not N, and keeps running.
"""

import argparse
import http.server
import json
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--version", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--nonce")
    opts = ap.parse_args()

    class Handler(http.server.BaseHTTPRequestHandler):
        def _json(self, status, value):
            data = json.dumps(value).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json; charset=utf-8")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            if self.path == "/api/ping":
                self._json(200, {"juv": True, "boot_id": "x", "version": opts.version})
            else:
                self._json(404, {"error": "not found"})

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            if length:
                self.rfile.read(length)
            if self.path != "/api/shutdown":
                self._json(404, {"error": "not found"})
                return
            allowed = opts.nonce is None or self.headers.get("X-JUV-Caller") == opts.nonce
            status = 200 if allowed else 403
            # Record before replying: once the caller sees the reply it may
            # look for the record.
            with open(opts.record, "a") as f:
                f.write(json.dumps({"path": self.path, "status": status,
                                    "headers": dict(self.headers.items())}) + "\n")
            if not allowed:
                self._json(403, {"error": "caller not allowed"})
                return
            self._json(200, {"ok": True})
            threading.Thread(target=stop_soon, daemon=True).start()

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)

    def stop_soon():
        time.sleep(0.2)
        server.shutdown()

    server.serve_forever(poll_interval=0.05)
    server.server_close()


if __name__ == "__main__":
    main()
