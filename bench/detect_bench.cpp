// Cost of detecting every catalogue agent at once against detecting one:
// a stand-in program for each row's first command answers its version
// after 1 s. Detection runs the rows side by side, so the whole catalogue
// should take about as long as one row. Both figures come from the same
// run; the version cache is emptied before each measurement.
//
//   detect_bench [rounds]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/agents/catalog.h"
#include "internal/agentscan/detect.h"

using namespace juv;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  char tmpl[] = "/tmp/juv-detect-bench-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::perror("detect_bench: mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  const fs::path bin = root / "bin";
  fs::create_directories(bin);
  fs::create_directories(root / "home");
  int standIns = 0;
  for (const auto& spec : agents::Registry()) {
    fs::path p = bin / spec.Commands.front();
    std::ofstream(p) << "#!/bin/sh\nsleep 1\necho \"" << spec.ID << " 1.0\"\n";
    fs::permissions(p, fs::perms::owner_all);
    ++standIns;
  }
  setenv("HOME", (root / "home").c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);

  const auto one = *agents::SpecByID("claude");
  std::vector<double> alone, all;
  size_t found = 0;
  for (int i = 0; i < rounds; ++i) {
    agentscan::XoaDemDo();
    auto t0 = Clock::now();
    auto r = agentscan::DetectSpec(one);
    alone.push_back(Secs(Clock::now() - t0));
    if (!r.Installed || r.Version != "claude 1.0") {
      std::fprintf(stderr, "detect_bench: the claude stand-in was not detected\n");
      return 1;
    }
    agentscan::XoaDemDo();
    t0 = Clock::now();
    auto rows = agentscan::DetectAll();
    all.push_back(Secs(Clock::now() - t0));
    found = std::count_if(rows.begin(), rows.end(), [](const agentscan::Result& x) { return x.Installed; });
  }
  fs::remove_all(root);
  double a = Median(alone), b = Median(all);
  std::printf("detect_bench: %d stand-ins taking 1 s each, %zu of %zu rows found, %d rounds\n", standIns, found,
              agents::Registry().size(), rounds);
  std::printf("one agent %.2f s, whole catalogue %.2f s, ratio all/one %.2f (aim <= 1.5)\n", a, b, b / a);
  return 0;
}
