// The run state: which conversations have a running agent, kept in
// running.json so that a restarted host knows them; and the binding of a
// conversation to its agent session id.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/actlog.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/jsonfield.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/conversations/conversations.h"

namespace juv::server {

namespace {

nlohmann::ordered_json entryJSON(const RunEntry& e) {
  nlohmann::ordered_json j{{"conv_id", e.ConvID}, {"agent", e.Agent}, {"cwd", e.Cwd}, {"sid", e.Sid}};
  if (e.ChetLuc) j["chet_luc"] = e.ChetLuc;
  if (e.SoLanChet) j["so_lan_chet"] = e.SoLanChet;
  if (e.HoiSinhLuc) j["hoi_sinh_luc"] = e.HoiSinhLuc;
  return j;
}

}  // namespace

void RunState::loadLocked() {
  if (loaded_) return;
  loaded_ = true;
  std::string path = runstatePath();
  if (path.empty()) return;
  auto data = fsx::DocFile(path);
  if (!data.ok()) return;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return;
  for (const auto& e : j) {
    if (!e.is_object()) continue;
    RunEntry x;
    x.ConvID = intOf(e, "conv_id");
    x.Agent = textOf(e, "agent");
    x.Cwd = textOf(e, "cwd");
    x.Sid = textOf(e, "sid");
    x.ChetLuc = intOf(e, "chet_luc");
    x.SoLanChet = static_cast<int>(intOf(e, "so_lan_chet"));
    x.HoiSinhLuc = intOf(e, "hoi_sinh_luc");
    table_[x.ConvID] = x;
  }
}

// The whole table, written whole; a write error is only a lost update.
void RunState::saveLocked() {
  std::string path = runstatePath();
  if (path.empty()) return;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& [id, e] : table_) arr.push_back(entryJSON(e));
  (void)fsx::GhiChac(path, arr.dump(), 0644);
}

std::string runstatePath() {
  auto d = config::Dir();
  if (!d.ok() || d->empty()) return "";
  return *d + "/running.json";
}

void RunState::add(int64_t conv, const std::string& agentID, const std::string& folder, const std::string& sid) {
  if (conv == 0 || agentID.empty()) return;
  std::lock_guard l(mu_);
  loadLocked();
  RunEntry& e = table_[conv];
  e.ConvID = conv;
  e.Agent = agentID;
  e.Cwd = folder;
  e.Sid = sid;
  saveLocked();
}

void RunState::updateSid(int64_t conv, const std::string& sid) {
  if (conv == 0 || TrimSpace(sid).empty()) return;
  std::lock_guard l(mu_);
  loadLocked();
  auto it = table_.find(conv);
  if (it == table_.end() || it->second.Sid == sid) return;
  it->second.Sid = sid;
  saveLocked();
}

void RunState::remove(int64_t conv) {
  std::lock_guard l(mu_);
  loadLocked();
  if (table_.erase(conv)) saveLocked();
}

std::vector<RunEntry> RunState::loadList() {
  std::lock_guard l(mu_);
  loadLocked();
  std::vector<RunEntry> out;
  for (const auto& [id, e] : table_) out.push_back(e);
  return out;
}

std::string RunState::xuLyDong(int64_t conv, bool tat, std::chrono::system_clock::time_point now,
                               const agentspawn::SessionEnd& end) {
  std::lock_guard l(mu_);
  loadLocked();
  auto it = table_.find(conv);
  if (tat) {
    if (it != table_.end() && (it->second.ChetLuc || it->second.HoiSinhLuc)) {
      it->second.ChetLuc = it->second.HoiSinhLuc = 0;
      it->second.SoLanChet = 0;
      saveLocked();
    }
    return "giu";
  }
  if (it == table_.end()) return "khong";
  if (end.ByUser || TrimSpace(end.AgentID) != "keppo-medium") {
    table_.erase(it);
    saveLocked();
    return "xoa";
  }
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  RunEntry& e = it->second;
  if (e.HoiSinhLuc == 0 || t - e.HoiSinhLuc >= 90) {
    e.ChetLuc = t;
    e.HoiSinhLuc = 0;
    ++e.SoLanChet;
    saveLocked();
    return "danh_dau";
  }
  table_.erase(it);
  saveLocked();
  return "xoa";
}

void RunState::xoaDau(int64_t conv) {
  std::lock_guard l(mu_);
  loadLocked();
  auto it = table_.find(conv);
  if (it == table_.end()) return;
  RunEntry& e = it->second;
  if (!e.ChetLuc && !e.SoLanChet && !e.HoiSinhLuc) return;
  e.ChetLuc = e.HoiSinhLuc = 0;
  e.SoLanChet = 0;
  saveLocked();
}

bool RunState::vuaHoiSinh(int64_t conv, std::chrono::system_clock::time_point now) {
  std::lock_guard l(mu_);
  loadLocked();
  auto it = table_.find(conv);
  if (it == table_.end() || it->second.HoiSinhLuc == 0) return false;
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return t - it->second.HoiSinhLuc < 90;
}

namespace {

void ghiThoat(RunState& run, const agentspawn::SessionEnd& end, std::chrono::system_clock::time_point now) {
  nlohmann::json rec = agentspawn::ToJSON(end);
  // Read before the close hook's end rule changes the entry.
  if (auto id = soNguyen64(end.Key); id && !end.ByUser && run.vuaHoiSinh(*id, now)) rec["resume_chet_lai"] = true;
  agentwrapper::LogEvent("exit", rec);
}

}  // namespace

void Conversations::ghiLogThoat(const agentspawn::SessionEnd& end) { ghiThoat(runstate(), end, state_->now()); }

// --- start folders and sessions in memory ---

void Conversations::rememberConvSpawn(int64_t conv, const std::string& folder, const std::string& sid) {
  Shared& m = *state_;
  std::lock_guard l(m.mu);
  auto& e = m.spawn[conv];
  if (std::string f = TrimSpace(folder); !f.empty()) e.first = f;
  e.second = sid;
  if (!sid.empty()) m.sessionConv[sid] = conv;
}

void Conversations::rememberConvSession(int64_t conv, const std::string& sid) {
  if (sid.empty()) return;
  std::lock_guard l(state_->mu);
  state_->sessionConv[sid] = conv;
}

void Conversations::quenConvSpawn(int64_t conv) {
  std::lock_guard l(state_->mu);
  state_->spawn.erase(conv);
}

std::string Conversations::convSpawnCwd(int64_t conv) {
  std::lock_guard l(state_->mu);
  auto it = state_->spawn.find(conv);
  return it == state_->spawn.end() ? "" : it->second.first;
}

int64_t Conversations::convOfSession(const std::string& sid) {
  std::lock_guard l(state_->mu);
  auto it = state_->sessionConv.find(sid);
  return it == state_->sessionConv.end() ? 0 : it->second;
}

std::vector<int64_t> Conversations::convsStartedIn(const std::string& folder) {
  std::vector<int64_t> out;
  std::lock_guard l(state_->mu);
  for (const auto& [conv, e] : state_->spawn)
    if (!folder.empty() && e.first == folder) out.push_back(conv);
  return out;
}

// --- binding ---

namespace {

bool chetSomTrong(std::mutex& mu, const std::map<int64_t, std::string>& chetSom, int64_t conv, const std::string& sid) {
  std::lock_guard l(mu);
  auto it = chetSom.find(conv);
  return it != chetSom.end() && !sid.empty() && it->second == TrimSpace(sid);
}

}  // namespace

bool Conversations::phienChetSom(int64_t conv, const std::string& sid) {
  return chetSomTrong(state_->mu, state_->chetSom, conv, sid);
}

void Conversations::setConvSession(int64_t conv, const std::string& sid, const std::string& folder,
                                   const std::string& label) {
  setSession(s, *state_, conv, sid, folder, label);
}

void Conversations::xoaConvSession(int64_t conv, const std::string& label) { xoaSession(s, *state_, conv, label); }

void Conversations::setSession(Services& s, Shared& m, int64_t conv, const std::string& sidIn,
                               const std::string& folder, const std::string& label) {
  const std::string sid = TrimSpace(sidIn);
  if (conv == 0 || sid.empty()) return;
  {
    std::lock_guard b(m.bindMu);
    if (chetSomTrong(m.mu, m.chetSom, conv, sid)) {
      logx::Printf("[{}] bỏ qua mã phiên {} của cuộc chat {}: phiên đã thoát ngay, agent chưa tạo nó", label, sid,
                   conv);
      return;
    }
    if (s.core) {
      if (auto st = s.core->SetSessionID(conv, sid); !st.ok())
        logx::Printf("[{}] ghi mã phiên cuộc chat {} vào DB lỗi: {}", label, conv, st.error().msg);
      if (!TrimSpace(folder).empty()) (void)s.core->SetSessionCwd(conv, folder);
    }
    m.run.updateSid(conv, sid);
  }
  bool doi;
  {
    std::lock_guard l(m.mu);
    m.sessionConv[sid] = conv;
    auto& last = m.lastBound[conv];
    doi = last != sid;
    last = sid;
  }
  if (doi) guiDoi(s);
}

void Conversations::xoaSession(Services& s, Shared& m, int64_t conv, const std::string& label) {
  if (conv == 0) return;
  std::lock_guard b(m.bindMu);
  if (s.core) {
    if (auto st = s.core->SetSessionID(conv, ""); !st.ok())
      logx::Printf("[{}] xoá mã phiên cuộc chat {} lỗi: {}", label, conv, st.error().msg);
    (void)s.core->SetSessionCwd(conv, "");
  }
  m.run.remove(conv);
}

std::map<std::string, std::string> sessionIDsInUse(Services& s, const std::string& agentID,
                                                   const std::string& exceptKey) {
  std::map<std::string, std::string> out;
  if (!s.agentParts.spawn || !s.core) return out;
  for (const auto& key : s.agentParts.spawn->RunningIDs()) {
    if (key == exceptKey) continue;
    auto id = soNguyen64(key);
    if (!id) continue;
    auto c = s.core->GetConversation(*id);
    if (!c.ok() || c->AgentID != agentID || c->SessionID.empty()) continue;
    out[c->SessionID] = key;
  }
  return out;
}

void Conversations::dungConvParts() {
  Services* srv = &s;
  std::shared_ptr<Shared> sh = state_;
  if (s.agentParts.spawn) {
    s.agentParts.spawn->SetOnCloseEx([srv, sh](const std::string& key, const agentspawn::SessionEnd& end) {
      auto id = soNguyen64(key);
      if (!id) return;
      (void)sh->run.xuLyDong(*id, srv->shuttingDown.load(), sh->now(), end);
    });
    // Runs before the close hooks of the same session. A session id an
    // add-on recipe invented for a session that died at once was never
    // created by the agent: the next start must open a fresh one.
    s.agentParts.spawn->SetOnSessionEnd([srv, sh](const agentspawn::SessionEnd& end) {
      ghiThoat(sh->run, end, sh->now());
      auto* agents = srv->agentParts.agents.get();
      if (!agents) return;
      const std::string invented = agents->SidMoi(end.Key);
      if (!agents->KetThucPhienLenh(end)) return;
      auto id = soNguyen64(end.Key);
      if (!id) return;
      // A session that dies at once can end before its start has bound the
      // id; the mark makes that late bind void.
      {
        std::lock_guard l(sh->mu);
        sh->chetSom[*id] = invented;
      }
      xoaSession(*srv, *sh, *id, "phien-lenh-chet-som");
    });
    s.agentParts.spawn->SetOnKhoe([sh](const std::string& key) {
      if (auto id = soNguyen64(key)) sh->run.xoaDau(*id);
    });
    // The self-repair of a failed start may have found the stored session
    // unusable: the next start must not resume it.
    s.agentParts.spawn->SetOnSpawnFail([srv, sh](const agentspawn::SpawnFailure& f) {
      if (srv->events)
        srv->events->send(nlohmann::ordered_json{{"type", "agent.spawn_fail"}, {"failure", agentspawn::ToJSON(f)}});
      autoLogSpawnFail(*srv, *sh, f);
      if (f.TuChua.find("bo_co_phien") == std::string::npos) return;
      if (auto id = soNguyen64(f.Key)) {
        const int64_t conv = *id;
        Shared* m = sh.get();
        sh->chay("server/tu-chua-bo-co-phien", [srv, m, conv] { xoaSession(*srv, *m, conv, "tu-chua-bo-co-phien"); });
      }
    });
  }
  if (s.agentParts.agents) {
    s.agentParts.agents->SetSessionInUseQuery([srv](const std::string& agentID, const std::string& exceptKey) {
      return sessionIDsInUse(*srv, agentID, exceptKey);
    });
  }
}

// --- background tasks ---

void Conversations::Shared::chay(const std::string& name, std::function<void()> fn) {
  (void)tasks.Go(name, std::move(fn));
}

void Conversations::Shared::dungHet() { tasks.Stop(); }

Conversations::Conversations(Services& services, ConvSeams seams) : s(services), seams_(seams) {}

Conversations::~Conversations() { stop(); }

void Conversations::stop() { state_->dungHet(); }

}  // namespace juv::server
