// Calls in flight through the proxy, and the changes held back until none
// is: a restart cuts every streaming call, so key-block rewrites and
// restarts wait for an idle proxy (at most 900 s).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace juv::cpa {

class Bay {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHetHan{660};
  static constexpr std::chrono::milliseconds kNhip{300};
  static constexpr int kHanS = 900;

  // Replaceable parts, set before concurrent use.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Sleeps d (the default wakes early when the host stops).
  std::function<void(std::chrono::milliseconds)> ngu;
  // The restart (the manager's reloadCPA).
  std::function<void()> reload;
  // Rewrites the key block: whether the file changed with a compatible section.
  std::function<bool()> ghiKhoi;
  // Starts the worker as a background task.
  std::function<void(std::function<void()>)> go;
  int hanS = kHanS;

  // Marks one proxy call; the finish function ends the mark once.
  std::function<void()> BatDauYeuCau();
  int soYeuCauBay();
  bool DangApModel();
  // The key block must be rewritten when idle (a key's model changed).
  void apModelKhoaMoi() { yeuCauApKhiRanh(true, false); }
  // A restart now when idle, else once idle.
  void reloadCPAKhiRanh();
  void yeuCauApKhiRanh(bool ghi, bool khoi);
  // The engine lock: block writes, prefix writes and restarts never overlap.
  std::mutex muEngine;
  // Wakes a sleeping worker for good (the host is stopping).
  void dung();

 private:
  void worker();
  void apBayGio(bool ghi, bool khoi);
  void nguMacDinh(std::chrono::milliseconds d);

  std::mutex muBay_;
  uint64_t bayMaSo_ = 0;
  std::map<uint64_t, Clock::time_point> bayDem_;
  std::mutex rl_;
  bool chay_ = false, canGhi_ = false, canKhoi_ = false;
  std::mutex dungMu_;
  std::condition_variable dungCv_;
  bool dung_ = false;
};

}  // namespace juv::cpa
