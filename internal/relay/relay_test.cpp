// The relay against the local cloud's real tunnel end on 127.0.0.1: one
// cloud for the whole program (the cloud base URL is read once), a small
// local server standing in for the host's own, and a relay per test.
#include "internal/relay/relay.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "cloud/service.h"
#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/config/config.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/server.h"

namespace juv::relay {
namespace {

using json = nlohmann::json;

bool eventually(const std::function<bool()>& f, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

struct Served {
  httpd::Mux mux;
  std::unique_ptr<httpd::HttpServer> http;
  std::shared_ptr<httpd::Listener> l;
  std::thread th;
  void start(httpd::Handler h) {
    l = *httpd::Listen("127.0.0.1", 0);
    http = std::make_unique<httpd::HttpServer>(std::move(h));
    th = std::thread([this] { (void)http->Serve(l); });
  }
  void stop() {
    if (http) http->Shutdown(std::chrono::seconds(1));
    if (th.joinable()) th.join();
  }
};

class World : public ::testing::Environment {
 public:
  static inline std::string home, token;
  static inline std::unique_ptr<cloud::Service> svc;
  static inline Served cloud, local;

  void SetUp() override {
    char tmpl[] = "/tmp/relay-test-XXXXXX";
    home = mkdtemp(tmpl);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    auto s = cloud::Service::Open(home + "/cloud.db");
    ASSERT_TRUE(s.ok());
    svc = std::move(*s);
    svc->Register(cloud.mux);
    cloud.start(cloud::Service::Guard(cloud.mux));
    setenv("JUV_SERVER_URL", ("http://127.0.0.1:" + std::to_string(cloud.l->Port())).c_str(), 1);
    ASSERT_EQ(auth::BaseURL(), "http://127.0.0.1:" + std::to_string(cloud.l->Port()));
    auth::SetDeviceID(config::DeviceID());  // as the host's start does

    // A login the cloud knows.
    const std::string verifier(64, 'v');
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
    const std::string redirect = "http://127.0.0.1:8765/callback";
    auto code = svc->IssueCode({redirect, "st", auth::base64URL(std::string(reinterpret_cast<char*>(d), sizeof d))});
    ASSERT_TRUE(code.ok());
    auto a = svc->Token(json{
        {"grant_type", "authorization_code"},
        {"client_id", "tbg-xljysrq"},
        {"redirect_uri", redirect},
        {"code", *code},
        {"code_verifier",
         verifier}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    token = json::parse(a.body)["access_token"];

    local.mux.Handle("GET /api/ping", [](httpd::ResponseWriter& w, httpd::Request&) {
      w.header().Set("Content-Type", "application/json");
      w.Write(R"({"juv":true})");
    });
    local.mux.Handle("POST /echo", [](httpd::ResponseWriter& w, httpd::Request& r) {
      auto b = r.ReadAll(64u << 20);
      w.Write("n=" + std::to_string(b.ok() ? b->size() : 0));
    });
    local.start([](httpd::ResponseWriter& w, httpd::Request& r) { World::local.mux.Serve(w, r); });
  }
  void TearDown() override {
    cloud.stop();
    local.stop();
    svc.reset();
    std::filesystem::remove_all(home);
  }
};
const auto* world = ::testing::AddGlobalTestEnvironment(new World);

void login(const std::string& id, const std::string& name) {
  auth::Token t;
  t.AccessToken = World::token;
  t.user.ID = id;
  t.user.Name = name;
  ASSERT_TRUE(auth::SaveToken(t).ok());
}

std::string localURL() { return "http://127.0.0.1:" + std::to_string(World::local.l->Port()); }
std::string stateFile() { return World::home + "/.config/juv/remote-relay.on"; }

// The cloud's view of this device's tunnel ({} before the first dial).
json seen() {
  auth::OutRequest req;
  req.url = auth::BaseURL() + "/__fake/tunnels";
  auto a = auth::sendOnce(req, std::chrono::seconds(10), 1 << 20);
  if (!a.ok()) return json::object();
  auto j = json::parse(a->body, nullptr, false);
  return j.is_object() && j.contains(config::DeviceID()) ? j[config::DeviceID()] : json::object();
}

std::string forward(const std::string& raw) {
  auth::OutRequest req;
  req.method = "POST";
  req.url = auth::BaseURL() + "/__fake/tunnel/" + config::DeviceID();
  req.body = raw;
  auto a = auth::sendOnce(req, std::chrono::seconds(60), 64u << 20);
  if (!a.ok()) return "no answer: " + a.error().msg;
  if (a->status != 200) return "cloud " + std::to_string(a->status) + ": " + a->body;
  return a->body;
}

void cloudPost(const std::string& path, const std::string& body) {
  auth::OutRequest req;
  req.method = "POST";
  req.url = auth::BaseURL() + path;
  req.body = body;
  ASSERT_TRUE(auth::sendOnce(req, std::chrono::seconds(10), 1 << 20).ok());
}

// A relay of its own per test, stopped (and joined) at the end.
struct RelayTest : ::testing::Test {
  Service r;
  void SetUp() override {
    login("u1", "Chu");
    Settings s;
    s.pause = std::chrono::hours(1);  // a test that reconnects shows it did not wait
    r.SetSettings(s);
  }
  void TearDown() override { r.Shutdown(); }
  int dials() { return seen().value("dials", 0); }
  // Connected, and the cloud holds the new tunnel (it may register it just
  // after the upgrade answer the relay saw).
  bool upAfter(int before) {
    json s = seen();
    return r.Status().connected && s.value("dials", 0) > before && s.value("open", false);
  }
  bool connectedAs(const std::string& id) {
    auto t = r.Status();
    return t.connected && t.coTaiKhoan && t.accountID == id;
  }
};

TEST_F(RelayTest, DialCarriesTheKeysInOrderWithTheLoginAndServesForwardedRequests) {
  const int before = dials();
  auto st = r.Start(localURL(), "");
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_TRUE(st->running);
  EXPECT_EQ(st->url, auth::BaseURL() + "/connect");
  ASSERT_TRUE(eventually([&] { return connectedAs("u1") && upAfter(before); }));
  auto t = r.Status();
  EXPECT_EQ(t.accountName, "Chu");
  EXPECT_EQ(trangThaiJSON(t), R"({"running":true,"connected":true,"url":")" + auth::BaseURL() +
                                  R"(/connect","support_url":"","error":"","account":{"id":"u1","name":"Chu"}})");
  json s = seen();
  const std::string q = s["query"];
  EXPECT_TRUE(std::regex_match(q, std::regex("^device=[^&]+&name=[^&]*&khoa=[0-9a-f]{48}$"))) << q;
  EXPECT_EQ(s["khoa"], KhoaTunnel());
  EXPECT_EQ(s["authorization"], "Bearer " + World::token);
  EXPECT_EQ(s["x_device_id"], config::DeviceID());

  // Raw HTTP on a stream reaches the local server and comes back whole.
  std::string a = forward("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  EXPECT_NE(a.find(R"("juv":true)"), std::string::npos) << a;

  std::vector<std::thread> many;
  std::atomic<int> good{0};
  for (int i = 0; i < 50; ++i)
    many.emplace_back([&] {
      std::string b = forward("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      if (b.rfind("HTTP/1.1 200", 0) == 0 && b.find(R"("juv":true)") != std::string::npos) ++good;
    });
  for (auto& m : many) m.join();
  EXPECT_EQ(good.load(), 50);

  const std::string big(3u << 20, 'z');
  std::string e = forward("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: " +
                          std::to_string(big.size()) + "\r\n\r\n" + big);
  EXPECT_NE(e.find("n=" + std::to_string(big.size())), std::string::npos) << e.substr(0, 200);
}

TEST_F(RelayTest, LogoutWaitsForALoginAndANewAccountDialsAtOnce) {
  Settings s;
  s.pause = std::chrono::hours(1);
  s.nhipCanh = std::chrono::milliseconds(200);
  r.SetSettings(s);
  ASSERT_TRUE(r.Start(localURL(), "").ok());
  ASSERT_TRUE(eventually([&] { return connectedAs("u1"); }));

  ASSERT_TRUE(std::filesystem::remove(World::home + "/.config/juv/token.json"));
  ASSERT_TRUE(eventually([&] {
    auto t = r.Status();
    return !t.connected && t.error == kErrChuaDangNhap;
  }));
  EXPECT_TRUE(eventually([] { return !seen().value("open", true); })) << "the session was closed";

  const int before = dials();
  login("u2", "Hai");
  r.baoDoi();
  ASSERT_TRUE(eventually([&] { return connectedAs("u2"); })) << r.Status().error;
  EXPECT_TRUE(eventually([&] { return dials() > before; })) << "no new dial";
  EXPECT_TRUE(r.Status().running);
}

TEST_F(RelayTest, ServerMustBeTheCloudsOrAllowedAndARefusedStartChangesNothing) {
  { std::ofstream(stateFile()) << "keep"; }
  const int before = dials();
  auto st = r.Start(localURL(), "http://evil.test");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "server \"evil.test\" không được phép (chỉ BaseURL / JUV_RELAY_SERVER_ALLOW)");
  EXPECT_FALSE(r.Status().running);
  std::ifstream in(stateFile());
  std::string kept((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(kept, "keep");

  struct Case {
    const char* server;
    const char* err;  // "" when allowed
  };
  setenv("JUV_RELAY_SERVER_ALLOW", " x.y , http://localhost:7001 ", 1);
  const Case cases[] = {
      {"http://localhost:7001", ""},
      {"https://X.Y/", ""},
      {" http://localhost:7002", "server \"localhost:7002\" không được phép (chỉ BaseURL / JUV_RELAY_SERVER_ALLOW)"},
      {"evil.test", "server không hợp lệ"},
      {"", "server không hợp lệ"},
  };
  for (const auto& c : cases) {
    Status s = serverChoPhep(c.server);
    EXPECT_EQ(s.ok() ? "" : s.error().msg, c.err) << c.server;
  }
  EXPECT_TRUE(serverChoPhep(auth::BaseURL() + "/x").ok());
  unsetenv("JUV_RELAY_SERVER_ALLOW");
  EXPECT_EQ(dials(), before) << "a refused start never dials";
}

TEST_F(RelayTest, RefusedTunnelIsMaskedAndFeedsTheUpdateGate) {
  cloudPost("/__fake/tunnel-refuse", json{{"status", 403}, {"body", R"({"code":"chan_may_cu","error":"cũ"})"}}.dump());
  ASSERT_TRUE(r.Start(localURL(), "").ok());
  ASSERT_TRUE(eventually([&] { return !r.Status().error.empty(); }));
  const std::string e = r.Status().error;
  EXPECT_EQ(e.rfind("dial WS:", 0), 0u) << e;
  EXPECT_EQ(e.find("khoa="), std::string::npos) << e;
  EXPECT_NE(e.find("?…"), std::string::npos) << e;
  auto refused = auth::CloudGate.Chan("GET", "/api/app/x");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->msg, "bản JUV đã cũ — cần cập nhật");
  r.Shutdown();
  cloudPost("/__fake/tunnel-refuse", "{}");
  auth::CloudGate.XoaCanCapNhat();
}

TEST_F(RelayTest, StopRemovesTheOnStateFileAndResumeFollowsIt) {
  ASSERT_TRUE(r.Start(localURL(), "").ok());
  {
    std::ifstream in(stateFile());
    std::string got((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(got, localURL());
  }
  EXPECT_EQ(std::filesystem::status(stateFile()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto t = r.Stop();
  EXPECT_FALSE(t.running);
  EXPECT_FALSE(std::filesystem::exists(stateFile()));

  Service again;
  again.Resume();
  EXPECT_FALSE(again.Status().running) << "no file: no start";
  { std::ofstream(stateFile()) << localURL(); }
  again.Resume();
  EXPECT_TRUE(again.Status().running);
  EXPECT_TRUE(eventually([&] { return again.Status().connected; }));
  again.ClearResume();
  EXPECT_FALSE(std::filesystem::exists(stateFile()));
  again.Shutdown();
}

TEST_F(RelayTest, SupportLinkAsksTheCloudForThisDevice) {
  auto l = r.SupportLinkBaoLoi();
  ASSERT_TRUE(l.ok()) << l.error().msg;
  EXPECT_NE(l->supportURL.find("device=" + config::DeviceID()), std::string::npos) << l->supportURL;
  EXPECT_NE(l->supportURL.find("muc_dich=baoloi"), std::string::npos) << l->supportURL;
}

TEST(RelayText, QueriesAreMaskedAndAddressesAlwaysLoopback) {
  EXPECT_EQ(boQuery(R"(dial ws://h/api/app/tunnel?device=a&khoa=b: "x?y" 'z?w' end?)"),
            R"(dial ws://h/api/app/tunnel?… "x?…" 'z?…' end?…)");
  EXPECT_EQ(toWS("https://a.b//"), "wss://a.b");
  EXPECT_EQ(toWS("http://a.b"), "ws://a.b");
  EXPECT_EQ(toWS("ftp://a"), "ftp://a");
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "127.0.0.1:8765"},
      {"http://example.com", "127.0.0.1:80"},
      {"https://h", "127.0.0.1:443"},
      {"http://other.host:9000/x", "127.0.0.1:9000"},
      {"http://h:abc", "!port không hợp lệ"},
  };
  for (const auto& c : cases) {
    auto r = diaChiNoi(c.in);
    EXPECT_EQ(r.ok() ? *r : "!" + r.error().msg, c.want) << c.in;
  }
  EXPECT_EQ(khoaTK("u1", "t"), "u1");
  EXPECT_EQ(khoaTK("", "abc"), "tok:ba7816bf");
  EXPECT_TRUE(std::regex_match(KhoaTunnel(), std::regex("^[0-9a-f]{48}$")));
}

TEST_F(RelayTest, HostURLOverridesTheLocalURLExceptInTheFile) {
  r.SetHostURL(localURL());
  const int before = dials();
  ASSERT_TRUE(r.Start("http://127.0.0.1:1", "").ok());
  ASSERT_TRUE(eventually([&] { return upAfter(before); }));
  const std::string a = forward("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.rfind("HTTP/1.1 200", 0), 0u) << a;
  std::ifstream in(stateFile());
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "http://127.0.0.1:1");
}

}  // namespace
}  // namespace juv::relay
