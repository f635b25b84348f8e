#include "internal/bundle/bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/pluginhost/testzip.h"

namespace juv::bundle {
namespace {

std::string ReadDisk(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Package* Find(const std::string& id) {
  for (const auto& p : Packages()) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

TEST(Bundle, SuiteCarriesEveryModuleTheIndexLoads) {
  const Package* suite = Find("juv-suite");
  ASSERT_NE(suite, nullptr);
  ASSERT_TRUE(suite->ui);
  EXPECT_EQ(suite->manifest.value("ui_script", ""), "juv-app.js");
  EXPECT_FALSE(suite->manifest.value("version", "").empty());
  for (const char* name :
       {"juv-gotmux-view.js", "juv-juvcode-view.js", "juv-terminal.js", "juv-mention.js", "juv-agent-debug.js",
        "juv-agent-wizard.js", "juv-module-settings.js", "juv-baoloi.js", "cho-plugin-admin.js", "juv-icons.js",
        "juv-config.js", "juv-theme.js", "juv-nao.js", "juv-app.js"}) {
    auto node = suite->ui->Open(name);
    ASSERT_TRUE(node && !node->dir) << name;
    EXPECT_EQ(node->data, ReadDisk(std::string(JUV_BUNDLE_DIR "/juv-suite/ui/") + name)) << name;
  }
  // The manifest is not part of the UI folder.
  EXPECT_FALSE(suite->ui->Open("../manifest.json"));
  EXPECT_FALSE(suite->ui->Open("manifest.json"));
}

TEST(Bundle, CatalogueListsTheKnownAddonsAndMatchesThePackages) {
  const std::vector<std::string> want{"a3",
                                      "qox",
                                      "juv-studio",
                                      "juv-suite",
                                      "juv-ultra-safemod",
                                      "ask-mode",
                                      "bao-ve-mat",
                                      "blog",
                                      "ezuno",
                                      "dynamic-skill",
                                      "vuqet",
                                      "rodivaz",
                                      "hoc-juv-a3",
                                      "keep-awake",
                                      "live",
                                      "nhiem-vu-trinh-duyet",
                                      "redraw-screen",
                                      "report",
                                      "screenshot",
                                      "svg-library",
                                      "telegram",
                                      "tester-report",
                                      "tree-project",
                                      "trodmo",
                                      "xom",
                                      "tivrel",
                                      "kwymo",
                                      "vavo"};
  std::vector<std::string> ids;
  for (const auto& e : Entries()) {
    ids.push_back(e.id);
    EXPECT_FALSE(e.name.empty()) << e.id;
    // Where this build carries the package, the row's version is its manifest's.
    if (auto z = readZipManifest(e.id)) {
      EXPECT_EQ(e.version, z->version) << e.id;
    }
  }
  EXPECT_EQ(ids, want);
  // Every package folder of the source tree is embedded as a zip.
  for (const auto& p : Packages()) {
    auto z = readZipManifest(p.id);
    ASSERT_TRUE(z) << p.id;
    EXPECT_EQ(z->version, p.manifest.value("version", "")) << p.id;
  }
  auto suite = readZipManifest("juv-suite");
  ASSERT_TRUE(suite);
  EXPECT_TRUE(suite->builtin);
  EXPECT_FALSE(Zip("core")) << "this build has no core package";
  EXPECT_FALSE(Zip("../catalog"));
  EXPECT_FALSE(readZipManifest("juv-studio")) << "a row without a package";
}

TEST(Bundle, ZipManifestIsTheFirstEntryOfThatName) {
  using pluginhost::testing::MakeZip;
  struct Case {
    const char* name;
    std::string zip;
    bool read;
    std::string version;
    bool builtin;
  } cases[] = {
      {"plain", MakeZip({{"manifest.json", R"({"version":"1.2.3","builtin":true})"}}), true, "1.2.3", true},
      {"not first", MakeZip({{"ui/a.js", "x"}, {"manifest.json", R"({"version":"2"})"}}), true, "2", false},
      {"builtin absent", MakeZip({{"manifest.json", R"({"version":"3"})"}}), true, "3", false},
      {"first one broken: the search ends", MakeZip({{"manifest.json", "{"}, {"manifest.json", R"({"version":"4"})"}}),
       false, "", false},
      {"only in a folder", MakeZip({{"sub/manifest.json", R"({"version":"5"})"}}), false, "", false},
      {"not a zip", "không phải zip", false, "", false},
  };
  for (const auto& c : cases) {
    auto m = readZipManifestBytes(c.zip);
    ASSERT_EQ(m.has_value(), c.read) << c.name;
    if (!m) continue;
    EXPECT_EQ(m->version, c.version) << c.name;
    EXPECT_EQ(m->builtin, c.builtin) << c.name;
  }
}

}  // namespace
}  // namespace juv::bundle
