// Keystroke echo through the host, beside the echo of the same program's
// terminal read directly in the same run (the machine is shared, so absolute
// figures move with its load): a terminal in `cat`, one key at a time, each
// timed from the "input" message sent to the first message that shows it.
//  - raw view ("term" caps): the first "output" message after the key;
//  - cell view of a cell screen ("gom" flow): the first "screen_cells" packet
//    with one more x;
//  - old-terminal cell view ("screen_cells" on a "term" session): likewise.
// Keys are sent at random moments after the last echo (up to 2 ms; up to
// 500 ms in the old-terminal view, whose pump polls every 500 ms), as a
// person types, so the echo does not fall into step with a timer.
// The host runs in a child process (bench_host.h).
// Usage: echo_bench [keys=300] [old-terminal keys=40]
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_host.h"

using namespace juv;
using namespace juv::benchhost;

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;
  const int oldKeys = argc > 2 ? std::max(2, std::atoi(argv[2])) : 40;
  signal(SIGPIPE, SIG_IGN);
  benchhost::Name() = "echo_bench";
  HostProc h;
  h.Spawn();  // before any thread of this process
  std::printf("echo_bench %d %d: %u cores, load %.1f at the start\n", keys, oldKeys,
              std::thread::hardware_concurrency(), Load());
  Lat d = EchoDirect(keys, 2000);
  Lat raw = EchoThroughHost(h, "e1", keys, "term", false, 2000);
  std::string engine;
  Lat gom = EchoThroughHost(h, "e2", keys, "gom", true, 2000, &engine);
  Lat term = EchoThroughHost(h, "e3", oldKeys, "term", true, 500000);
  Lat d2 = EchoDirect(keys, 2000);
  h.Quit();
  const Lat ref{(d.p50 + d2.p50) / 2, (d.p99 + d2.p99) / 2};
  auto line = [&](const char* what, const Lat& l, int n) {
    std::printf("    %-46s p50 %7.2f ms, p99 %7.2f ms over %d keys; ratio to the terminal read directly %.1f / %.1f\n",
                what, l.p50, l.p99, n, l.p50 / ref.p50, l.p99 / ref.p99);
  };
  std::printf("keystroke echo (a terminal in cat):\n");
  std::printf("    %-46s p50 %7.2f ms, p99 %7.2f ms over %d keys\n", "terminal read directly", ref.p50, ref.p99, keys);
  line("raw view (a batch ends after 3 ms quiet)", raw, keys);
  line(("cell view (" + engine + "; changes merged over 30 ms)").c_str(), gom, keys);
  line("old-terminal cell view (polled every 500 ms)", term, oldKeys);
  std::printf("load %.1f at the end\n", Load());
  return 0;
}
