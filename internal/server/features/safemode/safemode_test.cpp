#include "internal/server/features/safemode/safemode.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/notice.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

struct TmpDir {
  fs::path p;
  TmpDir() {
    char t[] = "/tmp/safemode-XXXXXX";
    p = mkdtemp(t);
  }
  ~TmpDir() { fs::remove_all(p); }
};

// An Ed25519 key that signs envelopes the way the cloud does.
struct KhoaKy {
  EVP_PKEY* pk = nullptr;
  KhoaKy() {
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(c);
    EVP_PKEY_keygen(c, &pk);
    EVP_PKEY_CTX_free(c);
  }
  ~KhoaKy() { EVP_PKEY_free(pk); }
  safegate::KhoaEd pub() const {
    safegate::KhoaEd k;
    size_t n = k.size();
    EVP_PKEY_get_raw_public_key(pk, k.data(), &n);
    return k;
  }
  std::string ky(const std::string& conv, bool safe, int64_t cv) const {
    json p{{"typ", "state"},       {"kid", "k1"},
           {"user_id", "owner"},   {"conv_id", conv},
           {"safe", safe},         {"config_version", cv},
           {"approvals_epoch", 0}, {"issued_at", static_cast<int64_t>(std::time(nullptr))},
           {"max_age", 3600}};
    std::string payload = p.dump();
    std::string msg = std::string(safegate::kDongState) + payload;
    unsigned char sig[64];
    size_t n = 64;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pk);
    EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    EVP_MD_CTX_free(md);
    return json{{"payload", safegate::maBase64(payload)}, {"sig", safegate::maBase64(std::string((char*)sig, n))}}
        .dump();
  }
};

// Safe mode over a temporary configuration folder and a scripted cloud.
struct SafeFixture : ::testing::Test {
  TmpDir t;
  Services s;
  Safemode m{s, nullptr};
  KhoaKy key;
  int stateCalls = 0;
  auth::SafemodStateAnswer next;
  std::vector<std::pair<std::string, std::string>> posted;
  std::string cfg() const { return (t.p / "cfg").string(); }
  void SetUp() override {
    fs::create_directories(cfg());
    m.hooks().configDir = [this]() -> Result<std::string> { return cfg(); };
    m.hooks().khoa = [this] { return safegate::KeySet{{"k1", key.pub()}}; };
    m.hooks().stateCloud = [this](const std::string&) {
      ++stateCalls;
      return next;
    };
    m.hooks().coSettings = [](int64_t) -> Result<bool> { return false; };
    m.hooks().appAPI = [this](const std::string& method, const std::string& path, const std::optional<std::string>& b) {
      posted.emplace_back(method + " " + path, b.value_or(""));
      return SafeCloudReply{"{}", 200, std::nullopt};
    };
  }
  void status(int st) {
    next = {};
    next.status = st;
    next.err = auth::Loi(auth::Kind::Other, "safemod/state HTTP " + std::to_string(st));
  }
};

TEST_F(SafeFixture, AnUnconfirmedChatOpensNormallyWithAWarningThatTheNextVerdictClears) {
  status(500);
  auto d = m.safeModeForConv(8);
  ASSERT_TRUE(d.ok()) << d.error().msg;
  EXPECT_FALSE(d->safe);
  EXPECT_EQ(m.canhBaoCua(8), safegate::kCanhBaoChuaXacNhan);
  // Both callbacks needed the cloud; one request was made.
  EXPECT_EQ(stateCalls, 1);
  status(404);
  d = m.safeModeForConv(8);
  ASSERT_TRUE(d.ok());
  EXPECT_FALSE(d->safe);
  EXPECT_EQ(m.canhBaoCua(8), "");
}

TEST_F(SafeFixture, ALocalTraceKeepsTheChatSafeUntilASignedOffVerdict) {
  ASSERT_TRUE(safegate::EverGhi(cfg(), "12").ok());
  status(500);
  EXPECT_TRUE(m.safeModeForConv(12)->safe);
  // The settings flag saying "not safe" does not turn it off.
  status(404);
  EXPECT_TRUE(m.safeModeForConv(12)->safe);
  // A fresh signed verdict does, and releases the ever-safe marker.
  next = {};
  next.status = 200;
  next.tt = {true, false, false, key.ky("12", false, 5)};
  auto d = m.safeModeForConv(12);
  ASSERT_TRUE(d.ok()) << d.error().msg;
  EXPECT_FALSE(d->safe);
  EXPECT_FALSE(safegate::EverCo(cfg(), "12"));
}

TEST_F(SafeFixture, AStoredStateSignedByAnotherKeyRefusesTheStart) {
  KhoaKy other;
  next = {};
  next.status = 200;
  next.tt = {true, true, true, key.ky("7", true, 1)};
  ASSERT_TRUE(m.safeModeForConv(7)->safe);
  ASSERT_TRUE(fs::exists(cfg() + "/safe/7/state.signed"));
  // A chat switched off once (its mark is there) with a foreign blob on disk.
  ASSERT_TRUE(safegate::GhiSafeOff(cfg(), "9", 0, 0, 0).ok());
  std::ofstream(cfg() + "/safe/9/state.signed") << other.ky("9", true, 1);
  status(503);
  auto d = m.safeModeForConv(9);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().msg.rfind(safegate::kErrKhongXacNhan, 0), 0u) << d.error().msg;
  EXPECT_TRUE(m.laErrKhongXacNhan(d.error()));
  EXPECT_FALSE(m.laSafeError(d.error()));
}

TEST_F(SafeFixture, ASettingsSaveOnlyTurnsValidChatsOn) {
  m.ghiTuSettings("not json");
  m.ghiTuSettings(R"({"modules":{"__safe":{"conv":{"12":true,"13":false,"a b":true}}}})");
  std::ifstream in(cfg() + "/safe/12/intent.json");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "{\"safe\":true}");
  EXPECT_TRUE(safegate::EverCo(cfg(), "12"));
  EXPECT_FALSE(fs::exists(cfg() + "/safe/13"));
  EXPECT_FALSE(safegate::EverCo(cfg(), "13"));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, "POST /api/app/safemod/state");
  EXPECT_EQ(posted[0].second, R"({"conv":"12","safe":true})");
  EXPECT_TRUE(m.safeCoDauVetCucBo(12));
  EXPECT_FALSE(m.safeCoDauVetCucBo(13));
  EXPECT_TRUE(m.thongBaoScript(0).empty());
}

TEST_F(SafeFixture, ASignedOffVerdictNewerThanTheMarkReleasesTheChat) {
  ASSERT_TRUE(safegate::GhiIntent(cfg(), "7").ok());
  ASSERT_TRUE(safegate::EverGhi(cfg(), "7").ok());
  next = {};
  next.status = 200;
  next.tt = {true, true, true, key.ky("7", true, 1)};
  ASSERT_TRUE(m.safeLamTuoi(7).ok());
  ASSERT_TRUE(fs::exists(cfg() + "/safe/7/state.signed"));
  next.tt = {true, false, false, key.ky("7", false, 9)};
  ASSERT_TRUE(m.safeLamTuoi(7).ok());
  EXPECT_FALSE(safegate::EverCo(cfg(), "7"));
  EXPECT_FALSE(fs::exists(cfg() + "/safe/7/intent.json"));
  EXPECT_FALSE(fs::exists(cfg() + "/safe/7/state.signed"));
  auto hwm = safegate::docHwm(cfg() + "/safe/7");
  ASSERT_TRUE(hwm);
  EXPECT_EQ(hwm->config_version, 9);
  // A chat the cloud keeps no state for is left as it is.
  ASSERT_TRUE(safegate::EverGhi(cfg(), "8").ok());
  status(404);
  ASSERT_TRUE(m.safeLamTuoi(8).ok());
  EXPECT_TRUE(safegate::EverCo(cfg(), "8"));
  EXPECT_FALSE(fs::exists(cfg() + "/safe/8"));
}

TEST_F(SafeFixture, TheHashBookGoesUpAndTheCloudsCopyComesBack) {
  const std::string a(64, 'a'), b(64, 'b'), c(63, 'c');
  fs::create_directories(cfg() + "/safe-hash");
  std::ofstream(cfg() + "/safe-hash/7") << a << "\tjuv_safe/tools/a.py\n"
                                        << b << "\tjuv_safe/tools/b.py\n"
                                        << c << "\tjuv_safe/tools/c.py\n";
  m.hooks().appAPI = [&](const std::string& method, const std::string& path, const std::optional<std::string>& body) {
    posted.emplace_back(method + " " + path, body.value_or(""));
    if (method == "GET")
      return SafeCloudReply{json{{"ok", true}, {"hashes", {a + "\tjuv_safe/tools/a.py", c + "\tx"}}}.dump(), 200,
                            std::nullopt};
    return SafeCloudReply{"{}", 200, std::nullopt};
  };
  m.safeDongBoSoHash("7");
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[0].second, json({{"conv", "7"}, {"rel", "juv_safe/tools/a.py"}, {"sha256", a}}).dump());
  EXPECT_EQ(posted[1].second, json({{"conv", "7"}, {"rel", "juv_safe/tools/b.py"}, {"sha256", b}}).dump());
  EXPECT_EQ(posted[2].first, "GET /api/app/safemod/hashes?conv=7");
  std::ifstream in(cfg() + "/safe-hash-cloud/7");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), a + "\tjuv_safe/tools/a.py\n");
}

TEST_F(SafeFixture, ApprovalsComeOnlyWithAPasswordAndOnlyWhenTheyVerify) {
  next = {};
  next.status = 200;
  next.tt = {true, true, true, key.ky("7", true, 1)};
  bool daDat = false;
  m.hooks().otpDaDat = [&]() -> Result<bool> { return daDat; };
  m.hooks().appAPI = [&](const std::string& method, const std::string& path, const std::optional<std::string>&) {
    posted.emplace_back(method + " " + path, "");
    return SafeCloudReply{R"({"ok":true,"approved":{"payload":"eA==","sig":"eA=="}})", 200, std::nullopt};
  };
  ASSERT_TRUE(m.safeLamTuoi(7).ok());
  EXPECT_TRUE(posted.empty());
  daDat = true;
  std::ofstream(cfg() + "/safe/7/approved.signed") << "old";
  ASSERT_TRUE(m.safeLamTuoi(7).ok());
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, "GET /api/app/safemod/approvals?conv=7");
  std::ifstream in(cfg() + "/safe/7/approved.signed");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "old");
}

TEST_F(SafeFixture, TheLoopSkipsBadIdsAndBrokenFencesAndATamperedSocketStopsAll) {
  std::vector<std::string> running{"abc", "7", "9"};
  m.hooks().dangChay = [&] { return running; };
  m.hooks().kiemRao = [](const std::string& k, bool) { return std::pair{true, k == "9"}; };
  std::vector<std::string> asked;
  m.hooks().stateCloud = [&](const std::string& conv) {
    asked.push_back(conv);
    auth::SafemodStateAnswer a;
    a.status = 404;
    a.err = auth::Loi(auth::Kind::Other, "safemod/state HTTP 404");
    return a;
  };
  m.safeMotVongLamTuoi();
  EXPECT_EQ(asked, std::vector<std::string>{"7"});
  running = {"7", "8"};
  m.khiSockBiDoi();
  for (const char* id : {"7", "8"}) {
    auto n = safegate::DocThongBaoScript(cfg(), id, 3);
    ASSERT_EQ(n.size(), 1u) << id;
    EXPECT_NE(n[0].find("rào an toàn BỊ HỎNG giữa phiên (socket của host bị can thiệp)"), std::string::npos) << n[0];
  }
  EXPECT_EQ(m.SafeDungTatCa("x"), 2);
}

TEST(SafeSwitch, BypassFlagsLeaveTheArguments) {
  struct Row {
    std::vector<std::string> in, out;
  };
  const Row rows[] = {
      {{"--model", "x", "--yolo", "--sandbox", "read-only"}, {"--model", "x", "--sandbox", "read-only"}},
      {{"--sandbox", "disabled", "--trust"}, {}},
      {{"--model", "--sandbox"}, {"--model", "--sandbox"}},
      {{"--yolo=1", "--dangerously-skip-permissions"}, {"--yolo=1"}},
  };
  for (const auto& r : rows) EXPECT_EQ(boCoVuotQuyen(r.in), r.out);
}

TEST(SafeSwitch, WithoutSessionsOrAgentsNothingIsStoppedOrFound) {
  Services s;
  Safemode m(s, nullptr);
  EXPECT_EQ(m.SafeDungTatCa("x"), 0);
  auto v = m.CLIVersion("opencode");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "");
  Status st = m.safeCheck("opencode", "/tmp", false);
  EXPECT_EQ(st.error().msg,
            "agent này chưa hỗ trợ chế độ an toàn — chọn Keppo X / Claude / Antigravity / Cursor / Codex");
  EXPECT_TRUE(m.laSafeError(st.error()));
  EXPECT_EQ(m.safeCheck("claude", "rel", false).error().msg,
            "thiếu cwd tuyệt đối: cuộc chat an toàn cần cwd là đường dẫn tuyệt đối");
  EXPECT_EQ(cliVersion("").error().msg, "không biết đường dẫn CLI");
}

TEST(SafeUI, OnlyTheHostsOwnPageTable) {
  struct Row {
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool ui, want;
  };
  const Row rows[] = {
      {"POST", {{"X-JUV-UI", "1"}}, true, false},
      {"GET", {{"X-JUV-UI", "1"}, {"Sec-Fetch-Site", "same-origin"}}, false, true},
      {"GET", {{"X-JUV-UI", "1"}}, true, true},
      {"GET", {{"X-JUV-UI", "1"}}, false, false},
      {"GET", {{"X-JUV-UI", "2"}, {"Sec-Fetch-Site", "same-origin"}}, true, false},
      {"GET", {{"X-JUV-UI", "1"}, {"X-JUV-Conv-Key", "k"}}, true, false},
      {"POST", {{"X-JUV-UI", "1"}, {"Origin", "http://127.0.0.1:19555"}}, true, true},
      {"POST", {{"X-JUV-UI", "1"}, {"Origin", "http://evil.example"}}, true, false},
  };
  for (const auto& r : rows) {
    httpd::Request q;
    q.method = r.method;
    q.host = "127.0.0.1:19555";
    for (const auto& [k, v] : r.headers) q.header.Set(k, v);
    EXPECT_EQ(safemodNguonUIHopLe(q, r.ui), r.want) << r.method << " " << r.headers.size();
  }
}

TEST(SafeMem, TheMemoryRoutesAnswerIsRelayed) {
  std::string seen;
  int code = 403;
  std::string body(500, 'x');
  httpd::Handler routes = [&](httpd::ResponseWriter& w, httpd::Request& r) {
    seen = r.method + " " + r.path + "?" + r.rawQuery;
    w.WriteHeader(code);
    w.Write(body);
  };
  safegate::LenhAn l;
  l.Mem = "entries";
  std::string out;
  auto write = [&](std::string_view s) {
    out += s;
    return Status::Ok();
  };
  Status st = safeMemGoi(routes, l, "12", write);
  EXPECT_EQ(st.error().msg, "zidori trả 403: " + std::string(300, 'x'));
  EXPECT_EQ(seen, "GET /api/zidori/entries?conv_id=12&format=text");
  l.MemLimit = 5;
  code = 200;
  body = "a\n\n";
  ASSERT_TRUE(safeMemGoi(routes, l, "12", write).ok());
  EXPECT_EQ(seen, "GET /api/zidori/entries?conv_id=12&format=text&limit=5");
  EXPECT_EQ(out, "a\n");
  l.Mem = "rm";
  EXPECT_EQ(safeMemGoi(routes, l, "12", write).error().msg, "lệnh mem không được phép");
  EXPECT_EQ(safeMemGoi(nullptr, l, "12", write).error().msg, "host chưa sẵn sàng");
}

}  // namespace
}  // namespace juv::server
