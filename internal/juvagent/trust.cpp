#include "internal/juvagent/trust.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/juvagent/toml.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::juvagent {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex trustMu;

struct Doc {
  bool exists = false;
  std::string text;
};

// A missing file is not an error: it reads as absent.
Result<Doc> readDoc(const std::string& path) {
  auto r = fsx::DocFile(path);
  if (r.ok()) return Doc{true, std::move(*r)};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return Doc{};
  return r.error();
}

// Writes go to the file a link points at, so a linked dotfile stays linked.
std::string writeTarget(const std::string& path) {
  std::error_code ec;
  if (!fs::is_symlink(path, ec)) return path;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real.string();
}

// Refuses numbers that the JSON tree cannot hold exactly (integers past 64
// bits would come back as rounded doubles).
class exactNumbers : public nlohmann::json_sax<json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t& raw) override {
    return raw.find_first_of(".eE") != std::string::npos;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The file's JSON object, an empty one for a missing file; an error for
// anything that must not be rewritten.
Result<json> readJSONObject(const std::string& path) {
  auto d = readDoc(path);
  if (!d.ok()) return d.error();
  if (!d->exists) return json::object();
  exactNumbers check;
  if (!json::sax_parse(d->text, &check)) {
    return Err(fmt::format("{}: không đọc được JSON (hoặc số vượt độ chính xác) — giữ nguyên", path));
  }
  json doc = json::parse(d->text, nullptr, false);
  if (!doc.is_object()) return Err(fmt::format("{}: không phải đối tượng JSON — giữ nguyên", path));
  return doc;
}

void report(const Status& st) {
  if (!st.ok()) logx::Printf("[juvagent trust] {}", st.error().msg);
}

}  // namespace

Status writeJSONAtomic(const std::string& path, const json& v) {
  std::string text;
  try {
    text = v.dump(2);
  } catch (const json::exception& e) {
    return Err(fmt::format("{}: {}", path, e.what()));
  }
  text += '\n';
  return fsx::GhiChac(writeTarget(path), text, 0600);
}

Status trustClaude(const std::string& home, const std::string& dir) {
  std::string path = (fs::path(home) / ".claude.json").string();
  auto doc = readJSONObject(path);
  if (!doc.ok()) return doc.error();
  json projects = doc->contains("projects") && (*doc)["projects"].is_object() ? (*doc)["projects"] : json::object();
  json entry = projects.contains(dir) && projects[dir].is_object() ? projects[dir] : json::object();
  if (entry.contains("hasTrustDialogAccepted") && entry["hasTrustDialogAccepted"] == true) return Status::Ok();
  entry["hasTrustDialogAccepted"] = true;
  projects[dir] = std::move(entry);
  (*doc)["projects"] = std::move(projects);
  return writeJSONAtomic(path, *doc);
}

Status trustCodex(const std::string& home, const std::string& dir) {
  auto quoted = tomlQuote(dir);
  if (!quoted.ok()) return Err(fmt::format("codex: thư mục {}: {}", logx::Quote(dir), quoted.error().msg));
  std::string header = "[projects." + *quoted + "]";

  fs::path folder = fs::path(home) / ".codex";
  std::string path = (folder / "config.toml").string();
  auto d = readDoc(path);
  if (!d.ok()) return d.error();
  std::string text = std::move(d->text);
  if (text.find(header) != std::string::npos) return Status::Ok();

  // Appending to a file Codex cannot read, or adding a table the file
  // already defines another way, would break Codex's whole configuration.
  std::vector<TomlPath> paths;
  if (!tomlDocHopLe(text, &paths)) return Err(fmt::format("{}: không đọc được TOML — giữ nguyên", path));
  if (tomlDefines(paths, {"projects", dir})) return Status::Ok();

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) return Err(fmt::format("mkdir {}: {}", folder.string(), ec.message()));
    fs::permissions(folder, fs::perms::owner_all, ec);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "\n" + header + "\ntrust_level = \"trusted\"\n";
  return fsx::GhiChac(writeTarget(path), text, 0600);
}

Status trustAntigravity(const std::string& home, const std::string& dir) {
  fs::path folder = fs::path(home) / ".gemini" / "antigravity-cli";
  std::string path = (folder / "settings.json").string();
  auto doc = readJSONObject(path);
  if (!doc.ok()) return doc.error();
  json list = doc->contains("trustedWorkspaces") && (*doc)["trustedWorkspaces"].is_array() ? (*doc)["trustedWorkspaces"]
                                                                                           : json::array();
  for (const auto& e : list) {
    if (e.is_string() && e.get<std::string>() == dir) return Status::Ok();
  }
  list.push_back(dir);
  (*doc)["trustedWorkspaces"] = std::move(list);
  std::error_code ec;
  for (const fs::path& f : {fs::path(home) / ".gemini", folder}) {
    if (fs::is_directory(f, ec)) continue;
    fs::create_directory(f, ec);
    if (ec) return Err(fmt::format("mkdir {}: {}", f.string(), ec.message()));
    fs::permissions(f, fs::perms::owner_all, ec);
  }
  return writeJSONAtomic(path, *doc);
}

void TrustDir(const std::string& agentID, const std::string& folder) {
  std::string dir = TrimSpace(folder);
  if (dir.empty()) return;
  std::error_code ec;
  fs::path abs = fs::absolute(dir, ec);
  if (!ec) dir = abs.lexically_normal().string();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  auto home = platform::HomeDir();
  if (!home || home->empty()) return;

  std::lock_guard lock(trustMu);
  if (agentID == "claude")
    report(trustClaude(*home, dir));
  else if (agentID == "codex")
    report(trustCodex(*home, dir));
  else if (agentID == "antigravity")
    report(trustAntigravity(*home, dir));
}

}  // namespace juv::juvagent
