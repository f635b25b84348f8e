// Name rules of safe mode: relative path names, the approved-script pattern,
// the control-sequence filter and the quoting used in messages.
#include <fmt/format.h>
#include <re2/re2.h>

#include <array>

#include "internal/safegate/grammar.h"
#include "internal/safegate/unicode.h"

namespace juv::safegate {

namespace {

constexpr std::array<std::string_view, 22> kTenThietBi = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

bool laTenThietBi(std::string_view comp) {
  std::string goc;
  for (char c : comp.substr(0, comp.find('.'))) {
    goc += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (auto t : kTenThietBi) {
    if (goc == t) return true;
  }
  return false;
}

// Escapes of one character shared by both quotings; q is the quote in use.
void themKyTu(std::string& out, long cp, char q) {
  switch (cp) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    case '\\':
      out += "\\\\";
      return;
    default:
      break;
  }
  if (cp == q) {
    out += '\\';
    out += q;
    return;
  }
  if (cp < 0x80) {
    if (cp < 0x20 || cp == 0x7f) {
      out += fmt::format("\\x{:02x}", cp);
    } else {
      out += static_cast<char>(cp);
    }
    return;
  }
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    out += "\\ufffd";
    return;
  }
  if (LaInDuoc(cp)) {
    char32_t c = static_cast<char32_t>(cp);
    if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", cp);
  } else {
    out += fmt::format("\\U{:08x}", cp);
  }
}

const RE2& duoiTep() {
  static const RE2 re(R"(\\\.([A-Za-z0-9]{1,8})\$$)");
  return re;
}

const RE2& reDieuKhien() {
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    return RE2(R"(\x1b\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[\x40-\x5a\x5c-\x5f])",
               o);
  }();
  return re;
}

}  // namespace

std::string_view CatDau(std::string_view s, size_t n) { return s.substr(0, n); }

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      themKyTu(out, c, '"');
      ++i;
      continue;
    }
    auto r = DocRune(s, i);
    if (r.cp < 0) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    themKyTu(out, r.cp, '"');
    i += r.len;
  }
  return out + "\"";
}

std::string QuoteRune(char32_t r) {
  std::string out = "'";
  themKyTu(out, static_cast<long>(r), '\'');
  return out + "'";
}

bool asciiTenHopLe(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
         c == '-' || c == '+' || c == ',' || c == '=' || c == '@';
}

Status kiemKyTuTen(std::string_view s) {
  bool base = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!asciiTenHopLe(c) && c != '/') {
        return Err(fmt::format("ký tự không được phép trong đường dẫn: {}", QuoteRune(c)));
      }
      base = true;
      ++i;
      continue;
    }
    auto r = DocRune(s, i);
    if (r.cp < 0) return Err("UTF-8 sai");
    if (LaChuHaySo(r.cp)) {
      base = true;
    } else if (!(LaDauKetHop(r.cp) && base)) {
      return Err(fmt::format("ký tự Unicode không được phép trong đường dẫn: {}", DangU(r.cp)));
    }
    i += r.len;
  }
  return {};
}

Result<std::string> ChuanHoaRel(std::string_view rel, bool caseFold) {
  if (rel.empty() || rel.size() > kMaxRel) return Err("đường dẫn rỗng hoặc quá dài");
  if (!HopLeUtf8(rel)) return Err("đường dẫn không phải UTF-8");
  auto nfc = NFC(rel);
  if (!nfc) return Err("đường dẫn không phải UTF-8");
  const std::string& s = *nfc;
  if (auto st = kiemKyTuTen(s); !st.ok()) return st.error();
  if (s.starts_with('/')) return Err("không nhận đường dẫn tuyệt đối");
  if (s.ends_with('/')) return Err("đường dẫn không được kết thúc bằng '/'");
  std::string out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view comp(s.data() + start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return Err("cấm '..' trong đường dẫn");
    if (comp.size() > kMaxThanhPhan) return Err("thành phần đường dẫn quá dài");
    if (comp.ends_with('.')) return Err("thành phần kết thúc bằng '.' bị cấm");
    if (laTenThietBi(comp)) return Err(fmt::format("tên thiết bị Windows bị cấm: {}", comp));
    if (!out.empty()) out += '/';
    out += comp;
  }
  if (out.empty()) return Err("đường dẫn rỗng");
  if (caseFold) {
    // Lower-casing can undo composition in rare cases; names compare in NFC.
    auto again = NFC(ChuThuong(out));
    if (again) out = std::move(*again);
  }
  // The normal form must pass the rules it came from, so that normalising it
  // again changes nothing: a mark left at its start (after a dropped "./"),
  // or a form that NFC or lower-casing grew past the caps, is refused.
  if (auto st = kiemKyTuTen(out); !st.ok()) return st.error();
  if (out.size() > kMaxRel) return Err("đường dẫn rỗng hoặc quá dài");
  for (size_t b = 0; b <= out.size();) {
    size_t e = out.find('/', b);
    if (e == std::string::npos) e = out.size();
    if (e - b > kMaxThanhPhan) return Err("thành phần đường dẫn quá dài");
    b = e + 1;
  }
  return out;
}

Result<std::shared_ptr<const re2::RE2>> KiemRegex(std::string_view mau) {
  if (mau.empty() || mau.size() > kMaxRegex) return Err(fmt::format("regex rỗng hoặc dài quá {} ký tự", kMaxRegex));
  if (!mau.starts_with("^juv_safe/") || !mau.ends_with('$')) return Err("regex phải neo ^juv_safe/…$");
  std::string duoi;
  if (!RE2::PartialMatch(mau, duoiTep(), &duoi)) return Err("regex phải kết thúc bằng đuôi tệp cụ thể (vd \\.py$)");
  if (mau.find("docs/") != std::string_view::npos || mau.find("images/") != std::string_view::npos) {
    return Err("regex không được trỏ vào docs/ hay images/");
  }
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(mau, o);
  if (!re->ok()) return Err(fmt::format("regex sai: {}", re->error()));
  static constexpr std::array<std::string_view, 5> kDo = {"/a.", "/a/b.", "/x/y/z.", "/.", "/tools/a."};
  for (std::string_view d : {"docs", "images"}) {
    for (auto p : kDo) {
      std::string probe = fmt::format("juv_safe/{}{}{}", d, p, duoi);
      if (RE2::PartialMatch(probe, *re)) return Err(fmt::format("regex khớp được vào {}/ (mẫu {})", d, probe));
    }
  }
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

bool khopMauRe(const re2::RE2* re, std::string_view name) {
  return re != nullptr && name.starts_with("juv_safe/") && !name.starts_with("juv_safe/docs/") &&
         !name.starts_with("juv_safe/images/") && RE2::PartialMatch(name, *re);
}

std::string LocDieuKhien(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, reDieuKhien(), "");
  std::erase(out, '\r');
  return out;
}

}  // namespace juv::safegate
