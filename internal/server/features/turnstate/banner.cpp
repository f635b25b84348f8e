// The start-banner hold: OpenCode and the persona agents paint a banner for a
// few seconds after they start, which the output-silence rule would read as
// work. A fresh conversation of theirs is held idle for up to 5 s unless its
// output keeps changing for 2 s in a row.
#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/server/features/turnstate/turnstate.h"

namespace juv::server {

namespace {

constexpr auto kBannerGiuToiDa = std::chrono::seconds(5);
// Changes further apart than this start a new run.
constexpr auto kBannerKhoangNgat = std::chrono::milliseconds(1200);
constexpr auto kBannerChuoiNha = std::chrono::seconds(2);

}  // namespace

bool bannerAgent(const std::string& agentID) {
  const std::string a = ToLower(TrimSpace(agentID));
  return a == "opencode" || a == "keppo-mini" || a == "keppo-medium";
}

BannerBuocKQ bannerBuoc(BannerTT& r, BannerTT::TP now, bool changed) {
  if (!r.giu) return {};
  if (now - r.dau > kBannerGiuToiDa) {
    r.giu = false;
    return {};
  }
  if (changed) {
    if (!r.nhichCuoi || now - *r.nhichCuoi > kBannerKhoangNgat) r.chuoiTu = now;
    r.nhichCuoi = now;
    if (now - r.chuoiTu >= kBannerChuoiNha) {
      r.giu = false;
      return {.holding = false, .released = true};
    }
  }
  return {.holding = true, .released = false};
}

void Turnstate::bannerKhoiTao(int64_t conv) {
  // The pty.sync builder calls this while it builds its own event: no second one.
  const uint64_t gen = theHe(conv);
  if (!probe_->outBytes(std::to_string(conv))) return;
  bannerBatDau(conv, gen);
}

bool Turnstate::bannerBatDau(int64_t conv, uint64_t gen) {
  {
    std::lock_guard l(mu_);
    if (idle_.count(conv)) return false;
  }
  {
    std::lock_guard b(bannerMu_);
    if (bannerMap_.count(conv)) return false;
    // A close since the caller saw the session running: no record for it.
    if (theHe(conv) != gen) return false;
    BannerTT r;
    r.dau = timing_.clock->Now();
    bannerMap_.emplace(conv, r);
  }
  // One attempt per record: a failed lookup is not retried.
  if (!hookGotmux(conv)) return false;
  auto agent = probe_->agentOf(conv);
  if (!agent || !bannerAgent(*agent)) return false;
  {
    std::lock_guard b(bannerMu_);
    auto it = bannerMap_.find(conv);
    if (it == bannerMap_.end()) return false;
    it->second.giu = true;
  }
  {
    std::lock_guard l(mu_);
    if (gen_[conv] != gen || idle_.count(conv)) return false;
    idle_[conv] = true;
    idleDaGhi();
  }
  manLog(conv, fmt::format("banner ⇒ idle=true (giữ {}s)", kBannerGiuToiDa.count()));
  return true;
}

bool Turnstate::bannerNhip(int64_t conv, bool changed) { return bannerNhipLuc(conv, changed, timing_.clock->Now()); }

bool Turnstate::bannerNhipLuc(int64_t conv, bool changed, std::chrono::steady_clock::time_point now) {
  BannerBuocKQ kq;
  {
    std::lock_guard b(bannerMu_);
    auto it = bannerMap_.find(conv);
    if (it == bannerMap_.end()) return false;
    kq = bannerBuoc(it->second, now, changed);
  }
  if (kq.released) {
    manLog(conv, fmt::format("banner NHẢ (byte bền ≥{}s) ⇒ idle=false", kBannerChuoiNha.count()));
    qaDatNgung(conv, false);
  }
  return kq.holding;
}

void Turnstate::bannerQuen(int64_t conv) {
  std::lock_guard b(bannerMu_);
  if (auto it = bannerMap_.find(conv); it != bannerMap_.end()) it->second.giu = false;
}

void Turnstate::bannerXoa(int64_t conv) {
  std::lock_guard b(bannerMu_);
  bannerMap_.erase(conv);
}

}  // namespace juv::server
