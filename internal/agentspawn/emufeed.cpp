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
  waiting_ += bytes.size();
  put_ += bytes.size();
  if (waiting_ > kHangToiDa) {
    // Moved, not copied: this runs under the session's lock.
    while (q_.size() > 1 && waiting_ > kGiuLai) {
      Record& r = q_.front();
      if (!r.co) {
        waiting_ -= r.b.size();
        skipBytes_ += r.b.size();
        skipped_ += r.b.size();
        fresh_ = true;
      }
      skip_.push_back(std::move(r));
      q_.pop_front();
    }
  }
  work_.notify_one();
}

bool EmuFeed::WaitRoom(std::chrono::milliseconds max) {
  std::unique_lock l(mu_);
  return done_.wait_for(l, max, [&] { return skipBytes_ <= kBoToiDa || ended_ || closed_; });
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
  ++syncs_;
  work_.notify_one();
  const bool ok = done_.wait_for(l, max, [&] { return fed_ >= want || ended_; });
  --syncs_;
  return ok;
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
  return waiting_ + skipBytes_ + inTask_;
}

uint64_t EmuFeed::Skipped() {
  std::lock_guard l(mu_);
  return skipped_;
}

void EmuFeed::Run() {
  // Also after a caught crash: later bytes are then written by whoever puts them.
  struct Ended {
    EmuFeed* f;
    ~Ended() {
      std::lock_guard l(f->mu_);
      f->ended_ = true;
      f->q_.clear();
      f->skip_.clear();
      f->waiting_ = f->skipBytes_ = f->inTask_ = 0;
      f->done_.notify_all();
    }
  } ended{this};
  std::deque<Record> skipped, batch;
  // Once skipping, the flood is only read for modes and queries until it
  // pauses or a reader waits: drawing what would be skipped again costs a
  // core per flooding session.
  bool behind = false;
  bool fresh = false;
  for (;;) {
    uint64_t units = 0;
    {
      std::unique_lock l(mu_);
      if (behind) {
        const uint64_t seen = put_;
        work_.wait_for(l, kLutNghi, [&] { return syncs_ > 0 || closed_; });
        if (put_ == seen || syncs_ > 0 || closed_) behind = false;
      }
      work_.wait(l, [&] { return !q_.empty() || !skip_.empty() || closed_ || (fresh && !behind); });
      if (q_.empty() && skip_.empty() && !fresh) {
        ended_ = true;
        done_.notify_all();
        return;
      }
      skipped.swap(skip_);
      if (fresh_) behind = true;
      fresh = fresh || fresh_;
      fresh_ = false;
      for (const auto& r : skipped) units += r.co ? 1 : r.b.size();
      inTask_ = skipBytes_;
      skipBytes_ = 0;
      // A step's worth from the front, so skipping can start again soon.
      size_t taken = 0;
      while (!behind && !q_.empty() && taken < kBuoc) {
        const size_t n = q_.front().co ? 0 : q_.front().b.size();
        units += q_.front().co ? 1 : n;
        taken += n;
        batch.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      waiting_ -= taken;
      inTask_ += taken;
    }
    std::string answers;
    // Skipped bytes are not drawn, but their mode switches hold and their
    // queries are answered (from where the cursor is now): a program that
    // asked waits for its answer.
    for (auto& r : skipped) {
      if (r.co) {
        emu_->Resize(r.co->first, r.co->second);
        continue;
      }
      emu_->Track(r.b);
      auto [cx, cy] = emu_->Cursor();
      answers += gotmux::AnswerQueries(r.b, queryTail_, cy, cx);
    }
    skipped.clear();
    if (fresh && !behind) {
      emu_->Reset();
      fresh = false;
    }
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
      inTask_ = 0;
    }
    done_.notify_all();
  }
}

}  // namespace juv::agentspawn
