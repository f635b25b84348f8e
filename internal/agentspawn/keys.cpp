#include "internal/agentspawn/keys.h"

#include <fmt/format.h>

#include <map>

#include "internal/agentspawn/text.h"
#include "internal/logx/log.h"

namespace juv::agentspawn {

namespace {

struct KeyRow {
  std::string_view name;
  std::string_view bytes;
  std::string_view appBytes;  // empty: same as bytes
};

constexpr KeyRow kKeyTable[] = {
    {"Enter", "\r", ""},
    {"Escape", "\x1b", ""},
    {"Tab", "\t", ""},
    {"BTab", "\x1b[Z", ""},
    {"BSpace", "\x7f", ""},
    {"Up", "\x1b[A", "\x1bOA"},
    {"Down", "\x1b[B", "\x1bOB"},
    {"Right", "\x1b[C", "\x1bOC"},
    {"Left", "\x1b[D", "\x1bOD"},
    {"Home", "\x1b[H", "\x1bOH"},
    {"End", "\x1b[F", "\x1bOF"},
    {"PageUp", "\x1b[5~", ""},
    {"PageDown", "\x1b[6~", ""},
    {"C-c", "\x03", ""},
    {"C-d", "\x04", ""},
    {"C-l", "\x0c", ""},
    {"C-o", "\x0f", ""},
    {"C-p", "\x10", ""},
    {"C-r", "\x12", ""},
    {"C-u", "\x15", ""},
    {"y", "y", ""},
    {"n", "n", ""},
    {"a", "a", ""},
    {"/", "/", ""},
    {"1", "1", ""},
    {"2", "2", ""},
    {"3", "3", ""},
};

// Lower-case spellings (and a few aliases) to the table's names.
const std::map<std::string, std::string_view>& TenPhim() {
  static const std::map<std::string, std::string_view> m = [] {
    std::map<std::string, std::string_view> t = {
        {"esc", "Escape"},   {"escape", "Escape"}, {"enter", "Enter"},
        {"return", "Enter"}, {"bspace", "BSpace"}, {"backspace", "BSpace"},
    };
    for (const auto& k : kKeyTable) t.emplace(Lower(k.name), k.name);
    return t;
  }();
  return m;
}

}  // namespace

const std::array<std::string_view, 27> Keys = [] {
  std::array<std::string_view, 27> a{};
  for (size_t i = 0; i < a.size(); ++i) a[i] = kKeyTable[i].name;
  return a;
}();

std::optional<std::string> KeyBytes(std::string_view name, bool appCursor) {
  for (const auto& k : kKeyTable) {
    if (k.name != name) continue;
    if (appCursor && !k.appBytes.empty()) return std::string(k.appBytes);
    return std::string(k.bytes);
  }
  return std::nullopt;
}

std::string BoDauKetDan(std::string text) {
  for (;;) {
    std::string t = ReplaceAll(text, kPasteEnd, "");
    if (t == text) return text;
    text = std::move(t);
  }
}

std::string TextBytes(std::string_view text, bool raw, bool bracketed) {
  if (raw) return std::string(text);
  if (bracketed) return std::string(kPasteStart) + BoDauKetDan(std::string(text)) + std::string(kPasteEnd);
  return ReplaceAll(std::string(text), "\n", "\r");
}

Result<std::vector<std::string>> DichPhim(const std::vector<std::string>& items, bool appCursor) {
  if (items.empty()) return Err("danh sách phím rỗng");
  if (items.size() > MaxPhimMotLan) {
    return Err(fmt::format("tối đa {} phần tử một lần (được {})", MaxPhimMotLan, items.size()));
  }
  std::vector<std::string> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& it = items[i];
    if (StartsWith(it, "text:")) {
      out.push_back(TextBytes(std::string_view(it).substr(5), true, false));
      continue;
    }
    if (StartsWith(it, "paste:")) {
      out.push_back(TextBytes(std::string_view(it).substr(6), false, true));
      continue;
    }
    auto found = TenPhim().find(Lower(Trim(it)));
    if (found == TenPhim().end()) {
      return Err(fmt::format("phần tử {}: phím không cho phép {}", i + 1, logx::Quote(it)));
    }
    out.push_back(*KeyBytes(found->second, appCursor));
  }
  return out;
}

}  // namespace juv::agentspawn
