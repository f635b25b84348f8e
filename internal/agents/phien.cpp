#include "internal/agents/phien.h"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "internal/base/text.h"
#include "internal/logx/log.h"

namespace juv::agents {

namespace {

constexpr size_t kMaxElem = 40;

// Ways to run code or read outside configuration, compared after chuanTen.
constexpr std::array<std::string_view, 25> kPhienCam{
    "c",        "e",      "eval",      "exec",   "cmd",    "command", "shell", "script", "config",
    "settings", "plugin", "mcpconfig", "mcp",    "adddir", "cwd",     "dir",   "env",    "load",
    "require",  "import", "install",   "update", "login",  "serve",   "run"};

constexpr std::array<std::string_view, 10> kDuoiCam{".sh", ".js",  ".mjs", ".cjs", ".py",
                                                    ".ts", ".exe", ".bat", ".cmd", ".ps1"};

bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ^-[A-Za-z]$
bool coNgan(const std::string& s) { return s.size() == 2 && s[0] == '-' && isAlpha(s[1]); }

// ^--[A-Za-z][A-Za-z0-9-]{2,30}$
bool coDai(const std::string& s) {
  if (s.size() < 5 || s.size() > 33 || s[0] != '-' || s[1] != '-' || !isAlpha(s[2])) return false;
  for (size_t i = 3; i < s.size(); ++i) {
    if (!isAlnum(s[i]) && s[i] != '-') return false;
  }
  return true;
}

// ^[A-Za-z0-9][A-Za-z0-9._-]{0,39}$
bool tuGiaTri(const std::string& s) {
  if (s.empty() || s.size() > 40 || !isAlnum(s[0])) return false;
  for (char c : s) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// ^[0-9]{2}(\.[0-9]{1,3})?$
bool nodeMinRe(const std::string& s) {
  if (s.size() < 2 || !isDigit(s[0]) || !isDigit(s[1])) return false;
  if (s.size() == 2) return true;
  if (s[2] != '.' || s.size() < 4 || s.size() > 6) return false;
  for (size_t i = 3; i < s.size(); ++i) {
    if (!isDigit(s[i])) return false;
  }
  return true;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

Status kiemDay(const char* name, const std::vector<std::string>& list, size_t cap, bool phOK) {
  if (list.size() > cap) return Err(fmt::format("{}: tối đa {} phần tử", name, cap));
  bool sauCo = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& a = list[i];
    if (a.empty() || a.size() > kMaxElem) {
      return Err(fmt::format("{}[{}]: rỗng hoặc dài quá {} ký tự", name, i, kMaxElem));
    }
    if (coPH(a)) {
      if (!phOK) return Err(fmt::format("{}[{}]: không được dùng placeholder", name, i));
      sauCo = false;
      continue;
    }
    if (a.find("{{") != std::string::npos || a.find("}}") != std::string::npos) {
      return Err(fmt::format("{}[{}]: placeholder {} không hợp lệ (chỉ nhận {{{{SID}}}}, {{{{CONV}}}} là cả phần tử)",
                             name, i, logx::Quote(a)));
    }
    if (a[0] == '-') {
      if (!laCo(a)) {
        return Err(fmt::format("{}[{}]: cờ {} sai dạng (-x một chữ cái hoặc --tên-dài ≥3 ký tự, không '=')", name, i,
                               logx::Quote(a)));
      }
      if (camTen(chuanTen(a))) {
        return Err(fmt::format("{}[{}]: cờ {} bị cấm (chạy mã/đọc cấu hình ngoài)", name, i, logx::Quote(a)));
      }
      sauCo = true;
      continue;
    }
    if (!sauCo) {
      return Err(
          fmt::format("{}[{}]: từ {} đứng rời — chỉ nhận placeholder hoặc giá trị ngay sau một cờ (không lệnh con)",
                      name, i, logx::Quote(a)));
    }
    if (!tuGiaTri(a) || camTen(chuanTen(a))) {
      return Err(fmt::format("{}[{}]: giá trị {} không hợp lệ/bị cấm", name, i, logx::Quote(a)));
    }
    std::string lo = ToLower(a);
    for (auto d : kDuoiCam) {
      if (endsWith(lo, d)) {
        return Err(fmt::format("{}[{}]: giá trị {} có đuôi tệp chạy được", name, i, logx::Quote(a)));
      }
    }
    sauCo = false;
  }
  return Status::Ok();
}

}  // namespace

bool PhienKhai::Co() const {
  return !NewArgs.empty() || !ResumeArgs.empty() || !BypassArgs.empty() || !NodeMin.empty();
}

bool PhienKhai::CoPhien() const { return !NewArgs.empty() || !ResumeArgs.empty(); }

bool laCo(const std::string& s) { return coNgan(s) || coDai(s); }

std::string chuanTen(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && s[b] == '-') ++b;
  std::string out;
  for (char c : ToLower(s.substr(b))) {
    if (c != '-') out += c;
  }
  return out;
}

bool camTen(const std::string& n) {
  for (auto w : kPhienCam) {
    if (n == w) return true;
    if (n.size() >= 3 && w.size() >= 3 && (n.compare(0, w.size(), w) == 0 || w.compare(0, n.size(), n) == 0)) {
      return true;
    }
  }
  return false;
}

bool coPH(const std::string& s) { return s == kPhSID || s == kPhConv; }

Status KiemPhien(const PhienKhai& p) {
  if (Status st = kiemDay("new_args", p.NewArgs, 12, true); !st.ok()) return st;
  if (Status st = kiemDay("resume_args", p.ResumeArgs, 12, true); !st.ok()) return st;
  if (Status st = kiemDay("bypass_args", p.BypassArgs, 4, false); !st.ok()) return st;
  if (!p.BypassArgs.empty() && !laCo(p.BypassArgs[0])) return Err("bypass_args phải mở đầu bằng cờ");
  if (!p.ResumeArgs.empty()) {
    bool has = false;
    for (const auto& a : p.ResumeArgs) has = has || coPH(a);
    if (!has) return Err("resume_args phải chứa {{SID}} (hoặc {{CONV}})");
  }
  if (!p.NodeMin.empty()) {
    auto v = PhanTichNodeMin(p.NodeMin);
    if (!v.ok()) return v.error();
  }
  return Status::Ok();
}

Result<NodeMinVersion> PhanTichNodeMin(const std::string& s) {
  if (!nodeMinRe(s)) {
    return Err(fmt::format("node_min {} sai dạng (\"22\" hoặc \"22.13\")", logx::Quote(s)));
  }
  NodeMinVersion v;
  size_t dot = s.find('.');
  v.major = std::stoi(s.substr(0, dot));
  v.minor = dot == std::string::npos ? 0 : std::stoi(s.substr(dot + 1));
  if (v.major < 16 || v.major > 30) {
    return Err(fmt::format("node_min {} ngoài khoảng {}–{}", logx::Quote(s), 16, 30));
  }
  return v;
}

std::string LocGiaTri(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (out.size() >= 64) break;
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x80 && (isAlnum(c) || c == '.' || c == '_' || c == '-')) out += c;
  }
  if (out.empty() || !isAlnum(out[0])) return "";
  return out;
}

Result<std::vector<std::string>> DungArgs(const std::vector<std::string>& tmpl, const std::string& sid,
                                          const std::string& conv) {
  std::vector<std::string> out;
  out.reserve(tmpl.size());
  for (const auto& a : tmpl) {
    if (a == kPhSID) {
      std::string v = LocGiaTri(sid);
      if (v.empty()) return Err("sid phiên không hợp lệ");
      out.push_back(v);
    } else if (a == kPhConv) {
      std::string v = LocGiaTri(conv);
      if (v.empty()) return Err("mã chat không hợp lệ");
      out.push_back(v);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace juv::agents
