// Unicode facts the safe-mode rules need, over utf8proc's tables.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace juv::safegate {

struct Rune {
  long cp;  // -1 for an invalid sequence
  size_t len;
};
// Decodes the UTF-8 sequence at s[i]; an invalid one gives cp -1 and len 1.
Rune DocRune(std::string_view s, size_t i);
bool HopLeUtf8(std::string_view s);
// Category L (any letter) or Nd.
bool LaChuHaySo(long cp);
// Category M (Mn, Mc, Me).
bool LaDauKetHop(long cp);
// Printable as Go counts it: letters, marks, numbers, punctuation, symbols, ASCII space.
bool LaInDuoc(long cp);
// "U+" and at least four upper-case hexadecimal digits.
std::string DangU(long cp);
// NFC of valid UTF-8; nullopt when it is not.
std::optional<std::string> NFC(std::string_view s);
// Simple per-character lower case of valid UTF-8.
std::string ChuThuong(std::string_view s);

}  // namespace juv::safegate
