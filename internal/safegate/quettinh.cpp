// The static review of a candidate script: warnings the user reads before
// approving it. It refuses nothing itself.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "internal/safegate/docs.h"

namespace juv::safegate {

namespace {

std::string_view catTrang(std::string_view s) {
  auto trang = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && trang(s.front())) s.remove_prefix(1);
  while (!s.empty() && trang(s.back())) s.remove_suffix(1);
  return s;
}

struct DongNguyHiem {
  DongNguyHiem(const char* pattern, const char* msg) : re(pattern), canhBao(msg) {}
  RE2 re;
  const char* canhBao;
};

const std::vector<std::unique_ptr<DongNguyHiem>>& quetNguyHiem() {
  static const auto* bang = [] {
    auto* v = new std::vector<std::unique_ptr<DongNguyHiem>>();
    auto them = [&](const char* re, const char* msg) { v->push_back(std::make_unique<DongNguyHiem>(re, msg)); };
    them(
        R"(\bsubprocess\b|\bos\.(system|popen|exec[lv]p?e?|spawn[lv]p?e?|fork|forkpty|posix_spawn\w*)\b|\bpty\b|\bmultiprocessing\b)",
        "script sinh tiến trình/lệnh hệ thống (subprocess, os.system/popen/exec*/spawn*/fork, pty, multiprocessing) — "
        "có thể chạy BẤT KỲ lệnh nào");
    them(
        R"(\bsocket\b|\burllib\b|\brequests\b|\bhttp\.client\b|\bhttpx\b|\baiohttp\b|\bftplib\b|\bsmtplib\b|\btelnetlib\b|\bparamiko\b|\bwebsocket)",
        "script dùng mạng (socket/urllib/requests/http.client/smtplib…) — có thể gửi dữ liệu ra ngoài hoặc tải mã về");
    them(R"(\beval\s*\(|\bexec\s*\(|\bcompile\s*\(|__import__|\bmarshal\b|\bpickle\b)",
         "script nạp/chạy mã động (eval/exec/compile/__import__/pickle/marshal) — nội dung chạy có thể KHÁC những gì "
         "bạn đang đọc");
    them(R"(\bsys\.path\b|\bimportlib\b|\bimp\.load|\bsys\.modules\b)",
         "script đổi đường nạp module (sys.path/importlib/sys.modules) — có thể nạp mã từ nơi khác");
    them(R"(\bos\.(link|symlink)\b|\bctypes\b|\bcffi\b)",
         "script tạo liên kết tệp (os.link/os.symlink) hoặc gọi hệ thống mức thấp (ctypes/cffi)");
    them(
        R"(\bopen\s*\([^)]*['"][^'"]*[wax+][^'"]*['"]|\bshutil\.(rmtree|move|copy\w*)\b|\bos\.(remove|unlink|rename|replace|rmdir|chmod|chown)\b|\.write_(text|bytes)\s*\()",
        "script GHI/xoá/đổi tên tệp — kiểm tra kỹ nó ghi ở đâu");
    return v;
  }();
  return *bang;
}

// One code point of s at i (advancing i); an invalid byte reads as U+FFFD.
uint32_t docMa(std::string_view s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c0 = b(i);
  if (c0 < 0x80) {
    ++i;
    return c0;
  }
  int len = 0;
  uint32_t cp = 0, min = 0;
  if ((c0 & 0xE0) == 0xC0) {
    len = 2, cp = c0 & 0x1F, min = 0x80;
  } else if ((c0 & 0xF0) == 0xE0) {
    len = 3, cp = c0 & 0x0F, min = 0x800;
  } else if ((c0 & 0xF8) == 0xF0) {
    len = 4, cp = c0 & 0x07, min = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += len;
  return cp;
}

std::string ghepHien(const std::vector<std::string>& v) {
  std::string out;
  const size_t n = std::min<size_t>(v.size(), 6);
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ", ";
    out += v[k];
  }
  if (v.size() > 6) out += "…";
  return out;
}

}  // namespace

std::vector<std::string> QuetTinhGhiDocs(std::string_view s) {
  static const RE2 reGhiDocs(R"((?i)juv_safe[/\\]+(docs|images))");
  static constexpr const char* dau[] = {"open(",      "write", "shutil", "copy", "os.link", "os.symlink", "os.rename",
                                        "os.replace", "Path(", "cp ",    "mv ",  "tee ",    "ln "};
  std::vector<std::string> out;
  if (RE2::PartialMatch(s, reGhiDocs)) {
    const char* thay = nullptr;
    for (const char* d : dau) {
      if (s.find(d) != std::string_view::npos) {
        thay = d;
        break;
      }
    }
    if (thay != nullptr) {
      out.push_back(
          fmt::format("script nhắc tới juv_safe/docs|images và có thao tác tệp ({}) — script không được "
                      "ghi vào docs/images; nếu ghi, JUV sẽ khoá việc đọc docs tới khi bạn xác nhận",
                      catTrang(thay)));
    } else {
      out.push_back("script nhắc tới juv_safe/docs|images — kiểm tra kỹ nó có ghi vào đó không");
    }
  }
  if (s.find("..") != std::string_view::npos &&
      (s.find("docs") != std::string_view::npos || s.find("images") != std::string_view::npos)) {
    out.push_back("script dựng đường dẫn có «..» gần docs/images — có thể ghi vào docs bằng đường vòng");
  }
  return out;
}

std::vector<std::string> QuetTinhThoatCay(std::string_view s) {
  static const RE2 reThoatCay(
      R"((?i)(systemd-run|systemctl\s+--user|\bcrontab\b|\bat\s+(now|-f|[0-9])|\batd\b|dbus-send|busctl|gdbus\s+call|launchctl|nohup|setsid|disown|\bscreen\s+-d|\btmux\s+(new|send)))");
  std::vector<std::string> out;
  std::set<std::string> daCo;
  re2::StringPiece in(s.data(), s.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos <= s.size() && reThoatCay.Match(in, pos, in.size(), RE2::UNANCHORED, &m, 1)) {
    std::string khoa;
    std::string_view t(m.data(), m.size());
    size_t k = 0;
    while (k < t.size()) {
      while (k < t.size() && std::isspace(static_cast<unsigned char>(t[k]))) ++k;
      size_t e = k;
      while (e < t.size() && !std::isspace(static_cast<unsigned char>(t[e]))) ++e;
      if (e > k) {
        if (!khoa.empty()) khoa += ' ';
        for (size_t j = k; j < e; ++j) khoa += static_cast<char>(std::tolower(static_cast<unsigned char>(t[j])));
      }
      k = e;
    }
    if (daCo.insert(khoa).second) {
      out.push_back(
          fmt::format("script gọi «{}» — tiến trình do systemd/cron/at/D-Bus sinh ra nằm NGOÀI cây tiến "
                      "trình nên JUV KHÔNG dọn được sau khi run thoát; chỉ duyệt nếu bạn tin script",
                      catTrang(t)));
    }
    const size_t end = static_cast<size_t>(m.data() - in.data()) + m.size();
    pos = m.empty() ? end + 1 : end;
  }
  return out;
}

std::vector<std::string> QuetTinhNguyHiem(std::string_view s) {
  static const RE2 reNguonDoiSo(R"(sys\.argv|\bargparse\b|\binput\s*\()");
  static const RE2 reMoTepDoc(R"(\bopen\s*\(|\bPath\s*\(|\.read_text\s*\(|\.read_bytes\s*\()");
  std::vector<std::string> out;
  for (const auto& d : quetNguyHiem()) {
    if (RE2::PartialMatch(s, d->re)) out.emplace_back(d->canhBao);
  }
  if (RE2::PartialMatch(s, reNguonDoiSo) && RE2::PartialMatch(s, reMoTepDoc)) {
    out.emplace_back(
        "script đọc/mở tệp theo ĐƯỜNG DẪN do đối số/nhập truyền vào — agent bị thao túng có thể trỏ tới tệp trong "
        "thư mục chat (vd .env, secret) ngoài juv_safe; chỉ duyệt nếu bạn chắc script kiểm tra đường dẫn");
  }
  return out;
}

std::vector<std::string> QuetTinhKyTuAn(std::string_view s) {
  std::vector<std::string> an, bidi;
  std::set<uint32_t> daCo;
  for (size_t i = 0; i < s.size();) {
    const uint32_t cp = docMa(s, i);
    const bool laAn = (cp <= 8 || cp == 11 || cp == 12 || (cp >= 14 && cp <= 31) || cp == 127);
    const bool laBidi = cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
                        (cp >= 0x2066 && cp <= 0x2069);
    if (!laAn && !laBidi) continue;
    if (!daCo.insert(cp).second) continue;
    if (laAn) {
      an.push_back(fmt::format("\\x{:02x}", cp));
    } else {
      bidi.push_back(fmt::format("\\u{:04x}", cp));
    }
  }
  std::vector<std::string> out;
  if (!an.empty()) {
    out.push_back("script chứa ký tự điều khiển ẩn (" + ghepHien(an) +
                  ") — có thể ẩn chuỗi escape terminal hoặc làm lệch hiển thị; kiểm tra kỹ từng dòng trước khi duyệt");
  }
  if (!bidi.empty()) {
    out.push_back("script chứa ký tự điều khiển hướng Unicode Bidi (" + ghepHien(bidi) +
                  ") — có thể đảo chiều hiển thị mã nguồn (Trojan Source); kiểm tra kỹ trước khi duyệt");
  }
  return out;
}

std::vector<std::string> QuetTinh(std::string_view noiDung) {
  std::vector<std::string> out;
  for (auto* f : {&QuetTinhGhiDocs, &QuetTinhThoatCay, &QuetTinhNguyHiem, &QuetTinhKyTuAn}) {
    auto v = f(noiDung);
    out.insert(out.end(), std::make_move_iterator(v.begin()), std::make_move_iterator(v.end()));
  }
  return out;
}

}  // namespace juv::safegate
