// Entry of the main program: the safe-mode command line, the command line,
// or the host, chosen by the first argument.
#include <chrono>
#include <cstdio>
#include <thread>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/host.h"
#include "internal/safego/safego.h"
#include "platform/platform.h"

namespace {

// Flushes both streams and ends the process with the code.
[[noreturn]] void thoatCLI(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

bool goesToDispatcher(const std::string& a) {
  return a.empty() || a[0] != '-' || a == "--help" || a == "-h" || a == "--version" || a == "-v";
}

}  // namespace

int main(int argc, char** argv) {
  juv::platform::BlockStopSignals();
  std::vector<std::string> args(argv + 1, argv + argc);

  if (!args.empty() && args[0] == "safemod") {
    std::fprintf(stderr, "❌ safemod chưa có trong bản này\n");
    thoatCLI(1);
  }

  juv::platform::TuneMemory();
  juv::safego::Go("main/traBoNho", [] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(45));
      juv::platform::ReleaseFreeMemory();
    }
  });

  if (!args.empty() && goesToDispatcher(args[0])) {
    auto out = juv::app::runAgentCLI(args);
    if (out.handled) thoatCLI(out.code);
  }

  int code = juv::app::runHost(args);
  thoatCLI(code);
}
