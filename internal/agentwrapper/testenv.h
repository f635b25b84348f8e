// Shared fixtures of the wrapper tests: a private configuration folder and
// stand-ins for the session and plug-in managers.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "internal/agentwrapper/wrapper.h"

namespace juv::agentwrapper::testing {

class ConfigDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-wrapper-XXXXXX";
    root = mkdtemp(tmpl);
    home = root + "/home";
    std::filesystem::create_directories(home);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    logPath = root + "/cfg/juv/logs/juvagent.log";
  }
  void TearDown() override {
    for (auto& [k, v] : saved) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    std::filesystem::remove_all(root);
  }
  std::vector<nlohmann::json> logLines() {
    std::vector<nlohmann::json> out;
    std::ifstream f(logPath);
    std::string line;
    while (std::getline(f, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string rawLog() {
    std::ifstream f(logPath);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  std::string root, home, logPath;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

class FakeSessions : public SessionManager {
 public:
  bool IsRunning(const std::string& key) override {
    std::lock_guard lock(mu);
    return running.count(key) > 0;
  }
  Status Stop(const std::string& key) override {
    std::lock_guard lock(mu);
    stopped.push_back(key);
    if (!running.erase(key)) return agentspawn::ErrNotRunning;
    return Status::Ok();
  }
  std::vector<std::string> RunningIDs() override {
    std::lock_guard lock(mu);
    return {running.begin(), running.end()};
  }
  Status WriteInput(const std::string& key, std::string_view) override {
    return IsRunning(key) ? Status::Ok() : Status(agentspawn::ErrNotRunning);
  }
  Status SendPromptAgent(const std::string& key, const std::string&, const std::string&) override {
    return IsRunning(key) ? Status::Ok() : Status(agentspawn::ErrNotRunning);
  }
  Status ResizeTu(const std::string& key, const std::string&, uint16_t, uint16_t) override {
    return IsRunning(key) ? Status::Ok() : Status(agentspawn::ErrNotRunning);
  }
  std::mutex mu;
  std::set<std::string> running;
  std::vector<std::string> stopped;
};

class FakePlugins : public Plugins {
 public:
  std::vector<PluginInfo> List() override { return list; }
  Result<InvokeReply> Invoke(const std::string& id, const std::string& action, const nlohmann::json&) override {
    std::lock_guard lock(mu);
    calls.push_back(id + ":" + action);
    auto it = replies.find(id);
    if (it == replies.end()) return Err("không tìm thấy plugin");
    return it->second;
  }
  std::vector<PluginInfo> list;
  std::map<std::string, Result<InvokeReply>> replies;
  std::mutex mu;
  std::vector<std::string> calls;
};

}  // namespace juv::agentwrapper::testing
