#include "internal/agentspawn/emufeed.h"

#include "internal/gotmux/queries.h"

namespace juv::agentspawn {

namespace {

// A fresh screen starts best at a line start: a cut inside an escape
// sequence or a character would draw garbage on its first line.
size_t CatTaiDongMoi(std::string_view b, size_t cut) {
  constexpr size_t kTimToiDa = 4096;
  size_t nl = b.find('\n', cut);
  return nl != std::string_view::npos && nl - cut < kTimToiDa ? nl + 1 : cut;
}

// Whether bytes may ask the terminal something the program waits on (the
// queries the session answers), or end in what may begin one.
bool CoTheHoi(std::string_view b) {
  constexpr std::string_view kHoi[] = {"[6n", "[5n", "[c", "[0c", "[?1004h"};
  for (size_t i = b.find('\x1b'); i != std::string_view::npos; i = b.find('\x1b', i + 1)) {
    const std::string_view rest = b.substr(i + 1);
    for (auto q : kHoi) {
      if (rest.substr(0, q.size()) == q) return true;
      if (rest.size() < q.size() && q.substr(0, rest.size()) == rest) return true;
    }
  }
  return false;
}

}  // namespace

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
  lastPut_ = std::chrono::steady_clock::now();
  if (!asks_ && CoTheHoi(bytes)) asks_ = true;
  // Far past what the emulator could still use: forget the oldest now, so
  // the wait stays bounded even while the emulator does not move.
  // The last size change among them still applies.
  std::optional<std::pair<int, int>> co;
  while (bytes_ > kHangToiDa && q_.size() > 1) {
    Record& r = q_.front();
    if (r.co) {
      if (co) fed_ += 1;
      co = r.co;
    } else {
      bytes_ -= r.b.size();
      fed_ += r.b.size();
      skipped_ += r.b.size();
      dropped_ = true;
    }
    q_.pop_front();
  }
  if (co) q_.push_front(Record{{}, co});
  work_.notify_one();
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
  want_ = std::max(want_, want);
  work_.notify_one();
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

uint64_t EmuFeed::Skipped() {
  std::lock_guard l(mu_);
  return skipped_;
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
  for (;;) {
    Record r;
    std::string skip;  // bytes passed over on the way to the newest ones
    std::optional<std::pair<int, int>> skipCo;
    bool fresh = false;
    bool write = false;
    uint64_t units = 0;
    {
      std::unique_lock l(mu_);
      for (;;) {
        if (q_.empty()) {
          if (closed_) {
            ended_ = true;
            done_.notify_all();
            return;
          }
          work_.wait(l);
          continue;
        }
        write = closed_ || want_ > fed_ || asks_ || dropped_;
        if (write || bytes_ > kGiuKhiTre) break;
        const auto due = lastPut_ + kChoYen;
        if (std::chrono::steady_clock::now() >= due) {
          write = true;
          break;
        }
        work_.wait_until(l, due);
      }
      fresh_ = fresh_ || dropped_;
      dropped_ = false;
      if (bytes_ > kGiuKhiTre) {
        // Too far behind to catch up: keep only the newest bytes.
        fresh_ = true;
        while (!q_.empty() && bytes_ > kGiuKhiTre) {
          Record& f = q_.front();
          if (f.co) {
            skipCo = f.co;
            units += 1;
            q_.pop_front();
            continue;
          }
          const size_t over = bytes_ - kGiuKhiTre;
          if (f.b.size() <= over) {
            bytes_ -= f.b.size();
            units += f.b.size();
            skip += f.b;
            q_.pop_front();
            continue;
          }
          const size_t cut = CatTaiDongMoi(f.b, over);
          skip.append(f.b, 0, cut);
          f.b.erase(0, cut);
          bytes_ -= cut;
          units += cut;
          break;
        }
        skipped_ += skip.size();
      }
      if (write && !q_.empty()) {
        fresh = fresh_;
        fresh_ = false;
        r = std::move(q_.front());
        q_.pop_front();
        if (r.co) {
          units += 1;
        } else {
          bytes_ -= r.b.size();
          units += r.b.size();
        }
        if (q_.empty()) asks_ = false;
      }
    }
    std::string answers;
    if (!skip.empty()) {
      // What was passed over still switches modes and still asks questions
      // a program may be waiting on.
      emu_->Track(skip);
      auto [cx, cy] = emu_->Cursor();
      answers += gotmux::AnswerQueries(skip, queryTail_, cy, cx);
    }
    if (skipCo) emu_->Resize(skipCo->first, skipCo->second);
    if (fresh) emu_->Reset();
    if (r.co) {
      emu_->Resize(r.co->first, r.co->second);
    } else if (!r.b.empty()) {
      emu_->Write(r.b);
      auto [cx, cy] = emu_->Cursor();
      answers += gotmux::AnswerQueries(r.b, queryTail_, cy, cx);
    }
    if (!answers.empty() && answer_) answer_(std::move(answers));
    {
      std::lock_guard l(mu_);
      fed_ += units;
    }
    done_.notify_all();
  }
}

}  // namespace juv::agentspawn
