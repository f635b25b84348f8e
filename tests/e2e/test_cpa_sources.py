"""The proxy's sources through the running host against the stand-in proxy:
API keys checked, stored masked and written into the proxy's managed block
with their catalogues; OAuth accounts listed, signed in through the
stand-in's login mode (also by a pasted address) and deleted; every source
pinned by its short id, with the key-use mode and per-source models."""

import hashlib
import json
import os
import stat
import threading
import time
import unittest
from concurrent.futures import ThreadPoolExecutor
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import hostfix
from hostfix import HostTestCase, wait_until
from test_cpa import STANDIN, STUBS, read, running, pid_alive


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def sha8(s):
    return hashlib.sha256(s.encode()).hexdigest()[:8]


class Catalogue:
    """A provider's model list on 127.0.0.1 in the OpenAI or Anthropic
    shape, logging each request's path and headers."""

    def __init__(self):
        self.reply = (200, {"data": []})
        self.seen = []
        outer = self

        class H(BaseHTTPRequestHandler):
            def do_GET(self):
                outer.seen.append({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}})
                status, body = outer.reply
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def log_message(self, *a):
                pass
        self.srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.port = self.srv.server_address[1]
        threading.Thread(target=self.srv.serve_forever, daemon=True).start()

    def close(self):
        self.srv.shutdown()
        self.srv.server_close()


class SourcesCase(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()
        self.cpa_port = hostfix.free_port()
        self.cpa_dir = os.path.join(self.home, ".cliproxyapi")
        self.bin = os.path.join(self.cpa_dir, "cli-proxy-api")
        self.config = os.path.join(self.cpa_dir, "config.yaml")
        self.state = os.path.join(self.home, ".config", "juv", "keppo-mini")
        self.auth = os.path.join(self.home, ".cli-proxy-api")
        self.stub_log = os.path.join(self.home, "stub.log")
        os.makedirs(self.cpa_dir, exist_ok=True)
        with open(self.bin, "w") as f:
            f.write(read(STANDIN))
        os.chmod(self.bin, 0o755)

    def host(self, **env):
        e = {"JUV_CPA_PORT": str(self.cpa_port), "JUV_STUB_LOG": self.stub_log, "DISPLAY": ":99",
             "PATH": STUBS + os.pathsep + os.environ.get("PATH", "")}
        e.update(env)
        self.h = self.start_host(home=self.home, env=e)
        j = wait_until(lambda: (lambda j: j if j["done"] else None)(json.loads(self.h.get("/api/llm/nao/cai")[2])),
                       20, 0.2)
        self.assertIsNotNone(j, self.h.stderr())
        self.assertEqual(j["error"], "", j)
        return self.h

    def ui(self):
        return {"X-JUV-Caller": self.h.nonce()}

    def call(self, path, body=None, want=200):
        if body is None:
            st, _, raw = self.h.get(path, headers=self.ui())
        else:
            st, _, raw = self.h.post(path, body, headers=self.ui())
        self.assertEqual(st, want, raw)
        return json.loads(raw)

    def standin(self, path):
        try:
            st, _, raw = hostfix.request(self.cpa_port, "GET", path, headers={"Authorization": "Bearer rv-tavu"})
        except OSError:
            return None  # between a stop and a start
        return json.loads(raw) if st == 200 else None

    def model_ids(self):
        j = self.standin("/v1/models")
        return [m["id"] for m in j["data"]] if j else []

    def standin_pid(self):
        j = self.standin("/__standin/state")
        return j["pid"] if j else 0


class CpaKeysTest(SourcesCase):
    def setUp(self):
        super().setUp()
        self.fake = Catalogue()
        self.addCleanup(self.fake.close)

    def test_keys_are_checked_stored_masked_and_reach_the_proxys_block(self):
        self.fake.reply = (200, {"data": [{"id": "b"}, {"id": "a"}], "models": [{"name": "c"}, {"id": "a"}]})
        self.host()
        base = "http://127.0.0.1:%d/v1/" % self.fake.port
        before = read(self.config)
        j = self.call("/api/llm/khoa", {"nha": "openai", "khoa": "kX-0123456789", "nhan": " Thử ",
                                        "base_url": base, "model": "m1"})
        self.assertEqual(j["model"], "m1")
        kid = "openai-" + sha8("openai:kX-0123456789:%s:m1" % base.strip())
        row = j["khoa"][0]
        self.assertEqual((row["provider"], row["label"], row["masked"], row["id"]),
                         ("openai", "Thử", "kX-0…6789", kid))
        self.assertNotIn("kX-0123456789", json.dumps(self.call("/api/llm/khoa")))
        self.assertEqual(self.call("/api/llm/khoa", {"nha": "openai", "khoa": "kX-0123456789", "base_url": base,
                                                     "model": "m1"}, 400)["error"], "khoá này đã có trong kho rồi")
        keys = os.path.join(self.state, "apikeys.json")
        self.assertEqual(mode(keys), 0o600)

        # Its catalogue, fetched with its own key.
        cat = os.path.join(self.state, "danh_muc_nha", kid + ".json")
        self.assertTrue(wait_until(lambda: os.path.exists(cat), 10, 0.1))
        self.assertEqual(json.loads(read(cat))["ids"], ["a", "b", "c"])
        self.assertEqual(mode(cat), 0o600)
        self.assertEqual(self.fake.seen[0]["headers"].get("authorization"), "Bearer kX-0123456789")

        j = self.call("/api/llm/khoa", {"nha": "gemini", "khoa": "AIza\\test00000000"})
        gid = "gemini-" + sha8("gemini:AIza\\test00000000::")
        block = ("# >>> KEPPO-APIKEYS (khối do Keppo Mini quản — đừng sửa tay) >>>\n"
                 "gemini-api-key:\n"
                 "  - api-key: \"AIza\\\\test00000000\"\n"
                 "    prefix: \"tk-%s\"\n"
                 "openai-compatibility:\n"
                 "  - name: \"cpa-%s\"\n"
                 "    prefix: \"tk-%s\"\n"
                 "    base-url: \"%s\"\n"
                 "    api-key-entries:\n"
                 "      - api-key: \"kX-0123456789\"\n"
                 "    models:\n"
                 "      - name: \"m1\"\n"
                 "        alias: \"m1\"\n"
                 "# <<< KEPPO-APIKEYS <<<\n") % (sha8("key:" + gid), kid, sha8("key:" + kid), base)
        self.assertEqual(read(self.config), before + "\n" + block)
        gp, kp = "tk-" + sha8("key:" + gid), "tk-" + sha8("key:" + kid)
        ids = wait_until(lambda: (lambda ids: ids if gp + "/gemini-2.5-flash" in ids and kp + "/m1" in ids else None)(
            self.model_ids()), 30, 0.3)
        self.assertIsNotNone(ids, self.model_ids())

        for k in (gid, kid):
            self.call("/api/llm/khoa/xoa", {"id": k})
        self.assertEqual(read(self.config), before, "deleting every key restores the file")
        self.assertFalse(os.path.exists(cat))
        self.assertEqual(self.call("/api/llm/khoa/xoa", {"id": "zz"}, 400)["error"], 'không thấy khoá "zz"')

    def test_bad_keys_are_refused_with_their_reason(self):
        self.host()
        cases = [
            ({"nha": "nope", "khoa": "x"}, 'nhà cung cấp "nope" không nhận API key'),
            ({"nha": "gemini", "khoa": ""}, "chưa nhập API key"),
            ({"nha": "gemini", "khoa": "a'b"}, "API key không hợp lệ (có khoảng trắng/ký tự lạ)"),
            ({"nha": "openai", "khoa": "k", "base_url": "http://h"}, "nhà này cần base-url + tên model"),
            ({"nha": "openai", "khoa": "k", "base_url": "ftp://h", "model": "m"},
             "base-url phải bắt đầu http:// hoặc https://"),
            ({"nha": "openai", "khoa": "k", "base_url": "http://h", "model": "m\x01"},
             "base-url hoặc tên model có ký tự điều khiển"),
        ]
        for body, want in cases:
            self.assertEqual(self.call("/api/llm/khoa", body, 400)["error"], want, body)
        st, _, raw = self.h.post("/api/llm/khoa", b"x", headers=self.ui())
        self.assertEqual((st, json.loads(raw)["error"]), (400, "thân yêu cầu không đọc được"))
        self.assertFalse(os.path.exists(os.path.join(self.state, "apikeys.json")))

    def test_a_claude_key_takes_its_newest_haiku_or_is_not_kept(self):
        env = {"JUV_CPA_BASE_ANTHROPIC": "http://localhost:%d/v1" % self.fake.port}
        self.host(**env)
        self.fake.reply = (200, {"data": [{"id": "claude-sonnet-5-5"}, {"id": "claude-haiku-4-5"},
                                          {"id": "claude-haiku-5-5"}]})
        self.call("/api/llm/khoa", {"nha": "claude", "khoa": "sk-ant-t000000000000"})
        keys = json.loads(read(os.path.join(self.state, "apikeys.json")))
        self.assertEqual(keys[0]["model"], "claude-haiku-5-5")
        seen = self.fake.seen[-1]
        self.assertEqual(seen["path"], "/v1/models?limit=1000")
        self.assertEqual(seen["headers"].get("x-api-key"), "sk-ant-t000000000000")
        self.assertEqual(seen["headers"].get("anthropic-version"), "2023-06-01")
        self.assertNotIn("authorization", seen["headers"])

        kept = read(os.path.join(self.state, "apikeys.json"))
        self.fake.reply = (200, {"data": [{"id": "gpt-x"}]})
        self.assertEqual(self.call("/api/llm/khoa", {"nha": "claude", "khoa": "sk-ant-t111111111111"}, 400)["error"],
                         "không thêm được khoá Claude: danh mục model Claude rỗng — không chọn được model mặc định")
        self.assertEqual(read(os.path.join(self.state, "apikeys.json")), kept)
        self.fake.reply = (401, {"error": "no"})
        self.assertEqual(self.call("/api/llm/khoa", {"nha": "claude", "khoa": "sk-ant-t222222222222"}, 400)["error"],
                         "không thêm được khoá Claude: không đồng bộ được danh mục model Claude: "
                         "nhà từ chối khoá (HTTP 401)")

    def test_deleting_the_key_of_the_default_model_moves_the_default(self):
        self.host(JUV_CPA_BASE_GROQ="http://127.0.0.1:%d/openai/v1" % self.fake.port)
        j = self.call("/api/llm/khoa", {"nha": "groq", "khoa": "gsk_000000000000"})
        self.assertEqual(j["model"], "llama-3.3-70b-versatile")
        cfg = os.path.join(self.state, "config.json")
        self.assertEqual(json.loads(read(cfg))["model"], "llama-3.3-70b-versatile")
        self.call("/api/llm/khoa/xoa", {"id": j["khoa"][0]["id"]})
        self.assertEqual(json.loads(read(cfg))["model"], "gemini-3.1-flash-lite")

    def test_parallel_adds_all_land_and_an_unreadable_store_is_kept(self):
        self.host()

        def add(i):
            return self.h.post("/api/llm/khoa", {"nha": "gemini", "khoa": "AIza%012d" % i}, headers=self.ui())[0]
        with ThreadPoolExecutor(20) as ex:
            self.assertEqual(list(ex.map(add, range(20))), [200] * 20)
        self.assertEqual(len(json.loads(read(os.path.join(self.state, "apikeys.json")))), 20)
        self.assertEqual(len(self.call("/api/llm/khoa")["khoa"]), 20)

        keys = os.path.join(self.state, "apikeys.json")
        with open(keys, "w") as f:
            f.write("x")
        self.assertEqual(self.call("/api/llm/khoa", {"nha": "gemini", "khoa": "AIzaZZZZZZZZ"}, 400)["error"],
                         "apikeys.json không đọc được — giữ nguyên tệp, không ghi đè")
        self.assertEqual(read(keys), "x")


class CpaLoginTest(SourcesCase):
    def scenario(self, login, port=None):
        sc = {"login": login}
        if port:
            sc["login_port"] = port
        with open(os.path.join(self.cpa_dir, "standin.json"), "w") as f:
            json.dump(sc, f)

    def account(self, name, data):
        os.makedirs(self.auth, exist_ok=True)
        with open(os.path.join(self.auth, name), "w") as f:
            json.dump(data, f)

    def wait_state(self, job, states, timeout=20):
        j = wait_until(lambda: (lambda j: j if j["state"] in states else None)(
            self.call("/api/llm/dangnhap?job=" + job)), timeout, 0.1)
        self.assertIsNotNone(j, self.call("/api/llm/dangnhap?job=" + job))
        return j

    def login_argv(self):
        p = os.path.join(self.cpa_dir, "standin-login.log")
        return [json.loads(l) for l in read(p).splitlines()] if os.path.exists(p) else []

    def test_accounts_list_only_account_files(self):
        self.account("x.json", {"type": "codex", "email": "x@a.test"})
        self.account("y.json.off", {"type": "claude", "email": "y@a.test"})
        self.host()
        with open(os.path.join(self.auth, "notes.txt"), "w") as f:
            f.write("n")
        os.makedirs(os.path.join(self.auth, "z.json"), exist_ok=True)
        # The install took paused files back into use; pause one again.
        if os.path.exists(os.path.join(self.auth, "y.json")):
            os.rename(os.path.join(self.auth, "y.json"), os.path.join(self.auth, "y.json.off"))
        j = self.call("/api/llm/taikhoan")
        self.assertEqual([(a["file"], a.get("paused", False)) for a in j["tai_khoan"]],
                         [("x.json", False), ("y.json.off", True)])
        self.assertEqual([n["key"] for n in j["nha"]], ["antigravity", "claude", "codex", "xai", "kimi"])

        self.assertEqual(self.call("/api/llm/taikhoan/xoa", {"tep": "../x"}, 400)["error"], "tên file không hợp lệ")
        self.assertEqual(self.call("/api/llm/taikhoan/xoa", {"tep": "  "}, 400)["error"], "thiếu tên tệp tài khoản")
        self.call("/api/llm/taikhoan/xoa", {"tep": "x.json"})
        self.assertFalse(os.path.exists(os.path.join(self.auth, "x.json")))

        self.assertEqual(self.call("/api/llm/molink", {"url": "http://a"}, 400)["error"], "chỉ mở được link https")
        self.call("/api/llm/molink", {"url": "https://a.invalid/x"})
        self.assertTrue(wait_until(lambda: os.path.exists(self.stub_log) and read(self.stub_log).count(
            "xdg-open [https://a.invalid/x]") == 1, 5, 0.05))

    def test_a_login_finishes_by_a_pasted_address(self):
        lport = hostfix.free_port()
        self.scenario("ok:new@x.test", lport)
        self.host()
        j = self.call("/api/llm/dangnhap", {"nha": "codex", "nhanh": True})
        self.assertEqual(j["job"], "login-1")
        w = self.wait_state("login-1", ("waiting",))
        self.assertRegex(w["url"], r"^https://auth\.standin\.invalid/authorize\?client=x&state=[0-9a-f]+$")
        state = w["url"].rsplit("=", 1)[1]
        argv = self.login_argv()[-1]
        self.assertEqual(argv["argv"], ["-codex-login", "-no-browser", "-config", self.config,
                                        "-oauth-callback-port", "1455"])
        self.assertEqual(argv["password"], "", "the login program gets no management password")

        # Checked before anything is called.
        bad = [
            ("https://localhost:1455/auth/callback?code=a&state=b",
             'chỉ nhận địa chỉ http:// của localhost, không nhận "https"'),
            ("http://localhost:80/auth/callback?code=a&state=b",
             "thiếu cổng hoặc cổng không hợp lệ — địa chỉ phải dạng http://localhost:51121/oauth-callback?…"),
            ("http://localhost:%d/auth/return?code=a&state=b" % lport,
             'đường dẫn "/auth/return" không phải lối callback'),
            ("http://localhost:%d/auth/callback?code=a&state=" % lport,
             "link thiếu tham số state — chép cả địa chỉ trên thanh trình duyệt, đừng cắt bớt"),
            ("http://localhost:%d/auth/callback?code=a&state=b" % self.h.port,
             "không có phiên đăng nhập nào đang chờ ở cổng %d" % self.h.port),
        ]
        for url, want in bad:
            self.assertEqual(self.call("/api/llm/dangnhap/dan", {"url": url, "job": "login-1"}, 400)["error"], want)

        j = self.call("/api/llm/dangnhap/dan", {"url": " http://localhost:%d/auth/callback?code=c&state=%s " % (
            lport, state), "job": "login-1"})
        self.assertTrue(j["ok"])
        d = self.wait_state("login-1", ("done", "error"))
        self.assertEqual((d["state"], d["tep_moi"]), ("done", "codex-new@x.test.json"), d)
        self.assertIn("Đã lưu tài khoản: new@x.test (codex)", d["log"])
        self.assertIn("Đã chọn model: gpt-5.6-luna", d["log"])
        self.assertEqual(json.loads(read(os.path.join(self.state, "config.json")))["model"], "gpt-5.6-luna")
        self.assertNotIn("code=c", self.h.stderr(), "a pasted code is never logged")

    def test_failed_logins_are_explained(self):
        self.host()
        cases = [
            ("fail:invalid_grant", lambda e: self.assertEqual(e, "engine báo: invalid_grant")),
            ("fail:project_id missing", lambda e: (
                self.assertTrue(e.startswith("Google đang chặn đăng nhập vì lý do bảo mật."), e),
                self.assertTrue(e.endswith("(project_id missing)"), e))),
            ("nofile", lambda e: self.assertEqual(e, "không thấy tài khoản mới được lưu — thử lại")),
        ]
        for scen, check in cases:
            self.scenario(scen)
            job = self.call("/api/llm/dangnhap", {"nha": "claude"})["job"]
            d = self.wait_state(job, ("error", "done"))
            self.assertEqual(d["state"], "error", (scen, d))
            check(d["error"])
        self.assertEqual(self.call("/api/llm/dangnhap", {"nha": "gemini"}, 502)["error"],
                         'nhà cung cấp "gemini" không đăng nhập được')
        self.assertEqual(self.call("/api/llm/dangnhap?job=login-99", None, 404)["error"],
                         'phiên đăng nhập "login-99" không còn')

    def test_a_cancelled_login_ends_its_process_group(self):
        self.scenario("hang")
        self.host()
        job = self.call("/api/llm/dangnhap", {"nha": "xai"})["job"]
        self.wait_state(job, ("waiting",))
        pid = self.login_argv()[-1]["pid"]
        self.assertTrue(pid_alive(pid))
        self.assertEqual(self.call("/api/llm/dangnhap/huy", {"job": job})["state"], "canceled")
        self.assertTrue(wait_until(lambda: not pid_alive(pid), 3, 0.05), "the login program still runs")
        d = self.wait_state(job, ("error",))
        self.assertTrue(d["error"].startswith("đăng nhập không thành công: "), d)


class CpaStoreTest(SourcesCase):
    def account(self, name, data):
        os.makedirs(self.auth, exist_ok=True)
        with open(os.path.join(self.auth, name), "w") as f:
            json.dump(data, f)

    def rotate(self):
        return json.loads(read(os.path.join(self.state, "rotate.json")))

    def test_every_account_gets_its_routing_prefix_once(self):
        self.account("codex-a@x.test.json", {"type": "codex", "email": "a@x.test", "access_token": "t"})
        self.account("antigravity-b@x.test.json.off", {"type": "antigravity", "email": "b@x.test"})
        self.host()
        a = os.path.join(self.auth, "codex-a@x.test.json")
        b = os.path.join(self.auth, "antigravity-b@x.test.json")
        self.assertTrue(os.path.exists(b) and not os.path.exists(b + ".off"), os.listdir(self.auth))
        for path in (a, b):
            data = json.loads(read(path))
            self.assertEqual(data["prefix"], "tk-" + sha8(os.path.basename(path)))
            self.assertEqual(mode(path), 0o600)
        self.assertEqual(json.loads(read(a))["access_token"], "t")
        pa = "tk-" + sha8("codex-a@x.test.json")
        self.assertIsNotNone(wait_until(lambda: pa + "/gpt-5-mini" in self.model_ids(), 30, 0.3), self.model_ids())

        # A call pinned to the account is served by it.
        st, _, raw = hostfix.request(self.cpa_port, "POST", "/v1/chat/completions",
                                     headers={"Authorization": "Bearer rv-tavu", "Content-Type": "application/json"},
                                     body=json.dumps({"model": pa + "/gpt-5-mini", "messages": []}).encode())
        self.assertEqual(st, 200, raw)
        self.assertEqual(self.standin("/__standin/served")[-1]["by"], "codex-a@x.test.json")

        # Nothing to change: no file is rewritten and the proxy keeps running.
        mtimes = [os.stat(p).st_mtime_ns for p in (a, b)]
        pid = self.standin_pid()
        st, _, body = self.h.post("/api/llm/nao/cai", {}, headers=self.ui())
        self.assertEqual(st, 202, body)
        self.assertIsNotNone(wait_until(lambda: json.loads(self.h.get("/api/llm/nao/cai")[2])["done"], 20, 0.2))
        time.sleep(1)
        self.assertEqual([os.stat(p).st_mtime_ns for p in (a, b)], mtimes)
        self.assertEqual(self.standin_pid(), pid)

    def test_mode_and_hand_chosen_models(self):
        self.account("codex-a@x.test.json", {"type": "codex", "email": "a@x.test"})
        self.host()
        self.assertEqual(self.call("/api/llm/chedo", {"che_do": "rotate"}, 400)["error"],
                         "cần ít nhất 2 tài khoản hoặc khoá trong kho mới xoay được — thêm rồi chọn lại")
        self.call("/api/llm/khoa", {"nha": "gemini", "khoa": "AIza000000000"})
        self.assertEqual(self.call("/api/llm/chedo", {"che_do": "rotate"}), {"ok": True, "che_do": "rotate"})
        self.assertEqual(json.loads(self.h.get("/api/llm/nao")[2])["che_do"], "rotate")
        self.assertEqual(self.call("/api/llm/chedo", {"che_do": "Rotate"}, 400)["error"], 'cách xoay "Rotate" không có')

        self.call("/api/llm/nha/model", {"nha": "claude", "model": "m"})
        self.assertEqual(self.rotate()["nha_models"], {"anthropic": "m"})
        self.call("/api/llm/taikhoan/model", {"tep": "codex-a@x.test.json.off", "model": "gpt-5"})
        self.assertEqual(self.rotate()["account_models"], {"codex-a@x.test.json": "gpt-5"})
        self.assertEqual(self.call("/api/llm/taikhoan/model", {"tep": "../x", "model": "m"}, 400)["error"],
                         "tên file không hợp lệ")
        self.assertEqual(self.call("/api/llm/khoa/model", {"id": "a/b", "model": "x"}, 400)["error"],
                         "mã không hợp lệ")

        # The owner's models come from the proxy's list once it answers again.
        row = wait_until(lambda: (lambda r: r if r.get("models") else None)(
            self.call("/api/llm/taikhoan")["tai_khoan"][0]), 20, 0.3)
        self.assertIsNotNone(row)
        self.assertEqual((row["owner"], row["model"], row["models"]),
                         ("openai", "gpt-5", ["gpt-5", "gpt-5-mini", "gpt-5.6-luna"]))
        self.assertEqual(self.rotate()["models"].get("openai"), "gpt-5-mini")

    def test_a_key_model_change_waits_for_the_stream_in_flight(self):
        self.account("codex-a@x.test.json", {"type": "codex", "email": "a@x.test", "access_token": "t"})
        fake = Catalogue()
        self.addCleanup(fake.close)
        fake.reply = (200, {"data": [{"id": "m1"}, {"id": "m2"}]})
        self.host()
        base = "http://127.0.0.1:%d/v1/" % fake.port
        kid = self.call("/api/llm/khoa", {"nha": "openai", "khoa": "kX-0123456789", "base_url": base,
                                          "model": "m1"})["khoa"][0]["id"]
        pk = "tk-" + sha8("key:" + kid)
        pa = "tk-" + sha8("codex-a@x.test.json")
        self.assertIsNotNone(wait_until(lambda: pk + "/m1" in self.model_ids() and pa + "/gpt-5" in self.model_ids(),
                                        30, 0.3), self.model_ids())
        # The catalogue is known before the hand choice is checked against it.
        self.assertIsNotNone(wait_until(lambda: os.path.exists(os.path.join(self.state, "danh_muc_nha", kid + ".json")),
                                        20, 0.2))
        pid = self.standin_pid()
        cfg = read(self.config)

        # A slow stream through the gateway, pinned to the account.
        out = {}

        def slow():
            out["reply"] = self.h.post("/v1/chat/completions",
                                       {"engine": "cpa", "model_name": "slow:4000", "stream": True,
                                        "messages": [{"role": "user", "content": "hi"}]},
                                       headers=self.ui(), timeout=60)
        t = threading.Thread(target=slow)
        t.start()
        self.addCleanup(t.join)
        self.assertIsNotNone(wait_until(lambda: any(c["model"].endswith("/slow:4000")
                                                    for c in self.standin("/__standin/served") or []), 20, 0.05))

        self.assertEqual(self.call("/api/llm/khoa/model", {"id": kid, "model": "m2"}), {"ok": True})
        # Held back: the proxy keeps its configuration and process, and a call
        # for the new model hears that a change is being applied.
        self.assertEqual(read(self.config), cfg)
        self.assertEqual(self.standin_pid(), pid)
        # A key added meanwhile restarts nothing either.
        self.call("/api/llm/khoa", {"nha": "gemini", "khoa": "AIza000000000"})
        self.assertEqual(self.standin_pid(), pid)
        st, _, raw = self.h.post("/api/llm/chat?giu_model=1",
                                 {"model": pk + "/m2", "messages": [{"role": "user", "content": "hi"}]},
                                 headers=self.ui())
        self.assertEqual(st, 503, raw)
        self.assertEqual(json.loads(raw)["error"]["code"], "dang_ap_model")
        if t.is_alive():
            self.assertEqual(self.standin_pid(), pid)

        t.join(60)
        st, _, body = out["reply"]
        self.assertEqual(st, 200, body)
        self.assertIn(b"data: [DONE]", body)
        self.assertNotIn(b"stream_dut", body)
        # Once the stream is over the proxy restarts with both models of the key.
        self.assertIsNotNone(wait_until(lambda: self.standin_pid() not in (0, pid), 20, 0.1))
        self.assertIsNotNone(wait_until(lambda: pk + "/m2" in self.model_ids(), 20, 0.2), self.model_ids())
        entry = read(self.config).split('name: "cpa-' + kid + '"', 1)[1].split("\n  - ", 1)[0]
        self.assertIn('"m1"', entry)
        self.assertIn('"m2"', entry)
        st, _, raw = hostfix.request(self.cpa_port, "POST", "/v1/chat/completions",
                                     headers={"Authorization": "Bearer rv-tavu", "Content-Type": "application/json"},
                                     body=json.dumps({"model": pk + "/m2", "messages": []}).encode())
        self.assertEqual(st, 200, raw)


if __name__ == "__main__":
    unittest.main()
