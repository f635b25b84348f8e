// Test helper: runs tests/fakes/fake_files.py (python3) on 127.0.0.1 and
// talks to its control API. JUV_SOURCE_DIR names the source tree.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/httpc/httpc.h"

extern char** environ;

namespace juv::testfakes {

class FakeFiles {
 public:
  FakeFiles() {
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string script = std::string(JUV_SOURCE_DIR) + "/tests/fakes/fake_files.py";
    const char* argv[] = {"python3", script.c_str(), "--port", "0", nullptr};
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    if (f == nullptr || fscanf(f, "FAKE_FILES_PORT %d", &port_) != 1) port_ = 0;
    if (f) fclose(f);
  }
  ~FakeFiles() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  FakeFiles(const FakeFiles&) = delete;
  FakeFiles& operator=(const FakeFiles&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Puts a file (see fake_files.py); gives {"sha256", "size"}.
  nlohmann::json put(const nlohmann::json& spec) const { return control("POST", "put", spec.dump()); }
  nlohmann::json log() const { return control("GET", "log"); }
  void clearLog() const { control("DELETE", "log"); }
  void reset() const { control("POST", "reset", "{}"); }
  // The logged requests to one path.
  nlohmann::json requestsTo(const std::string& path) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& e : log())
      if (e["path"] == path) out.push_back(e);
    return out;
  }

 private:
  nlohmann::json control(const std::string& method, const std::string& what, const std::string& body = "") const {
    httpc::Request r;
    r.method = method;
    r.url = url("/__files/" + what);
    if (!body.empty()) r.body = body;
    r.timeout = std::chrono::seconds(60);
    r.cap = 64u << 20;
    auto a = httpc::Perform(r);
    if (!a.ok()) return nlohmann::json();
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }

  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace juv::testfakes
