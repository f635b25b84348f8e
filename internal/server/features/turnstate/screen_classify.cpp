#include "internal/server/features/turnstate/screen_classify.h"

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/server/tables.h"

namespace juv::server {

namespace {

std::vector<std::string> tachDong(std::string_view s) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = s.find('\n', b);
    if (e == std::string_view::npos) {
      out.emplace_back(s.substr(b));
      return out;
    }
    out.emplace_back(s.substr(b, e - b));
    b = e + 1;
  }
}

bool batDau(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The last line whose trimmed text begins with mark; -1 for none.
int dongCuoiBatDau(const std::vector<std::string>& lines, std::string_view mark) {
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i)
    if (batDau(TrimSpace(lines[i]), mark)) return i;
  return -1;
}

bool khop(const RE2& re, const std::string& s) { return RE2::PartialMatch(s, re); }

}  // namespace

const char* tenTrangThai(ManTrangThai t) {
  switch (t) {
    case ManTrangThai::Chay:
      return "chay";
    case ManTrangThai::Ranh:
      return "ranh";
    default:
      return "la";
  }
}

std::vector<std::string> dongTrenViTri(const std::vector<std::string>& lines, int index, int n) {
  std::vector<std::string> out;
  for (int i = std::min(index, static_cast<int>(lines.size())) - 1; i >= 0 && static_cast<int>(out.size()) < n; --i) {
    std::string t = TrimSpace(lines[i]);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

ManTrangThai claudeHopThoai(const std::vector<std::string>& lines) {
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i) {
    std::string t = TrimSpace(lines[i]);
    if (t.empty()) continue;
    return batDau(t, "Esc to cancel") ? ManTrangThai::Ranh : ManTrangThai::La;
  }
  return ManTrangThai::La;
}

ManPhanLoai claudeTrangThai(std::string_view screen) {
  const auto lines = tachDong(screen);
  const int p = dongCuoiBatDau(lines, "❯");
  int border = -1;
  if (p >= 0) {
    for (int i = p - 1; i >= 0 && p - i <= 8; --i) {
      std::string t = TrimSpace(lines[i]);
      if (batDau(t, "❯")) break;
      if (khop(claudeBorderRe(), t)) {
        border = i;
        break;
      }
    }
  }
  if (border < 0) return {claudeHopThoai(lines), ""};
  for (std::string& l : dongTrenViTri(lines, border, 3))
    if (khop(claudeSpinnerRe(), l) && l.find("running Stop hook") == std::string::npos)
      return {ManTrangThai::Chay, std::move(l)};
  return {ManTrangThai::Ranh, ""};
}

ManPhanLoai codexTrangThai(std::string_view screen, int rows) {
  const auto lines = tachDong(screen);
  const int p = dongCuoiBatDau(lines, "›");
  if (p < 0) return {};
  const auto above = dongTrenViTri(lines, p, 6);
  for (const std::string& l : above)
    if (khop(codexWorkingRe(), l)) return {ManTrangThai::Chay, l};
  for (size_t i = 0; i < above.size() && i < 3; ++i)
    if (khop(codexWorkedRe(), above[i]) || batDau(above[i], "Tip:") || batDau(above[i], "■"))
      return {ManTrangThai::Ranh, ""};
  return {rows >= 20 ? ManTrangThai::Ranh : ManTrangThai::La, ""};
}

ManPhanLoai cursorTrangThai(std::string_view screen) {
  const auto lines = tachDong(screen);
  const int p = dongCuoiBatDau(lines, "→");
  if (p < 0) return {};
  std::string spinner;
  for (const std::string& l : dongTrenViTri(lines, p, 2))
    if (khop(cursorSpinnerRe(), l)) {
      spinner = l;
      break;
    }
  if (spinner.empty() && lines[p].find("ctrl+c to stop") == std::string::npos) return {ManTrangThai::Ranh, ""};
  return {ManTrangThai::Chay, spinner};
}

ManPhanLoai antigravityTrangThai(std::string_view screen) {
  const auto lines = tachDong(screen);
  int footer = -1;
  for (int i = static_cast<int>(lines.size()) - 1; i >= 0; --i)
    if (!TrimSpace(lines[i]).empty()) {
      footer = i;
      break;
    }
  if (footer < 0) return {};
  const auto above = dongTrenViTri(lines, footer, 6);
  bool box = false;
  for (const std::string& l : above)
    if (l == ">" || batDau(l, "> ")) {
      box = true;
      break;
    }
  if (!box) return {};
  const std::string& f = lines[footer];
  if (f.find("esc to cancel") != std::string::npos) {
    for (const std::string& l : above)
      if (khop(cursorSpinnerRe(), l)) return {ManTrangThai::Chay, l};
    return {ManTrangThai::Chay, ""};
  }
  if (f.find("? for shortcuts") != std::string::npos) return {ManTrangThai::Ranh, ""};
  return {};
}

ManPhanLoai commandcodeTrangThai(std::string_view screen) {
  const auto lines = tachDong(screen);
  const int p = dongCuoiBatDau(lines, "❯");
  if (p < 1) return {};
  if (!khop(claudeBorderRe(), TrimSpace(lines[p - 1]))) return {};
  for (const std::string& l : dongTrenViTri(lines, p - 1, 3))
    if (khop(commandcodeSpinnerRe(), l)) return {ManTrangThai::Chay, l};
  return {ManTrangThai::Ranh, ""};
}

ManPhanLoai manHinhPhanLoaiTho(std::string_view agentID, std::string_view screen, int rows) {
  const std::string a = ToLower(TrimSpace(agentID));
  if (a == "claude") return claudeTrangThai(screen);
  if (a == "cursor") return cursorTrangThai(screen);
  if (a == "antigravity") return antigravityTrangThai(screen);
  if (a == "commandcode") return commandcodeTrangThai(screen);
  if (a == "codex") return codexTrangThai(screen, rows);
  return {};
}

ManPhanLoai manHinhPhanLoai(std::string_view agentID, std::string_view screen, int rows) {
  ManPhanLoai r = manHinhPhanLoaiTho(agentID, screen, rows);
  if (r.loai == ManTrangThai::Chay && r.marker.empty()) return {};
  return r;
}

}  // namespace juv::server
