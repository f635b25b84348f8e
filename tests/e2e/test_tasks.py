"""Chat tasks against the real host: an agent inside chat B reports on a task
handed to B with the real `juv task log|done|fail`, the host stores it in the
cloud, tells the tabs, and types a finish that nobody waited for into the chat
that handed the work. The report routes' caller rules, and the round trip
through juv-cloud's task store."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from hostfix import JUV_BIN, wait_until
from test_local_cloud import Cloud, call
from wsclient import WS
import test_inject

FAKES = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fakes")
sys.path.insert(0, FAKES)
from fake_cloud import FakeCloud  # noqa: E402
import standin_agent  # noqa: E402

USAGE_LOG = 'Cách dùng: juv task log <mã việc> "vừa làm xong X, đang làm Y"\n'
REFUSED = {"ok": False, "code": "nguon_la", "error": "nguồn gọi không được phép"}


class TaskBase(test_inject.InjectBase):
    def install(self, path):
        standin_agent.install(os.path.dirname(path), os.path.basename(path))

    def host(self, cloud_url):
        # Quick stand-in turns without hooks: lines typed into a chat are read one per turn.
        env = {"JUV_SERVER_URL": cloud_url + "/", "STANDIN_THINK_MS": "200", "STANDIN_HOOK": "0",
               "PATH": self.bin + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin")}
        h = self.new_host(home=self.home, env=env, cwd=self.work).start()
        self.port = h.port
        return h

    def running_chat(self, h, name):
        cid, folder = self.chat(h, name)
        st, r = self.call(h, "POST", "/api/conversations/%d/start" % cid)
        self.assertEqual(st, 200, r)
        p = os.path.join(self.home, "standin", "%d.key" % cid)
        self.assertTrue(wait_until(lambda: os.path.exists(p), 15), "the stand-in never started")
        with open(p) as f:
            return cid, f.read().strip()

    def typed_conv(self, cid):
        try:
            with open(os.path.join(self.home, "standin", "%d.in" % cid), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def juv(self, conv, key, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("JUV_")}
        env.update({"HOME": self.home, "JUV_PORT": str(self.port), "JUV_CONV_ID": str(conv), "JUV_CONV_KEY": key})
        p = subprocess.run([JUV_BIN] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=30, cwd=self.work)
        return p.returncode, p.stdout.decode(), p.stderr.decode()

    def as_agent(self, h, key, method, path, body=None):
        hdr = {"X-JUV-Conv-Key": key} if key else {}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            hdr["Content-Type"] = "application/json"
        st, _, raw = h.request(method, path, hdr, data, timeout=30)
        return st, json.loads(raw)


class TaskReportTest(TaskBase):
    def setUp(self):
        super().setUp()
        self.cloud = FakeCloud()
        self.addCleanup(self.cloud.stop)
        self.store_login()

    def test_reports_from_inside_the_chat_the_task_was_handed_to(self):
        h = self.host(self.cloud.url)
        a, ka = self.running_chat(h, "A")
        b, kb = self.running_chat(h, "B")
        self.cloud.script(
            {"method": "GET", "path": "/api/app/tasks/12",
             "json": {"task": {"id": 12, "from_conv": a, "to_conv": b, "title": "t", "detail": "d", "status": ""},
                      "logs": [{"id": 3, "task_id": 12, "from_conv": b, "message": "đang làm"}]}},
            {"method": "PATCH", "path": "/api/app/tasks/12", "json": {"ok": True}},
            {"method": "POST", "path": "/api/app/tasks/12/logs", "json": {"ok": True}},
            {"method": "GET", "path": "/api/app/tasks", "json": {}})
        ws = WS(h.port, protocols=["juv-nonce." + h.nonce()])
        self.addCleanup(ws.close)
        self.assertEqual(ws.status, 101)

        rc, out, err = self.juv(b, kb, "task", "done", "12")
        self.assertEqual((rc, out), (0, '{"ok":true}\n'), err)
        patches = self.cloud.log("/api/app/tasks/12")
        self.assertEqual([json.loads(e["body"]) for e in patches if e["method"] == "PATCH"],
                         [{"status": "done", "result": ""}])
        self.assertEqual(ws.until(lambda m: m.get("type") == "task:changed"), {"type": "task:changed", "task_id": 12})
        # Nobody here waited for it: A, which handed the work, hears of it late.
        self.assertTrue(wait_until(lambda: "[chat] trả lời muộn việc #12 (từ conv %d):" % b in self.typed_conv(a), 40),
                        self.log_text(h)[-2000:])
        self.assertTrue(wait_until(lambda: "(xong, nhưng bên kia không ghi kết quả)\n" in self.typed_conv(a), 10),
                        self.typed_conv(a))
        # A second finish is stored but not typed again.
        rc, out, _ = self.juv(b, kb, "task", "fail", "12", "hết", "pin")
        self.assertEqual((rc, out), (0, '{"ok":true}\n'))
        time.sleep(3)
        self.assertEqual(self.typed_conv(a).count("trả lời muộn việc #12"), 1)

        # Without a task id, "done" is the turn-end report.
        for args in (("task", "done", "0", "xong"), ("task", "done", "abc")):
            self.assertEqual(self.juv(b, kb, *args)[:2], (0, "ok\n"), args)
        self.assertEqual(len([e for e in self.cloud.log("/api/app/tasks/12") if e["method"] == "PATCH"]), 2)

        rc, out, err = self.juv(b, kb, "task", "log", "12")
        self.assertEqual((rc, out, err), (2, "", USAGE_LOG))
        rc, out, _ = self.juv(b, kb, "task", "log", "12", "đang", "làm")
        self.assertEqual((rc, out), (0, '{"ok":true}\n'))
        logs = self.cloud.log("/api/app/tasks/12/logs")
        self.assertEqual([json.loads(e["body"]) for e in logs], [{"from_conv": b, "message": "đang làm"}])

        # Chat A's key may not report on B's task, nor may a caller without proof.
        for key in (ka, ""):
            for what, body in (("log", {"message": "x"}), ("done", {"result": "x"}), ("fail", {"reason": "x"})):
                self.assertEqual(self.as_agent(h, key, "POST", "/api/tasks/12/" + what, body), (403, REFUSED), what)
        self.assertEqual(self.juv(a, ka, "task", "done", "12", "xong")[:2], (0, json.dumps(REFUSED,
                         ensure_ascii=False, separators=(",", ":")) + "\n"))
        self.assertEqual(len(self.cloud.log("/api/app/tasks/12/logs")), 1)
        self.assertEqual(self.as_agent(h, kb, "POST", "/api/tasks/12/log", {"message": "   "}),
                         (400, {"error": "thiếu message"}))

        # Reads: a proven caller only.
        self.assertEqual(self.as_agent(h, "", "GET", "/api/tasks/12")[0], 403)
        rc, out, _ = self.juv(a, ka, "task", "get", "12", "extra")
        got = json.loads(out)
        self.assertEqual((got["ok"], got["task"]["to_conv"], [l["message"] for l in got["logs"]]),
                         (True, b, ["đang làm"]))
        rc, out, _ = self.juv(b, kb, "task", "list")
        self.assertEqual(json.loads(out), {"ok": True, "tasks": None})
        self.assertEqual(self.cloud.log("/api/app/tasks")[-1]["query"], "conv=%d" % b)

        rc, _, err = self.juv(b, kb, "task", "nope")
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith("Cách dùng:\n"), err)
        self.assertIn("(stop hook) báo phiên đã xong", err)


class TaskLocalCloudTest(TaskBase):
    """Created in juv-cloud, reported on from chat B, read back through the host."""

    def test_create_log_done_and_open_list(self):
        data = tempfile.mkdtemp(prefix="juv-e2e-cloud-")
        self.addCleanup(shutil.rmtree, data, True)
        cloud = Cloud(os.path.join(data, "juv-cloud")).start()
        self.addCleanup(cloud.stop)
        h = self.host(cloud.url)
        tok = test_inject.ShareChatLocalCloudTest.sign_in(self, h, cloud)
        a, ka = self.running_chat(h, "A")
        b, kb = self.running_chat(h, "B")
        auth = {"Authorization": "Bearer " + tok, "Content-Type": "application/json"}

        def create(detail):
            st, _, body = call(cloud.url + "/api/app/tasks", "POST",
                               {"id": 0, "from_conv": a, "to_conv": b, "title": "", "detail": detail, "status": ""},
                               auth)
            self.assertEqual(st, 200, body)
            t = json.loads(body)["task"]
            self.assertTrue(t["id"] > 0 and t["created_at"] > 0, t)
            return t["id"]

        first, second = create("tính 2+2"), create("việc còn mở")
        self.assertEqual(self.juv(b, kb, "task", "log", str(first), "đang", "tính")[:2], (0, '{"ok":true}\n'))
        self.assertEqual(self.juv(b, kb, "task", "done", str(first), "4")[:2], (0, '{"ok":true}\n'))
        st, got = self.call(h, "GET", "/api/tasks/%d" % first)
        self.assertEqual(st, 200, got)
        self.assertEqual((got["task"]["status"], got["task"]["result"]), ("done", "4"))
        self.assertEqual([(l["from_conv"], l["message"]) for l in got["logs"]], [(b, "đang tính")])
        st, got = self.call(h, "GET", "/api/tasks?conv=%d&open=1" % b)
        self.assertEqual(st, 200, got)
        self.assertEqual([t["id"] for t in got["tasks"]], [second])
        st, got = self.call(h, "GET", "/api/tasks?conv=%d&open=yes" % b)
        self.assertEqual([t["id"] for t in got["tasks"]], [first, second])
        # An unknown task: the cloud's 404 comes back as a 502.
        self.assertEqual(self.call(h, "GET", "/api/tasks/999"), (502, {"error": "không tìm thấy"}))
        self.assertEqual(self.call(h, "GET", "/api/tasks/abc"), (502, {"error": "không tìm thấy"}))
        # The finish reached A, which handed the work.
        self.assertTrue(wait_until(lambda: "(từ conv %d):" % b in self.typed_conv(a), 40), self.log_text(h)[-2000:])


if __name__ == "__main__":
    import unittest
    unittest.main()
