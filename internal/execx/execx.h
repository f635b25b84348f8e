// Starting outside programs: a pre-flight check that the program and its
// working folder exist, and short runners with a deadline. Programs always
// run from an argument array, never through a shell.
#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::execx {

// Failure hook: program, working folder, arguments (program excluded), error.
using GhiLoiFn = void (*)(const std::string& ten, const std::string& dir, const std::vector<std::string>& args,
                          const std::string& err);
// Installs the hook (nullptr removes it). Read atomically at every call.
void DatGhiLoi(GhiLoiFn fn);

inline constexpr std::chrono::seconds kHanMacDinh{10};
// A start the system refused: the file is not executable or not a program
// (EACCES, ENOEXEC).
inline constexpr ErrorKind KindBiTuChoi{"exec-refused"};

// Checks that the program can be found and that dir, when not empty, is a folder.
Status KiemTra(const std::string& ten, const std::string& dir);

// A command a caller has prepared and will start itself.
struct Cmd {
  std::string path;               // program as it will be started
  std::vector<std::string> args;  // arguments after the program
  std::string dir;                // working folder; "" = the current one
  std::string err;                // error met while preparing it, "" when none
};
// KiemTra for a prepared command; reports every failure to the hook.
Status KiemTraCmd(const Cmd* cmd);
// The prepared command for a program: the lookup's error is kept in err.
Cmd Lenh(const std::string& ten, std::vector<std::string> args, std::string dir = "");

// What a run produced. status is not ok for a failed start, a non-zero exit
// ("exit status N"), a signal, or the deadline; out holds what was collected.
struct KetQua {
  std::string out;
  Status status;
};

// Runs with the default limit; standard output and error together, in the order written.
KetQua Ngan(const std::string& ten, const std::vector<std::string>& args);
// Runs with the default limit; standard output only.
KetQua Ra(const std::string& ten, const std::vector<std::string>& args);
// The common runner; a limit of zero or below means the default. When the
// deadline passes, the program's whole process group is killed.
KetQua Chay(std::chrono::milliseconds limit, bool combine, const std::string& dir, const std::string& ten,
            const std::vector<std::string>& args);
// Chay with extra NAME=VALUE entries over the host's environment.
KetQua ChayEnv(std::chrono::milliseconds limit, bool combine, const std::string& dir, const std::string& ten,
               const std::vector<std::string>& args, const std::vector<std::string>& extraEnv);

// A run with the whole environment given and the output handed over line by line.
struct ChayOpts {
  std::chrono::milliseconds limit{0};  // zero or below: the default
  bool combine = true;                 // standard error into the same output
  std::string dir;
  // The whole environment of the program; nullopt: the host's own.
  std::optional<std::vector<std::string>> env;
  // Each output line as it arrives (line feed and a carriage return before
  // it removed); a line longer than maxLine ends the line reading.
  std::function<void(const std::string& line)> onLine;
  size_t maxLine = 1 << 20;
  bool keep = true;  // collect the whole output in out
  // A stop request kills the process group like the deadline does.
  std::stop_token stop;
  // Told the started program's process id (it leads its own group).
  std::function<void(int pid)> onStart;
};
struct KetQuaChay {
  std::string out;
  Status status;
  int code = -1;           // exit code; -1 without one (signal, deadline, no start)
  bool quaHan = false;     // the deadline passed and the process group was killed
  bool batDauLoi = false;  // the program could not be started
  bool kiemLoi = false;    // the program or folder check failed; nothing ran
};
KetQuaChay ChayVoi(const std::string& ten, const std::vector<std::string>& args, const ChayOpts& o);

// Resolves a program name on PATH the way a shell would (names with a "/"
// are taken as paths); error text as the platform's lookup words it.
Result<std::string> TimLenh(const std::string& ten);

}  // namespace juv::execx
