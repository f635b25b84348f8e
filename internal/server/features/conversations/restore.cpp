// Chats that survive a restart: the restore at start-up of the chats listed
// in running.json, and the masked start-failure report sent to the cloud.
#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/redact.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/auth/client.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/conversations/conversations.h"
#include "internal/updater/version.h"

namespace juv::server {

namespace {

int64_t unixGiay(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Only what a start could have written: a real id, an agent and a folder
// that is absolute and already clean (a hand-edited file names no other place).
bool dangKhoiPhuc(const RunEntry& e) {
  if (e.ConvID <= 0 || TrimSpace(e.Agent).empty()) return false;
  std::filesystem::path p(e.Cwd);
  return p.is_absolute() && p.lexically_normal().string() == e.Cwd;
}

}  // namespace

bool RunState::duocHoiSinh(std::chrono::system_clock::time_point now, const RunEntry& e) {
  if (e.ChetLuc == 0) return true;
  return e.SoLanChet < 3 && unixGiay(now) - e.ChetLuc <= 86400;
}

void RunState::danhDauHoiSinh(int64_t conv, std::chrono::system_clock::time_point now) {
  std::lock_guard l(mu_);
  loadLocked();
  auto it = table_.find(conv);
  if (it == table_.end() || it->second.ChetLuc == 0) return;
  it->second.HoiSinhLuc = unixGiay(now);
  saveLocked();
}

std::chrono::system_clock::time_point Conversations::Shared::now() const {
  return clock ? clock() : std::chrono::system_clock::now();
}

void Conversations::setRunClock(std::function<std::chrono::system_clock::time_point()> clock) {
  state_->clock = std::move(clock);
}

void Conversations::restoreRunning() {
  state_->chay("server/restoreRunning", [this] { restoreRunningNow(); });
}

void Conversations::restoreRunningNow() {
  std::map<int64_t, bool> running;
  // The open tasks' watches follow whatever the loop got to.
  struct SauCung {
    TaskResume* r;
    std::map<int64_t, bool>& m;
    ~SauCung() { r->sauKhoiPhuc(m); }
  } sauCung{seams_.resume, running};

  RunState& run = runstate();
  for (const RunEntry& e : run.loadList()) {
    if (!dangKhoiPhuc(e)) continue;
    const int64_t conv = e.ConvID;
    if (!RunState::duocHoiSinh(state_->now(), e)) {
      logx::Printf("restoreRunning: bỏ conv {} ({}) — chết lúc {}, {} lần: quá giới hạn hồi sinh", conv, e.Agent,
                   e.ChetLuc, e.SoLanChet);
      run.remove(conv);
      continue;
    }
    std::error_code ec;
    std::filesystem::create_directories(e.Cwd, ec);
    rememberConvSpawn(conv, e.Cwd, e.Sid);
    agentwrapper::ActRequest req;
    if (s.core) {
      if (auto c = s.core->GetConversation(conv); c.ok()) {
        if (auto args = modelTierArgsChoConv(e.Agent, c->ModelTier)) req.ExtraArgs = *args;
      }
    }
    auto safe = seams_.safe->forConv(conv);
    if (!safe.ok()) {
      logx::Printf("restoreRunning: bỏ qua conv {} lần này: {}", conv, safe.error().msg);
      continue;
    }
    req.ConvKey = std::to_string(conv);
    req.Cwd = e.Cwd;
    req.SessionID = e.Sid;
    req.SafeMode = safe->safe;
    req.OpenCode = seams_.options->ocOptsChoConv(e.Agent, conv);
    req.Codex = seams_.options->cxOptsChoConv(e.Agent, conv);
    Services* srv = &s;
    std::shared_ptr<Shared> sh = state_;
    req.OnResolve = [srv, sh, conv, agent = e.Agent](const std::string& sid, const std::string& folder) {
      if (sid.empty()) return;
      sh->run.add(conv, agent, folder, sid);
      setSession(*srv, *sh, conv, sid, folder, "restore-resolve");
    };
    if (!s.agentParts.agents) break;
    auto res = s.agentParts.agents->Do(e.Agent, agentwrapper::kStart, &req);
    if (!res.err.ok()) {
      const Error& err = res.err.error();
      if (err.is(agentwrapper::KindNotInstalled))
        run.remove(conv);
      else if (agentspawn::Is(err, agentspawn::ErrAlreadyRunning))
        running[conv] = true;
      continue;
    }
    running[conv] = true;
    run.danhDauHoiSinh(conv, state_->now());
    rememberConvSession(conv, e.Sid);
  }
  s.broadcastPtySync();
}

// --- start-failure report ---

std::vector<std::string> maskArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(agentspawn::CheBiMat(a));
  return out;
}

std::string catUTF8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t cut = n;
  // Back to the start of the character the cut would split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return s.substr(0, cut) + "…";
}

// A quick exit's text carries its lifetime in milliseconds: with the figures
// kept, two deaths of one kind would never share a key.
std::string spawnFailKey(const agentspawn::SpawnFailure& f) {
  std::string err;
  for (char c : TrimSpace(f.Err)) {
    const bool so = c >= '0' && c <= '9';
    if (!so)
      err += c;
    else if (err.empty() || err.back() != '#')
      err += '#';
  }
  return f.Name + "|" + catUTF8(err, 80);
}

bool SpawnFailMemory::ghiNeuMoi(const std::string& key, std::chrono::system_clock::time_point now) {
  std::lock_guard l(mu_);
  if (auto it = at_.find(key); it != at_.end() && now - it->second < kSpawnFailGap) return false;
  at_[key] = now;
  for (auto it = at_.begin(); it != at_.end();) it = now - it->second > kSpawnFailGap ? at_.erase(it) : std::next(it);
  return true;
}

nlohmann::ordered_json spawnFailBody(const agentspawn::SpawnFailure& f) {
  std::string out = f.Output;
  // The last 1,200 characters, counted as UTF-8 characters.
  size_t chars = 0, pos = out.size();
  while (pos > 0 && chars < 1200) {
    --pos;
    if ((static_cast<unsigned char>(out[pos]) & 0xC0) != 0x80) ++chars;
  }
  if (pos > 0) out = "…" + out.substr(pos);
  nlohmann::json at = agentspawn::ToJSON(f);
  return nlohmann::ordered_json{
      {"type", "start_failure"},
      {"agent", f.Name},
      {"conv", f.Key},
      {"os", "linux"},
      {"path", agentspawn::CheBiMat(f.Path)},
      {"args", maskArgs(f.Args)},
      {"cwd", agentspawn::CheDuongNguoiDung(f.Cwd)},
      {"err", agentspawn::CheDuongNguoiDung(agentspawn::CheBiMat(catUTF8(TrimSpace(f.Err), 400)))},
      {"output", agentspawn::LamSachDauRa(out)},
      {"lifetime_ms", f.LifetimeMs},
      {"host_version", updater::HostVersion},
      {"at", at.contains("at") ? at["at"] : nlohmann::json("")},
  };
}

void Conversations::autoLogSpawnFail(Services& s, Shared& sh, const agentspawn::SpawnFailure& f) {
  if (!sh.reports.ghiNeuMoi(spawnFailKey(f), sh.now())) return;
  auto tok = auth::LoadToken();
  if (!tok.ok() || TrimSpace(tok->AccessToken).empty()) return;
  sh.chay("spawn_autolog/autoLogSpawnFail", [srv = &s, f, token = tok->AccessToken] {
    // The session manager names the program for people; the report names
    // the chat's agent id.
    agentspawn::SpawnFailure rec = f;
    if (auto conv = soNguyen64(f.Key); conv && srv->core) {
      if (auto c = srv->core->GetConversation(*conv); c.ok() && !c->AgentID.empty()) rec.Name = c->AgentID;
    }
    std::string body;
    try {
      body = spawnFailBody(rec).dump();
    } catch (const nlohmann::json::exception&) {
      return;  // a text that is not UTF-8
    }
    if (auto r = auth::PostDebugLog(token, body); !r.ok())
      logx::Printf("autoLogSpawnFail: gửi juv-server lỗi (bỏ qua): {}", r.error().msg);
  });
}

}  // namespace juv::server
