// Pure parts of the cloud-facing handlers: the proxy's path rules and
// answer types, the login helpers, the events hub's queue and pty.sync.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/httpd/recorder.h"
#include "internal/server/core/events.h"
#include "internal/server/features/cloudproxy/cloud_proxy.h"
#include "internal/server/features/signin/signin.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

using Kind = decltype(DuongCloud::kind);

TEST(CloudProxyPath, NormalisedAndConfinedUnderTheAppAPI) {
  struct Case {
    std::string raw;
    Kind kind;
    std::string upstream;
  } cases[] = {
      {"me", DuongCloud::Ok, "/api/app/me"},
      {"qox/cho/ds", DuongCloud::Ok, "/api/app/qox/cho/ds"},
      {"a/b/", DuongCloud::Ok, "/api/app/a/b/"},
      {"t%C3%AAn%20x", DuongCloud::Ok, "/api/app/t%C3%AAn%20x"},
      {"%20me%20", DuongCloud::Ok, "/api/app/me"},
      {"a%3Fb", DuongCloud::Ok, "/api/app/a%3Fb"},
      {"", DuongCloud::Empty, ""},
      {"%20%20", DuongCloud::Empty, ""},
      {"..", DuongCloud::Bad, ""},
      {"a/../../api/lenh", DuongCloud::Bad, ""},
      {"a/%2e%2e/b", DuongCloud::Bad, ""},
      {"./a", DuongCloud::Bad, ""},
      {"a//b", DuongCloud::Bad, ""},
      {"/a", DuongCloud::Bad, ""},
      {"a%2Fb", DuongCloud::Bad, ""},
      {"a%2fb", DuongCloud::Bad, ""},
      {"a%5Cb", DuongCloud::Bad, ""},
      {"a\\b", DuongCloud::Bad, ""},
      {"a%zz", DuongCloud::Bad, ""},
  };
  for (const auto& c : cases) {
    DuongCloud d = duongCloudSach(c.raw);
    EXPECT_EQ(d.kind, c.kind) << c.raw;
    if (c.kind == DuongCloud::Ok) {
      EXPECT_EQ(d.upstream, c.upstream) << c.raw;
    }
  }
}

TEST(CloudProxyPath, BookingPaths) {
  for (const char* ok : {"me", "slots", "mine", "reservations", "reservations/12", "admin/grants", "admin/slots",
                         "admin/slots/open", "admin/slots/7", "admin/slots/7/confirm", "admin/slots/7/close"})
    EXPECT_TRUE(duongBookingHopLe(ok)) << ok;
  for (const char* bad : {"", "reservations/", "admin/slots/12/open", "reservations/1/x", "me/", "../me", "slotsx"})
    EXPECT_FALSE(duongBookingHopLe(bad)) << bad;
}

TEST(CloudProxyPath, PublicAssetTypes) {
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"host/v/pub/juv-video-player.js", 200, "text/javascript; charset=utf-8"},
      {"host/v/pub/juv-video-player.js?x", 0, "text/javascript; charset=utf-8"},
      {"host/v/pub/juv-video-player.js", 404, ""},
      {"host/v/pub/juv-video-player.jsx", 200, ""},
      {"host/v/pub/view/a/B.PNG", 200, "image/png"},
      {"host/v/pub/view/a.d/noext", 200, ""},
      {"host/v/app/xplayer", 200, "text/html; charset=utf-8"},
      {"host/v/app/xplayer/", 200, "text/html; charset=utf-8"},
      {"host/v/app/xplayerx", 200, "text/html; charset=utf-8"},
      {"host/v/app/xplayer/core.wasm", 200, "application/wasm"},
      {"host/v/app/xplayer/a.css", 200, "text/css; charset=utf-8"},
      {"host/v/app/xplayer/a.zzqq", 200, "application/octet-stream"},
      {"other/v/app/xplayer", 200, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypePubView(c.path, c.status), c.type) << c.path;
}

TEST(CloudProxyPath, TargetDevice) {
  auto r = httpd::NewRequest("POST", "/api/cloud/juvcode/x");
  struct Case {
    std::string path, header, want;
  } cases[] = {
      {"juvcode/x", " pc-2.lan:a_b ", "pc-2.lan:a_b"},
      {"juvcode", "pc", "pc"},
      {"juvcod", "pc", ""},
      {"other", "pc", ""},
      {"juvcode/x", std::string(65, 'a'), ""},
      {"juvcode/x", std::string(64, 'a'), std::string(64, 'a')},
      {"juvcode/x", "a b", ""},
      {"juvcode/x", "a/b", ""},
  };
  for (const auto& c : cases) {
    r.header.Set("X-JUV-Target-Device", c.header);
    EXPECT_EQ(deviceDichCloud(r, c.path), c.want) << c.path << " " << c.header;
  }
}

TEST(LoginHelpers, RedirectAddress) {
  auto r = httpd::NewRequest("POST", "/api/login");
  r.host = "192.168.1.5:8765";
  r.header.Set("X-Forwarded-Proto", " HTTPS ");
  EXPECT_EQ(duongQuayVe(r), "https://192.168.1.5:8765/callback");
  r.header.Set("X-Forwarded-Proto", "ftp");
  EXPECT_EQ(duongQuayVe(r), "http://192.168.1.5:8765/callback");
}

TEST(LoginHelpers, MeReplyIntoToken) {
  auth::Token t{"old", "", auth::User{"u", "n", "", {"admin"}, "av"}};
  applyMeToToken(t, R"({"avatar":""})");
  EXPECT_TRUE(t.user.Roles.empty()) << "no roles: the stored roles are emptied";
  EXPECT_EQ(t.user.Avatar, "av");
  applyMeToToken(t, R"({"access_token":"new","roles":["x"],"avatar":"b"})");
  EXPECT_EQ(t.AccessToken, "new");
  EXPECT_EQ(t.user.Roles, std::vector<std::string>{"x"});
  EXPECT_EQ(t.user.Avatar, "b");
  applyMeToToken(t, "not json");
  applyMeToToken(t, R"({"roles":"admin"})");
  EXPECT_EQ(t.user.Roles, std::vector<std::string>{"x"});
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-srvcloud-test-XXXXXX";
    home = mkdtemp(tmpl);
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
  }
  void TearDown() override {
    srv.reset();
    setenv("HOME", oldHome.c_str(), 1);
    std::filesystem::remove_all(home);
  }
  std::string home, oldHome;
  std::unique_ptr<Server> srv;
};

TEST_F(ServerTest, UIOnlyRoutesAndProofs) {
  auto r = httpd::NewRequest("POST", "/api/cloud/qox/cho/duyet");
  EXPECT_TRUE(srv->feature<CloudProxy>().qoxChiGiaoDien(r, "qox/cho/duyet"));
  EXPECT_FALSE(srv->services().nguoiGoiCoChungMinh(r));
  r.header.Set("X-JUV-Caller", srv->services().uiNonce);
  EXPECT_FALSE(srv->feature<CloudProxy>().qoxChiGiaoDien(r, "qox/cho/duyet"));
  EXPECT_TRUE(srv->services().nguoiGoiCoChungMinh(r));
  auto g = httpd::NewRequest("GET", "/api/cloud/qox/cho/ds");
  EXPECT_FALSE(srv->feature<CloudProxy>().qoxChiGiaoDien(g, "qox/cho/ds"));
  srv->services().laAgentCoKhoa = [](const Request& q) { return q.header.Get("X-JUV-Conv-Key") == "k"; };
  g.header.Set("X-JUV-Conv-Key", "k");
  EXPECT_TRUE(srv->services().nguoiGoiCoChungMinh(g));

  auto ws = httpd::NewRequest("GET", "/ws/events");
  ws.header.Set("Sec-WebSocket-Protocol", "chat, juv-nonce." + srv->services().uiNonce);
  EXPECT_TRUE(srv->services().wsLaGiaoDien(ws));
  ws.header.Set("Sec-WebSocket-Protocol", "juv-nonce." + std::string(32, '0'));
  EXPECT_FALSE(srv->services().wsLaGiaoDien(ws));
}

TEST_F(ServerTest, UnprovenCallersGetNoCloudCall) {
  // Signed in, so that only the caller proof stands between them and the cloud.
  ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
  for (auto [method, path] :
       {std::pair{"GET", "/api/cloud/me"}, std::pair{"PUT", "/api/settings"}, std::pair{"GET", "/api/settings"},
        std::pair{"POST", "/api/booking/me"}, std::pair{"POST", "/api/sandbox-login"}, std::pair{"POST", "/api/login"},
        std::pair{"POST", "/api/debug-upload"}}) {
    httpd::Recorder w;
    auto r = httpd::NewRequest(method, path);
    r.host = "127.0.0.1:8765";
    r.remoteAddr = "127.0.0.1:4000";
    srv->mux().Serve(w, r);
    EXPECT_EQ(w.code(), 403) << method << " " << path;
    EXPECT_NE(w.body.find("nguồn gọi không được phép"), std::string::npos) << w.body;
  }
}

// A store that knows two conversations in one project and fails the rest.
class FakeStore : public auth::CloudCore {
 public:
  std::atomic<int> projectReads{0};
  auth::KetQua<auth::Conversation> GetConversation(int64_t id) override {
    if (id != 1 && id != 2) return auth::ErrNotFound();
    auth::Conversation c;
    c.ID = id;
    c.ProjectID = 9;
    c.Title = id == 1 ? "b" : "a";
    return c;
  }
  auth::KetQua<auth::Project> GetProject(int64_t) override {
    ++projectReads;
    return auth::ErrNotFound();
  }
};

TEST_F(ServerTest, PtySyncLists) {
  auto j = srv->services().ptySyncPayload();
  EXPECT_EQ(j.dump(),
            R"({"type":"pty.sync","pty_running":[],"pty_idle":[],"pty_running_details":[],"conversations":[]})");
  auto store = std::make_unique<FakeStore>();
  FakeStore* fs = store.get();
  srv->services().core = std::move(store);
  srv->services().sessionRunningIDs = [] { return std::vector<std::string>{"1", "agent-x", "2", "3"}; };
  j = srv->services().ptySyncPayload();
  EXPECT_EQ(j["pty_running"].dump(), R"(["1","2","3"])");
  ASSERT_EQ(j["pty_running_details"].size(), 2u);
  EXPECT_EQ(j["pty_running_details"][0]["title"], "a");
  EXPECT_EQ(j["pty_running_details"][0]["project_name"], "");
  EXPECT_EQ(j["pty_running_details"][0]["stalled"], false);
  EXPECT_EQ(j["conversations"], j["pty_running_details"]);
  EXPECT_EQ(fs->projectReads.load(), 1) << "each project is read once per message";
}

TEST(EventsHubTest, The65thSendWaitsForTheLoop) {
  EventsHub hub;
  for (int i = 0; i < 64; ++i) hub.send(nlohmann::json{{"type", "x"}, {"i", i}});
  std::atomic<bool> sent{false};
  std::thread t([&] {
    hub.send(nlohmann::json{{"type", "x"}, {"i", 64}});
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(hub.queued(), 64u);
  std::thread loop([&] { hub.run(); });
  for (int i = 0; i < 200 && !sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(sent.load());
  hub.stop();
  loop.join();
  t.join();
  EXPECT_EQ(hub.count(), 0u);
}

}  // namespace
}  // namespace juv::server
