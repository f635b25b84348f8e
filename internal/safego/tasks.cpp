#include "internal/safego/tasks.h"

#include "internal/safego/safego.h"

namespace juv::safego {

namespace {

class Steady final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk,
               std::stop_token st, std::chrono::milliseconds d,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lk, st, d, pred);
  }
};

}  // namespace

Clock& SystemClock() {
  static Steady clock;  // stateless
  return clock;
}

TaskGroup::TaskGroup(Clock& clock) : clock_(clock) {}

TaskGroup::~TaskGroup() { Stop(); }

void TaskGroup::ReapLocked(std::vector<std::jthread>& out) {
  for (uint64_t id : done_) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    out.push_back(std::move(it->second));
    tasks_.erase(it);
  }
  done_.clear();
}

bool TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  std::vector<std::jthread> finished;  // joined after the lock is released
  std::lock_guard lk(mu_);
  if (stopping_) return false;
  ReapLocked(finished);
  const uint64_t id = next_++;
  std::stop_token st = src_.get_token();
  tasks_.emplace(id, std::jthread([this, id, st, name = std::move(name), fn = std::move(fn)] {
                   Run(name, [&] { fn(st); });
                   std::lock_guard done(mu_);
                   // Stop may have taken the thread already; it joins it then.
                   if (tasks_.count(id) != 0) done_.push_back(id);
                 }));
  return true;
}

bool TaskGroup::Go(std::string name, std::function<void()> fn) {
  return Go(std::move(name), [fn = std::move(fn)](std::stop_token) { fn(); });
}

bool TaskGroup::After(std::string name, std::chrono::milliseconds d, std::function<void()> fn) {
  return Go(std::move(name), [this, d, fn = std::move(fn)](std::stop_token st) {
    if (Sleep(st, d)) fn();
  });
}

bool TaskGroup::Sleep(std::stop_token st, std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  clock_.WaitFor(cv_, lk, st, d, [this] { return stopping_; });
  return !stopping_ && !st.stop_requested();
}

void TaskGroup::Stop() {
  std::lock_guard serial(stopMu_);
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    src_.request_stop();
    cv_.notify_all();
    all.swap(tasks_);
    done_.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto it = all.begin(); it != all.end(); ++it) {
    if (it->second.get_id() == self) {
      std::lock_guard lk(mu_);
      tasks_.emplace(it->first, std::move(it->second));
      continue;
    }
    if (it->second.joinable()) it->second.join();
  }
}

std::stop_token TaskGroup::Token() const { return src_.get_token(); }

Clock& TaskGroup::clock() { return clock_; }

bool TaskGroup::Stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(mu_);
  return tasks_.size() - done_.size();
}

size_t TaskGroup::Held() const {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

}  // namespace juv::safego
