#include "internal/juvagent/sessions.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "internal/agents/recipes.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/execx/execx.h"
#include "internal/juvagent/trust.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::juvagent {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCodexHead = 16384;
constexpr std::chrono::seconds kCLILimit{20};
constexpr int kHermesBusyMs = 2000;

std::string homeDir() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? TrimSpace(v) : "";
}

bool endsWith(std::string_view s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}
bool startsWith(std::string_view s, std::string_view pre) { return s.compare(0, pre.size(), pre) == 0; }

std::string slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

std::string baseName(const std::string& p) {
  size_t s = p.rfind('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// Escapes the pattern characters of a name that goes into a file pattern.
std::string globEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

bool hasMeta(const std::string& s) { return s.find_first_of("*?[\\") != std::string::npos; }

// Whole seconds of the file's modification time; 0 when it can't be read.
int64_t mtimeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtim.tv_sec);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Ids that could pass for a switch or a path never leave this package.
std::vector<Session> onlyValid(std::vector<Session> in) {
  in.erase(std::remove_if(in.begin(), in.end(), [](const Session& s) { return !agents::SessionIDHopLe(s.ID); }),
           in.end());
  return in;
}

// Lower-cases letters beyond ASCII too, as folder names may hold any.
std::string lowerUnicode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // an invalid byte stays as it is
      out += static_cast<char>(*p);
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t w = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(w));
    p += n;
    left -= n;
  }
  return out;
}

std::string resolveLinks(const std::string& p) {
  std::error_code ec;
  fs::path r = fs::canonical(p, ec);
  return ec || r.empty() ? "" : r.string();
}

// --- caches, kept for the life of the process; only successful reads enter ---
std::mutex cacheMu;
std::map<std::string, std::string> codexCwdTrongTep;
std::map<std::string, std::string> cursorCwdTrongTep;
std::set<std::string> cursorDaBaoLoc;

// The first `"cwd" : "…"` in the text, the string decoded; "" when none.
std::string findCwdField(const std::string& text) {
  size_t from = 0;
  while ((from = text.find("\"cwd\"", from)) != std::string::npos) {
    size_t i = from + 5;
    from += 1;
    auto blanks = [&] {
      while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                                 text[i] == '\f' || text[i] == '\v')) {
        ++i;
      }
    };
    blanks();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    blanks();
    if (i >= text.size() || text[i] != '"') continue;
    size_t b = ++i;
    while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
    if (i >= text.size()) return "";
    try {
      auto v = nlohmann::json::parse("\"" + text.substr(b, i - b) + "\"");
      return v.get<std::string>();
    } catch (const nlohmann::json::exception&) {
      return "";
    }
  }
  return "";
}

std::string cursorCwdCuaTep(const std::string& storePath) {
  {
    std::lock_guard lock(cacheMu);
    if (auto it = cursorCwdTrongTep.find(storePath); it != cursorCwdTrongTep.end()) return it->second;
  }
  std::string meta = (fs::path(storePath).parent_path() / "meta.json").string();
  std::ifstream f(meta, std::ios::binary);
  if (!f) return "";
  std::string text((std::istreambuf_iterator<char>(f)), {});
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object() || !doc.contains("cwd") || !doc["cwd"].is_string()) return "";
  std::string cwd = doc["cwd"].get<std::string>();
  if (cwd.empty()) return "";
  std::lock_guard lock(cacheMu);
  cursorCwdTrongTep[storePath] = cwd;
  return cwd;
}

// The keep test of Cursor's listing for a folder; none when the folder is blank.
KeepFn cursorGiuTheoCwd(const std::string& cwd) {
  std::string want = chuanCwdThat(cwd);
  if (want.empty()) return nullptr;
  std::string digest = hashCwdCursor(cwd);
  return [want, digest, cwd](const std::string& store) {
    if (cursorThuocCwd(store, want, digest)) return true;
    bool first;
    {
      std::lock_guard lock(cacheMu);
      first = cursorDaBaoLoc.insert(store).second;
    }
    if (first) {
      logx::Printf("[cursor] bỏ store {} khỏi danh sách dò: thuộc {}, cuộc chat chạy ở {}", store,
                   logx::Quote(cursorCwdCuaTep(store)), logx::Quote(cwd));
    }
    return false;
  };
}

}  // namespace

void to_json(nlohmann::json& j, const Session& s) { j = nlohmann::json{{"id", s.ID}, {"mtime", s.Mtime}}; }

// --- normal forms and names ---

std::string chuanCwd(const std::string& cwd) {
  std::string s = slashes(TrimSpace(cwd));
  while (!s.empty() && s.back() == '/') s.pop_back();
  return lowerUnicode(s);
}

std::string chuanCwdThat(const std::string& cwd) {
  std::string t = TrimSpace(cwd);
  if (!t.empty()) {
    if (std::string r = resolveLinks(t); !r.empty()) t = r;
  }
  return chuanCwd(t);
}

std::string hashCwdCursor(const std::string& cwd) {
  std::string t = TrimSpace(cwd);
  if (t.empty()) return "";
  if (std::string r = resolveLinks(t); !r.empty()) t = r;
  std::error_code ec;
  fs::path abs = fs::absolute(t, ec);
  if (!ec) t = abs.string();
  t = slashes(t);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(t.data(), t.size(), md, &n, EVP_md5(), nullptr) != 1) return "";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

bool isUUID(const std::string& s) {
  static constexpr size_t kLens[5] = {8, 4, 4, 4, 12};
  size_t part = 0, len = 0;
  for (char c : s) {
    if (c == '-') {
      if (part >= 4 || len != kLens[part]) return false;
      ++part;
      len = 0;
    } else {
      ++len;
    }
  }
  return part == 4 && len == kLens[4];
}

std::string claudeEncodeCwd(const std::string& cwd) {
  std::string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(cwd.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(cwd.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) n = 1;
    bool keep = n == 1 && std::isalnum(*p) && *p < 0x80;
    out += keep ? static_cast<char>(*p) : '-';
    p += n;
    left -= n;
  }
  return out;
}

std::string grokEncodeCwd(const std::string& cwd) {
  std::string out;
  for (unsigned char c : cwd) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string stripAnsi(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      size_t j = i + 2;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
      if (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j])) && static_cast<unsigned char>(s[j]) < 0x80) {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string ClaudeSessionDir(const std::string& cwd) {
  if (TrimSpace(cwd).empty()) return "";
  std::string home = homeDir();
  if (home.empty()) return "";
  return (fs::path(home) / ".claude" / "projects" / claudeEncodeCwd(cwd)).string();
}

std::string hermesStateDB() {
  if (std::string h = envTrim("HERMES_HOME"); !h.empty()) return (fs::path(h) / "state.db").string();
  std::string home = homeDir();
  if (home.empty()) return "";
  return (fs::path(home) / ".hermes" / "state.db").string();
}

// --- file patterns ---

std::string resolveGlob(const std::string& pattern) {
  if (startsWith(pattern, "<state>/")) {
    std::string state = config::PluginStateDir();
    if (state.empty()) return "";
    return state + "/" + pattern.substr(8);
  }
  if (startsWith(pattern, "~/")) {
    std::string home = homeDir();
    if (home.empty()) return "";
    return home + "/" + pattern.substr(2);
  }
  return pattern;
}

std::vector<std::string> globFiles(const std::string& pattern) {
  if (pattern.empty()) return {};
  std::vector<std::string> parts;
  size_t b = 0;
  for (;;) {
    size_t e = pattern.find('/', b);
    std::string part = pattern.substr(b, e == std::string::npos ? std::string::npos : e - b);
    if (!part.empty()) parts.push_back(part);
    if (e == std::string::npos) break;
    b = e + 1;
  }
  std::vector<std::string> cur{pattern[0] == '/' ? "/" : ""};
  auto join = [](const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
  };
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string& part = parts[k];
    bool last = k + 1 == parts.size();
    std::vector<std::string> next;
    for (const auto& dir : cur) {
      if (!hasMeta(part)) {
        std::string p = join(dir, part);
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && (last || ::stat(p.c_str(), &st) == 0)) next.push_back(p);
        continue;
      }
      std::error_code ec;
      fs::directory_iterator it(dir.empty() ? "." : dir, ec), end;
      if (ec) continue;
      std::vector<std::string> names;
      for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (::fnmatch(part.c_str(), name.c_str(), 0) == 0) names.push_back(name);
      }
      std::sort(names.begin(), names.end());
      for (const auto& n : names) next.push_back(join(dir, n));
    }
    cur = std::move(next);
    if (cur.empty()) break;
  }
  return cur;
}

// --- ids from names ---

std::string sidFromPiStem(const std::string& stem) {
  if (size_t z = stem.find("Z_"); z != std::string::npos && z + 2 < stem.size()) return stem.substr(z + 2);
  if (size_t u = stem.rfind('_'); u != std::string::npos) return stem.substr(u + 1);
  return "";
}

std::string SidFromPath(const std::string& agentID, const std::string& path) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (agentID == "cursor") {
    size_t last = p.rfind('/');
    if (last != std::string::npos && p.substr(last + 1) == "store.db") {
      std::string dir = p.substr(0, last);
      return baseName(dir);
    }
    return baseName(p);
  }
  std::string stem = baseName(p);
  for (std::string_view suf : {".jsonl", ".json", ".db"}) {
    if (endsWith(stem, suf)) {
      stem.resize(stem.size() - suf.size());
      break;
    }
  }
  if (agentID == "codex") {
    if (!startsWith(stem, "rollout-")) return "";
    std::string rest = stem.substr(8);
    if (rest.size() <= 20 || rest[19] != '-') return "";
    std::string id = rest.substr(20);
    return isUUID(id) ? id : "";
  }
  if (agents::IsPiAgent(agentID)) return sidFromPiStem(stem);
  if (agentID == "antigravity") return isUUID(stem) ? stem : "";
  return stem;
}

// --- listings ---

std::vector<Session> listClaudeSessions(const std::string& cwd) {
  std::string dir = ClaudeSessionDir(cwd);
  if (dir.empty()) return {};
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return {};
  std::vector<std::pair<std::string, int64_t>> found;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!endsWith(name, ".jsonl")) continue;
    std::string id = name.substr(0, name.size() - 6);
    if (id.empty()) continue;
    struct stat st {};
    int64_t mt = ::lstat(it->path().c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) : 0;
    found.emplace_back(name, mt);
  }
  std::sort(found.begin(), found.end());
  std::vector<Session> out;
  for (auto& [name, mt] : found) out.push_back({name.substr(0, name.size() - 6), mt, ""});
  return out;
}

std::vector<Session> globSessionsKeep(const std::string& agentID, const std::string& pattern, const KeepFn& keep) {
  std::string resolved = resolveGlob(pattern);
  if (resolved.empty()) return {};
  std::vector<std::string> matches = globFiles(resolved);
  if (std::string xdg = envTrim("XDG_CONFIG_HOME"); !xdg.empty() && startsWith(pattern, "~/.")) {
    auto more = globFiles(xdg + "/" + pattern.substr(3));
    matches.insert(matches.end(), more.begin(), more.end());
  }
  std::vector<Session> out;
  std::set<std::string> seen;
  for (const auto& m : matches) {
    if (keep && !keep(m)) continue;
    std::string id = SidFromPath(agentID, slashes(m));
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back({id, mtimeOf(m), m});
  }
  return out;
}

std::string codexCwdCuaTep(const std::string& path) {
  {
    std::lock_guard lock(cacheMu);
    if (auto it = codexCwdTrongTep.find(path); it != codexCwdTrongTep.end()) return it->second;
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::string head(kCodexHead, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(f.gcount()));
  std::string cwd = findCwdField(head);
  if (cwd.empty()) return "";
  std::lock_guard lock(cacheMu);
  codexCwdTrongTep[path] = cwd;
  return cwd;
}

std::vector<Session> locCodexTheoCwd(const std::vector<Session>& in, const std::string& cwd) {
  std::string want = chuanCwd(cwd);
  std::vector<Session> out;
  for (const auto& s : in) {
    if (s.Path.empty()) continue;
    std::string got = codexCwdCuaTep(s.Path);
    if (!got.empty() && chuanCwd(got) == want) out.push_back(s);
  }
  return out;
}

bool cursorThuocCwd(const std::string& storePath, const std::string& want, const std::string& digest) {
  if (storePath.empty()) return false;
  if (std::string meta = cursorCwdCuaTep(storePath); !meta.empty()) return chuanCwdThat(meta) == want;
  if (digest.empty()) return false;
  fs::path digestDir = fs::path(storePath).parent_path().parent_path();
  return digestDir.filename().string() == digest;
}

std::vector<Session> listGrokSessions(const std::string& cwd) {
  std::string home = homeDir();
  if (home.empty()) return {};
  std::string root = home + "/.grok/sessions";
  std::string q = cwd.empty() ? "*" : globEscape(grokEncodeCwd(cwd));
  std::vector<std::string> matches = globFiles(root + "/" + q + "/*/chat_history.jsonl");
  if (matches.empty() && !cwd.empty()) matches = globFiles(root + "/*/*/chat_history.jsonl");
  std::vector<Session> out;
  std::set<std::string> seen;
  for (const auto& m : matches) {
    std::string id = baseName(fs::path(m).parent_path().string());
    if (id.empty() || !seen.insert(id).second) continue;
    out.push_back({id, mtimeOf(m), ""});
  }
  return out;
}

std::vector<Session> listHermesSessions() {
  std::string db = hermesStateDB();
  if (db.empty() || !isRegularFile(db)) return {};
  sqlite3* h = nullptr;
  std::string name = sqliteURIReadOnly(db);
  std::vector<Session> out;
  if (sqlite3_open_v2(name.c_str(), &h, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(h);
    return out;
  }
  sqlite3_busy_timeout(h, kHermesBusyMs);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h,
                         "SELECT id, started_at FROM sessions WHERE ended_at IS NULL ORDER BY started_at DESC "
                         "LIMIT 50",
                         -1, &st, nullptr) == SQLITE_OK) {
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char* id = sqlite3_column_text(st, 0);
      if (!id) continue;
      std::string sid = reinterpret_cast<const char*>(id);
      if (TrimSpace(sid).empty()) continue;
      int64_t mt = 0;
      if (sqlite3_column_type(st, 1) != SQLITE_NULL) mt = static_cast<int64_t>(sqlite3_column_double(st, 1));
      out.push_back({sid, mt, ""});
    }
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(h);
  return out;
}

SessionList ListSessions(const std::string& agentID, const std::string& cwd) {
  if (agents::IsPiAgent(agentID)) return {};
  const auto& table = agents::Behaviors();
  auto it = table.find(agentID);
  if (it == table.end() || it->second.UsesCLISessions) return {};
  const agents::Behavior& b = it->second;
  std::vector<Session> found;
  if (agentID == "claude") {
    found = listClaudeSessions(cwd);
  } else if (agentID == "hermes") {
    found = listHermesSessions();
  } else if (agentID == "grok") {
    found = listGrokSessions(cwd);
  } else if (!b.SessionGlob.empty()) {
    KeepFn keep = agentID == "cursor" ? cursorGiuTheoCwd(cwd) : nullptr;
    found = globSessionsKeep(agentID, b.SessionGlob, keep);
    if (agentID == "codex" && !TrimSpace(cwd).empty()) found = locCodexTheoCwd(found, cwd);
  } else {
    return {};
  }
  return {onlyValid(std::move(found)), true};
}

bool SessionAlive(const std::string& agentID, const std::string& cwd, const std::string& sid) {
  if (TrimSpace(sid).empty()) return false;
  SessionList l = ListSessions(agentID, cwd);
  if (!l.listable) return true;
  return std::any_of(l.sessions.begin(), l.sessions.end(), [&](const Session& s) { return s.ID == sid; });
}

std::string runCLI(const std::string& program, const std::vector<std::string>& args, const std::string& dir) {
  execx::Cmd c = execx::Lenh(program, args, dir);
  if (!execx::KiemTraCmd(&c).ok()) return "";
  execx::KetQua r = execx::ChayEnv(kCLILimit, true, dir, c.path, args, {"CI=1", "NO_COLOR=1", "TERM=dumb"});
  return stripAnsi(r.out);
}

SessionList ListSessionsCLI(const std::string& agentID, const std::string& cwd, const std::string& programPath) {
  const auto& table = agents::Behaviors();
  auto it = table.find(agentID);
  if (it == table.end() || !it->second.UsesCLISessions || TrimSpace(programPath).empty()) return {};
  std::vector<Session> out;
  if (agentID == "kiro") {
    std::string text = runCLI(programPath, {"chat", "--list-sessions"}, cwd);
    size_t b = 0;
    while (b <= text.size()) {
      size_t e = text.find('\n', b);
      std::string line = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (size_t k = line.find("Chat SessionId:"); k != std::string::npos) {
        std::string rest = TrimSpace(line.substr(k + 15));
        if (rest.size() >= 36 && isUUID(rest.substr(0, 36))) out.push_back({rest.substr(0, 36), 0, ""});
      }
      if (e == std::string::npos) break;
      b = e + 1;
    }
  } else if (agentID == "opencode") {
    std::string text = runCLI(programPath, {"session", "list", "--format", "json", "-n", "200"}, cwd);
    size_t open = text.find('['), close = text.rfind(']');
    if (open != std::string::npos && close != std::string::npos && open < close) {
      auto doc = nlohmann::json::parse(text.substr(open, close - open + 1), nullptr, false);
      std::vector<std::pair<Session, std::string>> all;
      if (doc.is_array()) {
        for (const auto& row : doc) {
          if (!row.is_object()) continue;
          std::string id = row.value("id", nlohmann::json()).is_string() ? row["id"].get<std::string>() : "";
          if (!startsWith(id, "ses_") || id.size() <= 6) continue;
          int64_t updated = row.contains("updated") && row["updated"].is_number() ? row["updated"].get<int64_t>() : 0;
          std::string dir =
              row.contains("directory") && row["directory"].is_string() ? row["directory"].get<std::string>() : "";
          while (!dir.empty() && dir.back() == '/') dir.pop_back();
          all.push_back({{id, updated / 1000, ""}, dir});
        }
      }
      std::string want = cwd;
      while (!want.empty() && want.back() == '/') want.pop_back();
      if (!want.empty()) {
        for (const auto& [s, dir] : all) {
          if (dir == want) out.push_back(s);
        }
      }
      if (out.empty()) {
        for (const auto& [s, dir] : all) out.push_back(s);
      }
    }
  } else {
    return {};
  }
  return {onlyValid(std::move(out)), true};
}

// --- where a session lives ---

std::string piSessionsRoot() {
  std::string home = homeDir();
  if (home.empty()) return "";
  return (fs::path(home) / ".pi" / "agent" / "sessions").string();
}

std::string piEncodeCwd(const std::string& cwd) {
  std::string t = TrimSpace(cwd);
  size_t b = t.find_first_not_of('/');
  if (b == std::string::npos) return "";
  size_t e = t.find_last_not_of('/');
  t = t.substr(b, e - b + 1);
  std::replace(t.begin(), t.end(), '/', '-');
  return "--" + t + "--";
}

std::string piChonMoiNhat(const std::vector<std::string>& paths) {
  std::string best;
  int64_t bestNs = 0;
  for (const auto& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    if (best.empty() || ns >= bestNs) {
      best = p;
      bestNs = ns;
    }
  }
  return best;
}

std::string piSessionPath(const std::string& cwd, const std::string& sid) {
  std::string id = TrimSpace(sid);
  if (id.empty() || !agents::SessionIDHopLe(id)) return "";
  std::string root = piSessionsRoot();
  if (root.empty()) return "";
  std::vector<std::string> matches;
  if (std::string name = piEncodeCwd(cwd); !name.empty()) {
    matches = globFiles(root + "/" + globEscape(name) + "/*_" + globEscape(id) + ".jsonl");
  }
  if (matches.empty()) matches = globFiles(root + "/*/*_" + globEscape(id) + ".jsonl");
  return piChonMoiNhat(matches);
}

std::string SessionPath(const std::string& agentID, const std::string& cwd, const std::string& sid) {
  std::string id = TrimSpace(sid);
  // A session id becomes part of a path: only plain ids do.
  if (id.empty() || !agents::SessionIDHopLe(id)) return "";
  if (agents::IsPiAgent(agentID)) return piSessionPath(cwd, id);
  if (agentID == "claude") {
    std::string dir = ClaudeSessionDir(cwd);
    if (dir.empty()) return "";
    std::string p = (fs::path(dir) / (id + ".jsonl")).string();
    return isRegularFile(p) ? p : "";
  }
  std::string home = homeDir();
  if (home.empty()) return "";
  if (agentID == "antigravity" || agentID == "agy") {
    std::string p = home + "/.gemini/antigravity-cli/brain/" + id + "/.system_generated/logs/transcript.jsonl";
    return isRegularFile(p) ? p : "";
  }
  if (agentID == "grok") {
    std::string root = home + "/.grok/sessions";
    if (!cwd.empty()) {
      std::string p = root + "/" + grokEncodeCwd(cwd) + "/" + id + "/chat_history.jsonl";
      if (isRegularFile(p)) return p;
    }
    auto m = globFiles(root + "/*/" + globEscape(id) + "/chat_history.jsonl");
    return m.empty() ? "" : m.front();
  }
  if (agentID == "hermes") {
    std::string p = hermesStateDB();
    return !p.empty() && isRegularFile(p) ? p : "";
  }
  if (agentID == "opencode") {
    std::string dir = OpencodeDataDir();
    if (dir.empty()) return "";
    std::string p = (fs::path(dir) / "opencode.db").string();
    return isRegularFile(p) ? p : "";
  }
  if (agentID == "cursor") {
    auto matches = globFiles(home + "/.cursor/chats/*/" + globEscape(id) + "/store.db");
    std::string want = chuanCwdThat(cwd);
    if (want.empty()) return matches.empty() ? "" : matches.front();
    std::string digest = hashCwdCursor(cwd);
    for (const auto& m : matches) {
      if (cursorThuocCwd(m, want, digest)) return m;
    }
    return "";
  }
  const auto& table = agents::Behaviors();
  if (auto it = table.find(agentID); it != table.end() && !it->second.SessionGlob.empty()) {
    std::string resolved = resolveGlob(it->second.SessionGlob);
    if (resolved.empty()) return "";
    for (const auto& m : globFiles(resolved)) {
      if (SidFromPath(agentID, slashes(m)) == id) return m;
    }
  }
  return "";
}

// --- before a start ---

void RunPreStart(const std::string& agentID, const std::string& cwd, const PreStartFunc& step) {
  TrustDir(agentID, cwd);
  if (step) step(cwd);
}

}  // namespace juv::juvagent
