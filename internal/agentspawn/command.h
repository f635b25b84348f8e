// Program, arguments, folder and environment of every agent program the host starts.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentspawn/hooks.h"
#include "internal/base/result.h"

namespace juv::agentspawn {

// An unstarted command. Args[0] is the program as named; Env entries are
// "NAME=value", a later entry of a name overriding an earlier one. An absent
// Env starts the program with the host's own environment.
struct Cmd {
  std::string Path;
  std::vector<std::string> Args;
  std::string Dir;
  std::optional<std::vector<std::string>> Env;
};

// The path when it names an existing file that is not a folder, else "".
std::string executablePath(const std::string& path);
// What to execute. On Linux a program runs as named: there are no batch-file
// shims to unwrap.
std::pair<std::string, std::vector<std::string>> ResolveExec(const std::string& path,
                                                             const std::vector<std::string>& args);
Cmd agentExec(const std::string& program, const std::vector<std::string>& args);
std::string resolveSpawnBin(const std::string& stored, const std::vector<std::string>& names);
Cmd BuildCmd(const std::string& program, const std::vector<std::string>& args, const std::string& folder);
Cmd BuildCommand(const std::string& cwd, const std::string& sessionID, const Record& rec);

// The agent environment, rebuilt on every call: the host's environment
// without colour switches off, then the terminal, colour and size variables
// and a PATH with the user's tool folders after the host's.
std::vector<std::string> agentEnv();
std::string AgentPATH();
std::string defaultCWD();
std::string normalizeCWD(const std::string& folder);
// Puts the host's folder and the configuration "bin" folder in front of
// PATH, then adds JUV_BIN and PYTHONUTF8=1.
std::vector<std::string> GhimJuv(std::vector<std::string> env);

// Value of the last "NAME=" entry, or nullopt.
std::optional<std::string> EnvValue(const std::vector<std::string>& env, const std::string& name);

struct nodeVer {
  int maj = 0, min = 0, pat = 0;
  bool operator==(const nodeVer&) const = default;
};
std::optional<nodeVer> phanTichNodeV(const std::string& text);
// Cached by path, modification time and size; only successful probes are kept.
std::optional<nodeVer> nodeVerCua(const std::string& path);
// Runs "<path> -v" with a 2 s limit and returns what it printed.
extern std::function<Result<std::string>(const std::string& path)> hoiNodeV;
Status DatNodeChoCmd(Cmd& cmd, const std::string& name, const std::string& minVersion);

}  // namespace juv::agentspawn
