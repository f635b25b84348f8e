// Test helper: runs the fake cloud of tests/fakes (python3) on 127.0.0.1 for
// the whole test program and points the cloud base URL at it. Include it in
// one test file of a program; JUV_SOURCE_DIR names the source tree.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/auth/baseurl.h"
#include "internal/auth/client.h"

extern char** environ;

namespace juv::auth::fakecloud {

// One fake cloud for the whole program; BaseURL points at it.
class Fake : public ::testing::Environment {
 public:
  static inline int port = 0;
  static inline pid_t pid = 0;

  void SetUp() override {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Its standard input: the write end stays open in this program alone
    // until it exits, so the fake ends with it even when a sanitizer report
    // stops it before the tear-down below.
    int life[2];
    ASSERT_EQ(pipe2(life, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_adddup2(&fa, life[0], 0);
    std::string script = std::string(JUV_SOURCE_DIR) + "/tests/fakes/fake_cloud.py";
    const char* argv[] = {"python3", script.c_str(), "--port", "0", "--stdin-lifeline", nullptr};
    ASSERT_EQ(posix_spawnp(&pid, "python3", &fa, nullptr, const_cast<char**>(argv), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(life[0]);
    FILE* f = fdopen(out[0], "r");
    ASSERT_EQ(fscanf(f, "FAKE_CLOUD_PORT %d", &port), 1);
    fclose(f);
    setenv("JUV_SERVER_URL", ("http://127.0.0.1:" + std::to_string(port) + "/").c_str(), 1);
    ASSERT_EQ(BaseURL(), "http://127.0.0.1:" + std::to_string(port));

    char tmpl[] = "/tmp/juv-cloud-test-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(home_);
  }

 private:
  std::string home_;
};

inline ::testing::Environment* const fakeEnv = ::testing::AddGlobalTestEnvironment(new Fake);

inline RawAnswer control(const std::string& method, const std::string& what, const std::string& body = "") {
  OutRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(Fake::port) + "/__fake/" + what;
  if (!body.empty()) req.body = body;
  auto a = sendOnce(req, std::chrono::seconds(5), 1 << 20);
  EXPECT_TRUE(a.ok());
  return a.ok() ? *a : RawAnswer{};
}

inline void script(const nlohmann::json& spec) { control("POST", "script", spec.dump()); }
inline nlohmann::json log() { return nlohmann::json::parse(control("GET", "log").body); }

}  // namespace juv::auth::fakecloud
