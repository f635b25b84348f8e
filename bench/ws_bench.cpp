// Costs of the conversation terminal socket, each against a reference
// measured in the same run:
//  (a) a program writing N MB as fast as it can, carried to one viewer of
//      /ws/conv/{id} as "output" messages, against reading the same
//      program's terminal directly;
//  (b) the keystroke round trip: an "input" message to the echo showing in
//      a "screen_cells" packet, p50 and p99.
// Usage: ws_bench [megabytes=100] [keys=1000]
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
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
#include "platform/pty.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using server::testing::WSClient;

namespace {

double Secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string Writer(long long bytes) {
  return "yes 'abcdefghijklmnopqrstuvwxyz0123456789' | head -c " + std::to_string(bytes);
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "ws_bench: %s\n", why.c_str());
  std::exit(1);
}

// The program's terminal read directly: (bytes, seconds).
std::pair<long long, double> ReadDirect(long long bytes) {
  platform::PtyCommand p;
  p.path = "/bin/sh";
  p.argv = {"/bin/sh", "-c", Writer(bytes)};
  p.dir = "/tmp";
  auto pty = platform::Pty::Start(p, 40, 120);
  if (!pty.ok()) Die("pty: " + pty.error().message());
  auto t0 = Clock::now();
  std::string buf(32768, '\0');
  long long n = 0;
  for (;;) {
    auto r = (*pty)->Read(buf.data(), buf.size());
    if (!r.ok() || *r == 0) break;
    n += static_cast<long long>(*r);
  }
  double s = Secs(Clock::now() - t0);
  (*pty)->Wait().ok();
  return {n, s};
}

struct Host {
  std::string root;
  std::string flow = "term";
  std::unique_ptr<server::Server> srv;
  std::unique_ptr<httpd::HttpServer> http;
  std::shared_ptr<httpd::Listener> listener;
  std::thread serving;

  Host() {
    char tmpl[] = "/tmp/juv-ws-bench-XXXXXX";
    root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/home");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    setenv("JUV_CHAN", "0", 1);
    if (!auth::SaveToken(auth::Token{"bench", "", {}}).ok()) Die("token");
    srv = server::Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    srv->services().agentParts.spawn->SetManHinhResolver([this] {
      return std::pair<std::string, std::string>{flow, "bench"};
    });
    manhinh::DatCoRodivaz([] { return true; });
    http = std::make_unique<httpd::HttpServer>(srv->Handler());
    auto l = httpd::Listen("127.0.0.1", 0);
    if (!l) Die("listen");
    listener = *l;
    serving = std::thread([this] { (void)http->Serve(listener); });
  }
  ~Host() {
    srv->services().agentParts.spawn->StopAll();
    http->Shutdown(3s);
    serving.join();
    srv.reset();
    std::filesystem::remove_all(root);
  }
  void Start(const std::string& key, const std::string& script) {
    auto cmd = agentspawn::BuildCmd("/bin/sh", {"-c", script}, "/tmp");
    if (!srv->services().agentParts.spawn->StartCmd(key, "bench", "sh", cmd).ok()) Die("start " + key);
  }
  std::unique_ptr<WSClient> Open(const std::string& key, const std::string& caps) {
    auto c = std::make_unique<WSClient>(listener->Port());
    auto h = c->Open("/ws/conv/" + key, "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n");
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

// The writer in a session, carried to one raw viewer: (bytes, seconds, fresh images).
struct ThroughWS {
  long long bytes = 0;
  double secs = 0;
  int images = 0;
};
ThroughWS ThroughSocket(Host& h, const std::string& key, long long want) {
  h.flow = "term";
  h.Start(key, "read go; " + Writer(want) + "; read end");
  auto c = h.Open(key, R"(["term"])");
  ThroughWS r;
  // The released line is echoed first (2 bytes): counted with the rest.
  auto t0 = Clock::now();
  c->SendText(Input("\r"));
  while (r.bytes < want) {
    auto m = c->Read(30s);
    if (m.opcode != 1) break;
    // The viewer's own cost stays small: the data member is cut out, not parsed.
    constexpr std::string_view head = R"({"type":"output","data":")";
    if (m.data.compare(0, head.size(), head) != 0 || m.data.size() < head.size() + 2) continue;
    auto raw = agentspawn::Base64Decode(std::string_view(m.data).substr(head.size(), m.data.size() - head.size() - 2));
    if (!raw.ok()) continue;
    if (raw->rfind("\x1b"
                   "c",
                   0) == 0) {
      // The viewer fell behind and was given the screen afresh.
      ++r.images;
      r.bytes = want;
      break;
    }
    r.bytes += static_cast<long long>(raw->size());
  }
  r.secs = Secs(Clock::now() - t0);
  (void)h.srv->services().agentParts.spawn->Stop(key);
  return r;
}

// The same through the session's own viewer queue, without the socket: what
// the session costs by itself (its terminal emulator reads every byte).
ThroughWS ThroughQueue(Host& h, const std::string& key, long long want) {
  h.flow = "term";
  h.Start(key, "read go; " + Writer(want) + "; read end");
  auto* m = h.srv->services().agentParts.spawn.get();
  auto v = m->Attach(key);
  if (!v.ok()) Die("attach");
  ThroughWS r;
  auto t0 = Clock::now();
  (void)m->WriteInput(key, "\r");
  while (r.bytes < want) {
    agentspawn::OutChunk c;
    auto p = v->queue->Next(c, 30s);
    if (p != agentspawn::ViewerQueue::Pop::kChunk) break;
    if (c.image) {
      ++r.images;
      r.bytes = want;
      break;
    }
    r.bytes += static_cast<long long>(c.data->size());
  }
  r.secs = Secs(Clock::now() - t0);
  v->detach();
  (void)m->Stop(key);
  return r;
}

int CountX(const nlohmann::json& pkt) {
  int n = 0;
  for (const auto& row : pkt["cells"])
    for (const auto& cell : row) {
      std::string t = cell.value("t", std::string());
      n += static_cast<int>(std::count(t.begin(), t.end(), 'x'));
    }
  return n;
}

struct Lat {
  double p50 = 0, p99 = 0;
  std::string mode;
};
// flow "gom": cells of the screen (when the Node emulator is there, else the
// session falls back to "term"); "term": the old terminal's polled cells.
Lat Keys(Host& h, int keys, const std::string& flow) {
  h.flow = flow;
  const std::string key = "keys-" + flow;
  h.Start(key, "stty raw -echo; echo ok; exec cat");
  Lat out;
  out.mode = h.srv->services().agentParts.spawn->GotmuxScreen(key) ? "gom" : "term";
  auto c = h.Open(key, R"(["screen_cells"])");
  std::vector<double> lat;
  int seen = 0;
  for (int i = 0; i < keys; ++i) {
    auto t0 = Clock::now();
    c->SendText(Input("x"));
    for (;;) {
      auto m = c->Read(10s);
      if (m.opcode != 1)
        Die("no echo for key " + std::to_string(i) + " (opcode " + std::to_string(m.opcode) + " " + m.data + ")");
      auto j = nlohmann::json::parse(m.data, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "screen_cells") continue;
      int n = CountX(j);
      if (n > seen) {
        seen = n;
        break;
      }
    }
    lat.push_back(Secs(Clock::now() - t0) * 1000);
    // A screen full of x scrolls; start a fresh line well before it is full.
    if (seen >= 4000) {
      c->SendText(Input("\x0c"));
      std::this_thread::sleep_for(100ms);
      seen = 0;
    }
  }
  std::sort(lat.begin(), lat.end());
  out.p50 = lat[lat.size() / 2];
  out.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)];
  (void)h.srv->services().agentParts.spawn->Stop(key);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const long long mb = argc > 1 ? std::max(1, std::atoi(argv[1])) : 100;
  const int keys = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1000;
  const long long bytes = mb * 1024 * 1024;
  Host h;

  auto [refBytes, refSecs] = ReadDirect(bytes);
  ThroughWS ws = ThroughSocket(h, "bulk", refBytes);
  ThroughWS q = ThroughQueue(h, "bulkq", refBytes);
  std::printf(
      "(a) %lld MB: read directly %.3f s (%.0f MB/s); through /ws/conv to one viewer %.3f s (%.0f MB/s), "
      "%lld bytes, fresh images %d; throughput ratio socket/direct %.2f\n",
      mb, refSecs, refBytes / refSecs / 1e6, ws.secs, ws.bytes / ws.secs / 1e6, ws.bytes, ws.images, refSecs / ws.secs);
  std::printf(
      "    for comparison, the session's viewer queue without the socket: %.3f s (%.0f MB/s), ratio to "
      "direct %.2f; the socket's own share: socket/queue %.2f\n",
      q.secs, q.bytes / q.secs / 1e6, refSecs / q.secs, q.secs / ws.secs);

  Lat k = Keys(h, keys, "gom");
  std::printf(
      "(b) keystroke round trip over %d keys (input message → echo in a screen_cells packet, flow %s): "
      "p50 %.2f ms, p99 %.2f ms\n",
      keys, k.mode.c_str(), k.p50, k.p99);
  // The old terminal's pump polls every 500 ms: fewer keys say as much.
  const int few = std::min(keys, 60);
  Lat t = Keys(h, few, "term");
  std::printf("    the same over %d keys in the old-terminal cell view (flow %s, polled): p50 %.2f ms, p99 %.2f ms\n",
              few, t.mode.c_str(), t.p50, t.p99);
  return 0;
}
