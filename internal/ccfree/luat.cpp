#include "internal/ccfree/luat.h"

#include <re2/re2.h>

namespace juv::ccfree {

namespace {

std::string chuanXuongDong(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool laTrang(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string cat(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && laTrang(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && laTrang(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

size_t soKyTu(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> Luat::DungRegex() const {
  const std::string mau = cat(chuanXuongDong(Mau));
  if (mau.empty()) return Err("mẫu rỗng");
  if (soKyTu(mau) > kMaxMauLuat) return Err("mẫu dài quá 200 ký tự");
  std::string expr;
  if (LaRegex) {
    expr = mau;
  } else {
    // Plain words match across any run of white space.
    size_t i = 0;
    while (i < mau.size()) {
      while (i < mau.size() && laTrang(static_cast<unsigned char>(mau[i]))) ++i;
      size_t j = i;
      while (j < mau.size() && !laTrang(static_cast<unsigned char>(mau[j]))) ++j;
      if (j > i) {
        if (!expr.empty()) expr += "\\s+";
        expr += RE2::QuoteMeta(mau.substr(i, j - i));
      }
      i = j;
    }
  }
  if (KhongHoaThuong) expr = "(?i)" + expr;
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(expr, o);
  if (!re->ok()) return Err("regex hỏng: " + re->error());
  if (RE2::PartialMatch("", *re) || RE2::PartialMatch("a b\n", *re)) {
    return Err("mẫu khớp cả chữ thường/màn sạch — quá rộng");
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

}  // namespace juv::ccfree
