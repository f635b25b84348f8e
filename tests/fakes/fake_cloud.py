#!/usr/bin/env python3
"""A scriptable stand-in for the makers' cloud, for tests only (127.0.0.1).

Every request is logged (method, path, query, headers, body) as one JSON line.
Replies are scripted per method and path; whatever is not scripted, and is
not one of the built-in project and conversation paths, gets
404 {"error":"không có"} at once.

Control API on the same port (never logged):
  POST   /__fake/script   one reply or a list of replies, each
                          {"method": "GET" or "*", "path": "/api/app/me",
                           "status": 200, "headers": {...},
                           "body": "text" | "json": value | "body_size": N |
                           "body_b64": base64 of the bytes,
                           "delay": seconds, "cut_after": N bytes,
                           "close": true (the connection ends before any answer),
                           "times": N (used N times, then dropped; default: kept),
                           "when_body_has": "text" (only for requests whose body holds it)}
                          replies of one method and path are used in order.
  DELETE /__fake/script   drops every scripted reply
  GET    /__fake/log      the log as a JSON list (header names lower-cased)
  DELETE /__fake/log      empties the log
  POST   /__fake/reset    scripts, log and the stored records, all emptied
  GET    /__fake/store    {"projects": [...], "conversations": [...],
                           "prompts": [...], "settings": {...}, "trees": {...}}

Built in besides projects and conversations: the settings record
(GET/PUT /api/app/settings with updated_at and base_version, 409 on a stale
base), the prompt history (POST/GET /api/app/prompts, ids from 1; a GET with
conversation_id or limit gives that chat's newest first) and the
named prompts (GET/PUT /api/app/prompts/{name}, text bodies), and the
project-manager tree (GET /api/app/project-tree?device_id=D, PUT with the
tree's device_id), the agent spawn spec (GET /api/app/agent-spawn-spec), and
an empty open-task list (GET /api/app/tasks).

Usage: fake_cloud.py [--port N] [--log FILE] [--nodelay] [--stdin-lifeline];
prints "FAKE_CLOUD_PORT <n>". With --stdin-lifeline it ends once its standard
input closes, i.e. with the program that started it, however that one ended.
Tests import FakeCloud from here to run it and talk to its control API.
"""

import argparse
import base64
import http.client
import json
import os
import re
import subprocess
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NOT_FOUND = {"error": "không có"}

# The spawn spec the host reads for its agent-setup screen; tests script a
# status, a broken body or a delay on the same path for its failure modes.
AGENT_SPAWN_SPEC = {"agents": {
    "claude": {"test": ["--version"], "install": {"linux": "npm install -g @anthropic-ai/claude-code"},
               "readme_url": "https://docs.anthropic.com/en/docs/claude-code"},
    "codex": {"test": ["--version"], "install": {"linux": "npm install -g @openai/codex"}},
    "hermes": {"test": ["--version"]},
}}


class State:
    def __init__(self, log_path):
        self.lock = threading.Lock()
        self.log_path = log_path
        self._clear()

    def _clear(self):
        self.scripts = []  # [{"method", "path", "reply", "times"}]
        self.log = []
        self.projects = {}
        self.convs = {}
        self.next_id = 1
        self.clock = 1700000000
        self.settings = {}
        self.settings_v = 0
        self.prompts = []
        self.prompt_texts = {}
        self.trees = {}  # project-manager trees by device id

    def reset(self):
        with self.lock:
            self._clear()

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if self.log_path:
                with open(self.log_path, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def take_script(self, method, path, body):
        with self.lock:
            for s in self.scripts:
                need = s["reply"].get("when_body_has")
                if need is not None and need.encode() not in body:
                    continue
                if s["path"] == path and s["method"] in (method, "*"):
                    if s["times"] is not None:
                        s["times"] -= 1
                        if s["times"] <= 0:
                            self.scripts.remove(s)
                    return s["reply"]
        return None

    def new_id(self):
        i = self.next_id
        self.next_id += 1
        self.clock += 1
        return i, self.clock


def reply_of(spec):
    headers = dict(spec.get("headers") or {})
    if "json" in spec:
        body = json.dumps(spec["json"], ensure_ascii=False).encode()
    elif "body_b64" in spec:
        body = base64.b64decode(spec["body_b64"])
    elif "body_size" in spec:
        body = b"a" * int(spec["body_size"])
    else:
        body = str(spec.get("body", "")).encode()
    if not any(k.lower() == "content-type" for k in headers):
        headers["Content-Type"] = "application/json"
    return {
        "status": int(spec.get("status", 200)),
        "headers": headers,
        "body": body,
        "delay": float(spec.get("delay", 0)),
        "cut_after": spec.get("cut_after"),
        "close": bool(spec.get("close")),
    }


def json_reply(status, value):
    return reply_of({"status": status, "json": value})


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-cloud"

    def log_message(self, fmt, *args):
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n > 0 else b""

    def send(self, r):
        if r["delay"]:
            time.sleep(r["delay"])
        if r.get("close"):
            # The connection ends before any answer: a transport failure.
            self.close_connection = True
            return
        body = r["body"]
        self.send_response(r["status"])
        for k, v in r["headers"].items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        cut = r["cut_after"]
        if cut is not None:
            self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body if cut is None else body[: int(cut)])
        self.wfile.flush()
        if cut is not None:
            self.close_connection = True

    def handle_any(self):
        st = self.server.state
        url = urllib.parse.urlsplit(self.path)
        body = self.read_body()
        if url.path.startswith("/__fake/"):
            self.send(self.control(url, body))
            return
        st.record({
            "method": self.command,
            "path": url.path,
            "query": url.query,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "body_len": len(body),
            "time": time.time(),
        })
        spec = st.take_script(self.command, url.path, body)
        if spec is not None:
            self.send(reply_of(spec))
            return
        self.send(self.builtin(url, body) or json_reply(404, NOT_FOUND))

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any

    # -- control -------------------------------------------------------------
    def control(self, url, body):
        st = self.server.state
        what = url.path[len("/__fake/"):]
        if what == "script" and self.command == "POST":
            specs = json.loads(body or b"[]")
            if isinstance(specs, dict):
                specs = [specs]
            with st.lock:
                for s in specs:
                    st.scripts.append({"method": s.get("method", "*").upper(), "path": s["path"],
                                       "reply": s, "times": s.get("times")})
            return json_reply(200, {"ok": True})
        if what == "script" and self.command == "DELETE":
            with st.lock:
                st.scripts = []
            return json_reply(200, {"ok": True})
        if what == "log" and self.command == "GET":
            with st.lock:
                return json_reply(200, list(st.log))
        if what == "log" and self.command == "DELETE":
            with st.lock:
                st.log = []
            return json_reply(200, {"ok": True})
        if what == "reset" and self.command == "POST":
            st.reset()
            return json_reply(200, {"ok": True})
        if what == "store" and self.command == "GET":
            with st.lock:
                return json_reply(200, {"projects": list(st.projects.values()),
                                        "conversations": list(st.convs.values()),
                                        "prompts": list(st.prompts),
                                        "settings": dict(st.settings, updated_at=st.settings_v),
                                        "trees": dict(st.trees)})
        return json_reply(404, NOT_FOUND)

    # -- projects and conversations -----------------------------------------
    def builtin(self, url, body):
        st = self.server.state
        m, p = self.command, url.path
        if re.match(r"/api/app/(settings|prompts)(/|$)", p):
            return self.builtin_settings_prompts(m, p, body, url)
        if p == "/api/app/project-tree":
            return self.builtin_tree(m, url, body)
        if p == "/api/app/agent-chat/status" and m == "POST":
            return json_reply(200, {"ok": True})  # the log is what tests read
        if p == "/api/app/agent-spawn-spec" and m == "GET":
            return json_reply(200, AGENT_SPAWN_SPEC)
        if p == "/api/app/tasks" and m == "GET":
            return json_reply(200, {"tasks": []})  # no open task unless a test scripts some
        if p == "/api/app/ui/chan-man-hinh" and m == "GET":
            return reply_of({"status": 204})  # no footer unless a test scripts one
        if not re.match(r"/api/app/(projects|conversations)(/|$)", p):
            return None
        try:
            data = json.loads(body) if body else {}
        except ValueError:
            return json_reply(400, {"error": "JSON hỏng"})
        with st.lock:
            if p == "/api/app/projects":
                if m == "GET":
                    return json_reply(200, {"projects": sorted(st.projects.values(), key=lambda x: x["id"])})
                if m == "POST":
                    i, t = st.new_id()
                    rec = {"id": i, "name": data.get("name", ""), "cwd": data.get("cwd", ""), "created": t}
                    st.projects[i] = rec
                    return json_reply(200, rec)
            mm = re.fullmatch(r"/api/app/projects/(\d+)", p)
            if mm:
                rec = st.projects.get(int(mm.group(1)))
                if rec is None:
                    return None
                if m == "GET":
                    return json_reply(200, rec)
                if m == "PUT":
                    rec.update({k: data[k] for k in ("name", "cwd") if k in data})
                    return json_reply(200, rec)
                if m == "DELETE":
                    del st.projects[rec["id"]]
                    st.convs = {k: c for k, c in st.convs.items() if c["project_id"] != rec["id"]}
                    return json_reply(200, {"ok": True})
            if p == "/api/app/conversations":
                if m == "GET":
                    q = urllib.parse.parse_qs(url.query)
                    want = q.get("project", [None])[0]
                    rows = [c for c in st.convs.values() if want is None or str(c["project_id"]) == want]
                    return json_reply(200, {"conversations": sorted(rows, key=lambda c: (c["position"], c["id"]))})
                if m == "POST":
                    i, t = st.new_id()
                    rec = {"id": i, "project_id": data.get("project_id", 0), "agent_id": data.get("agent_id", ""),
                           "title": data.get("title", ""), "session_id": "", "session_cwd": "",
                           "created": t, "last_prompt_at": 0, "position": 0, "model_tier": ""}
                    st.convs[i] = rec
                    return json_reply(200, rec)
            if p == "/api/app/conversations/reorder" and m == "PUT":
                for pos, i in enumerate(data.get("ids") or [], 1):
                    if i in st.convs:
                        st.convs[i]["position"] = pos
                return json_reply(200, {"ok": True})
            mm = re.fullmatch(r"/api/app/conversations/(\d+)", p)
            if mm:
                rec = st.convs.get(int(mm.group(1)))
                if rec is None:
                    return None
                if m == "GET":
                    return json_reply(200, rec)
                if m == "PUT":
                    rec.update({k: data[k] for k in ("title", "session_id", "session_cwd", "model_tier")
                                if k in data})
                    return json_reply(200, rec)
                if m == "DELETE":
                    del st.convs[rec["id"]]
                    return json_reply(200, {"ok": True})
        return None

    # -- settings record, prompt history, named prompts ----------------------
    def builtin_settings_prompts(self, m, p, body, url):
        st = self.server.state
        with st.lock:
            if p == "/api/app/settings":
                if m == "GET":
                    return json_reply(200, dict(st.settings, updated_at=st.settings_v))
                if m == "PUT":
                    try:
                        data = json.loads(body or b"{}")
                    except ValueError:
                        data = None
                    if not isinstance(data, dict):
                        return json_reply(400, {"error": "cấu hình không phải JSON object"})
                    base = data.pop("base_version", None)
                    data.pop("updated_at", None)
                    if base is not None and base != st.settings_v:
                        return json_reply(409, {"error": "settings_conflict",
                                                "settings": dict(st.settings, updated_at=st.settings_v),
                                                "updated_at": st.settings_v})
                    st.settings = data
                    st.settings_v += 1
                    return json_reply(200, dict(data, updated_at=st.settings_v))
                return None
            if p == "/api/app/prompts":
                if m == "GET":
                    q = urllib.parse.parse_qs(url.query)
                    conv, limit = q.get("conversation_id", [""])[0], q.get("limit", [""])[0]
                    if not conv.isdigit() and not limit.isdigit():
                        return json_reply(200, {"prompts": list(st.prompts)})
                    # With a chat or a limit the newest come first.
                    rows = [r for r in reversed(st.prompts)
                            if not conv.isdigit() or r.get("conversation_id") == int(conv)]
                    if limit.isdigit() and int(limit) > 0:
                        rows = rows[:int(limit)]
                    return json_reply(200, {"prompts": rows})
                if m == "POST":
                    try:
                        data = json.loads(body or b"{}")
                    except ValueError:
                        return json_reply(400, {"error": "JSON hỏng"})
                    rec = dict(data, id=len(st.prompts) + 1)
                    st.prompts.append(rec)
                    return json_reply(200, {"id": rec["id"]})
                return None
            mm = re.fullmatch(r"/api/app/prompts/([^/]+)", p)
            if mm:
                name = urllib.parse.unquote(mm.group(1))
                if m == "GET":
                    if name not in st.prompt_texts:
                        return None
                    return reply_of({"body": st.prompt_texts[name],
                                     "headers": {"Content-Type": "text/plain; charset=utf-8"}})
                if m == "PUT":
                    st.prompt_texts[name] = body.decode("utf-8", "replace")
                    return json_reply(200, {"ok": True})
        return None

    # -- project-manager trees, one per device ------------------------------
    def builtin_tree(self, m, url, body):
        st = self.server.state
        with st.lock:
            if m == "GET":
                dev = urllib.parse.parse_qs(url.query).get("device_id", [""])[0]
                tree = st.trees.get(dev)
                return json_reply(200, tree if tree is not None else {"device_id": dev})
            if m == "PUT":
                try:
                    data = json.loads(body or b"{}")
                except ValueError:
                    return json_reply(400, {"error": "JSON hỏng"})
                if not isinstance(data, dict) or not data.get("device_id"):
                    return json_reply(400, {"error": "thiếu device_id"})
                st.trees[data["device_id"]] = data
                return json_reply(200, {"ok": True})
        return None


class FakeCloud:
    """Runs this script as its own process on a free port (for tests)."""

    def __init__(self, log_path="", nodelay=False):
        args = [sys.executable, os.path.abspath(__file__), "--port", "0"]
        if log_path:
            args += ["--log", log_path]
        if nodelay:
            args.append("--nodelay")
        self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("FAKE_CLOUD_PORT "):
            self.proc.kill()
            raise RuntimeError("fake cloud did not start: %r" % line)
        self.port = int(line.split()[1])
        self.url = "http://127.0.0.1:%d" % self.port

    def _control(self, method, what, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            body = None if value is None else json.dumps(value).encode()
            conn.request(method, "/__fake/" + what, body=body,
                         headers={"Content-Type": "application/json"} if body else {})
            return json.loads(conn.getresponse().read() or b"null")
        finally:
            conn.close()

    def script(self, *specs):
        self._control("POST", "script", list(specs))

    def clear_scripts(self):
        self._control("DELETE", "script")

    def log(self, path=None):
        entries = self._control("GET", "log")
        return [e for e in entries if path is None or e["path"] == path]

    def clear_log(self):
        self._control("DELETE", "log")

    def reset(self):
        self._control("POST", "reset")

    def store(self):
        return self._control("GET", "store")

    def put_prompt(self, name, text):
        """Stores a named prompt as the owner would (no token needed here)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            conn.request("PUT", "/api/app/prompts/" + urllib.parse.quote(name), body=text.encode())
            conn.getresponse().read()
        finally:
            conn.close()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--log", default="")
    # Head and body go out as two writes; without this each answer waits for
    # the client's delayed acknowledgement (40 ms). Off by default: other
    # tests were written against the slower answers.
    ap.add_argument("--nodelay", action="store_true")
    ap.add_argument("--stdin-lifeline", action="store_true")
    a = ap.parse_args()
    if a.stdin_lifeline:
        # A program stopped by a sanitizer report skips its tear-down; a fake
        # left running would hold the test runner's output pipe open.
        def lifeline():
            sys.stdin.buffer.read()
            os._exit(0)

        threading.Thread(target=lifeline, daemon=True).start()
    Handler.disable_nagle_algorithm = a.nodelay
    srv = Server(("127.0.0.1", a.port), Handler)
    srv.state = State(a.log)
    print("FAKE_CLOUD_PORT %d" % srv.server_address[1], flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
