// Free-model settings of a conversation and how a start applies them.
#include "internal/agentwrapper/freemodel.h"

#include <gtest/gtest.h>

#include "internal/agentwrapper/wrapper.h"

namespace juv::agentwrapper {
namespace {

using agents::ArgList;
using Env = std::vector<std::string>;

TEST(FreeModel, SettingsBelongToTheirAgent) {
  DatCcPhien("1", CcPhien{"k", "m"});
  DatOcFreePhien("1", OcFreePhien{"opencode/x"});
  EXPECT_FALSE(layCcPhien("1", "claude"));
  EXPECT_FALSE(layOcFreePhien("1", "claude"));
  ASSERT_TRUE(layCcPhien("1", "commandcode"));
  EXPECT_EQ(layCcPhien("1", "commandcode")->ApiKey, "k");
  EXPECT_EQ(layOcFreePhien("1", "opencode")->Model, "opencode/x");
  DatCcPhien("1", std::nullopt);
  DatOcFreePhien("1", std::nullopt);
  EXPECT_FALSE(layCcPhien("1", "commandcode"));
  EXPECT_FALSE(layOcFreePhien("1", "opencode"));
}

TEST(FreeModel, OpenCodeModelsAndMini) {
  struct Case {
    std::optional<OpenCodeOpts> opts;
    std::optional<OcFreePhien> oc;
    ArgList in, want;
  };
  std::string long101(101, 'a');
  std::vector<Case> cases{
      // The chat's model replaces whatever the recipe or extra arguments held.
      {OpenCodeOpts{"a", false}, std::nullopt, {"--auto", "--model", "z"}, {"--auto", "--model", "opencode/a"}},
      // A free model B wins over the chat's model A, at the end as -m.
      {OpenCodeOpts{"a", false}, OcFreePhien{"opencode/b"}, {"--auto"}, {"--auto", "-m", "opencode/b"}},
      {std::nullopt, OcFreePhien{"juv-llm/pl:fast"}, {"--auto"}, {"--auto", "-m", "juv-llm/pl:fast"}},
      // Refused free models leave the chat's model (or the default).
      {OpenCodeOpts{"a", false}, OcFreePhien{"anthropic/x"}, {}, {"--model", "opencode/a"}},
      {std::nullopt, OcFreePhien{"opencode/muse-1"}, {"--auto"}, {"--auto"}},
      {std::nullopt, OcFreePhien{"opencode/" + long101}, {"--auto"}, {"--auto"}},
      {std::nullopt, OcFreePhien{"opencode/a b"}, {"--auto"}, {"--auto"}},
      {std::nullopt, OcFreePhien{"opencode/mô-hình"}, {"--auto"}, {"--auto"}},
      // --mini only when asked, exactly once.
      {std::nullopt, std::nullopt, {"--mini", "--auto", "--mini"}, {"--auto"}},
      {OpenCodeOpts{"", true}, std::nullopt, {"--mini", "--auto"}, {"--mini", "--auto"}},
      {OpenCodeOpts{"", true}, std::nullopt, {"--auto"}, {"--auto", "--mini"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(apDungModelMini("opencode", cases[i].in, cases[i].opts, cases[i].oc), cases[i].want) << i;
  }
  // Other agents keep their model flags.
  EXPECT_EQ(apDungModelMini("claude", {"--model", "x", "--mini"}, OpenCodeOpts{"a", false}, std::nullopt),
            (ArgList{"--model", "x", "--mini"}));
  EXPECT_TRUE(modelOcHopLe("opencode/gpt-5.1:free_x"));
  EXPECT_FALSE(modelOcHopLe("opencode/x;rm"));
}

TEST(FreeModel, CommandCodeArgumentsAndEnvironment) {
  EXPECT_EQ(ApDungArgs(std::optional<CcPhien>{}, ArgList{"-m", "a"}), (ArgList{"-m", "a"}));
  EXPECT_EQ(
      ApDungArgs(std::optional<CcPhien>{CcPhien{"k", "b"}}, ArgList{"-m", "a", "--model=c", "go", "--model", "d"}),
      (ArgList{"go", "-m", "b"}));
  Env env{"PATH=/bin",     "COMMAND_CODE_API_KEY=old", "COMMAND_CODE_API_KEY_ENV_VAR=MY_KEY",
          "MY_KEY=secret", "COMMANDCODE_API_URL=u",    "COMMANDCODE_SKIP_UPDATES=0"};
  EXPECT_EQ(ApDungEnv(std::nullopt, env), (Env{"PATH=/bin", "COMMANDCODE_SKIP_UPDATES=0"}));
  EXPECT_EQ(ApDungEnv(CcPhien{"", "m"}, env), (Env{"PATH=/bin", "COMMANDCODE_SKIP_UPDATES=1"}));
  EXPECT_EQ(ApDungEnv(CcPhien{"new", "m"}, env),
            (Env{"PATH=/bin", "COMMAND_CODE_API_KEY=new", "COMMANDCODE_SKIP_UPDATES=1"}));
}

TEST(FreeModel, OpenCodeConfigurationContent) {
  const std::string gw = R"({"provider":{"juv":{}}})";
  EXPECT_EQ(apDungOcConfigEnv({"A=1"}, "  "), Env{"A=1"});
  EXPECT_EQ(apDungOcConfigEnv({"A=1", R"(OPENCODE_CONFIG_CONTENT={"autoupdate":false})"}, gw),
            (Env{"A=1", "OPENCODE_CONFIG_CONTENT=" + gw}));
  EXPECT_EQ(apDungOcConfigEnv({"OPENCODE_CONFIG_CONTENT=", "A=1"}, gw), (Env{"A=1", "OPENCODE_CONFIG_CONTENT=" + gw}));
  Env own{R"(OPENCODE_CONFIG_CONTENT={"theme":"x"})", "A=1", R"(OPENCODE_CONFIG_CONTENT={"autoupdate":false})"};
  EXPECT_EQ(apDungOcConfigEnv(own, gw), own);
}

}  // namespace
}  // namespace juv::agentwrapper
