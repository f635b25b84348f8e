// Finding the session id an agent program chose for itself: a snapshot of
// its sessions just before the start, then polls for the one that appeared
// since. With more than one possible session, or another chat of the same
// scope resolving too, only the session whose file holds this chat's last
// prompt marker is taken; the rest wait for the next attempt.
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"

namespace juv::agentwrapper {

namespace {

using Clock = std::chrono::system_clock;
constexpr size_t kMarkerScan = 65536;
constexpr auto kArmedFor = std::chrono::seconds(300);

int64_t unixSec(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool perFolderAgent(const std::string& agentID) {
  for (const char* a : {"claude", "codex", "cursor", "grok", "opencode"}) {
    if (agentID == a) return true;
  }
  return false;
}

bool armedRecently(const sessionWatch& w, Clock::time_point now) {
  return w.armedAt != Clock::time_point{} && now - w.armedAt <= kArmedFor;
}

}  // namespace

Wrapper::~Wrapper() { tasks_.Stop(); }

void Wrapper::StopPolls() { tasks_.Stop(); }

void Wrapper::chay(const std::string& name, std::function<void()> fn) { tasks_.Go(name, std::move(fn)); }

bool Wrapper::ngu(std::chrono::milliseconds d) { return tasks_.Sleep(tasks_.Token(), d); }

std::string normWatchCwd(const std::string& cwd) {
  std::string s = TrimSpace(cwd);
  if (s.empty()) return s;
  std::error_code ec;
  auto real = std::filesystem::canonical(s, ec);
  if (!ec && !real.empty()) s = real.string();
  for (auto& c : s) {
    if (c == '\\') c = '/';
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  return ToLower(s);
}

std::string scopeKey(const std::string& agentID, const std::string& cwd) {
  if (!perFolderAgent(agentID)) return agentID;
  return agentID + std::string(1, '\0') + normWatchCwd(cwd);
}

std::vector<sessionEntry> Wrapper::listSessions(const std::string& agentID, const std::string& cwd) {
  // Listed ids end up in session paths and command lines: ids that could
  // pass for a flag or a path are dropped here, whatever their source.
  std::vector<sessionEntry> out;
  for (auto& s : listSessionsFrom(agentID, cwd)) {
    if (agents::SessionIDHopLe(s.ID)) out.push_back(std::move(s));
  }
  return out;
}

std::vector<sessionEntry> Wrapper::listSessionsFrom(const std::string& agentID, const std::string& cwd) {
  if (links_.listSessions) return links_.listSessions(agentID, cwd);
  auto entries = [](const std::vector<foundSession>& in) {
    std::vector<sessionEntry> out;
    out.reserve(in.size());
    for (const auto& s : in) out.push_back({s.ID, s.Mtime});
    return out;
  };
  if (links_.discoverSessions) {
    auto [list, listable] = links_.discoverSessions(agentID, cwd);
    if (listable) return entries(list);
  }
  if (links_.discoverSessionsCLI) {
    auto [list, listable] = links_.discoverSessionsCLI(agentID, cwd, registeredPath(agentID));
    if (listable) return entries(list);
  }
  return listSessionsAddon(agentID, cwd);
}

std::vector<sessionEntry> Wrapper::listSessionsAddon(const std::string& agentID, const std::string& cwd) {
  std::vector<sessionEntry> out;
  if (!pluginInfo(agentID)) return out;
  auto r = invoke(agentID, "list_sessions", nlohmann::json{{"cwd", cwd}});
  if (!r.ok() || !r->ok) return out;
  const nlohmann::json& res = r->result;
  if (!res.is_object() || !res.contains("sessions") || !res["sessions"].is_array()) return out;
  const auto& list = res["sessions"];
  bool objects = true;
  for (const auto& e : list) {
    if (!e.is_object()) {
      objects = false;
      break;
    }
  }
  if (objects) {
    for (const auto& e : list) {
      sessionEntry s;
      if (auto id = e.find("id"); id != e.end() && id->is_string()) s.ID = id->get<std::string>();
      if (auto m = e.find("mtime"); m != e.end() && m->is_number()) s.Mtime = m->get<int64_t>();
      out.push_back(s);
    }
    if (!out.empty()) return out;
  }
  out.clear();
  for (const auto& e : list) {
    if (!e.is_string()) return {};
    if (std::string id = e.get<std::string>(); !id.empty()) out.push_back({id, 0});
  }
  return out;
}

std::set<std::string> Wrapper::sessionSet(const std::string& agentID, const std::string& cwd, Clock::time_point t) {
  std::set<std::string> out;
  int64_t sec = unixSec(t);
  for (const auto& s : listSessions(agentID, cwd)) {
    if (!s.ID.empty() && (s.Mtime == 0 || s.Mtime < sec)) out.insert(s.ID);
  }
  return out;
}

void Wrapper::setupResolve(const std::string& key, const std::string& agentID, const std::string& cwd) {
  Clock::time_point t = Clock::now();
  std::set<std::string> snap = sessionSet(agentID, cwd, t);
  size_t n = snap.size();
  {
    std::lock_guard lock(resolveMu_);
    resolving_[key] = resolveCtx{agentID, cwd, std::move(snap), t};
  }
  logx::Printf("[resolve {}] setup {} cwd={}, snapshot {} session", key, agentID, cwd, n);
}

bool Wrapper::Resolving(const std::string& key) {
  std::lock_guard lock(resolveMu_);
  return resolving_.count(key) > 0;
}

void Wrapper::pollResolve(const std::string& key, ResolveFn cb) {
  chay("agentwrapper/pollResolve", [this, key, cb = std::move(cb)] {
    PollTimes pt;
    {
      std::lock_guard lock(resolveMu_);
      pt = polls_;
    }
    for (int n = 0; n < pt.resolveTotal; ++n) {
      if (!ngu(n < pt.resolveFastN ? pt.resolveFast : pt.resolveSlow)) return;
      if (spawn_ && !spawn_->IsRunning(key)) return;
      auto [sid, cwd] = TryResolve(key);
      if (!sid.empty()) {
        if (cb) cb(sid, cwd);
        return;
      }
    }
  });
}

std::pair<std::string, std::string> Wrapper::TryResolve(const std::string& key) {
  std::optional<resolveCtx> pending;
  {
    std::lock_guard lock(resolveMu_);
    if (auto it = presetSid_.find(key); it != presetSid_.end() && !it->second.empty()) return {it->second, ""};
    if (auto it = resolving_.find(key); it != resolving_.end()) pending = it->second;
  }
  if (!pending) return tryResolveWatch(key);
  const resolveCtx& ctx = *pending;

  auto list = listSessions(ctx.agentID, ctx.cwd);
  auto inUse = allSessionsInUse(ctx.agentID, key);
  int64_t startSec = unixSec(ctx.startedAt);
  std::vector<sessionEntry> cands;
  for (const auto& s : list) {
    if (s.ID.empty() || ctx.before.count(s.ID)) continue;
    if (auto it = inUse.find(s.ID); it != inUse.end() && !it->second.empty() && it->second != key) continue;
    if (s.Mtime > 0 && s.Mtime < startSec) continue;
    cands.push_back(s);
  }
  if (cands.empty()) return {"", ""};
  bool other = hasOtherArmedInScope(ctx.agentID, ctx.cwd, key);
  std::string chosen;
  if (cands.size() == 1 && !other) {
    chosen = cands[0].ID;
  } else {
    std::string marker;
    {
      std::lock_guard lock(resolveMu_);
      if (auto it = watches_.find(key); it != watches_.end()) marker = it->second.lastPromptMarker;
    }
    chosen = matchCandidateByPrompt(key, ctx.agentID, ctx.cwd, marker, cands);
    if (chosen.empty()) {
      logx::Printf("[resolve {}] {} phiên mới cùng lúc ({}, cwd={}, otherArmed={}) — KHÔNG đoán, chờ lượt sau", key,
                   cands.size(), ctx.agentID, ctx.cwd, other ? "true" : "false");
      return {"", ""};
    }
  }
  {
    std::lock_guard lock(resolveMu_);
    resolving_.erase(key);
    if (auto it = watches_.find(key); it != watches_.end()) {
      it->second.currentSid = chosen;
      it->second.knownSids.insert(chosen);
    }
  }
  logx::Printf("[resolve {}] FOUND sid={} ({}) cwd={}", key, chosen, ctx.agentID, ctx.cwd);
  return {chosen, ctx.cwd};
}

void Wrapper::TryResolveAfterPrompt(const std::string& key, ResolveFn cb) {
  auto [sid, cwd] = TryResolve(key);
  if (!sid.empty()) {
    if (cb) cb(sid, cwd);
    return;
  }
  chay("agentwrapper/resolveAfterPrompt", [this, key, cb = std::move(cb)] {
    std::vector<std::chrono::milliseconds> waits;
    {
      std::lock_guard lock(resolveMu_);
      waits = polls_.afterPrompt;
    }
    for (auto d : waits) {
      if (!ngu(d)) return;
      if (spawn_ && !spawn_->IsRunning(key)) return;
      {
        std::lock_guard lock(resolveMu_);
        if (!resolving_.count(key) && !canWatchResolveLocked(key)) return;
      }
      auto [found, folder] = TryResolve(key);
      if (!found.empty()) {
        if (cb) cb(found, folder);
        return;
      }
    }
  });
}

agents::InUseMap Wrapper::allSessionsInUse(const std::string& agentID, const std::string& exceptKey) {
  agents::InUseMap out = sessionsInUse(agentID, exceptKey).value_or(agents::InUseMap{});
  std::lock_guard lock(resolveMu_);
  for (const auto& [k, w] : watches_) {
    if (k != exceptKey && w.agentID == agentID && !w.currentSid.empty()) out[w.currentSid] = k;
  }
  return out;
}

bool Wrapper::hasOtherArmedInScope(const std::string& agentID, const std::string& cwd, const std::string& exceptKey) {
  std::string want = scopeKey(agentID, cwd);
  // Scopes are computed outside the lock: they may resolve links on disk.
  std::vector<std::pair<std::string, std::string>> others;
  auto now = Clock::now();
  {
    std::lock_guard lock(resolveMu_);
    for (const auto& [k, c] : resolving_) {
      if (k != exceptKey) others.emplace_back(c.agentID, c.cwd);
    }
    for (const auto& [k, w] : watches_) {
      if (k != exceptKey && armedRecently(w, now)) others.emplace_back(w.agentID, w.cwd);
    }
  }
  for (const auto& [a, c] : others) {
    if (scopeKey(a, c) == want) return true;
  }
  return false;
}

bool Wrapper::peerHasSameMarker(const std::string& agentID, const std::string& cwd, const std::string& exceptKey,
                                const std::string& marker) {
  if (marker.empty()) return false;
  std::string want = scopeKey(agentID, cwd);
  std::vector<std::pair<std::string, std::string>> peers;
  {
    std::lock_guard lock(resolveMu_);
    for (const auto& [k, w] : watches_) {
      if (k != exceptKey && w.lastPromptMarker == marker) peers.emplace_back(w.agentID, w.cwd);
    }
  }
  for (const auto& [a, c] : peers) {
    if (scopeKey(a, c) == want) return true;
  }
  return false;
}

std::string Wrapper::matchCandidateByPrompt(const std::string& key, const std::string& agentID, const std::string& cwd,
                                            const std::string& marker, const std::vector<sessionEntry>& candidates) {
  if (marker.empty() || candidates.empty() || peerHasSameMarker(agentID, cwd, key, marker)) return "";
  std::string match;
  for (const auto& c : candidates) {
    std::string path = links_.sessionPath ? links_.sessionPath(agentID, cwd, c.ID) : "";
    if (!fileContainsMarker(path, marker)) continue;
    if (!match.empty()) return "";  // two sessions hold the marker
    match = c.ID;
  }
  return match;
}

bool fileContainsMarker(const std::string& path, const std::string& marker) {
  if (path.empty() || marker.empty()) return false;
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return false;
  std::string ext = ToLower(path.substr(dot));
  if (ext != ".jsonl" && ext != ".json" && ext != ".log" && ext != ".txt") return false;
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string buf(kMarkerScan, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  buf.resize(static_cast<size_t>(f.gcount()));
  return buf.find(marker) != std::string::npos;
}

}  // namespace juv::agentwrapper
