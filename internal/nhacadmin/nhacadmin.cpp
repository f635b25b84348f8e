#include "internal/nhacadmin/nhacadmin.h"

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/bodau/utf8.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"

namespace juv::nhacadmin {

namespace {

constexpr unsigned char kEsc = 0x1b;

// ESC followed by a control sequence, an operating-system command, or any
// one character other than a line feed.
std::string removeEscapes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  size_t i = 0;
  while (i < s.size()) {
    if (at(i) != kEsc || i + 1 >= s.size() || s[i + 1] == '\n') {
      out += s[i++];
      continue;
    }
    size_t j = i + 2;
    if (s[i + 1] == '[') {
      while (j < s.size() && at(j) >= 0x30 && at(j) <= 0x3F) ++j;
      while (j < s.size() && at(j) >= 0x20 && at(j) <= 0x2F) ++j;
      if (j < s.size() && at(j) >= 0x40 && at(j) <= 0x7E) {
        i = j + 1;
        continue;
      }
      // Not a whole control sequence: ESC and the bracket alone go.
      i += 2;
      continue;
    }
    if (s[i + 1] == ']') {
      while (j < s.size() && at(j) != 0x07 && at(j) != kEsc) ++j;
      if (j < s.size() && at(j) == 0x07) {
        ++j;
      } else if (j + 1 < s.size() && at(j) == kEsc && s[j + 1] == '\\') {
        j += 2;
      }
      i = j;
      continue;
    }
    char32_t cp;
    size_t len = bodau::DocKyTu(s, i + 1, &cp);
    i += 1 + (len ? len : 1);
  }
  return out;
}

bool dropped(char32_t c) {
  if (c == '\n') return false;
  return c < 32 || c == 127 || (c >= 128 && c <= 159) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string pathOf(const std::string& fileName) {
  auto dir = config::Dir();
  if (!dir.ok()) return "";
  return (std::filesystem::path(*dir) / fileName).string();
}

bool startsWith(const std::vector<std::string>& args, std::initializer_list<const char*> words) {
  if (args.size() < words.size()) return false;
  size_t k = 0;
  for (const char* w : words) {
    if (args[k++] != w) return false;
  }
  return true;
}

}  // namespace

void to_json(nlohmann::json& j, const Muc& m) { j = nlohmann::json{{"noi_dung", m.noiDung}, {"het_luc", m.hetLuc}}; }

void from_json(const nlohmann::json& j, Muc& m) {
  m = Muc{};
  if (!j.is_object()) return;
  if (auto it = j.find("noi_dung"); it != j.end() && it->is_string()) m.noiDung = it->get<std::string>();
  if (auto it = j.find("het_luc"); it != j.end() && it->is_number_integer()) m.hetLuc = it->get<int64_t>();
}

std::string Loc(std::string_view text) {
  std::string noEsc = removeEscapes(text);
  std::string out;
  out.reserve(noEsc.size());
  for (size_t i = 0; i < noEsc.size();) {
    char32_t cp;
    size_t len = bodau::DocKyTu(noEsc, i, &cp);
    if (len == 0) {  // a stray byte is no character a terminal should see
      ++i;
      continue;
    }
    if (!dropped(cp)) out.append(noEsc, i, len);
    i += len;
  }
  return std::string(bodau::CatKhoangTrang(out));
}

std::string Chu(const std::vector<Muc>& notices, int64_t now) {
  std::string out;
  for (const auto& m : notices) {
    std::string text = Loc(m.noiDung);
    if (text.empty() || (m.hetLuc != 0 && m.hetLuc <= now)) continue;
    if (!out.empty()) out += '\n';
    out += kTienTo;
    out += text;
  }
  return out;
}

void In(std::FILE* out, const std::vector<std::string>& args) {
  if (args.empty()) return;
  for (const auto& a : args) {
    if (a == "--hook") return;
  }
  if (startsWith(args, {"-v"}) || startsWith(args, {"--version"}) || startsWith(args, {"version"}) ||
      startsWith(args, {"statusline"}) || startsWith(args, {"keppo-agent"}) ||
      startsWith(args, {"mem", "cuoi-phien"}) || startsWith(args, {"safemod", "hook"})) {
    return;
  }
  std::string text = Chu(DocNhac(), static_cast<int64_t>(std::time(nullptr)));
  if (text.empty()) return;
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out);
}

void Doc(const std::string& fileName, nlohmann::json& v) {
  std::string path = pathOf(fileName);
  if (path.empty()) return;
  auto data = fsx::DocFile(path);
  if (!data.ok()) return;
  auto parsed = nlohmann::json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_discarded()) v = std::move(parsed);
}

void Ghi(const std::string& fileName, const nlohmann::json& v) {
  std::string path = pathOf(fileName);
  if (path.empty()) return;
  std::string data;
  try {
    data = v.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 cannot be stored
  }
  if (auto old = fsx::DocFile(path); old.ok() && *old == data) return;
  (void)fsx::GhiChac(path, data, 0600);
}

void GhiNhac(const std::vector<Muc>& notices) {
  if (notices.empty()) {
    std::string path = pathOf(kTepNhac);
    if (!path.empty()) std::remove(path.c_str());
    return;
  }
  Ghi(kTepNhac, nlohmann::json(notices));
}

std::vector<Muc> DocNhac() {
  nlohmann::json j;
  Doc(kTepNhac, j);
  std::vector<Muc> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) out.push_back(e.get<Muc>());
  return out;
}

}  // namespace juv::nhacadmin
