// Cost of finding the account that served a call in the proxy's log: a
// 64 MiB cpa.log against a 256 KiB one. Only the log's tail is read, so the
// big log should cost about what the small one does. Both figures come
// from the same run.
//
//   cpa_trace_bench [rounds] [big MiB]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pkg/cpa/manager.h"

using namespace juv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A log of about bytes, ending with the traced call among other lines.
void writeLog(const std::string& path, size_t bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::string filler = "[2026-01-01 00:00:00] [00000000] GET /v1/models 200 filler filler filler\n";
  for (size_t n = 0; n + filler.size() < bytes; n += filler.size()) f << filler;
  f << "[2026-01-01 00:00:01] [1a2b3c4d] Use OAuth provider=codex auth_file=codex-a@x.test.json\n";
  for (int i = 0; i < 50; ++i) f << filler;
}

double timeOne(int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    std::string who = cpa::servedAccount("req-1a2b3c4d");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (who != "a@x.test") {
      std::fprintf(stderr, "cpa_trace_bench: the account was not found (%s)\n", who.c_str());
      std::exit(1);
    }
  }
  return Median(ms);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  size_t bigMiB = argc > 2 ? static_cast<size_t>(std::max(1, std::atoi(argv[2]))) : 64;
  char tmpl[] = "/tmp/juv-trace-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "cpa_trace_bench: no temporary folder\n");
    return 1;
  }
  const std::string home = tmpl;
  setenv("HOME", home.c_str(), 1);
  fs::create_directories(cpa::stateDir());
  writeLog(cpa::cpaLogPath(), 256 * 1024);
  double small = timeOne(rounds);
  writeLog(cpa::cpaLogPath(), bigMiB << 20);
  double big = timeOne(rounds);
  std::printf("served account, %zu MiB log: median %.3f ms; 256 KiB log: median %.3f ms; ratio big/small %.2f\n",
              bigMiB, big, small, small > 0 ? big / small : 0.0);
  fs::remove_all(home);
  return 0;
}
