// The command line of juv: picks the command the arguments name, routes help
// requests, and reports whether it handled the arguments and the exit code.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace juv::app {

struct CLIOutcome {
  bool handled = false;
  int code = 0;
};

// Runs the command named by args (program name excluded, at least one).
// Not handled means the entry goes on as the host.
CLIOutcome runAgentCLI(const std::vector<std::string>& args);

// True exactly for the 67 built-in command names (aliases included).
bool isAgentCmd(std::string_view name);
// "-h", "--h", "help", "-help" or "--help" in any letter case.
bool laTuHelp(std::string_view arg);

// General help; 1 when the host's guide cannot be had.
int cmdHelp();
// Long help of a command of the long-help list; false for other names.
// Ends the process with 1 when the text cannot be had.
bool cmdLongHelp(const std::string& name);

// Flushes both streams, then ends the process through thoatFn.
[[noreturn]] void thoatCLI(int code);
// The exit itself; replaceable so tests can watch it.
extern std::function<void(int)> thoatFn;

}  // namespace juv::app
