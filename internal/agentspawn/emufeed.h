// The in-process emulator's own feed. The output pipeline hands it every
// flushed batch after the viewers have it; a task of its own writes the
// bytes into the emulator, all that waits at once in one write, so the
// emulator sees every byte in order (its picture is what a reattaching
// viewer gets) while the pseudo terminal is drained and the viewers served
// at the stream's speed. Only a backlog past kHangToiDa holds the pipeline
// back, until the emulator has caught up under it.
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
  // What may wait for the emulator before the pipeline waits for room.
  static constexpr size_t kHangToiDa = 4 << 20;
  // Records are joined while the last one holds less than this.
  static constexpr size_t kGopToiDa = 128 << 10;

  // answer writes the emulator's answers to terminal queries to the program.
  EmuFeed(std::shared_ptr<EmuScreen> emu, std::function<void(std::string)> answer);

  // Never waits on the emulator (callers hold the session lock). Once the
  // task has ended, the bytes are written into the emulator by the caller.
  void Put(std::string_view bytes);
  // Waits while more than kHangToiDa bytes wait; false when max passed first.
  bool WaitRoom(std::chrono::milliseconds max);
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

  size_t Waiting();  // bytes waiting now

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
  bool closed_ = false;
  bool ended_ = false;
  std::string queryTail_;  // the task's own
};

}  // namespace juv::agentspawn
