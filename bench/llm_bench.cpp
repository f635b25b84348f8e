// The LLM gateway's cost over a direct call, measured in the same run: a
// mock provider on the project's HTTP layer (keep-alive, a fixed 1 KiB
// answer, a 20-chunk stream with a settable gap) on loopback, and the real
// host pointed at it as its model proxy (JUV_CPA_PORT) with one stored key
// and an app key. Every figure is the host's against the direct call.
// Usage: llm_bench [plain calls=2000] [streams=200] JUV_BINARY [gap ms=1]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/agentstore/store.h"
#include "internal/httpc/httpc.h"
#include "internal/httpd/http.h"
#include "internal/httpd/server.h"

using namespace juv;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "llm_bench: %s\n", why.c_str());
  std::exit(1);
}

int g_gapMs = 1;

// The mock provider: the model list for the liveness probe, a 1 KiB plain
// answer, or 20 stream chunks.
void Mock(httpd::ResponseWriter& w, httpd::Request& r) {
  if (r.method == "GET") {
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"object":"list","data":[{"id":"llama-x","owned_by":"groq"}]})");
    return;
  }
  auto body = r.ReadAll(1 << 20);
  auto j = nlohmann::json::parse(body.ok() ? *body : "", nullptr, false);
  const bool stream = j.is_object() && j.value("stream", false);
  const std::string model = j.is_object() ? j.value("model", "") : "";
  if (!stream) {
    std::string text(900, 'a');
    nlohmann::json ans{{"id", "c1"},
                       {"object", "chat.completion"},
                       {"model", model},
                       {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}}}};
    std::string out = ans.dump();
    out.resize(std::max<size_t>(out.size(), 1024), ' ');
    w.header().Set("Content-Type", "application/json");
    w.header().Set("Content-Length", std::to_string(out.size()));
    w.Write(out);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  for (int i = 0; i < 20; ++i) {
    if (i && g_gapMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_gapMs));
    nlohmann::json c{{"choices", {{{"index", 0}, {"delta", {{"content", "tok"}}}}}}};
    w.Write("data: " + c.dump() + "\n\n");
    w.Flush();
  }
  w.Write("data: [DONE]\n\n");
}

struct Figures {
  double p50, p99;
};

Figures Stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  return {at(0.5), at(0.99)};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// One call; the time of the whole answer, or of its first body byte.
double Call(httpc::Pool& pool, const std::string& url, const httpc::HeaderList& h, const std::string& body,
            bool first) {
  httpc::Request rq;
  rq.method = "POST";
  rq.url = url;
  rq.headers = h;
  rq.body = body;
  rq.timeout = 30s;
  rq.pool = &pool;
  Clock::time_point t0 = Clock::now(), t1{};
  if (first) {
    rq.onHead = [](int, const httpc::HeaderList&) { return true; };
    rq.onPiece = [&](std::string_view) {
      if (t1 == Clock::time_point{}) t1 = Clock::now();
      return true;
    };
  }
  auto r = httpc::Perform(rq);
  if (!r.ok()) Die("call " + url + ": " + r.error().msg);
  if (r->status != 200) Die("call " + url + ": status " + std::to_string(r->status) + " " + r->body);
  return Ms((first ? t1 : Clock::now()) - t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) Die("usage: llm_bench PLAIN STREAMS JUV_BINARY [GAP_MS]");
  const int plain = std::atoi(argv[1]);
  const int streams = std::atoi(argv[2]);
  const std::string juv = argv[3];
  if (argc > 4) g_gapMs = std::atoi(argv[4]);
  signal(SIGPIPE, SIG_IGN);

  char tmpl[] = "/tmp/juv-llm-bench-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  const std::string home = root + "/home";
  std::filesystem::create_directories(home + "/.config/juv/keppo-mini");
  std::ofstream(home + "/.config/juv/keppo-mini/apikeys.json")
      << R"([{"id":"groq-1a2b3c4d","provider":"groq","key":"gsk-bench","model":"llama-x"}])";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  std::string appKey;
  {
    auto st = agentstore::Store::Open();
    if (!st.ok()) Die("agent store: " + st.error().msg);
    auto k = (*st)->ToolKeyThem("app1", {});
    if (!k.ok()) Die("app key: " + k.error().msg);
    appKey = k->Khoa;
  }

  httpd::HttpServer mock(Mock);
  auto ml = httpd::Listen("127.0.0.1", 0);
  if (!ml) Die("listen");
  auto mockL = *ml;
  std::thread mockT([&] { (void)mock.Serve(mockL); });
  const int mockPort = mockL->Port();

  auto hl = httpd::Listen("127.0.0.1", 0);
  if (!hl) Die("listen");
  const int hostPort = (*hl)->Port();
  (*hl).reset();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("JUV_CPA_PORT", std::to_string(mockPort).c_str(), 1);
    setenv("JUV_SERVER_URL", "http://127.0.0.1:9", 1);
    // The model catalogue would otherwise come from the internet.
    setenv("JUV_CPA_BASE_OPENROUTER", "http://127.0.0.1:9", 1);
    setenv("JUV_NO_TRAY", "1", 1);
    setsid();
    const std::string port = std::to_string(hostPort);
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execl(juv.c_str(), juv.c_str(), "--no-browser", "--host", "127.0.0.1", "--port", port.c_str(), nullptr);
    _exit(127);
  }
  auto stopHost = [&] {
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  };
  httpc::Pool pool(8);
  const std::string hostURL = "http://127.0.0.1:" + std::to_string(hostPort) + "/v1/chat/completions";
  bool up = false;
  for (int i = 0; i < 400 && !up; ++i) {
    httpc::Request rq;
    rq.url = "http://127.0.0.1:" + std::to_string(hostPort) + "/api/ping";
    rq.timeout = 1s;
    auto r = httpc::Perform(rq);
    up = r.ok() && r->status == 200;
    if (!up) std::this_thread::sleep_for(50ms);
  }
  if (!up) {
    stopHost();
    Die("the host did not start");
  }

  const std::string direct = "http://127.0.0.1:" + std::to_string(mockPort) + "/v1/chat/completions";
  const httpc::HeaderList hd{{"Content-Type", "application/json"}, {"Authorization", "Bearer rv-tavu"}};
  const httpc::HeaderList hh{{"Content-Type", "application/json"}, {"X-Juv-Tool-Key", appKey}};
  const std::string msgs = R"("messages":[{"role":"user","content":"hi"}])";
  const std::string bodyD = "{\"model\":\"tk-00000000/llama-x\"," + msgs + "}";
  const std::string bodyH = "{\"engine\":\"api\",\"khong_duoi_web\":true," + msgs + "}";
  const std::string sD = "{\"model\":\"tk-00000000/llama-x\",\"stream\":true," + msgs + "}";
  const std::string sH = "{\"engine\":\"api\",\"khong_duoi_web\":true,\"stream\":true," + msgs + "}";

  // Warm both roads (connections, the host's store and liveness).
  for (int i = 0; i < 20; ++i) {
    Call(pool, direct, hd, bodyD, false);
    Call(pool, hostURL, hh, bodyH, false);
  }
  // Interleaved, so load on the machine hits both roads alike.
  std::vector<double> pd, ph, fd, fh;
  for (int i = 0; i < plain; ++i) {
    pd.push_back(Call(pool, direct, hd, bodyD, false));
    ph.push_back(Call(pool, hostURL, hh, bodyH, false));
  }
  for (int i = 0; i < streams; ++i) {
    fd.push_back(Call(pool, direct, hd, sD, true));
    fh.push_back(Call(pool, hostURL, hh, sH, true));
  }
  stopHost();
  mock.Shutdown(2s);
  mockT.join();
  std::filesystem::remove_all(root);

  Figures d = Stats(pd), h = Stats(ph), f1 = Stats(fd), f2 = Stats(fh);
  std::printf(
      "plain calls (%d, 1 KiB answer): direct p50 %.3f ms p99 %.3f ms; through the host p50 %.3f ms p99 %.3f ms\n",
      plain, d.p50, d.p99, h.p50, h.p99);
  std::printf("  added p50 %.3f ms (aim < 0.3), added p99 %.3f ms (aim < 1); ratio host/direct p50 %.2f p99 %.2f\n",
              h.p50 - d.p50, h.p99 - d.p99, h.p50 / d.p50, h.p99 / d.p99);
  std::printf("first chunk (%d streams of 20 chunks, gap %d ms): direct p50 %.3f ms; through the host p50 %.3f ms\n",
              streams, g_gapMs, f1.p50, f2.p50);
  std::printf("  added p50 %.3f ms (aim < 1); ratio host/direct p50 %.2f\n", f2.p50 - f1.p50, f2.p50 / f1.p50);
  return 0;
}
