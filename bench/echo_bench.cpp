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
// The host runs in a child process (a server built as the host builds it).
// Usage: echo_bench [keys=300] [old-terminal keys=40]
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentspawn/wsmessage.h"
#include "internal/auth/token.h"
#include "internal/httpd/server.h"
#include "internal/manhinh/phien.h"
#include "internal/server/server.h"
#include "internal/server/sessions_wiring.h"
#include "internal/server/wsclient_testutil.h"
#include "platform/platform.h"
#include "platform/pty.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::testing::WSClient;

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "echo_bench: %s\n", why.c_str());
  std::exit(1);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

const char* kEchoScript = "stty raw -echo; printf ready; exec cat";

// --- the host, in its own process ---------------------------------------------

// Commands, one a line: "start KEY FLOW" (a terminal in cat), "stop KEY",
// "quit"; every answer is one line.
int HostMain(int in, int out) {
  platform::TuneMemory();  // as the host's main does
  char tmpl[] = "/tmp/juv-echo-bench-XXXXXX";
  std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/home");
  setenv("HOME", (root + "/home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
  setenv("JUV_CHAN", "0", 1);
  if (!auth::SaveToken(auth::Token{"bench", "", {}}).ok()) Die("token");
  std::string flow = "term";
  std::mutex flowMu;
  auto srv = server::Server::New(
      nullptr, nullptr, [] {}, "http://127.0.0.1:1");
  auto* sm = srv->services().agentParts.spawn.get();
  sm->SetManHinhResolver([&] {
    std::lock_guard l(flowMu);
    return std::pair<std::string, std::string>{flow, "bench"};
  });
  manhinh::DatCoRodivaz([] { return true; });
  auto http = std::make_unique<httpd::HttpServer>(srv->Handler());
  auto l = httpd::Listen("127.0.0.1", 0);
  if (!l) Die("listen");
  auto listener = *l;
  std::thread serving([&] { (void)http->Serve(listener); });
  FILE* o = fdopen(out, "w");
  FILE* i = fdopen(in, "r");
  std::fprintf(o, "%d %s\n", listener->Port(), srv->services().uiNonce.c_str());
  std::fflush(o);
  char buf[512];
  while (std::fgets(buf, sizeof buf, i)) {
    std::istringstream is(buf);
    std::string verb, key, f;
    is >> verb >> key >> f;
    if (verb == "start") {
      {
        std::lock_guard lk(flowMu);
        flow = f;
      }
      auto c = agentspawn::BuildCmd("/bin/sh", {"-c", kEchoScript}, "/tmp");
      auto st = sm->StartCmd(key, "bench", "sh", c);
      std::fprintf(o, "%s %s\n", st.ok() ? "ok" : "fail", sm->GotmuxScreen(key) ? "gom" : "term");
    } else if (verb == "stop") {
      (void)sm->Stop(key);
      std::fprintf(o, "ok\n");
    } else {
      break;
    }
    std::fflush(o);
  }
  sm->StopAll();
  http->Shutdown(3s);
  serving.join();
  srv.reset();
  std::filesystem::remove_all(root);
  return 0;
}

struct HostProc {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  int port = 0;
  std::string nonce;

  void Spawn() {
    int a[2], b[2];
    if (pipe(a) != 0 || pipe(b) != 0) Die("pipe");
    pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
      close(a[1]);
      close(b[0]);
      _exit(HostMain(a[0], b[1]));
    }
    close(a[0]);
    close(b[1]);
    to = fdopen(a[1], "w");
    from = fdopen(b[0], "r");
    char nb[256] = {0};
    if (std::fscanf(from, "%d %255s", &port, nb) != 2) Die("host did not start");
    nonce = nb;
  }
  std::string Ask(const std::string& cmd) {
    std::fprintf(to, "%s\n", cmd.c_str());
    std::fflush(to);
    char line[512];
    do {  // the port line's own newline comes first once
      if (!std::fgets(line, sizeof line, from)) Die("host gone");
    } while (line[0] == '\n');
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string Start(const std::string& key, const std::string& flow) {
    std::string r = Ask("start " + key + " " + flow);
    if (r.rfind("ok", 0) != 0) Die("start " + key);
    return r.substr(3);
  }
  void Stop(const std::string& key) { Ask("stop " + key); }
  void Quit() {
    std::fprintf(to, "quit\n");
    std::fflush(to);
    int st = 0;
    waitpid(pid, &st, 0);
  }
  std::unique_ptr<WSClient> Open(const std::string& key, const std::string& caps) {
    auto c = std::make_unique<WSClient>(port);
    auto h = c->Open("/ws/conv/" + key, "Sec-WebSocket-Protocol: juv-nonce." + nonce + "\r\n");
    if (h.status != 101) Die("upgrade " + std::to_string(h.status));
    c->SendText(R"({"type":"hello","caps":)" + caps + "}");
    for (;;) {
      auto m = c->Read(10s);
      if (m.opcode != 1) Die("no ready");
      if (m.data.find(R"("type":"ready")") != std::string::npos) return c;
    }
  }
};

std::string Input(const std::string& bytes) {
  return R"({"type":"input","data":")" + agentspawn::Base64Encode(bytes) + "\"}";
}

struct Lat {
  double p50 = 0, p99 = 0;
};
Lat Pct(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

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

int CountX(const std::string& pkt) {
  auto j = nlohmann::json::parse(pkt, nullptr, false);
  if (!j.is_object()) return -1;
  int n = 0;
  for (const auto& row : j["cells"])
    for (const auto& cell : row) {
      std::string t = cell.value("t", std::string());
      n += static_cast<int>(std::count(t.begin(), t.end(), 'x'));
    }
  return n;
}

int g_n = 0;

Lat EchoHost(HostProc& h, int keys, const std::string& flow, bool cells, int pauseUs, std::string* engine = nullptr) {
  const std::string key = "e" + std::to_string(++g_n);
  std::string e = h.Start(key, flow);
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

double Load() {
  double la[3] = {0, 0, 0};
  return getloadavg(la, 3) < 0 ? -1 : la[0];
}

}  // namespace

int main(int argc, char** argv) {
  const int keys = argc > 1 ? std::max(5, std::atoi(argv[1])) : 300;
  const int oldKeys = argc > 2 ? std::max(2, std::atoi(argv[2])) : 40;
  signal(SIGPIPE, SIG_IGN);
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
