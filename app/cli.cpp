#include "app/cli.h"

#include <cstdio>

#include "internal/updater/version.h"

namespace juv::app {

// The full command table arrives with the command line; until then the
// program answers its version and help and refuses every other name.
CLIOutcome runAgentCLI(const std::vector<std::string>& args) {
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v" || args[0] == "version")) {
    std::printf("%s\n", updater::HostVersion.c_str());
    return {true, 0};
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    std::printf(
        "Dùng: juv                 chạy host JUV (giao diện web tại http://127.0.0.1:8765)\n"
        "      juv --version       in phiên bản\n"
        "      juv -help           xem các cờ của host\n");
    return {true, 0};
  }
  std::fprintf(stderr, "❌ lệnh không rõ: %s\n", args.empty() ? "" : args[0].c_str());
  return {true, 2};
}

}  // namespace juv::app
