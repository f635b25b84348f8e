// Pure parts of the cloud client: stamps, the gate's states, the PKCE set,
// the token store with its backups and repair, and the settings helpers.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"

namespace juv::auth {
namespace {

namespace fs = std::filesystem;

// A token whose payload carries the given exp (0: no exp claim).
std::string jwt(long long exp, const std::string& tag = "x") {
  std::string payload = exp ? "{\"exp\":" + std::to_string(exp) + ",\"t\":\"" + tag + "\"}" : "{\"t\":\"" + tag + "\"}";
  return "eyJhbGciOiJIUzI1NiJ9." + base64URL(payload) + ".sig";
}

bool inAlphabet(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

TEST(Stamp, CleanVersion) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"0.9.1048", "0.9.1048"},
      {"  1.2.3-beta+7_x \n", "1.2.3-beta+7_x"},
      {"1.2 3", ""},
      {"1.2.ă", ""},
      {std::string(32, '1'), std::string(32, '1')},
      {std::string(33, '1'), ""},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(phienBanSach(c.in), c.want) << c.in;
}

TEST(Stamp, BaseURLFromEnvironment) {
  EXPECT_EQ(BaseURLFrom(nullptr), kDefaultBaseURL);
  EXPECT_EQ(BaseURLFrom(" \t "), kDefaultBaseURL);
  EXPECT_EQ(BaseURLFrom("  http://127.0.0.1:9/ "), "http://127.0.0.1:9");
  EXPECT_EQ(BaseURLFrom("http://h//"), "http://h/");
}

TEST(Stamp, HeaderNamesAndReplacement) {
  EXPECT_EQ(canonicalHeaderKey("x-device-id"), "X-Device-Id");
  EXPECT_EQ(canonicalHeaderKey("X-JUV-QUA"), "X-Juv-Qua");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
  Headers h;
  h.Set("Authorization", "a");
  h.Set("x-device-id", "extra");
  h.Set("X-Device-Id", "dev");
  ASSERT_EQ(h.list.size(), 2u);
  EXPECT_EQ(h.Get("x-device-id"), "dev");
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override { CloudGate.XoaCanCapNhat(); }
  void TearDown() override {
    CloudGate.XoaCanCapNhat();
    CloudGate.SetOnNeedUpdate(nullptr);
    CloudGate.SetOnRevoked(nullptr);
  }
};

TEST_F(GateTest, PathOfACall) {
  EXPECT_EQ(duongSach("/api/app/me?x=1"), "/api/app/me");
  EXPECT_EQ(duongSach("api/app/me#frag"), "/api/app/me");
  EXPECT_EQ(duongSach("https://cloud.example/api/app/registry?v=2"), "/api/app/registry");
  EXPECT_EQ(duongSach("/api/remote-inject"), "");
  EXPECT_EQ(duongSach("http://cloud.example"), "");
}

TEST_F(GateTest, WhitelistWhileANoticeIsPending) {
  CloudGate.DatCanCapNhat({"1.0", "2.0", "cũ", "can_cap_nhat"});
  struct Case {
    const char* method;
    const char* url;
    bool allowed;
  } cases[] = {
      {"GET", "/api/app/me", true},
      {"get", "/api/app/me", true},
      {"", "/api/app/me", true},
      {"POST", "/api/app/me", false},
      {"GET", "/api/app/me/", false},
      {"GET", "/api/app/plugins/qox/download", true},
      {"GET", "/api/app/plugins/a/b/download", false},
      {"GET", "/api/app/plugins//download", false},
      {"GET", "https://cloud.example/api/app/registry?x=1", true},
      {"POST", "/api/remote-inject", true},
      {"GET", "/api/app/projects", false},
      {"POST", "/api/app/token", true},
      {"POST", "/api/app/lenh/nhan", true},
  };
  for (const auto& c : cases) {
    auto e = CloudGate.Chan(c.method, c.url);
    EXPECT_EQ(!e.has_value(), c.allowed) << c.method << " " << c.url;
    if (e) {
      EXPECT_EQ(e->kind, Kind::CanCapNhatGate);
    }
  }
  CloudGate.XoaCanCapNhat();
  EXPECT_FALSE(CloudGate.Chan("GET", "/api/app/projects"));
}

TEST_F(GateTest, AnswersThatCloseTheGate) {
  struct Case {
    int status;
    std::string body;
    bool closes;
  } cases[] = {
      {426, R"({"code":"can_cap_nhat"})", true},
      {403, R"({"code":"chan_may_cu"})", true},
      {401, R"({"code":"can_cap_nhat"})", true},
      {403, R"({"code":"khac"})", false},
      {426, R"({})", false},  // a bare 426 is read only by the token exchange
      {500, R"({"code":"can_cap_nhat"})", false},
      {426, "{\"code\":\"can_cap_nhat\",\"pad\":\"" + std::string(70000, 'a') + "\"}", false},
      {426, "không phải JSON", false},
  };
  for (const auto& c : cases) {
    CloudGate.XoaCanCapNhat();
    CloudGate.GhiPhanHoi("/api/app/x", c.status, c.body);
    EXPECT_EQ(CloudGate.CanCapNhat().has_value(), c.closes) << c.status << " " << c.body.substr(0, 40);
  }
}

TEST_F(GateTest, LogsOncePerTransitionHooksEveryTime) {
  int hooks = 0;
  CanCapNhatInfo last;
  CloudGate.SetOnNeedUpdate([&](const CanCapNhatInfo& n) {
    ++hooks;
    last = n;
  });
  testing::internal::CaptureStderr();
  CloudGate.GhiPhanHoi("/api/app/x", 426, R"({"code":"can_cap_nhat","ban_hien_tai":"1.0","ban_toi_thieu":"2.0"})");
  CloudGate.GhiPhanHoi("/api/app/x", 426, R"({"code":"chan_may_cu","ban_hien_tai":"1.0","ban_toi_thieu":"3.0"})");
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(hooks, 2);
  EXPECT_EQ(last.BanToiThieu, "3.0");
  size_t first = log.find("[cloudgate] bản cũ (1.0 → 2.0)");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("[cloudgate]", first + 1), std::string::npos) << log;
}

TEST_F(GateTest, RevokedLoginCallsTheHookWithoutANotice) {
  int got = 0;
  CloudGate.SetOnRevoked([&](int s) { got = s; });
  CloudGate.GhiPhanHoi("/api/app/me", 401, R"({"reason":"token_revoked"})");
  EXPECT_EQ(got, 401);
  EXPECT_FALSE(CloudGate.CanCapNhat());
}

TEST_F(GateTest, TokenExchangeReadsEvery426) {
  auto e = kiemPhanHoiCanCapNhat(426, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, Kind::CanCapNhat);
  EXPECT_EQ(e->msg, "JUV của bạn đã cũ — cần cập nhật");
  ASSERT_TRUE(CloudGate.CanCapNhat());
  EXPECT_EQ(*CloudGate.CanCapNhat(), CanCapNhatInfo{});
  EXPECT_FALSE(kiemPhanHoiCanCapNhat(400, R"({"code":"x"})"));
  auto e2 = kiemPhanHoiCanCapNhat(400, R"({"code":"chan_may_cu","error":"máy cũ"})");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->msg, "máy cũ");
}

TEST(Pkce, ShapeAndChallenge) {
  auto p = NewPKCE();
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->Verifier.size(), 64u);
  EXPECT_EQ(p->Challenge.size(), 43u);
  EXPECT_EQ(p->State.size(), 32u);
  EXPECT_TRUE(inAlphabet(p->Verifier) && inAlphabet(p->Challenge) && inAlphabet(p->State));
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(p->Verifier.data()), p->Verifier.size(), d);
  EXPECT_EQ(p->Challenge, base64URL(std::string(reinterpret_cast<char*>(d), sizeof d)));
  EXPECT_NE(NewPKCE()->State, p->State);
}

TEST(Pkce, AuthorizeURLKeysInOrder) {
  PKCE p{"v", "ch-_", "st"};
  std::string saved = AppVersion();
  SetAppVersion("1.2 3");  // unclean: no app_version
  EXPECT_EQ(AuthorizeURL("http://127.0.0.1:8765/callback", p),
            BaseURL() +
                "/app/authorize?client_id=tbg-xljysrq&code_challenge=ch-_&code_challenge_method=S256"
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&response_type=code&state=st");
  SetAppVersion("0.9.1");
  EXPECT_EQ(AuthorizeURL("r", p).find(BaseURL() + "/app/authorize?app_version=0.9.1&client_id="), 0u);
  SetAppVersion(saved);
}

TEST(Expiry, ReadsTheUnverifiedClaim) {
  std::time_t now = 1700000000;
  EXPECT_TRUE(HetHanCucBo(jwt(now - 1), now).het);
  EXPECT_TRUE(HetHanCucBo(jwt(now), now).het);
  EXPECT_FALSE(HetHanCucBo(jwt(now + 60), now).het);
  EXPECT_TRUE(HetHanCucBo(jwt(now + 60), now).ok);
  EXPECT_FALSE(HetHanCucBo(jwt(0), now).ok);
  EXPECT_FALSE(HetHanCucBo("a.b", now).ok);
  EXPECT_FALSE(HetHanCucBo("a.!!.c", now).ok);
  // Padding on the middle part is tolerated.
  std::string mid = base64URL("{\"exp\":1}");
  EXPECT_TRUE(HetHanCucBo("h." + mid + "==.s", now).het);
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-auth-test-XXXXXX";
    home = mkdtemp(tmpl);
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    path = *tokenPath();
  }
  void TearDown() override {
    SetKhiDoiToken(nullptr);
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  static Token tok(const std::string& access, std::vector<std::string> roles = {}) {
    return Token{access, "", User{"u1", "Chủ", "", std::move(roles), ""}};
  }
  void put(const std::string& file, const std::string& data) { std::ofstream(file, std::ios::binary) << data; }
  std::string read(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(fs::path(path).parent_path()))
      if (e.path().filename().string().find(".tmp-") != std::string::npos) out.push_back(e.path().string());
    return out;
  }
  std::string home, oldHome, path;
};

TEST_F(StoreTest, SaveWritesOwnerOnlyAndKeepsThreeBackups) {
  std::atomic<int> changes{0};
  SetKhiDoiToken([&] { ++changes; });
  ASSERT_TRUE(SaveToken(tok(jwt(0, "a"))).ok());
  ASSERT_TRUE(SaveToken(tok(jwt(0, "a"))).ok());
  EXPECT_EQ(danhSachBak(path).size(), 1u) << "the same content keeps one backup";
  for (const char* t : {"b", "c", "d"}) ASSERT_TRUE(SaveToken(tok(jwt(0, t))).ok());
  auto baks = danhSachBak(path);
  ASSERT_EQ(baks.size(), 3u);
  EXPECT_EQ(decodeToken(read(baks.back()))->AccessToken, jwt(0, "d"));
  EXPECT_EQ(decodeToken(read(baks.front()))->AccessToken, jwt(0, "b"));
  for (const auto& f : baks) {
    struct stat st {};
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read(path).find("{\n  \"access_token\": "), 0u);
  for (int i = 0; i < 200 && changes < 5; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(changes, 5);
}

TEST_F(StoreTest, RoundTripAndRoles) {
  Token t{jwt(0), "r", User{"id", "Tên", "a@b", {"admin_full"}, "av"}};
  ASSERT_TRUE(SaveToken(t).ok());
  auto got = LoadToken();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->RefreshToken, "r");
  EXPECT_EQ(got->user.Roles, std::vector<std::string>{"admin_full"});
  EXPECT_TRUE(LaAdmin());
  EXPECT_TRUE(DuocRozu());
  EXPECT_TRUE(DuocVTEmuCanary());
  ASSERT_TRUE(SaveToken(tok(jwt(0), {"Admin", "hua_thu"})).ok());
  EXPECT_FALSE(LaAdmin());
  EXPECT_FALSE(DuocRozu());
  EXPECT_TRUE(DuocHua());
  ASSERT_TRUE(ClearToken("test").ok());
  EXPECT_FALSE(DuocHua());
}

TEST_F(StoreTest, DamagedFileIsRepairedFromNewestUsableBackup) {
  std::time_t now = std::time(nullptr);
  put(path + ".bak-20240101-000001", encodeToken(tok(jwt(now + 3600, "older-ok"))));
  put(path + ".bak-20240101-000002", encodeToken(tok(jwt(0, "no-exp"))));
  put(path + ".bak-20240101-000003", encodeToken(tok(jwt(now - 10, "expired"))));
  put(path + ".bak-20240101-000004", "{broken");
  put(path, "{\"access_token\": \"cut in the mid");
  testing::internal::CaptureStderr();
  auto t = LoadToken();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccessToken, jwt(0, "no-exp"));
  EXPECT_NE(log.find("[auth] token.json hỏng ("), std::string::npos) << log;
  EXPECT_NE(log.find(") ⇒ KHÔI PHỤC từ token.json.bak-20240101-000002"), std::string::npos) << log;
  EXPECT_EQ(log.find("cut in the mid"), std::string::npos) << "no piece of the damaged token is logged";
  EXPECT_EQ(decodeToken(read(path))->AccessToken, jwt(0, "no-exp"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StoreTest, OnlyExpiredBackupsLeaveTheDamagedFile) {
  std::time_t now = std::time(nullptr);
  put(path + ".bak-20240101-000001", encodeToken(tok(jwt(now - 10))));
  put(path, "garbage");
  testing::internal::CaptureStderr();
  auto t = LoadToken();
  std::string log = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(t.ok());
  EXPECT_FALSE(t.failedWith(Kind::NoToken));
  EXPECT_NE(log.find("không có .bak dùng được ⇒ coi như chưa đăng nhập"), std::string::npos) << log;
  EXPECT_EQ(read(path), "garbage");
}

TEST_F(StoreTest, LogoutKeepsABackupAndIsQuietWithoutAFile) {
  std::vector<std::string> traces;
  SetGhiVetDangXuat([&](const std::string& n) { traces.push_back(n); });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ClearToken("không có file").ok());
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");
  EXPECT_TRUE(traces.empty());
  EXPECT_TRUE(LoadToken().failedWith(Kind::NoToken));

  ASSERT_TRUE(SaveToken(tok(jwt(0, "a"))).ok());
  fs::remove(danhSachBak(path).front());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ClearToken("nút đăng xuất").ok());
  std::string log = testing::internal::GetCapturedStderr();
  SetGhiVetDangXuat(nullptr);
  EXPECT_NE(log.find("[auth] ĐĂNG XUẤT: nguồn=nút đăng xuất (token cũ chép sang token.json.bak-*)"), std::string::npos);
  EXPECT_EQ(traces, std::vector<std::string>{"nút đăng xuất"});
  EXPECT_FALSE(fs::exists(path));
  ASSERT_EQ(danhSachBak(path).size(), 1u);
  EXPECT_EQ(decodeToken(read(danhSachBak(path).front()))->AccessToken, jwt(0, "a"));
}

TEST(Settings, BaseVersionAndVersion) {
  EXPECT_EQ(*ganBaseVersion("[1,2]", 0), "[1,2]");
  EXPECT_EQ(*ganBaseVersion("{\"b\":1,\"a\":2}", -4), "{\"b\":1,\"a\":2}");
  EXPECT_EQ(*ganBaseVersion("{\"b\":1,\"a\":{\"z\":1},\"base_version\":3}", 12),
            "{\"a\":{\"z\":1},\"b\":1,\"base_version\":12}");
  auto bad = ganBaseVersion("[1]", 12);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg.find("cấu hình gửi đi không phải JSON object: "), 0u);
  EXPECT_FALSE(ganBaseVersion("{", 12).ok());
  EXPECT_EQ(versionTuThan("{\"updated_at\":77}"), 77);
  EXPECT_EQ(versionTuThan("{}"), 0);
  EXPECT_EQ(versionTuThan("nope"), 0);
}

}  // namespace
}  // namespace juv::auth
