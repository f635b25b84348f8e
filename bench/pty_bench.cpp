// Costs of the agent session pipeline, each against a reference measured
// in the same run:
//  (a) a program writing 200 MB into its terminal, read through a session
//      to one viewer, against reading the same program's terminal directly;
//  (b) the same with 8 viewers (none may starve);
//  (c) key-to-echo latency over 1000 keys, through the session and directly.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentspawn/manager.h"
#include "platform/pty.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long long kBytes = 200LL * 1024 * 1024;
const std::string kWriter = "yes 'abcdefghijklmnopqrstuvwxyz0123456789' | head -c " + std::to_string(kBytes);

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU seconds (user + system) this process has used: a cost figure that
// load on the machine does not blur the way wall time does.
double CpuSecs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto tv = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return tv(u.ru_utime) + tv(u.ru_stime);
}
double g_cpu = 0;  // CPU of the last measured run

agentspawn::Cmd Sh(const std::string& script) { return agentspawn::BuildCmd("/bin/sh", {"-c", script}, "/tmp"); }

platform::PtyCommand Direct(const agentspawn::Cmd& c) {
  platform::PtyCommand p;
  p.path = c.Path;
  p.argv = c.Args;
  p.dir = c.Dir;
  p.env = c.Env;
  return p;
}

// Reads the writer's terminal directly; returns (bytes, seconds).
std::pair<long long, double> ReadDirect() {
  auto p = platform::Pty::Start(Direct(Sh(kWriter)), 40, 120);
  if (!p.ok()) {
    std::fprintf(stderr, "pty: %s\n", p.error().message().c_str());
    std::exit(1);
  }
  auto t0 = Clock::now();
  double c0 = CpuSecs();
  std::string buf(32768, '\0');
  long long n = 0;
  for (;;) {
    auto r = (*p)->Read(buf.data(), buf.size());
    if (!r.ok() || *r == 0) break;
    n += static_cast<long long>(*r);
  }
  double s = Secs(Clock::now() - t0);
  g_cpu = CpuSecs() - c0;
  (*p)->Wait().ok();
  return {n, s};
}

struct ViewerStats {
  long long bytes = 0;
  int images = 0;
  Clock::time_point done;
};

// Runs the writer in a session with `viewers` viewers; returns the time
// until every viewer has all `want` bytes (or its queue closed).
double ThroughSession(int viewers, long long want, std::vector<ViewerStats>& stats, uint64_t& dropped) {
  agentspawn::Manager m;
  // The program must not start writing before the viewers are attached.
  const std::string key = "bench-" + std::to_string(viewers);
  if (!m.StartCmd(key, "bench", "sh", Sh("read go; " + kWriter + "; read end")).ok()) std::exit(1);
  stats.assign(viewers, {});
  std::vector<std::shared_ptr<agentspawn::ViewerQueue>> qs;
  for (int i = 0; i < viewers; ++i) qs.push_back(m.Attach(key)->queue);
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < viewers; ++i) {
    ts.emplace_back([&, i] {
      auto& st = stats[i];
      ++ready;
      for (;;) {
        agentspawn::OutChunk c;
        auto r = qs[i]->Next(c, 100ms);
        if (r == agentspawn::ViewerQueue::Pop::kClosed) break;
        if (r == agentspawn::ViewerQueue::Pop::kTimeout) continue;
        if (c.image) {
          ++st.images;
          st.bytes = 0;  // an image replaces what was shown
        }
        st.bytes += static_cast<long long>(c.data->size());
        if (st.bytes >= want) break;
      }
      st.done = Clock::now();
    });
  }
  while (ready < viewers) std::this_thread::yield();
  // The empty line that releases the writer is echoed (2 bytes); it is counted with the rest.
  auto t0 = Clock::now();
  double c0 = CpuSecs();
  m.WriteInput(key, "\r").ok();
  for (auto& t : ts) t.join();
  g_cpu = CpuSecs() - c0;
  Clock::time_point last = t0;
  for (auto& st : stats) last = std::max(last, st.done);
  dropped = m.phien(key)->dropped.load();
  m.Stop(key).ok();
  return Secs(last - t0);
}

struct Lat {
  double p50, p99;
};
Lat Percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2] * 1000, v[v.size() * 99 / 100] * 1000};
}

// Each key goes to a program that echoes it (cat in a raw terminal).
Lat EchoDirect(int keys) {
  auto p = platform::Pty::Start(Direct(Sh("stty raw -echo; echo ok; exec cat")), 40, 120);
  std::string buf(4096, '\0');
  std::string seen;
  while (seen.find("ok") == std::string::npos) {
    auto r = (*p)->Read(buf.data(), buf.size());
    if (!r.ok() || *r == 0) std::exit(1);
    seen.append(buf.data(), *r);
  }
  std::vector<double> lat;
  for (int i = 0; i < keys; ++i) {
    auto t0 = Clock::now();
    (*p)->Write("x").ok();
    for (bool got = false; !got;) {
      auto r = (*p)->Read(buf.data(), buf.size());
      if (!r.ok() || *r == 0) std::exit(1);
      got = std::string_view(buf.data(), *r).find('x') != std::string_view::npos;
    }
    lat.push_back(Secs(Clock::now() - t0));
  }
  (*p)->Kill().ok();
  (*p)->Wait().ok();
  return Percentiles(lat);
}

Lat EchoSession(int keys) {
  agentspawn::Manager m;
  if (!m.StartCmd("echo", "bench", "sh", Sh("stty raw -echo; exec cat")).ok()) std::exit(1);
  auto q = m.Attach("echo")->queue;
  std::this_thread::sleep_for(200ms);
  std::vector<double> lat;
  for (int i = 0; i < keys; ++i) {
    auto t0 = Clock::now();
    m.WriteInput("echo", "x").ok();
    for (bool got = false; !got;) {
      agentspawn::OutChunk c;
      if (q->Next(c, 2s) != agentspawn::ViewerQueue::Pop::kChunk) std::exit(1);
      got = c.data->find('x') != std::string::npos;
    }
    lat.push_back(Secs(Clock::now() - t0));
  }
  m.Stop("echo").ok();
  return Percentiles(lat);
}

}  // namespace

int main(int argc, char** argv) {
  // The kernel's terminal path dominates and varies from run to run (more so
  // in a virtual machine), so the rounds interleave the reference and the
  // session and each round's ratio uses its own reference.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  std::vector<double> ratio1, ratio8;
  for (int r = 1; r <= rounds; ++r) {
    auto [refBytes, refSecs] = ReadDirect();
    const double refCpu = g_cpu;
    std::printf("round %d reference: read directly %lld bytes in %.3f s (%.0f MB/s), host CPU %.2f s\n", r, refBytes,
                refSecs, refBytes / refSecs / 1e6, refCpu);
    for (int viewers : {1, 8}) {
      std::vector<ViewerStats> st;
      uint64_t dropped = 0;
      double s = ThroughSession(viewers, refBytes, st, dropped);
      long long minB = refBytes, maxB = 0;
      int images = 0;
      for (auto& v : st) {
        minB = std::min(minB, v.bytes);
        maxB = std::max(maxB, v.bytes);
        images += v.images;
      }
      (viewers == 1 ? ratio1 : ratio8).push_back(refSecs / s);
      std::printf(
          "round %d (%c) %d viewer%s: %.3f s (%.0f MB/s), ratio %.2f, host CPU %.2f s (%.2fx); bytes per "
          "viewer min %lld max %lld, fresh images %d, chunks missed %llu\n",
          r, viewers == 1 ? 'a' : 'b', viewers, viewers == 1 ? "" : "s", s, refBytes / s / 1e6, refSecs / s, g_cpu,
          g_cpu / refCpu, minB, maxB, images, static_cast<unsigned long long>(dropped));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("(a) 200 MB through a session to 1 viewer: median throughput ratio to direct %.2f\n", median(ratio1));
  std::printf("(b) the same to 8 viewers: median ratio %.2f\n", median(ratio8));

  Lat d = EchoDirect(1000);
  Lat p = EchoSession(1000);
  std::printf("(c) key to echo over 1000 keys: session p50 %.2f ms p99 %.2f ms; direct p50 %.3f ms p99 %.3f ms\n",
              p.p50, p.p99, d.p50, d.p99);
  return 0;
}
