// Small text helpers shared by every package.
#pragma once
#include <cctype>
#include <string>
#include <string_view>

namespace juv {

// The text without white space (the C locale's) around it.
inline std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// ASCII letters lower-cased; other bytes (UTF-8 included) unchanged.
inline std::string ToLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The number in base 36, lower-case digits ("0" for 0).
inline std::string Base36(unsigned long long v) {
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.insert(s.begin(), digits[v % 36]);
    v /= 36;
  }
  return s;
}

}  // namespace juv
