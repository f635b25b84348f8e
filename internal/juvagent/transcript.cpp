// JSON-lines records to turns, and the cleaning of the texts that agents
// mix into prompts and answers.
#include "internal/juvagent/transcript.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace juv::juvagent {

namespace {

// Blocks that programs insert into the conversation, in the order they are removed.
constexpr std::array<std::string_view, 11> khoiMayTen{
    "task-notification", "system-reminder", "local-command-stdout", "local-command-stderr",
    "command-name",      "command-message", "command-args",         "function_results",
    "function_calls",    "INSTRUCTIONS",    "environment_context"};

// Cursor's wrappers around the user's words.
constexpr std::array<std::string_view, 5> cursorThe{"timestamp", "environment", "instructions", "rules", "memories"};

const RE2& locTimestampRe() {
  static const RE2 re(R"((?s)<timestamp(\s[^>]*)?>.*?</timestamp>)");
  return re;
}
const RE2& locThongBaoRe() {
  static const RE2 re(R"((?s)<system[_-]notification(\s[^>]*)?>.*?</system[_-]notification>)");
  return re;
}
const RE2& agentsMdRe() {
  static const RE2 re(R"((?m)^#\s*AGENTS\.md instructions for .*$)");
  return re;
}
const RE2& cursorHoiRe() {
  static const RE2 re(R"((?s)<user_query>(.*?)</user_query>)");
  return re;
}
const RE2& cursorTheMo() {
  static const RE2 re(R"(^\s*<([a-z][a-z0-9_-]*)>)");
  return re;
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

bool laKieuChu(const std::string& t) { return t == "text" || t == "input_text" || t == "output_text"; }

std::string textOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string errnoText(const std::string& op, const std::string& path) {
  return op + " " + path + ": " + std::strerror(errno);
}

// Closes the descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void to_json(nlohmann::json& j, const Luot& l) { j = nlohmann::json{{"vai", l.Vai}, {"noi", l.Noi}}; }
void to_json(nlohmann::ordered_json& j, const Luot& l) { j = nlohmann::ordered_json{{"vai", l.Vai}, {"noi", l.Noi}}; }

std::string bocNoiDung(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return "";
  std::string out;
  bool first = true;
  for (const auto& el : content) {
    if (!el.is_object() || !laKieuChu(textOf(el, "type"))) continue;
    auto it = el.find("text");
    if (it == el.end() || !it->is_string()) continue;
    std::string t = TrimSpace(it->get_ref<const std::string&>());
    if (t.empty()) continue;
    if (!first) out += '\n';
    out += t;
    first = false;
  }
  return out;
}

std::string goKhoiMay(std::string_view text) {
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::string s(text);
  RE2::GlobalReplace(&s, agentsMdRe(), "");
  for (std::string_view name : khoiMayTen) {
    const std::string open = "<" + std::string(name) + ">";
    const std::string close = "</" + std::string(name) + ">";
    while (true) {
      size_t a = s.find(open);
      if (a == std::string::npos) break;
      size_t b = s.find(close, a);
      if (b == std::string::npos) {
        // An unclosed block runs to the end of the text.
        s.erase(a);
        break;
      }
      s.erase(a, b + close.size() - a);
    }
  }
  return TrimSpace(s);
}

std::string goVoCursor(std::string_view text) {
  {
    re2::StringPiece in(text.data(), text.size());
    re2::StringPiece inner;
    std::string joined;
    bool any = false;
    while (RE2::FindAndConsume(&in, cursorHoiRe(), &inner)) {
      std::string t = TrimSpace(std::string_view(inner.data(), inner.size()));
      if (t.empty()) continue;
      if (any) joined += "\n\n";
      joined += t;
      any = true;
    }
    if (any) return joined;
  }
  std::string_view rest = text;
  bool dropped = false;
  while (true) {
    re2::StringPiece in(rest.data(), rest.size());
    std::string name;
    if (!RE2::PartialMatch(in, cursorTheMo(), &name)) break;
    bool known = name.find_first_of("_-") != std::string::npos;
    for (std::string_view n : cursorThe) known = known || n == name;
    if (!known) break;
    const std::string close = "</" + name + ">";
    size_t b = rest.find(close);
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b + close.size());
    dropped = true;
  }
  std::string t = TrimSpace(rest);
  if (!t.empty()) return t;
  return dropped ? std::string() : std::string(text);
}

std::string LocLoiTroLy(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, locTimestampRe(), "");
  RE2::GlobalReplace(&s, locThongBaoRe(), "");
  return TrimSpace(goKhoiMay(s));
}

std::pair<std::string, std::string> bocDongNhatKy(std::string_view line) {
  auto rec = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
  if (rec.is_discarded() || !rec.is_object()) return {};
  const std::string recType = textOf(rec, "type");

  const nlohmann::json* msg = nullptr;
  if (auto it = rec.find("message"); it != rec.end() && it->is_object()) {
    msg = &*it;
  } else if (auto p = rec.find("payload"); p != rec.end() && p->is_object() && textOf(*p, "type") == "message") {
    msg = &*p;
  } else if (rec.contains("role")) {
    msg = &rec;
  }

  static const nlohmann::json kNull;
  auto contentOf = [](const nlohmann::json& o) -> const nlohmann::json& {
    auto it = o.find("content");
    return it != o.end() ? *it : kNull;
  };

  if (msg) {
    std::string role = textOf(*msg, "role");
    if (role.empty()) role = recType;
    if (role == "user") {
      std::string t = TrimSpace(goKhoiMay(goVoCursor(bocNoiDung(contentOf(*msg)))));
      if (!t.empty()) return {std::string(kVaiNguoiDung), t};
    } else if (role == "assistant") {
      std::string t = LocLoiTroLy(bocNoiDung(contentOf(*msg)));
      if (!t.empty()) return {std::string(kVaiTroLy), t};
    }
    return {};
  }

  if (recType == "user" || recType == "assistant") {
    std::string t = LocLoiTroLy(bocNoiDung(contentOf(rec)));
    if (recType == "assistant") {
      if (!t.empty()) return {std::string(kVaiTroLy), t};
      return {};
    }
    t = TrimSpace(goVoCursor(t));
    if (!t.empty()) return {std::string(kVaiNguoiDung), t};
    return {};
  }

  const nlohmann::json& c = contentOf(rec);
  if (!c.is_string() || blank(c.get_ref<const std::string&>())) return {};
  const std::string& text = c.get_ref<const std::string&>();
  if (recType == "USER_INPUT") return {std::string(kVaiNguoiDung), TrimSpace(text)};
  if (recType == "PLANNER_RESPONSE") {
    std::string t = LocLoiTroLy(text);
    if (!t.empty()) return {std::string(kVaiTroLy), t};
  }
  return {};
}

DocLuot docTranscriptJSONL(const std::string& path, int64_t fromByte) {
  // One line may grow the buffer to this size; a longer one ends the read.
  constexpr size_t kChunk = 64 * 1024;
  constexpr size_t kLineMax = 16 * 1024 * 1024;

  DocLuot out;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) {
    out.loi = Err(errnoText("open", path));
    return out;
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) {
    out.loi = Err(errnoText("stat", path));
    return out;
  }
  const int64_t size = static_cast<int64_t>(st.st_size);
  if (fromByte > 0 && fromByte < size && ::lseek(f.fd, static_cast<off_t>(fromByte), SEEK_SET) < 0) {
    out.loi = Err(errnoText("seek", path));
    return out;
  }
  out.size = size;

  auto takeLine = [&out](std::string_view line) {
    std::string t = TrimSpace(line);
    if (t.size() < 2 || t[0] != '{') return;
    auto [vai, noi] = bocDongNhatKy(t);
    if (!noi.empty()) out.luot.push_back({std::move(vai), std::move(noi)});
  };

  std::string buf;
  std::string chunk(kChunk, '\0');
  std::optional<Error> readErr;
  while (true) {
    ssize_t n = ::read(f.fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = Err(errnoText("read", path));
      break;
    }
    if (n == 0) break;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      takeLine(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > kLineMax) {
      readErr = Err("dòng nhật ký dài quá 16 MiB: " + path);
      buf.clear();
      break;
    }
  }
  if (!readErr && !buf.empty()) takeLine(buf);
  // A read that fails half-way still gives what it found.
  if (readErr && out.luot.empty()) out.loi = readErr;
  return out;
}

DocLuot ReadTranscriptLuot(const std::string& agentID, const std::string& path, const std::string& sid,
                           int64_t fromByte) {
  std::string lower = ToLower(path);
  if (lower.size() >= 3 && lower.compare(lower.size() - 3, 3, ".db") == 0) {
    if (agentID == "opencode") return docTranscriptOpencode(path, sid, fromByte);
    if (agentID == "hermes") return docTranscriptHermes(path, sid, fromByte);
    return docTranscriptSQLite(path, fromByte);
  }
  return docTranscriptJSONL(path, fromByte);
}

}  // namespace juv::juvagent
