// Every JSON body reader of the host's routes: mutated bodies posted to each
// POST, PUT and PATCH row of the route table, through the whole middleware
// chain of a server in this process, as the owner's UI (a valid nonce) with
// a login, so the bodies get past the gates. The cloud is a closed port on
// loopback. The server must answer every body without a crash.
//
// Input: the pattern of a row (any other first line picks a row by its
// hash), then the text for the path's wildcards, then the body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/route_table.h"
#include "internal/server/server.h"
#include "tests/fuzz/fuzz_util.h"

namespace fs = std::filesystem;
using namespace juv;

namespace {

// Rows left out, each for its reason; every one must still be in the table.
const std::set<std::string> kSkipped = {
    // Starts an agent program in a terminal.
    "POST /api/agents/{id}/start",
    "POST /api/conversations/{id}/start",
    // Start background work per call (a login poll, the quit timer) and
    // read no body.
    "POST /api/login",
    "POST /api/shutdown",
    // Drops the login the other rows need; reads no body.
    "POST /api/logout",
};

struct StringBody : httpd::BodySource {
  std::string data;
  size_t off = 0;
  Result<size_t> Read(std::string& out, size_t n) override {
    size_t k = std::min(n, data.size() - off);
    out.append(data, off, k);
    off += k;
    return k;
  }
};

struct Harness {
  std::string home;
  std::string nonce;
  int closedPort = -1;
  std::unique_ptr<server::Server> srv;
  httpd::Handler handler;
  std::vector<std::string> rows;  // the patterns posted to
};

Harness* h = nullptr;

// A port bound on loopback and never listened on: connecting is refused at once.
int ClosedPort(int* fd) {
  *fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (*fd < 0 || bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    std::abort();
  }
  return ntohs(a.sin_port);
}

std::string Fill(std::string pattern, const std::string& value) {
  auto sp = pattern.find(' ');
  std::string path = sp == std::string::npos ? pattern : pattern.substr(sp + 1);
  const std::string& v = value.empty() ? std::string("1") : value;
  for (auto at = path.find('{'); at != std::string::npos; at = path.find('{', at + v.size())) {
    auto end = path.find('}', at);
    if (end == std::string::npos) break;
    path.replace(at, end - at + 1, v);
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  h = new Harness();
  char tmpl[] = "/tmp/juv-fuzz-server-XXXXXX";
  if (!mkdtemp(tmpl)) std::abort();
  h->home = tmpl;
  fs::create_directories(h->home + "/empty-path");
  setenv("HOME", h->home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  // No program can be found, whatever a handler tries to start.
  setenv("PATH", (h->home + "/empty-path").c_str(), 1);
  int fd;
  int port = ClosedPort(&fd);
  h->closedPort = fd;
  setenv("JUV_SERVER_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  if (!auth::SaveToken(auth::Token{"t", "", {}}).ok()) std::abort();
  fs::current_path(h->home);

  h->srv = server::Server::New(
      nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
  // libFuzzer ends the run with exit(): the server stops there as the host
  // stops it (its features join their threads, which write into the home),
  // then the home goes. Registered once the server is built, so this runs
  // before the statics its start made are destroyed.
  std::atexit([] {
    h->srv->BeginShutdown();
    h->srv.reset();
    ::close(h->closedPort);
    std::error_code ec;
    fs::remove_all(h->home, ec);
  });
  h->handler = h->srv->Handler();
  std::ifstream nf(h->home + "/.config/juv/ui_nonce");
  std::getline(nf, h->nonce);
  if (h->nonce.empty()) std::abort();

  std::set<std::string> all;
  for (size_t i = 0; i < server::kRouteCount; ++i) {
    std::string p = server::kRouteTable[i].pattern;
    all.insert(p);
    if (kSkipped.count(p)) continue;
    if (p.starts_with("POST ") || p.starts_with("PUT ") || p.starts_with("PATCH ")) h->rows.push_back(p);
  }
  for (const auto& p : kSkipped) {
    if (!all.count(p)) juv::fuzz::Broken("a skipped row is no longer in the route table", p);
  }
  if (h->rows.empty()) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = juv::fuzz::Fields(juv::fuzz::View(data, size), 3);
  std::string pattern;
  for (const auto& p : h->rows) {
    if (p == f[0]) pattern = p;
  }
  if (pattern.empty()) pattern = h->rows[std::hash<std::string>{}(f[0]) % h->rows.size()];

  const std::string method = pattern.substr(0, pattern.find(' '));
  httpd::Request r = httpd::NewRequest(method, Fill(pattern, f[1]));
  r.remoteAddr = "127.0.0.1:5000";
  r.host = "127.0.0.1:8765";
  r.header.Set("X-JUV-Caller", h->nonce);
  r.header.Set("Content-Type", "application/json");
  r.contentLength = static_cast<int64_t>(f[2].size());
  auto body = std::make_shared<StringBody>();
  body->data = f[2];
  r.SetBody(body);
  httpd::Recorder w;
  h->handler(w, r);
  FUZZ_CHECK(w.code() >= 100 && w.code() < 600, pattern);
  return 0;
}
