// Test helpers: a throw-away HOME and the stand-in proxy of tests/fakes put
// in place as the engine; JUV_SOURCE_DIR names the source tree.
#pragma once
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "internal/httpc/httpc.h"
#include "pkg/cpa/manager.h"
#include "platform/platform.h"

namespace juv::cpa::testutil {

namespace fs = std::filesystem;

inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

inline std::string readAll(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

inline void writeAll(const std::string& p, const std::string& data) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

inline unsigned modeOf(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

template <class F>
bool waitFor(F pred, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

// HOME in a fresh folder (its name may hold a space), restored afterwards.
class TempHome : public ::testing::Test {
 protected:
  virtual const char* homeName() const { return "home"; }
  void SetUp() override {
    char tmpl[] = "/tmp/juv-cpa-XXXXXX";
    root = mkdtemp(tmpl);
    home = root + "/" + homeName();
    fs::create_directories(home);
    if (const char* h = std::getenv("HOME")) oldHome = h;
    setenv("HOME", home.c_str(), 1);
  }
  void TearDown() override {
    if (m) m->killOurCPA(false);
    setenv("HOME", oldHome.c_str(), 1);
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The stand-in as the installed engine, a configuration on port with the
  // default client key, and a marker naming it.
  void installStandin(int port, const std::string& edit = "", const std::string& extraConfig = "") {
    std::string src = readAll(std::string(JUV_SOURCE_DIR) + "/tests/fakes/standin_proxy.py");
    ASSERT_FALSE(src.empty());
    if (edit == "never-listen") {
      auto at = src.find("STANDIN_NEVER_LISTEN = False");
      src.replace(at, 28, "STANDIN_NEVER_LISTEN = True ");
    }
    writeAll(cpaBinTarget(), src);
    ::chmod(cpaBinTarget().c_str(), 0755);
    writeAll(cpaConfigTarget(), "port: " + std::to_string(port) +
                                    "\nhost: \"127.0.0.1\"\napi-keys:\n  - \"rv-tavu\"\nauth-dir: \"" + cpaAuthDir() +
                                    "\"\n" + extraConfig);
    Marker mk;
    mk.CPABin = cpaBinTarget();
    ASSERT_TRUE(writeMarker(mk).ok());
  }
  void scenario(const std::string& json) { writeAll(cpaDir() + "/standin.json", json); }
  void account(const std::string& name, const std::string& json) { writeAll(cpaAuthDir() + "/" + name, json); }

  Manager& manager(int port) {
    m = std::make_unique<Manager>(port);
    return *m;
  }

  // One GET of the stand-in's own view.
  std::string standin(const std::string& path) {
    httpc::Request rq;
    rq.url = "http://127.0.0.1:" + std::to_string(m->port()) + path;
    rq.timeout = std::chrono::seconds(3);
    auto r = httpc::Perform(rq);
    return r.ok() ? r->body : "";
  }

  std::string root, home, oldHome;
  std::unique_ptr<Manager> m;
};

}  // namespace juv::cpa::testutil
