// The test-run verdict, the probe run and the one-shot output readers, over
// small shell stand-ins in a temporary folder.
#include "internal/server/features/agentsetup/agentsetup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/server/features/agentsetup/spawn.h"

namespace juv::server::agentsetup {
namespace {

namespace fs = std::filesystem;

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-agentsetup-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string script(const std::string& rel, const std::string& body) {
    fs::path p = fs::path(dir) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  std::string read(const std::string& rel) {
    std::ifstream f(fs::path(dir) / rel);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  std::string dir;
};

TEST_F(StandIns, VerdictOfEachKindOfProgram) {
  const std::string argsLog = dir + "/args";
  struct Case {
    const char* name;
    std::string id;
    std::string body;  // "" for no program at all
    std::string status, message;
  };
  const std::string big(300, 'z');
  const std::vector<Case> cases{
      {"prints its version", "claude", "echo 2.1.0\n", "ok",
       "OK (đã cài — --version chạy được; login/quota user tự xử ở shell)"},
      // Standard input is the null device: a program that reads it ends at once.
      {"reads its input", "claude", "cat >/dev/null; echo 1\n", "ok",
       "OK (đã cài — --version chạy được; login/quota user tự xử ở shell)"},
      {"missing platform part on stderr only", "codex",
       "echo 'Error: Missing optional dependency @openai/codex-linux-x64' >&2; exit 1\n", "reinstall",
       "Codex trên máy bạn cài thiếu phần chạy — bấm Cài lại giúp mình nhé: exit status 1 | Error: Missing optional "
       "dependency @openai/codex-linux-x64"},
      {"other failure, long output", "grok", "echo " + big + "; exit 1\n", "fail",
       "chưa cài / path lỗi (--version fail): " + ("exit status 1 | " + big).substr(0, 160) + "…"},
      {"missing dependency of an unnamed agent", "", "echo 'Missing optional dependency x'; exit 2\n", "reinstall",
       "Agent trên máy bạn cài thiếu phần chạy — bấm Cài lại giúp mình nhé: exit status 2 | Missing optional "
       "dependency x"},
  };
  for (const auto& c : cases) {
    std::string path = script("bin/" + std::string(c.name), c.body);
    Verdict v = spawnTestAgent(c.id, path, nullptr, hostEnv());
    EXPECT_EQ(v.status, c.status) << c.name;
    EXPECT_EQ(v.message, c.message) << c.name;
  }
  EXPECT_EQ(spawnTestAgent("claude", "", nullptr, hostEnv()).message, "chưa có đường dẫn CLI");
  Verdict gone = spawnTestAgent("claude", dir + "/nope", nullptr, hostEnv());
  EXPECT_EQ(gone.status, "fail");
  EXPECT_EQ(gone.message, "đường dẫn không tồn tại: " + dir + "/nope");
}

TEST_F(StandIns, TestArgumentsComeFromTheSpecTextsOnly) {
  std::string path = script("bin/claude", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/../args\"\n");
  auto spec = nlohmann::json::parse(R"({"claude":{"test":["-p",3,"hi",null]},"codex":{"test":[1]}})");
  ASSERT_EQ(spawnTestAgent("claude", path, &spec, hostEnv()).status, "ok");
  EXPECT_EQ(read("args"), "-p\nhi\n");
  // No text in the list, no entry, no spec: the version switch.
  EXPECT_EQ(testArgs("codex", &spec), std::vector<std::string>{"--version"});
  EXPECT_EQ(testArgs("kiro", &spec), std::vector<std::string>{"--version"});
  EXPECT_EQ(testArgs("kiro", nullptr), std::vector<std::string>{"--version"});
}

TEST_F(StandIns, CodexWithoutItsCodeModeHostIsToBeReinstalled) {
  std::string codex = script("p/bin/codex", "echo codex-cli 1.0\n");
  const std::string vendor = "p/lib/node_modules/@openai/codex/node_modules/@openai/codex-linux-x64/vendor/x86/bin/";
  script(vendor + "codex", "");
  Verdict v = spawnTestAgent("codex", codex, nullptr, hostEnv());
  EXPECT_EQ(v.status, "reinstall");
  EXPECT_EQ(v.message, "Codex cài thiếu phần chạy Code Mode cho máy này — bấm Cài lại giúp mình nhé");
  script(vendor + "codex-code-mode-host", "");
  EXPECT_EQ(spawnTestAgent("codex", codex, nullptr, hostEnv()).status, "ok");
  // Without any native program found there is nothing to judge.
  EXPECT_EQ(kiemCodexDuBo(dir + "/elsewhere/bin/codex", ""), "");
}

TEST_F(StandIns, HungProbeIsKilledWithItsChildrenAtTheTimeOut) {
  std::string path = script("bin/hang", "sleep 60 & echo $! > \"$(dirname \"$0\")/../child\"; sleep 60\n");
  auto t0 = std::chrono::steady_clock::now();
  ProbeResult r = probeRun(path, {"--version"}, std::chrono::seconds(1), hostEnv());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text, "quá 1s — đã kill (treo / không headless / mạng chậm?)");
  pid_t child = std::stoi(read("child"));
  // The killed child may linger as a zombie of init for a moment.
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    std::ifstream st("/proc/" + std::to_string(child) + "/stat");
    std::string s((std::istreambuf_iterator<char>(st)), {});
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "the probe's child " << child << " still runs";
}

TEST(WorkerEnv, EachNameOnceColourForcingDroppedHostFirstOnPath) {
  auto env = agentWorkerEnv({"FORCE_COLOR=1", "CLICOLOR_FORCE=1", "CI=0", "PATH=/usr/bin", "HOME=/h"},
                            {"CI=1", "TERM=dumb", "NO_COLOR=1"}, " http://127.0.0.1:4321/ ");
  auto count = [&](const std::string& name) {
    return std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
  };
  auto value = [&](const std::string& name) {
    for (const auto& e : env)
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return std::string("<none>");
  };
  EXPECT_EQ(count("FORCE_COLOR"), 0);
  EXPECT_EQ(count("CLICOLOR_FORCE"), 0);
  for (const char* n : {"CI", "PATH", "JUV_BIN", "JUV_HOST_URL"}) EXPECT_EQ(count(n), 1) << n;
  EXPECT_EQ(value("CI"), "1");
  EXPECT_EQ(value("JUV_HOST_URL"), "http://127.0.0.1:4321/");
  EXPECT_EQ(value("JUV_PORT"), "4321");
  EXPECT_TRUE(value("PATH").ends_with(":/usr/bin")) << value("PATH");
  EXPECT_EQ(count("JUV_PORT"), 1);
  auto noURL = agentWorkerEnv({}, {}, "");
  EXPECT_EQ(std::count_if(noURL.begin(), noURL.end(),
                          [](const std::string& e) { return e.rfind("JUV_", 0) == 0 && e.rfind("JUV_BIN=", 0) != 0; }),
            0);
}

TEST(Names, DisplayFormsAndDurations) {
  EXPECT_EQ(tenDep("  claude "), "Claude");
  EXPECT_EQ(tenDep(" "), "");
  EXPECT_EQ(agentDisplayName("opencode"), "OpenCode");
  EXPECT_EQ(agentDisplayName("commandcode"), "Command Code");
  EXPECT_EQ(agentDisplayName("lạ"), "lạ");
  EXPECT_EQ(durationText(std::chrono::seconds(15)), "15s");
  EXPECT_EQ(durationText(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(durationText(std::chrono::seconds(7200)), "2h0m0s");
  EXPECT_EQ(agentSetupOrder().size(), 10u);
  EXPECT_TRUE(laAgentHeThong("keppo-medium"));
  EXPECT_FALSE(laAgentHeThong("claude"));
}

}  // namespace
}  // namespace juv::server::agentsetup

namespace juv::server {
namespace {

TEST(JsonMode, AnswerAndSessionOfWholeOutput) {
  struct Case {
    const char* name;
    std::string out, text, sid;
  };
  const std::vector<Case> cases{
      {"claude object", R"({"type":"result","result":"42","session_id":"s1"})", "42", "s1"},
      {"plain text", "  xin chào\n", "xin chào", ""},
      {"no answer key", "{\"a\":1}\n{\"b\":2}", "{\"a\":1}\n{\"b\":2}", ""},
      {"response after result", R"({"result":"r","response":"p"})", "p", ""},
      {"last line wins, thread id last in order",
       "{\"text\":\"a\",\"session_id\":\"x\"}\nnot json\n{\"message\":\"b\",\"thread_id\":\"t\"}", "b", "t"},
      {"empty", "  ", "", ""},
  };
  for (const auto& c : cases) {
    auto [text, sid] = jsonModeBocKetQua(c.out);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(sid, c.sid) << c.name;
  }
}

TEST(JsonMode, PartialDeltasAreNotRepeatedByTheFullMessage) {
  std::set<std::string> marked;
  auto delta =
      R"({"type":"stream_event","session_id":"s","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"4"}}})";
  auto full = R"({"type":"assistant","session_id":"s","message":{"content":[{"type":"text","text":"42"}]}})";
  EXPECT_EQ(jsonModeBocKhuc(full, marked).first, "42");  // before any delta
  EXPECT_EQ(jsonModeBocKhuc(delta, marked).first, "4");
  EXPECT_EQ(jsonModeBocKhuc(full, marked), (std::pair<std::string, std::string>{"", "s"}));
  EXPECT_EQ(jsonModeBocKhuc(R"({"type":"result","result":"42"})", marked).first, "");
  EXPECT_EQ(
      jsonModeBocKhuc(R"({"content":[{"text":"a"},{"type":"image","text":"no"},{"type":"text","text":"b"}]})", marked)
          .first,
      "ab");
  EXPECT_EQ(jsonModeBocKhuc("plain", marked).first, "");
  EXPECT_EQ(jsonModeBocKhuc(R"({"type":"item.completed","text":" t "})", marked).first, " t ");
}

}  // namespace
}  // namespace juv::server
