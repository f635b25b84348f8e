// The server's cloud flows against the fake cloud: the heartbeat beat, the
// confirmation of refusals and its coalescing, and the settings edits.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/server/core/events.h"
#include "internal/server/features/signin/signin.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

using auth::fakecloud::control;
using auth::fakecloud::log;
using auth::fakecloud::script;
using nlohmann::json;

// A tab that keeps what the hub writes to it.
class RecordingWS : public httpd::WebSocket {
 public:
  explicit RecordingWS(std::shared_ptr<std::vector<std::string>> got, std::shared_ptr<std::mutex> mu)
      : got_(std::move(got)), mu_(std::move(mu)) {}
  Status WriteText(std::string_view d) override {
    std::lock_guard<std::mutex> l(*mu_);
    got_->emplace_back(d);
    return Status::Ok();
  }
  Status WriteBinary(std::string_view) override { return Status::Ok(); }
  // Kept like a write; nothing here waits for done.
  Status Post(bool binary, std::shared_ptr<const std::string> d, std::function<void(Status)>) override {
    return binary ? WriteBinary(*d) : WriteText(*d);
  }
  Result<httpd::WSMessage> Read() override { return Err("closed"); }
  void Close(int, std::string_view) override {}
  void SetReadLimit(size_t) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  int CloseCode() const override { return 0; }
  std::string Subprotocol() const override { return ""; }

 private:
  std::shared_ptr<std::vector<std::string>> got_;
  std::shared_ptr<std::mutex> mu_;
};

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    auth::CloudGate.XoaCanCapNhat();
    (void)auth::ClearToken("test");
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
    srv->services().events->registerConn(std::make_shared<EventsConn>(std::make_unique<RecordingWS>(events, eventsMu)));
  }
  void TearDown() override {
    srv.reset();
    auth::CloudGate.XoaCanCapNhat();
  }
  Signin& signin() { return srv->feature<Signin>(); }
  static void signIn(const std::string& access) {
    ASSERT_TRUE(auth::SaveToken(auth::Token{access, "", auth::User{"u", "n", "", {}, ""}}).ok());
  }
  std::vector<json> eventsOf(const std::string& type) {
    std::vector<json> out;
    std::lock_guard<std::mutex> l(*eventsMu);
    for (const auto& e : *events)
      if (auto j = json::parse(e); j["type"] == type) out.push_back(j);
    return out;
  }
  size_t meCalls() {
    size_t n = 0;
    for (const auto& e : log())
      if (e["path"] == "/api/app/me") ++n;
    return n;
  }
  std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> eventsMu = std::make_shared<std::mutex>();
  std::unique_ptr<Server> srv;
};

TEST_F(FlowTest, HeartbeatBeat) {
  signIn("old");
  script({{"method", "GET"}, {"path", "/api/app/me"}, {"times", 1}, {"json", {{"access_token", "new"}}}});
  signin().nhipTimMot();
  EXPECT_EQ(auth::LoadToken()->AccessToken, "new");

  script({{"method", "GET"}, {"path", "/api/app/me"}, {"status", 401}});
  auth::CloudGate.DatCanCapNhat({"1", "2", "", "can_cap_nhat"});
  signin().nhipTimMot();
  EXPECT_TRUE(auth::LoadToken().ok()) << "a pending update notice keeps the login";

  auth::CloudGate.XoaCanCapNhat();
  signin().nhipTimMot();
  EXPECT_TRUE(auth::LoadToken().failedWith(auth::Kind::NoToken));
  for (int i = 0; i < 100 && eventsOf("auth:revoked").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto revoked = eventsOf("auth:revoked");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0]["ly_do"], "phiên bị thu hồi");
}

TEST_F(FlowTest, ConfirmationKeepsTheLoginWhenMeDoesNotAnswer) {
  signIn("t");
  script({{"method", "GET"}, {"path", "/api/app/me"}, {"status", 503}});
  ::testing::internal::CaptureStderr();
  signin().xacNhanTuChoi("GET /api/app/x");
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[auth] GET /api/app/x bị 401 nhưng /me không trả lời (<nil>, 503) — giữ phiên"),
            std::string::npos)
      << err;
  EXPECT_TRUE(auth::LoadToken().ok());
}

TEST_F(FlowTest, RefusalsDuringAConfirmationAddExactlyOneMore) {
  signIn("t");
  signin().tuChoiCuaSo = std::chrono::milliseconds(300);
  script({{"method", "GET"}, {"path", "/api/app/me"}, {"json", {{"roles", json::array()}}}});
  signin().baoTuChoi("GET /a");
  for (int i = 0; i < 200 && meCalls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(meCalls(), 1u);
  for (int i = 0; i < 50; ++i) signin().baoTuChoi("GET /b");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(meCalls(), 2u);
}

TEST_F(FlowTest, SettingsEditsRetryOnConflicts) {
  signIn("t");
  script({{"method", "GET"},
          {"path", "/api/app/settings"},
          {"json", {{"modules", {{"x", 1}}}, {"updated_at", 4}, {"keep", true}}}});
  script({{"method", "PUT"},
          {"path", "/api/app/settings"},
          {"status", 409},
          {"times", 3},
          {"json", {{"settings", {{"modules", json::object()}, {"updated_at", 7}}}, {"updated_at", 7}}}});
  int runs = 0;
  auto st = srv->services().settingsSuaTho([&](std::map<std::string, json>&) -> auth::TrangThai {
    ++runs;
    return auth::OkTT();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "cấu hình bị ghi chen liên tục sau 3 lần thử — thử lại sau");
  EXPECT_EQ(runs, 3);
  auto puts = log();
  std::vector<json> bodies;
  for (const auto& e : puts)
    if (e["method"] == "PUT") bodies.push_back(json::parse(e["body"].get<std::string>()));
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0]["base_version"], 4);
  EXPECT_EQ(bodies[1]["base_version"], 7) << "the next try starts from the conflict's document";

  control("DELETE", "log");
  script({{"method", "PUT"}, {"path", "/api/app/settings"}, {"json", {{"updated_at", 8}}}});
  ASSERT_TRUE(srv->services()
                  .settingsSuaModule("y",
                                     [](const std::optional<json>& cur) {
                                       EXPECT_FALSE(cur.has_value());
                                       return auth::KetQua<std::optional<json>>(std::optional<json>());
                                     })
                  .ok());
  auto l = log();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[1]["body"], R"({"base_version":4,"keep":true,"modules":{"x":1}})");
}

TEST_F(FlowTest, AnUnreadableConflictStopsTheEdit) {
  signIn("t");
  script({{"method", "GET"}, {"path", "/api/app/settings"}, {"json", {{"updated_at", 2}}}});
  script({{"method", "PUT"},
          {"path", "/api/app/settings"},
          {"status", 409},
          {"json", {{"settings", json::object()}, {"updated_at", 3}}}});
  int runs = 0;
  auto st = srv->services().suaSettingsRoot([&](json&) -> auth::TrangThai {
    ++runs;
    return auth::OkTT();
  });
  EXPECT_EQ(st.error().msg, "settings HTTP 409: thân xung đột không đọc được");
  EXPECT_EQ(runs, 1);
  (void)auth::ClearToken("test");
  EXPECT_EQ(srv->services().settingsSuaTho([](auto&) { return auth::OkTT(); }).error().msg, "chưa đăng nhập");
}

}  // namespace
}  // namespace juv::server
