#include "pkg/cpa/bay.h"

#include <atomic>
#include <memory>

namespace juv::cpa {

std::function<void()> Bay::BatDauYeuCau() {
  uint64_t so;
  {
    std::lock_guard lk(muBay_);
    so = ++bayMaSo_;
    bayDem_[so] = now();
  }
  // A flag rather than a once_flag: ending a call then costs no wake-up.
  auto xong = std::make_shared<std::atomic<bool>>(false);
  return [this, so, xong] {
    if (xong->exchange(true)) return;
    std::lock_guard lk(muBay_);
    bayDem_.erase(so);
  };
}

int Bay::soYeuCauBay() {
  std::lock_guard lk(muBay_);
  auto t = now();
  for (auto it = bayDem_.begin(); it != bayDem_.end();) {
    if (t - it->second > kHetHan)
      it = bayDem_.erase(it);
    else
      ++it;
  }
  return static_cast<int>(bayDem_.size());
}

bool Bay::DangApModel() {
  std::lock_guard lk(rl_);
  return chay_;
}

void Bay::reloadCPAKhiRanh() {
  if (soYeuCauBay() > 0) {
    yeuCauApKhiRanh(false, true);
    return;
  }
  std::lock_guard lk(muEngine);
  if (reload) reload();
}

void Bay::yeuCauApKhiRanh(bool ghi, bool khoi) {
  {
    std::lock_guard lk(rl_);
    if (ghi) canGhi_ = true;
    if (khoi) canKhoi_ = true;
    if (chay_) return;
    chay_ = true;
  }
  if (go)
    go([this] { worker(); });
  else
    worker();
}

void Bay::nguMacDinh(std::chrono::milliseconds d) {
  std::unique_lock lk(dungMu_);
  dungCv_.wait_for(lk, d, [&] { return dung_; });
}

void Bay::dung() {
  std::lock_guard lk(dungMu_);
  dung_ = true;
  dungCv_.notify_all();
}

void Bay::worker() {
  const auto deadline = now() + std::chrono::seconds(hanS);
  for (;;) {
    while (soYeuCauBay() > 0 && now() < deadline) {
      {
        std::lock_guard lk(dungMu_);
        if (dung_) break;
      }
      if (ngu)
        ngu(kNhip);
      else
        nguMacDinh(kNhip);
    }
    bool ghi, khoi;
    {
      std::lock_guard lk(rl_);
      ghi = canGhi_;
      khoi = canKhoi_;
      canGhi_ = canKhoi_ = false;
    }
    if (ghi || khoi) apBayGio(ghi, khoi);
    std::lock_guard lk(rl_);
    if (!canGhi_ && !canKhoi_) {
      chay_ = false;
      return;
    }
  }
}

void Bay::apBayGio(bool ghi, bool khoi) {
  std::lock_guard lk(muEngine);
  if (ghi && ghiKhoi && ghiKhoi()) khoi = true;
  if (khoi && reload) reload();
}

}  // namespace juv::cpa
