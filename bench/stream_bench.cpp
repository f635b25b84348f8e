// The conversation terminal stream against the pseudo terminal itself, every
// figure a ratio to a reference measured in the same run (the machine is
// shared, so absolute figures move with its load):
//  (1) one viewer of /ws/conv/{id}: a line-at-a-time writer and a block
//      writer, in the raw view and in the cell views, against reading the
//      same writer's terminal directly (the PTY read limit);
//  (2) N conversations at once, each with its viewer: total throughput
//      against N terminals read directly at once; the host's CPU per MB and
//      its memory after the streams;
//  (3) a live viewer beside a stalled one (it stops reading) against the
//      live viewer alone;
//  (4) keystroke echo through the host (a terminal in `cat`), p50 and p99,
//      raw and cell views, beside the echo of the terminal read directly;
//  (5) start to /api/ping answering (start_bench beside this program).
// The host runs in a child process (bench_host.h), so its CPU and memory
// are its own; the viewers run here.
// Usage: stream_bench [MB=64] [conversations=20] [MB each=16] [keys=300]
//        stream_bench --write lines|blocks BYTES   (the writer programs)
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_host.h"
#include "platform/pty.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace juv::benchhost;
using server::testing::WSClient;

namespace {

constexpr std::string_view kEnd = "END-OF-STREAM-MARK";

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// --- the writers -------------------------------------------------------------

bool WriteAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Numbered lines of 80 bytes, one write each; or 64 KiB blocks of them.
int Writer(const std::string& kind, long long bytes) {
  std::string line(80, 'x');
  const bool lines = kind == "lines";
  std::string block;
  long long done = 0;
  for (long long i = 0; done < bytes; ++i) {
    // A ten-digit line number, then the filler.
    char num[32];
    std::snprintf(num, sizeof num, "%010lld", i % 10000000000LL);
    std::memcpy(line.data(), num, 10);
    line[10] = ' ';
    line[11] = 'x';
    line.back() = '\n';
    if (lines) {
      if (!WriteAll(line.data(), line.size())) return 1;
    } else {
      block += line;
      if (block.size() >= 65536) {
        if (!WriteAll(block.data(), block.size())) return 1;
        block.clear();
      }
    }
    done += static_cast<long long>(line.size());
  }
  if (!block.empty() && !WriteAll(block.data(), block.size())) return 1;
  return WriteAll(kEnd.data(), kEnd.size()) ? 0 : 1;
}

std::string g_self;  // this program, for the writers
std::string Script(const std::string& kind, long long bytes) {
  // Raw mode: the bytes arrive as written, so every count is exact.
  return "stty raw -echo; read go; '" + g_self + "' --write " + kind + " " + std::to_string(bytes) + "; read end";
}

// --- the reference: the terminal read directly ----------------------------------

struct Run {
  long long bytes = 0;
  double secs = 0;
  int images = 0;
  double mbs() const { return secs > 0 ? bytes / secs / 1e6 : 0; }
};

std::unique_ptr<platform::Pty> StartPty(const std::string& script) {
  platform::PtyCommand p;
  p.path = "/bin/sh";
  p.argv = {"/bin/sh", "-c", script};
  p.dir = "/tmp";
  auto pty = platform::Pty::Start(p, 40, 120);
  if (!pty.ok()) Die("pty: " + pty.error().message());
  return std::move(*pty);
}

Run Direct(const std::string& kind, long long bytes) {
  auto pty = StartPty(Script(kind, bytes));
  std::this_thread::sleep_for(50ms);  // stty done, as in a session
  Run r;
  std::string buf(32768, '\0'), tail;
  auto t0 = Clock::now();
  (void)pty->Write("\n");
  for (;;) {
    auto n = pty->Read(buf.data(), buf.size());
    if (!n.ok() || *n == 0) break;
    r.bytes += static_cast<long long>(*n);
    tail.append(buf.data(), *n);
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.find(kEnd) != std::string::npos) break;
  }
  r.secs = Secs(Clock::now() - t0);
  (void)pty->Kill();
  (void)pty->Wait();
  return r;
}

// --- viewers ---------------------------------------------------------------------

// A raw viewer: counts the decoded bytes until the end mark.
Run ReadRaw(WSClient& c, Clock::time_point t0) {
  Run r;
  std::string tail;
  constexpr std::string_view head = R"({"type":"output","data":")";
  for (;;) {
    auto m = c.Read(60s);
    if (m.opcode != 1) Die("raw viewer: the stream stopped");
    if (m.data.compare(0, head.size(), head) != 0 || m.data.size() < head.size() + 2) continue;
    auto raw = agentspawn::Base64Decode(std::string_view(m.data).substr(head.size(), m.data.size() - head.size() - 2));
    if (!raw.ok()) continue;
    if (raw->rfind("\x1b"
                   "c",
                   0) == 0) {
      // A fresh picture stands for output this viewer missed: it is not
      // delivered output, and the run is marked as having lost some.
      ++r.images;
      tail = raw->substr(raw->size() > 64 ? raw->size() - 64 : 0);
      if (tail.find(kEnd) != std::string::npos) break;
      continue;
    }
    r.bytes += static_cast<long long>(raw->size());
    tail += *raw;
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.find(kEnd) != std::string::npos) break;
  }
  r.secs = Secs(Clock::now() - t0);
  return r;
}

// The text of a cell packet's rows (a cell's text, or blanks for its run).
std::string CellsText(const std::string& pkt) {
  auto j = nlohmann::json::parse(pkt, nullptr, false);
  std::string out;
  if (!j.is_object()) return out;
  for (const auto& row : j["cells"]) {
    for (const auto& cell : row) {
      std::string t = cell.value("t", std::string());
      out += t.empty() ? std::string(static_cast<size_t>(std::max(1, cell.value("r", 0))), ' ') : t;
    }
    out += "\n";
  }
  return out;
}

// A cell viewer: done when a picture shows the end mark; secs stays 0 when
// no picture showed it within a minute of the last one.
Run ReadCells(WSClient& c, Clock::time_point t0, long long bytes) {
  Run r;
  for (;;) {
    auto m = c.Read(60s);
    if (m.opcode == 2) continue;
    if (m.opcode != 1) return r;
    if (m.data.find("screen_cells") == std::string::npos) continue;
    if (CellsText(m.data).find(kEnd) != std::string::npos) break;
  }
  r.bytes = bytes;
  r.secs = Secs(Clock::now() - t0);
  return r;
}

int g_n = 0;
std::string NewKey() { return "b" + std::to_string(++g_n); }

// One conversation with one viewer: raw ("term" caps) or cells.
Run OneViewer(HostProc& h, const std::string& kind, long long bytes, const std::string& flow, bool cells,
              std::string* engine = nullptr) {
  const std::string key = NewKey();
  std::string e = h.Start(key, flow, Script(kind, bytes));
  if (engine) *engine = e;
  auto c = h.Open(key, cells ? R"(["screen_cells"])" : R"(["term"])");
  std::this_thread::sleep_for(50ms);
  auto t0 = Clock::now();
  c->SendText(Input("\n"));
  Run r = cells ? ReadCells(*c, t0, bytes) : ReadRaw(*c, t0);
  h.Stop(key);
  return r;
}

double StartToPing(const std::string& self) {
  auto sb = std::filesystem::path(self).parent_path() / "start_bench";
  auto juv = std::filesystem::path(self).parent_path() / "juv";
  if (::access(sb.c_str(), X_OK) != 0 || ::access(juv.c_str(), X_OK) != 0) return -1;
  std::string cmd = "'" + sb.string() + "' 5 '" + juv.string() + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  char line[512];
  double ms = -1;
  while (std::fgets(line, sizeof line, p)) {
    const char* at = std::strstr(line, "median ");
    if (std::strstr(line, "start to /api/ping") && at) ms = std::atof(at + 7);
  }
  pclose(p);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  benchhost::Name() = "stream_bench";
  if (argc == 4 && std::string(argv[1]) == "--write") return Writer(argv[2], std::atoll(argv[3]));
  g_self = std::filesystem::absolute(argv[0]).lexically_normal().string();
  const long long mb = argc > 1 ? std::max(1, std::atoi(argv[1])) : 64;
  const int convs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  const long long mbEach = argc > 3 ? std::max(1, std::atoi(argv[3])) : 16;
  const int keys = argc > 4 ? std::max(10, std::atoi(argv[4])) : 300;
  const long long bytes = mb * 1000 * 1000;
  const long long bytesEach = mbEach * 1000 * 1000;
  signal(SIGPIPE, SIG_IGN);

  // Before any thread of this process: the host is forked from it.
  HostProc h;
  h.Spawn();
  const auto [cpu0, rss0] = h.Usage();

  std::printf("stream_bench %s %lld %d %lld %d: %u cores, load %.1f at the start\n", g_self.c_str(), mb, convs, mbEach,
              keys, std::thread::hardware_concurrency(), Load());

  // (1) One viewer.
  std::printf("(1) one viewer, %lld MB, as a ratio of the PTY read limit of the same writer:\n", mb);
  for (const std::string kind : {"lines", "blocks"}) {
    Run ref = Direct(kind, bytes);
    Run raw = OneViewer(h, kind, bytes, "term", false);
    std::string engine;
    Run gom = OneViewer(h, kind, bytes, "gom", true, &engine);
    Run term = OneViewer(h, kind, bytes, "term", true);
    Run ref2 = Direct(kind, bytes);
    const double lim = (ref.mbs() + ref2.mbs()) / 2;
    std::printf(
        "    %-6s writer: PTY read limit %.1f MB/s; raw view %.1f MB/s, ratio %.2f (fresh images %d); cell view "
        "(%s) %.1f MB/s, ratio %.2f%s; old-terminal cell view %.1f MB/s, ratio %.2f%s\n",
        kind.c_str(), lim, raw.mbs(), raw.mbs() / lim, raw.images, engine.c_str(), gom.mbs(), gom.mbs() / lim,
        gom.secs > 0 ? "" : " (no picture showed the end)", term.mbs(), term.mbs() / lim,
        term.secs > 0 ? "" : " (no picture showed the end)");
  }

  // (2) N conversations at once.
  {
    std::vector<Run> ref(static_cast<size_t>(convs));
    auto t0 = Clock::now();
    {
      std::vector<std::thread> ts;
      for (int i = 0; i < convs; ++i)
        ts.emplace_back([&, i] { ref[static_cast<size_t>(i)] = Direct("blocks", bytesEach); });
      for (auto& t : ts) t.join();
    }
    const double refSecs = Secs(Clock::now() - t0);
    std::vector<std::string> ks;
    std::vector<std::unique_ptr<WSClient>> cs;
    for (int i = 0; i < convs; ++i) {
      ks.push_back(NewKey());
      h.Start(ks.back(), "term", Script("blocks", bytesEach));
      cs.push_back(h.Open(ks.back(), R"(["term"])"));
    }
    std::this_thread::sleep_for(100ms);
    const auto [cpuA, rssA] = h.Usage();
    std::vector<Run> got(static_cast<size_t>(convs));
    t0 = Clock::now();
    {
      std::vector<std::thread> ts;
      for (int i = 0; i < convs; ++i)
        ts.emplace_back([&, i] {
          cs[static_cast<size_t>(i)]->SendText(Input("\n"));
          got[static_cast<size_t>(i)] = ReadRaw(*cs[static_cast<size_t>(i)], t0);
        });
      for (auto& t : ts) t.join();
    }
    const double secs = Secs(Clock::now() - t0);
    const auto [cpuB, rssB] = h.Usage();
    long long total = 0;
    int images = 0;
    for (auto& r : got) total += r.bytes, images += r.images;
    const double mbTotal = total / 1e6;
    const double refTotal = convs * static_cast<double>(bytesEach) / 1e6 / refSecs;
    std::printf(
        "(2) %d conversations, %lld MB each, one raw viewer each: total %.1f MB/s against %.1f MB/s of %d terminals "
        "read directly, ratio %.2f (fresh images %d); host CPU %.1f ms per MB\n",
        convs, mbEach, mbTotal / secs, refTotal, convs, mbTotal / secs / refTotal, images, (cpuB - cpuA) / mbTotal);
    const auto [cpuC, rssC] = h.Usage(true);
    (void)cpuC;
    std::printf(
        "    host memory: %.1f MB before any conversation, %.1f MB after the streams (conversations still open), "
        "%.1f MB once free memory is handed back\n",
        rss0 / 1024.0, rssB / 1024.0, rssC / 1024.0);
    (void)rssA;
    for (auto& k : ks) h.Stop(k);
    std::this_thread::sleep_for(2s);  // the sessions' own tasks end
    const auto [cpuD, rssD] = h.Usage(true);
    (void)cpuD;
    std::printf("    host memory after those conversations ended: %.1f MB\n", rssD / 1024.0);
  }

  // (3) A stalled viewer beside a live one.
  {
    Run alone = OneViewer(h, "blocks", bytes, "term", false);
    const std::string key = NewKey();
    h.Start(key, "term", Script("blocks", bytes));
    auto stalled = h.Open(key, R"(["term"])");  // and it never reads again
    auto live = h.Open(key, R"(["term"])");
    std::this_thread::sleep_for(100ms);
    auto t0 = Clock::now();
    live->SendText(Input("\n"));
    Run beside = ReadRaw(*live, t0);
    h.Stop(key);
    std::printf(
        "(3) a live viewer beside a stalled one: %.1f MB/s against %.1f MB/s alone, ratio %.2f (fresh images %d)\n",
        beside.mbs(), alone.mbs(), beside.mbs() / alone.mbs(), beside.images);
  }

  // (4) Keystroke echo.
  {
    Lat d = EchoDirect(keys, 0);
    Lat raw = EchoThroughHost(h, NewKey(), keys, "term", false, 0);
    Lat gom = EchoThroughHost(h, NewKey(), keys, "gom", true, 0);
    const int few = std::min(keys, 40);  // polled: fewer keys say as much
    Lat term = EchoThroughHost(h, NewKey(), few, "term", true, 0);
    std::printf(
        "(4) keystroke echo, p50/p99: terminal read directly %.2f/%.2f ms; raw view %.2f/%.2f ms; cell view "
        "%.2f/%.2f ms; old-terminal cell view (polled every 500 ms) %.1f/%.1f ms over %d keys\n",
        d.p50, d.p99, raw.p50, raw.p99, gom.p50, gom.p99, term.p50, term.p99, few);
  }
  h.Quit();

  // (5) Start-up.
  double ms = StartToPing(g_self);
  if (ms >= 0) {
    std::printf("(5) start to /api/ping answering: median %.1f ms (start_bench)\n", ms);
  } else {
    std::printf("(5) start to /api/ping: start_bench or juv not beside this program\n");
  }
  std::printf("load %.1f at the end\n", Load());
  return 0;
}
