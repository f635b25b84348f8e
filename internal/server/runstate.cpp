// The run state: which conversations have a running agent, kept in
// running.json so that a restarted host knows them; and the binding of a
// conversation to its agent session id.
#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/actlog.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/convs.h"
#include "internal/server/events.h"
#include "internal/base/jsonfield.h"

namespace juv::server {

namespace {

struct RunState {
  std::mutex mu;
  bool loaded = false;
  std::map<int64_t, RunEntry> table;
};
RunState& rs() {
  static RunState r;
  return r;
}

nlohmann::ordered_json entryJSON(const RunEntry& e) {
  nlohmann::ordered_json j{{"conv_id", e.ConvID}, {"agent", e.Agent}, {"cwd", e.Cwd}, {"sid", e.Sid}};
  if (e.ChetLuc) j["chet_luc"] = e.ChetLuc;
  if (e.SoLanChet) j["so_lan_chet"] = e.SoLanChet;
  if (e.HoiSinhLuc) j["hoi_sinh_luc"] = e.HoiSinhLuc;
  return j;
}

void loadLocked(RunState& r) {
  if (r.loaded) return;
  r.loaded = true;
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
    r.table[x.ConvID] = x;
  }
}

// The whole table, written whole; a write error is only a lost update.
void saveLocked(RunState& r) {
  std::string path = runstatePath();
  if (path.empty()) return;
  auto arr = nlohmann::ordered_json::array();
  for (const auto& [id, e] : r.table) arr.push_back(entryJSON(e));
  (void)fsx::GhiChac(path, arr.dump(), 0644);
}

// Process memory of conversations' start folders and sessions.
struct SpawnNho {
  std::mutex mu;
  std::map<int64_t, std::pair<std::string, std::string>> spawn;  // folder, session id
  std::map<std::string, int64_t> sessionConv;
  std::map<int64_t, std::string> lastBound;
  // The last invented id per conversation whose session died at once: the
  // agent never created it, so a bind that comes after the clear is void.
  std::map<int64_t, std::string> chetSom;
};
SpawnNho& sn() {
  static SpawnNho s;
  return s;
}

}  // namespace

std::string runstatePath() {
  auto d = config::Dir();
  if (!d.ok() || d->empty()) return "";
  return *d + "/running.json";
}

void runstateAdd(int64_t conv, const std::string& agentID, const std::string& folder, const std::string& sid) {
  if (conv == 0 || agentID.empty()) return;
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  RunEntry& e = r.table[conv];
  e.ConvID = conv;
  e.Agent = agentID;
  e.Cwd = folder;
  e.Sid = sid;
  saveLocked(r);
}

void runstateUpdateSid(int64_t conv, const std::string& sid) {
  if (conv == 0 || TrimSpace(sid).empty()) return;
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  auto it = r.table.find(conv);
  if (it == r.table.end() || it->second.Sid == sid) return;
  it->second.Sid = sid;
  saveLocked(r);
}

void runstateRemove(int64_t conv) {
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  if (r.table.erase(conv)) saveLocked(r);
}

std::vector<RunEntry> runstateLoadList() {
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  std::vector<RunEntry> out;
  for (const auto& [id, e] : r.table) out.push_back(e);
  return out;
}

std::string runstateXuLyDong(int64_t conv, bool tat, std::chrono::system_clock::time_point now,
                             const agentspawn::SessionEnd& end) {
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  auto it = r.table.find(conv);
  if (tat) {
    if (it != r.table.end() && (it->second.ChetLuc || it->second.HoiSinhLuc)) {
      it->second.ChetLuc = it->second.HoiSinhLuc = 0;
      it->second.SoLanChet = 0;
      saveLocked(r);
    }
    return "giu";
  }
  if (it == r.table.end()) return "khong";
  if (end.ByUser || TrimSpace(end.AgentID) != "keppo-medium") {
    r.table.erase(it);
    saveLocked(r);
    return "xoa";
  }
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  RunEntry& e = it->second;
  if (e.HoiSinhLuc == 0 || t - e.HoiSinhLuc >= 90) {
    e.ChetLuc = t;
    e.HoiSinhLuc = 0;
    ++e.SoLanChet;
    saveLocked(r);
    return "danh_dau";
  }
  r.table.erase(it);
  saveLocked(r);
  return "xoa";
}

void runstateXoaDau(int64_t conv) {
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  auto it = r.table.find(conv);
  if (it == r.table.end()) return;
  RunEntry& e = it->second;
  if (!e.ChetLuc && !e.SoLanChet && !e.HoiSinhLuc) return;
  e.ChetLuc = e.HoiSinhLuc = 0;
  e.SoLanChet = 0;
  saveLocked(r);
}

bool runstateVuaHoiSinh(int64_t conv, std::chrono::system_clock::time_point now) {
  auto& r = rs();
  std::lock_guard l(r.mu);
  loadLocked(r);
  auto it = r.table.find(conv);
  if (it == r.table.end() || it->second.HoiSinhLuc == 0) return false;
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return t - it->second.HoiSinhLuc < 90;
}

void ghiLogThoat(const agentspawn::SessionEnd& end) {
  nlohmann::json rec = agentspawn::ToJSON(end);
  // Read before the close hook's end rule changes the entry.
  if (auto id = soNguyen64(end.Key); id && !end.ByUser && runstateVuaHoiSinh(*id, std::chrono::system_clock::now()))
    rec["resume_chet_lai"] = true;
  agentwrapper::LogEvent("exit", rec);
}

void runstateQuenChoTest() {
  auto& r = rs();
  std::lock_guard l(r.mu);
  r.table.clear();
  r.loaded = false;
}

// --- start folders and sessions in memory ---

void rememberConvSpawn(int64_t conv, const std::string& folder, const std::string& sid) {
  auto& s = sn();
  std::lock_guard l(s.mu);
  auto& e = s.spawn[conv];
  if (std::string f = TrimSpace(folder); !f.empty()) e.first = f;
  e.second = sid;
  if (!sid.empty()) s.sessionConv[sid] = conv;
}

void rememberConvSession(int64_t conv, const std::string& sid) {
  if (sid.empty()) return;
  auto& s = sn();
  std::lock_guard l(s.mu);
  s.sessionConv[sid] = conv;
}

void quenConvSpawn(int64_t conv) {
  auto& s = sn();
  std::lock_guard l(s.mu);
  s.spawn.erase(conv);
}

std::string convSpawnCwd(int64_t conv) {
  auto& s = sn();
  std::lock_guard l(s.mu);
  auto it = s.spawn.find(conv);
  return it == s.spawn.end() ? "" : it->second.first;
}

// --- binding ---

bool phienChetSom(int64_t conv, const std::string& sid) {
  auto& m = sn();
  std::lock_guard l(m.mu);
  auto it = m.chetSom.find(conv);
  return it != m.chetSom.end() && !sid.empty() && it->second == TrimSpace(sid);
}

void setConvSession(Server& s, int64_t conv, const std::string& sidIn, const std::string& folder,
                    const std::string& label) {
  const std::string sid = TrimSpace(sidIn);
  if (conv == 0 || sid.empty()) return;
  if (phienChetSom(conv, sid)) {
    logx::Printf("[{}] bỏ qua mã phiên {} của cuộc chat {}: phiên đã thoát ngay, agent chưa tạo nó", label, sid, conv);
    return;
  }
  if (s.core) {
    if (auto st = s.core->SetSessionID(conv, sid); !st.ok())
      logx::Printf("[{}] ghi mã phiên cuộc chat {} vào DB lỗi: {}", label, conv, st.error().msg);
    if (!TrimSpace(folder).empty()) (void)s.core->SetSessionCwd(conv, folder);
  }
  rememberConvSession(conv, sid);
  runstateUpdateSid(conv, sid);
  bool doi;
  {
    auto& m = sn();
    std::lock_guard l(m.mu);
    auto& last = m.lastBound[conv];
    doi = last != sid;
    last = sid;
  }
  if (doi) guiConvDoi(s);
}

void xoaConvSession(Server& s, int64_t conv, const std::string& label) {
  if (conv == 0) return;
  if (s.core) {
    if (auto st = s.core->SetSessionID(conv, ""); !st.ok())
      logx::Printf("[{}] xoá mã phiên cuộc chat {} lỗi: {}", label, conv, st.error().msg);
    (void)s.core->SetSessionCwd(conv, "");
  }
  runstateRemove(conv);
}

std::map<std::string, std::string> sessionIDsInUse(Server& s, const std::string& agentID,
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

void dungConvParts(Server& s) {
  Server* srv = &s;
  if (s.agentParts.spawn) {
    s.agentParts.spawn->SetOnCloseEx([](const std::string& key, const agentspawn::SessionEnd& end) {
      auto id = soNguyen64(key);
      if (!id) return;
      (void)runstateXuLyDong(*id, shuttingDown.load() != 0, std::chrono::system_clock::now(), end);
    });
    // Runs before the close hooks of the same session. A session id an
    // add-on recipe invented for a session that died at once was never
    // created by the agent: the next start must open a fresh one.
    s.agentParts.spawn->SetOnSessionEnd([srv](const agentspawn::SessionEnd& end) {
      ghiLogThoat(end);
      auto* agents = srv->agentParts.agents.get();
      if (!agents) return;
      const std::string invented = agents->SidMoi(end.Key);
      if (!agents->KetThucPhienLenh(end)) return;
      auto id = soNguyen64(end.Key);
      if (!id) return;
      // A session that dies at once can end before its start has bound the
      // id; the mark makes that late bind void.
      {
        auto& m = sn();
        std::lock_guard l(m.mu);
        m.chetSom[*id] = invented;
      }
      xoaConvSession(*srv, *id, "phien-lenh-chet-som");
    });
    s.agentParts.spawn->SetOnKhoe([](const std::string& key) {
      if (auto id = soNguyen64(key)) runstateXoaDau(*id);
    });
    // The self-repair of a failed start may have found the stored session
    // unusable: the next start must not resume it.
    s.agentParts.spawn->SetOnSpawnFail([srv](const agentspawn::SpawnFailure& f) {
      if (srv->events)
        srv->events->send(nlohmann::ordered_json{{"type", "agent.spawn_fail"}, {"failure", agentspawn::ToJSON(f)}});
      if (f.TuChua.find("bo_co_phien") == std::string::npos) return;
      if (auto id = soNguyen64(f.Key)) {
        const int64_t conv = *id;
        safego::Go("server/tu-chua-bo-co-phien", [srv, conv] { xoaConvSession(*srv, conv, "tu-chua-bo-co-phien"); });
      }
    });
  }
  if (s.agentParts.agents) {
    s.agentParts.agents->SetSessionInUseQuery([srv](const std::string& agentID, const std::string& exceptKey) {
      return sessionIDsInUse(*srv, agentID, exceptKey);
    });
  }
}

}  // namespace juv::server
