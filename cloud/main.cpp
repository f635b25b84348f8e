// juv-cloud: the local stand-in for the makers' cloud. Listens on 127.0.0.1
// only (port 8766 by default, a free one when that is taken) and keeps its
// data in $XDG_DATA_HOME/juv-cloud (~/.local/share/juv-cloud).
//
//   juv-cloud [--port N] [--data DIR] [--safemod-key PEM --safemod-kid ID]
//
// Safe-mode verdicts are signed with the key pair the build made for this
// tree (its public half is compiled into the host), unless --safemod-key
// names another private key.
//
// Prints "JUV_CLOUD_PORT <port>" once it listens.
//
// Published downloads are signed with the build's release key
// (JUV_CLOUD_RELEASE_KEY names another key file); the agent-install registry
// names the Node.js release of JUV_CLOUD_NODE_BASE / JUV_CLOUD_NODE_VERSION
// with the digest pinned in JUV_CLOUD_NODE_SHA256 (none: hosts refuse it).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cloud/artifacts.h"
#include "cloud/service.h"
#include "internal/httpd/mux.h"
#include "internal/httpd/server.h"

namespace {

std::string defaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/juv-cloud";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : ".") + "/.local/share/juv-cloud";
}

// mkdir -p; the last folder is the owner's alone.
bool makeDataDir(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), i == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST) return false;
  }
  return ::chmod(dir.c_str(), 0700) == 0;
}

// The private key this build signs its artifacts with: JUV_CLOUD_RELEASE_KEY
// names another key file; none is read in a build that has no key.
std::string releaseKeyPEM() {
  const char* env = std::getenv("JUV_CLOUD_RELEASE_KEY");
  std::string path = env && *env ? env : JUV_RELEASE_SIGNING_KEY;
  if (path.empty()) return "";
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  std::string pem;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) pem.append(buf, n);
  std::fclose(f);
  return pem;
}

// The host program installed beside this one.
std::string hostBeside() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string p(self, static_cast<size_t>(n));
  return p.substr(0, p.find_last_of('/')) + "/juv";
}

int usage() {
  std::fputs("dùng: juv-cloud [--port N] [--data THƯ_MỤC] [--safemod-key PEM --safemod-kid ID]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8766;
  std::string dataDir = defaultDataDir();
  juv::cloud::SafemodKey key{JUV_CLOUD_SAFEMOD_KEY, JUV_CLOUD_SAFEMOD_KID};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--safemod-key" || a == "--safemod-kid") && i + 1 < argc) {
      (a == "--safemod-key" ? key.path : key.kid) = argv[++i];
      continue;
    }
    if ((a == "--port" || a == "--data") && i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--data") {
        dataDir = v;
        continue;
      }
      char* end = nullptr;
      long p = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || p < 0 || p > 65535) return usage();
      port = static_cast<int>(p);
    } else {
      return usage();
    }
  }
  if (!makeDataDir(dataDir)) {
    std::fprintf(stderr, "juv-cloud: không tạo được thư mục dữ liệu %s: %s\n", dataDir.c_str(), std::strerror(errno));
    return 1;
  }
  ::umask(077);  // the database and its WAL files are the owner's alone
  auto svc = juv::cloud::Service::Open(dataDir + "/cloud.db", {}, key);
  if (!svc.ok()) {
    std::fprintf(stderr, "juv-cloud: %s\n", svc.error().msg.c_str());
    return 1;
  }

  // Signals are taken by one thread only, so that a stop shuts down cleanly.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto ln = juv::httpd::Listen("127.0.0.1", port);
  if (!ln.ok() && port != 0) ln = juv::httpd::Listen("127.0.0.1", 0);
  if (!ln.ok()) {
    std::fprintf(stderr, "juv-cloud: không mở được cổng: %s\n", ln.error().msg.c_str());
    return 1;
  }
  juv::httpd::Mux mux;
  (*svc)->Register(mux);
  juv::cloud::ArtifactsConfig ac;
  ac.publishedDir = dataDir + "/published";
  ac.hostFile = hostBeside();
  ac.keyPEM = releaseKeyPEM();
  ac.version = JUV_HOST_VERSION;
  // Where the agent-install registry sends the host for Node.js, and the
  // digest pinned for it (none: the host refuses the download).
  for (auto [name, field] :
       {std::pair{"JUV_CLOUD_NODE_BASE", &ac.nodeBase}, std::pair{"JUV_CLOUD_NODE_VERSION", &ac.nodeVersion},
        std::pair{"JUV_CLOUD_NODE_SHA256", &ac.nodeSha256}})
    if (const char* v = std::getenv(name); v && *v) *field = v;
  juv::cloud::Artifacts artifacts(ac);
  artifacts.Register(mux, [s = svc->get()](const std::string& t) { return s->TokenValid(t); });
  juv::httpd::HttpServer server(juv::cloud::Service::Guard(mux));
  std::printf("JUV_CLOUD_PORT %d\njuv-cloud: http://127.0.0.1:%d (dữ liệu: %s)\n", (*ln)->Port(), (*ln)->Port(),
              dataDir.c_str());
  std::fflush(stdout);

  // Takes the stop signal; when serving ends on its own, the signal sent
  // below only releases it, so it can be joined.
  std::atomic<bool> served{false};
  std::jthread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    if (!served.load()) server.Shutdown(std::chrono::seconds(5));
  });
  juv::Status st = server.Serve(*ln);
  served.store(true);
  pthread_kill(waiter.native_handle(), SIGTERM);  // still blocked there, so it waits for it
  waiter.join();
  if (!st.ok()) {
    std::fprintf(stderr, "juv-cloud: %s\n", st.error().msg.c_str());
    return 1;
  }
  return 0;
}
