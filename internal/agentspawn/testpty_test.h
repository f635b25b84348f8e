// Test helpers: a scripted terminal, a viewer that collects its chunks, and
// waits with deadlines.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentspawn/manager.h"

namespace juv::agentspawn::testing {

using namespace std::chrono_literals;

inline bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A terminal whose output the test writes and whose input it records.
class FakePty final : public PtySession {
 public:
  void Push(std::string s) {
    std::lock_guard l(mu_);
    out_.push_back(std::move(s));
    cv_.notify_all();
  }
  // The program ends: the rest of its output is read, then the end of stream.
  void End(WaitResult w = std::nullopt) {
    std::lock_guard l(mu_);
    ended_ = true;
    exit_ = std::move(w);
    cv_.notify_all();
  }
  // Output not yet taken by the reader.
  size_t Pending() {
    std::lock_guard l(mu_);
    return out_.size();
  }
  // All output was taken and the reader is back waiting for more: whatever
  // it read before has been handed on.
  bool ReaderIdle() {
    std::lock_guard l(mu_);
    return out_.empty() && readerWaiting_;
  }
  std::vector<std::string> Writes() {
    std::lock_guard l(mu_);
    return writes_;
  }
  std::vector<std::chrono::steady_clock::time_point> WriteTimes() {
    std::lock_guard l(mu_);
    return writeTimes_;
  }
  std::string Input() {
    std::lock_guard l(mu_);
    std::string all;
    for (auto& w : writes_) all += w;
    return all;
  }
  std::vector<std::pair<uint16_t, uint16_t>> Sizes() {
    std::lock_guard l(mu_);
    return sizes_;
  }
  // Runs on every write, outside the lock (may Push).
  std::function<void(const std::string&)> onWrite;

  Status Close() override {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
    return Status::Ok();
  }
  Status Kill() override {
    End(WaitError{"signal: killed", 137});
    return Status::Ok();
  }
  int Pid() override { return 0; }
  Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(mu_);
    readerWaiting_ = true;
    cv_.wait(l, [&] { return closed_ || !out_.empty() || ended_; });
    readerWaiting_ = false;
    if (closed_ || out_.empty()) return size_t{0};
    std::string& front = out_.front();
    size_t k = std::min(n, front.size());
    std::memcpy(buf, front.data(), k);
    front.erase(0, k);
    if (front.empty()) out_.pop_front();
    return k;
  }
  Status SetSize(uint16_t cols, uint16_t rows) override {
    std::lock_guard l(mu_);
    sizes_.push_back({cols, rows});
    return Status::Ok();
  }
  WaitResult Wait() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_; });
    return exit_;
  }
  Result<size_t> Write(std::string_view d) override {
    {
      std::lock_guard l(mu_);
      if (closed_) return Err("đã đóng");
      writes_.emplace_back(d);
      writeTimes_.push_back(std::chrono::steady_clock::now());
    }
    if (onWrite) onWrite(std::string(d));
    return d.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> out_;
  bool ended_ = false, closed_ = false;
  bool readerWaiting_ = false;
  WaitResult exit_;
  std::vector<std::string> writes_;
  std::vector<std::chrono::steady_clock::time_point> writeTimes_;
  std::vector<std::pair<uint16_t, uint16_t>> sizes_;
};

// Collects a viewer's chunks on its own thread until its queue closes.
class Collect {
 public:
  explicit Collect(std::shared_ptr<ViewerQueue> q, bool read = true) : q_(std::move(q)) {
    if (read) Start();
  }
  void Start() {
    t_ = std::thread([this] {
      for (;;) {
        OutChunk c;
        auto r = q_->Next(c, 50ms);
        if (r == ViewerQueue::Pop::kClosed) break;
        if (r == ViewerQueue::Pop::kTimeout) {
          if (stop_) return;
          continue;
        }
        std::lock_guard l(mu_);
        chunks_.push_back(c);
      }
      std::lock_guard l(mu_);
      closed_ = true;
    });
  }
  // A viewer still attached when the test ends stops reading.
  ~Collect() {
    stop_ = true;
    if (t_.joinable()) t_.join();
  }
  bool Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  std::vector<OutChunk> Chunks() {
    std::lock_guard l(mu_);
    return chunks_;
  }
  std::string All() {
    std::string s;
    for (auto& c : Chunks()) s += *c.data;
    return s;
  }
  bool Has(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    return WaitUntil([&] { return All().find(needle) != std::string::npos; }, limit);
  }
  void Join() {
    if (t_.joinable()) t_.join();
  }

 private:
  std::shared_ptr<ViewerQueue> q_;
  std::mutex mu_;
  std::vector<OutChunk> chunks_;
  bool closed_ = false;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

}  // namespace juv::agentspawn::testing
