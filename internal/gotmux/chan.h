// Small thread primitives the screens hand to their readers: a bounded
// queue that can be closed, and a one-shot signal.
#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>

namespace juv::gotmux {

// A bounded queue. Closing wakes every waiter; items already queued can
// still be taken after it.
template <class T>
class Chan {
 public:
  explicit Chan(size_t cap) : cap_(cap == 0 ? 1 : cap) {}

  // Puts without waiting; false when full or closed.
  bool TryPut(T v) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }
  // Waits for room; false when stopped or closed first.
  bool Put(T v, std::stop_token stop) {
    std::unique_lock lk(mu_);
    if (!cv_.wait(lk, stop, [&] { return closed_ || q_.size() < cap_; })) return false;
    if (closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }
  std::optional<T> TryTake() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }
  // Waits for an item; nullopt once the queue is closed and empty.
  std::optional<T> Take() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    return PopLocked(lk);
  }
  // As Take, giving up after d (nullopt).
  template <class Rep, class Per>
  std::optional<T> TakeFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return closed_ || !q_.empty(); });
    return PopLocked(lk);
  }
  // As Take, giving up at the deadline or when stop is requested.
  template <class C, class D>
  std::optional<T> TakeUntil(std::chrono::time_point<C, D> deadline, std::stop_token stop) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, stop, deadline, [&] { return closed_ || !q_.empty(); });
    return PopLocked(lk);
  }
  // Waits until an item is queued, the queue is closed, extra() holds or
  // stop is requested; takes nothing. extra is checked under the queue's
  // lock: whoever makes it true must call Poke afterwards.
  void WaitReady(std::stop_token stop, const std::function<bool()>& extra) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, stop, [&] { return closed_ || !q_.empty() || (extra && extra()); });
  }
  void Poke() {
    { std::lock_guard lk(mu_); }
    cv_.notify_all();
  }
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lk) {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// A signal that fires once and stays fired.
class Signal {
 public:
  // True for the call that fired it.
  bool Fire() {
    {
      std::lock_guard lk(mu_);
      if (fired_) return false;
      fired_ = true;
    }
    cv_.notify_all();
    return true;
  }
  bool Fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  // False when stop was requested before the signal fired.
  bool Wait(std::stop_token stop = {}) {
    std::unique_lock lk(mu_);
    return cv_.wait(lk, stop, [&] { return fired_; });
  }
  template <class Rep, class Per>
  bool WaitFor(std::chrono::duration<Rep, Per> d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

}  // namespace juv::gotmux
