// The in-process emulator's own feed. The output pipeline hands it every
// flushed batch after the viewers have it; a task of its own writes the
// bytes into the emulator in order (its picture is what a reattaching viewer
// gets) while the pseudo terminal is drained and the viewers served at the
// stream's speed. When the emulator falls more than kHangToiDa behind, the
// oldest waiting bytes are skipped down to the newest kGiuLai: the task
// reads the skipped ones only for the input modes and the program's queries,
// then writes the kept ones into a fresh screen. Only skipped bytes the task
// has not read yet, past kBoToiDa, hold the pipeline back.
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
  // What may wait for the emulator before the oldest of it is skipped...
  static constexpr size_t kHangToiDa = 4 << 20;
  // ...down to this much, the newest (it holds a full scroll-back of lines).
  static constexpr size_t kGiuLai = 2 << 20;
  // Skipped bytes not yet read for modes and queries before the pipeline waits.
  static constexpr size_t kBoToiDa = 16 << 20;
  // Records are joined while the last one holds less than this.
  static constexpr size_t kGopToiDa = 128 << 10;
  // What the task writes between two looks at the queue.
  static constexpr size_t kBuoc = 256 << 10;
  // How long output must pause before a skipping task draws again.
  static constexpr std::chrono::milliseconds kLutNghi{20};

  // answer writes the emulator's answers to terminal queries to the program.
  EmuFeed(std::shared_ptr<EmuScreen> emu, std::function<void(std::string)> answer);

  // Never waits on the emulator (callers hold the session lock). Once the
  // task has ended, the bytes are written into the emulator by the caller.
  void Put(std::string_view bytes);
  // Waits while more than kBoToiDa skipped bytes wait; false when max passed first.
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

  size_t Waiting();    // bytes put that the task is not through with
  uint64_t Skipped();  // bytes skipped so far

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
  std::deque<Record> skip_;  // taken out of q_'s front, oldest first
  bool fresh_ = false;       // the kept bytes go into a fresh screen
  size_t waiting_ = 0;       // data bytes in q_
  size_t skipBytes_ = 0;     // data bytes in skip_
  size_t inTask_ = 0;        // data bytes the task has taken and not yet written
  uint64_t skipped_ = 0;
  int syncs_ = 0;     // readers waiting in Sync
  uint64_t put_ = 0;  // units put (bytes, and one per size change)
  uint64_t fed_ = 0;  // units the task is through with
  bool closed_ = false;
  bool ended_ = false;
  std::string queryTail_;  // the task's own
};

}  // namespace juv::agentspawn
