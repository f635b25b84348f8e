#include "internal/updater/version.h"

#include <gtest/gtest.h>

#include <climits>

namespace juv::updater {
namespace {

TEST(HostVersion, ComesFromTheBuild) { EXPECT_EQ(HostVersion, JUV_HOST_VERSION); }

TEST(ParseSemver, ReadsLeadingDigitsOfEachPart) {
  using V = std::vector<long long>;
  EXPECT_EQ(ParseSemver(""), V{});
  EXPECT_EQ(ParseSemver("   "), V{});
  EXPECT_EQ(ParseSemver(" 1.2.3 "), (V{1, 2, 3}));
  EXPECT_EQ(ParseSemver("1.2.3-beta.7"), (V{1, 2, 3}));
  EXPECT_EQ(ParseSemver("1.2+build.5"), (V{1, 2}));
  EXPECT_EQ(ParseSemver("v1.3rc1"), (V{0, 3}));
  EXPECT_EQ(ParseSemver("1..x. 4"), (V{1, 0, 0, 4}));
  EXPECT_EQ(ParseSemver("-beta"), (V{0}));
  EXPECT_EQ(ParseSemver("99999999999999999999999"), (V{LLONG_MAX}));
}

TEST(SemverCmp, OrdersNumericallyPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"0.9.1048-beta", "0.9.1048", 0},
      {"v2.0", "1.0", -1},  // "v2" reads as 0
      {"1.10", "1.9", 1},
      {"1.2", "1.2.0", 0},
      {"1.2.0.1", "1.2", 1},
      {"1.4", "1.4.0", 0},
      {"1.3.9", "1.4.0", -1},
      {"0.9.1048", "0.9.1049", -1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"2", "10", -1},
      {" 1.0 ", "1", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SemverCmp(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(SemverCmp(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace juv::updater
