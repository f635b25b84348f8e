// Folding of Vietnamese text to plain lower-case letters, for keyword matching.
#pragma once
#include <string>
#include <string_view>

namespace juv::bodau {

// "Đường Dẫn Ứng Dụng" -> "duong dan ung dung": đ/Đ become d, every
// nonspacing mark goes, the rest is lower-cased.
std::string BoDau(std::string_view s);

// Unicode lower case, one code point at a time; bytes that are not valid
// UTF-8 pass through unchanged.
std::string ChuThuong(std::string_view s);

}  // namespace juv::bodau
