// A clock that moves only when a test advances it (test use only).
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "internal/safego/tasks.h"

namespace juv::safego {

class ManualClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now_.load()));
  }

  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
               std::chrono::milliseconds d, const std::function<bool()>& pred) override {
    const auto deadline = Now() + d;
    // Registration happens without lk: Advance takes the clock's lock and then
    // the waiter's, never the other way round.
    Waiter w{&cv, lk.mutex()};
    lk.unlock();
    {
      std::lock_guard g(mu_);
      waiters_.push_back(&w);
      changed_.notify_all();
    }
    lk.lock();
    cv.wait(lk, st, [&] { return pred() || Now() >= deadline; });
    lk.unlock();
    {
      std::lock_guard g(mu_);
      waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
      changed_.notify_all();
    }
    lk.lock();
    return pred();
  }

  // Moves time on and wakes every waiter to look at it. Call without holding
  // any waiter's lock.
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    now_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    for (Waiter* w : waiters_) {
      std::lock_guard wl(*w->mu);
      w->cv->notify_all();
    }
  }

  // Blocks until at least n threads wait on this clock (false after limit of
  // real time), so a test advances only once its sleepers are asleep.
  bool AwaitWaiters(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock g(mu_);
    return changed_.wait_for(g, limit, [&] { return waiters_.size() >= n; });
  }

  size_t Waiters() const {
    std::lock_guard g(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    std::mutex* mu;
  };
  std::atomic<long long> now_{0};
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Waiter*> waiters_;
};

}  // namespace juv::safego
