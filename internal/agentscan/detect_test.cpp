#include "internal/agentscan/detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/platform.h"

namespace juv::agentscan {
namespace {

namespace fs = std::filesystem;

agents::Spec specOf(const std::string& id) {
  for (const auto& s : agents::Registry()) {
    if (s.ID == id) return s;
  }
  return {};
}

// A fresh HOME, configuration folder and PATH of stand-in programs.
class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-detect-XXXXXX";
    root = mkdtemp(tmpl);
    home = root + "/home";
    fs::create_directories(home);
    fs::create_directories(root + "/cfg");
    for (const char* v : {"HOME", "PATH", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    setenv("PATH", (root + "/bin1:" + root + "/bin2").c_str(), 1);
    XoaDemDo();
  }
  void TearDown() override {
    for (auto& [k, v] : saved) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    chayLenhPhienBan = runVersion;
    demBayGio = [] { return std::chrono::system_clock::now(); };
    XoaDemDo();
    fs::remove_all(root);
  }
  std::string program(const std::string& rel, const std::string& body, unsigned mode = 0755) {
    std::string p = root + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
  void touch(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "{}";
  }
  std::string root, home;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(Detect, StandInOnPathWithVersionAndLogin) {
  std::string p =
      program("bin2/claude", "#!/bin/sh\n[ \"$1\" = --version ] && printf '  2.1.0 (Claude Code)  \\nmore\\n'\n");
  touch(home + "/.claude/settings.json");
  Result r = DetectSpec(specOf("claude"));
  EXPECT_TRUE(r.Installed);
  EXPECT_EQ(r.Path, p);
  EXPECT_EQ(r.Version, "2.1.0 (Claude Code)");
  EXPECT_EQ(r.Login, "logged_in");
  EXPECT_EQ(r.ToJSON().dump(), "{\"id\":\"claude\",\"name\":\"Claude Code\",\"installed\":true,\"path\":\"" + p +
                                   "\",\"version\":\"2.1.0 (Claude Code)\",\"login\":\"logged_in\"}");

  Result none = DetectSpec(specOf("aider"));
  EXPECT_FALSE(none.Installed);
  EXPECT_EQ(none.Login, "unknown");
  EXPECT_EQ(none.ToJSON().dump(), "{\"id\":\"aider\",\"name\":\"Aider\",\"installed\":false,\"login\":\"unknown\"}");

  Result codex = DetectSpec(specOf("codex"));
  EXPECT_FALSE(codex.Installed);
}

TEST_F(Detect, VersionProbeRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases{
      {"dash v only", "#!/bin/sh\n[ \"$1\" = -v ] && echo v9\nexit 0\n", "v9"},
      {"failing exit", "#!/bin/sh\necho 1.0\nexit 3\n", ""},
      {"long line", "#!/bin/sh\nprintf '%0200d\\n' 7\n", std::string(119, '0') + "0"},
      {"silent", "#!/bin/sh\nexit 0\n", ""},
  };
  for (const auto& c : cases) {
    std::string p = program(std::string("probe/") + c.name, c.body);
    auto spec = specOf("hermes");
    spec.Commands = {p};
    XoaDemDo();
    Result r = detectOne(home, spec);
    EXPECT_TRUE(r.Installed) << c.name;
    EXPECT_EQ(r.Version, c.want) << c.name;
  }
}

TEST_F(Detect, HungProgramCountsRunnableAfterThreeSeconds) {
  std::string log = root + "/runs";
  program("bin1/hermes", "#!/bin/sh\necho \"$1\" >> " + log + "\nexec /bin/sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  Result r = DetectSpec(specOf("hermes"));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.Installed);
  EXPECT_EQ(r.Version, "");
  EXPECT_LT(took, std::chrono::seconds(6));
  std::ifstream f(log);
  std::string all((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(all, "--version\n");  // never tried with -v
}

TEST_F(Detect, RefusedCandidateIsPassedOver) {
  program("bin1/grok", "this is no program\n");  // executable bit, no format: ENOEXEC
  std::string good = program("bin2/grok", "#!/bin/sh\necho grok 1\n");
  Result r = DetectSpec(specOf("grok"));
  EXPECT_TRUE(r.Installed);
  EXPECT_EQ(r.Path, good);
  EXPECT_EQ(r.Version, "grok 1");
  EXPECT_FALSE(ChayDuoc(home, "grok", root + "/bin1/grok"));
}

TEST_F(Detect, ExtraPathCountsEvenWhenItCannotRun) {
  std::string p = home + "/.grok/bin/grok";
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "not runnable";  // no execute bit
  Result r = DetectSpec(specOf("grok"));
  EXPECT_TRUE(r.Installed);
  EXPECT_EQ(r.Path, p);
  EXPECT_EQ(r.Login, "logged_out");
}

TEST_F(Detect, AntigravityIDELauncherIsSkipped) {
  program("bin1/AppData/Local/Antigravity/bin/agy", "#!/bin/sh\necho ide\n");
  setenv("PATH", (root + "/bin1/AppData/Local/Antigravity/bin:" + root + "/bin2").c_str(), 1);
  std::string cli = program("bin2/antigravity-cli", "#!/bin/sh\necho cli 1\n");
  Result r = DetectSpec(specOf("antigravity"));
  EXPECT_EQ(r.Path, cli);
}

TEST_F(Detect, PersonaRows) {
  Result mini = DetectSpec(specOf("keppo-mini"));
  EXPECT_TRUE(mini.Installed);
  EXPECT_EQ(mini.Path, *platform::SelfExePath());
  EXPECT_EQ(mini.Version, VersionNoiBo());
  EXPECT_EQ(mini.Login, "logged_out");
  touch(home + "/.cli-proxy-api/acc.json");
  EXPECT_EQ(DetectSpec(specOf("keppo-mini")).Login, "logged_in");

  // Only npm launchers of pi: not installed.
  program("bin1/npm/pi", "#!/bin/sh\necho 1\n");
  program("lib/node_modules/pi/cli.js", "#!/bin/sh\necho 1\n");
  fs::create_directories(root + "/bin2");
  fs::create_symlink(root + "/lib/node_modules/pi/cli.js", root + "/bin2/pi");
  setenv("PATH", (root + "/bin1/npm:" + root + "/bin2").c_str(), 1);
  EXPECT_FALSE(DetectSpec(specOf("keppo-medium")).Installed);

  std::string own = program("cfg/juv/bin/pi", "#!/bin/sh\necho pi 1.3.0\n");
  Result med = DetectSpec(specOf("keppo-medium"));
  EXPECT_TRUE(med.Installed);
  EXPECT_EQ(med.Path, own);
  EXPECT_EQ(med.Version, "pi 1.3.0");
}

TEST_F(Detect, ProbesAreCachedSharedAndForgotten) {
  program("bin1/kiro-cli", "#!/bin/sh\necho k\n");
  std::atomic<int> runs{0};
  chayLenhPhienBan = [&](const std::string&, const std::string&) {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return VersionRun{"kiro 1", VersionRun::None};
  };
  auto now = std::chrono::system_clock::now();
  demBayGio = [&] { return now; };
  std::thread a([&] { EXPECT_EQ(DetectSpec(specOf("kiro")).Version, "kiro 1"); });
  std::thread b([&] { EXPECT_EQ(DetectSpec(specOf("kiro")).Version, "kiro 1"); });
  a.join();
  b.join();
  EXPECT_EQ(runs.load(), 1);
  now += std::chrono::seconds(599);
  DetectSpec(specOf("kiro"));
  EXPECT_EQ(runs.load(), 1);
  now += std::chrono::seconds(2);
  DetectSpec(specOf("kiro"));
  EXPECT_EQ(runs.load(), 2);
  XoaDemDo();
  DetectSpec(specOf("kiro"));
  EXPECT_EQ(runs.load(), 3);
}

TEST_F(Detect, ProbeStopsOnRefusalAndTimeOut) {
  std::vector<std::string> flags;
  std::vector<VersionRun> answers;
  chayLenhPhienBan = [&](const std::string&, const std::string& flag) {
    flags.push_back(flag);
    VersionRun r = answers.front();
    answers.erase(answers.begin());
    return r;
  };
  std::string p = program("bin1/sgpt", "#!/bin/sh\n");
  answers = {{"", VersionRun::TimedOut}};
  EXPECT_TRUE(ChayDuoc(home, "sgpt", p));
  EXPECT_EQ(flags, std::vector<std::string>{"--version"});
  XoaDemDo();
  flags.clear();
  answers = {{"", VersionRun::Refused}};
  EXPECT_FALSE(ChayDuoc(home, "sgpt", p));
  XoaDemDo();
  flags.clear();
  answers = {{"", VersionRun::Other}, {"", VersionRun::Other}};
  EXPECT_TRUE(ChayDuoc(home, "sgpt", p));
  EXPECT_EQ(flags, (std::vector<std::string>{"--version", "-v"}));
}

TEST_F(Detect, DetectAllFollowsTheCatalogue) {
  program("bin1/opencode", "#!/bin/sh\necho 1.19.3\n");
  auto all = DetectAll();
  ASSERT_EQ(all.size(), agents::Registry().size());
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].ID, agents::Registry()[i].ID);
  EXPECT_TRUE(all[3].Installed);
  EXPECT_EQ(all[3].Version, "1.19.3");
  EXPECT_FALSE(all[1].Installed);
}

TEST_F(Detect, UserBinDirs) {
  fs::create_directories(home + "/.nvm/versions/node/v22.1.0/bin");
  fs::create_directories(home + "/.nvm/versions/node/v20.0.0/bin");
  auto dirs = UserBinDirs(home);
  std::vector<std::string> want{home + "/.local/bin",
                                home + "/bin",
                                home + "/.cargo/bin",
                                home + "/.opencode/bin",
                                home + "/.npm-global/bin",
                                home + "/go/bin",
                                home + "/.volta/bin",
                                home + "/.nvm/versions/node/v20.0.0/bin",
                                home + "/.nvm/versions/node/v22.1.0/bin",
                                root + "/cfg/juv/npm-global/bin",
                                root + "/cfg/juv/node/bin"};
  EXPECT_EQ(dirs, want);
  EXPECT_EQ(UserBinDirs(""), (std::vector<std::string>{root + "/cfg/juv/npm-global/bin", root + "/cfg/juv/node/bin"}));

  // LookCmd falls back to those folders without any permission check.
  touch(home + "/.volta/bin/aider");
  EXPECT_EQ(LookCmd(home, "aider"), home + "/.volta/bin/aider");
  EXPECT_EQ(LookCmd(home, ""), "");
}

TEST(DetectPieces, ExpandHomeAndLaPiNpm) {
  EXPECT_EQ(expandHome("/h", "~/.grok/bin/grok"), "/h/.grok/bin/grok");
  EXPECT_EQ(expandHome("/h", "/opt/x"), "/opt/x");
  EXPECT_EQ(expandHome("", "~/x"), "");
  EXPECT_TRUE(laPiNpm("C:\\Users\\a\\AppData\\Roaming\\npm\\PI.CMD"));
  EXPECT_TRUE(laPiNpm("/x/pi.ps1"));
  EXPECT_TRUE(laPiNpm("/usr/lib/node_modules/pi/dist/cli.js"));
  EXPECT_FALSE(laPiNpm("/home/a/.config/juv/bin/pi"));
}

}  // namespace
}  // namespace juv::agentscan
