#include "internal/server/server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace juv::server {
namespace {

namespace fs = std::filesystem;

class Recorder : public ResponseWriter {
 public:
  httpd::Header& header() override { return h; }
  void WriteHeader(int s) override {
    if (!status) status = s;
  }
  size_t Write(std::string_view d) override {
    if (!status) status = 200;
    body.append(d);
    return d.size();
  }
  bool Flush() override { return true; }
  int Status() const override { return status; }
  httpd::Header h;
  int status = 0;
  std::string body;
};

Request get(const std::string& target) {
  Request r;
  r.method = "GET";
  r.target = target;
  auto q = target.find('?');
  r.rawPath = r.path = target.substr(0, q);
  if (q != std::string::npos) r.rawQuery = target.substr(q + 1);
  r.remoteAddr = "127.0.0.1:5000";
  r.host = "127.0.0.1:8765";
  return r;
}

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-server-test-XXXXXX";
    home = mkdtemp(tmpl);
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  std::string nonceFile() { return home + "/.config/juv/ui_nonce"; }
  std::string home, oldHome;
};

using Nonce = HomeTest;

TEST_F(Nonce, MadeOnceKeptAndRepaired) {
  std::string n = newUINonce();
  ASSERT_EQ(n.size(), 32u);
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(nonceFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((home + "/.config/juv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(newUINonce(), n);

  std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  std::ofstream(nonceFile()) << upper << "\n";
  EXPECT_EQ(newUINonce(), upper);

  for (std::string bad : {std::string(31, 'a'), std::string(31, 'a') + "g"}) {
    std::ofstream(nonceFile()) << bad;
    std::string fresh = newUINonce();
    EXPECT_NE(fresh, bad);
    EXPECT_EQ(fresh.size(), 32u);
    std::ifstream f(nonceFile());
    std::string got((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(got, fresh);
  }
}

TEST(Caller, NavigationAndHead) {
  struct {
    std::vector<std::pair<std::string, std::string>> hdr;
    bool nav;
  } cases[] = {
      {{{"Sec-Fetch-Mode", "navigate"}}, true},
      {{{"Sec-Fetch-Dest", "document"}, {"Sec-Fetch-Mode", "cors"}}, true},
      {{{"Sec-Fetch-Mode", "cors"}, {"Accept", "text/html"}}, false},
      {{{"Accept", "text/html,application/xhtml+xml"}}, true},
      {{{"Accept", "*/*"}}, false},
      {{{"Sec-Fetch-Mode", "Navigate"}}, false},
  };
  for (const auto& c : cases) {
    Request r = get("/");
    for (const auto& [k, v] : c.hdr) r.header.Set(k, v);
    EXPECT_EQ(laDieuHuongTrang(r), c.nav) << c.hdr[0].first << "=" << c.hdr[0].second;
  }
  EXPECT_EQ(chenSauHead("<html><head><title>", "X"), "<html><head>X<title>");
  EXPECT_EQ(chenSauHead("<p>no head", "X"), "X<p>no head");
}

TEST(Caller, StampCaller) {
  struct {
    std::string in, caller;
    long long conv;
    std::string want;
  } cases[] = {
      {"", "ui", 0, R"({"_caller":"ui"})"},
      {" null ", "agent", 7, R"({"_caller":"agent","_conv":7})"},
      {R"({"z":1,"a":"<b>","_conv":3})", "ui", 0, R"({"_caller":"ui","a":"\u003cb\u003e","z":1})"},
      {R"({"a":1})", "agent", 12, R"({"_caller":"agent","_conv":12,"a":1})"},
      {"[1, 2]", "ui", 4, R"({"_caller":"ui","_conv":4,"_params":[1, 2]})"},
      {"\"text\"", "ui", 0, R"({"_caller":"ui","_params":"text"})"},
      {"{broken", "ui", 0, "{broken"},
  };
  for (const auto& c : cases) EXPECT_EQ(stampCaller(c.in, c.caller, c.conv), c.want) << c.in;
}

TEST(Caller, LoopbackAndPort) {
  struct {
    std::string addr;
    bool pure, any;
  } cases[] = {{"127.0.0.1:80", true, true},  {"[::1]:80", true, true},  {"127.0.0.2:80", false, true},
               {"10.0.0.1:80", false, false}, {"garbage", false, false}, {"[::ffff:127.0.0.1]:9", false, true}};
  for (const auto& c : cases) {
    Request r;
    r.remoteAddr = c.addr;
    EXPECT_EQ(clientIsLoopback(r), c.pure) << c.addr;
    EXPECT_EQ(isLoopbackRequest(r), c.any) << c.addr;
  }
  EXPECT_EQ(localURLPort(""), "8765");
  EXPECT_EQ(localURLPort("http://127.0.0.1"), "8765");
  EXPECT_EQ(localURLPort(" http://127.0.0.1:9001/x "), "9001");
  EXPECT_EQ(localURLPort("http://[::1]:9002"), "9002");
}

TEST(Reply, JSONEscapingAndError) {
  Recorder w;
  writeJSON(w, 201, nlohmann::json{{"t", "<a&b>\xE2\x80\xA8"}});
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.h.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body, "{\"t\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n");

  Recorder e;
  writeError(e, 404, "không thấy");
  EXPECT_EQ(e.body, "{\"error\":\"không thấy\"}\n");
}

const unsigned char kIndex[] =
    "<html><head><link href=\"/css/a.css\"><script src=\"/js/app.js\"></script>"
    "<script src=\"/js/app.js?x=1\"></script><link href=\"/img/x.png\">"
    "<script src=\"/plugins/p/ui/m.js\"></script><script src=\"/js/missing.js\"></script></head></html>";
const unsigned char kApp[] = "console.log(1)";
const unsigned char kCss[] = "body{}";

class WebTest : public HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    static const httpd::EmbeddedFile files[] = {
        {"index.html", kIndex, sizeof kIndex - 1},
        {"js/app.js", kApp, sizeof kApp - 1},
        {"css/a.css", kCss, sizeof kCss - 1},
    };
    srv = Server::New(httpd::EmbeddedFS(files, 3), nullptr, nullptr, "http://127.0.0.1:1");
  }
  // The server's background work writes into HOME until it is stopped.
  void TearDown() override {
    srv.reset();
    HomeTest::TearDown();
  }
  std::unique_ptr<Server> srv;
};

TEST_F(WebTest, StartPageCarriesNonceAndStamps) {
  Recorder w;
  Request r = get("/");
  r.header.Set("Sec-Fetch-Mode", "navigate");
  srv->Handler()(w, r);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.h.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.h.Get("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(w.body.find("<html><head><script>window.__JUV_UI_NONCE__=\"" + srv->services().uiNonce + "\";</script>"),
            0u);
  auto at = w.body.find("src=\"/js/app.js?v=");
  ASSERT_NE(at, std::string::npos);
  std::string stamp = w.body.substr(at + 18, 8);
  EXPECT_EQ(stamp.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(w.body[at + 26], '"');
  EXPECT_NE(w.body.find("href=\"/css/a.css?v="), std::string::npos);
  EXPECT_NE(w.body.find("src=\"/js/app.js?x=1\""), std::string::npos);
  EXPECT_NE(w.body.find("href=\"/img/x.png\""), std::string::npos);
  EXPECT_NE(w.body.find("src=\"/plugins/p/ui/m.js\""), std::string::npos);
  // A file that cannot be opened falls back to the version as its stamp.
  EXPECT_NE(w.body.find("src=\"/js/missing.js?v=0.9.1048\""), std::string::npos);

  Recorder plain;
  Request s = get("/");
  s.header.Set("Sec-Fetch-Mode", "cors");
  srv->Handler()(plain, s);
  EXPECT_EQ(plain.body.find("__JUV_UI_NONCE__"), std::string::npos);
}

// The nonce goes only to a page this machine serves under one of its own
// names: a page of another site whose name was pointed at loopback (DNS
// rebinding) sends that site's name as the Host.
TEST_F(WebTest, StartPageCarriesNonceOnlyUnderThisHostsNames) {
  struct {
    std::string host;
    bool nonce;
  } cases[] = {
      {"127.0.0.1:8765", true},
      {"localhost:8765", true},
      {"[::1]:8765", true},
      {"100.101.102.103:8765", true},  // the tailnet address the host may bind
      {"evil.example:8765", false},
      {"evil.example", false},
      {"127.0.0.1:8765@evil.example", false},
      {"127.0.0.1.evil.example:8765", false},
      {"localhost:87a5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r = get("/");
    r.host = c.host;
    r.header.Set("Sec-Fetch-Mode", "navigate");
    srv->Handler()(w, r);
    EXPECT_EQ(w.status, 200) << c.host;
    EXPECT_EQ(w.body.find(srv->services().uiNonce) != std::string::npos, c.nonce) << "Host " << c.host;
  }
}

TEST_F(WebTest, CacheRules) {
  struct {
    std::string target;
    int status;
    std::string cache;
  } cases[] = {
      {"/js/app.js?v=3f9a1c2b", 200, "public, max-age=31536000, immutable"},
      {"/js/app.js", 200, "no-store, must-revalidate"},
      {"/js/app.js?v=", 200, "no-store, must-revalidate"},
      {"/css/a.css?v=1&v=", 200, "public, max-age=31536000, immutable"},
      {"/no-such-file", 404, ""},
      {"/css/a.CSS", 404, ""},
  };
  for (const auto& c : cases) {
    Recorder w;
    Request r = get(c.target);
    srv->Handler()(w, r);
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.h.Get("Cache-Control"), c.cache) << c.target;
  }
}

TEST_F(WebTest, PingAndSettingsStub) {
  Recorder a, b;
  Request r = get("/api/ping");
  srv->Handler()(a, r);
  srv->Handler()(b, r);
  auto j = nlohmann::json::parse(a.body);
  EXPECT_EQ(j["juv"], true);
  EXPECT_EQ(j["version"], "0.9.1048");
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(j["boot_id"].get<std::string>().find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"),
            std::string::npos);

  Recorder o;
  Request p = get("/api/perms/open-settings");
  p.method = "POST";
  srv->Handler()(o, p);
  EXPECT_EQ(o.status, 400);
  EXPECT_EQ(o.body, "{\"error\":\"chỉ hỗ trợ macOS\"}\n");
}

TEST_F(WebTest, ShutdownOnlyForOwner) {
  static std::atomic<bool> quit{false};
  srv->services().onQuit = [] { quit = true; };
  Recorder refused;
  Request r = get("/api/shutdown");
  r.method = "POST";
  srv->Handler()(refused, r);
  EXPECT_EQ(refused.status, 403);

  Recorder ok;
  r.header.Set("X-JUV-Caller", srv->services().uiNonce);
  srv->Handler()(ok, r);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  for (int i = 0; i < 50 && !quit; ++i) usleep(20000);
  EXPECT_TRUE(quit);
}

}  // namespace
}  // namespace juv::server
