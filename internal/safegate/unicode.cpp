#include "internal/safegate/unicode.h"

#include <fmt/format.h>
#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace juv::safegate {

namespace {

const utf8proc_uint8_t* u8(std::string_view s) { return reinterpret_cast<const utf8proc_uint8_t*>(s.data()); }

}  // namespace

Rune DocRune(std::string_view s, size_t i) {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(u8(s) + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0 || cp < 0) return {-1, 1};
  return {static_cast<long>(cp), static_cast<size_t>(n)};
}

bool HopLeUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto r = DocRune(s, i);
    if (r.cp < 0) return false;
    i += r.len;
  }
  return true;
}

bool LaChuHaySo(long cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

bool LaDauKetHop(long cp) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

bool LaInDuoc(long cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

std::string DangU(long cp) { return fmt::format("U+{:04X}", cp); }

std::optional<std::string> NFC(std::string_view s) {
  if (s.empty()) return std::string();
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(u8(s), static_cast<utf8proc_ssize_t>(s.size()), &dst,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> own(dst, &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

std::string ChuThuong(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto r = DocRune(s, i);
    if (r.cp < 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp)), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    i += r.len;
  }
  return out;
}

}  // namespace juv::safegate
