// The server's side of the shared terminal size: the pinned-machine provider,
// the cloud access of the pinned-machine record, and the handling of the
// terminal socket's "resize_claim" and "rodivaz_ghim" messages.
#include <atomic>
#include <chrono>

#include "internal/auth/client.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/server/cochung.h"
#include "internal/server/server.h"

namespace juv::server {

std::function<void(Server& s, const std::vector<std::string>& keys)> apCoTayThongBao;

namespace {

constexpr const char* kModuleGhim = "__rodivaz_ghim";

// The server whose settings edit stores the record; only one host server
// holds it at a time.
std::atomic<Server*> serverGhim{nullptr};

// The longest prefix of at most n bytes that does not split a UTF-8 sequence.
std::string catByte(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::pair<std::string, bool> ghimMayHienTai() {
  if (!rodivazBat()) return {"", false};
  auto gt = gmGhim.Lay();
  if (!gt || gt->may.empty()) return {"", false};
  return {gt->may, true};
}

std::vector<std::string> runningIDs(Server& s) {
  if (s.sessionRunningIDs) return s.sessionRunningIDs();
  return {};
}

int64_t unixGiay() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

auth::KetQua<std::string> ghimDocCloud() {
  auto t = auth::LoadToken();
  if (!t.ok()) return t.error();
  auto doc = auth::GetSettingsV(t->AccessToken);
  if (!doc.ok()) return doc.error();
  std::string ban = TrimSpace(doc->ban);
  if (ban.empty()) return std::string();
  auto j = nlohmann::json::parse(ban, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null()))
    return auth::LoiKhac("cấu hình trên máy chủ không đọc được");
  if (j.is_null()) return std::string();
  auto mit = j.find("modules");
  if (mit == j.end() || mit->is_null()) return std::string();
  if (!mit->is_object()) return auth::LoiKhac("cấu hình trên máy chủ không đọc được: modules không phải object");
  auto it = mit->find(kModuleGhim);
  if (it == mit->end()) return std::string();
  return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

auth::TrangThai ghimGhiCloud(Server& s, const std::optional<std::string>& raw) {
  std::optional<nlohmann::json> val;
  if (raw && !TrimSpace(*raw).empty()) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_discarded()) return auth::LoiKhac("ghim máy: JSON không hợp lệ");
    val = std::move(j);
  }
  auto st = s.settingsSuaModule(kModuleGhim, [&val](const std::optional<nlohmann::json>&)
                                                 -> auth::KetQua<std::optional<nlohmann::json>> { return val; });
  if (!st.ok()) return st.error();
  return auth::OkTT();
}

void dungCoChung(Server& s) {
  serverGhim = &s;
  coChung.SetGhimMay(ghimMayHienTai);
  gmGhim.SetCloud(ghimDocCloud, [](const std::optional<std::string>& raw) -> auth::TrangThai {
    Server* srv = serverGhim.load();
    if (!srv) return auth::LoiKhac("chưa nối cloud để lưu ghim máy");
    return ghimGhiCloud(*srv, raw);
  });
  safego::Go("server/napGhimMay", [] { (void)gmGhim.NapNeu(CoClock::now(), true); });
}

void thaoCoChung(Server& s) {
  Server* want = &s;
  serverGhim.compare_exchange_strong(want, nullptr);
}

std::pair<std::string, bool> ghimMayCuaServer(Server&) { return ghimMayHienTai(); }

KetQuaXuLyGhim xuLyGhim(Server&, const std::string& key, uint64_t viewer, const agentspawn::WSMessage& msg,
                        CoTime now) {
  const std::string owner = catByte(TrimSpace(msg.Owner), kGhimOwnerMax);
  if (owner.empty()) return {coChung.EffNow(key, now), false};
  if (msg.Op == "bo") return {coChung.BoGhim(key, owner, now).co, false};
  if (msg.Op == "resume") {
    auto r = coChung.Resume(key, viewer, owner, msg.Cols, msg.Rows, now);
    return {r.co, r.resumed};
  }
  auto g = coChung.Ghim(key, viewer, owner, msg.Cols, msg.Rows, now);
  return {g.co, g.co.du()};
}

agentspawn::WSMessage tinGhim(const KetQuaXuLyGhim& kq, const std::string& reqID) {
  agentspawn::WSMessage m;
  m.Type = "ghim";
  m.Code = kq.on ? "on" : "off";
  m.Cols = kq.co.cols;
  m.Rows = kq.co.rows;
  m.ReqID = reqID;
  return m;
}

agentspawn::WSMessage tinResizeOk(CoKichThuoc co, const std::string& reqID) {
  agentspawn::WSMessage m;
  m.Type = "resize_ok";
  m.Proto = 1;
  m.Cols = co.cols;
  m.Rows = co.rows;
  m.ReqID = reqID;
  return m;
}

void apCoTay(Server& s, const std::vector<std::string>& keys, const std::string& label) {
  const CoTime now = CoClock::now();
  agentspawn::Manager* m = s.agentParts.spawn.get();
  for (const auto& key : keys) {
    CoKichThuoc co = coChung.EffNow(key, now);
    if (!co.du() || !m) continue;
    if (m->ResizeTu(key, label, co.cols, co.rows).ok())
      logx::Printf("[do-co] conv {} ⚙ rodivaz: {}x{}", key, co.cols, co.rows);
  }
  if (apCoTayThongBao) apCoTayThongBao(s, keys);
}

void rodivazGhim(Server& s, const agentspawn::WSMessage& msg, const GuiLoiGoi& guiLoi) {
  const CoTime now = CoClock::now();
  auto r = apGhimMay(gmGhim.Lay(), msg, unixGiay());
  if (!r.loi.empty()) {
    if (guiLoi) guiLoi("rodivaz_ghim_sai", "Gói ghim cỡ không hợp lệ");
    return;
  }
  if (r.doi) {
    if (auto st = gmGhim.Dat(r.gt, now); !st.ok()) {
      logx::Printf("rodivaz ghim lưu cloud: {}", st.error().msg);
      if (guiLoi) guiLoi("rodivaz_ghim_luu", "Chưa lưu được ghim lên cloud — thử lại");
      return;
    }
  }
  apCoTay(s, runningIDs(s), "ghim📌");
}

void napGhimKhiMo(Server& s) {
  if (gmGhim.NapNeu(CoClock::now(), false)) apCoTay(s, runningIDs(s), "ghim📌");
}

}  // namespace juv::server
