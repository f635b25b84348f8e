// The classifiers over the fixture screens of testdata/screens.txt.
#include "internal/server/features/turnstate/screen_classify.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "internal/base/text.h"

namespace juv::server {
namespace {

struct Case {
  std::string name, agent;
  int rows = 0;
  std::string loai, marker, screen;
};

std::vector<std::string> cot(const std::string& header) {
  std::vector<std::string> out;
  std::stringstream ss(header);
  std::string part;
  while (std::getline(ss, part, '|')) out.push_back(TrimSpace(part));
  return out;
}

std::vector<Case> docCases() {
  std::ifstream f(JUV_TURNSTATE_TESTDATA "/screens.txt");
  std::vector<Case> out;
  std::vector<std::string> lines;
  std::string line;
  auto xong = [&] {
    if (out.empty()) return;
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    std::string s;
    for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + (lines[i] == "⏎" ? std::string() : lines[i]);
    out.back().screen = s;
    lines.clear();
  };
  while (std::getline(f, line)) {
    if (line.rfind("=== ", 0) == 0) {
      xong();
      auto c = cot(line.substr(4));
      EXPECT_EQ(c.size(), 5u) << line;
      if (c.size() != 5) continue;
      std::string agent = c[1];
      if (agent.size() >= 2 && agent.front() == '"' && agent.back() == '"') agent = agent.substr(1, agent.size() - 2);
      out.push_back({c[0], agent, std::stoi(c[2]), c[3], c[4] == "-" ? "" : c[4], ""});
    } else if (!out.empty()) {
      lines.push_back(line);
    }
  }
  xong();
  return out;
}

TEST(ScreenClassify, FixtureScreensOfEveryAgent) {
  const auto cases = docCases();
  ASSERT_GE(cases.size(), 25u);
  for (const Case& c : cases) {
    ManPhanLoai got = manHinhPhanLoai(c.agent, c.screen, c.rows);
    EXPECT_EQ(tenTrangThai(got.loai), c.loai) << c.name;
    EXPECT_EQ(got.marker, c.marker) << c.name;
  }
}

// The raw classifiers keep a busy class without its line; the decider's
// form does not trust it.
TEST(ScreenClassify, BusyWithoutAMarkerOnlyInTheRawForm) {
  const std::string cursor = "x\n→ Add a follow-up   ctrl+c to stop";
  EXPECT_EQ(manHinhPhanLoaiTho("cursor", cursor, 24), (ManPhanLoai{ManTrangThai::Chay, ""}));
  EXPECT_EQ(manHinhPhanLoai("cursor", cursor, 24), (ManPhanLoai{ManTrangThai::La, ""}));
  EXPECT_EQ(antigravityTrangThai("> a\n  esc to cancel"), (ManPhanLoai{ManTrangThai::Chay, ""}));
  EXPECT_STREQ(tenTrangThai(static_cast<ManTrangThai>(7)), "la");
}

TEST(ScreenClassify, LinesAboveSkipBlankOnesNearestFirst) {
  const std::vector<std::string> lines = {"a", "  b  ", "", "   ", "c", "d"};
  EXPECT_EQ(dongTrenViTri(lines, 5, 3), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(dongTrenViTri(lines, 5, 1), (std::vector<std::string>{"c"}));
  EXPECT_EQ(dongTrenViTri(lines, 0, 3), (std::vector<std::string>{}));
  EXPECT_EQ(dongTrenViTri(lines, 99, 2), (std::vector<std::string>{"d", "c"}));
}

}  // namespace
}  // namespace juv::server
