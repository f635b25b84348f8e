"""A stand-in for the running juv host that records what the command line sends.

  capture_host.py --port P --record FILE [--replies FILE]

Every request is appended to the record FILE as one JSON line
{"method", "path" (with the query), "headers" (as sent, case kept), "body"}
before it is answered. Replies come from the replies FILE: a JSON list of
rules tried in order, the first that matches answers:

  {"method": "GET",            optional
   "path": "/api/agent-prompt", the path without its query
   "query": {"name": "x"},     optional: these query values must be present
   "status": 200,              default 200
   "body": "text" | <JSON>,    a string is sent as text/plain, anything else as JSON
   "repeat": N}                optional: the text body repeated N times

No matching rule: 404 with {"error": "not found"}. GET /__capture/ready answers
204 and is not recorded, so a test can wait for the server.
"""

import argparse
import http.server
import json
import threading
import urllib.parse

READY_PATH = "/__capture/ready"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--replies")
    opts = ap.parse_args()

    rules = []
    if opts.replies:
        with open(opts.replies) as f:
            rules = json.load(f)
    lock = threading.Lock()

    def find_rule(method, path, query):
        for r in rules:
            if r.get("method") and r["method"] != method:
                continue
            if r.get("path") != path:
                continue
            want = r.get("query") or {}
            if any(query.get(k, [None])[0] != v for k, v in want.items()):
                continue
            return r
        return None

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            if self.path == READY_PATH:  # the test's own start probe, not recorded
                self.send_response(204)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length else b""
            with lock, open(opts.record, "a") as f:
                f.write(json.dumps({
                    "method": self.command,
                    "path": self.path,
                    "headers": dict(self.headers.items()),
                    "body": body.decode("utf-8", "replace"),
                }) + "\n")
            u = urllib.parse.urlsplit(self.path)
            rule = find_rule(self.command, u.path, urllib.parse.parse_qs(u.query, keep_blank_values=True))
            if rule is None:
                status, ctype, data = 404, "application/json", b'{"error":"not found"}'
            else:
                status = rule.get("status", 200)
                b = rule.get("body", "")
                if isinstance(b, str):
                    ctype, data = "text/plain; charset=utf-8", (b * rule.get("repeat", 1)).encode()
                else:
                    ctype, data = "application/json", json.dumps(b, ensure_ascii=False).encode()
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", opts.port), Handler)
    server.daemon_threads = True
    server.serve_forever(poll_interval=0.05)


if __name__ == "__main__":
    main()
