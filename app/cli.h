#pragma once
#include <string>
#include <vector>

namespace juv::app {

struct CLIOutcome {
  bool handled = false;
  int code = 0;
};

// The command line's dispatcher: runs the command named by args[0].
CLIOutcome runAgentCLI(const std::vector<std::string>& args);

}  // namespace juv::app
