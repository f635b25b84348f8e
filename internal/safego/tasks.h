// The host's background work: one group owns every task thread, hands each the
// group's stop token, and joins them all at stop. Waits go through a Clock so
// tests drive time by hand (manual_clock.h).
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace juv::safego {

// Time source of background work; tests inject a manual one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Waits on cv (with lk held) until pred(), stop requested on st, or d elapsed on this clock.
  // Returns pred().
  virtual bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                       std::chrono::milliseconds d, const std::function<bool()>& pred) = 0;
};
// The steady clock of the machine.
Clock& SystemClock();

// Owns the host's background tasks: each runs on a std::jthread under the guard
// (named, crash logged like Run), gets the group's stop token, and is joined by
// Stop() or the destructor. Finished tasks are reaped, so a long-running host
// does not accumulate threads.
class TaskGroup {
 public:
  explicit TaskGroup(Clock& clock = SystemClock());
  ~TaskGroup();  // Stop()
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of the group. After Stop() has begun, returns false
  // and does not run fn.
  bool Go(std::string name, std::function<void(std::stop_token)> fn);
  bool Go(std::string name, std::function<void()> fn);
  // Runs fn once after d unless the group stops first.
  bool After(std::string name, std::chrono::milliseconds d, std::function<void()> fn);
  // Sleeps d on the group's clock; false when stop was requested first (on st or
  // on the group; returns at once on stop).
  bool Sleep(std::stop_token st, std::chrono::milliseconds d);
  // Requests stop on every task, wakes every Sleep/After, joins them all.
  // Idempotent; a second caller waits for the first to finish. Called from a
  // task of the group, it joins every other task and leaves its own thread to
  // the destructor (which, run by that task, lets the thread end by itself:
  // an object owning a group may die with its last reference in a task).
  void Stop();
  std::stop_token Token() const;
  Clock& clock();
  bool Stopping() const;
  size_t Running() const;  // tasks not yet finished (tests)
  size_t Held() const;     // threads not yet joined, finished or not (tests)

 private:
  // What a task thread touches when it ends; it outlives the group if the
  // group is destroyed by one of its own tasks.
  struct Book {
    std::mutex mu;
    std::map<uint64_t, std::jthread> tasks;
    std::vector<uint64_t> done;  // finished, not yet joined
  };
  void ReapLocked(std::vector<std::jthread>& out);

  Clock& clock_;
  std::stop_source src_;
  std::shared_ptr<Book> book_ = std::make_shared<Book>();
  std::condition_variable_any cv_;  // Sleep waits here under book_->mu; Stop wakes it
  bool stopping_ = false;           // under book_->mu
  uint64_t next_ = 0;
  std::mutex stopMu_;  // one Stop at a time
};

}  // namespace juv::safego
