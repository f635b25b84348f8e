// Cost of the safe-script fence: the median of python3 -I -B -c pass run
// through the main program's fencing child against the same command run
// directly, both launched the same way and measured in the same run.
//
//   safe_run_bench [runs] JUV_BINARY
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sandbox.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  if (argc < 3) {
    std::fprintf(stderr, "safe_run_bench: usage: safe_run_bench RUNS JUV_BINARY\n");
    return 2;
  }
  const std::string juv = fs::absolute(argv[2]).string();
  const std::string py = "/usr/bin/python3.11";
  char tmpl[] = "/tmp/juv-safe-run-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("safe_run_bench: mkdtemp");
    return 1;
  }
  const std::string root = tmpl;
  fs::create_directories(root + "/juv_safe");
  fs::create_directories(root + "/tmp");

  juv::platform::LenhRao rao;
  rao.argv = {juv,      juv::platform::kLandlockChildArg,
              "--safe", root + "/juv_safe",
              "--tmp",  root + "/tmp",
              "--",     py,
              "-I",     "-B",
              "-c",     "pass"};
  rao.env = {"HOME=" + root, "TMPDIR=" + root + "/tmp", "PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  rao.cwd = root;
  rao.timeout = std::chrono::seconds(30);
  juv::platform::LenhRao tran = rao;
  tran.argv = {py, "-I", "-B", "-c", "pass"};

  std::vector<double> fenced, direct;
  for (int i = 0; i < runs; ++i) {
    for (auto* l : {&rao, &tran}) {
      const auto t0 = Clock::now();
      auto r = juv::platform::ChayCoRao(*l);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r.started || r.status != 0) {
        std::fprintf(stderr, "safe_run_bench: run failed (%d): %s%s\n", r.status, r.error.c_str(), r.err.c_str());
        fs::remove_all(root);
        return 1;
      }
      (l == &rao ? fenced : direct).push_back(ms);
    }
  }
  fs::remove_all(root);
  const double f = Median(fenced), d = Median(direct);
  std::printf("python3 -I -B -c pass x%d: fenced median %.2f ms, direct %.2f ms, ratio fenced/direct %.2f\n", runs, f,
              d, f / d);
  return 0;
}
