// Starting outside programs: a pre-flight check that the program and its
// working folder exist, and short runners with a deadline. Programs always
// run from an argument array, never through a shell.
#pragma once
#include <chrono>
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

// Resolves a program name on PATH the way a shell would (names with a "/"
// are taken as paths); error text as the platform's lookup words it.
Result<std::string> TimLenh(const std::string& ten);

}  // namespace juv::execx
