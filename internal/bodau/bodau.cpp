#include "internal/bodau/bodau.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace juv::bodau {

namespace {

const auto* bytes(std::string_view s) { return reinterpret_cast<const utf8proc_uint8_t*>(s.data()); }

void appendCodePoint(std::string& out, utf8proc_int32_t cp) {
  utf8proc_uint8_t buf[4];
  utf8proc_ssize_t n = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Runs utf8proc_map; nullopt when the text is not valid UTF-8.
std::optional<std::string> mapped(std::string_view s, int options) {
  utf8proc_uint8_t* dst = nullptr;
  utf8proc_ssize_t n =
      utf8proc_map(bytes(s), static_cast<utf8proc_ssize_t>(s.size()), &dst, static_cast<utf8proc_option_t>(options));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> own(dst, &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
}

std::string replaceDD(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // đ is C4 91, Đ is C4 90.
    if (i + 1 < s.size() && static_cast<unsigned char>(s[i]) == 0xC4 &&
        (static_cast<unsigned char>(s[i + 1]) == 0x91 || static_cast<unsigned char>(s[i + 1]) == 0x90)) {
      out += 'd';
      ++i;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::optional<std::string> withoutMarks(std::string_view s) {
  auto nfd = mapped(s, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE);
  if (!nfd) return std::nullopt;
  std::string bare;
  bare.reserve(nfd->size());
  std::string_view rest = *nfd;
  while (!rest.empty()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes(rest), static_cast<utf8proc_ssize_t>(rest.size()), &cp);
    if (n <= 0) return std::nullopt;
    if (utf8proc_category(cp) != UTF8PROC_CATEGORY_MN) appendCodePoint(bare, cp);
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return mapped(bare, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

}  // namespace

std::string ChuThuong(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(bytes(s), static_cast<utf8proc_ssize_t>(s.size()), &cp);
    if (n <= 0) {
      out += s.front();
      s.remove_prefix(1);
      continue;
    }
    appendCodePoint(out, utf8proc_tolower(cp));
    s.remove_prefix(static_cast<size_t>(n));
  }
  return out;
}

std::string BoDau(std::string_view s) {
  std::string t = replaceDD(s);
  if (auto folded = withoutMarks(t)) t = std::move(*folded);
  return ChuThuong(t);
}

}  // namespace juv::bodau
