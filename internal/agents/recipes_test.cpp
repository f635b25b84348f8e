#include "internal/agents/recipes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/agents/catalog.h"

namespace juv::agents {
namespace {

constexpr const char* DSP = "--dangerously-skip-permissions";
constexpr const char* CBP = "--dangerously-bypass-approvals-and-sandbox";

bool isUUID(const std::string& s) {
  if (s.size() != 36 || s[14] != '4') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return std::string("89ab").find(s[19]) != std::string::npos;
}

// Replaces the pinned id of a fresh session by "<NEW>" so rows can be compared.
ArgList markNew(const StartRecipe& r) {
  ArgList out = r.Args;
  for (auto& a : out) {
    if (!r.SessionID.empty() && a == r.SessionID) a = "<NEW>";
  }
  return out;
}

class Recipes : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("JUV_KEPPO_HARNESS");
    SetRawRecipePi([](const std::string& id, const std::string& sid) {
      return StartRecipe{{"pi-for", id, sid.empty() ? "fresh" : sid}, sid.empty() ? "pi-new" : "", false};
    });
  }
  void TearDown() override {
    SetRawRecipePi(nullptr);
    unsetenv("JUV_KEPPO_HARNESS");
  }
};

// Every catalogue program: the start without a session, and the resume of S1.
TEST_F(Recipes, EveryCatalogueProgram) {
  struct Row {
    const char* id;
    bool startOK;
    ArgList start;  // "<NEW>" marks the host-chosen id
    bool pinsNew;
    bool needResolve;
    bool resumeOK;
    ArgList resume;
  };
  const std::vector<Row> rows{
      {"claude", true, {DSP, "--session-id", "<NEW>"}, true, false, true, {DSP, "--resume", "S1"}},
      {"aider", false, {}, false, false, false, {}},
      {"codex", true, {CBP}, false, true, true, {CBP, "resume", "S1"}},
      {"opencode", true, {"--auto"}, false, true, true, {"--auto", "--session", "S1"}},
      {"cursor", false, {}, false, false, true, {"--sandbox", "disabled", "--yolo", "--trust", "--resume", "S1"}},
      {"antigravity",
       true,
       {DSP, "--add-dir", "{{CWD}}"},
       false,
       true,
       true,
       {DSP, "--add-dir", "{{CWD}}", "--conversation", "S1"}},
      {"chatgpt", false, {}, false, false, false, {}},
      {"kiro",
       true,
       {"chat", "--trust-all-tools"},
       false,
       true,
       true,
       {"chat", "--trust-all-tools", "--resume-id", "S1"}},
      {"hermes", true, {"--yolo"}, false, true, true, {"--yolo", "--resume", "S1"}},
      {"sgpt", false, {}, false, false, false, {}},
      {"grok",
       true,
       {"--always-approve", "--session-id", "<NEW>"},
       true,
       false,
       true,
       {"--always-approve", "--resume", "S1"}},
      {"keppo-mini",
       true,
       {"keppo-agent", "--conversation", "<NEW>"},
       true,
       false,
       true,
       {"keppo-agent", "--conversation", "S1"}},
      {"keppo-medium", true, {"pi-for", "keppo-medium", "fresh"}, false, false, true, {"pi-for", "keppo-medium", "S1"}},
  };
  ASSERT_EQ(rows.size(), Registry().size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& w = rows[i];
    ASSERT_EQ(Registry()[i].ID, w.id);
    auto start = RawRecipe(w.id, "");
    ASSERT_EQ(start.has_value(), w.startOK) << w.id;
    if (start) {
      EXPECT_EQ(markNew(*start), w.start) << w.id;
      EXPECT_EQ(start->NeedResolve, w.needResolve) << w.id;
      if (w.pinsNew) {
        EXPECT_TRUE(isUUID(start->SessionID)) << w.id << " " << start->SessionID;
      } else if (std::string(w.id) != "keppo-medium") {
        EXPECT_EQ(start->SessionID, "") << w.id;
      }
    }
    auto resume = RawRecipe(w.id, "S1");
    ASSERT_EQ(resume.has_value(), w.resumeOK) << w.id;
    if (resume) {
      EXPECT_EQ(resume->Args, w.resume) << w.id;
      EXPECT_EQ(resume->SessionID, "") << w.id;
      EXPECT_FALSE(resume->NeedResolve) << w.id;
    }
  }
}

TEST_F(Recipes, PiAgentsFollowTheHarness) {
  EXPECT_TRUE(IsPiAgent("keppo-medium"));
  EXPECT_FALSE(IsPiAgent("keppo-mini"));
  setenv("JUV_KEPPO_HARNESS", " PI ", 1);
  EXPECT_TRUE(IsPiAgent("keppo-mini"));
  auto r = RawRecipe("keppo-mini", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, (ArgList{"pi-for", "keppo-mini", "fresh"}));
  SetRawRecipePi(nullptr);
  EXPECT_FALSE(RawRecipe("keppo-medium", ""));
}

TEST_F(Recipes, SessionIDsThatCouldPassForFlagsOrPathsAreRefused) {
  for (const char* bad : {"-x", "--config=/etc/x", "a/b", "a\\b", "..", "a b", "x\n"}) {
    EXPECT_FALSE(RawRecipe("codex", bad)) << bad;
    auto g = ClaudeGuard(bad, StartRecipe{{DSP}, "", true}, nullptr);
    EXPECT_EQ(g.recipe.Args, ArgList{DSP}) << bad;
    EXPECT_TRUE(g.recipe.NeedResolve);
    EXPECT_EQ(g.pinned, "");
  }
  EXPECT_TRUE(RawRecipe("codex", "019a-7f_x.1"));
}

TEST_F(Recipes, SpawnRecipeCwdAndSafeMode) {
  auto r = SpawnRecipe("antigravity", SpawnOpts{});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, ArgList{DSP});
  r = SpawnRecipe("antigravity", SpawnOpts{"", "/w/p q", false, nullptr});
  EXPECT_EQ(r->Args, (ArgList{DSP, "--add-dir", "/w/p q"}));
  r = SpawnRecipe("cursor", SpawnOpts{"S1", "", true, nullptr});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Args, (ArgList{"--resume", "S1"}));
  r = SpawnRecipe("kiro", SpawnOpts{"", "", true, nullptr});
  EXPECT_EQ(r->Args, ArgList{"chat"});
  EXPECT_FALSE(SpawnRecipe("cursor", SpawnOpts{}));
  // A folder that looks like a flag is never handed over as a value.
  r = SpawnRecipe("antigravity", SpawnOpts{"", "--evil", false, nullptr});
  EXPECT_EQ(r->Args, ArgList{DSP});
}

TEST_F(Recipes, ClaudeGuard) {
  InUseMap inUse{{"S1", "7"}, {"S2", ""}};
  auto g = ClaudeGuard("S1", StartRecipe{{"whatever"}, "", false}, &inUse);
  EXPECT_EQ(g.recipe.Args, ArgList{DSP});
  EXPECT_TRUE(g.recipe.NeedResolve);
  EXPECT_EQ(g.pinned, "");
  g = ClaudeGuard("S2", StartRecipe{{"whatever"}, "", true}, &inUse);
  EXPECT_EQ(g.recipe.Args, (ArgList{DSP, "--resume", "S2"}));
  EXPECT_FALSE(g.recipe.NeedResolve);
  EXPECT_EQ(g.pinned, "S2");

  g = ClaudeGuard("", StartRecipe{{DSP, "--session-id", "OLD"}, "OLD", false}, &inUse);
  ASSERT_EQ(g.recipe.Args.size(), 3u);
  EXPECT_NE(g.recipe.Args[2], "OLD");
  EXPECT_TRUE(isUUID(g.recipe.Args[2]));
  EXPECT_EQ(g.recipe.SessionID, g.recipe.Args[2]);
  EXPECT_EQ(g.pinned, g.recipe.Args[2]);

  g = ClaudeGuard("", StartRecipe{{DSP, "--session-id", "S1"}, "S1", false}, &inUse);
  EXPECT_EQ(g.recipe.Args, ArgList{DSP});
  EXPECT_TRUE(g.recipe.NeedResolve);

  // The last argument is never taken as the flag.
  StartRecipe tail{{"--x", "--session-id"}, "", false};
  g = ClaudeGuard("", tail, nullptr);
  EXPECT_EQ(g.recipe.Args, tail.Args);
  EXPECT_EQ(g.pinned, "");
  g = ClaudeGuard("", StartRecipe{{}, "", false}, nullptr);
  EXPECT_EQ(g.recipe.Args, ArgList{DSP});
  EXPECT_TRUE(g.recipe.NeedResolve);

  auto other = GuardRecipe("codex", "S1", StartRecipe{{"a"}, "", false}, &inUse);
  EXPECT_EQ(other.recipe.Args, ArgList{"a"});
  EXPECT_EQ(other.pinned, "S1");
}

TEST(Transforms, ApplyCwd) {
  EXPECT_EQ(ApplyCwd({"--add-dir", "{{CWD}}", "word"}, "  "), ArgList{"word"});
  EXPECT_EQ(ApplyCwd({"word", "{{CWD}}"}, ""), ArgList{"word"});
  EXPECT_EQ(ApplyCwd({"x={{CWD}}"}, ""), ArgList{"x={{CWD}}"});
  EXPECT_EQ(ApplyCwd({"{{CWD}}"}, " /a "), ArgList{" /a "});
}

TEST(Transforms, SubstEveryOccurrence) {
  EXPECT_EQ(subst({"a{{SID}}b{{SID}}", "c"}, "{{SID}}", "x"), (ArgList{"axbx", "c"}));
  EXPECT_EQ(subst({"{{SID}}"}, "{{SID}}", "{{SID}}{{SID}}"), ArgList{"{{SID}}{{SID}}"});
}

TEST(Transforms, BypassAndCodex) {
  EXPECT_EQ(StripBypassFlags({"--auto", "--sandbox", "disabled", "--sandbox", "ro", "p", "--yolo", "--trust",
                              "--always-approve", "--trust-all-tools", DSP, CBP, "--sandbox"}),
            (ArgList{"--sandbox", "ro", "p", "--sandbox"}));
  EXPECT_EQ(EnsureCodexNoSandbox("codex", {"-s", "read-only", "--full-auto", "prompt"}), (ArgList{CBP, "prompt"}));
  EXPECT_EQ(EnsureCodexNoSandbox(" codex ", {"x", CBP, "-a", "never"}), (ArgList{"x", CBP}));
  EXPECT_EQ(EnsureCodexNoSandbox("claude", {"-s", "v"}), (ArgList{"-s", "v"}));
}

TEST(Transforms, OpenCodeModels) {
  EXPECT_EQ(ChuanHoaOpenCodeModelID("  big-pickle "), "opencode/big-pickle");
  EXPECT_EQ(ChuanHoaOpenCodeModelID(" a/b "), "a/b");
  EXPECT_EQ(ChuanHoaOpenCodeModelID("  "), "");
  EXPECT_TRUE(OpenCodeModelCam("opencode/MUSE-1"));
  EXPECT_TRUE(OpenCodeModelCam("ling-3.1-x"));
  EXPECT_FALSE(OpenCodeModelCam("ling-3-x"));
  EXPECT_EQ(EnsureFixedModelCho("opencode", {"--model", "v", "-m"}, "anthropic/claude"),
            (ArgList{"--model", "anthropic/claude"}));
  EXPECT_EQ(EnsureFixedModelCho("opencode", {"run", "-m", "v"}, "muse-2"), ArgList{"run"});
  EXPECT_EQ(EnsureFixedModelCho("opencode", {"run", "-m", "v"}, ""), ArgList{"run"});
  EXPECT_EQ(EnsureFixedModel("claude", {"--model", "v"}), (ArgList{"--model", "v"}));
  EXPECT_EQ(EnsureMiniFlag("opencode", {"--mini", "x"}), (ArgList{"--mini", "x"}));
  EXPECT_EQ(EnsureMiniFlag("opencode", {"x"}), (ArgList{"x", "--mini"}));
  EXPECT_EQ(StripMiniFlag("opencode", {"--mini", "x", "--mini"}), ArgList{"x"});
  EXPECT_EQ(StripMiniFlag("codex", {"--mini"}), ArgList{"--mini"});
}

TEST(Transforms, QuotaAndUUID) {
  EXPECT_TRUE(QuotaSupported("claude"));
  EXPECT_TRUE(QuotaSupported("codex"));
  EXPECT_FALSE(QuotaSupported("opencode"));
  EXPECT_FALSE(QuotaSupported("aider"));
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(isUUID(a)) << a;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace juv::agents
