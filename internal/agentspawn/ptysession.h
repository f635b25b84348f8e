// The terminal of one session, and the process operations around it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agentspawn/command.h"
#include "internal/base/result.h"
#include "platform/pty.h"

namespace juv::agentspawn {

// How a program's wait ended when it did not end cleanly. Code is set when
// the program ran to an end (exit code, or 128 + signal).
struct WaitError {
  std::string Text;
  std::optional<int> Code;
};
using WaitResult = std::optional<WaitError>;  // nullopt: exit code 0

// "exit status N".
WaitError ExitStatusError(int code);
// 0 for a clean end, the code when known, else -1.
int MaThoat(const WaitResult& w);

// ptySession: what the session code needs of a terminal. A WebAssembly
// agent's virtual terminal implements it too.
class PtySession {
 public:
  virtual ~PtySession() = default;
  // Releases the terminal; later calls return the first result.
  virtual Status Close() = 0;
  // Ends the program and every process it started; the terminal stays open.
  virtual Status Kill() = 0;
  virtual int Pid() = 0;
  // The process with its start time; {0, 0} without one.
  virtual platform::ProcID Proc() { return {Pid(), 0}; }
  // Output; 0 is the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual Status SetSize(uint16_t cols, uint16_t rows) = 0;
  virtual WaitResult Wait() = 0;
  virtual Result<size_t> Write(std::string_view data) = 0;
  // Writes what the terminal takes without waiting and returns the count;
  // a terminal that cannot tell takes nothing this way.
  virtual Result<size_t> TryWrite(std::string_view) { return size_t{0}; }
};

// The conversation pass an agent carries is inherited by everything it starts:
// it finds the processes that left the agent's tree (re-parented to init, in a
// session of their own) when the tree is ended.
inline constexpr std::string_view kTreeMarkPrefix = "JUV_CONV_KEY=";
// The pass entry of an agent's environment (the last one); "" without one.
std::string TreeMarkOf(const std::vector<std::string>& env);

Result<std::shared_ptr<PtySession>> startPTY(const Cmd& cmd, uint16_t rows, uint16_t cols);

// Ends the tree of a process known by id and start time; a reused id is left alone.
Status gietCay(const platform::ProcID& p);
// Whether that very process still runs.
bool conSong(const platform::ProcID& p);

}  // namespace juv::agentspawn
