#!/usr/bin/env python3
"""A scriptable OpenAI-style model proxy on 127.0.0.1 for the gateway tests.

  fake_llm.py --home H [--port N] [--script FILE] [--key rv-tavu | -]

Prints "PORT <n>" on stdout once listening. Python 3 standard library only.

Sources are read from H at every request, as the real proxy routes them:
every account file ~/.cli-proxy-api/*.json (not *.off) and every key of
~/.config/juv/keppo-mini/apikeys.json is a source whose prefix is "tk-" and
the first 8 hex digits of the SHA-256 of its full id (the file name, or
"key:" and the key id). A key serves its "model"; an account serves the
models of its provider (FIXTURE_MODELS).

HTTP:
  GET  /v1/models            client key or 401; plain models (with owners)
                             then "<prefix>/<model>" for every source
  POST /v1/chat/completions  client key or 401; the reply is scripted
  GET  /__fake/log           every chat request seen, as a JSON list
                             ({"auth", "model", "body", "closed"})

Script file (read at every request), {"replies": {KEY: REPLY or [REPLY...]},
"models": [{"id", "owned_by"}...]}. KEY is tried as the exact model, then
its prefix (before "/"), then "*". A list is a queue: each call takes the
first entry, the last one stays. REPLY: {"status": 200, "json": {...} or
"body": "text", "headers": {...}, "stream": ["chunk", ...] (raw SSE pieces),
"gap_ms": 0, "cut_after": n (close the connection after n chunks),
"stall_ms": 0 (wait before answering), "trace": "id" (X-Cpa-Trace-Id),
"hold_file": path, "hold_before": n (wait, at most 10 s, for the file to
exist before sending chunk n)}.
Without a reply: 200 with "xin chào" (or a three-chunk stream).
"""

import argparse
import hashlib
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

FIXTURE_MODELS = {
    "gemini": ["gemini-3.1-flash-lite", "gemini-2.5-pro"],
    "claude": ["claude-sonnet-4-5"],
    "codex": ["gpt-5-codex"],
}
OWNERS = {"gemini": "google", "claude": "anthropic", "codex": "openai"}

LOG = []
LOG_MU = threading.Lock()
ARGS = None


def short_id(full):
    return "tk-" + hashlib.sha256(full.encode()).hexdigest()[:8]


def sources():
    out = []
    auth = os.path.join(ARGS.home, ".cli-proxy-api")
    try:
        names = sorted(os.listdir(auth))
    except OSError:
        names = []
    for n in names:
        if not n.endswith(".json"):
            continue
        try:
            with open(os.path.join(auth, n)) as f:
                d = json.load(f)
        except (OSError, ValueError):
            continue
        prov = d.get("type") or d.get("provider") or n.split("-", 1)[0]
        for m in FIXTURE_MODELS.get(prov, []):
            out.append((short_id(n), m, OWNERS.get(prov, prov)))
    try:
        with open(os.path.join(ARGS.home, ".config", "juv", "keppo-mini", "apikeys.json")) as f:
            keys = json.load(f)
    except (OSError, ValueError):
        keys = []
    if isinstance(keys, dict):
        keys = keys.get("keys", [])
    for k in keys:
        if isinstance(k, dict) and k.get("id") and k.get("model"):
            out.append((short_id("key:" + k["id"]), k["model"], k.get("provider", "")))
    return out


def script():
    if not ARGS.script:
        return {}
    try:
        with open(ARGS.script) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


QUEUE_MU = threading.Lock()
TAKEN = {}


def reply_for(model):
    replies = script().get("replies", {})
    for key in (model, model.split("/", 1)[0] if "/" in model else None, "*"):
        if key is None or key not in replies:
            continue
        r = replies[key]
        if isinstance(r, list):
            with QUEUE_MU:
                i = TAKEN.get(key, 0)
                TAKEN[key] = i + 1
            return r[min(i, len(r) - 1)]
        return r
    return None


def chunk(model, text):
    return "data: " + json.dumps({"id": "c1", "object": "chat.completion.chunk", "model": model,
                                  "choices": [{"index": 0, "delta": {"content": text}}]}) + "\n\n"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def authed(self):
        if ARGS.key == "-":  # no client key asked
            return True
        if self.headers.get("Authorization") != "Bearer " + ARGS.key:
            self.send_plain(401, json.dumps({"error": {"message": "bad key"}}))
            return False
        return True

    def send_plain(self, status, body, headers=None, ctype="application/json"):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__fake/log":
            with LOG_MU:
                self.send_plain(200, json.dumps(LOG))
            return
        if self.path != "/v1/models":
            self.send_plain(404, "{}")
            return
        if not self.authed():
            return
        s = script()
        rows = list(s.get("models", []))
        for prefix, m, owner in sources():
            if not s.get("models"):
                rows.append({"id": m, "owned_by": owner})
        seen = set()
        plain = []
        for r in rows:
            if r["id"] not in seen:
                seen.add(r["id"])
                plain.append(r)
        pref = [{"id": p + "/" + m, "owned_by": o} for p, m, o in sources()]
        self.send_plain(200, json.dumps({"object": "list", "data": pref + plain}))

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(n)
        if self.path != "/v1/chat/completions":
            self.send_plain(404, "{}")
            return
        try:
            body = json.loads(raw)
        except ValueError:
            body = {}
        entry = {"auth": self.headers.get("Authorization"), "model": body.get("model"), "body": body,
                 "closed": False}
        with LOG_MU:
            LOG.append(entry)
        if not self.authed():
            return
        model = body.get("model") or ""
        r = reply_for(model) or {}
        if r.get("stall_ms"):
            # Watch the connection while stalling: a client that goes away is logged.
            end = time.monotonic() + r["stall_ms"] / 1000.0
            import select
            while time.monotonic() < end:
                ready, _, _ = select.select([self.connection], [], [], 0.05)
                if ready:
                    try:
                        if not self.connection.recv(1, 2):  # MSG_PEEK
                            entry["closed"] = True
                            return
                    except OSError:
                        entry["closed"] = True
                        return
        status = r.get("status", 200)
        headers = dict(r.get("headers", {}))
        if r.get("trace"):
            headers["X-Cpa-Trace-Id"] = r["trace"]
        stream = r.get("stream")
        if stream is None and body.get("stream") is True and status < 300 and "json" not in r and "body" not in r:
            stream = [chunk(model, "xin "), chunk(model, "chào"), "data: [DONE]\n\n"]
        if stream is not None:
            self.send_response(status)
            self.send_header("Content-Type", "text/event-stream")
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            for i, c in enumerate(stream):
                if i and r.get("gap_ms"):
                    time.sleep(r["gap_ms"] / 1000.0)
                if r.get("cut_after") is not None and i >= r["cut_after"]:
                    break
                if r.get("hold_file") and i == r.get("hold_before", 1):
                    end = time.monotonic() + 10
                    while not os.path.exists(r["hold_file"]) and time.monotonic() < end:
                        time.sleep(0.02)
                try:
                    self.wfile.write(c.encode())
                    self.wfile.flush()
                except OSError:
                    entry["closed"] = True
                    return
            return
        if "json" in r:
            text = json.dumps(r["json"])
        elif "body" in r:
            text = r["body"]
        else:
            text = json.dumps({"id": "c1", "object": "chat.completion", "model": model,
                               "choices": [{"index": 0, "message": {"role": "assistant", "content": "xin chào"},
                                            "finish_reason": "stop"}]})
        self.send_plain(status, text, headers)


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--home", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--script", default="")
    p.add_argument("--key", default="rv-tavu")
    ARGS = p.parse_args()
    srv = ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    srv.daemon_threads = True
    print("PORT %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
