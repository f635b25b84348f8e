// The fence of safe-mode scripts on Linux: a child entry of the main
// program that locks itself in (Landlock over the file system, network and
// signals, seccomp over sockets, tracing and escapes from its process group,
// resource limits) before it runs the interpreter, and the capped, timed
// launch of a command whose whole process group ends with it.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace juv::platform {

inline constexpr const char* kLandlockChildArg = "__juv_landlock_exec__";
inline constexpr const char* kRaoKhongHoTro = "máy chưa hỗ trợ cô lập tệp cho script — chỉ doc/ls/grep dùng được";

// The child's warning lines, first on its standard error.
inline constexpr const char* kDauDongRao = "JUV-RLIMIT-";
inline constexpr size_t kMaxDongRao = 4096;

// The folder of this process's cgroup in the cgroup v2 hierarchy, from the
// texts of /proc/self/cgroup and /proc/self/mountinfo; "" when it has none
// mounted. A run's own cgroup (its pids.max) is made beneath it.
std::string ThuMucCgroupV2(std::string_view cgroupFile, std::string_view mountinfo);
// The cgroup the fencing child with this pid makes for its run.
std::string ThuMucCgroupRun(int pid);

// The kernel's Landlock ABI version; 0 when it has none.
int LandlockABI();

// What the fence handles and grants for one ABI version (refuse below 2).
struct LuatLandlock {
  bool refuse = false;
  uint64_t fs = 0;           // file-system rights handled (all the ABI knows)
  uint64_t net = 0;          // network rights handled, none granted: no TCP
  uint64_t scoped = 0;       // abstract-socket and signal scopes
  uint64_t docDir = 0;       // read and execute beneath a system folder
  uint64_t docTep = 0;       // read and execute of a single file
  uint64_t ghiDir = 0;       // everything beneath the run's two folders
  bool killChiMinh = false;  // seccomp allows kill only to the process itself
};
LuatLandlock luatChoABI(int abi, bool abiThap);

// The child: parses its options, fences itself and execs the program; it
// returns only on failure (1 refused, 2 usage).
int ChayLandlockChild(const std::vector<std::string>& args);

// --- capped launch ---
struct LenhRao {
  std::vector<std::string> argv;  // argv[0] an absolute path
  std::vector<std::string> env;   // exact
  std::string cwd;
  std::string stdinData;
  std::chrono::milliseconds timeout{120000};
  int64_t maxOut = 1048576;  // both streams together
  std::chrono::milliseconds drain{8000};
  std::function<bool()> cancelled;  // may be unset
  // Told the child's pid once it runs and before its standard input is
  // written (a registration the child's first request needs); may be unset.
  std::function<void(int pid)> onStarted;
};
struct KetQuaRao {
  bool started = false;
  int status = 0;  // exit status, or 128 + signal
  bool timedOut = false;
  bool overCap = false;
  bool cancelled = false;
  std::string out, err;
  std::string error;  // why it did not start
};
// Runs the command in a process group of its own and kills the group when
// the command ends, times out, is cancelled or writes past the cap. The
// child's leading warning lines are kept in err outside the cap.
KetQuaRao ChayCoRao(const LenhRao& l);

}  // namespace juv::platform
