// The host's layer over the operating system. Nothing outside platform/
// branches on the OS or calls these facilities directly.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::platform {

// --- processes ---
int SelfPid();
// True when a process with this id exists (zombies count as ended).
bool ProcessAlive(int pid);
// Command line of a process with NULs as blanks; nullopt when unreadable.
std::optional<std::string> ProcessCmdline(int pid);
// Path of the running executable.
Result<std::string> SelfExePath();

// A program started in a session of its own that outlives the host: stdin
// from /dev/null, stdout and stderr appended to logPath (created 0600; to
// /dev/null when it cannot be opened), working folder dir, exactly env,
// and none of the host's open files. The caller reaps it.
struct DetachedSpec {
  std::string program;  // a path
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string dir;
  std::string logPath;
};
Result<int> StartDetached(const DetachedSpec& spec);
// This user's processes running program: their executable is it, or they
// run it as a script (it is the first argument after the interpreter).
std::vector<int> OwnProcessesRunning(const std::string& program);
// The arguments of a process, program first; empty when unreadable.
std::vector<std::string> ProcessArgv(int pid);
// Which of pids hold a listening TCP socket on port (any local address;
// port 0: on any port).
std::vector<int> ListeningOn(const std::vector<int>& pids, int port);
// Asks the process to end, and kills it when it is still there after
// grace; true once it has gone (or was never there).
bool EndProcess(int pid, int graceMs);

// --- user folders ---
// Home folder ($HOME, else the password database); nullopt when unknown.
std::optional<std::string> HomeDir();
// Per-user configuration folder ($XDG_CONFIG_HOME when absolute, else ~/.config).
Result<std::string> UserConfigDir();
// Per-user cache folder ($XDG_CACHE_HOME when absolute, else ~/.cache).
Result<std::string> UserCacheDir();

// --- machine ---
// Stable machine identifier (machine-id file), "" when none.
std::string RawMachineID();
std::string Hostname();
// Cryptographically secure random bytes; false when the source fails.
bool RandomBytes(void* out, size_t n);
// Addresses of the machine's interfaces: 4 bytes (IPv4) or 16 bytes (IPv6).
Result<std::vector<std::vector<uint8_t>>> InterfaceAddrs();

// --- threads ---
// The calling thread's timed waits end as close to their deadline as the
// kernel allows, instead of up to 50 µs late (the default slack that lets it
// batch wake-ups). For the few threads whose timers set a visible delay.
void PreciseTimers();
// The calling thread asks the scheduler for short time slices, so that on a
// busy machine it runs soon after it wakes instead of waiting behind another
// thread's whole slice. Its share of the processor stays the same. For the
// threads on the way of a keystroke's echo, which do little per wake-up;
// threads and processes started from it get the default again.
void ShortTimeSlices();

// --- memory ---
struct SysMem {
  uint64_t total_kb = 0;
  uint64_t used_kb = 0;
  uint64_t self_kb = 0;
};
SysMem ReadSysMem();
// Low-footprint allocator settings, and handing freed memory back to the OS.
void TuneMemory();
void ReleaseFreeMemory();

// --- desktop ---
// Opens a URL in the user's browser when a desktop session is present;
// the child is reaped in the background. Error when it cannot be started.
Status OpenURL(const std::string& url);

// --- signals ---
// Blocks interrupt and termination for all threads started afterwards and
// ignores broken pipes; call first thing in main.
void BlockStopSignals();
// Waits until interrupt or termination arrives; returns the signal number.
int WaitStopSignal();
// Wakes WaitStopSignal from another thread (returns 0 there).
void WakeStopSignalWaiter();

// --- opens beneath a folder ---
// The platform's name as the safe-mode rules take it ("linux").
std::string_view GoosName();
struct OsError {
  int code = 0;  // errno
  std::string msg;
  const std::string& message() const { return msg; }
};
// Opens rel beneath the folder dirfd read-only, refusing a link at every
// component (the last included), magic links and any path that leads out
// (".." or absolute); a folder is asked for with wantDir. Opens are
// non-blocking so a FIFO never holds the caller. walkOnly skips openat2 and
// walks component by component with O_NOFOLLOW (the form used on kernels
// without openat2). The caller owns the returned descriptor.
Result<int, OsError> OpenBeneath(int dirfd, const std::string& rel, bool wantDir, bool walkOnly = false);

}  // namespace juv::platform
