#include "internal/bundle/bundle.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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

}  // namespace
}  // namespace juv::bundle
