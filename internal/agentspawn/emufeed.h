// The in-process emulator's own feed. The output pipeline hands it every
// flushed batch and never waits; a task of its own writes the bytes into the
// emulator at the emulator's speed, so the pseudo terminal is drained and the
// viewers served at the stream's speed whatever the emulator costs.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agentspawn/screen.h"

namespace juv::agentspawn {

class EmuFeed {
 public:
  // Bytes waiting past this are more than the emulator can catch up on in
  // time: it skips to the newest kGiuKhiTre of them and replays those on a
  // fresh screen (what a viewer replaying the output ring would show).
  static constexpr size_t kGiuKhiTre = 1 << 20;
  // The hard cap on what waits, for an emulator that is not moving at all:
  // past it the oldest bytes are dropped at once.
  static constexpr size_t kHangToiDa = 4 << 20;
  // Records are joined while the last one holds less than this.
  static constexpr size_t kGopToiDa = 128 << 10;
  // The emulator reads once the stream has been quiet this long, or at once
  // when a reader waits on it or the program asks a question: while output
  // floods, it only skips, so it costs little more than a scan.
  static constexpr std::chrono::milliseconds kChoYen{10};

  // answer writes the emulator's answers to terminal queries to the program.
  EmuFeed(std::shared_ptr<EmuScreen> emu, std::function<void(std::string)> answer);

  // Never waits on the emulator. Once the task has ended, the bytes are
  // written into the emulator by the caller.
  void Put(std::string_view bytes);
  // Applied in order with the bytes (by the caller, as above).
  void Resize(int cols, int rows);
  // Waits until everything put before the call has reached the emulator;
  // false when max passed first.
  bool Sync(std::chrono::milliseconds max);
  // The task feeds what is left, then ends.
  void Close();
  bool WaitDone(std::chrono::milliseconds max);
  // The task's body.
  void Run();

  uint64_t Skipped();  // bytes the emulator skipped to catch up
  size_t Waiting();    // bytes waiting now

 private:
  struct Record {
    std::string b;
    std::optional<std::pair<int, int>> co;
  };

  std::shared_ptr<EmuScreen> emu_;
  std::function<void(std::string)> answer_;
  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Record> q_;
  size_t bytes_ = 0;  // data bytes in q_
  uint64_t put_ = 0;  // units put (bytes, and one per size change)
  uint64_t fed_ = 0;  // units the task is through with
  uint64_t skipped_ = 0;
  uint64_t want_ = 0;   // a reader waits until fed_ reaches this
  bool asks_ = false;   // the waiting bytes may hold a query
  bool fresh_ = false;  // bytes were skipped: the next write starts afresh
  std::chrono::steady_clock::time_point lastPut_{};
  bool dropped_ = false;  // the hard cap dropped bytes: start afresh
  bool closed_ = false;
  bool ended_ = false;
  std::string queryTail_;  // the task's own
};

}  // namespace juv::agentspawn
