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
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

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
