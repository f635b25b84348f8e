"""Playlists of sources through the running host: the view and edits of
/api/llm/playlist, and the gateway's POST /v1/chat/completions choosing its
source from the store or a playlist, jumping past spent sources and resting
them, over the scriptable stand-in proxy of tests/fakes."""

import json
import os
import re
import stat
import time
import unicodedata

from hostfix import wait_until
from test_llm import LLMBase, short, write

G = [{"id": "g%d" % i, "provider": "gemini", "key": "AIza-test-%d-abcdef" % i, "model": "gemini-2.5-flash"}
     for i in (1, 2, 3, 4)]
IDS = ["pl-macdinh", "pl-preset-web", "pl-preset-chatgpt", "pl-preset-antigravity", "pl-preset-apikey",
       "pl-preset-juvmem", "pl-preset-doc-hinh", "pl-preset-opencode"]
HI = [{"role": "user", "content": "hi"}]


def quota(retry=None):
    r = {"status": 429, "json": {"error": {"message": "You exceeded your current quota"}}}
    if retry is not None:
        r["headers"] = {"Retry-After": str(retry)}
    return r


class PlaylistBase(LLMBase):
    def setUp(self):
        super().setUp()
        self.state = os.path.join(self.home, ".config", "juv", "keppo-mini")
        self.plfile = os.path.join(self.state, "playlists.json")

    def keys(self, n=3):
        write(os.path.join(self.state, "apikeys.json"), G[:n])

    def post(self, path, body):
        h = dict(self.u)
        h["Content-Type"] = "application/json"
        st, _, raw = self.host.request("POST", path, h, json.dumps(body).encode())
        return st, json.loads(raw)

    def view(self):
        st, _, raw = self.host.request("GET", "/api/llm/playlist", self.u)
        self.assertEqual(st, 200, raw)
        return json.loads(raw)

    def pl(self, view, pid):
        return next(p for p in view["playlists"] if p["id"] == pid)

    def make(self, ma, che_do="sticky", nghi_s=600, paused=()):
        st, j = self.post("/api/llm/playlist/tao", {"ten": "A"})
        self.assertEqual(st, 200, j)
        pid = j["moi"]
        st, j = self.post("/api/llm/playlist/sua", {
            "id": pid, "rev": j["rev"], "che_do": che_do, "nghi_s": nghi_s,
            "muc": [{"ma": m, "tam_dung": m in paused} for m in ma]})
        self.assertEqual(st, 200, j)
        return pid

    def cong(self, body):
        h = dict(self.u)
        h["Content-Type"] = "application/json"
        st, _, raw = self.host.request("POST", "/v1/chat/completions", h, json.dumps(body).encode(), timeout=60)
        return st, json.loads(raw)

    def served(self, since=0):
        return [(e["model"].split("/")[0], e.get("status")) for e in self.fake.log()[since:]]


class PlaylistRoutesTest(PlaylistBase):
    def test_first_view_writes_the_default_and_the_presets(self):
        self.keys()
        self.up()
        v = self.view()
        self.assertEqual(v["rev"], 1)
        self.assertEqual(v["hoat_dong"], "pl-macdinh")
        self.assertEqual([p["id"] for p in v["playlists"]], IDS)
        for pid in ("pl-macdinh", "pl-preset-apikey"):
            self.assertEqual([m["ma"] for m in self.pl(v, pid)["muc"]], ["key:g1", "key:g2", "key:g3"])
        self.assertEqual(stat.S_IMODE(os.stat(self.plfile).st_mode), 0o644)
        with open(self.plfile, "rb") as f:
            self.assertEqual(f.read()[-1:], b"}")

    def test_a_broken_file_is_kept_aside_and_an_unreadable_one_never_written(self):
        self.keys()
        write(self.plfile, '{"rev":"x"}')
        self.up()
        self.assertEqual(self.view()["rev"], 1)
        baks = [n for n in os.listdir(self.state) if re.fullmatch(r"playlists\.json\.bak-\d{8}-\d{6}", n)]
        self.assertEqual(len(baks), 1, os.listdir(self.state))
        want = "[playlist] playlists.json hỏng — đã giữ bản gốc ở %s và dựng lại playlist «Mặc định»" % (
            os.path.join(self.state, baks[0]))
        self.assertTrue(wait_until(lambda: want in self.host.stderr(), 10), self.host.stderr()[-2000:])

        os.remove(self.plfile)
        os.mkdir(self.plfile)
        v = self.view()
        self.assertEqual((v["rev"], v["playlists"]), (0, []))
        self.assertIn("[playlist] không đọc được playlists.json — bỏ qua, không ghi đè", self.host.stderr())
        st, j = self.post("/api/llm/playlist/tao", {"ten": "A"})
        self.assertEqual((st, j["error"]), (400, "playlists.json chưa dùng được — thử lại sau"))
        self.assertTrue(os.path.isdir(self.plfile))

    def test_edits_answer_with_the_stores_refusals(self):
        self.keys()
        self.up()
        rev = self.view()["rev"]
        st, j = self.post("/api/llm/playlist/tao", {"ten": "   "})
        self.assertEqual((st, j["error"]), (400, "thiếu tên playlist"))
        st, j = self.post("/api/llm/playlist/tao", {"ten": "A"})
        self.assertEqual(st, 200, j)
        self.assertRegex(j["moi"], r"^pl-[0-9a-f]{6}$")
        self.assertEqual([p["id"] for p in j["playlists"]][:2], ["pl-macdinh", j["moi"]])
        st, j = self.post("/api/llm/playlist/sua", {"id": j["moi"], "rev": rev, "ten": "B"})
        self.assertEqual((st, j["error"]), (409, "playlist đã đổi ở nơi khác — tải lại rồi sửa tiếp"))
        st, j = self.post("/api/llm/playlist/sua", {"id": "pl-macdinh", "ten": "B"})
        self.assertEqual((st, j["error"]), (400, "thiếu rev — lấy rev từ GET /api/llm/playlist rồi gửi lại"))
        st, j = self.post("/api/llm/playlist/xoa", {"id": "pl-preset-apikey", "rev": -1})
        self.assertEqual((st, j["error"]), (400, "playlist có sẵn, không xoá được"))
        st, j = self.post("/api/llm/playlist/xoa", {"id": "pl-preset-opencode", "rev": -1})
        self.assertEqual(st, 403, j)
        self.assertTrue(j["error"].startswith("playlist «OpenCode (máy này)» khoá"), j)
        st, j = self.post("/api/llm/playlist/sua", {"id": "pl-preset-apikey", "rev": -1, "ten": "X"})
        self.assertEqual((st, j["error"]), (400, "preset tự theo kho nên không sửa được danh sách nguồn / tên; muốn "
                                                 "tuỳ biến, nhân bản thành playlist riêng (playlist_nhan_ban)"))
        st, j = self.post("/api/llm/playlist/sua", {"id": "pl-preset-apikey", "rev": -1, "che_do": "rotate"})
        self.assertEqual(st, 200, j)
        self.assertIs(self.pl(j, "pl-preset-apikey")["vong"], True)
        for body, msg in (({"nghi_s": 29}, "nghi_s phải từ 30 đến 86400 giây"),
                          ({"tran_ctx": 7999}, "tran_ctx phải từ 8000 token trở lên"),
                          ({"che_do": "Rotate"}, "che_do phải là sticky hoặc rotate")):
            body.update({"id": "pl-macdinh", "rev": -1})
            st, j = self.post("/api/llm/playlist/sua", body)
            self.assertEqual((st, j["error"]), (400, msg))
        st, j = self.post("/api/llm/playlist/chon", {"id": "pl-preset-opencode"})
        self.assertEqual((st, j["hoat_dong"]), (200, "pl-preset-opencode"))

    def test_members_taken_out_stay_out_and_deleted_sources_leave(self):
        self.keys()
        self.up()
        rev = self.view()["rev"]
        st, j = self.post("/api/llm/playlist/sua", {"id": "pl-macdinh", "rev": rev,
                                                    "muc": [{"ma": "key:g2"}, {"ma": "key:g3"}]})
        self.assertEqual(st, 200, j)
        rev = j["rev"]
        self.keys(4)
        v = self.view()
        self.assertEqual(v["rev"], rev + 1)
        self.assertEqual([m["ma"] for m in self.pl(v, "pl-macdinh")["muc"]], ["key:g2", "key:g3", "key:g4"])
        self.assertEqual([m["ma"] for m in self.pl(v, "pl-preset-apikey")["muc"]],
                         ["key:g1", "key:g2", "key:g3", "key:g4"])
        with open(self.plfile) as f:
            self.assertEqual(self.pl(json.load(f), "pl-macdinh")["da_bo"], ["key:g1"])

        st, j = self.post("/api/llm/khoa/xoa", {"id": "g2"})
        self.assertEqual(st, 200, j)
        v = self.view()
        for p in v["playlists"]:
            self.assertNotIn("key:g2", [m["ma"] for m in p["muc"]], p["id"])
        write(os.path.join(self.state, "apikeys.json"), [G[0], G[3]])
        p = self.pl(self.view(), "pl-macdinh")
        self.assertEqual(p["muc"][0], {"ma": "key:g3", "tam_dung": False, "da_go": True})
        self.assertEqual([(c["ma"], c["hieu_luc"]) for c in p["chua_co"]], [("key:g1", "gemini-2.5-flash")])


class TurnsTest(PlaylistBase):
    def test_store_turns_stick_rotate_and_jump(self):
        self.keys()
        self.up()
        for _ in range(3):
            st, j = self.cong({"engine": "api", "messages": HI})
            self.assertEqual(st, 200, j)
        got = self.served()
        self.assertEqual(len(set(got)), 1, got)
        with open(os.path.join(self.state, "rotate.json")) as f:
            cur = json.load(f)["last_loai"]["key"]
        self.assertEqual(short(cur), got[0][0])
        self.assertEqual(cur, "key:g1")

        st, j = self.post("/api/llm/chedo", {"che_do": "rotate"})
        self.assertEqual(st, 200, j)
        n = len(self.fake.log())
        for _ in range(3):
            st, j = self.cong({"engine": "api", "messages": HI})
            self.assertEqual(st, 200, j)
        self.assertEqual([p for p, _ in self.served(n)], [short("key:g2"), short("key:g3"), short("key:g1")])

        # The cursor on g1, g2 spent: the call still answers, from g3.
        self.fake.set({"replies": {short("key:g2"): quota()}})
        n = len(self.fake.log())
        st, j = self.cong({"engine": "api", "messages": HI})
        self.assertEqual(st, 200, j)
        self.assertEqual([p for p, _ in self.served(n)], [short("key:g2"), short("key:g3")])
        # All spent: exactly three attempts.
        self.fake.set({"replies": {"*": quota()}})
        n = len(self.fake.log())
        st, j = self.cong({"engine": "api", "messages": HI})
        self.assertNotEqual(st, 200, j)
        self.assertEqual(len(self.served(n)), 3, self.served(n))

    def test_a_spent_playlist_member_rests_and_serves_again_after(self):
        self.keys()
        self.up({"replies": {short("key:g1"): quota(retry=2)}})
        pid = self.make(["key:g1", "key:g2"], che_do="rotate", nghi_s=600)
        st, j = self.cong({"engine": "pl:" + pid, "messages": HI})
        self.assertEqual(st, 200, j)
        self.assertEqual([p for p, _ in self.served()], [short("key:g1"), short("key:g2")])
        v = self.pl(self.view(), pid)
        den = v["muc"][0]["nghi_den"]
        self.assertLessEqual(abs(den - (time.time() + 2)), 2)
        self.assertEqual(v["nhay_gan_nhat"]["ma"], "key:g1")
        self.assertIs(v["muc"][1]["dang_dung"], True)
        self.assertIs(v["muc"][0]["dang_dung"], False)
        # g1 would answer now, yet while it rests it is never asked.
        self.fake.set({})
        while True:
            t0 = time.time()
            if t0 >= den - 0.2:
                break
            n = len(self.fake.log())
            st, j = self.cong({"engine": "pl:" + pid, "messages": HI})
            self.assertEqual(st, 200, j)
            if time.time() < den:
                self.assertEqual([p for p, _ in self.served(n)], [short("key:g2")])
        self.assertTrue(wait_until(lambda: time.time() > den + 0.1, 10))

        def g1_serves():
            n = len(self.fake.log())
            self.cong({"engine": "pl:" + pid, "messages": HI})
            return short("key:g1") in [p for p, _ in self.served(n)]
        self.assertTrue(wait_until(g1_serves, 10))

    def test_paused_members_never_serve(self):
        self.keys()
        self.up()
        pid = self.make(["key:g1", "key:g2"], che_do="rotate", paused=("key:g1",))
        for _ in range(3):
            st, j = self.cong({"engine": "pl:" + pid, "messages": HI})
            self.assertEqual(st, 200, j)
        self.assertEqual(set(p for p, _ in self.served()), {short("key:g2")})
        rows = self.pl(self.view(), pid)["muc"]
        self.assertEqual([r["dang_dung"] for r in rows], [False, True])

        rev = self.view()["rev"]
        st, j = self.post("/api/llm/playlist/sua", {"id": pid, "rev": rev, "muc": [
            {"ma": "key:g1", "tam_dung": True}, {"ma": "key:g2", "tam_dung": True}]})
        self.assertEqual(st, 200, j)
        n = len(self.fake.log())
        st, j = self.cong({"engine": "pl:" + pid, "messages": HI})
        self.assertNotEqual(st, 200, j)
        self.assertEqual(self.served(n), [])
        first = j["engines_tried"][0]
        self.assertEqual((first["engine"], first["rc"]), ("pl:" + pid, "tang_khong_co"), j)
        self.assertTrue(j["engines_tried"][0]["ly_do"].startswith("playlist không có nguồn nào dùng được"), j)

    def test_no_fallback_means_no_second_source(self):
        self.keys()
        self.up({"replies": {short("key:g1"): quota()}})
        pid = self.make(["key:g1", "key:g2"])
        with open(self.plfile) as f:
            data = json.load(f)
        self.pl(data, pid)["cho_lui"] = False
        write(self.plfile, data)
        st, j = self.cong({"engine": "pl:" + pid, "messages": HI})
        self.assertNotEqual(st, 200, j)
        self.assertEqual([p for p, _ in self.served()], [short("key:g1")])


class CallPlaylistTest(PlaylistBase):
    def cong_h(self, body):
        h = dict(self.u)
        h["Content-Type"] = "application/json"
        st, hd, raw = self.host.request("POST", "/v1/chat/completions", h, json.dumps(body).encode(), timeout=60)
        return st, hd, json.loads(raw)

    def test_a_call_names_its_playlist_by_id_or_name(self):
        self.keys()
        self.up()
        pid = self.make(["key:g2"])
        st, hd, j = self.cong_h({"playlist": " a ", "messages": HI})
        self.assertEqual(st, 200, j)
        self.assertEqual((hd["X-Juv-Playlist-Id"], hd["X-Juv-Playlist-Nguon"]), (pid, "than"))
        self.assertEqual(j["engine_used"], "pl:" + pid)
        self.assertEqual(self.served()[-1][0], short("key:g2"))
        st, hd, j = self.cong_h({"model": "pl:" + pid, "messages": HI})
        self.assertEqual((st, hd["X-Juv-Playlist-Nguon"]), (200, "model"))
        st, hd, j = self.cong_h({"playlist": "pl-preset-web", "messages": HI})
        self.assertEqual(st, 400, j)
        self.assertEqual(j["ma_loi"], "playlist_khong_hop_le")
        msg = j["error"]["message"]
        self.assertTrue(msg.startswith("playlist web chỉ dành chat Keppo ơi. Playlist dùng được: pl-macdinh («Mặc định»), "
                                       + pid + " («A»)"), msg)
        self.assertNotIn("pl-preset-web", msg.split("Playlist dùng được:")[1])
        st, hd, j = self.cong_h({"engine": "pl:pl-gone00", "messages": HI})
        self.assertEqual(st, 400, j)
        # A name typed with combining accents and other letter case finds the stored one.
        st, j = self.post("/api/llm/playlist/sua", {"id": pid, "rev": -1, "ten": "Nhanh Việt"})
        self.assertEqual(st, 200, j)
        st, hd, j = self.cong_h({"playlist": unicodedata.normalize("NFD", "NHANH VIỆT"), "messages": HI})
        self.assertEqual((st, hd.get("X-Juv-Playlist-Id")), (200, pid), j)


IMG = [{"role": "user", "content": [{"type": "text", "text": "xem"},
                                    {"type": "image_url", "image_url": {"url": "data:image/png;base64,AAAA"}}]}]


class CapsTest(PlaylistBase):
    """Model capabilities: the hand-set route, a playlist's combined view, and
    images sent through a playlist only to the members that read them."""

    def keys_of(self, models):
        write(os.path.join(self.state, "apikeys.json"),
              [{"id": "k%d" % i, "provider": "groq", "key": "gsk-test-%d" % i, "model": m}
               for i, m in enumerate(models, 1)])

    def test_hand_set_capabilities_reach_the_playlist_view(self):
        self.keys_of(["llama-x", "claude-sonnet-4"])
        self.up()
        pid = self.make(["key:k1", "key:k2"])
        caps = self.pl(self.view(), pid)["caps"]
        self.assertEqual((caps["tran_that"], caps["max"], caps["biet_het"], caps["anh_mot_phan"]),
                         (200000, 180000, False, True), caps)
        self.assertEqual(len(caps["nguon_la"]), 1, caps)
        st, j = self.post("/api/llm/model/caps", {"model": "tk-00000000/Llama-X", "ctx": 32000, "anh": True})
        self.assertEqual(st, 200, j)
        self.assertEqual(j, {"ok": True, "thong_so": {"ctx": 32000, "anh": True, "anh_tat_ca": False,
                                                      "audio": False, "nguon": "tay"}})
        caps = self.pl(self.view(), pid)["caps"]
        self.assertEqual((caps["tran_that"], caps["max"], caps["biet_het"], caps["anh_tat_ca"], caps["model_nho"]),
                         (32000, 28800, True, True, "llama-x"), caps)
        self.assertNotIn("nguon_la", caps)
        # A ceiling at the playlist's usable maximum means none.
        st, j = self.post("/api/llm/playlist/sua", {"id": pid, "rev": -1, "tran_ctx": 28800})
        self.assertEqual((st, self.pl(j, pid)["tran_ctx"]), (200, 1073741824), j)
        st, j = self.post("/api/llm/playlist/sua", {"id": pid, "rev": -1, "tran_ctx": 20000})
        self.assertEqual((st, self.pl(j, pid)["tran_ctx"], self.pl(j, pid)["caps"]["ctx"]), (200, 20000, 20000))
        # No context and no image flag removes the entry.
        st, j = self.post("/api/llm/model/caps", {"model": "llama-x", "ctx": 0})
        self.assertEqual((st, j["thong_so"]["nguon"]), (200, "macdinh"), j)
        with open(os.path.join(self.state, "model_caps.json")) as f:
            self.assertEqual(json.load(f), {})
        for body in ({"model": "  "}, {"ctx": 5}, {"model": 3}):
            st, j = self.post("/api/llm/model/caps", body)
            self.assertEqual((st, j.get("error")), (400, "thiếu model"), body)
        st, _, raw = self.host.request("POST", "/api/llm/model/caps", {"Content-Type": "application/json"},
                                       b'{"model":"llama-x","ctx":5}')
        self.assertEqual(st, 403, raw)

    def sent(self, since=0):
        return [(e["model"].split("/")[0], e["body"]["messages"]) for e in self.fake.log()[since:]]

    def test_images_go_only_to_members_that_read_them(self):
        # k1 reads no images; k2 (a gemini model) does.
        self.keys_of(["llama-x", "gemini-2.5-flash"])
        self.up()
        pid = self.make(["key:k1", "key:k2"])
        st, hd, raw = self.host.request("POST", "/v1/chat/completions", dict(self.u, **{"Content-Type": "application/json"}),
                                        json.dumps({"engine": "pl:" + pid, "messages": IMG}).encode(), timeout=60)
        self.assertEqual(st, 200, raw)
        got = self.sent()
        self.assertEqual([p for p, _ in got], [short("key:k2")])
        self.assertEqual(got[0][1][0]["content"][1]["type"], "image_url")
        self.assertNotIn("X-Juv-Llm-Ghi-Chu", hd)

        # Without a reader the image becomes a note and the call says so.
        self.keys_of(["llama-x"])
        pid2 = self.make(["key:k1"])
        n = len(self.fake.log())
        st, hd, raw = self.host.request("POST", "/v1/chat/completions", dict(self.u, **{"Content-Type": "application/json"}),
                                        json.dumps({"engine": "pl:" + pid2, "messages": IMG}).encode(), timeout=60)
        self.assertEqual(st, 200, raw)
        self.assertEqual(hd.get("X-Juv-Llm-Ghi-Chu"), "da_go_anh")
        j = json.loads(raw)
        self.assertTrue(j["engines_tried"][-1]["ly_do"].startswith("da_go_anh: không nguồn nào trong playlist"), j)
        got = self.sent(n)
        self.assertEqual(got[0][1][0]["content"][1], {"type": "text", "text": "[ảnh đã bỏ: model không đọc được ảnh]"})

    def test_spent_image_readers_hand_the_call_to_the_text_sources(self):
        self.keys_of(["llama-x", "gemini-2.5-flash"])
        self.up({"replies": {short("key:k2"): quota()}})
        pid = self.make(["key:k1", "key:k2"])
        st, hd, raw = self.host.request("POST", "/v1/chat/completions", dict(self.u, **{"Content-Type": "application/json"}),
                                        json.dumps({"engine": "pl:" + pid, "messages": IMG}).encode(), timeout=60)
        self.assertEqual(st, 200, raw)
        self.assertEqual(hd.get("X-Juv-Llm-Ghi-Chu"), "da_go_anh")
        self.assertTrue(json.loads(raw)["engines_tried"][-1]["ly_do"].startswith("da_go_anh: nguồn đọc ảnh đang cạn"))
        got = self.sent()
        self.assertEqual([p for p, _ in got], [short("key:k2"), short("key:k1")])
        self.assertEqual(got[1][1][0]["content"][1]["type"], "text")

