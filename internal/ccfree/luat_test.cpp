#include "internal/ccfree/luat.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace juv::ccfree {
namespace {

std::string loi(const Luat& l) {
  auto r = l.DungRegex();
  return r.ok() ? "" : r.error().msg;
}

TEST(DungRegex, RefusesEmptyLongBrokenAndTooBroadPatterns) {
  struct Ca {
    Luat l;
    std::string want;
  };
  const Ca ca[] = {
      {{"", " \r\n ", false, false, ""}, "mẫu rỗng"},
      {{"", std::string(201, 'x'), false, false, ""}, "mẫu dài quá 200 ký tự"},
      {{"", std::string(100, 'x') + std::string(100, 'x'), false, false, ""}, ""},
      // 200 letters of two bytes each are still 200 characters.
      {{"",
        [] {
          std::string s;
          for (int i = 0; i < 200; ++i) s += "ă";
          return s;
        }(),
        false, false, ""},
       ""},
      {{"", "x*", false, true, ""}, "mẫu khớp cả chữ thường/màn sạch — quá rộng"},
      {{"", "a b", false, true, ""}, "mẫu khớp cả chữ thường/màn sạch — quá rộng"},
      {{"", "\\w", false, true, ""}, "mẫu khớp cả chữ thường/màn sạch — quá rộng"},
      {{"", "A", true, true, ""}, "mẫu khớp cả chữ thường/màn sạch — quá rộng"},
      {{"", "A", false, true, ""}, ""},
  };
  for (const auto& c : ca) EXPECT_EQ(loi(c.l), c.want) << c.l.Mau;
  EXPECT_EQ(loi({"", "(a", false, true, ""}).rfind("regex hỏng: ", 0), 0u);
}

TEST(DungRegex, PlainWordsAreLiteralAndMatchAcrossWhiteSpace) {
  Luat l{"", "  usage  limit (reached)\r\n", true, false, ""};
  auto r = l.DungRegex();
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_TRUE(RE2::PartialMatch("Claude USAGE\t\tLimit (Reached) now", **r));
  EXPECT_FALSE(RE2::PartialMatch("usage limit reached", **r)) << "parentheses are literal";
  Luat hoa{"", "Limit", false, false, ""};
  EXPECT_FALSE(RE2::PartialMatch("limit", **hoa.DungRegex()));
}

}  // namespace
}  // namespace juv::ccfree
