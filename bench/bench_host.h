// The conversation host the stream benchmarks measure, in a child process
// (a server built as the host builds it, so its CPU and memory are its own),
// and what the benchmarks share to drive it: the command pipe, viewers of
// /ws/conv/{id}, input messages and latency percentiles.
#pragma once
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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

namespace juv::benchhost {

using namespace std::chrono_literals;

// The benchmark's name, for its messages.
inline std::string& Name() {
  static std::string name = "bench";
  return name;
}

[[noreturn]] inline void Die(const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", Name().c_str(), why.c_str());
  std::exit(1);
}

// The host's side. Commands, one a line: "start KEY FLOW SCRIPT" (a session
// running /bin/sh -c SCRIPT, whose screen flow is FLOW), "stop KEY", "usage"
// (CPU ms and RSS kB), "trim" (the same after the allocator gave back what
// it holds free), "quit"; every answer is one line.
inline int HostMain(int in, int out) {
  platform::TuneMemory();  // as the host's main does
  std::string tmpl = "/tmp/juv-" + Name() + "-XXXXXX";
  std::string root = mkdtemp(tmpl.data());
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
  auto usage = [&] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    long rss = 0;
    std::ifstream st("/proc/self/status");
    for (std::string ln; std::getline(st, ln);)
      if (ln.rfind("VmRSS:", 0) == 0) rss = std::atol(ln.c_str() + 6);
    std::fprintf(o, "%.1f %ld\n", ms(u.ru_utime) + ms(u.ru_stime), rss);
  };
  char buf[8192];
  while (std::fgets(buf, sizeof buf, i)) {
    std::string cmd(buf);
    if (!cmd.empty() && cmd.back() == '\n') cmd.pop_back();
    std::istringstream is(cmd);
    std::string verb, key;
    is >> verb;
    if (verb == "start") {
      std::string f;
      is >> key >> f;
      std::string script;
      std::getline(is, script);
      {
        std::lock_guard lk(flowMu);
        flow = f;
      }
      auto c = agentspawn::BuildCmd("/bin/sh", {"-c", script.substr(1)}, "/tmp");
      auto st = sm->StartCmd(key, "bench", "sh", c);
      std::fprintf(o, "%s %s\n", st.ok() ? "ok" : "fail", sm->GotmuxScreen(key) ? "gom" : "term");
    } else if (verb == "stop") {
      is >> key;
      (void)sm->Stop(key);
      std::fprintf(o, "ok\n");
    } else if (verb == "usage") {
      usage();
    } else if (verb == "trim") {
      platform::ReleaseFreeMemory();
      usage();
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

// The benchmark's side of the pipe.
struct HostProc {
  pid_t pid = -1;
  FILE* to = nullptr;
  FILE* from = nullptr;
  int port = 0;
  std::string nonce;

  // Before any thread of this process.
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
    // The answer to the port line's leftover newline comes first once.
    do {
      if (!std::fgets(line, sizeof line, from)) Die("host gone");
    } while (line[0] == '\n');
    std::string s(line);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // The screen engine the session got ("gom" or "term").
  std::string Start(const std::string& key, const std::string& flow, const std::string& script) {
    std::string r = Ask("start " + key + " " + flow + " " + script);
    if (r.rfind("ok", 0) != 0) Die("start " + key);
    return r.substr(3);
  }
  void Stop(const std::string& key) { Ask("stop " + key); }
  // (CPU ms, RSS kB)
  std::pair<double, long> Usage(bool trim = false) {
    std::istringstream is(Ask(trim ? "trim" : "usage"));
    std::pair<double, long> u;
    is >> u.first >> u.second;
    return u;
  }
  void Quit() {
    std::fprintf(to, "quit\n");
    std::fflush(to);
    int st = 0;
    waitpid(pid, &st, 0);
  }

  // A viewer that said hello with these caps and got "ready".
  std::unique_ptr<server::testing::WSClient> Open(const std::string& key, const std::string& caps) {
    auto c = std::make_unique<server::testing::WSClient>(port);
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

// A terminal in cat, for keystroke echo.
inline constexpr const char* kEchoScript = "stty raw -echo; printf ready; exec cat";

// How many x a "screen_cells" packet shows; -1 when it is no JSON object.
inline int CountX(const std::string& pkt) {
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

inline std::string Input(const std::string& bytes) {
  return R"({"type":"input","data":")" + agentspawn::Base64Encode(bytes) + "\"}";
}

struct Lat {
  double p50 = 0, p99 = 0;
};
inline Lat Pct(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

inline double Load() {
  double la[3] = {0, 0, 0};
  return getloadavg(la, 3) < 0 ? -1 : la[0];
}

// --- keystroke echo ------------------------------------------------------------

inline double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Before a key: a random pause of up to maxUs (none for 0), as a person
// types, so the echo does not fall into step with a timer.
inline void PauseUpTo(int maxUs) {
  static std::mt19937 rnd(12345);
  if (maxUs > 0) std::this_thread::sleep_for(std::chrono::microseconds(rnd() % static_cast<unsigned>(maxUs)));
}

// The echo of a terminal in cat read directly: each "x" written, timed to
// the read that returns it.
inline Lat EchoDirect(int keys, int pauseUs) {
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
    if (!n.ok() || *n == 0) Die("echo: no cat");
    seen.append(buf, *n);
  }
  std::vector<double> lat;
  for (int i = 0; i < keys; ++i) {
    PauseUpTo(pauseUs);
    auto t0 = std::chrono::steady_clock::now();
    (void)t.Write("x");
    auto n = t.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) Die("echo: cat ended");
    lat.push_back(Ms(std::chrono::steady_clock::now() - t0));
  }
  (void)t.Kill();
  (void)t.Wait();
  return Pct(lat);
}

// The echo through the host: a session under key in cat with screen flow
// `flow`, one viewer, raw ("term" caps) or of cells ("screen_cells"). Each
// "x" is timed from its "input" message to the first message that shows
// it: an "output" message in the raw view, a "screen_cells" packet with one
// more x in a cell view. engine, when given, gets the session's screen engine.
inline Lat EchoThroughHost(HostProc& h, const std::string& key, int keys, const std::string& flow, bool cells,
                           int pauseUs, std::string* engine = nullptr) {
  std::string e = h.Start(key, flow, kEchoScript);
  if (engine) *engine = e;
  auto c = h.Open(key, cells ? R"(["screen_cells"])" : R"(["term"])");
  // What came before the first key: everything up to "ready", then a quiet spell.
  while (c->Read(cells ? 700ms : 300ms).opcode == 1) {
  }
  std::vector<double> lat;
  int seen = 0;
  for (int i = 0; i < keys; ++i) {
    PauseUpTo(pauseUs);
    auto t0 = std::chrono::steady_clock::now();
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
    lat.push_back(Ms(std::chrono::steady_clock::now() - t0));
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

}  // namespace juv::benchhost
