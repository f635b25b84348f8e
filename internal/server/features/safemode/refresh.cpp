// Keeping a chat's safe-mode files in step with the cloud: one chat's
// refresh (the signed state through the gate's decision, then the signed
// approvals), the 30 s pass over the running safe chats with their hash
// books, and the callbacks of the gate's host socket.
#include <fmt/format.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/logx/log.h"
#include "internal/safegate/approvals.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/notice.h"
#include "internal/server/features/safemode/safemode.h"

namespace juv::server {

namespace {

constexpr std::chrono::seconds kChuKyLamTuoi{30};

int64_t soDuong(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v <= 0) return 0;
  return v;
}

}  // namespace

Status Safemode::safeLamTuoi(int64_t conv) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return cfg.error();
  SafeTTCloud tt = safeTrangThaiCloud(conv);
  if (tt.err) return Err(*tt.err);
  if (tt.blob.empty()) return {};
  const std::string id = std::to_string(conv);
  const safegate::KeySet keys = hooks_.khoa();
  safegate::QuyetOpts o;
  o.ConfigDir = *cfg;
  o.ConvID = id;
  o.Keys = keys;
  o.Now = [] { return std::chrono::system_clock::now(); };
  o.Server = [&tt]() -> Result<safegate::NguonKetQua> { return safegate::NguonKetQua{tt.safe, tt.blob}; };
  const std::string cfgDir = *cfg;
  o.EverSafe = [&] { return safegate::EverCo(cfgDir, id) || tt.ever; };
  o.GiaiPhong = [cfgDir, id] { (void)safegate::EverXoa(cfgDir, id); };
  auto r = safegate::QuyetSafe(o);
  if (!r.ok()) return Err(r.error().msg);
  if (!r->Safe) return {};
  // Approvals only exist for an account with a safe-mode password.
  auto daDat = hooks_.otpDaDat();
  if (!daDat.ok() || !*daDat) return {};
  auto a = hooks_.appAPI("GET", "/api/app/safemod/approvals?conv=" + id, std::nullopt);
  if (a.err || a.status != 200) return {};
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (!j.is_object()) return {};
  auto it = j.find("approved");
  if (it == j.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty()) ||
      (it->is_object() && it->empty()))
    return {};
  const std::string blob = it->is_string() ? it->get<std::string>() : it->dump();
  const auto now = std::chrono::system_clock::now();
  auto st = safegate::KiemBanState(tt.blob, keys, "", id, now);
  if (!st.ok()) return {};
  (void)safegate::LuuBanDuyet(cfgDir, id, st->user_id, keys, now, blob);
  return {};
}

void Safemode::safeSauThayDoi(const std::string&, int64_t conv) {
  if (conv > 0) (void)safeLamTuoi(conv);
}

void Safemode::safeLamTuoiTatCaDangChay() {
  for (const auto& k : hooks_.dangChay()) {
    if (int64_t id = soDuong(k)) (void)safeLamTuoi(id);
  }
}

void Safemode::safeDongBoSoHash(const std::string& conv) {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return;
  for (const auto& h : safegate::DocSoHashLocal(*cfg, conv)) {
    nlohmann::json b{{"conv", conv}, {"rel", h.Rel}, {"sha256", h.SHA}};  // keys sorted
    (void)hooks_.appAPI("POST", "/api/app/safemod/hashes", b.dump());
  }
  auto a = hooks_.appAPI("GET", "/api/app/safemod/hashes?conv=" + conv, std::nullopt);
  if (a.err || a.status != 200) return;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (!j.is_object()) return;
  auto it = j.find("hashes");
  if (it == j.end() || !it->is_array()) return;
  std::vector<std::string> lines;
  for (const auto& e : *it) {
    if (!e.is_string()) return;
    lines.push_back(e.get<std::string>());
  }
  (void)safegate::GhiSoHashCloud(*cfg, conv, lines);
}

void Safemode::safeMotVongLamTuoi() {
  std::lock_guard l(vongMu_);
  for (const auto& k : hooks_.dangChay()) {
    const int64_t id = soDuong(k);
    if (!id) continue;
    if (hooks_.kiemRao(k, false).second) continue;
    if (safeLamTuoi(id).ok()) safeDongBoSoHash(k);
  }
}

void Safemode::safeVongLamTuoi() {
  // A ticker with at most one pending tick: a pass that outlasts the period
  // is followed by one pass at once, never by a backlog.
  tasks_.Go("safe/lam-tuoi", [this](std::stop_token st) {
    auto next = std::chrono::steady_clock::now() + kChuKyLamTuoi;
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      if (now < next && !tasks_.Sleep(st, std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
      if (st.stop_requested()) return;
      safeMotVongLamTuoi();
      next += kChuKyLamTuoi;
      if (next < std::chrono::steady_clock::now()) next = std::chrono::steady_clock::now();
    }
  });
}

void Safemode::sauRunXong(const std::string& conv) { (void)hooks_.kiemRao(conv, true); }

void Safemode::MoSockAnToan() {
  auto cfg = hooks_.configDir();
  if (!cfg.ok()) return;
  auto h = hooks_.ngheSock(*cfg);
  if (!h.ok()) {
    logx::Printf("[safemod] không mở được socket conv: {} — chế độ an toàn sẽ DENY mọi lệnh safemod", h.error().msg);
    return;
  }
  sock_ = *h;
}

void Safemode::khiSockBiDoi() {
  int n = SafeDungTatCa("socket của host bị can thiệp");
  if (n > 0) logx::Printf("safe: socket của host bị can thiệp — đã dừng {} phiên an toàn", n);
}

}  // namespace juv::server
