"""Black-box tests of the juv command line against a capture server that
plays the host: canned replies per path, every request recorded."""

import base64
import json
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

from hostfix import JUV_BIN, VERSION, Host, base_env, free_port, request, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURE = os.path.join(HERE, "capture_host.py")
NONCE = "0123456789abcdef0123456789abcdef"
SECRET = "ab" * 32
# The first line of the built-in general help, printed when the host gives no guide.
BUILTIN_HELP = "juv — dòng lệnh của JUV."
NOTICE = "[Thông báo của Admin JUV] "


class Capture:
    """capture_host.py in its own process on a free port."""

    def __init__(self, rules, workdir):
        self.port = free_port()
        self.record = os.path.join(workdir, "calls.jsonl")
        replies = os.path.join(workdir, "replies.json")
        with open(replies, "w") as f:
            json.dump(rules, f)
        self.proc = subprocess.Popen(
            [sys.executable, CAPTURE, "--port", str(self.port), "--record", self.record,
             "--replies", replies],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        def up():
            if self.proc.poll() is not None:
                raise AssertionError("capture host died: " + self.proc.stderr.read().decode())
            try:
                return request(self.port, "GET", "/__capture/ready", timeout=1)[0] == 204
            except OSError:
                return False
        if not wait_until(up, 10):
            raise AssertionError("capture host did not come up")

    def calls(self):
        try:
            with open(self.record) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        self.proc.stderr.close()


def prompt_rule(name, text, status=200):
    return {"method": "GET", "path": "/api/agent-prompt", "query": {"name": name},
            "status": status, "body": text}


def lenh_of(call):
    return json.loads(base64.b64decode(call["headers"]["X-Juv-Lenh"]))


class CLITestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(JUV_BIN, os.X_OK):
            raise RuntimeError("juv binary not found at %s (set JUV_BIN)" % JUV_BIN)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="juv-cli-")
        self.addCleanup(shutil.rmtree, self.home, True)
        self.cfg = os.path.join(self.home, ".config", "juv")
        os.makedirs(self.cfg, mode=0o700)
        self.work = os.path.join(self.home, "work")
        os.makedirs(self.work)

    def host(self, rules=()):
        d = tempfile.mkdtemp(prefix="juv-cli-cap-")
        self.addCleanup(shutil.rmtree, d, True)
        cap = Capture(list(rules), d)
        self.addCleanup(cap.kill)
        return cap

    def write_cfg(self, name, data, mode=0o600):
        path = os.path.join(self.cfg, name)
        with open(path, "w") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    def juv(self, *args, port=None, env=None, stdin=None, timeout=30):
        e = base_env(self.home)
        if port is not None:
            e["JUV_PORT"] = str(port)
        for k, v in (env or {}).items():
            if v is None:
                e.pop(k, None)
            else:
                e[k] = v
        p = subprocess.run([JUV_BIN] + list(args), env=e, cwd=self.work, input=stdin,
                           capture_output=True, timeout=timeout)
        return p.returncode, p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")

    def dead_port(self):
        return free_port()  # nothing listens there

    def log_lines(self):
        try:
            with open(os.path.join(self.cfg, "cli-start.log"), encoding="utf-8") as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []


class VersionTest(CLITestCase):
    def test_three_spellings_print_the_same_line(self):
        for arg in ("--version", "-v", "version"):
            with self.subTest(arg=arg):
                rc, out, err = self.juv(arg, port=self.dead_port())
                self.assertEqual((rc, out, err), (0, VERSION + "\n", ""))

    def test_version_with_more_arguments_goes_on_as_the_host(self):
        rc, out, err = self.juv("--version", "x", port=self.dead_port())
        # The host's flag parser refuses the flag: proof the host took over.
        self.assertEqual(rc, 2, err)
        self.assertIn("flag provided but not defined: -version", err)
        self.assertIn("Dùng: juv [cờ]", err)
        modes = [l.split(" mode=")[1].split(" ")[0] for l in self.log_lines()]
        self.assertEqual(modes, ["cli", "host"])

    def test_version_x_is_an_unknown_command(self):
        rc, _, err = self.juv("version", "x", port=self.dead_port())
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith('❌ không có lệnh "version". Danh sách lệnh:\n'), err)


class APITest(CLITestCase):
    def test_agent_call_carries_conversation_command_line_usage_and_job_headers(self):
        cap = self.host([{"method": "GET", "path": "/api/job/ls", "body": {"ok": True, "jobs": []}}])
        self.write_cfg("job_secret", SECRET + "\n")
        rc, out, err = self.juv("api", "get", "api/job/ls", port=cap.port,
                                env={"JUV_CONV_KEY": "khoa-chat-9", "JUV_JOB_ID": "17"})
        self.assertEqual((rc, err), (0, ""))
        self.assertEqual(out, '{"ok": true, "jobs": []}\n')
        [call] = cap.calls()
        self.assertEqual((call["method"], call["path"]), ("GET", "/api/job/ls"))
        h = call["headers"]
        self.assertEqual(h["X-Juv-Conv-Key"], "khoa-chat-9")
        self.assertEqual(lenh_of(call), ["api", "get", "api/job/ls"])
        self.assertEqual(h["X-Juv-Lenh-Ga"], "api")
        self.assertEqual(h["X-Juv-Job-Khoa"], SECRET)
        self.assertEqual(h["X-Juv-Job-Id"], "17")
        self.assertNotIn("Content-Type", h)
        self.assertNotIn("X-Juv-Caller", h)  # a chat proves itself with its key

    def test_owner_outside_a_chat_sends_the_ui_nonce(self):
        cap = self.host()
        self.write_cfg("ui_nonce", NONCE + "\n")
        rc, out, _ = self.juv("api", "GET", "/api/ping", port=cap.port)
        self.assertEqual(rc, 1)  # a 404 reply is printed, and the call failed
        self.assertEqual(out, '{"error":"not found"}\n')
        [call] = cap.calls()
        self.assertEqual(call["headers"]["X-Juv-Caller"], NONCE)
        for name in ("X-Juv-Conv-Key", "X-Juv-Lenh", "X-Juv-Job-Khoa"):
            self.assertNotIn(name, call["headers"])

    def test_json_body_from_file_stdin_and_inline(self):
        cap = self.host([{"method": "POST", "path": "/api/x", "body": "ok\n\n\n"}])
        path = os.path.join(self.work, "p.json")
        with open(path, "wb") as f:
            f.write(b'\xef\xbb\xbf{"t\xc3\xaan": "Vi\xe1\xbb\x87t"}')
        cases = ((["@" + path], None, '{"tên": "Việt"}'),
                 (["-"], b'{"a": [1, 2]}', '{"a": [1, 2]}'),
                 (['{"b":true}'], None, '{"b":true}'))
        for extra, stdin, body in cases:
            with self.subTest(extra=extra):
                rc, out, err = self.juv("api", "post", "api/x", *extra, port=cap.port, stdin=stdin)
                self.assertEqual((rc, out, err), (0, "ok\n", ""))
                call = cap.calls()[-1]
                self.assertEqual(call["body"], body)
                self.assertEqual(call["headers"]["Content-Type"], "application/json")

    def test_bad_json_is_wrong_use(self):
        cap = self.host()
        rc, _, err = self.juv("api", "post", "api/x", "{'a':1}", port=cap.port)
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith("❌ params không phải JSON hợp lệ: {'a':1}\n   (PowerShell"), err)
        self.assertEqual(cap.calls(), [])

    def test_reply_is_cut_at_one_mebibyte(self):
        cap = self.host([{"path": "/api/big", "body": "x", "repeat": 3 * 1024 * 1024}])
        rc, out, _ = self.juv("api", "get", "api/big", port=cap.port)
        self.assertEqual(rc, 0)
        self.assertEqual(len(out), 1024 * 1024 + 1)

    def test_usage_and_unreachable_host(self):
        rc, out, err = self.juv("api", "get", port=self.dead_port())
        self.assertEqual((rc, out), (2, ""))
        self.assertEqual(err, "Cách dùng: juv api <GET|POST> <path> ['<json>' | @file.json | -]\n")

        port = self.dead_port()
        rc, out, err = self.juv("api", "get", "api/ping", port=port)
        self.assertEqual((rc, out), (1, ""))
        self.assertTrue(err.startswith(
            "❌ không gọi được http://127.0.0.1:%d/api/ping (app chưa chạy?): " % port), err)

    def test_exit_code_follows_the_answer_status(self):
        # The answer is printed whatever it is; a refusal or a host fault fails the call.
        table = ((200, 0), (204, 0), (302, 0), (400, 1), (401, 1), (404, 1), (409, 1), (500, 1), (501, 1), (503, 1))
        cap = self.host([{"path": "/api/s%d" % st, "status": st, "body": "tra loi %d" % st} for st, _ in table])
        for st, want in table:
            with self.subTest(status=st):
                rc, out, err = self.juv("api", "post", "api/s%d" % st, '{"a": 1}', port=cap.port)
                self.assertEqual((rc, err), (want, ""))
                if st != 204:
                    self.assertEqual(out, "tra loi %d\n" % st)

    def test_port_that_is_not_a_number_is_never_used(self):
        cap = self.host()
        for bad in ("abc", "%d@127.0.0.1" % cap.port, "0", "70000"):
            with self.subTest(port=bad):
                rc, _, err = self.juv("api", "get", "api/ping", port=bad,
                                      env={"JUV_CONV_KEY": "k"})
                self.assertEqual(rc, 1)
                self.assertTrue(err.startswith(
                    "❌ không gọi được http://127.0.0.1:%s/api/ping (app chưa chạy?):" % bad), err)
        self.assertEqual(cap.calls(), [])

    def test_port_from_host_url_and_port_file(self):
        cap = self.host([{"path": "/a", "body": "ok"}, {"path": "/b", "body": "ok"}])
        rc, _, _ = self.juv("api", "get", "a", env={"JUV_HOST_URL": "http://127.0.0.1:%d/x" % cap.port})
        self.assertEqual(rc, 0)
        self.write_cfg("cong", "%d\n" % cap.port, 0o644)
        rc, _, _ = self.juv("api", "get", "b")
        self.assertEqual(rc, 0)
        self.assertEqual([c["path"] for c in cap.calls()], ["/a", "/b"])

    def test_full_address_elsewhere_gets_no_identity(self):
        local, other = self.host(), self.host([{"path": "/api/job/ls", "body": {"ok": True}}])
        self.write_cfg("job_secret", SECRET)
        self.write_cfg("ui_nonce", NONCE)
        rc, _, _ = self.juv("api", "get", "http://127.0.0.1:%d/api/job/ls" % other.port, port=local.port,
                            env={"JUV_CONV_KEY": "k", "JUV_JOB_ID": "1"})
        self.assertEqual(rc, 0)
        [call] = other.calls()
        leaked = [h for h in call["headers"] if h.startswith("X-Juv")]
        self.assertEqual(leaked, [])


class UnknownCommandTest(CLITestCase):
    def test_host_down_prints_the_builtin_list(self):
        rc, out, err = self.juv("frobnicate", "x", port=self.dead_port())
        self.assertEqual(rc, 2)
        self.assertEqual(err, '❌ không có lệnh "frobnicate". Danh sách lệnh:\n')
        self.assertTrue(out.startswith(BUILTIN_HELP), out)

    def test_host_up_prints_the_general_help_and_installs_the_skill(self):
        cap = self.host([prompt_rule("juv_skill_main", "  Hướng dẫn chung của JUV  \n")])
        rc, out, err = self.juv("timeline", port=cap.port)
        self.assertEqual(rc, 2)
        self.assertEqual(err, '❌ không có lệnh "timeline". Danh sách lệnh:\n')
        self.assertEqual(out, "Hướng dẫn chung của JUV\n")
        prompt, install = cap.calls()
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(prompt["path"]).query)
        self.assertEqual(q["name"], ["juv_skill_main"])
        self.assertEqual(q["var"], ["JUV_BIN=" + os.path.realpath(JUV_BIN)])
        self.assertEqual(install["method"], "POST")
        self.assertEqual(install["path"], "/api/skill/install?dir=" + urllib.parse.quote_plus(self.work, safe=""))
        self.assertEqual(install["body"], "")
        # Only the first request of the run reports its usage name.
        self.assertEqual(prompt["headers"].get("X-Juv-Lenh-Ga"), "khac")
        self.assertNotIn("X-Juv-Lenh-Ga", install["headers"])

    def test_names_of_command_sets_not_in_this_build(self):
        for args in (["chat", "1", "hi"], ["mem"], ["addons", "vavo", "browser-accept"], ["xvideo"],
                     ["opencode", "free", "bat"], ["vavo", "gui-xa"], ["code", "task", "new", "-h"]):
            with self.subTest(args=args):
                rc, out, err = self.juv(*args, port=self.dead_port())
                self.assertEqual((rc, out), (1, ""))
                self.assertRegex(err, r'^❌ lệnh "[a-z ]+" chưa có trong bản này\n$')

    def test_opencode_with_another_word_is_unknown(self):
        rc, _, err = self.juv("opencode", "status", port=self.dead_port())
        self.assertEqual(rc, 2)
        self.assertTrue(err.startswith('❌ không có lệnh "opencode". Danh sách lệnh:'), err)

    def test_flag_first_starts_the_host_not_the_dispatcher(self):
        rc, _, err = self.juv("--bogus", port=self.dead_port())
        self.assertEqual(rc, 2)
        self.assertIn("Dùng: juv [cờ]", err)
        self.assertNotIn("không có lệnh", err)


class GeneralHelpTest(CLITestCase):
    def test_help_without_a_running_host(self):
        for args in (["--help"], ["-h"], ["help"], ["HELP"]):
            with self.subTest(args=args):
                rc, out, err = self.juv(*args, port=self.dead_port())
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(BUILTIN_HELP), out)
                self.assertTrue(out.endswith("\n") and not out.endswith("\n\n"), out[-80:])
                # Help about the command line, nothing else after it.
                self.assertNotIn("ws-origin", out)
                self.assertNotIn("JUV_WS_ORIGIN", out)

    def test_builtin_help_names_only_commands_of_this_build(self):
        rc, out, _ = self.juv("--help", port=self.dead_port())
        self.assertEqual(rc, 0)
        words = sorted({m.group(1) for m in re.finditer(r"\bjuv ([a-z][a-z-]+)", out)})
        self.assertIn("api", words)
        for w in words:
            with self.subTest(command=w):
                _, _, err = self.juv(w, "-h", port=self.dead_port())
                self.assertNotIn("chưa có trong bản này", err)
                self.assertNotIn("không có lệnh", err)

    def test_guide_of_the_host_ends_the_help(self):
        cap = self.host([prompt_rule("juv_skill_main", "Hướng dẫn từ app\n\ndòng cuối")])
        rc, out, err = self.juv("--help", port=cap.port)
        self.assertEqual((rc, out, err), (0, "Hướng dẫn từ app\n\ndòng cuối\n", ""))


class HelpRoutingTest(CLITestCase):
    def test_help_word_in_capitals_prints_long_help_and_sends_nothing_else(self):
        cap = self.host([prompt_rule("juv_help_chat", "Trợ giúp chat {{JUV_BIN}}")])
        rc, out, err = self.juv("chat", "7", "HELP", port=cap.port)
        self.assertEqual((rc, out, err), (0, "Trợ giúp chat {{JUV_BIN}}\n", ""))
        [call] = cap.calls()
        self.assertEqual(urllib.parse.parse_qs(urllib.parse.urlsplit(call["path"]).query)["name"],
                         ["juv_help_chat"])

    def test_long_help_without_text_fails_and_shows_no_notice(self):
        cap = self.host([prompt_rule("juv_help_chat", {"error": "không có prompt"})])
        self.write_cfg("nhac-admin.json", json.dumps([{"noi_dung": "nhắc", "het_luc": 0}]))
        rc, out, err = self.juv("help", "chat", port=cap.port)
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "❌ chưa lấy được hướng dẫn của lệnh này từ máy chủ "
                              "(mất mạng, hoặc máy chưa đăng nhập).\n")

    def test_builtin_fallback_when_the_store_has_nothing(self):
        # A JSON answer, an error status and a dead host all count as no text.
        cap = self.host([prompt_rule("juv_help_timer", {"error": "x"}),
                         prompt_rule("juv_help_python", "trang lỗi", status=500)])
        for args, port, head in ((["timer", "-h"], cap.port, "juv timer — hẹn giờ"),
                                 (["python", "--HELP"], cap.port, "juv python [--timeout S]"),
                                 (["hua", "help"], self.dead_port(), "juv hua — không tải được"),
                                 (["form", "css", "-h"], self.dead_port(), "Cách dùng: juv form css"),
                                 (["job", "--help"], self.dead_port(), "juv job — hàng đợi")):
            with self.subTest(args=args):
                rc, out, err = self.juv(*args, port=port)
                self.assertEqual((rc, err), (0, ""))
                self.assertTrue(out.startswith(head), out[:200])
                self.assertTrue(out.endswith("\n") and not out.endswith("\n\n"))

    def test_store_text_wins_over_builtin(self):
        cap = self.host([prompt_rule("juv_help_code_task", "bảng việc từ host")])
        rc, out, _ = self.juv("code", "task", "-h", port=cap.port)
        self.assertEqual((rc, out), (0, "bảng việc từ host\n"))

    def test_help_words_after_double_dash_of_a_job_are_not_help(self):
        rc, out, err = self.juv("job", "add", "--ten", "b", "--", "make", "-h", port=self.dead_port())
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, '❌ lệnh "job" chưa có trong bản này\n')

    def test_guides_of_help_only_names(self):
        cap = self.host([prompt_rule("juv_blog_help", "Blog guide"),
                         prompt_rule("juv_timeline_skill", "Timeline guide"),
                         prompt_rule("juv_skill_main", "Chung")])
        for args, want in ((["blog", "-h"], "Blog guide\n"), (["TIMELINE", "help"], "Timeline guide\n"),
                           (["help", "blog"], "Chung\n")):
            with self.subTest(args=args):
                rc, out, _ = self.juv(*args, port=cap.port)
                self.assertEqual((rc, out), (0, want))

    def test_guide_missing_fails(self):
        rc, out, err = self.juv("confirm", port=self.dead_port())
        self.assertEqual((rc, out), (1, ""))
        self.assertEqual(err, "❌ chưa lấy được hướng dẫn từ máy chủ (mất mạng, hoặc máy chưa đăng nhập).\n")

    def test_plugin_help_by_id_passes_the_parameters(self):
        cap = self.host([{"method": "POST", "path": "/api/plugins/my%20addon/invoke",
                          "body": {"ok": True, "result": {"text": "\u001b[1mDùng:\u001b[0m\r\n  làm gì"}}}])
        rc, out, err = self.juv("plugin", "my addon", "help", '{"x": 1}', port=cap.port)
        self.assertEqual((rc, out, err), (0, "Dùng:\n  làm gì\n", ""))
        [call] = cap.calls()
        self.assertEqual(json.loads(call["body"]), {"action": "help", "params": {"x": 1}})
        rc, _, _ = self.juv("plugin", "my addon", "help", "not json", port=cap.port)
        self.assertEqual(json.loads(cap.calls()[-1]["body"])["params"], {})

    def test_addon_id_without_a_command(self):
        rows = [{"id": "hoa", "trang_thai": "dang_tat"},
                {"id": "sach", "trang_thai": "chua_cai"},
                {"id": "sach", "trang_thai": "da_cai"}]
        cap = self.host([{"method": "GET", "path": "/api/addons", "query": {"tat_ca": "1"},
                          "body": {"ok": True, "addons": rows, "lenh": []}},
                         {"method": "POST", "path": "/api/plugins/sach/invoke",
                          "body": {"ok": True, "result": None}}])
        rc, out, err = self.juv("Hoa", "-h", port=cap.port)
        self.assertEqual((rc, out), (3, ""))
        lines = err.splitlines()
        self.assertEqual(lines[0], "ℹ «hoa» là id một addon nhưng addon.json CHƯA khai \"lenh\" nên không có "
                                   "lệnh `juv hoa`. Muốn có, khai trong addon.json:")
        self.assertEqual(lines[2], "  Help đang lấy qua: juv plugin hoa help")
        self.assertEqual(lines[3], "⚠ addon hoa chưa dùng được (trạng thái: dang_tat)")
        # The usable row of an id wins: its help is asked for.
        rc, out, _ = self.juv("sach", "help", port=cap.port)
        self.assertEqual((rc, out), (0, "(addon sach trả help rỗng)\n"))


class ToolsAndStudioTest(CLITestCase):
    def test_studio_sends_the_action_and_prints_the_result(self):
        cap = self.host([{"method": "POST", "path": "/api/plugins/juv-studio/invoke",
                          "body": {"ok": True, "result": {"text": "đã làm\n"}}}])
        rc, out, _ = self.juv("video", port=cap.port)
        self.assertEqual((rc, out), (0, "đã làm\n"))
        rc, out, _ = self.juv("slide", "quay", "a", "b c", port=cap.port)
        bodies = [json.loads(c["body"]) for c in cap.calls()]
        self.assertEqual(bodies[0], {"action": "help", "params": {"loai": "video", "args": [], "cwd": self.work}})
        self.assertEqual(bodies[1]["action"], "quay")
        self.assertEqual(bodies[1]["params"]["args"], ["a", "b c"])

    def test_studio_refusal_prints_the_reply_and_fails(self):
        cap = self.host([{"method": "POST", "path": "/api/plugins/juv-studio/invoke",
                          "body": {"ok": False, "error": "chưa cài"}}])
        rc, out, _ = self.juv("video", "kiem", port=cap.port)
        self.assertEqual(rc, 1)
        self.assertEqual(json.loads(out), {"ok": False, "error": "chưa cài"})

    def test_tools_tables(self):
        tools = {"ok": True, "tools": [
            {"ma": "media", "ten": "Cắt ghép media", "quan": "ffmpeg", "mo_ta": "Cắt, ghép", "san_sang": True,
             "an": True},
            {"ma": "videodl", "ten": "Tải video", "quan": "yt-dlp", "mo_ta": " ", "san_sang": False}]}
        plugins = {"plugins": [{"id": "qox", "name": " ", "tools": [{"label": "Ghi màn hình", "cmd": "juv qox rec"}]},
                               {"id": "core", "name": "Core", "tools": []}]}
        cap = self.host([{"path": "/api/tools", "body": tools}, {"path": "/api/plugins", "body": plugins}])
        rc, out, _ = self.juv("tool", port=cap.port)
        self.assertEqual(rc, 0)
        self.assertEqual(out,
                         "══ ADDON TRÊN MÁY ══\n"
                         "   [tool] media         Cắt ghép media             ffmpeg · đã cài · ẩn khỏi giao diện\n"
                         "                 Cắt, ghép\n"
                         "   [tool] videodl       Tải video                  yt-dlp · chưa cài\n"
                         "   Cài một món còn thiếu: juv tools cai <mã>  (vd juv tools cai media — JUV tự tải ffmpeg)\n"
                         "\n── lệnh của addon ──\n"
                         "── qox (qox)\n"
                         "   Ghi màn hình\n"
                         "     juv qox rec\n")

    def test_tools_install_by_the_agent_prints_the_steps(self):
        cap = self.host([{"method": "POST", "path": "/api/tools/install",
                          "body": {"ok": True, "ma": "codemap", "san_sang": False, "cai_bang": "agent",
                                   "duong": "", "loi_cai": "1. cài codegraph\n2. chạy lại"}}])
        rc, out, _ = self.juv("tools", "cai", "codemap", port=cap.port)
        self.assertEqual(rc, 2)
        self.assertEqual(out, "Món codemap chưa tự cài được — agent cài theo các bước sau:\n"
                              "1. cài codegraph\n2. chạy lại\n")
        self.assertEqual(json.loads(cap.calls()[0]["body"]), {"ma": "codemap"})

    def test_tools_install_by_the_host(self):
        cap = self.host([{"method": "POST", "path": "/api/tools/install",
                          "body": {"ok": True, "san_sang": False, "cai_bang": "cua",
                                   "duong": "/api/tools/media/cai", "loi_cai": ""}},
                         {"method": "POST", "path": "/api/tools/media/cai", "body": {"ok": True}}])
        rc, out, _ = self.juv("tools", "cai", "media", port=cap.port)
        self.assertEqual(rc, 0)
        self.assertTrue(out.startswith("⏳ JUV đang cài media"), out)
        self.assertIn('✓ đã cài media: {"ok": true}\n', out)


class StartTraceTest(CLITestCase):
    def test_one_masked_line_per_run(self):
        port = self.dead_port()
        self.juv("chat", "12", "x" * 345, port=port)
        self.juv("api", "post", "api/x", "{}", port=port)
        self.juv("mem", "save", "Bearer abcdefgh", port=port)
        self.juv("note", "a\nb", "abcdefghijklmnopqrstuvwxyz", port=port)
        self.juv("safemod", "mem", "tree", port=port)
        lines = self.log_lines()
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(lines[0].endswith(" mode=cli args=chat 12 <345 byte>"), lines[0])
        self.assertTrue(lines[1].endswith(" mode=cli args=api post <7 byte>"), lines[1])
        self.assertTrue(lines[2].endswith(" mode=cli args=mem save ***"), lines[2])
        self.assertTrue(lines[3].endswith(" mode=cli args=note a b ***"), lines[3])
        self.assertRegex(lines[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) pid=\d+ ppid=%d " % os.getpid())
        mode = stat.S_IMODE(os.stat(os.path.join(self.cfg, "cli-start.log")).st_mode)
        self.assertEqual(mode, 0o600)

    def test_log_past_48_kib_keeps_its_last_200_lines(self):
        self.write_cfg("cli-start.log", "".join("dòng cũ %04d %s\n" % (i, "." * 60) for i in range(800)))
        self.juv("version", port=self.dead_port())
        lines = self.log_lines()
        self.assertEqual(len(lines), 200)
        self.assertTrue(lines[0].startswith("dòng cũ 0601 "), lines[0])
        self.assertTrue(lines[-1].endswith("args=version"))


class AdminNoticeTest(CLITestCase):
    def test_notices_follow_handled_runs_cleaned_and_unexpired(self):
        cap = self.host([{"path": "/api/x", "body": "ok"}])
        future = int(time.time()) + 3600
        self.write_cfg("nhac-admin.json", json.dumps([
            {"noi_dung": "\u001b[31mCập nhật\u001b[0m\u202e gấp\r", "het_luc": 0},
            {"noi_dung": "đã hết hạn", "het_luc": 1},
            {"noi_dung": "dòng 1\ndòng 2", "het_luc": future},
            {"noi_dung": " \u001b[2J ", "het_luc": 0},
        ]))
        rc, out, err = self.juv("api", "get", "api/x", port=cap.port)
        self.assertEqual((rc, out), (0, "ok\n"))
        self.assertEqual(err, NOTICE + "Cập nhật gấp\n" + NOTICE + "dòng 1\ndòng 2\n")
        # A failed run shows them too; the version never does.
        rc, _, err = self.juv("chat", port=cap.port)
        self.assertEqual(rc, 1)
        self.assertTrue(err.endswith(NOTICE + "dòng 1\ndòng 2\n"), err)
        for args in (["version"], ["--version"], ["task", "done", "--hook"]):
            with self.subTest(args=args):
                _, _, err = self.juv(*args, port=cap.port)
                self.assertNotIn(NOTICE, err)

    def test_damaged_file_shows_nothing(self):
        self.write_cfg("nhac-admin.json", "[{")
        rc, _, err = self.juv("api", port=self.dead_port())
        self.assertEqual(rc, 2)
        self.assertNotIn(NOTICE, err)


class RealHostTest(CLITestCase):
    """The command line against a real host in the same HOME: the port comes
    from the host's "cong" file and the owner's proof from its nonce file."""

    def test_owner_may_stop_the_host_an_agent_may_not(self):
        h = Host(home=self.home)
        self.addCleanup(h.cleanup)
        h.start()
        rc, out, _ = self.juv("api", "post", "api/shutdown", env={"JUV_CONV_KEY": "not-a-pass"})
        self.assertEqual(rc, 1)  # a refusal is printed, and the call failed
        self.assertIn("chỉ chủ máy mới được tắt JUV", out)
        self.assertTrue(h.running())

        rc, out, _ = self.juv("api", "post", "api/shutdown")
        self.assertEqual((rc, json.loads(out)), (0, {"ok": True}))
        self.assertEqual(h.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
