// The call loop against the scriptable fake proxy of tests/fakes on
// loopback, with the store and the manager played by a test double.
#include "internal/server/features/llm/llm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/httpc/httpc.h"
#include "internal/server/features/llm/llm_cong.h"
#include "pkg/cpa/nguon.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;

// The fake proxy as a child process; its port comes on its first line.
class FakeProxy {
 public:
  explicit FakeProxy(const std::string& script, const std::string& key = "rv-tavu") {
    char tmpl[] = "/tmp/juv-llm-XXXXXX";
    dir_ = mkdtemp(tmpl);
    script_ = dir_ + "/script.json";
    datScript(script);
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      const std::string fake = std::string(JUV_SOURCE_DIR) + "/tests/fakes/fake_llm.py";
      execlp("python3", "python3", fake.c_str(), "--home", dir_.c_str(), "--script", script_.c_str(), "--key",
             key.c_str(), nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[64] = {};
    if (f && fgets(line, sizeof line, f)) std::sscanf(line, "PORT %d", &port_);
    if (f) fclose(f);
  }
  ~FakeProxy() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  void datScript(const std::string& s) { std::ofstream(script_) << s; }
  int port() const { return port_; }
  nlohmann::json log() const {
    httpc::Request rq;
    rq.url = "http://127.0.0.1:" + std::to_string(port_) + "/__fake/log";
    rq.timeout = std::chrono::seconds(5);
    auto r = httpc::Perform(rq);
    return r.ok() ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }

 private:
  std::string dir_, script_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The manager and store as one test double.
struct TestProxy : NoModelProxy {
  int cong = 0;
  std::string mTV;  // the turn's source model ("" for an empty store)
  std::vector<std::string> duPhong;
  bool dangAp = false;
  std::vector<std::string> datRoi;
  bool daCai() override { return true; }
  bool apiAlive() override { return true; }
  int port() override { return cong; }
  std::string clientKey() override { return "rv-tavu"; }
  std::string modelHienTai() override { return "gemini-3.1-flash-lite"; }
  std::string taiKhoanPhucVu(const std::string&) override { return ""; }
  std::vector<std::string> chuoiDuPhong(const std::string&) override { return duPhong; }
  Status datModel(const std::string& m) override {
    datRoi.push_back(m);
    return Status::Ok();
  }
  NguonChon xoay(const std::string&, const std::string&, const std::string&, const TapSong*, const LuotHoi&) override {
    return {mTV.empty() ? "" : "nguồn", mTV};
  }
  bool dangApModel() override { return dangAp; }
  // Per-source settings kept in memory.
  std::map<std::string, CaiDatNguon> caiDat;
  CaiDatNguon caiDatNguon(const std::string& tt) override { return caiDat[tt]; }
  bool hocGioiHanNguon(const std::string& tt, int64_t n) override {
    caiDat[tt].gioiHan = n;
    return true;
  }
  ThongTinNguon thongTinNguon(const std::string& tt) override { return {true, tt, "K", "key", "openrouter", "m1", ""}; }
  std::string thinkingThamSo(const std::string& nha, const std::string&, const std::string&,
                             const std::string& muc) override {
    return nha == "openrouter" && muc == "thap" ? R"({"reasoning":{"effort":"low"}})" : "";
  }
};

struct TestPlaylists final : NoModelPlaylists {
  std::set<std::string> khongLui;
  bool choLuiPL(const std::string& id) override { return !khongLui.count(id); }
  std::string tenPL(const std::string& id) override { return id == "p1" ? "Việc" : ""; }
};

struct Gom final : CPADich {
  int status = 0;
  std::string body;
  void batDau(int st, const httpc::HeaderList&, const std::string&) override { status = st; }
  bool du(std::string_view p) override {
    body.append(p);
    return true;
  }
};

std::vector<std::string> modelsDaGoi(const nlohmann::json& log) {
  std::vector<std::string> out;
  if (log.is_array())
    for (const auto& e : log) out.push_back(e.value("model", ""));
  return out;
}

TEST(LLMVong, EmptyStoreTriesTheDefaultThenOneModelPerOtherOwnerAndKeepsTheOneThatWorked) {
  FakeProxy fake(R"({"replies": {"gemini-3.1-flash-lite": {"status": 429, "json": {"error": {"message": "quota"}}},
                                 "claude-sonnet-4-5": {"status": 429, "json": {"error": {"message": "quota"}}}}})");
  ASSERT_GT(fake.port(), 0);
  Services s;
  TestProxy p;
  p.cong = fake.port();
  p.duPhong = {"claude-sonnet-4-5", "gpt-5-codex"};
  LLM g(s, p);
  Gom dich;
  nlohmann::json body{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  KetQuaLLM kq = g.llmVongCPA({}, body, "", "", false, nullptr, dich);
  EXPECT_TRUE(kq.daTra);
  EXPECT_EQ(kq.model, "gpt-5-codex");
  EXPECT_EQ(dich.status, 200);
  EXPECT_NE(dich.body.find("xin ch"), std::string::npos);
  EXPECT_EQ(modelsDaGoi(fake.log()),
            (std::vector<std::string>{"gemini-3.1-flash-lite", "claude-sonnet-4-5", "gpt-5-codex"}));
  EXPECT_EQ(p.datRoi, std::vector<std::string>{"gpt-5-codex"}) << "a fallback that worked becomes the default";

  // Every fallback out of quota: the last failure, marked as quota.
  fake.datScript(R"({"replies": {"*": {"status": 429, "json": {"error": {"message": "Rate limit"}}}}})");
  Gom d2;
  kq = g.llmVongCPA({}, body, "", "", false, nullptr, d2);
  EXPECT_FALSE(kq.daTra);
  EXPECT_TRUE(kq.canLuot);
  EXPECT_EQ(kq.ma, 429);
}

TEST(LLMVong, AModelNotServedWhileAModelChangeIsPendingStopsAtOnce) {
  FakeProxy fake(R"({"replies": {"*": {"status": 404,
                    "json": {"error": {"message": "unknown provider for model tk-11111111/m1"}}}}})");
  ASSERT_GT(fake.port(), 0);
  Services s;
  TestProxy p;
  p.cong = fake.port();
  p.mTV = "tk-11111111/m1";
  p.dangAp = true;
  LLM g(s, p);
  Gom dich;
  nlohmann::json body{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  KetQuaLLM kq = g.llmVongCPA({}, body, "", "", false, nullptr, dich);
  EXPECT_EQ(kq.ma, 503);
  EXPECT_NE(kq.loi.find("\"dang_ap_model\""), std::string::npos) << kq.loi;
  EXPECT_EQ(modelsDaGoi(fake.log()).size(), 1u) << "no wait, no other source";

  // Without a pending change and no other source: "model_not_found".
  p.dangAp = false;
  fake.datScript(R"({"replies": {"*": {"status": 404, "json": {"error": {"message": "model not found"}}}}})");
  kq = g.llmVongCPA({}, body, "", "", false, nullptr, dich);
  EXPECT_EQ(kq.ma, 404);
  EXPECT_NE(kq.loi.find("model_not_found"), std::string::npos) << kq.loi;
}

TEST(LLMVong, ATransportErrorIsReturnedAtOnce) {
  Services s;
  TestProxy p;
  p.cong = 9;  // discard: nothing listens
  p.duPhong = {"claude-sonnet-4-5"};
  LLM g(s, p);
  Gom dich;
  nlohmann::json body{{"messages", nlohmann::json::array()}};
  KetQuaLLM kq = g.llmVongCPA({}, body, "", "", false, nullptr, dich);
  ASSERT_TRUE(kq.err.has_value());
  EXPECT_EQ(kq.model, "gemini-3.1-flash-lite");
}

TEST(LLMHoi, OnePlainAnswerThroughTheHostsEndpoint) {
  const std::string dai(300, 'x');
  FakeProxy fake(R"({"replies": {"*": [
      {"json": {"text": "đáp", "model_used": "tk-11111111/m1", "engine_used": "pl:x"}},
      {"json": {"error": {"message": "boom"}}},
      {"status": 502, "json": {"ma_loi": "het_quota"}},
      {"json": {"text": "   "}},
      {"status": 500, "json": {"error": {"message": "khoá sk-abcdefghijklmnop1234 của a@b.com ở https://x.y/z  )" +
                     dai + R"("}}}]}})",
                 "-");
  ASSERT_GT(fake.port(), 0);
  Services s;
  s.localURL = "http://127.0.0.1:" + std::to_string(fake.port());
  TestProxy p;
  LLM g(s, p);
  g.toolKhoaNoiBo = [] { return "khoa-noi-bo"; };
  const std::vector<zidoriLLMTin> tin{{"user", "hỏi"}};
  auto [kq, loi] = g.llmHoiEngine("pl:x", false, tin, 0, std::chrono::milliseconds(2500));
  ASSERT_FALSE(loi.has_value()) << loi->text();
  EXPECT_EQ(kq.Text, "đáp");
  EXPECT_EQ(kq.Model, "m1");
  auto sent = fake.log()[0]["body"];
  EXPECT_EQ(sent["timeout_s"], 2);
  EXPECT_FALSE(sent.contains("max_tokens"));
  EXPECT_FALSE(sent.contains("khong_duoi_web"));
  EXPECT_EQ(sent["engine"], "pl:x");
  EXPECT_EQ(sent["stream"], false);

  for (const char* want : {"boom", "het_quota", "model trả lời rỗng"}) {
    auto [k2, l2] = g.llmHoiEngine("opencode", true, tin, 600, std::chrono::seconds(3));
    ASSERT_TRUE(l2.has_value()) << want;
    EXPECT_EQ(l2->LyDo, want);
  }
  EXPECT_EQ(fake.log()[1]["body"]["max_tokens"], 600);
  EXPECT_EQ(fake.log()[1]["body"]["khong_duoi_web"], true);

  auto [k3, l3] = g.llmHoiEngine("opencode", true, tin, 0, std::chrono::seconds(3));
  ASSERT_TRUE(l3.has_value());
  const std::string& ly = l3->LyDo;
  EXPECT_EQ(ly.find("abcdefghijklmnop"), std::string::npos) << ly;
  EXPECT_EQ(ly.find("a@b.com"), std::string::npos) << ly;
  EXPECT_EQ(ly.find("https://"), std::string::npos) << ly;
  EXPECT_NE(ly.find("sk-***"), std::string::npos) << ly;
  EXPECT_EQ(ly.substr(ly.size() - 3), "…");
  size_t chars = 0;
  for (unsigned char c : ly) chars += (c >> 6) != 2;
  EXPECT_EQ(chars, 241u) << "240 characters and the ellipsis";
}

TEST(LLMVong, APersonaChatsCallCarriesItsSourceCapAndLearnsAProvidersLimitOnce) {
  const std::string loi = R"({"error":{"message":"max_tokens must be less than or equal to 8192"}})";
  FakeProxy fake(R"({"replies": {"*": [{"status": 400, "json": )" + loi + R"(}, {"status": 400, "json": )" + loi +
                 R"(}, {"status": 200}]}})");
  ASSERT_GT(fake.port(), 0);
  Services s;
  TestProxy p;
  p.cong = fake.port();
  p.mTV = "tk-11111111/m1";
  p.caiDat["tk-11111111"] = {16000, "thap", 0};
  LLM g(s, p);
  NgCanhLLM ctx;
  ctx.keppoOi = 7;
  nlohmann::json body{{"messages", {{{"role", "user"}, {"content", "hi"}}}}};
  Gom dich;
  KetQuaLLM kq = g.llmVongCPA(ctx, body, "", "", false, nullptr, dich);
  EXPECT_EQ(kq.ma, 400) << "a second such error in the same call is not learned again";
  EXPECT_EQ(p.caiDat["tk-11111111"].gioiHan, 8192);
  auto log = fake.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"]["max_tokens"], 16000);
  EXPECT_EQ(log[0]["body"]["reasoning"]["effort"], "low");
  EXPECT_EQ(log[1]["body"]["max_tokens"], 8192) << "the same model again, under the learned limit";

  // Someone else's call goes out unchanged.
  Gom d2;
  nlohmann::json b2{{"messages", {{{"role", "user"}, {"content", "hi"}}}}, {"max_completion_tokens", 40000}};
  kq = g.llmVongCPA({}, b2, "", "", false, nullptr, d2);
  EXPECT_TRUE(kq.daTra);
  EXPECT_EQ(fake.log()[2]["body"]["max_completion_tokens"], 40000);
  EXPECT_FALSE(fake.log()[2]["body"].contains("reasoning"));

  // The request's own larger maximum is lowered to the learned limit, in its own key.
  auto [out, mx] = g.apNguonChoGoi(b2, "tk-11111111/m1");
  EXPECT_EQ(out["max_completion_tokens"], 8192);
  EXPECT_FALSE(out.contains("max_tokens"));
  EXPECT_EQ(mx, 8192);
  EXPECT_EQ(hocGioiHanTuLoi(loi, 4096), 0) << "nothing above what was sent";
  EXPECT_EQ(hocGioiHanTuLoi(R"(range of max_tokens should be [1, 32768])", 65536), 32768);
}

TEST(LLMCuu, RescueOnlyForPersonaChatsWhoseChosenSourceFailedCurably) {
  Services s;
  TestProxy p;
  TestPlaylists pls;
  LLM g(s, p);
  g.playlists = &pls;
  std::vector<llmThu> tried{{"pl:p1", "het_quota", "429", 0, 0, std::nullopt, false}};
  auto [note, co] = g.canCuuKeppoOi(5, tried);
  EXPECT_TRUE(co);
  EXPECT_EQ(note, "Nguồn đã chọn «Việc» không chạy được (het_quota)");
  EXPECT_FALSE(g.canCuuKeppoOi(0, tried).second) << "not a persona chat";
  EXPECT_FALSE(g.canCuuKeppoOi(5, {{"pl:p1", "het_gio", "", 0, 0, std::nullopt, false}}).second);
  EXPECT_FALSE(g.canCuuKeppoOi(5, {{"api", "het_quota", "", 0, 0, std::nullopt, false}}).second);
  EXPECT_TRUE(g.canCuuKeppoOi(5, {{"opencode", "rate_limit", "", 0, 0, std::nullopt, false}}).second);

  // A pinned playlist that may not fall back stops everything.
  pls.khongLui = {"p1"};
  EXPECT_FALSE(g.canCuuKeppoOi(5, tried).second);
  ASSERT_NE(g.ghimNguonLoi(tried), nullptr);
  EXPECT_EQ(
      g.loiGhimNguon(*g.ghimNguonLoi(tried))
          .rfind("nguồn đã ghim không chạy được và playlist này không cho tự lùi sang nguồn khác: «Việc» — het_quota. ",
                 0),
      0u);
  EXPECT_EQ(g.ghimNguonLoi({{"pl:p1#acc", "bo_qua", "", 0, 0, std::nullopt, false}}), nullptr);

  std::vector<llmThu> het{{"pl:p2", "het_quota", "", 0, 0, std::nullopt, false},
                          {"cpa", "tang_khong_co", "", 0, 0, std::nullopt, false},
                          {"qox-meta", "web_khong_stream", "", 0, 0, std::nullopt, false},
                          {"cpa", "tang_khong_co", "", 0, 0, std::nullopt, false}};
  EXPECT_EQ(g.loiKeppoOiHetNguon(9, het),
            "Keppo ơi không còn nguồn LLM nào chạy được: playlist — het_quota; tài khoản trong kho — tang_khong_co. "
            "Cách cứu: mở một chat khác (Keppo ơi hay agent bất kỳ còn chạy) và gõ: Sửa cấu hình cuộc chat @9 qua 1 "
            "acc bất kỳ còn chạy được, hoặc đổi playlist: juv llm playlist ap 9 <id playlist có nguồn>.");
  llmDuoc d;
  d.model = "gpt-5";
  d.account = "a***@x.test";
  EXPECT_EQ(canhBaoCuu("N", "cpa", d), "N → đang chạy tạm bằng Tài khoản ChatGPT (a***@x.test) · gpt-5");
  d.account.clear();
  EXPECT_EQ(llmNhanDangChay("openrouter", d), "OpenRouter API · gpt-5");
  EXPECT_EQ(llmNhanDangChay("qox-gemini", llmDuoc{}), "Web Gemini");
}

TEST(LLMDuoi, TheLastResortChainRotatesItsWebEnginesPastTheOneThatAnswered) {
  char tmpl[] = "/tmp/juv-llm-home-XXXXXX";
  const std::string home = mkdtemp(tmpl);
  const char* old = std::getenv("HOME");
  const std::string oldHome = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  const auto& v = llmWebRR7();
  std::vector<std::string> tu{"opencode"};
  tu.insert(tu.end(), v.begin(), v.end());
  EXPECT_EQ(llmChuoiTool({}), tu);
  const std::string rr = home + "/.config/juv/llm_web_playlist_rr.json";
  fs::create_directories(home + "/.config/juv");
  const std::pair<const char*, int> cases[] = {{R"({"next": 9})", 2}, {R"({"next": -1})", 0}, {"x", 0}};
  for (const auto& [text, first] : cases) {
    std::ofstream(rr) << text;
    EXPECT_EQ(llmWebRRXoay()[0], v[static_cast<size_t>(first)]) << text;
  }
  llmWebRRTien("qox:poe-prompt");
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(rr)), nlohmann::json::parse(R"({"next":0})"));
  llmWebRRTien("qox:claude-prompt");
  llmWebRRTien("qox-meta");
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(rr)), nlohmann::json::parse(R"({"next":2})"));
  auto c = llmChuoiTool({"pl:pl-preset-opencode", "qox:claude-prompt"});
  ASSERT_EQ(c.size(), 8u);
  EXPECT_EQ(c[0], "opencode");
  EXPECT_EQ(c[1], "qox:claude-prompt");
  EXPECT_EQ(c[2], "qox:grok-prompt");

  EXPECT_FALSE(llmChiDinhTuGoi(nlohmann::json{{"engine", "auto"}, {"model_name", " "}}));
  EXPECT_TRUE(llmChiDinhTuGoi(nlohmann::json{{"engine", "Auto"}}));
  EXPECT_TRUE(llmChiDinhTuGoi(nlohmann::json{{"model_name", "gpt-4o-mini"}}));
  EXPECT_TRUE(llmChiDinhTuGoi(nlohmann::json{{"engine", 3}}));
  setenv("HOME", oldHome.c_str(), 1);
  fs::remove_all(home);
}

TEST(LLMHelpers, TheClientGoneCheckAsksTheSocketOncePerBeatAndStaysGone) {
  int asked = 0;
  bool gone = false;
  auto peek = [&] {
    ++asked;
    return gone;
  };
  EXPECT_FALSE(llmHuyThua(nullptr)) << "no check stays no check";
  auto slow = llmHuyThua(peek, std::chrono::hours(1));
  EXPECT_FALSE(slow());
  gone = true;
  EXPECT_FALSE(slow()) << "within the beat the last answer holds";
  EXPECT_EQ(asked, 1);
  auto every = llmHuyThua(peek, std::chrono::milliseconds(0));
  EXPECT_TRUE(every());
  gone = false;
  EXPECT_TRUE(every()) << "a client once gone stays gone";
  EXPECT_EQ(asked, 2);
}

TEST(LLMHelpers, ErrorClassesAndTurns) {
  struct Ca {
    int status;
    std::string body;
    bool hetLuot;
  };
  for (const Ca& c : std::vector<Ca>{
           {429, "{}", true},
           {402, "", true},
           {400, R"({"error":{"message":"You exceeded your current quota"}})", true},
           {500, R"({"error":{"message":"Cooling down"}})", true},
           {429, "failed to parse tool call arguments", false},
           {400, R"({"error":{"message":"bad request"}})", false},
       })
    EXPECT_EQ(cpa::HetLuotHTTP(c.status, c.body), c.hetLuot) << c.status << " " << c.body;
  EXPECT_EQ(cpa::TrichLoiNha(R"({"error":{"message":"m","code":"c","type":"t"},"message":"top"})"), "m c t top");
  EXPECT_EQ(cpa::TrichLoiNha(std::string(300, 'x')), "");
  EXPECT_EQ(cpa::shortErr(R"({"error":{"message":"Invalid API key"}})"), "khoá sai hoặc hết hạn");
  EXPECT_EQ(cpa::shortErr(std::string(130, 'y')), std::string(120, 'y') + "…");
  EXPECT_EQ(cpa::TienToCua("tk-1234abcd/or/model"), "tk-1234abcd");
  EXPECT_EQ(cpa::TienToCua("gpt/x"), "");

  EXPECT_EQ(nghiGiay(" 17 ", ""), 17);
  EXPECT_EQ(nghiGiay("", "daily limit"), 0);
  EXPECT_EQ(nghiGiay("x", "slow down"), 60);

  auto tin = [](const char* role, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json m{{"role", role}};
    m.update(extra);
    return nlohmann::json{{"messages", {m}}};
  };
  EXPECT_TRUE(llmTiepLuot(tin("tool")));
  EXPECT_TRUE(llmTiepLuot(tin("assistant", {{"tool_calls", {{{"id", "1"}}}}})));
  EXPECT_FALSE(llmTiepLuot(tin("assistant", {{"tool_calls", nlohmann::json::array()}})));
  EXPECT_TRUE(llmTiepLuot(tin("user", {{"content", {{{"type", "text"}, {"text", "x [ZIDOri] y"}}}}})));
  EXPECT_FALSE(llmTiepLuot(tin("user", {{"content", "hỏi mới"}})));
  EXPECT_FALSE(llmTiepLuot(nlohmann::json::object()));

  nlohmann::json plain{{"messages", {{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "a"}}}}}}}};
  EXPECT_TRUE(llmChatChuaChiDinh(plain, " "));
  EXPECT_FALSE(llmChatChuaChiDinh(plain, "m"));
  nlohmann::json img{{"messages", {{{"role", "user"}, {"content", {{{"type", "image_url"}}}}}}}};
  EXPECT_FALSE(llmChatChuaChiDinh(img, ""));
  EXPECT_TRUE(llmChatEnginePl(nlohmann::json{{"engine", {"api", " pl:x"}}}));
  EXPECT_FALSE(llmChatEnginePl(nlohmann::json{{"engine", "xpl:a"}}));
  EXPECT_FALSE(llmChatEnginePl(nlohmann::json{{"engine", {"pl:x", 3}}}));
}

TEST(LLMPlaylist, AChainTakesThePlaylistInPlaceOfItsFirstRunOfProxyEngines) {
  using V = std::vector<std::string>;
  const std::pair<V, V> table[] = {
      {{"cpa", "api", "web"}, {"pl:p", "web"}},
      {{"cpa", "web"}, {"pl:p#acc", "web"}},
      {{"api"}, {"pl:p#key"}},
      {{"web", "cpa", "web2", "api"}, {"web", "pl:p", "web2", "api"}},
      {{"api", "api", "web", "api"}, {"pl:p#key", "web", "api"}},
      {{"web"}, {"web"}},
      {{}, {}},
  };
  for (const auto& [in, want] : table) EXPECT_EQ(chuoiVoiPlaylist(in, "p"), want) << nlohmann::json(in).dump();
}

TEST(LLMPlaylist, ImagesBecomeNotesExceptTheLastMessageThatHoldsThemWhenKept) {
  const nlohmann::json img{{"type", "image_url"}, {"image_url", {{"url", "data:x"}}}};
  const nlohmann::json raw{{"type", "image"}, {"data", "x"}};
  const nlohmann::json txt{{"type", "text"}, {"text", "a"}};
  const nlohmann::json msgs = {{{"role", "user"}, {"content", {txt, img}}, {"name", "u"}},
                               {{"role", "assistant"}, {"content", "ok"}},
                               {{"role", "user"}, {"content", {raw, txt}}},
                               {{"role", "user"}, {"content", {txt}}}};
  auto note = [](const char* t) { return nlohmann::json{{"type", "text"}, {"text", t}}; };
  const nlohmann::json kept = gonAnhChoPlaylist(msgs, true);
  EXPECT_EQ(kept[0],
            (nlohmann::json{{"role", "user"}, {"content", {txt, note("[ảnh đã gửi trước đó]")}}, {"name", "u"}}));
  EXPECT_EQ(kept[2], msgs[2]) << "the last message with images keeps them";
  EXPECT_EQ(kept[1], msgs[1]);
  EXPECT_EQ(kept[3], msgs[3]);
  const nlohmann::json gone = gonAnhChoPlaylist(msgs, false);
  EXPECT_EQ(gone[0]["content"][1], note("[ảnh đã bỏ: model không đọc được ảnh]"));
  EXPECT_EQ(gone[2]["content"][0], note("[ảnh đã bỏ: model không đọc được ảnh]"));
  EXPECT_EQ(gone[2]["content"][1], txt);
  EXPECT_EQ(msgs[0]["content"][1], img) << "the input is not changed";
}

}  // namespace
}  // namespace juv::server
