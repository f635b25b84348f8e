// The built-in add-on housekeeping of the start-up over a real plug-ins
// folder and the packages embedded in this build.
#include "app/builtins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/bundle/bundle.h"
#include "internal/pluginhost/testzip.h"

namespace juv::app {
namespace {

namespace fs = std::filesystem;

class BuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-builtins-XXXXXX";
    cfg = mkdtemp(tmpl);
    dir = cfg + "/plugins";
    for (const char* v : {"JUV_DEV_PLUGINS", "JUV_QOX_LEGACY", "JUV_A3_THAY_QOX"}) unsetenv(v);
    m = std::make_unique<pluginhost::Manager>(dir, cfg + "/plugins_state.json");
  }
  void TearDown() override {
    for (const char* v : {"JUV_DEV_PLUGINS", "JUV_QOX_LEGACY", "JUV_A3_THAY_QOX"}) unsetenv(v);
    fs::remove_all(cfg);
  }
  void put(const std::string& id, const std::string& version, bool builtin = false) {
    fs::create_directories(dir + "/" + id);
    nlohmann::json j{{"id", id}, {"version", version}, {"ui_script", "x.js"}};
    if (builtin) j["builtin"] = true;
    std::ofstream(dir + "/" + id + "/manifest.json") << j.dump();
  }
  std::string run(void (*step)(pluginhost::Manager&, const std::string&)) {
    EXPECT_TRUE(m->Discover().ok());
    ::testing::internal::CaptureStderr();
    step(*m, cfg);
    return ::testing::internal::GetCapturedStderr();
  }
  std::string start() { return run(donAddonKhoiDong); }
  std::string version(const std::string& id) {
    auto i = m->Tim(id);
    return i ? i->manifest.Version : "<none>";
  }
  static std::string suiteVersion() { return bundle::readZipManifest("juv-suite").value().version; }

  std::string cfg, dir;
  std::unique_ptr<pluginhost::Manager> m;
};

TEST(VerLess, ComparesTheFirstThreeNumericParts) {
  struct Case {
    const char *a, *b;
    bool want;
  } cases[] = {
      {"1.9.9", "1.10.0", true},     {"1.2.3.9", "1.2.3.10", false}, {"0.2.0", "0.2.1", true},
      {"0.2.1", "0.2.1", false},     {"0.3.0", "0.2.1", false},      {"1.2", "1.2.1", true},
      {"1.2.3-beta", "1.2.3", true}, {" 1 . 2 . 4", "1.2.3", false}, {"x.y.z", "0.0.1", true},
      {"", "0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(verLess(c.a, c.b), c.want) << c.a << " < " << c.b;
}

TEST_F(BuiltinsTest, AFreshStartInstallsTheBuiltInsAndWarnsOfTheMissingCore) {
  std::string log = start();
  const std::string v = suiteVersion();
  EXPECT_EQ(version("juv-suite"), v);
  EXPECT_TRUE(m->Bat("juv-suite"));
  EXPECT_NE(log.find("cảnh báo: thiếu core nhúng — giao diện chính sẽ trống"), std::string::npos) << log;
  EXPECT_NE(log.find("đã cài builtin juv-suite " + v + " từ gói nhúng (trước: \"\")"), std::string::npos) << log;
  // Every built-in package this build carries is installed, at its version.
  for (const auto& row : bundle::Entries()) {
    auto zm = bundle::readZipManifest(row.id);
    if (zm && zm->builtin) {
      EXPECT_EQ(version(row.id), zm->version) << row.id;
    }
  }
  // Unchanged at the next start: nothing to log about juv-suite.
  log = start();
  EXPECT_EQ(log.find("juv-suite"), std::string::npos) << log;
}

TEST_F(BuiltinsTest, OlderCopiesAreBroughtUpToThePackage) {
  const std::string v = suiteVersion();
  put("juv-suite", "0.0.1", true);
  std::string log = start();
  EXPECT_EQ(version("juv-suite"), v);
  EXPECT_NE(log.find("đã cài builtin juv-suite " + v + " từ gói nhúng (trước: \"0.0.1\")"), std::string::npos) << log;

  // A pre-release of the same numbers is the same to the install step but
  // lower to the upgrade step, which then brings it up.
  put("juv-suite", v + "-beta", true);
  log = start();
  EXPECT_EQ(version("juv-suite"), v);
  EXPECT_NE(log.find("đã nâng juv-suite " + v + "-beta→" + v + " từ gói nhúng"), std::string::npos) << log;

  // A newer copy is left alone.
  put("juv-suite", "9.0.0", true);
  log = start();
  EXPECT_EQ(version("juv-suite"), "9.0.0");
}

TEST_F(BuiltinsTest, RetiredWithdrawnAndAbsorbedAddonsAreRemoved) {
  for (const char* id : {"bao-loi", "forum", "screenshot", "xem-man", "keppo-mini", "share-chat", "zidori", "blog2"})
    put(id, "1.0.0");
  std::string log = start();
  for (const char* id : {"bao-loi", "forum", "screenshot", "xem-man", "keppo-mini", "share-chat", "zidori"})
    EXPECT_FALSE(m->Co(id)) << id;
  EXPECT_TRUE(m->Co("blog2")) << "an add-on on no list stays";
  for (const char* line : {"đã gỡ module bao-loi — đã nghỉ hưu (thay bằng app mới)",
                           "đã gỡ module screenshot — đã bỏ khỏi Chợ (Live/QOX thay thế)",
                           "đã gỡ module keppo-mini — Keppo nay nằm trong chính binary juv",
                           "đã gỡ plugin lẻ share-chat (gộp vào juv-suite)"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(BuiltinsTest, AbsorbedAddonsStayWithoutTheSuite) {
  put("share-chat", "1.0.0");
  run([](pluginhost::Manager& mm, const std::string&) { ensureSuiteAbsorbed(mm); });
  EXPECT_TRUE(m->Co("share-chat"));
  put("juv-suite", "1.0.0", true);
  run([](pluginhost::Manager& mm, const std::string&) { ensureSuiteAbsorbed(mm); });
  EXPECT_FALSE(m->Co("share-chat"));
}

TEST_F(BuiltinsTest, DeveloperFoldersOnlyLoseRetiredAndWithdrawnAddons) {
  setenv("JUV_DEV_PLUGINS", "1", 1);
  put("bao-loi", "1.0.0");
  put("xem-man", "1.0.0");
  put("share-chat", "1.0.0");
  put("keppo-mini", "1.0.0");
  put("juv-suite", "0.0.1", true);
  std::string log = start();
  EXPECT_FALSE(m->Co("bao-loi"));
  EXPECT_FALSE(m->Co("xem-man"));
  EXPECT_TRUE(m->Co("share-chat"));
  EXPECT_TRUE(m->Co("keppo-mini"));
  EXPECT_EQ(version("juv-suite"), "0.0.1") << "nothing is installed or upgraded";
  EXPECT_NE(log.find("[dev] JUV_DEV_PLUGINS=1 — không cài/nâng plugin từ gói nhúng, dùng nguyên thư mục " + dir),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("thiếu core nhúng"), std::string::npos);
}

TEST_F(BuiltinsTest, TheA3SwitchFollowsItsVariablesAndMarker) {
  EXPECT_FALSE(a3ThayQOX(cfg));
  std::ofstream(cfg + "/a3-thay-qox") << "";
  EXPECT_TRUE(a3ThayQOX(cfg));
  EXPECT_FALSE(a3ThayQOX("")) << "no configuration folder: no marker";
  setenv("JUV_QOX_LEGACY", "1", 1);
  EXPECT_FALSE(a3ThayQOX(cfg));
  setenv("JUV_A3_THAY_QOX", "1", 1);
  EXPECT_FALSE(a3ThayQOX(cfg)) << "the legacy switch wins";
  unsetenv("JUV_QOX_LEGACY");
  fs::remove(cfg + "/a3-thay-qox");
  EXPECT_TRUE(a3ThayQOX(cfg));

  // Switched on, an installed qox goes once a3 is there, and calls are aliased.
  put("qox", "0.6.80", true);
  run(ensureA3ThayQOX);
  EXPECT_TRUE(m->BiDanhQOX());
  EXPECT_TRUE(m->Co("qox")) << "without a3 there is nothing to replace qox";
  put("a3", "0.7.11", true);
  std::string log = run(ensureA3ThayQOX);
  EXPECT_FALSE(m->Co("qox"));
  EXPECT_NE(log.find("đã gỡ plugin qox — a3 thay thế"), std::string::npos) << log;
}

}  // namespace
}  // namespace juv::app
