#include "internal/juvagent/codexargs.h"

#include <filesystem>

#include "internal/juvagent/testhome.h"

namespace juv::juvagent {
namespace {

const ArgList kPrefix{
    "--no-alt-screen",         "-c", "tui.alternate_screen=never", "-c", "tui.fullscreen_transcript=false", "-c",
    "tui.raw_output_mode=true"};

TEST(CodexArgs, OtherAgentsUnchanged) {
  ArgList a{"--no-alt-screen", "-m", "x", "-c", "tui.raw_output_mode=true"};
  for (const char* id : {"claude", "Codex", "cursor"}) {
    EXPECT_EQ(StripCodexScrollback(id, a), a);
    EXPECT_EQ(EnsureCodexScrollback(id, "/nonexistent", a), a);
    EXPECT_EQ(EnsureCodexModel(id, a, "gpt-5"), a);
  }
}

TEST(CodexArgs, StripScrollbackSwitches) {
  EXPECT_EQ(StripCodexScrollback("codex", {"-c", "tui.alternate_screen=never", "resume", "abc"}),
            (ArgList{"resume", "abc"}));
  EXPECT_EQ(StripCodexScrollback(" codex ", {"--config", "model=o3", "--no-alt-screen", "--config",
                                             "tui.fullscreen_transcript=false", "-c"}),
            (ArgList{"--config", "model=o3", "-c"}));
}

TEST(CodexArgs, InteractiveTUI) {
  struct Case {
    ArgList args;
    bool want;
  };
  const std::vector<Case> cases{
      {{}, true},
      {{"-m", "o3", "resume", "id"}, true},
      {{"-p", "prof", "fork"}, true},
      {{"exec", "prompt"}, false},
      {{"--oss", "resume"}, true},
      {{"--dangerously-bypass-approvals-and-sandbox", "resume", "x"}, true},
      {{"--yolo", "login"}, false},
      {{"", "exec"}, true},
      {{"-m"}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(codexInteractiveTUI(c.args), c.want) << ::testing::PrintToString(c.args);
}

TEST(CodexArgs, EnsureModel) {
  ArgList a{"--model", "a", "-m", "b", "resume", "x"};
  EXPECT_EQ(EnsureCodexModel("codex", a, "  "), a);
  EXPECT_EQ(EnsureCodexModel("codex", a, " gpt-5 "), (ArgList{"-m", "gpt-5", "resume", "x"}));
  ArgList e{"exec", "hi"};
  EXPECT_EQ(EnsureCodexModel("codex", e, "gpt-5"), e);
}

class CodexHelpTest : public testing::HomeTest {
 protected:
  void SetUp() override {
    HomeTest::SetUp();
    prog = root + "/bin/codex";
    runs = root + "/runs.log";
  }
  // A stand-in Codex whose help does or doesn't know the switch, or fails.
  void standIn(const std::string& helpLine, int exitCode) {
    script(prog, "echo \"$@\" >> '" + runs + "'\necho 'Usage: codex [OPTIONS]'\necho '" + helpLine + "' >&2\nexit " +
                     std::to_string(exitCode) + "\n");
  }
  int helpRuns() {
    std::string t = get(runs);
    return static_cast<int>(std::count(t.begin(), t.end(), '\n'));
  }
  std::string prog, runs;
};

TEST_F(CodexHelpTest, SimpleModePrefixOnceAndCachedCapability) {
  standIn("      --no-alt-screen  Keep the main screen", 0);
  ArgList a{"--dangerously-bypass-approvals-and-sandbox", "-c", "tui.raw_output_mode=true", "--no-alt-screen"};
  ArgList got = EnsureCodexScrollback("codex", prog, a);
  ArgList want = kPrefix;
  want.push_back("--dangerously-bypass-approvals-and-sandbox");
  EXPECT_EQ(got, want);
  EXPECT_EQ(EnsureCodexScrollback("codex", prog, got), want) << "exactly one copy";
  EXPECT_EQ(helpRuns(), 1) << "the answer is cached per program version";
  ArgList ex{"exec", "x"};
  EXPECT_EQ(EnsureCodexScrollback("codex", prog, ex), ex);

  // A new version of the program (other size) asks again.
  standIn("no such switch here, longer text", 0);
  EXPECT_EQ(EnsureCodexScrollback("codex", prog, {"resume", "s"}), (ArgList{"resume", "s"}));
  EXPECT_EQ(helpRuns(), 2);
}

TEST_F(CodexHelpTest, FailedHelpRunIsRetried) {
  standIn("--no-alt-screen", 3);
  ArgList a{"resume", "s"};
  EXPECT_EQ(EnsureCodexScrollback("codex", prog, a), a);
  EXPECT_EQ(EnsureCodexScrollback("codex", prog, a), a);
  EXPECT_EQ(helpRuns(), 2) << "a failed run is not cached";
  EXPECT_FALSE(codexBietNoAltScreen(root + "/missing"));
}

TEST_F(CodexHelpTest, EmptyPathLooksUpCodexOnPath) {
  standIn("--no-alt-screen", 0);
  setenv("PATH", (root + "/bin").c_str(), 1);
  EXPECT_TRUE(codexBietNoAltScreen(""));
  setenv("PATH", (root + "/nothing").c_str(), 1);
  EXPECT_FALSE(codexBietNoAltScreen(""));
}

}  // namespace
}  // namespace juv::juvagent
