#include "internal/agentwrapper/headless.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace juv::agentwrapper {
namespace {

using L = std::vector<std::string>;

TEST(HeadlessArgs, ProfilesWithAndWithoutSessions) {
  unsetenv("JUV_KEPPO_HARNESS");
  struct Case {
    const char* agent;
    HeadlessOpts o;
    L want;
  };
  const std::vector<Case> cases{
      {"claude",
       {"P", "S", true},
       {"-p", "P", "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions", "--resume", "S"}},
      {"claude", {"P", "", false}, {"-p", "P", "--dangerously-skip-permissions"}},
      {"opencode", {"P", "S", true}, {"run", "--format", "json", "--auto", "--session", "S", "P"}},
      {"opencode", {"P", "S", false}, {"run", "P", "--session", "S"}},
      {"opencode", {"P", "", true}, {"run", "--format", "json", "--auto", "P"}},
      {"cursor", {"P", "S", false}, {"-p", "P", "--force", "--trust", "--resume", "S"}},
      {"grok", {"P", "S", true}, {"-p", "P", "--output-format", "streaming-json", "--always-approve", "--resume", "S"}},
      {"antigravity", {"P", "S", false}, {"-p", "P", "--dangerously-skip-permissions", "--conversation", "S"}},
      {"kiro", {"P", "S", true}, {"chat", "--no-interactive", "--trust-all-tools", "P", "--resume-id", "S"}},
      {" codex ", {"P", "S", false}, {"exec", "--dangerously-bypass-approvals-and-sandbox", "P"}},
      {"keppo-mini", {"P", "", true}, {"-p", "P", "--output-format", "stream-json"}},
      // Text of the prompt is never taken for a placeholder.
      {"claude", {"say {{SID}}", "S", false}, {"-p", "say {{SID}}", "--dangerously-skip-permissions", "--resume", "S"}},
  };
  for (const auto& c : cases) {
    auto got = HeadlessArgs(c.agent, c.o);
    ASSERT_TRUE(got) << c.agent;
    EXPECT_EQ(*got, c.want) << c.agent;
  }
  EXPECT_FALSE(HeadlessArgs("aider", {"P", "", false}));
  EXPECT_FALSE(HeadlessArgs("keppo-medium", {"P", "", false}));
}

TEST(HeadlessArgs, PersonaUsesThePiStub) {
  SetPiHeadlessArgs([](const std::string& id, const std::string& prompt, bool stream, const std::string& sid) {
    return L{"pi", id, prompt, stream ? "json" : "print", sid};
  });
  EXPECT_EQ(*HeadlessArgs("keppo-medium", {"P", "s1", true}), (L{"pi", "keppo-medium", "P", "json", "s1"}));
  setenv("JUV_KEPPO_HARNESS", "pi", 1);
  EXPECT_EQ(*HeadlessArgs("keppo-mini", {"P", "", false}), (L{"pi", "keppo-mini", "P", "print", ""}));
  unsetenv("JUV_KEPPO_HARNESS");
  SetPiHeadlessArgs(nullptr);
}

}  // namespace
}  // namespace juv::agentwrapper
