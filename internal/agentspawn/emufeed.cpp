#include "internal/agentspawn/emufeed.h"

#include "internal/gotmux/queries.h"

namespace juv::agentspawn {

EmuFeed::EmuFeed(std::shared_ptr<EmuScreen> emu, std::function<void(std::string)> answer)
    : emu_(std::move(emu)), answer_(std::move(answer)) {}

void EmuFeed::Put(std::string_view bytes) {
  if (bytes.empty()) return;
  std::unique_lock l(mu_);
  if (ended_) {
    // No task any more (the session's output ended): written here.
    l.unlock();
    emu_->Write(bytes);
    return;
  }
  if (!q_.empty() && !q_.back().co && q_.back().b.size() < kGopToiDa) {
    q_.back().b.append(bytes);
  } else {
    q_.push_back(Record{std::string(bytes), std::nullopt});
  }
  bytes_ += bytes.size();
  put_ += bytes.size();
  work_.notify_one();
}

bool EmuFeed::WaitRoom(std::chrono::milliseconds max) {
  std::unique_lock l(mu_);
  return done_.wait_for(l, max, [&] { return bytes_ <= kHangToiDa || ended_ || closed_; });
}

void EmuFeed::Resize(int cols, int rows) {
  std::unique_lock l(mu_);
  if (ended_) {
    l.unlock();
    emu_->Resize(cols, rows);
    return;
  }
  q_.push_back(Record{{}, std::pair<int, int>{cols, rows}});
  put_ += 1;
  work_.notify_one();
}

bool EmuFeed::Sync(std::chrono::milliseconds max) {
  std::unique_lock l(mu_);
  const uint64_t want = put_;
  if (fed_ >= want || ended_) return true;
  return done_.wait_for(l, max, [&] { return fed_ >= want || ended_; });
}

void EmuFeed::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  work_.notify_all();
}

bool EmuFeed::WaitDone(std::chrono::milliseconds max) {
  std::unique_lock l(mu_);
  return done_.wait_for(l, max, [&] { return ended_; });
}

size_t EmuFeed::Waiting() {
  std::lock_guard l(mu_);
  return bytes_;
}

void EmuFeed::Run() {
  // Also after a caught crash: later bytes are then written by whoever puts them.
  struct Ended {
    EmuFeed* f;
    ~Ended() {
      std::lock_guard l(f->mu_);
      f->ended_ = true;
      f->q_.clear();
      f->bytes_ = 0;
      f->done_.notify_all();
    }
  } ended{this};
  std::deque<Record> batch;
  for (;;) {
    uint64_t units = 0;
    size_t taken = 0;
    {
      std::unique_lock l(mu_);
      work_.wait(l, [&] { return !q_.empty() || closed_; });
      if (q_.empty()) {
        ended_ = true;
        done_.notify_all();
        return;
      }
      // Everything waiting, in one go.
      batch.swap(q_);
      for (const auto& r : batch) units += r.co ? 1 : r.b.size();
      taken = bytes_;
    }
    std::string answers;
    for (auto& r : batch) {
      if (r.co) {
        emu_->Resize(r.co->first, r.co->second);
        continue;
      }
      emu_->Write(r.b);
      auto [cx, cy] = emu_->Cursor();
      answers += gotmux::AnswerQueries(r.b, queryTail_, cy, cx);
    }
    batch.clear();
    if (!answers.empty() && answer_) answer_(std::move(answers));
    {
      std::lock_guard l(mu_);
      fed_ += units;
      bytes_ -= taken;  // what is taken still counts until it is written
    }
    done_.notify_all();
  }
}

}  // namespace juv::agentspawn
