// Entry of the main program: the safe-mode command line, the command line,
// or the host, chosen by the first argument.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/cli.h"
#include "app/host.h"
#include "app/safemod.h"
#include "internal/nhacadmin/nhacadmin.h"
#include "internal/safego/tasks.h"
#include "internal/vetkhoidong/vetkhoidong.h"
#include "platform/platform.h"
#include "platform/sandbox.h"

namespace {

bool goesToDispatcher(const std::string& a) {
  return a.empty() || a[0] != '-' || a == "--help" || a == "-h" || a == "--version" || a == "-v";
}

// The fenced child of a safe script is its own program in all but name: it
// runs ahead of every start-up step of the host (the other initialisers of
// this program too, which set variables the script must not inherit and cost
// a short run most of its start) and ends the process itself. The C library
// hands argc, argv and the environment to the entries of .init_array.
void fencedChildFirst(int argc, char** argv, char** /*envp*/) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return;
  int first = 2;
  if (std::strcmp(argv[1], "safemod") == 0 && argc > 2 && std::strcmp(argv[2], "landlock-exec") == 0) {
    first = 3;
  } else if (std::strcmp(argv[1], juv::platform::kLandlockChildArg) != 0) {
    return;
  }
  const int code = juv::platform::ChayLandlockChild(std::vector<std::string>(argv + first, argv + argc));
  std::fflush(nullptr);
  _exit(code);
}

// Ahead of the program's unnumbered initialisers, after the libraries' own.
__attribute__((section(".init_array.00101"), used)) void (*const fencedChildEntry)(int, char**,
                                                                                   char**) = &fencedChildFirst;

}  // namespace

int main(int argc, char** argv) {
  // Reached only where the entry above was not run.
  if (argc > 1 && std::string(argv[1]) == juv::platform::kLandlockChildArg) {
    return juv::platform::ChayLandlockChild(std::vector<std::string>(argv + 2, argv + argc));
  }
  juv::platform::BlockStopSignals();
  // Programs that cannot be found or started leave a line in cli-start.log.
  juv::vetkhoidong::CaiHookExec();
  std::vector<std::string> args(argv + 1, argv + argc);

  if (args.size() > 1 && args[0] == "safemod" && args[1] == "landlock-exec") {
    return juv::platform::ChayLandlockChild(std::vector<std::string>(args.begin() + 2, args.end()));
  }
  if (!args.empty() && args[0] == "safemod") {
    juv::app::thoatCLI(juv::app::runSafemod(std::vector<std::string>(args.begin() + 1, args.end())));
  }

  juv::platform::TuneMemory();
  // The process's own upkeep; stopped and joined before it exits.
  juv::safego::TaskGroup upkeep;
  upkeep.Go("main/traBoNho", [&upkeep](std::stop_token st) {
    while (upkeep.Sleep(st, std::chrono::seconds(45))) juv::platform::ReleaseFreeMemory();
  });
  auto leave = [&upkeep](int code) {
    upkeep.Stop();
    juv::app::thoatCLI(code);
  };

  if (!args.empty() && goesToDispatcher(args[0])) {
    juv::vetkhoidong::Ghi("cli", args);
    auto out = juv::app::runAgentCLI(args);
    if (out.handled) {
      juv::nhacadmin::In(stderr, args);
      leave(out.code);
    }
  }

  juv::vetkhoidong::Ghi("host", args);
  int code = juv::app::runHost(args);
  leave(code);
}
