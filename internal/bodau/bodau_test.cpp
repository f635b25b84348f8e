#include "internal/bodau/bodau.h"

#include <gtest/gtest.h>

namespace juv::bodau {
namespace {

TEST(BoDau, FoldsVietnameseText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Đường Dẫn Ứng Dụng", "duong dan ung dung"},
      {"Đà Nẵng", "da nang"},
      {"đĐ", "dd"},
      {"Plain ASCII Text", "plain ascii text"},
      {"", ""},
      {"Tiếng Việt có dấu: ắ ặ ẫ ỡ ự ỹ", "tieng viet co dau: a a a o u y"},
      // Precomposed and decomposed input fold alike.
      {"Vie\xcc\xa3\xcc\x82t", "viet"},
      // Marks of other scripts go too; letters with no decomposition stay.
      {"Crème Brûlée ß Æ", "creme brulee ß æ"},
      {"ÀÉÎÕÜ", "aeiou"},
  };
  for (const auto& c : cases) EXPECT_EQ(BoDau(c.in), c.want) << c.in;
}

TEST(BoDau, InvalidUTF8StillFoldsWhatItCan) {
  // Normalisation refuses the text, so only đ and the case change.
  EXPECT_EQ(BoDau("Đ\xff"
                  "AB"),
            "d\xff"
            "ab");
}

TEST(ChuThuong, LowersEveryScriptAndKeepsBadBytes) {
  EXPECT_EQ(ChuThuong("ĐƯỜNG ΑΒΓ Ё"), "đường αβγ ё");
  EXPECT_EQ(ChuThuong("A\xc3"), "a\xc3");
}

}  // namespace
}  // namespace juv::bodau

#include "internal/bodau/utf8.h"

namespace juv::bodau {
namespace {

TEST(Utf8, CountsCutsAndCleans) {
  EXPECT_EQ(DemKyTu("Việt"), 4u);
  EXPECT_EQ(DemKyTu("a\xff"
                    "b"),
            3u);
  EXPECT_EQ(DauKyTu("Việt Nam", 3), "Việ");
  EXPECT_EQ(DauKyTu("ab", 5), "ab");
  // A character cut in half, an overlong slash and a surrogate all go.
  EXPECT_EQ(ChiUTF8("a\xe1\xbb"
                    "b\xc0\xaf"
                    "c\xed\xa0\x80"
                    "d"),
            "abcd");
  EXPECT_EQ(CatKhoangTrang("\xc2\xa0 \t x y\n\xe3\x80\x80"), "x y");
  EXPECT_EQ(CatKhoangTrang(" \xff "), "\xff");
  EXPECT_EQ(CatKhoangTrang("   "), "");
}

}  // namespace
}  // namespace juv::bodau
