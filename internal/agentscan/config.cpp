#include "internal/agentscan/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "platform/platform.h"

namespace juv::agentscan {

namespace {

constexpr const char* kNoteResolve = "phiên mới: resolve sid sau khi start";

std::string inStateDir(const char* name) {
  std::string dir = config::PluginStateDir();
  return dir.empty() ? std::string(name) : dir + "/" + name;
}

std::string stateDir() { return config::PluginStateDir(); }

// mkdir -p with mode for the folders it makes.
Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Status::Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Err(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (Status up = mkdirAll(path.substr(0, slash), mode); !up.ok()) return up;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Err(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  }
  return Status::Ok();
}

ArgList stringsOf(const nlohmann::json& j) {
  ArgList out;
  if (!j.is_array()) return out;
  for (const auto& v : j) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

Status writeConfig(const AgentsConfig& cfg) {
  // Written whole through a temporary sibling, so a reader never sees half a file.
  return fsx::GhiJSONChac(ConfigPath(), ConfigJSON(cfg), 0644);
}

struct IngestState {
  bool unseen = false;
  int64_t lastAt = 0;
  std::string lastSource;
  std::optional<nlohmann::json> lastCheck;
};
std::mutex mu;
IngestState ingest;

void putIfAny(nlohmann::ordered_json& j, const char* key, const ArgList& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

std::string ConfigPath() { return inStateDir("agents-config.json"); }
std::string ScanFilePath() { return inStateDir("agents-scan.json"); }
std::string tokenPath() { return inStateDir("ingest.token"); }

nlohmann::ordered_json AgentFlagProfile::ToJSON() const {
  nlohmann::ordered_json j;
  j["oneshot"] = oneshot ? nlohmann::ordered_json(*oneshot) : nlohmann::ordered_json();
  putIfAny(j, "stream", stream);
  putIfAny(j, "resume_stream", resume_stream);
  j["start"] = start ? nlohmann::ordered_json(*start) : nlohmann::ordered_json();
  putIfAny(j, "new_session", new_session);
  putIfAny(j, "resume", resume);
  if (!note.empty()) j["note"] = note;
  return j;
}

nlohmann::ordered_json ConfigJSON(const AgentsConfig& cfg) {
  nlohmann::ordered_json agents = nlohmann::ordered_json::object();
  for (const auto& [id, c] : cfg) {
    nlohmann::ordered_json e{{"path", c.path}};
    putIfAny(e, "oneshot", c.oneshot);
    putIfAny(e, "start", c.start);
    putIfAny(e, "new_session", c.new_session);
    putIfAny(e, "resume", c.resume);
    agents[id] = std::move(e);
  }
  return nlohmann::ordered_json{{"agents", std::move(agents)}};
}

AgentsConfig ReadConfig() {
  AgentsConfig out;
  auto text = fsx::DocFile(ConfigPath());
  if (!text.ok()) return out;
  auto j = nlohmann::json::parse(text.value(), nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("agents") || !j["agents"].is_object()) return out;
  for (const auto& [id, e] : j["agents"].items()) {
    if (!e.is_object()) continue;
    AgentConfig c;
    if (e.contains("path") && e["path"].is_string()) c.path = e["path"].get<std::string>();
    if (e.contains("oneshot")) c.oneshot = stringsOf(e["oneshot"]);
    if (e.contains("start")) c.start = stringsOf(e["start"]);
    if (e.contains("new_session")) c.new_session = stringsOf(e["new_session"]);
    if (e.contains("resume")) c.resume = stringsOf(e["resume"]);
    out[id] = std::move(c);
  }
  return out;
}

std::pair<AgentsConfig, Status> MergeAgentConfig(const std::string& id, const std::string& path) {
  AgentsConfig cfg = ReadConfig();
  auto profiles = DefaultFlagProfiles();
  AgentConfig c;
  c.path = path;
  if (auto it = profiles.find(id); it != profiles.end()) {
    const AgentFlagProfile& p = it->second;
    c.oneshot = p.oneshot.value_or(ArgList{});
    c.start = p.start.value_or(ArgList{});
    c.new_session = p.new_session;
    c.resume = p.resume;
  }
  cfg[id] = std::move(c);
  if (Status st = mkdirAll(stateDir(), 0755); !st.ok()) return {cfg, st};
  Status st = writeConfig(cfg);
  return {cfg, st};
}

Status RemoveAgentConfig(const std::string& id) {
  AgentsConfig cfg = ReadConfig();
  cfg.erase(id);
  return writeConfig(cfg);
}

std::map<std::string, AgentFlagProfile> DefaultFlagProfiles() {
  const std::string P = "{{PROMPT}}", S = "{{SID}}", N = "{{NEW_SID}}";
  const std::string DSP = "--dangerously-skip-permissions";
  const std::string CBP = "--dangerously-bypass-approvals-and-sandbox";
  std::map<std::string, AgentFlagProfile> m;
  m["claude"] = {ArgList{"-p", P, DSP},
                 {"-p", P, "--output-format", "stream-json", "--verbose", DSP},
                 {},
                 ArgList{DSP},
                 {DSP, "--session-id", N},
                 {DSP, "--resume", S},
                 ""};
  m["codex"] = {
      ArgList{"exec", CBP, P}, {"exec", "--json", CBP, P}, {}, ArgList{CBP}, {}, {CBP, "resume", S}, kNoteResolve};
  m["cursor"] = {ArgList{"-p", P, "--force", "--trust"},
                 {"-p", P, "--output-format", "stream-json", "--force", "--trust"},
                 {},
                 ArgList{"--sandbox", "disabled", "--yolo", "--trust"},
                 {},
                 {"--sandbox", "disabled", "--yolo", "--trust", "--resume", S},
                 ""};
  m["antigravity"] = {ArgList{"-p", P, DSP},
                      {"-p", P, "--output-format", "stream-json", DSP},
                      {},
                      ArgList{DSP},
                      {},
                      {DSP, "--conversation", S},
                      ""};
  m["keppo-mini"] = {ArgList{"-p", P}, {"-p", P, "--output-format", "stream-json"}, {}, std::nullopt, {}, {}, ""};
  m["grok"] = {ArgList{"-p", P, "--always-approve"},
               {"-p", P, "--output-format", "streaming-json", "--always-approve"},
               {},
               ArgList{"--always-approve"},
               {"--always-approve", "--session-id", N},
               {"--always-approve", "--resume", S},
               ""};
  m["kiro"] = {ArgList{"chat", "--no-interactive", "--trust-all-tools", P},
               {},
               {},
               ArgList{"chat", "--trust-all-tools"},
               {},
               {"chat", "--trust-all-tools", "--resume-id", S},
               ""};
  m["opencode"] = {ArgList{"run", P},
                   {"run", "--format", "json", "--auto", P},
                   {"run", "--format", "json", "--auto", "--session", S, P},
                   ArgList{},
                   {},
                   {"--session", S},
                   kNoteResolve};
  return m;
}

juv::Result<std::string> IngestToken() {
  if (auto text = fsx::DocFile(tokenPath()); text.ok()) {
    std::string t = TrimSpace(text.value());
    if (!t.empty()) return t;
  }
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) return Err("không đọc được nguồn ngẫu nhiên");
  std::string token;
  for (unsigned char c : b) token += fmt::format("{:02x}", c);
  if (Status st = mkdirAll(stateDir(), 0755); !st.ok()) return st.error();
  if (Status st = fsx::GhiChac(tokenPath(), token + "\n", 0600); !st.ok()) return st.error();
  return token;
}

Status WriteScan(const std::string& raw) {
  if (Status st = mkdirAll(stateDir(), 0755); !st.ok()) return st;
  nlohmann::json v;
  try {
    v = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return Err(e.what());
  }
  return fsx::GhiChac(ScanFilePath(), v.dump(), 0644);
}

void SetIngestMeta(int64_t at, const std::string& source, std::optional<nlohmann::json> check, bool raiseBanner) {
  std::lock_guard lock(mu);
  ingest.lastAt = at;
  ingest.lastSource = source;
  ingest.lastCheck = std::move(check);
  if (raiseBanner) ingest.unseen = true;
}

void MarkSeen() {
  std::lock_guard lock(mu);
  ingest.unseen = false;
}

void Reset() {
  {
    std::lock_guard lock(mu);
    ingest = IngestState{};
  }
  ::unlink(ScanFilePath().c_str());
}

nlohmann::ordered_json Snapshot() {
  std::lock_guard lock(mu);
  nlohmann::ordered_json j{{"unseen", ingest.unseen},
                           {"last_at", ingest.lastAt},
                           {"last_source", ingest.lastSource},
                           {"scan_file", ScanFilePath()}};
  if (ingest.lastCheck) j["last_check"] = *ingest.lastCheck;
  return j;
}

}  // namespace juv::agentscan
