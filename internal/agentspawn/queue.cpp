#include "internal/agentspawn/queue.h"

namespace juv::agentspawn {

void Signal::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Signal::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

bool Signal::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, timeout, [&] { return closed_; });
}

void Signal::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_; });
}

bool ChunkQueue::Put(manhMau m) {
  std::unique_lock l(mu_);
  notFull_.wait(l, [&] { return closed_ || q_.size() < kCap; });
  if (closed_) return false;
  q_.push_back(std::move(m));
  notEmpty_.notify_one();
  return true;
}

ChunkQueue::Pop ChunkQueue::Take(manhMau& out, std::optional<Clock::time_point> deadline) {
  std::unique_lock l(mu_);
  auto ready = [&] { return closed_ || !q_.empty(); };
  if (deadline) {
    if (!notEmpty_.wait_until(l, *deadline, ready)) return Pop::kTimeout;
  } else {
    notEmpty_.wait(l, ready);
  }
  // Records put before the close are still handed out.
  if (q_.empty()) return Pop::kClosed;
  out = std::move(q_.front());
  q_.pop_front();
  notFull_.notify_one();
  return Pop::kItem;
}

void ChunkQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  notEmpty_.notify_all();
  notFull_.notify_all();
}

ViewerQueue::Pop ViewerQueue::Next(OutChunk& out, std::chrono::milliseconds timeout) {
  std::function<void()> catchUp;
  {
    std::lock_guard l(mu_);
    if (q_.empty() && behind_ && !closed_) catchUp = catchUp_;
  }
  // Without the queue lock: the catch-up takes the session lock first.
  if (catchUp) catchUp();
  std::unique_lock l(mu_);
  if (!cv_.wait_for(l, timeout, [&] { return closed_ || !q_.empty(); })) return Pop::kTimeout;
  if (q_.empty()) return Pop::kClosed;
  out = std::move(q_.front());
  q_.pop_front();
  return Pop::kChunk;
}

bool ViewerQueue::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

size_t ViewerQueue::Size() {
  std::lock_guard l(mu_);
  return q_.size();
}

ViewerQueue::PutResult ViewerQueue::Put(const std::shared_ptr<const std::string>& chunk,
                                        const std::function<std::shared_ptr<const std::string>()>& image,
                                        Clock::time_point now) {
  PutResult r;
  std::lock_guard l(mu_);
  if (closed_) return r;
  if (behind_) {
    if (q_.size() < kCap) {
      // The image is taken after this chunk was stored, so it covers it.
      q_.push_back({image(), true});
      behind_ = false;
      r.queued = true;
    } else if (now - behindSince_ >= kBehindLimit) {
      r.dropped = q_.size() + 1;
      q_.clear();
      q_.push_back({image(), true});
      behind_ = false;
      r.queued = true;
    } else {
      r.dropped = 1;
    }
  } else if (q_.size() < kCap) {
    q_.push_back({chunk, false});
    r.queued = true;
  } else {
    behind_ = true;
    behindSince_ = now;
    r.dropped = 1;
  }
  if (r.queued) {
    handOverLocked();
    cv_.notify_one();
  }
  return r;
}

bool ViewerQueue::CatchUp(const std::function<std::shared_ptr<const std::string>()>& image) {
  std::lock_guard l(mu_);
  if (closed_ || !behind_ || q_.size() >= kCap) return false;
  q_.push_back({image(), true});
  behind_ = false;
  handOverLocked();
  cv_.notify_one();
  return true;
}

void ViewerQueue::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ViewerQueue::SetSink(std::function<bool(const OutChunk&)> send) {
  std::lock_guard l(mu_);
  sink_ = std::move(send);
  handOverLocked();
}

void ViewerQueue::handOverLocked() {
  if (!sink_ || sending_ || failed_ || q_.empty()) return;
  OutChunk next = std::move(q_.front());
  q_.pop_front();
  sending_ = true;
  if (!sink_(next)) {
    sending_ = false;
    failed_ = true;
    cv_.notify_all();
  }
}

void ViewerQueue::Sent(bool ok) {
  std::lock_guard l(mu_);
  sending_ = false;
  if (!ok) failed_ = true;
  handOverLocked();
  cv_.notify_all();
}

ViewerQueue::Pop ViewerQueue::Wait(std::chrono::milliseconds timeout) {
  std::function<void()> catchUp;
  {
    std::lock_guard l(mu_);
    if (q_.empty() && !sending_ && behind_ && !closed_ && !failed_) catchUp = catchUp_;
  }
  if (catchUp) catchUp();  // without the queue lock, as in Next
  std::unique_lock l(mu_);
  auto done = [&] { return failed_ || (closed_ && q_.empty() && !sending_); };
  if (!cv_.wait_for(l, timeout, done)) return Pop::kTimeout;
  return failed_ ? Pop::kFailed : Pop::kClosed;
}

void ViewerQueue::SetCatchUp(std::function<void()> fn) {
  std::lock_guard l(mu_);
  catchUp_ = std::move(fn);
}

}  // namespace juv::agentspawn
