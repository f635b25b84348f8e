#include "internal/agentwrapper/wrapper.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "internal/agents/catalog.h"
#include "internal/agents/recipes.h"
#include "internal/agentscan/detect.h"
#include "internal/agentwrapper/headless.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::agentwrapper {

namespace {

std::string homeDir() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

std::string baseName(const std::string& p) {
  size_t slash = p.find_last_of("/\\");
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool IsNotRunning(const Error& e) { return e.is(agentspawn::KindNotRunning); }

JsonValue::JsonValue() = default;
JsonValue::JsonValue(nlohmann::json v) : v_(std::make_unique<nlohmann::json>(std::move(v))) {}
JsonValue::JsonValue(const JsonValue& o) : v_(o.v_ ? std::make_unique<nlohmann::json>(*o.v_) : nullptr) {}
JsonValue::JsonValue(JsonValue&& o) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue& o) {
  JsonValue c(o);
  v_.swap(c.v_);
  return *this;
}
JsonValue& JsonValue::operator=(JsonValue&& o) noexcept = default;
JsonValue::~JsonValue() = default;
const nlohmann::json& JsonValue::get() const {
  static const nlohmann::json kNull;
  return v_ ? *v_ : kNull;
}

Status SessionManager::StartCmd(const std::string&, const std::string&, const std::string&, agentspawn::Cmd) {
  return Err("juvagent: chưa gắn bộ khởi động phiên");
}

Status SessionManager::Start(const std::string&, const std::string&, const agentspawn::Record&) {
  return Err("juvagent: chưa gắn bộ khởi động phiên");
}

std::shared_ptr<agentspawn::AgentRecipes> SessionManager::Recipes() {
  return std::make_shared<agentspawn::NullAgentRecipes>();
}

std::string spawnInfo::argsLine() const {
  if (Args.empty() && Source.empty()) return "";
  std::string line = "[" + Source + "] " + baseName(Path);
  for (const auto& a : Args) line += " " + a;
  return line;
}

Wrapper::Wrapper(Plugins* mgr, SessionManager* spawn, agentstore::Store* store)
    : mgr_(mgr), spawn_(spawn), store_(store), phienQL_(spawn) {}

void Wrapper::SetQuotaRunner(QuotaRunner fn) {
  std::lock_guard lock(cfgMu_);
  quotaRunner_ = std::move(fn);
}

void Wrapper::SetAliveRunner(AliveRunner fn) {
  std::lock_guard lock(cfgMu_);
  aliveRunner_ = std::move(fn);
}

void Wrapper::SetSessionInUseQuery(SessionInUseQuery fn) {
  std::lock_guard lock(cfgMu_);
  sessionInUse_ = std::move(fn);
}

ActOutcome Wrapper::Do(const std::string& agentID, const std::string& action, const ActRequest* req) {
  ActRequest r = req ? *req : ActRequest{};
  r.AgentID = agentID;
  r.Action = action;
  return Act(r);
}

ActOutcome Wrapper::Act(const ActRequest& req) {
  actLogEntry e;
  e.Action = req.Action;
  e.AgentID = req.AgentID;
  e.ConvKey = req.ConvKey;
  e.Cwd = req.Cwd;
  e.SessionID = req.SessionID;
  e.SafeMode = req.SafeMode;
  auto start = std::chrono::steady_clock::now();
  ActOutcome out = act(req, &e);
  e.MS = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!out.err.ok()) e.Err = out.err.error().msg;
  logAct(std::move(e));
  return out;
}

ActOutcome Wrapper::act(const ActRequest& req, actLogEntry* entry) {
  ActOutcome out;
  const std::string& a = req.Action;
  if (req.AgentID.empty()) {
    if (a != kStop) {
      out.err = Err(fmt::format("juvagent: thiếu agent id cho hành vi {}", logx::Quote(a)));
      return out;
    }
    if (req.ConvKey.empty()) {
      out.err = Err(fmt::format("juvagent: thiếu agent id / conv key cho hành vi {}", logx::Quote(a)));
      return out;
    }
  }
  // A session id reaches a command line or a path: refuse forms that could pass for either.
  if (!req.SessionID.empty() && !agents::SessionIDHopLe(req.SessionID) && (a == kStart || a == kHeadless)) {
    out.err = Err(fmt::format("juvagent: session id {} không hợp lệ", logx::Quote(req.SessionID)));
    return out;
  }

  if (a == kStop) {
    out.err = stop(req.ConvKey.empty() ? req.AgentID : req.ConvKey);
  } else if (a == kAlive) {
    AliveRunner fn;
    {
      std::lock_guard lock(cfgMu_);
      fn = aliveRunner_;
    }
    if (!fn) {
      out.err = Err("juvagent: chưa gắn bộ kiểm sống");
      return out;
    }
    auto r = fn(req.AgentID);
    if (r.ok()) {
      out.res.Info = *r;
      entry->Resolved = *r;
    } else {
      out.err = r.error();
    }
  } else if (a == kQuota) {
    if (!agents::QuotaSupported(req.AgentID)) {
      out.err = Err(fmt::format("agent {} chưa hỗ trợ đo quota", logx::Quote(req.AgentID)));
      return out;
    }
    QuotaRunner fn;
    {
      std::lock_guard lock(cfgMu_);
      fn = quotaRunner_;
    }
    if (!fn) {
      out.err = Err("juvagent: chưa gắn bộ đo quota");
      return out;
    }
    auto r = fn(req.AgentID);
    if (r.ok())
      out.res.Raw = *r;
    else
      out.err = r.error();
  } else if (a == kStart) {
    // Nothing can run without a session manager.
    if (!spawn_ && !(req.ConvKey.empty() ? bool(links_.startKeyless) : bool(links_.startConv))) {
      out.err = Err("juvagent: chưa gắn bộ khởi động phiên");
      return out;
    }
    if (req.ConvKey.empty()) {
      out.err = links_.startKeyless ? links_.startKeyless(req) : start(req.AgentID, req.Cwd, req.SessionID);
      return out;
    }
    StartOutcome s = links_.startConv ? links_.startConv(req) : startConv(req);
    out.res.SessionID = s.pinnedSID;
    out.err = s.err;
    entry->Args = s.info.argsLine();
    entry->Resolved = s.pinnedSID;
  } else if (a == kDetect) {
    out.res.status = detectFromRegistry(req.AgentID);
  } else if (a == kHeadless) {
    auto args = HeadlessArgs(req.AgentID, HeadlessOpts{req.Prompt, req.SessionID, req.Stream});
    if (!args) {
      out.err = Err(fmt::format("juvagent: {} chưa có cấu hình chạy một lượt", logx::Quote(req.AgentID)));
      return out;
    }
    out.res.Args = std::move(*args);
  } else if (a == kListSessions) {
    if (!links_.listSessions && !links_.discoverSessions && !links_.discoverSessionsCLI && !mgr_) {
      out.err = Err("juvagent: chưa gắn bộ liệt kê phiên");
      return out;
    }
    out.res.Sessions = listSessions(req.AgentID, req.Cwd);
    entry->Count = static_cast<int64_t>(out.res.Sessions.size());
  } else {
    out.err = Err(fmt::format("juvagent: hành vi {} chưa hỗ trợ", logx::Quote(a)));
  }
  return out;
}

Status Wrapper::stop(const std::string& key) {
  ClearConv(key);
  SessionManager* m;
  {
    std::lock_guard lock(phienMu_);
    m = phienQL_;
  }
  if (!m) return agentspawn::ErrNotRunning;
  return m->Stop(key);
}

void Wrapper::ClearConv(const std::string& key) {
  std::function<void()> cancelResolve, cancelWatch;
  {
    std::lock_guard lock(resolveMu_);
    if (auto it = resolveCancel_.find(key); it != resolveCancel_.end()) {
      cancelResolve = std::move(it->second);
      resolveCancel_.erase(it);
    }
    if (auto it = watchCancel_.find(key); it != watchCancel_.end()) {
      cancelWatch = std::move(it->second);
      watchCancel_.erase(it);
    }
    resolving_.erase(key);
    watches_.erase(key);
    presetSid_.erase(key);
  }
  // Called outside the lock: a canceller may take time or call back in.
  if (cancelResolve) cancelResolve();
  if (cancelWatch) cancelWatch();
}

void Wrapper::SetPresetSid(const std::string& key, const std::string& sid) {
  std::lock_guard lock(resolveMu_);
  presetSid_[key] = sid;
}

std::string Wrapper::PresetSid(const std::string& key) {
  std::lock_guard lock(resolveMu_);
  auto it = presetSid_.find(key);
  return it == presetSid_.end() ? "" : it->second;
}

void Wrapper::TrackResolve(const std::string& key, std::function<void()> cancel) {
  std::lock_guard lock(resolveMu_);
  resolveCancel_[key] = std::move(cancel);
}

void Wrapper::TrackWatch(const std::string& key, std::function<void()> cancel) {
  std::lock_guard lock(resolveMu_);
  watchCancel_[key] = std::move(cancel);
}

std::vector<std::string> Wrapper::RunningIDs() { return spawn_ ? spawn_->RunningIDs() : std::vector<std::string>{}; }

Status Wrapper::WriteInput(const std::string& key, std::string_view data) {
  noteRawInput(key, data);
  if (!spawn_) return agentspawn::ErrNotRunning;
  return spawn_->WriteInput(key, data);
}

Result<size_t> Wrapper::TryWriteInput(const std::string& key, std::string_view data) {
  if (!spawn_) return agentspawn::ErrNotRunning;
  auto n = spawn_->TryWriteInput(key, data);
  if (n.ok() && *n > 0) noteRawInput(key, data.substr(0, *n));
  return n;
}

Status Wrapper::SendPrompt(const std::string& key, const std::string& text) {
  notePromptInput(key, text);
  if (!spawn_) return agentspawn::ErrNotRunning;
  return spawn_->SendPromptAgent(key, "", text);
}

Status Wrapper::Resize(const std::string& key, uint16_t cols, uint16_t rows) { return ResizeTu(key, "", cols, rows); }

Status Wrapper::ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows) {
  if (!spawn_) return agentspawn::ErrNotRunning;
  return spawn_->ResizeTu(key, source, cols, rows);
}

std::optional<PluginInfo> Wrapper::pluginInfo(const std::string& agentID) {
  if (!mgr_) return std::nullopt;
  for (const auto& p : mgr_->List()) {
    if (p.ID == "agent-" + agentID) return p;
  }
  return std::nullopt;
}

Result<InvokeReply> Wrapper::invoke(const std::string& agentID, const std::string& action,
                                    const nlohmann::json& params) {
  if (!pluginInfo(agentID)) return Err(kErrNoPlugin);
  return mgr_->Invoke("agent-" + agentID, action, params);
}

std::string registryAgentName(const std::string& agentID) {
  for (const auto& r : agents::Registry()) {
    if (r.ID == agentID) return r.Name;
  }
  if (auto e = agents::ExtraByID(agentID); e && !e->spec.Name.empty()) return e->spec.Name;
  return agentID;
}

std::string registeredPathOf(agentstore::Store* store, const std::string& agentID) {
  if (!store) return "";
  auto r = store->Get(agentID);
  return r.ok() ? r->Path : "";
}

std::string Wrapper::registeredPath(const std::string& agentID) {
  if (auto e = agents::ExtraByID(agentID)) {
    std::string home = homeDir();
    for (const auto& c : e->spec.Commands) {
      if (agents::LenhBiCam(c)) continue;
      if (std::string p = agentscan::LookCmd(home, c); !p.empty()) return p;
    }
    return "";
  }
  if (agentID == "keppo-mini") {
    if (!proxyReady()) return "";
    if (agents::KeppoHarnessIsPi()) return links_.piBin ? links_.piBin() : "";
    auto self = platform::SelfExePath();
    return self.ok() ? *self : "";
  }
  if (agentID == "keppo-medium") {
    if (!proxyReady()) return "";
    std::string pi = links_.piBin ? links_.piBin() : "";
    if (!pi.empty() && links_.writePiLicenseBeside) {
      if (Status st = links_.writePiLicenseBeside(pi); !st.ok()) {
        logx::Printf("keppo-pi: LICENSE-pi.txt: {}", st.error().msg);
      }
    }
    return pi;
  }
  return registeredPathOf(store_, agentID);
}

agentmodule::Status Wrapper::detectFromRegistry(const std::string& agentID) {
  agentmodule::Status s;
  s.ID = agentID;
  s.Name = registryAgentName(agentID);
  std::string p = registeredPath(agentID);
  if (!p.empty() && fsx::CoFile(p)) {
    s.Path = p;
    s.Installed = true;
  }
  return s;
}

}  // namespace juv::agentwrapper
