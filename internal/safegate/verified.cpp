#include <algorithm>
#include <cctype>

#include "internal/safegate/ctx.h"

namespace juv::safegate {

namespace {

std::string_view catKhoangTrang(std::string_view s) {
  auto trang = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && trang(s.front())) s.remove_prefix(1);
  while (!s.empty() && trang(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

const BangVerified& Verified() {
  static const BangVerified bang = {
      {"claude", {"2.1.247 (Claude Code)"}},
      {"cursor", {"2026.11.13-eacade1", "2026.12.04-3564be9"}},
      {"codex", {"codex-cli 0.166.0"}},
      {"antigravity", {"1.5.10", "1.5.25"}},
  };
  return bang;
}

const std::vector<std::string>& cliHoTro() {
  static const std::vector<std::string> ds = {"claude", "antigravity", "cursor", "codex"};
  return ds;
}

std::string TenHienThiAgent(std::string_view agent) {
  if (agent == "claude") return "Claude";
  if (agent == "antigravity") return "Antigravity";
  if (agent == "cursor") return "Cursor";
  if (agent == "codex") return "Codex";
  return std::string(agent);
}

BangVerified PhanTichVerified(std::string_view text) {
  BangVerified m;
  const auto& ho = cliHoTro();
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = catKhoangTrang(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    size_t cut = line.find_first_of(" \t");
    if (cut == std::string_view::npos || cut == 0) continue;
    std::string key(catKhoangTrang(line.substr(0, cut)));
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string ver(catKhoangTrang(line.substr(cut + 1)));
    if (ver.empty() || std::find(ho.begin(), ho.end(), key) == ho.end()) continue;
    auto& ds = m[key];
    if (std::find(ds.begin(), ds.end(), ver) == ds.end()) ds.push_back(std::move(ver));
  }
  return m;
}

std::string RutGonPhienBan(std::string_view agent, std::string_view v) {
  v = catKhoangTrang(v);
  if (v.empty()) return "";
  if (size_t nl = v.find('\n'); nl != std::string_view::npos) v = catKhoangTrang(v.substr(0, nl));
  if (size_t p = v.find(" ("); p != std::string_view::npos) v = catKhoangTrang(v.substr(0, p));
  if (v.starts_with("codex-cli ")) v.remove_prefix(10);
  if (v.starts_with('v')) v.remove_prefix(1);
  v = catKhoangTrang(v);
  if (agent == "cursor") {
    if (size_t d = v.find('-'); d != std::string_view::npos && d > 0) v = v.substr(0, d);
  }
  return std::string(v);
}

std::string ChuoiBanDaKiemChung(const BangVerified& m) {
  const BangVerified& bang = m.empty() ? Verified() : m;
  std::string out;
  for (const auto& agent : cliHoTro()) {
    auto it = bang.find(agent);
    if (it == bang.end()) continue;
    std::vector<std::string> ngan;
    for (const auto& v : it->second) {
      std::string r = RutGonPhienBan(agent, v);
      if (!r.empty() && std::find(ngan.begin(), ngan.end(), r) == ngan.end()) ngan.push_back(std::move(r));
    }
    if (ngan.empty()) continue;
    std::string phan = TenHienThiAgent(agent) + " ";
    for (size_t i = 0; i < ngan.size(); ++i) phan += (i ? ", " : "") + ngan[i];
    if (!out.empty()) out += " · ";
    out += phan;
  }
  return out;
}

}  // namespace juv::safegate
