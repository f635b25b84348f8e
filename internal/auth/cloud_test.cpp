// The cloud client against the scriptable fake cloud (tests/fakes) on
// 127.0.0.1: headers, caps, retries, the token exchange, settings and the
// project and conversation store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"
#include "internal/auth/cloudcore.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"

namespace juv::auth {
namespace {

using fakecloud::control;
using fakecloud::Fake;
using fakecloud::log;
using fakecloud::script;
using nlohmann::json;

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    CloudGate.XoaCanCapNhat();
    SetAppVersion("0.9.1048");
    SetDeviceID("dev-1");
    (void)ClearToken("test");
  }
  void TearDown() override {
    CloudGate.XoaCanCapNhat();
    SetKhiTokenBiTuChoi(nullptr);
    SetProjectDir(nullptr);
  }
  static void signIn() { ASSERT_TRUE(SaveToken(Token{"tok-1", "", User{"u", "n", "", {}, ""}}).ok()); }
};

TEST_F(CloudTest, HeadersInTheirOrder) {
  script({{"method", "POST"}, {"path", "/api/app/x"}, {"status", 200}, {"json", {{"ok", true}}}});
  auto a = AppAPIHeader("POST", "api/app/x?q=1", "tok", {{"x-device-id", "extra"}, {"x-juv-version", "mine"}},
                        std::string("{}"));
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a.status, 200);
  SetDeviceID("");
  (void)AppAPIHeader("GET", "/api/app/y", "", {{"X-Device-Id", "extra"}}, std::nullopt);
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  const auto& h = l[0]["headers"];
  EXPECT_EQ(l[0]["query"], "q=1");
  EXPECT_EQ(h["authorization"], "Bearer tok");
  EXPECT_EQ(h["x-juv-version"], "mine") << "an extra header wins over the version";
  EXPECT_EQ(h["x-device-id"], "dev-1") << "the device id wins over an extra header";
  EXPECT_EQ(h["content-type"], "application/json");
  const auto& h2 = l[1]["headers"];
  EXPECT_EQ(h2["authorization"], "Bearer ");  // also with an empty token
  EXPECT_EQ(h2["x-device-id"], "extra");
  EXPECT_FALSE(h2.contains("content-type"));
}

TEST_F(CloudTest, AnswersComeBackWhateverTheirStatusCappedAt8MiB) {
  script({{"path", "/api/app/err"}, {"status", 500}, {"body", "{\"error\":\"x\"}"}});
  script({{"path", "/api/app/big"}, {"status", 200}, {"body_size", 9 * 1024 * 1024}});
  script({{"path", "/api/app/cut"}, {"status", 200}, {"body", std::string(1000, 'z')}, {"cut_after", 100}});
  auto e = AppAPI("GET", "/api/app/err", "t", std::nullopt);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.status, 500);
  EXPECT_EQ(e.body, "{\"error\":\"x\"}");
  auto big = AppAPI("GET", "/api/app/big", "t", std::nullopt);
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.body.size(), kAnswerCap);
  auto cut = AppAPI("GET", "/api/app/cut", "t", std::nullopt);
  ASSERT_TRUE(cut.ok()) << cut.err->msg;
  EXPECT_EQ(cut.body, std::string(100, 'z'));
  EXPECT_EQ(log().size(), 3u) << "a cut body is an answer: no second try";
}

TEST_F(CloudTest, GateRefusalSendsNothing) {
  CloudGate.DatCanCapNhat({"1", "2", "", "can_cap_nhat"});
  auto a = AppAPI("GET", "/api/app/projects", "t", std::nullopt);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.err->msg, "bản JUV đã cũ — cần cập nhật");
  (void)AppAPI("GET", "/api/app/me", "t", std::nullopt);
  auto l = log();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0]["path"], "/api/app/me");
}

// Accepts connections and closes them at once, counting them.
class Slammer {
 public:
  Slammer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 16);
    socklen_t n = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin_port);
    t_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        ++accepted;
        close(c);
      }
    });
  }
  ~Slammer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    t_.join();
  }
  int port = 0;
  std::atomic<int> accepted{0};

 private:
  int fd_;
  std::thread t_;
};

TEST(Retry, OnlyABodylessGetOnTheOrdinaryClientIsSentTwice) {
  struct Case {
    Client c;
    const char* method;
    bool body;
    int tries;
  } cases[] = {
      {Client::Http, "GET", false, 2},
      {Client::Http, "GET", true, 1},
      {Client::Http, "POST", false, 1},
      {Client::Download, "GET", false, 1},
  };
  for (const auto& c : cases) {
    Slammer s;
    OutRequest req;
    req.method = c.method;
    req.url = "http://127.0.0.1:" + std::to_string(s.port) + "/api/app/x";
    if (c.body) req.body = "";
    auto a = goiCloud(c.c, req, kAnswerCap);
    ASSERT_FALSE(a.ok());
    EXPECT_TRUE(a.failedWith(Kind::Transport));
    EXPECT_EQ(a.error().net, httpc::Kind::Network) << a.error().msg;
    EXPECT_EQ(s.accepted.load(), c.tries) << c.method << " body=" << c.body;
  }
}

TEST_F(CloudTest, TokenExchange) {
  PKCE p{std::string(64, 'v'), "c", "s"};
  script({{"method", "POST"},
          {"path", "/api/app/token"},
          {"status", 200},
          {"json", {{"access_token", "A"}, {"refresh_token", "R"}, {"user", {{"id", "1"}, {"name", "N"}}}}},
          {"times", 1}});
  auto t = Exchange("http://h/callback", "code-1", p);
  ASSERT_TRUE(t.ok()) << t.error().msg;
  EXPECT_EQ(t->AccessToken, "A");
  EXPECT_EQ(t->user.Name, "N");
  auto req = log()[0];
  EXPECT_FALSE(req["headers"].contains("authorization"));
  EXPECT_EQ(req["headers"]["x-device-id"], "dev-1");
  EXPECT_EQ(json::parse(req["body"].get<std::string>()), json({{"grant_type", "authorization_code"},
                                                               {"client_id", "tbg-xljysrq"},
                                                               {"code", "code-1"},
                                                               {"code_verifier", std::string(64, 'v')},
                                                               {"redirect_uri", "http://h/callback"}}));

  script({{"method", "POST"}, {"path", "/api/app/token"}, {"status", 404}, {"times", 1}});
  EXPECT_TRUE(ExchangeTheoState("r", p).failedWith(Kind::ChuaCoMa));
  script(
      {{"method", "POST"}, {"path", "/api/app/token"}, {"status", 200}, {"json", {{"user", nullptr}}}, {"times", 2}});
  EXPECT_EQ(Exchange("r", "c", p).error().msg, "máy chủ không trả access_token");
  EXPECT_EQ(ExchangeTheoState("r", p).error().msg, "phản hồi token không hợp lệ");
  script({{"method", "POST"}, {"path", "/api/app/token"}, {"status", 200}, {"body", "<html>"}, {"times", 1}});
  EXPECT_EQ(Exchange("r", "c", p).error().msg.find("phản hồi token không hợp lệ: "), 0u);
  script({{"method", "POST"}, {"path", "/api/app/token"}, {"status", 500}, {"times", 1}});
  EXPECT_EQ(Exchange("r", "c", p).error().msg, "đổi token thất bại (HTTP 500)");
  script({{"method", "POST"}, {"path", "/api/app/token"}, {"status", 426}, {"body", ""}, {"times", 1}});
  auto up = ExchangeTheoState("r", p);
  EXPECT_TRUE(up.failedWith(Kind::CanCapNhat));
  EXPECT_EQ(up.error().msg, "JUV của bạn đã cũ — cần cập nhật");
  EXPECT_TRUE(CloudGate.CanCapNhat());
}

TEST_F(CloudTest, SettingsCapsAndConflicts) {
  script({{"method", "GET"}, {"path", "/api/app/settings"}, {"body_size", kSettingsMax}, {"times", 1}});
  auto exact = GetSettings("t");
  ASSERT_TRUE(exact.ok()) << exact.error().msg;
  EXPECT_EQ(exact->size(), kSettingsMax);
  script({{"method", "GET"}, {"path", "/api/app/settings"}, {"body_size", kSettingsMax + 1}, {"times", 1}});
  EXPECT_TRUE(GetSettings("t").failedWith(Kind::SettingsQuaLon));
  EXPECT_EQ(log()[0]["headers"]["x-juv-sched-rows"], "1");

  script({{"method", "GET"}, {"path", "/api/app/settings"}, {"json", {{"a", 1}}}, {"times", 1}});
  EXPECT_EQ(GetSettingsV("t")->version, 0);

  control("DELETE", "log");
  script({{"method", "PUT"},
          {"path", "/api/app/settings"},
          {"status", 409},
          {"json", {{"settings", {{"modules", json::object()}, {"updated_at", 9}}}, {"updated_at", 9}}},
          {"times", 1}});
  auto c = PutSettingsV("t", R"({"modules":{}})", 5);
  ASSERT_TRUE(c.failedWith(Kind::XungDotSettings));
  EXPECT_EQ(c.error().version, 9);
  EXPECT_EQ(json::parse(c.error().body)["updated_at"], 9);
  EXPECT_EQ(json::parse(log()[0]["body"].get<std::string>())["base_version"], 5);
  for (const json& bad :
       {json{{"settings", json::object()}, {"updated_at", 9}}, json{{"settings", {{"a", 1}}}, {"updated_at", 0}}}) {
    script({{"method", "PUT"}, {"path", "/api/app/settings"}, {"status", 409}, {"json", bad}, {"times", 1}});
    EXPECT_EQ(PutSettingsV("t", "{}", 0).error().msg, "settings HTTP 409: thân xung đột không đọc được");
  }
  control("DELETE", "log");
  script({{"method", "PUT"}, {"path", "/api/app/settings"}, {"json", {{"updated_at", 10}}}, {"times", 1}});
  EXPECT_EQ(PutSettingsV("t", "{ \"x\" : 1 }", 0)->version, 10);
  EXPECT_EQ(log()[0]["body"], "{ \"x\" : 1 }") << "no base version: the body goes as it is";
}

TEST_F(CloudTest, SafeModeReads) {
  struct Case {
    json answer;
    int status;
    std::string err;
    bool daDat;
  } cases[] = {
      {{{"ok", true}, {"da_dat", false}}, 200, "", false},
      {{{"ok", true}, {"da_dat", true}}, 200, "", true},
      {{{"ok", true}}, 200, "otp/status trả dữ liệu không rõ", false},
      {{{"ok", true}}, 503, "otp/status HTTP 503", false},
  };
  for (const auto& c : cases) {
    script({{"path", "/api/app/safemod/otp/status"}, {"status", c.status}, {"json", c.answer}, {"times", 1}});
    auto r = SafemodOTPDaDat("t");
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().msg;
      EXPECT_EQ(*r, c.daDat);
    } else {
      EXPECT_EQ(r.error().msg, c.err);
    }
  }
  control("DELETE", "log");
  script({{"path", "/api/app/safemod/state"}, {"json", {{"ok", true}, {"safe", true}, {"state", {{"a", 1}}}}}});
  auto st = SafemodState("t", "1 2&3");
  ASSERT_FALSE(st.err) << st.err->msg;
  EXPECT_TRUE(st.tt.Safe);
  EXPECT_EQ(st.tt.State, R"({"a":1})");
  auto l = log();
  EXPECT_EQ(l[0]["query"], "conv=1+2%263");
  EXPECT_FALSE(l[0]["headers"].contains("x-device-id"));
}

TEST_F(CloudTest, CoreStoreThroughTheCloud) {
  CloudCore core;
  EXPECT_EQ(core.ListProjects().error().msg, "cần đăng nhập");
  EXPECT_EQ(core.callRawBytes("GET", "/api/app/x", std::nullopt).err->msg, "cần đăng nhập");
  EXPECT_TRUE(log().empty());

  signIn();
  SetProjectDir([](const std::string& name, int64_t id) { return "/base/" + name + "___" + std::to_string(id); });
  auto p = core.CreateProject("Dự án", "  ");
  ASSERT_TRUE(p.ok()) << p.error().msg;
  EXPECT_EQ(p->Cwd, "/base/Dự án___" + std::to_string(p->ID));
  EXPECT_EQ(p->Created, "1700000001");
  ASSERT_TRUE(core.UpdateProject(p->ID, "Mới", "/w").ok());
  EXPECT_EQ(core.GetProject(p->ID)->Name, "Mới");
  EXPECT_TRUE(core.ListConversations(p->ID)->empty());

  auto c1 = core.CreateConversation(p->ID, "codex", "một");
  auto c2 = core.CreateConversation(p->ID, "claude", "hai");
  ASSERT_TRUE(c1.ok() && c2.ok());
  ASSERT_TRUE(core.RenameConversation(c1->ID, "một!").ok());
  ASSERT_TRUE(core.SetSessionID(c1->ID, "sess").ok());
  ASSERT_TRUE(core.SetSessionCwd(c1->ID, " /x ").ok());
  ASSERT_TRUE(core.SetModelTier(c1->ID, "cao").ok());
  ASSERT_TRUE(core.ReorderConversations({c2->ID, c1->ID}).ok());
  auto list = core.ListConversations(p->ID);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, c2->ID);
  auto got = core.GetConversation(c1->ID);
  EXPECT_EQ(got->Title, "một!");
  EXPECT_EQ(got->SessionID, "sess");
  EXPECT_EQ(got->SessionCwd, " /x ");
  EXPECT_EQ(got->ModelTier, "cao");
  ASSERT_TRUE(core.DeleteConversation(c1->ID).ok());
  auto gone = core.GetConversation(c1->ID);
  EXPECT_TRUE(gone.failedWith(Kind::NotFound));
  EXPECT_EQ(gone.error().msg, "không tìm thấy");
  ASSERT_TRUE(core.DeleteProject(p->ID).ok());
  EXPECT_TRUE(core.ListProjects()->empty());

  control("DELETE", "log");
  ASSERT_TRUE(core.ReorderConversations({}).ok());
  EXPECT_EQ(log()[0]["body"], R"({"ids":null})");
}

TEST_F(CloudTest, CallStatusesAndTheRefusalHook) {
  signIn();
  CloudCore core;
  std::vector<std::string> refused;
  SetKhiTokenBiTuChoi([&](const std::string& s) { refused.push_back(s); });
  script({{"path", "/api/app/e1"}, {"status", 500}, {"json", {{"error", "hỏng rồi"}}}});
  script({{"path", "/api/app/e2"}, {"status", 500}, {"body", ""}});
  script({{"path", "/api/app/deny"}, {"status", 401}, {"json", {{"error", "token sai"}}}});
  EXPECT_EQ(core.call("GET", "/api/app/e1", std::nullopt).error().msg, "hỏng rồi");
  EXPECT_EQ(core.call("GET", "/api/app/e2", std::nullopt).error().msg, "cloud HTTP 500");
  EXPECT_EQ(core.call("GET", "/api/app/deny?x=1", std::nullopt).error().msg, "token sai");
  auto raw = core.callRawBytes("POST", "api/app/deny", std::string("{}"));
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.status, 401);
  EXPECT_EQ(refused, (std::vector<std::string>{"GET /api/app/deny?x=1", "POST api/app/deny"}));
}

TEST_F(CloudTest, DeviceAndContentTypeOfRawCalls) {
  signIn();
  CloudCore core;
  (void)core.callRawBytesDev("POST", "/api/app/up", "Multipart/Form-Data; boundary=zz", "other", std::string("b"));
  (void)core.callRawBytesDev("POST", "/api/app/up", "text/plain", "other", std::string("b"));
  (void)core.callRawBytesH("PUT", "/api/app/up", {{"Authorization", "Bearer x"}, {"X-Device-Id", "y"}},
                           std::string(""));
  auto l = log();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["headers"]["content-type"], "Multipart/Form-Data; boundary=zz");
  EXPECT_EQ(l[0]["headers"]["x-device-id"], "dev-1");
  EXPECT_EQ(l[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(l[1]["headers"]["x-device-id"], "other");
  EXPECT_EQ(l[2]["headers"]["authorization"], "Bearer x");
  EXPECT_EQ(l[2]["headers"]["x-device-id"], "dev-1");
  EXPECT_EQ(l[2]["headers"]["content-type"], "application/json") << "an empty body is still a body";
}

}  // namespace
}  // namespace juv::auth
