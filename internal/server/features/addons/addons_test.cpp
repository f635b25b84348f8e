// The add-on list, the add-on UI file route, the stamps of add-on UI files
// and the stand-alone app pages, over the real route table.
#include "internal/server/features/addons/addons.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/features/host/host.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;

class PluginsUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-plugui-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/home");
    const char* h = std::getenv("HOME");
    oldHome = h ? h : "";
    setenv("HOME", (root + "/home").c_str(), 1);
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
  }
  void TearDown() override {
    srv.reset();
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(root);
  }
  void signIn() { ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok()); }

  // An add-on on disk beside the built-in ones, with the given manifest.
  void addDisk(const std::string& id, nlohmann::json manifest, bool camUITinh = false) {
    std::string dir = root + "/addons/" + id + "/ui";
    fs::create_directories(dir + "/sub");
    std::ofstream(dir + "/app.html") << "<html><head><title>app</title></head><body>trang app</body></html>";
    std::ofstream(dir + "/page.html") << "<html><head></head><body>trang page</body></html>";
    std::ofstream(dir + "/main.js") << "console.log(1);";
    std::ofstream(root + "/addons/secret.txt") << "bí mật";
    manifest["id"] = id;
    AddonUI a;
    a.id = id;
    a.manifest = manifest;
    a.camUITinh = camUITinh;
    a.khung = manifest.value("ui_mode", "") == "khung";
    a.ui = httpd::DiskFS(dir);
    extra.push_back(a);
    struct WithExtra : AddonSource {
      std::vector<AddonUI> extra;
      std::vector<AddonUI> list() const override {
        auto all = addonUIKemSan();
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
      }
    };
    auto src = std::make_unique<WithExtra>();
    src->extra = extra;
    srv->feature<Addons>().useSource(std::move(src));
  }

  struct Reply {
    int code;
    std::string body;
    httpd::Header header;
  };
  Reply get(const std::string& target, const std::map<std::string, std::string>& headers = {}) {
    httpd::Request r = httpd::NewRequest("GET", target);
    r.remoteAddr = "127.0.0.1:5000";
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    httpd::Recorder w;
    srv->mux().Serve(w, r);
    return {w.code(), w.body, w.header()};
  }

  // The stamp the page's asset references get.
  std::string dauAsset(const std::string& path) {
    return srv->feature<Addons>().stamp(path).value_or(srv->feature<Host>().dauBam(path));
  }

  std::string root, oldHome;
  std::unique_ptr<Server> srv;
  std::vector<AddonUI> extra;
};

TEST_F(PluginsUITest, ListNeedsTheLoginAndCarriesTheSuite) {
  auto r = get("/api/plugins");
  EXPECT_EQ(r.code, 401);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"], "cần đăng nhập");
  signIn();
  r = get("/api/plugins");
  ASSERT_EQ(r.code, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_FALSE(j["host_version"].get<std::string>().empty());
  EXPECT_FALSE(j["juv_bin"].get<std::string>().empty());
  bool found = false;
  for (const auto& p : j["plugins"]) {
    if (p["id"] != "juv-suite") continue;
    found = true;
    EXPECT_EQ(p["ui_script"], "juv-app.js");
    EXPECT_EQ(p["enabled"], true);
    EXPECT_FALSE(p["version"].get<std::string>().empty());
  }
  EXPECT_TRUE(found) << r.body;
}

TEST_F(PluginsUITest, UIFilesWithCacheRulesAndConfinement) {
  // No login is needed: the page loads these before it knows who is there.
  auto r = get("/plugins/juv-suite/ui/juv-app.js");
  ASSERT_EQ(r.code, 200);
  EXPECT_NE(r.header.Get("Content-Type").find("javascript"), std::string::npos);
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(r.header.Get("Pragma"), "no-cache");
  EXPECT_NE(r.body.find("registerModule('juv-suite'"), std::string::npos);

  r = get("/plugins/juv-suite/ui/juv-app.js?v=1a2b");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.header.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_FALSE(r.header.Has("Pragma"));

  struct Case {
    const char* target;
    int code;
  } cases[] = {
      {"/plugins/juv-suite/ui/nope.js", 404},
      {"/plugins/no-such/ui/x.js", 404},
      {"/plugins/juv-suite/ui/..%2fmanifest.json", 404},
      {"/plugins/juv-suite/ui/%2e%2e/%2e%2e/%2e%2e/etc/passwd", 404},
  };
  for (const auto& c : cases) {
    auto x = get(c.target);
    EXPECT_EQ(x.code, c.code) << c.target;
    EXPECT_EQ(x.body.find("\"id\""), std::string::npos) << c.target;  // never the manifest
  }
  EXPECT_EQ(get("/plugins/no-such/ui/x.js").body, "404 page not found\n");

  // A folder that may not be served as files, or a frame add-on, gets the 404.
  addDisk("ngoai", {{"version", "1"}}, true);
  addDisk("khung1", {{"version", "1"}, {"ui_mode", "khung"}});
  addDisk("tu-do", {{"version", "1"}});
  EXPECT_EQ(get("/plugins/ngoai/ui/main.js").code, 404);
  EXPECT_EQ(get("/plugins/khung1/ui/main.js").code, 404);
  EXPECT_EQ(get("/plugins/tu-do/ui/main.js").code, 200);
  // Dot segments are cleaned by the multiplexer first (a redirect out of the route).
  r = get("/plugins/tu-do/ui/../../secret.txt");
  EXPECT_EQ(r.code, 301);
  EXPECT_EQ(r.header.Get("Location"), "/plugins/secret.txt");
  EXPECT_EQ(get("/plugins/tu-do/ui/%2e%2e/%2e%2e/secret.txt").body.find("bí mật"), std::string::npos);
  // A folder path goes to its slash form on the real address.
  r = get("/plugins/tu-do/ui/sub");
  EXPECT_EQ(r.code, 301);
  EXPECT_EQ(r.header.Get("Location"), "sub/");
}

TEST_F(PluginsUITest, StampsOfAddonFilesFollowTheirTimeAndSize) {
  addDisk("tu-do", {{"version", "1"}});
  std::string file = root + "/addons/tu-do/ui/main.js";
  auto t = fs::last_write_time(file);
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(t).time_since_epoch()).count();
  EXPECT_EQ(dauAsset("/plugins/tu-do/ui/main.js"), dauPluginUI(secs, 15));
  std::ofstream(file) << "console.log(12345);";
  fs::last_write_time(file, t + std::chrono::seconds(40));
  EXPECT_EQ(dauAsset("/plugins/tu-do/ui/main.js"), dauPluginUI(secs + 40, 19));
  EXPECT_EQ(dauPluginUI(36, 36), "10-10");
  EXPECT_EQ(dauAsset("/plugins/tu-do/ui/missing.js"), "");
  EXPECT_EQ(dauAsset("/plugins/no-such/ui/main.js"), "");
  // The built-in package has no file times: its content digest stands in.
  std::string s = dauAsset("/plugins/juv-suite/ui/juv-app.js");
  EXPECT_EQ(s.size(), 8u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);

  std::string page = srv->feature<Host>().danDauAsset(
      "<script src=\"/plugins/tu-do/ui/main.js\"></script><script src=\"/plugins/tu-do/ui/gone.js\"></script>");
  EXPECT_EQ(page, "<script src=\"/plugins/tu-do/ui/main.js?v=" + dauPluginUI(secs + 40, 19) +
                      "\"></script><script src=\"/plugins/tu-do/ui/gone.js\"></script>");
}

TEST_F(PluginsUITest, PathSplitAndEntryNames) {
  struct Case {
    const char* path;
    bool ok;
    const char* id;
    const char* file;
  } cases[] = {
      {"/plugins/a/ui/x.js", true, "a", "x.js"},
      {"/plugins/a/ui/d/x.js", true, "a", "d/x.js"},
      {"/plugins/a/ux/x.js", false, "", ""},
      {"/plugins//ui/x.js", false, "", ""},
      {"/plugins/a/ui/", false, "", ""},
      {"/plugins/a", false, "", ""},
      {"/js/a.js", false, "", ""},
  };
  for (const auto& c : cases) {
    std::string id, file;
    EXPECT_EQ(taChePluginUI(c.path, &id, &file), c.ok) << c.path;
    if (c.ok) {
      EXPECT_EQ(id, c.id) << c.path;
      EXPECT_EQ(file, c.file) << c.path;
    }
  }
  EXPECT_EQ(standaloneEntry("sub/page.html"), "page.html");
  EXPECT_EQ(standaloneEntry(""), "app.html");
  EXPECT_EQ(standaloneEntry("   "), "app.html");
  EXPECT_EQ(standaloneEntry("../.."), "app.html");
  EXPECT_EQ(standaloneEntry("x.html"), "x.html");
}

TEST_F(PluginsUITest, AppPagesNeedTheLoginAndStayInTheirFolder) {
  addDisk("tu-do", {{"version", "1"}, {"ui_mode", "standalone"}});
  addDisk("trang", {{"version", "1"}, {"ui_mode", "standalone"}, {"app_page", "sub/page.html"}});
  addDisk("live", {{"version", "1"}, {"ui_mode", "standalone"}});
  addDisk("thuong", {{"version", "1"}});

  EXPECT_EQ(get("/app/no-such").code, 404);  // unknown: 404 even without a login
  EXPECT_EQ(get("/app/thuong").code, 404);   // not a stand-alone add-on
  auto r = get("/app/tu-do");
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.header.Get("Location"), "/");
  EXPECT_EQ(get("/app/tu-do/main.js").code, 302);

  signIn();
  r = get("/app/tu-do");
  ASSERT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("trang app"), std::string::npos);
  EXPECT_EQ(r.header.Get("Cache-Control"), "no-store, must-revalidate");
  EXPECT_NE(get("/app/trang").body.find("trang page"), std::string::npos);
  EXPECT_EQ(get("/app/tu-do/main.js").body, "console.log(1);");
  EXPECT_EQ(get("/app/tu-do/main.js").header.Get("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(get("/app/tu-do/../../secret.txt").header.Get("Location"), "/secret.txt");
  r = get("/app/tu-do/%2e%2e/%2e%2e/secret.txt");
  EXPECT_NE(r.code, 200);
  EXPECT_EQ(r.body.find("bí mật"), std::string::npos);
  EXPECT_EQ(get("/app/thuong/main.js").code, 404);

  // The live page gets the UI nonce on a page load only.
  r = get("/app/live", {{"Sec-Fetch-Mode", "navigate"}});
  ASSERT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("<head><script>window.__JUV_UI_NONCE__=\"" + srv->services().uiNonce + "\";</script>"),
            std::string::npos);
  r = get("/app/live", {{"Sec-Fetch-Mode", "cors"}, {"Sec-Fetch-Dest", "empty"}});
  EXPECT_EQ(r.body.find("__JUV_UI_NONCE__"), std::string::npos);
}

}  // namespace
}  // namespace juv::server
