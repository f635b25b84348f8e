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
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "platform/pty.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace juv::benchhost;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::mt19937 g_rnd(12345);
void Pause(int maxUs) { std::this_thread::sleep_for(std::chrono::microseconds(g_rnd() % maxUs)); }

Lat EchoDirect(int keys) {
  platform::PtyCommand p;
  p.path = "/bin/sh";
  p.argv = {"/bin/sh", "-c", kEchoScript};
  p.dir = "/tmp";
  auto pty = platform::Pty::Start(p, 40, 120);
  if (!pty.ok()) Die("pty: " + pty.error().message());
  auto& t = **pty;
  char buf[256];
  std::string seen;
  while (seen.find("ready") == std::string::npos) {
    auto n = t.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) Die("no cat");
    seen.append(buf, *n);
  }
  std::vector<double> lat;
  for (int i = 0; i < keys; ++i) {
    Pause(2000);
    auto t0 = Clock::now();
    (void)t.Write("x");
    auto n = t.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) Die("cat ended");
    lat.push_back(Ms(Clock::now() - t0));
  }
  (void)t.Kill();
  (void)t.Wait();
  return Pct(lat);
}

int g_n = 0;

Lat EchoHost(HostProc& h, int keys, const std::string& flow, bool cells, int pauseUs, std::string* engine = nullptr) {
  const std::string key = "e" + std::to_string(++g_n);
  std::string e = h.Start(key, flow, kEchoScript);
  if (engine) *engine = e;
  auto c = h.Open(key, cells ? R"(["screen_cells"])" : R"(["term"])");
  // What came before the first key: everything up to "ready", then a quiet spell.
  while (c->Read(cells ? 700ms : 300ms).opcode == 1) {
  }
  std::vector<double> lat;
  int seen = 0;
  for (int i = 0; i < keys; ++i) {
    Pause(pauseUs);
    auto t0 = Clock::now();
    c->SendText(Input("x"));
    for (;;) {
      auto m = c->Read(10s);
      if (m.opcode == 2) continue;
      if (m.opcode != 1) Die(flow + ": no echo for key " + std::to_string(i));
      if (!cells) {
        if (m.data.find(R"("type":"output")") != std::string::npos) break;
        continue;
      }
      if (m.data.find("screen_cells") == std::string::npos) continue;
      int n = CountX(m.data);
      if (n > seen) {
        seen = n;
        break;
      }
    }
    lat.push_back(Ms(Clock::now() - t0));
    if (cells && seen >= 3000) {  // a screen full of x scrolls: start afresh
      c->SendText(Input("\x0c"));
      while (c->Read(700ms).opcode == 1) {
      }
      seen = 0;
    }
  }
  h.Stop(key);
  return Pct(lat);
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;
  const int oldKeys = argc > 2 ? std::max(2, std::atoi(argv[2])) : 40;
  signal(SIGPIPE, SIG_IGN);
  benchhost::Name() = "echo_bench";
  HostProc h;
  h.Spawn();  // before any thread of this process
  std::printf("echo_bench %d %d: %u cores, load %.1f at the start\n", keys, oldKeys,
              std::thread::hardware_concurrency(), Load());
  Lat d = EchoDirect(keys);
  Lat raw = EchoHost(h, keys, "term", false, 2000);
  std::string engine;
  Lat gom = EchoHost(h, keys, "gom", true, 2000, &engine);
  Lat term = EchoHost(h, oldKeys, "term", true, 500000);
  Lat d2 = EchoDirect(keys);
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
