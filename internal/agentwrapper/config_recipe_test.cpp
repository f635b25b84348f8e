// Recipes from the agents configuration file and from add-on templates.
#include <re2/re2.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/agentwrapper/testenv.h"

namespace juv::agentwrapper {
namespace {

namespace fs = std::filesystem;

class ConfigRecipeTest : public testing::ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    prog = root + "/prog";
    std::ofstream(prog) << "#!/bin/sh\necho 1.0\n";
    fs::permissions(prog, fs::perms::owner_all);
  }
  void Write(const nlohmann::json& entry, const std::string& agent = "claude") {
    fs::create_directories(home + "/.config/juv");
    std::ofstream(home + "/.config/juv/agents-config.json") << nlohmann::json{{"agents", {{agent, entry}}}}.dump();
  }
  std::string prog;
};

const RE2 kUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST_F(ConfigRecipeTest, WhatMakesAConfigurationRecipe) {
  EXPECT_FALSE(recipeFromConfig("claude", ""));  // no file
  Write({{"path", prog}});
  EXPECT_FALSE(recipeFromConfig("claude", "")) << "a path alone is no recipe";
  Write({{"start", {"--x"}}});
  EXPECT_FALSE(recipeFromConfig("claude", "")) << "no path";

  // Only start, for an agent whose profile has a new-session template: a new pinned session.
  Write({{"path", prog}, {"start", {"--plain"}}});
  auto r = recipeFromConfig("claude", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, prog);
  ASSERT_EQ(r->recipe.Args.size(), 3u);
  EXPECT_EQ(r->recipe.Args[1], "--session-id");
  EXPECT_TRUE(RE2::FullMatch(r->recipe.Args[2], kUUID));
  EXPECT_EQ(r->recipe.SessionID, r->recipe.Args[2]);
  EXPECT_FALSE(r->recipe.NeedResolve);
  // A resume without a resume template drops the configuration.
  EXPECT_FALSE(recipeFromConfig("claude", "s1"));

  Write({{"path", prog}, {"start", {"--plain"}}, {"resume", {"--again={{SID}}", "{{SID}}"}}}, "codex");
  r = recipeFromConfig("codex", "s1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recipe.Args, (agents::ArgList{"--again=s1", "s1"}));
  EXPECT_EQ(r->recipe.SessionID, "");
  // codex has no new-session profile: the start template, resolved later.
  r = recipeFromConfig("codex", "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->recipe.Args, agents::ArgList{"--plain"});
  EXPECT_TRUE(r->recipe.NeedResolve);
}

agents::Extra addon(agents::PhienKhai ph) {
  agents::Extra e;
  e.spec = {"mine", "Mine", {"mine"}, {}, {}};
  e.AddonID = "mine";
  e.Phien = std::move(ph);
  return e;
}

TEST_F(ConfigRecipeTest, AddOnRecipesInventAndForgetIds) {
  Wrapper w(nullptr, nullptr, nullptr);
  auto ex = addon({{"--session", "{{SID}}", "--chat", "{{CONV}}"}, {"--resume", "{{SID}}"}, {"--yes"}, ""});
  auto r = w.addonRecipe(ex, "42", "", false);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->Args.size(), 5u);
  EXPECT_TRUE(RE2::FullMatch(r->Args[1], "juv-42-[0-9a-f]{8}")) << r->Args[1];
  EXPECT_EQ(r->Args[3], "42");
  EXPECT_EQ(r->Args[4], "--yes");
  EXPECT_EQ(r->SessionID, r->Args[1]);
  EXPECT_FALSE(r->NeedResolve);
  EXPECT_EQ(w.SidMoi("42"), r->SessionID);

  // An invented session that died at once, not stopped by the user: clear once.
  agentspawn::SessionEnd end;
  end.Key = "42";
  end.LifeMs = 1200;
  EXPECT_TRUE(w.KetThucPhienLenh(end));
  EXPECT_FALSE(w.KetThucPhienLenh(end));
  ASSERT_TRUE(w.addonRecipe(ex, "42", "", false).ok());
  end.ByUser = true;
  EXPECT_FALSE(w.KetThucPhienLenh(end));
  EXPECT_EQ(w.SidMoi("42"), "");

  // A resume in safe mode: the given id, no bypass arguments, nothing stored.
  r = w.addonRecipe(ex, "43", "s-1", true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Args, (agents::ArgList{"--resume", "s-1"}));
  EXPECT_EQ(r->SessionID, "s-1");
  EXPECT_EQ(w.SidMoi("43"), "");

  // No whole {{SID}} argument: no pinned id, nothing stored.
  auto noSid = addon({{"--chat", "{{CONV}}"}, {}, {}, ""});
  r = w.addonRecipe(noSid, "44", "", false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SessionID, "");
  EXPECT_EQ(w.SidMoi("44"), "");

  // A key that filters to nothing cannot fill {{CONV}}.
  EXPECT_FALSE(w.addonRecipe(noSid, "--", "", false).ok());
}

TEST_F(ConfigRecipeTest, SessionsInUseComeFromTheHost) {
  Wrapper w(nullptr, nullptr, nullptr);
  EXPECT_FALSE(w.sessionsInUse("claude", "1"));
  w.SetSessionInUseQuery([](const std::string& agent, const std::string& except) {
    return std::map<std::string, std::string>{{agent + "-sid", except == "1" ? "2" : "1"}};
  });
  auto m = w.sessionsInUse("claude", "1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->at("claude-sid"), "2");
  // The guard then refuses to resume a held Claude session.
  auto g = normalizeSpawnRecipe("claude", "claude-sid", &*m, agents::StartRecipe{});
  EXPECT_EQ(g.recipe.Args, agents::ArgList{"--dangerously-skip-permissions"});
  EXPECT_TRUE(g.recipe.NeedResolve);
  EXPECT_EQ(g.pinned, "");
  g = normalizeSpawnRecipe("codex", "x", &*m, agents::StartRecipe{{"a"}, "", false});
  EXPECT_EQ(g.pinned, "x");
}

}  // namespace
}  // namespace juv::agentwrapper
