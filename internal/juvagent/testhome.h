// A private home folder for the tests of this package: HOME and the
// variables the agents' stores honour point into a fresh temporary folder.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace juv::juvagent::testing {

class HomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-juvagent-XXXXXX";
    root = mkdtemp(tmpl);
    home = root + "/home";
    std::filesystem::create_directories(home);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "HERMES_HOME", "CODEX_HOME", "PATH"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "HERMES_HOME", "CODEX_HOME"}) unsetenv(v);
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
  // Writes a file, creating its folders.
  static void put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string get(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  }
  // An executable shell script.
  static void script(const std::string& path, const std::string& body) {
    put(path, "#!/bin/sh\n" + body);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  std::string root, home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}  // namespace juv::juvagent::testing
