#include "internal/agentspawn/command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/platform.h"

namespace juv::agentspawn {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back after.
class EnvGuard {
 public:
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second)
        setenv(it->first.c_str(), it->second->c_str(), 1);
      else
        unsetenv(it->first.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Recipes whose answers a test sets; unset ones keep the neutral answer.
struct TestRecipes : AgentRecipes {
  using Args = std::vector<std::string>;
  std::function<Args(const std::string&)> userBinDirs;
  std::function<Args(const Args&)> opencodeEnv;
  std::function<std::optional<Behavior>(const std::string&)> behaviors;
  std::function<std::optional<Args>(const std::string&, const std::string&, const std::string&, bool)> spawnRecipe;
  std::function<Args(const std::string&, const Args&)> fixedModel;

  Args UserBinDirs(const std::string& home) override { return userBinDirs ? userBinDirs(home) : Args{}; }
  Args OpencodeEnv(const Args& base) override { return opencodeEnv ? opencodeEnv(base) : Args{}; }
  std::optional<Behavior> Behaviors(const std::string& id) override { return behaviors ? behaviors(id) : std::nullopt; }
  std::optional<Args> SpawnRecipe(const std::string& id, const std::string& sid, const std::string& cwd, bool safe,
                                  const std::set<std::string>&) override {
    return spawnRecipe ? spawnRecipe(id, sid, cwd, safe) : std::nullopt;
  }
  Args EnsureFixedModel(const std::string& id, const Args& a) override { return fixedModel ? fixedModel(id, a) : a; }
};

class Command : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cmd-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  TestRecipes r_;
  EnvGuard env_;
};

TEST_F(Command, AgentEnvDropsColourSwitchesAndAppendsTheAgentVariables) {
  env_.Set("NO_COLOR", "1");
  env_.Set("CLICOLOR", "0");
  env_.Set("CLICOLOR_FORCE", "1");
  env_.Set("PATH", "/usr/bin:/bin");
  r_.userBinDirs = [](const std::string&) {
    return std::vector<std::string>{"/opt/a/bin", "", "/opt/a/bin", "/usr/bin:/bin", "/opt/b"};
  };
  r_.opencodeEnv = [](const std::vector<std::string>&) {
    return std::vector<std::string>{"OPENCODE_DISABLE_AUTOUPDATE=1"};
  };
  auto env = agentEnv(r_);
  for (const auto& e : env) {
    EXPECT_NE(e.rfind("NO_COLOR=", 0), 0u) << e;
    EXPECT_NE(e.rfind("CLICOLOR=0", 0), 0u) << e;
  }
  EXPECT_NE(std::find(env.begin(), env.end(), "CLICOLOR_FORCE=1"), env.end());
  std::vector<std::string> tail(env.end() - 9, env.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"TERM=xterm-256color", "COLORTERM=truecolor", "FORCE_COLOR=1", "COLUMNS=120",
                                      "LINES=40", "PATH=/usr/bin:/bin:/opt/a/bin:/opt/b", "GEMINI_SANDBOX=false",
                                      "CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN=1", "CLAUDE_CODE_FORCE_SYNC_OUTPUT=1"}));
  EXPECT_EQ(*(env.end() - 10), "OPENCODE_DISABLE_AUTOUPDATE=1");
  EXPECT_EQ(AgentPATH(r_), "/usr/bin:/bin:/opt/a/bin:/opt/b");
}

TEST_F(Command, GhimJuvPinsTheHostFoldersInFrontOfTheLastPath) {
  env_.Set("XDG_CONFIG_HOME", dir_.c_str());
  auto exe = platform::SelfExePath();
  ASSERT_TRUE(exe.ok());
  std::string exeDir = fs::path(*exe).parent_path().string();
  auto out = GhimJuv({"Path=A", "X=1", "PATH=B", "PATH=C", "Y=2"});
  EXPECT_EQ(out, (std::vector<std::string>{"Path=A", "X=1", "Y=2",
                                           "PATH=" + exeDir + ":" + (dir_ / "juv/bin").string() + ":C",
                                           "JUV_BIN=" + *exe, "PYTHONUTF8=1"}));
  env_.Set("PATH", "/host/bin");
  EXPECT_EQ(GhimJuv({})[0], "PATH=" + exeDir + ":" + (dir_ / "juv/bin").string() + ":/host/bin");
}

TEST_F(Command, WorkingFolderFallsBackToHome) {
  env_.Set("HOME", dir_.c_str());
  fs::create_directories(dir_ / "p");
  EXPECT_EQ(normalizeCWD(""), dir_.string());
  EXPECT_EQ(normalizeCWD("  " + (dir_ / "p").string() + "/ "), (dir_ / "p").string());
  EXPECT_EQ(normalizeCWD((dir_ / "khong-co").string()), dir_.string());
  std::ofstream(dir_ / "tep") << "x";
  EXPECT_EQ(normalizeCWD((dir_ / "tep").string()), dir_.string());
}

TEST_F(Command, BuildCommandUsesRecipeBinariesAndAdjusters) {
  env_.Set("HOME", dir_.c_str());
  fs::create_directories(dir_ / "cai");
  std::ofstream(dir_ / "cai" / "that-su") << "#!/bin/sh\n";
  r_.behaviors = [](const std::string& id) -> std::optional<Behavior> {
    if (id != "demo") return std::nullopt;
    return Behavior{{"that-su"}, {"--mac-dinh"}};
  };
  r_.spawnRecipe = [](const std::string& id, const std::string& sid, const std::string& cwd,
                      bool safe) -> std::optional<std::vector<std::string>> {
    if (id != "demo" || safe) return std::nullopt;
    return std::vector<std::string>{"--resume", sid, "--cwd", cwd, "--model", "m"};
  };
  r_.fixedModel = [](const std::string&, const std::vector<std::string>& a) {
    std::vector<std::string> out;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == "--model") {
        ++i;
        continue;
      }
      out.push_back(a[i]);
    }
    return out;
  };
  Record rec{"demo", "Demo", (dir_ / "cai" / "launcher").string(), true};
  Cmd c = BuildCommand(r_, "", "s1", rec);
  EXPECT_EQ(c.Path, (dir_ / "cai" / "that-su").string());
  EXPECT_EQ(c.Args, (std::vector<std::string>{c.Path, "--resume", "s1", "--cwd", dir_.string()}));
  EXPECT_EQ(c.Dir, dir_.string());
  ASSERT_TRUE(c.Env.has_value());

  r_.spawnRecipe = nullptr;
  Cmd d = BuildCommand(r_, "", "s1", rec);
  EXPECT_EQ(d.Args, (std::vector<std::string>{d.Path, "--mac-dinh"}));
  // Binary names found nowhere: the stored path stays.
  EXPECT_EQ(resolveSpawnBin("/nowhere/x", {"y"}), "/nowhere/x");
  EXPECT_EQ(resolveSpawnBin("/nowhere/y", {"y"}), "/nowhere/y");
}

TEST_F(Command, NodeVersions) {
  struct Case {
    const char* in;
    std::optional<nodeVer> want;
  } cases[] = {{"v20.11.1\n", nodeVer{20, 11, 1}},
               {"v22.1.0-nightly2024", nodeVer{22, 1, 0}},
               {"v18.0.0+build", nodeVer{18, 0, 0}},
               {"20.11.1", std::nullopt},
               {"v20.11", std::nullopt},
               {"v20.x.1", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(phanTichNodeV(c.in), c.want) << c.in;

  // A probe that fails is tried again; a success is cached by path, time and size.
  fs::path node = dir_ / "node";
  std::ofstream(node) << "x";
  int calls = 0;
  NodeVersions scripted([&](const std::string&) -> Result<std::string> {
    if (++calls == 1) return Err("hỏng");
    return std::string("v20.1.2");
  });
  EXPECT_FALSE(scripted.Of(node.string()));
  EXPECT_EQ(scripted.Of(node.string()), (nodeVer{20, 1, 2}));
  EXPECT_EQ(scripted.Of(node.string()), (nodeVer{20, 1, 2}));
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(scripted.Of((dir_ / "khong-co").string()));

  // The real probe runs the program with -v.
  fs::path fake = dir_ / "node-gia";
  std::ofstream(fake) << "#!/bin/sh\necho v21.2.3\n";
  fs::permissions(fake, fs::perms::owner_all);
  EXPECT_EQ(NodeVersions().Of(fake.string()), (nodeVer{21, 2, 3}));
}

}  // namespace
}  // namespace juv::agentspawn
