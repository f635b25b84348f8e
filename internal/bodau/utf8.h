// Small UTF-8 reading helpers shared by the text cleaners.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace juv::bodau {

// Length of the valid UTF-8 sequence at s[i] (1-4), storing its code point;
// 0 for a byte that does not start a valid sequence (overlong forms and
// surrogates included).
inline size_t DocKyTu(std::string_view s, size_t i, char32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i >= s.size()) return 0;
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  char32_t v, min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i + k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

inline void GhiKyTu(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Number of characters, a byte that is not valid UTF-8 counting as one.
inline size_t DemKyTu(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t cp;
    size_t len = DocKyTu(s, i, &cp);
    i += len ? len : 1;
  }
  return n;
}

// The first n characters of s (counted as DemKyTu counts them).
inline std::string_view DauKyTu(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) {
    char32_t cp;
    size_t len = DocKyTu(s, i, &cp);
    i += len ? len : 1;
  }
  return s.substr(0, i);
}

// s with every byte that is not part of a valid sequence removed.
inline std::string ChiUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t len = DocKyTu(s, i, &cp);
    if (len) out.append(s.substr(i, len));
    i += len ? len : 1;
  }
  return out;
}

// White space as Unicode defines it (the set a trim removes).
inline bool LaKhoangTrang(char32_t c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// s without Unicode white space at either end.
inline std::string_view CatKhoangTrang(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    char32_t cp;
    size_t len = DocKyTu(s, b, &cp);
    if (!len || !LaKhoangTrang(cp)) break;
    b += len;
  }
  size_t e = s.size();
  while (e > b) {
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    char32_t cp;
    size_t len = DocKyTu(s, k, &cp);
    if (len != e - k || !LaKhoangTrang(cp)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

}  // namespace juv::bodau
