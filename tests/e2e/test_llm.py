"""The host's own chat route and model list reach the model proxy (the
scriptable fake of tests/fakes) straight, over the stored accounts and keys,
and pass its answer through byte for byte."""

import hashlib
import http.client
import json
import os
import subprocess
import sys
import tempfile

import hostfix
from hostfix import HostTestCase, wait_until

FAKES = os.path.join(os.path.dirname(hostfix.HERE), "fakes")
FAKE_LLM = os.path.join(FAKES, "fake_llm.py")

KEY = {"id": "groq-1a2b3c4d", "provider": "groq", "key": "gsk-test", "model": "llama-x"}
KEY2 = {"id": "groq-99887766", "provider": "groq", "key": "gsk-two", "model": "llama-y"}
QUOTA = "mọi tài khoản và khoá trong kho đều hết lượt — thêm tài khoản hoặc khoá API ở cấu hình LLM (/config llm)"


def short(full):
    return "tk-" + hashlib.sha256(full.encode()).hexdigest()[:8]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data if isinstance(data, str) else json.dumps(data))


class FakeLLM:
    def __init__(self, home, script=None):
        self.dir = tempfile.mkdtemp(prefix="juv-fake-llm-")
        self.script = os.path.join(self.dir, "script.json")
        self.set(script or {})
        self.proc = subprocess.Popen([sys.executable, FAKE_LLM, "--home", home, "--script", self.script],
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        self.port = int(line.split()[1])

    def set(self, script):
        write(self.script, script)

    def log(self):
        return json.loads(hostfix.request(self.port, "GET", "/__fake/log")[2])

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=5)
        self.proc.stdout.close()


class LLMBase(HostTestCase):
    def setUp(self):
        self.home = self.temp_home()

    def store(self, keys=(KEY,), accounts=(), mode=None):
        write(os.path.join(self.home, ".config", "juv", "keppo-mini", "apikeys.json"), list(keys))
        for a in accounts:
            write(os.path.join(self.home, ".cli-proxy-api", a), {"type": "gemini", "email": a})
        if mode:
            write(os.path.join(self.home, ".config", "juv", "keppo-mini", "keymode.json"), {"mode": mode})

    def up(self, script=None):
        self.fake = FakeLLM(self.home, script)
        self.addCleanup(self.fake.stop)
        self.host = self.start_host(home=self.home, env={"JUV_CPA_PORT": str(self.fake.port)})
        self.u = {"X-JUV-Caller": self.host.nonce()}
        return self.host

    def chat(self, body, query="", headers=None):
        h = dict(self.u)
        h.update(headers or {})
        raw = body if isinstance(body, bytes) else json.dumps(body).encode()
        h["Content-Type"] = "application/json"
        return self.host.request("POST", "/api/llm/chat" + query, h, raw, timeout=30)


class LLMChatTest(LLMBase):

    def test_models_list_the_proxy_models_for_a_proven_caller_only(self):
        self.store()
        h = self.up()
        st, _, body = h.get("/api/llm/models", self.u)
        self.assertEqual(st, 200, body)
        j = json.loads(body)
        self.assertTrue(j["ok"])
        self.assertEqual(j["mac_dinh"], "gemini-3.1-flash-lite")
        self.assertIn(short("key:groq-1a2b3c4d") + "/llama-x", j["models"])
        st, _, body = h.get("/api/llm/models")
        self.assertEqual(st, 403, body)
        self.assertEqual(json.loads(body)["error"], "nguồn gọi không được phép")
        st, _, body = self.host.request("POST", "/api/llm/chat", {}, b"{}")
        self.assertEqual(st, 403, body)
        # No proxy: no models.
        self.fake.stop()
        st, _, body = h.get("/api/llm/models", self.u)
        self.assertEqual(json.loads(body)["models"], [])

    def test_a_stream_passes_byte_for_byte_with_model_and_account_headers(self):
        self.store()
        write(os.path.join(self.home, ".config", "juv", "keppo-mini", "cpa.log"),
              "[2026-12-17 10:00:00] [7f3a9c] Use OAuth provider=gemini auth_file=gemini-a@x.com.json\n")
        chunks = ['data: {"id":"1","choices":[{"delta":{"content":"xin "}}]}\n\n',
                  'data: {"id":"1","choices":[{"delta":{"content":"chào"}}]}\n\n', "data: [DONE]\n\n"]
        self.up({"replies": {"*": {"stream": chunks, "trace": "cpa-7f3a9c"}}})
        st, hd, body = self.chat({"messages": [{"role": "user", "content": "hi"}], "stream": True})
        self.assertEqual(st, 200, body)
        self.assertEqual(body, "".join(chunks).encode())
        self.assertEqual(hd["X-Juv-Llm-Model"], "llama-x")
        self.assertEqual(hd["X-Juv-Llm-Account"], "a@x.com")
        self.assertTrue(hd["Content-Type"].startswith("text/event-stream"))
        seen = self.fake.log()[-1]
        self.assertEqual(seen["auth"], "Bearer rv-tavu")
        self.assertEqual(seen["model"], short("key:groq-1a2b3c4d") + "/llama-x")

    def test_broken_streams_never_pass_as_whole_answers(self):
        self.store()
        first = 'data: {"id":"1","choices":[{"delta":{"content":"a"}}]}\n\n'
        self.up({"replies": {"*": [{"stream": [": keep-alive\n\n"]},
                                   {"stream": [first, first, "data: [DONE]\n\n"], "cut_after": 1}]}})
        st, _, body = self.chat({"messages": [{"role": "user", "content": "hi"}], "stream": True})
        self.assertEqual(st, 502, body)
        self.assertEqual(json.loads(body)["error"], "não mô hình đóng luồng trả lời trước dòng dữ liệu đầu tiên")
        st, _, body = self.chat({"messages": [{"role": "user", "content": "hi"}], "stream": True})
        self.assertEqual(st, 200)
        text = body.decode()
        self.assertTrue(text.startswith(first), text)
        self.assertNotIn("[DONE]", text)
        last = [l for l in text.split("\n") if l.startswith("data:")][-1]
        self.assertEqual(json.loads(last[5:])["error"]["code"], "stream_dut")

    def test_rotate_mode_moves_to_the_next_key_and_sticky_stays(self):
        for mode, want in (("rotate", 2), ("sticky", 1)):
            with self.subTest(mode=mode):
                self.home = self.temp_home()
                self.store(keys=(KEY, KEY2), mode=mode)
                self.up()
                for _ in range(2):
                    st, _, body = self.chat({"messages": [{"role": "user", "content": "hi"}]})
                    self.assertEqual(st, 200, body)
                prefixes = {e["model"].split("/")[0] for e in self.fake.log()}
                self.assertEqual(len(prefixes), want, self.fake.log())
                self.host.cleanup()
                self.fake.stop()

    def test_quota_hands_over_to_the_next_source_and_all_out_is_503(self):
        self.store(keys=(KEY, KEY2))
        p1, p2 = short("key:" + KEY["id"]), short("key:" + KEY2["id"])
        q = {"status": 429, "json": {"error": {"message": "quota exceeded"}}}
        self.up({"replies": {p1: q}})
        st, _, body = self.chat({"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(st, 200, body)
        self.assertEqual([e["model"].split("/")[0] for e in self.fake.log()], [p1, p2])
        self.fake.set({"replies": {"*": q}})
        st, _, body = self.chat({"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(st, 503, body)
        self.assertEqual(json.loads(body)["error"], QUOTA)

    def test_a_stopped_proxy_answers_503_with_the_install_advice(self):
        self.store()
        self.up()
        self.fake.stop()
        st, _, body = self.chat({"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(st, 503, body)
        err = json.loads(body)["error"]
        self.assertTrue(err.startswith("không gọi được não mô hình: "), err)
        self.assertTrue(err.endswith("— mở Quản lý gói → Addon, cài mục \"LLM\""), err)

    def test_keep_model_and_proxy_errors_pass_through(self):
        self.store()
        self.up()
        msgs = [{"role": "user", "content": "hi"}]
        st, _, _ = self.chat({"messages": msgs, "model": "gpt-4o-mini"}, "?giu_model=1")
        self.assertEqual(st, 200)
        self.assertEqual(self.fake.log()[-1]["model"], "gpt-4o-mini")
        st, _, _ = self.chat({"messages": msgs, "model": "gpt-4o-mini"})
        self.assertEqual(self.fake.log()[-1]["model"], short("key:groq-1a2b3c4d") + "/llama-x")
        err = '{"error":{"message":"upstream boom","type":"server_error"}}'
        self.fake.set({"replies": {"*": {"status": 500, "body": err}}})
        st, hd, body = self.chat({"messages": msgs})
        self.assertEqual(st, 500)
        self.assertEqual(body.decode(), err)
        self.assertEqual(hd["Content-Type"], "application/json; charset=utf-8")
        self.assertEqual(hd["X-Juv-Llm-Model"], "llama-x")

    def test_bodies_over_the_cap_or_not_objects_are_refused(self):
        self.store()
        self.up()
        # The host may answer before it has read the whole body.
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=30)
        self.addCleanup(conn.close)
        try:
            conn.request("POST", "/api/llm/chat", b"x" * (32 * 1024 * 1024 + 1),
                         dict(self.u, **{"Content-Type": "application/json"}))
        except (BrokenPipeError, ConnectionResetError):
            pass
        resp = conn.getresponse()
        st, body = resp.status, resp.read()
        self.assertEqual(st, 400)
        self.assertEqual(json.loads(body)["error"], "không đọc được thân yêu cầu (trần 32 MB)")
        for raw in (b"[]", b"null", b"3"):
            st, _, body = self.chat(raw)
            self.assertEqual(st, 400, raw)
            self.assertEqual(json.loads(body)["error"], "thân yêu cầu không phải JSON")

    def test_an_empty_store_falls_back_to_other_owners_and_keeps_the_one_that_worked(self):
        q = {"status": 429, "json": {"error": {"message": "quota"}}}
        self.up({"models": [{"id": "gemini-3.1-flash-lite", "owned_by": "google"},
                            {"id": "gemini-2.5-pro", "owned_by": "google"},
                            {"id": "claude-sonnet-4-5", "owned_by": "anthropic"}],
                 "replies": {"gemini-3.1-flash-lite": q}})
        st, hd, body = self.chat({"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(st, 200, body)
        self.assertEqual([e["model"] for e in self.fake.log()], ["gemini-3.1-flash-lite", "claude-sonnet-4-5"])
        with open(os.path.join(self.home, ".config", "juv", "keppo-mini", "config.json")) as f:
            self.assertEqual(json.load(f)["model"], "claude-sonnet-4-5")


class GatewayTest(LLMBase):
    """POST /v1/chat/completions over the same store and fake proxy."""

    def cong(self, body, headers=None, proof=True, timeout=30):
        h = dict(self.u) if proof else {}
        h.update(headers or {})
        h["Content-Type"] = "application/json"
        return self.host.request("POST", "/v1/chat/completions", h, json.dumps(body).encode(), timeout=timeout)

    def test_outside_callers_without_a_key_are_refused_before_the_body(self):
        self.store()
        self.up()
        st, _, body = self.cong({"messages": []}, proof=False)
        self.assertEqual(st, 403, body)
        j = json.loads(body)
        self.assertEqual(j["ma_loi"], "chua_duoc_phep")
        self.assertTrue(j["error"]["message"].startswith("app ngoài JUV (kể cả chạy trên máy này) phải có khoá"))
        st, _, body = self.cong({"messages": []}, headers={"X-JUV-Conv-Key": "giay-gia"}, proof=False)
        self.assertEqual(json.loads(body)["error"]["message"], "giấy thông hành không hợp lệ hoặc phiên đã đóng")

    def test_an_api_answer_names_its_engine_model_and_attempts(self):
        self.store()
        self.up()
        st, hd, body = self.cong({"messages": [{"role": "user", "content": "hi"}], "engine": "api"})
        self.assertEqual(st, 200, body)
        j = json.loads(body)
        self.assertEqual(j["text"], "xin chào")
        self.assertEqual(j["engine_used"], "api")
        self.assertEqual([(t["engine"], t["rc"]) for t in j["engines_tried"]], [("api", "ok")])
        self.assertIn("ms", j["engines_tried"][0])
        self.assertEqual(j["model_used"], "llama-x")
        self.assertIs(j["truncated"], False)
        self.assertEqual(hd["X-Juv-Llm-Engine"], "api")
        seen = self.fake.log()[-1]
        self.assertEqual(seen["auth"], "Bearer rv-tavu")
        self.assertEqual(seen["model"], short("key:groq-1a2b3c4d") + "/llama-x")

    def test_a_stream_reaches_the_client_chunk_by_chunk(self):
        self.store()
        gate = os.path.join(self.home, "gate")
        chunks = ['data: {"choices":[{"delta":{"content":"%d"}}]}\n\n' % i for i in range(3)] + ["data: [DONE]\n\n"]
        self.up({"replies": {"*": {"stream": chunks, "hold_file": gate, "hold_before": 1}}})
        conn = http.client.HTTPConnection("127.0.0.1", self.host.port, timeout=8)
        self.addCleanup(conn.close)
        h = dict(self.u)
        h["Content-Type"] = "application/json"
        conn.request("POST", "/v1/chat/completions", json.dumps(
            {"messages": [{"role": "user", "content": "hi"}], "engine": "api", "stream": True}), h)
        resp = conn.getresponse()
        # The fake holds its second chunk until the first has reached us.
        first = resp.readline() + resp.readline()
        self.assertEqual(first.decode(), chunks[0])
        write(gate, "")
        rest = resp.read().decode()
        self.assertEqual(first.decode() + rest, "".join(chunks))
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.headers["X-Juv-Llm-Tried"], "api:ok")
        self.assertEqual(resp.headers["Cache-Control"], "no-cache")

    def test_no_proxy_means_the_engine_is_not_there(self):
        self.store()
        self.up()
        self.fake.stop()
        st, _, body = self.cong({"messages": [{"role": "user", "content": "hi"}], "engine": "cpa"})
        self.assertEqual(st, 501, body)
        j = json.loads(body)
        self.assertEqual(j["ma_loi"], "tang_khong_co")
        self.assertTrue(j["engines_tried"][0]["ly_do"].startswith("não AI (CPA) chưa chạy trên máy này"))
        # A stream names no engine: the web engines are listed as not run.
        st, _, body = self.cong({"messages": [{"role": "user", "content": "hi"}], "stream": True})
        self.assertEqual(st, 501, body)
        tried = [(t["engine"], t["rc"]) for t in json.loads(body)["engines_tried"]]
        self.assertEqual(tried[:2], [("qox-meta", "web_khong_stream"), ("qox-gemini", "web_khong_stream")])
        self.assertEqual([e for e, _ in tried[2:]], ["cpa", "api"])

    def test_a_plain_call_naming_nothing_goes_to_the_last_resort_engines(self):
        self.store()
        self.up()
        st, _, body = self.cong({"messages": [{"role": "user", "content": "hi"}]})
        self.assertEqual(st, 501, body)
        j = json.loads(body)
        self.assertEqual([t["engine"] for t in j["engines_tried"]],
                         ["opencode", "qox:chatgpt-prompt", "qox:claude-prompt", "qox:grok-prompt",
                          "qox:perplexity-prompt", "qox:deepseek-prompt", "qox:copilot-prompt", "qox:poe-prompt"])
        self.assertEqual(self.fake.log(), [], "the proxy is not asked")
        # Naming a source keeps it first; a web ban keeps the tail off.
        st, _, body = self.cong({"messages": [{"role": "user", "content": "hi"}], "engine": "api"})
        self.assertEqual(st, 200, body)
        self.assertEqual([t["engine"] for t in json.loads(body)["engines_tried"]], ["api"])
        st, _, body = self.cong({"messages": [{"role": "user", "content": "hi"}], "khong_duoi_web": True})
        self.assertEqual(st, 200, body)
        self.assertEqual([t["engine"] for t in json.loads(body)["engines_tried"]], ["cpa", "api"])

    def test_a_rate_limit_answers_429_with_retry_after_and_advice(self):
        self.store()
        self.up({"replies": {"*": {"status": 429, "json": {
            "error": {"message": "Rate limit reached for requests per minute"}}}}})
        st, hd, body = self.cong({"messages": [{"role": "user", "content": "hi"}], "engine": "api"})
        self.assertEqual(st, 429, body)
        self.assertEqual(hd["Retry-After"], "20")
        j = json.loads(body)
        self.assertEqual(j["ma_loi"], "rate_limit")
        self.assertTrue(j["error"]["message"].startswith(
            "nhà cung cấp đang giới hạn tần suất — chờ Retry-After rồi gọi lại. Chi tiết: api: 429 "),
            j["error"]["message"])

    def test_requests_the_gateway_cannot_read(self):
        self.store()
        self.up()
        cases = [
            ({"messages": []}, "messages rỗng — cần ít nhất một tin {role, content}"),
            ({"messages": [{"role": "user", "content": "x"}], "timeout_s": 601}, "timeout_s tối đa 600 giây"),
            ({"messages": [{"role": "user", "content": "x"}], "engine": "CPA"}, 'engine lạ: "CPA" (có: auto, cpa, api,'),
            ({"messages": [{"role": "user", "content": "x"}], "attachments": "x"}, "đính kèm phải là đường tuyệt đối: x"),
        ]
        for body, want in cases:
            with self.subTest(want=want):
                st, _, raw = self.cong(body)
                self.assertEqual(st, 400, raw)
                j = json.loads(raw)
                self.assertEqual(j["ma_loi"], "yeu_cau_sai")
                self.assertTrue(j["error"]["message"].startswith(want), j["error"]["message"])

    def test_attachments_only_from_true_loopback_and_never_the_hosts_own_files(self):
        self.store()
        self.up()
        msgs = [{"role": "user", "content": "x"}]
        st, _, raw = self.cong({"messages": msgs, "attachments": "/etc/hostname"},
                               headers={"X-Forwarded-For": "10.0.0.9"})
        self.assertEqual(st, 403, raw)
        self.assertEqual(json.loads(raw)["ma_loi"], "dinh_kem_chi_loopback")
        keys = os.path.join(self.home, ".config", "juv", "keppo-mini", "apikeys.json")
        link = os.path.join(self.home, "vo-hai.txt")
        os.symlink(keys, link)
        for path in (keys, link):
            st, _, raw = self.cong({"messages": msgs, "attachments": [path], "engine": "api"})
            self.assertEqual(st, 403, raw)
            self.assertEqual(json.loads(raw)["ma_loi"], "dinh_kem_cam")
        self.assertEqual(self.fake.log(), [], "nothing was sent")
        ok = os.path.join(self.home, "ghi-chu.txt")
        write(ok, "nội dung tệp")
        st, _, raw = self.cong({"messages": msgs, "attachments": [ok], "engine": "api"})
        self.assertEqual(st, 200, raw)
        sent = self.fake.log()[-1]["body"]["messages"][-1]["content"]
        self.assertIn("=== Tệp đính kèm: ghi-chu.txt ===\nnội dung tệp", sent)

    def test_the_call_deadline_ends_a_stalled_proxy_call(self):
        self.store()
        self.up({"replies": {"*": {"stall_ms": 5000}}})
        st, _, raw = self.cong({"messages": [{"role": "user", "content": "x"}], "engine": "api", "timeout_s": 1})
        self.assertEqual(st, 504, raw)
        j = json.loads(raw)
        self.assertEqual(j["ma_loi"], "het_gio")
        t = j["engines_tried"][0]
        self.assertEqual((t["engine"], t["rc"], t["ly_do"]), ("api", "het_gio", "hết timeout_s"))
        self.assertTrue(wait_until(lambda: self.fake.log()[-1]["closed"], 10), "the proxy call was not closed")

    def test_an_empty_answer_is_not_an_answer(self):
        self.store()
        self.up({"replies": {"*": {"json": {"choices": []}}}})
        st, _, raw = self.cong({"messages": [{"role": "user", "content": "x"}], "engine": "api"})
        self.assertEqual(st, 502, raw)
        j = json.loads(raw)
        self.assertEqual(j["engines_tried"][0]["rc"], "loi_nha_cung_cap")


class AppKeyTest(LLMBase):
    """Outside apps with a tool key: one playlist per call, hidden accounts."""

    def up_signed_in(self, script=None):
        cfg = os.path.join(self.home, ".config", "juv")
        write(os.path.join(cfg, "token.json"), {"access_token": "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ0In0.c2ln",
                                                "user": {"id": "u1", "name": "Chủ"}})
        os.chmod(os.path.join(cfg, "token.json"), 0o600)
        self.up(script)
        st, _, body = self.host.post("/api/tools/khoa", {"ten": "app1"}, self.u)
        self.assertEqual(st, 200, body)
        j = json.loads(body)["khoa"]
        self.key, self.key_id = j["khoa"], j["id"]

    def cong(self, body, headers):
        h = dict(headers)
        h["Content-Type"] = "application/json"
        return self.host.request("POST", "/v1/chat/completions", h, json.dumps(body).encode(), timeout=30)

    def test_an_app_key_names_one_playlist_or_an_engine(self):
        self.store()
        write(os.path.join(self.home, ".config", "juv", "keppo-mini", "cpa.log"),
              "[t] [beef01] Use OAuth provider=gemini auth_file=gemini-a@x.com.json\n")
        self.up_signed_in({"replies": {"*": {"trace": "cpa-beef01"}}})
        k = {"X-Juv-Tool-Key": self.key}
        msgs = [{"role": "user", "content": "hi"}]
        # Naming nothing, the app follows the common playlist: "Mặc định" over the store.
        st, hd, body = self.cong({"messages": msgs}, k)
        self.assertEqual(st, 200, body)
        self.assertEqual((hd["X-Juv-Playlist-Id"], hd["X-Juv-Playlist-Nguon"]), ("pl-macdinh", "chung"))
        # A common playlist that is gone is refused.
        plfile = os.path.join(self.home, ".config", "juv", "keppo-mini", "playlists.json")
        with open(plfile) as f:
            data = json.load(f)
        data["hoat_dong"] = "pl-gone00"
        write(plfile, data)
        st, _, body = self.cong({"messages": msgs}, k)
        self.assertEqual(st, 400, body)
        j = json.loads(body)
        self.assertEqual(j["ma_loi"], "playlist_chung_khong_dung_duoc")
        self.assertTrue(j["error"]["message"].startswith(
            "app ngoài không nêu playlist ⇒ theo playlist chung, nhưng chưa đặt/đã xoá playlist chung."))
        st, hd, body = self.cong({"messages": msgs, "engine": "api"}, k)
        self.assertEqual(st, 200, body)
        self.assertNotIn("X-Juv-Llm-Account", hd)
        self.assertEqual(json.loads(body)["account"], "")
        # The owner's UI is told which account served.
        st, hd, body = self.cong({"messages": msgs, "engine": "api"}, self.u)
        self.assertEqual(hd["X-Juv-Llm-Account"], "a***@x.com")
        st, hd, body = self.chat({"messages": msgs, "engine": "api"}, headers=k)
        self.assertEqual(st, 200, body)
        self.assertNotIn("X-Juv-Llm-Account", hd)

        for body, code, start in (
                ({"messages": msgs, "playlist": "x", "engine": "api"}, "chi_dinh_xung_dot", "vừa nêu playlist"),
                ({"messages": msgs, "playlist": " "}, "playlist_khong_hop_le",
                 "trường playlist phải là chuỗi (id hoặc tên playlist). Playlist dùng được: ")):
            with self.subTest(code=code):
                st, _, raw = self.cong(body, self.u)
                self.assertEqual(st, 400, raw)
                j = json.loads(raw)
                self.assertEqual(j["ma_loi"], code)
                self.assertTrue(j["error"]["message"].startswith(start), j["error"]["message"])

        # The chat route hands a playlist engine over to the gateway.
        st, _, raw = self.chat({"messages": msgs, "engine": "pl:x"})
        self.assertEqual(st, 400, raw)
        j = json.loads(raw)
        self.assertEqual(j["ma_loi"], "yeu_cau_sai")
        self.assertTrue(j["error"]["message"].startswith('engine lạ: "pl:x"'), j["error"]["message"])

    def test_a_key_switched_off_is_refused_at_once_and_every_use_is_counted(self):
        self.store()
        self.up_signed_in()
        k = {"X-Juv-Tool-Key": self.key}
        call = {"messages": [{"role": "user", "content": "hi"}], "engine": "api"}
        self.assertEqual(self.cong(call, k)[0], 200)
        st, _, body = self.host.post("/api/tools/khoa/bat", {"id": self.key_id, "bat": False}, self.u)
        self.assertEqual(st, 200, body)
        st, _, body = self.cong(call, k)
        self.assertEqual(st, 403, body)
        j = json.loads(body)
        self.assertEqual(j["ma_loi"], "chua_duoc_phep")
        self.assertIn('khoá của app "app1" đang bị tắt', j["error"]["message"])
        self.host.post("/api/tools/khoa/bat", {"id": self.key_id, "bat": True}, self.u)
        for _ in range(3):
            self.assertEqual(self.cong(call, k)[0], 200)

        def counted():
            st, _, body = self.host.get("/api/tools/khoa", self.u)
            keys = json.loads(body)["khoa"]
            return keys[0]["so_lan"] == 4
        self.assertTrue(wait_until(counted, 10), self.host.get("/api/tools/khoa", self.u)[2])


if __name__ == "__main__":
    import unittest
    unittest.main()
