// Whether each catalogue agent's program is on this machine, where, which
// version it reports and whether it looks logged in. Candidates come from
// PATH and a fixed list of per-user program folders; each is run once with a
// version flag, and those runs are cached for ten minutes and shared between
// concurrent callers.
#pragma once
#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/agents/catalog.h"

namespace juv::agentscan {

struct Result {
  std::string ID;
  std::string Name;
  bool Installed = false;
  std::string Path;
  std::string Version;
  std::string Login = "unknown";  // "logged_in", "logged_out" or "unknown"

  nlohmann::ordered_json ToJSON() const;
};

// One result per built-in row, in catalogue order, computed in parallel.
std::vector<Result> DetectAll();
// Built-in or add-on agent, with the user's home folder.
Result DetectSpec(const agents::Spec& spec);
Result detectOne(const std::string& home, const agents::Spec& spec);

std::vector<std::string> UserBinDirs(const std::string& home);
// The executable search of command, then the per-user folders; runs nothing.
std::string LookCmd(const std::string& home, const std::string& command);
// False only when the program is known to be refused by the system.
bool ChayDuoc(const std::string& home, const std::string& id, const std::string& path);
// Forgets every cached probe (after installs and removals).
void XoaDemDo();

// What one version run gave.
struct VersionRun {
  enum Fail { None, Refused, TimedOut, Other };
  std::string text;  // first line, trimmed, at most 120 bytes
  Fail fail = None;
};

// Replaceable hooks; set before concurrent use.
extern std::function<std::chrono::system_clock::time_point()> demBayGio;
extern std::function<VersionRun(const std::string& path, const std::string& flag)> chayLenhPhienBan;
extern std::function<std::string()> VersionNoiBo;

// The real version runner: 3 s, no input, standard output only.
VersionRun runVersion(const std::string& path, const std::string& flag);

// Pieces exposed for tests and for the terminal sessions' PATH.
std::vector<std::string> ungVien(const std::string& home, const std::string& command);
std::string checkLogin(const std::string& home, const agents::Spec& spec);
std::string expandHome(const std::string& home, const std::string& p);
bool laPiNpm(const std::string& p);

}  // namespace juv::agentscan
