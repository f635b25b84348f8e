#include "internal/installkit/taixuong.h"

#include <gtest/gtest.h>

namespace juv::installkit {
namespace {

TEST(TaiXuongTen, OnlyTheLastElementSurvives) {
  struct Case {
    const char* url;
    const char* wished;
    const char* want;
  } cases[] = {
      {"http://h/a/b/f.bin", "", "f.bin"},
      {"http://h/a/b/f.bin?x=1#y", "", "f.bin"},
      {"http://h/a/dir///", "", "dir"},
      {"http://h/a/b", "..\\..\\x", "x"},
      {"http://h/a/b", "../../etc/passwd", "passwd"},
      {"http://h/a/b", "  ten.txt ", "ten.txt"},
      {"http://h/", "", "tep-1800000000"},
      {"http://h", "", "tep-1800000000"},
      {"http://h/a", "..", "tep-1800000000"},
      {"http://h/a", "/", "tep-1800000000"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(taiXuongTenAnToan(c.url, c.wished, 1800000000), c.want) << c.url << " " << c.wished;
}

TEST(TaiXuongTen, UrlParts) {
  auto u = tachUrl("HTTPS://user@Example.com:8443/p?q");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(tachUrl("https:///nohost")->host, "");
  EXPECT_EQ(tachUrl("ftp://h/x")->scheme, "ftp");
  EXPECT_FALSE(tachUrl("no scheme here"));
  EXPECT_EQ(tachUrl("http://[::1]:80/x")->host, "[::1]");
}

}  // namespace
}  // namespace juv::installkit
