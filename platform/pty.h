// Pseudo terminals and process trees: the Linux layer behind agent sessions.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::platform {

// A process named by its id and its start time (clock ticks since boot, field
// 22 of /proc/<pid>/stat). The pair stays unique when the kernel reuses an id.
struct ProcID {
  int pid = 0;
  uint64_t start = 0;
};

// Start time of a running process; nullopt when it is gone or unreadable.
std::optional<uint64_t> ProcessStartTime(int pid);
// True when the process runs (not a zombie) and, for start != 0, started at that time.
bool ProcessIs(const ProcID& p);
// This boot of the machine; start times only compare within one boot. "" when unknown.
std::string BootID();
// Every live process below pid, found through the parent links of /proc, and
// every member of the session and process group that pid leads. Not pid itself.
std::vector<ProcID> Descendants(int pid);
// Accepts an environment entry ("NAME=value") that marks a process as part of a tree.
using EnvMark = std::function<bool(std::string_view entry)>;
// The live processes of this user (the host aside) with an environment entry mark accepts.
std::vector<ProcID> ProcessesWithEnv(const EnvMark& mark);

// How long a tree has to end after SIGTERM before SIGKILL follows.
inline constexpr std::chrono::milliseconds kTreeGrace{1500};
// Ends the trees of roots together: SIGTERM to each root, its descendants and
// the members of its session and group, and to every process carrying a mark
// (when given); then SIGKILL to whatever still lives after grace. A process
// found once stays a target until it is gone, so a child that its parent's end
// hands to init, or one that left the session, is not lost. A root whose id now
// names another process (a reused id) is skipped. Every signal goes to a process
// checked against its start time.
Status KillTrees(const std::vector<ProcID>& roots, const EnvMark& mark = nullptr,
                 std::chrono::milliseconds grace = kTreeGrace);
Status KillTree(const ProcID& p, std::chrono::milliseconds grace = kTreeGrace);

// How a program started in a pseudo terminal ended.
struct ExitInfo {
  int code = 0;    // exit code; 128 + signal when ended by a signal
  int signal = 0;  // the signal that ended it, 0 for a normal exit
};

struct PtyCommand {
  std::string path;                             // program; a bare name is looked up on the host's PATH
  std::vector<std::string> argv;                // argv[0] included; empty means {path}
  std::string dir;                              // working folder; empty keeps the host's
  std::optional<std::vector<std::string>> env;  // "NAME=value"; nullopt = the host's own
  // An entry of env that every process of the program's tree inherits: Kill
  // also ends the processes that carry it after leaving the tree. Empty: none.
  std::string treeMark;
};

// One program in its own pseudo terminal, session and process group.
// Read, Write, Resize, Wait, Kill and Close may be called from different
// threads; Close never closes the terminal under a blocked Read or Write, it
// wakes them first.
class Pty {
 public:
  static Result<std::unique_ptr<Pty>> Start(const PtyCommand& cmd, uint16_t rows, uint16_t cols);
  ~Pty();
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  // Output bytes; 0 means end of stream (every holder of the terminal closed
  // it, or Close was called).
  Result<size_t> Read(char* buf, size_t n);
  // Writes every byte unless the terminal is closed first.
  Result<size_t> Write(std::string_view data);
  // Writes what the terminal takes now without waiting: the count, which is
  // short of data's size when the terminal's input is full.
  Result<size_t> TryWrite(std::string_view data);
  Status Resize(uint16_t cols, uint16_t rows);
  int Pid() const { return proc_.pid; }
  const ProcID& Proc() const { return proc_; }
  // Blocks until the program ends; reaps it. Later calls return the same.
  Result<ExitInfo> Wait();
  // Ends the program's whole tree; the terminal stays open.
  Status Kill();
  // Releases the terminal once; later calls return the first result.
  Status Close();

 private:
  Pty() = default;
  // Enter/leave an operation on the terminal's descriptor; false once closed.
  bool Enter();
  void Leave();
  // Waits until fd is ready for events or the wake descriptor fires.
  // Returns false when woken for Close.
  Result<size_t> WriteSome(std::string_view data, bool wait);
  bool PollFor(short events);

  int master_ = -1;
  int wake_ = -1;  // eventfd: Close makes it readable to free blocked callers
  ProcID proc_;
  std::string treeMark_;

  std::mutex mu_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  Status closeResult_;

  std::mutex waitMu_;
  bool reaped_ = false;
  Result<ExitInfo> exit_ = ExitInfo{};
};

}  // namespace juv::platform
