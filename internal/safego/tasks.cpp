#include "internal/safego/tasks.h"

#include "internal/safego/safego.h"

namespace juv::safego {

namespace {

class Steady final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitFor(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
               std::chrono::milliseconds d, const std::function<bool()>& pred) override {
    return cv.wait_for(lk, st, d, pred);
  }
};

}  // namespace

Clock& SystemClock() {
  static Steady clock;  // stateless
  return clock;
}

TaskGroup::TaskGroup(Clock& clock) : clock_(clock) {}

TaskGroup::~TaskGroup() {
  Stop();
  std::map<uint64_t, std::jthread> rest;
  {
    std::lock_guard lk(book_->mu);
    rest.swap(book_->tasks);
  }
  // Only the task running this destructor can be left; it ends on its own.
  for (auto& [id, t] : rest) {
    if (t.get_id() == std::this_thread::get_id()) t.detach();
  }
}

void TaskGroup::ReapLocked(std::vector<std::jthread>& out) {
  for (uint64_t id : book_->done) {
    auto it = book_->tasks.find(id);
    if (it == book_->tasks.end()) continue;
    out.push_back(std::move(it->second));
    book_->tasks.erase(it);
  }
  book_->done.clear();
}

bool TaskGroup::Go(std::string name, std::function<void(std::stop_token)> fn) {
  std::vector<std::jthread> finished;  // joined after the lock is released
  std::lock_guard lk(book_->mu);
  if (stopping_) return false;
  ReapLocked(finished);
  const uint64_t id = next_++;
  std::stop_token st = src_.get_token();
  book_->tasks.emplace(id, std::jthread([book = book_, id, st, name = std::move(name), fn = std::move(fn)] {
                         Run(name, [&] { fn(st); });
                         std::lock_guard done(book->mu);
                         // Stop may have taken the thread already; it joins it then.
                         if (book->tasks.count(id) != 0) book->done.push_back(id);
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
  std::unique_lock lk(book_->mu);
  clock_.WaitFor(cv_, lk, st, d, [this] { return stopping_; });
  return !stopping_ && !st.stop_requested();
}

void TaskGroup::Stop() {
  std::lock_guard serial(stopMu_);
  std::map<uint64_t, std::jthread> all;
  {
    std::lock_guard lk(book_->mu);
    stopping_ = true;
    src_.request_stop();
    cv_.notify_all();
    all.swap(book_->tasks);
    book_->done.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& [id, t] : all) {
    if (t.get_id() == self) {
      std::lock_guard lk(book_->mu);
      book_->tasks.emplace(id, std::move(t));
      continue;
    }
    if (t.joinable()) t.join();
  }
}

std::stop_token TaskGroup::Token() const { return src_.get_token(); }

Clock& TaskGroup::clock() { return clock_; }

bool TaskGroup::Stopping() const {
  std::lock_guard lk(book_->mu);
  return stopping_;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(book_->mu);
  return book_->tasks.size() - book_->done.size();
}

size_t TaskGroup::Held() const {
  std::lock_guard lk(book_->mu);
  return book_->tasks.size();
}

}  // namespace juv::safego
