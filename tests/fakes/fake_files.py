#!/usr/bin/env python3
"""A scriptable file server for download tests, on 127.0.0.1 only.

Files are put under a path with their validators and a script of answers,
one answer used per request to that path, in order; once the script is used
up the file is served plainly (ranges honoured unless "range" is false).

Control API on the same port (never logged):
  POST   /__files/put   {"path": "/f.bin",
                         "size": N (generated content) | "data_b64": "..." | "file": "/abs/path",
                         "etag": "\\"e1\\"", "last_modified": "...", "range": true,
                         "content_type": "...",
                         "answers": [{"status": 503} | {"cut_at": absolute offset} |
                                     {"stall_at": offset, "stall": seconds} |
                                     {"ignore_range": true} | {"close": true}, ...]}
                        answers {"sha256": ..., "size": N}
  GET    /__files/log   the requests as a JSON list (header names lower-cased)
  DELETE /__files/log   empties the log
  POST   /__files/reset drops every file and the log

Usage: fake_files.py [--port N]; prints "FAKE_FILES_PORT <n>".
"""

import argparse
import base64
import hashlib
import json
import random
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BLOCK = 65536


class Content:
    """Bytes of a file, generated from a seed so large files cost no memory."""

    def __init__(self, spec):
        self.data = None
        if "data_b64" in spec:
            self.data = base64.b64decode(spec["data_b64"])
        elif "file" in spec:
            with open(spec["file"], "rb") as f:
                self.data = f.read()
        if self.data is not None:
            self.size = len(self.data)
        else:
            self.size = int(spec.get("size", 0))
            self.block = random.Random(self.size).randbytes(BLOCK)
        h = hashlib.sha256()
        for off in range(0, self.size, BLOCK):
            h.update(self.piece(off, min(BLOCK, self.size - off)))
        self.sha256 = h.hexdigest()

    def piece(self, off, n):
        if self.data is not None:
            return self.data[off:off + n]
        out = bytearray()
        while n > 0:
            i = off % BLOCK
            take = min(n, BLOCK - i)
            out += self.block[i:i + take]
            off += take
            n -= take
        return bytes(out)


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.files = {}
        self.log = []


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def control(self):
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        if self.path == "/__files/put" and self.command == "POST":
            spec = json.loads(body)
            c = Content(spec)
            with STATE.lock:
                STATE.files[spec["path"]] = {"spec": spec, "content": c, "answers": list(spec.get("answers", []))}
            return self.reply(200, json.dumps({"sha256": c.sha256, "size": c.size}).encode())
        if self.path == "/__files/log":
            with STATE.lock:
                if self.command == "DELETE":
                    STATE.log.clear()
                    return self.reply(200, b"{}")
                return self.reply(200, json.dumps(STATE.log).encode())
        if self.path == "/__files/reset":
            with STATE.lock:
                STATE.files.clear()
                STATE.log.clear()
            return self.reply(200, b"{}")
        return self.reply(404, b'{"error":"no such control"}')

    def reply(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def serve(self):
        path = self.path.split("?", 1)[0]
        with STATE.lock:
            STATE.log.append({"method": self.command, "path": self.path,
                              "headers": {k.lower(): v for k, v in self.headers.items()}})
            f = STATE.files.get(path)
            answer = f["answers"].pop(0) if f and f["answers"] else {}
        if f is None:
            return self.reply(404, b"not found")
        spec, c = f["spec"], f["content"]
        if answer.get("close"):
            self.close_connection = True
            return
        if "status" in answer:
            return self.reply(int(answer["status"]), b"scripted")
        start = 0
        partial = False
        rng = self.headers.get("Range")
        if rng and spec.get("range", True) and not answer.get("ignore_range"):
            if_range = self.headers.get("If-Range")
            fresh = if_range is None or if_range in (spec.get("etag"), spec.get("last_modified"))
            if fresh and rng.startswith("bytes=") and rng.endswith("-"):
                start = int(rng[6:-1])
                partial = True
                if start >= c.size:
                    self.close_connection = True
                    return self.reply(416, b"", {"Content-Range": "bytes */%d" % c.size})
        self.send_response(206 if partial else 200)
        if spec.get("etag"):
            self.send_header("ETag", spec["etag"])
        if spec.get("last_modified"):
            self.send_header("Last-Modified", spec["last_modified"])
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Type", spec.get("content_type", "application/octet-stream"))
        if partial:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, c.size - 1, c.size))
        self.send_header("Content-Length", str(c.size - start))
        self.end_headers()
        if self.command == "HEAD":
            return
        cut = answer.get("cut_at")
        stall_at = answer.get("stall_at")
        off = start
        try:
            while off < c.size:
                end = min(c.size, off + BLOCK)
                for limit in (cut, stall_at):
                    if limit is not None and off < limit < end:
                        end = limit
                self.wfile.write(c.piece(off, end - off))
                off = end
                if cut is not None and off >= cut:
                    self.wfile.flush()
                    self.close_connection = True
                    return
                if stall_at is not None and off >= stall_at:
                    self.wfile.flush()
                    time.sleep(float(answer.get("stall", 5)))
                    stall_at = None
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def do_GET(self):
        if self.path.startswith("/__files/"):
            return self.control()
        return self.serve()

    def do_HEAD(self):
        return self.serve()

    def do_POST(self):
        if self.path.startswith("/__files/"):
            return self.control()
        return self.reply(405, b"")

    def do_DELETE(self):
        if self.path.startswith("/__files/"):
            return self.control()
        return self.reply(405, b"")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    a = ap.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    srv.daemon_threads = True
    print("FAKE_FILES_PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
