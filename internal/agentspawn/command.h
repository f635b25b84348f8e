// Program, arguments, folder and environment of every agent program the host starts.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentspawn/recipes.h"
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
// A program in a folder with the agent environment of these recipes.
Cmd BuildCmd(AgentRecipes& r, const std::string& program, const std::vector<std::string>& args,
             const std::string& folder);
// The same without per-agent recipes (plain programs: tools, tests).
Cmd BuildCmd(const std::string& program, const std::vector<std::string>& args, const std::string& folder);
Cmd BuildCommand(AgentRecipes& r, const std::string& cwd, const std::string& sessionID, const Record& rec);

// The agent environment, rebuilt on every call: the host's environment
// without colour switches off, then the terminal, colour and size variables
// and a PATH with the user's tool folders after the host's.
std::vector<std::string> agentEnv(AgentRecipes& r);
std::string AgentPATH(AgentRecipes& r);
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
// Runs "<path> -v" with a 2 s limit and returns what it printed.
Result<std::string> HoiNodeV(const std::string& path);

// Versions of Node programs, cached by path, modification time and size;
// only successful probes are kept.
class NodeVersions {
 public:
  using Probe = std::function<Result<std::string>(const std::string& path)>;
  explicit NodeVersions(Probe probe = HoiNodeV) : probe_(std::move(probe)) {}
  std::optional<nodeVer> Of(const std::string& path);

 private:
  Probe probe_;
  std::mutex mu_;
  std::map<std::string, nodeVer> cache_;
};
Status DatNodeChoCmd(Cmd& cmd, const std::string& name, const std::string& minVersion);

}  // namespace juv::agentspawn
