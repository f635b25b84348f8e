#include "web/web_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <string_view>

namespace juv::webfiles {
namespace {

std::map<std::string, std::string_view> Table() {
  std::map<std::string, std::string_view> t;
  for (size_t i = 0; i < Count(); ++i) {
    const auto& f = Files()[i];
    t.emplace(f.path, std::string_view(reinterpret_cast<const char*>(f.data), f.size));
  }
  return t;
}

std::string ReadDisk(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(WebFiles, TableIsSortedUniqueAndUnderWeb) {
  ASSERT_GT(Count(), 0u);
  for (size_t i = 0; i < Count(); ++i) {
    std::string path = Files()[i].path;
    EXPECT_EQ(path.rfind("web/", 0), 0u) << path;
    if (i > 0) {
      EXPECT_LT(std::string(Files()[i - 1].path), path);
    }
  }
}

TEST(WebFiles, BuildFilesAndPackagesAreNotEmbedded) {
  for (const auto& [path, data] : Table()) {
    EXPECT_EQ(path.find("node_modules"), std::string::npos) << path;
    EXPECT_EQ(path.find("/."), std::string::npos) << path;
    for (const char* bad :
         {"web/package.json", "web/package-lock.json", "web/CMakeLists.txt", "web/web_files.cpp", "web/web_files.h"}) {
      EXPECT_NE(path, bad);
    }
  }
}

// The embedded bytes must be the files' bytes exactly, whatever they hold.
TEST(WebFiles, BytesMatchTheFilesTheyCameFrom) {
  auto t = Table();
  const std::map<std::string, std::string> sources = {
      {"web/index.html", JUV_WEB_DIR "/index.html"},
      {"web/js/juv-host.js", JUV_WEB_DIR "/js/juv-host.js"},
      {"web/css/shell.css", JUV_WEB_DIR "/css/shell.css"},
      {"web/favicon.svg", JUV_WEB_DIR "/favicon.svg"},
      {"web/vendor/xterm.min.js", JUV_WEB_STAGE "/vendor/xterm.min.js"},
      {"web/vendor/xterm.min.css", JUV_WEB_STAGE "/vendor/xterm.min.css"},
      {"web/vendor/addon-fit.min.js", JUV_WEB_STAGE "/vendor/addon-fit.min.js"},
      {"web/vendor/addon-web-links.min.js", JUV_WEB_STAGE "/vendor/addon-web-links.min.js"},
  };
  for (const auto& [path, disk] : sources) {
    auto it = t.find(path);
    ASSERT_NE(it, t.end()) << path;
    EXPECT_EQ(it->second, ReadDisk(disk)) << path;
  }
}

// A typo in the page's paths would only show as a blank page in a browser.
TEST(WebFiles, EveryLocalReferenceOfTheIndexIsEmbedded) {
  auto t = Table();
  ASSERT_TRUE(t.count("web/index.html"));
  std::string html(t["web/index.html"]);
  std::regex ref(R"re((?:src|href)="(/[^"]*)")re");
  int seen = 0;
  for (std::sregex_iterator it(html.begin(), html.end(), ref), end; it != end; ++it) {
    std::string target = (*it)[1];
    // Add-on UI files are served by their own route from the built-in packages.
    if (target.rfind("/plugins/", 0) == 0) continue;
    EXPECT_EQ(target.find('?'), std::string::npos) << target;
    EXPECT_TRUE(t.count("web" + target)) << target;
    ++seen;
  }
  EXPECT_GE(seen, 7);
}

// A font a style sheet names but the host lacks falls back silently to
// whatever the viewer's machine has.
TEST(WebFiles, EveryUrlOfTheStyleSheetsIsEmbedded) {
  auto t = Table();
  std::regex ref(R"re(url\("?(/[^")]*)"?\))re");
  int seen = 0;
  for (const auto& [path, data] : t) {
    if (path.size() < 4 || path.compare(path.size() - 4, 4, ".css") != 0 || path.rfind("web/vendor/", 0) == 0) continue;
    std::string css(data);
    for (std::sregex_iterator it(css.begin(), css.end(), ref), end; it != end; ++it) {
      std::string target = (*it)[1];
      EXPECT_TRUE(t.count("web" + target)) << path << ": " << target;
      ++seen;
    }
  }
  EXPECT_GE(seen, 4);
}

}  // namespace
}  // namespace juv::webfiles
