"""A stand-in for an already running juv host, to test the hand-over.

  fake_host.py --port P --version V --record FILE

Answers GET /api/ping as a juv host of version V and POST /api/shutdown with
{"ok":true}; each shutdown call is appended to FILE as one JSON line (path and
headers), then the fake stops listening and exits, as a real host would.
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
            # Record before replying: once the caller sees the reply it may
            # look for the record.
            with open(opts.record, "a") as f:
                f.write(json.dumps({"path": self.path,
                                    "headers": dict(self.headers.items())}) + "\n")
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
