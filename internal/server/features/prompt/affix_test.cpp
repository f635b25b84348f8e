// Prompt prefixes and suffixes: the turn decisions, the beat file across
// restarts, and /api/affix against the fake cloud's settings record.
#include "internal/server/features/prompt/affix.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/httpd/recorder.h"
#include "internal/server/features/conversations/conversations.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using auth::fakecloud::control;
using nlohmann::json;

std::string beatPath() { return *config::Dir() + "/" + kAffixNhipFile; }

class AffixTurns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(beatPath());
    for (const auto& e : fs::directory_iterator(*config::Dir()))
      if (e.path().filename().string().rfind("affix-nhip.json.bak-", 0) == 0) fs::remove(e.path());
  }
  AffixThem affixApplySoi(int64_t conv, const AffixCaiDat& cd, const std::string& manHinh) {
    return a.applySoi(conv, cd, manHinh);
  }
  Affixes a;
  json beat() { return json::parse(*fsx::DocFile(beatPath())); }
};

AffixCaiDat cat(std::string pre, std::string suf, int n, bool smart) { return {pre, suf, true, n, smart}; }

TEST(AffixMarker, NumberAndSigns) {
  EXPECT_EQ(affixSoCua(" abcde "), 5391265u);
  EXPECT_EQ(affixSoCua("ABCDE"), 5391265u);
  EXPECT_EQ(affixDauCua("ABCDE"), "▰▱▰▱▱▰▱▱▰▱▱▱▱▰▰▰▱▰▱▱▱▱▰");
  EXPECT_EQ(affixDauCua("RULE1"), "▰▱▱▱▱▱▱▱▱▰▱▱▱▰▱▰▱▱▱▱▰▰▰");
  EXPECT_EQ(affixDauCua(" "), "");
  EXPECT_EQ(affixDanDau(""), "");
  EXPECT_EQ(affixDanDau("ABCDE"),
            " Trả lời xong thì kết thúc bằng đúng dãy ▰▱▰▱▱▰▱▱▰▱▱▱▱▰▰▰▱▰▱▱▱▱▰ (23 ký tự) trên một dòng riêng.");
  for (int i = 0; i < 20; ++i) {
    std::string id = affixMaMoi();
    ASSERT_EQ(id.size(), 5u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"), std::string::npos);
    size_t signs = affixDauCua(id).size() / 3;
    EXPECT_GE(signs, 20u);
    EXPECT_LE(signs, 24u);
  }
}

TEST_F(AffixTurns, PlainCountSendsEveryNthTurn) {
  std::vector<bool> full;
  for (int i = 0; i < 7; ++i) {
    auto t = affixApplySoi(11, cat(" trước ", "sau", 3, false), "màn hình");
    full.push_back(t.soi.full);
    if (t.soi.full) {
      EXPECT_EQ(t.prefix, "trước");
      EXPECT_EQ(t.suffix, "sau");
    } else {
      EXPECT_EQ(t.prefix, "");
      EXPECT_EQ(t.suffix, "");
    }
  }
  EXPECT_EQ(full, (std::vector<bool>{true, false, false, true, false, false, true}));
  EXPECT_EQ(beat()["11"]["n"], 7);
  EXPECT_EQ(beat()["11"]["last_full"], 7);
}

TEST_F(AffixTurns, NothingCountedWithoutTextsOrWithEveryN1) {
  auto none = affixApplySoi(12, cat("  ", "", 3, true), "");
  EXPECT_EQ(none.prefix + none.suffix, "");
  auto each = affixApplySoi(12, cat("p", "s", 1, true), "");
  EXPECT_EQ(each.prefix, "p");
  EXPECT_EQ(each.suffix, "s");
  auto off = affixApplySoi(12, AffixCaiDat{"p", "", false, 3, true}, "");
  EXPECT_EQ(off.prefix, "p");
  EXPECT_FALSE(fs::exists(beatPath())) << "no turn was counted, so nothing was written";
}

TEST_F(AffixTurns, SmartReminderRepeatsAfterThreeMisses) {
  auto t1 = affixApplySoi(13, cat("Viết tiếng Việt.", "", 3, true), "không có dấu");
  ASSERT_TRUE(t1.soi.full);
  std::string id = beat()["13"]["pre_id"];
  EXPECT_EQ(t1.prefix, "---\nRule " + id + ": Viết tiếng Việt." + affixDanDau(id));
  EXPECT_EQ(t1.suffix, "");
  EXPECT_TRUE(t1.soi.chuaSo);
  EXPECT_EQ(t1.soi.lyDo, "lượt nhắc đầu tiên của cuộc chat");

  std::vector<bool> full;
  for (int i = 0; i < 3; ++i) {
    auto t = affixApplySoi(13, cat("Viết tiếng Việt.", "", 3, true), "màn hình không có dấu");
    full.push_back(t.soi.full);
    EXPECT_FALSE(t.soi.thay);
    EXPECT_EQ(t.soi.ma, id);
    if (!t.soi.full) {
      EXPECT_EQ(t.prefix, "(Follow Rule " + id + ")");
    }
  }
  EXPECT_EQ(full, (std::vector<bool>{false, false, true}));

  // The marker on the screen, split by line breaks and blanks, resets the misses.
  std::string dau = affixDauCua(id);
  std::string split = "trả lời...\n" + dau.substr(0, 9) + " \r\n  " + dau.substr(9) + "\n$ ";
  auto seen = affixApplySoi(13, cat("Viết tiếng Việt.", "", 3, true), split);
  EXPECT_TRUE(seen.soi.thay);
  EXPECT_FALSE(seen.soi.full);
  EXPECT_EQ(seen.soi.quen, 0);
  EXPECT_EQ(beat()["13"]["quen"], 0);
  EXPECT_EQ(beat()["13"]["da_soi"], true);

  // After a screen check, a turn without screen text stays short.
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(affixApplySoi(13, cat("Viết tiếng Việt.", "", 3, true), "").soi.full);
}

TEST_F(AffixTurns, WithoutScreenTextTheCountDecidesBeforeAnyCheck) {
  std::vector<bool> full;
  for (int i = 0; i < 4; ++i) full.push_back(affixApplySoi(14, cat("", "đuôi", 3, true), " \n ").soi.full);
  EXPECT_EQ(full, (std::vector<bool>{true, false, false, true}));
}

TEST_F(AffixTurns, EditedTextsGetNewIDsAndAFullTurn) {
  (void)affixApplySoi(15, cat("cũ", "đuôi cũ", 3, true), "");
  std::string pre = beat()["15"]["pre_id"], suf = beat()["15"]["suf_id"];
  EXPECT_FALSE(affixApplySoi(15, cat("cũ", "đuôi cũ", 3, true), "").soi.full);
  auto t = affixApplySoi(15, cat("mới", "đuôi cũ", 3, true), "");
  EXPECT_TRUE(t.soi.full);
  EXPECT_EQ(t.soi.maCu, pre);
  EXPECT_EQ(t.soi.lyDo, "câu chèn TRƯỚC đổi nội dung → sinh mã mới");
  EXPECT_NE(beat()["15"]["pre_id"], pre);
  EXPECT_EQ(beat()["15"]["suf_id"], suf);
  EXPECT_NE(t.suffix.find("Rule " + suf + ": đuôi cũ"), std::string::npos) << "both texts go out in full";

  auto s = affixApplySoi(15, cat("mới", "đuôi mới", 3, true), "");
  EXPECT_EQ(s.soi.lyDo, "câu chèn SAU đổi nội dung → sinh mã mới");
  EXPECT_EQ(s.soi.maCu, suf);
  EXPECT_EQ(s.soi.sufCu, "đuôi cũ");
  EXPECT_EQ(s.soi.sufMoi, "đuôi mới");
}

TEST_F(AffixTurns, CountAndIDsSurviveARestart) {
  for (int i = 0; i < 2; ++i) (void)affixApplySoi(16, cat("p", "", 3, false), "x");
  std::string id = beat()["16"]["pre_id"];
  a.quenHet();  // a new run reads the beat file
  auto t3 = affixApplySoi(16, cat("p", "", 3, false), "x");
  EXPECT_FALSE(t3.soi.full);
  EXPECT_EQ(t3.soi.ma, id);
  auto t4 = affixApplySoi(16, cat("p", "", 3, false), "x");
  EXPECT_TRUE(t4.soi.full) << "turn 4 of the same count";
  EXPECT_EQ(beat()["16"]["n"], 4);
  auto mode = fs::status(beatPath()).permissions();
  EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(AffixTurns, TheBeatFileKeepsAtMost500Conversations) {
  json all = json::object();
  for (int i = 1; i <= 500; ++i)
    all[std::to_string(1000 + i)] = {{"n", 1}, {"last_full", 1}, {"quen", 0}, {"luc", 5000 + i}};
  all["1250"]["luc"] = 10;  // the oldest write
  std::ofstream(beatPath()) << all.dump();
  (void)affixApplySoi(17, cat("p", "", 3, false), "");
  json b = beat();
  EXPECT_EQ(b.size(), 500u);
  EXPECT_FALSE(b.contains("1250"));
  EXPECT_TRUE(b.contains("17"));
  EXPECT_TRUE(b.contains("1251"));
}

TEST_F(AffixTurns, AnUnreadableBeatFileIsKeptAside) {
  std::ofstream(beatPath()) << "{hỏng";
  ::testing::internal::CaptureStderr();
  (void)affixApplySoi(18, cat("p", "", 3, false), "");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("affix: tệp nhịp nhắc hỏng, bỏ qua (" + beatPath() + ")"), std::string::npos) << err;
  bool kept = false;
  for (const auto& e : fs::directory_iterator(*config::Dir()))
    if (e.path().filename().string().rfind("affix-nhip.json.bak-", 0) == 0)
      kept = *fsx::DocFile(e.path().string()) == "{hỏng";
  EXPECT_TRUE(kept);
  EXPECT_EQ(beat()["18"]["n"], 1);
}

TEST(AffixSettings, ConversationFallsBackToItsProject) {
  json m = {{"conv", {{"5", {{"prefix", ""}, {"prefixOn", true}, {"suffix", "s-conv"}, {"suffixOn", true}}}}},
            {"project",
             {{"2",
               {{"prefix", "p-proj"},
                {"prefixOn", true},
                {"suffix", "s-proj"},
                {"suffixOn", true},
                {"tokenCutting", true},
                {"everyN", 0},
                {"smartRemind", false}}}}}};
  auto cd = affixTuModule(m, 5, 2);
  EXPECT_EQ(cd.prefix, "p-proj");
  EXPECT_EQ(cd.suffix, "s-conv");
  EXPECT_TRUE(cd.tokenCutting);
  EXPECT_EQ(cd.everyN, 3);
  EXPECT_FALSE(cd.smart);
  auto alone = affixTuModule(m, 5, 0);
  EXPECT_EQ(alone.prefix, "");
  EXPECT_FALSE(alone.tokenCutting);
  m["conv"]["5"]["tokenCutting"] = true;
  m["conv"]["5"]["everyN"] = 4;
  auto own = affixTuModule(m, 5, 2);
  EXPECT_EQ(own.everyN, 4);
  EXPECT_TRUE(own.smart) << "smartRemind absent means on";
}

class AffixHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", auth::User{"u", "n", "", {}, ""}}).ok());
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
  }
  struct Body : httpd::BodySource {
    std::string data;
    size_t off = 0;
    Result<size_t> Read(std::string& out, size_t n) override {
      size_t k = std::min(n, data.size() - off);
      out.append(data, off, k);
      off += k;
      return k;
    }
  };
  std::pair<int, json> call(const std::string& method, const std::string& target, const std::string& body = "",
                            bool ui = true) {
    httpd::Recorder w;
    auto r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:1";
    if (ui) r.header.Set("X-JUV-Caller", srv->services().uiNonce);
    auto b = std::make_shared<Body>();
    b->data = body;
    r.SetBody(b);
    srv->mux().Serve(w, r);
    return {w.code(), json::parse(w.body)};
  }
  json module() { return json::parse(control("GET", "store").body)["settings"]["modules"]["__affix"]; }
  std::unique_ptr<Server> srv;
};

TEST_F(AffixHTTP, SaveAndRead) {
  auto [st, j] = call("POST", "/api/affix", R"({"scope":"conv","id":12,"prefix":"Trả lời ngắn.","everyN":2})");
  ASSERT_EQ(st, 200) << j;
  EXPECT_EQ(j.dump(), json::parse(R"({"ok":true,"scope":"conv","id":"12","prefix":"Trả lời ngắn.","prefixOn":true,
      "suffix":"","suffixOn":false,"tokenCutting":false,"everyN":2,"smartRemind":true,"luatNen":false})")
                          .dump());
  EXPECT_EQ(module()["conv"]["12"]["prefix"], "Trả lời ngắn.");

  auto [st2, blank] = call("POST", "/api/affix", R"({"id":" 12 ","prefix":"  ","tokenCutting":true})");
  ASSERT_EQ(st2, 200);
  EXPECT_EQ(blank["prefixOn"], false);
  EXPECT_EQ(blank["tokenCutting"], true);
  EXPECT_EQ(blank["everyN"], 2);

  auto [st3, got] = call("GET", "/api/affix?scope=conv&id=12");
  ASSERT_EQ(st3, 200);
  EXPECT_EQ(got["tokenCutting"], true);
  EXPECT_FALSE(got.contains("luatNenBai"));

  auto [st4, none] = call("GET", "/api/affix?scope=project&id=3");
  ASSERT_EQ(st4, 200);
  EXPECT_EQ(none["everyN"], 0);
  EXPECT_EQ(none["smartRemind"], true);
  EXPECT_EQ(none["luatNenBai"], "") << "the rules text the switch would write is shown";
  EXPECT_EQ(none["tierArgs"], json::object());

  // The model-tier arguments a start would add are shown too, only the usable ones.
  {
    auth::CloudCore c;
    auto put = c.callRawBytes("PUT", "/api/app/prompts/juv_model_tier",
                              R"({"claude":{"manh":["--model","opus"],"hong":["a\nb"]}})");
    ASSERT_TRUE(put.ok());
    ASSERT_EQ(put.status, 200) << put.body;
    srv->feature<Conversations>().quenModelTier();
    auto [status, shown] = call("GET", "/api/affix?scope=project&id=3");
    ASSERT_EQ(status, 200);
    EXPECT_EQ(shown["tierArgs"].dump(), R"({"claude":{"manh":["--model","opus"]}})") << shown.dump();
  }

  auto [st5, on] = call("POST", "/api/affix", R"({"scope":" Project ","id":"3","luatNen":true,"smartRemind":null})");
  ASSERT_EQ(st5, 200);
  EXPECT_EQ(on["scope"], "project");
  EXPECT_EQ(on["everyN"], 3);
  EXPECT_EQ(module()["project"]["3"]["luatNen"], true);
  EXPECT_FALSE(module()["project"]["3"].contains("smartRemind"));
}

TEST_F(AffixHTTP, Refusals) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string err;
  } cases[] = {
      {"POST", "/api/affix", R"({"id":5,"everyN":0})", 400, "everyN phải từ 1 trở lên"},
      {"POST", "/api/affix", R"({"id":5,"prefix":1})", 400, "json không hợp lệ"},
      {"POST", "/api/affix", "không phải json", 400, "json không hợp lệ"},
      {"POST", "/api/affix", R"({"scope":"all","id":5})", 400, "scope chỉ nhận conv hoặc project"},
      {"POST", "/api/affix", R"({"id":true})", 400, "thiếu id (mã cuộc chat hoặc mã dự án)"},
      {"POST", "/api/affix", R"({"id":"5a"})", 400, "id phải là số"},
      {"GET", "/api/affix?scope=x&id=1", "", 400, "scope chỉ nhận conv hoặc project"},
      {"GET", "/api/affix?id=99999999999999999999", "", 400, "id phải là số"},
      {"GET", "/api/affix?scope=conv", "", 400, "thiếu id (mã cuộc chat hoặc mã dự án)"},
  };
  for (const auto& c : cases) {
    auto [st, j] = call(c.method, c.target, c.body);
    EXPECT_EQ(st, c.status) << c.body << c.target;
    EXPECT_EQ(j["error"], c.err) << c.body << c.target;
  }
  EXPECT_TRUE(module().is_null()) << "nothing was stored";
  EXPECT_EQ(call("POST", "/api/affix", R"({"id":5})", false).first, 403);

  auth::fakecloud::script({{"method", "GET"}, {"path", "/api/app/settings"}, {"status", 500}});
  auto [st, j] = call("GET", "/api/affix?id=5");
  EXPECT_EQ(st, 503);
  EXPECT_EQ(j["error"], "settings HTTP 500");
  auto [st2, j2] = call("POST", "/api/affix", R"({"id":5,"prefix":"x"})");
  EXPECT_EQ(st2, 502);
  EXPECT_EQ(j2["error"], "không lưu được: settings HTTP 500");

  ASSERT_TRUE(auth::ClearToken("test").ok());
  auto [st3, j3] = call("GET", "/api/affix?id=5");
  EXPECT_EQ(st3, 401);
  EXPECT_EQ(j3["error"], "cần đăng nhập");
}

}  // namespace
}  // namespace juv::server
