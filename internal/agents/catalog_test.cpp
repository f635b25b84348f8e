#include "internal/agents/catalog.h"

#include <gtest/gtest.h>

namespace juv::agents {
namespace {

Extra cli(const std::string& id, std::vector<std::string> cmds = {"my-cli"}) {
  Extra e;
  e.spec.ID = id;
  e.spec.Name = "Mine";
  e.spec.Commands = std::move(cmds);
  e.AddonID = "addon-" + id;
  return e;
}

std::string errOf(const Status& st) { return st.ok() ? "" : st.error().msg; }

class Catalog : public ::testing::Test {
 protected:
  void TearDown() override {
    SetExtraGate(nullptr);
    SetExtra({});
  }
};

TEST_F(Catalog, RegistryOrderAndLookups) {
  const auto& reg = Registry();
  ASSERT_EQ(reg.size(), 13u);
  std::vector<std::string> ids;
  for (const auto& r : reg) ids.push_back(r.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "aider", "codex", "opencode", "cursor", "antigravity", "chatgpt",
                                           "kiro", "hermes", "sgpt", "grok", "keppo-mini", "keppo-medium"}));
  auto med = SpecByID("keppo-medium");
  ASSERT_TRUE(med);
  EXPECT_EQ(med->Commands, std::vector<std::string>{"pi"});
  EXPECT_EQ(med->Name, "Keppo ơi");
  EXPECT_FALSE(SpecByID("nope"));
  for (const auto& r : reg) EXPECT_FALSE(Icon(r.ID).empty()) << r.ID;
  EXPECT_EQ(Icon("claude"), "\u2733\uFE0F");
  EXPECT_EQ(Icon("my-addon"), "");
  EXPECT_EQ(AvatarURL("keppo-medium"), "/api/agents/keppo-medium/avatar");
  EXPECT_EQ(AvatarURL("keppo-mini").rfind("https://", 0), 0u);
  EXPECT_NE(AvatarURL("keppo-mini").find("/pub/module-thumbnail/keppo-mini.png"), std::string::npos);
  EXPECT_EQ(AvatarURL("claude"), "");
}

TEST_F(Catalog, DeclarationChecks) {
  struct Case {
    const char* name;
    Extra e;
    std::string want;
  };
  auto withGlob = [](std::string g) {
    Extra e = cli("my-agent");
    e.spec.LoginGlobs = {std::move(g)};
    return e;
  };
  auto wasm = [](std::vector<std::string> cmds, std::string name) {
    Extra e = cli("my-wasm", std::move(cmds));
    e.SpawnMode = "wasm";
    e.spec.Name = std::move(name);
    return e;
  };
  Extra wasmArgs = wasm({}, "W");
  wasmArgs.Phien.NewArgs = {"--x"};
  Extra badResume = cli("my-agent");
  badResume.Phien.ResumeArgs = {"--resume", "x"};
  Extra paths = cli("my-agent");
  paths.spec.ExtraPaths = {"/opt/x"};
  Extra mode = cli("my-agent");
  mode.SpawnMode = "docker";

  std::vector<Case> cases{
      {"plain agent", cli("my-agent"), ""},
      {"reserved built-in", cli("claude"), "agent id \"claude\" trùng/dành cho agent của JUV"},
      {"reserved system", cli("system"), "agent id \"system\" trùng/dành cho agent của JUV"},
      {"reserved core", cli("core"), "agent id \"core\" trùng/dành cho agent của JUV"},
      {"reserved gemini", cli("gemini"), "agent id \"gemini\" trùng/dành cho agent của JUV"},
      {"reserved keppo-", cli("keppo-x"), "agent id \"keppo-x\" trùng/dành cho agent của JUV"},
      {"reserved juv-", cli("juv-x"), "agent id \"juv-x\" trùng/dành cho agent của JUV"},
      {"reserved agent-", cli("agent-x"), "agent id \"agent-x\" trùng/dành cho agent của JUV"},
      {"one letter id", cli("a"), "agent id \"a\" không hợp lệ"},
      {"capital id", cli("MyAgent"), "agent id \"MyAgent\" không hợp lệ"},
      {"bash.EXE denied", cli("my-agent", {"Bash.EXE"}),
       "lệnh \"Bash.EXE\" nằm trong denylist (shell/trình chạy script/công cụ mạng) — không được khai làm agent"},
      {"NODE denied", cli("my-agent", {"NODE"}),
       "lệnh \"NODE\" nằm trong denylist (shell/trình chạy script/công cụ mạng) — không được khai làm agent"},
      {"pip3 denied", cli("my-agent", {"Pip3"}),
       "lệnh \"Pip3\" nằm trong denylist (shell/trình chạy script/công cụ mạng) — không được khai làm agent"},
      {"my-cli.exe passes", cli("my-agent", {"my-cli.exe"}), ""},
      {"41-char command", cli("my-agent", {std::string(41, 'a')}),
       "lệnh \"" + std::string(41, 'a') + "\" phải là tên trơn"},
      {"command with slash", cli("my-agent", {"bin/x"}), "lệnh \"bin/x\" phải là tên trơn"},
      {"five commands", cli("my-agent", {"a", "b", "c", "d", "e"}), "agent cần 1–4 tên lệnh"},
      {"no commands", cli("my-agent", {}), "agent cần 1–4 tên lệnh"},
      {"extra paths", paths, "agent ngoài không được khai đường dẫn tuyệt đối (extra_paths)"},
      {"good glob", withGlob(".mine/auth.json"), ""},
      {"tilde glob", withGlob("~/.mine"), "login_globs \"~/.mine\" phải tương đối thư mục home, bắt đầu '.'"},
      {"slash glob", withGlob("/etc/x"), "login_globs \"/etc/x\" phải tương đối thư mục home, bắt đầu '.'"},
      {"backslash glob", withGlob("\\x"), "login_globs \"\\\\x\" phải tương đối thư mục home, bắt đầu '.'"},
      {"drive glob", withGlob("C:/x"), "login_globs \"C:/x\" phải tương đối thư mục home, bắt đầu '.'"},
      {"dotdot glob", withGlob("./../x"), "login_globs \"./../x\" phải tương đối thư mục home, bắt đầu '.'"},
      {"empty glob", withGlob(""), "login_globs \"\" phải tương đối thư mục home, bắt đầu '.'"},
      {"bad resume args", badResume, "resume_args phải chứa {{SID}} (hoặc {{CONV}})"},
      {"wasm ok", wasm({}, "W"), ""},
      {"wasm with command", wasm({"x"}, "W"), "agent spawn_mode=wasm không được khai commands/login_globs/extra_paths"},
      {"wasm blank name", wasm({}, "  "), "agent cần tên hiển thị"},
      {"wasm with args", wasmArgs, "agent spawn_mode=wasm không được khai new_args/resume_args/bypass_args/node_min"},
      {"unknown mode", mode, "spawn_mode \"docker\" không hỗ trợ"},
  };
  for (const auto& c : cases) EXPECT_EQ(errOf(kiemExtra(c.e)), c.want) << c.name;
}

TEST_F(Catalog, SetExtraKeepsFirstValidOfEachID) {
  Extra first = cli("dup");
  first.spec.Name = "First";
  Extra second = cli("dup");
  second.spec.Name = "Second";
  Extra bad = cli("other", {"bash"});
  Extra good = cli("other");
  SetExtra({first, second, bad, good, cli("claude")});
  auto all = Extras();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].spec.Name, "First");
  EXPECT_EQ(all[1].spec.ID, "other");
  EXPECT_EQ(all[1].spec.Commands, std::vector<std::string>{"my-cli"});
  // The built-in row always wins.
  EXPECT_EQ(SpecByID("claude")->Name, "Claude Code");
  EXPECT_EQ(SpecByID("dup")->Name, "First");
}

TEST_F(Catalog, GateHidesButKhongGateFinds) {
  Extra trial = cli("trial");
  trial.Nhan = "ĐANG THỬ (chưa duyệt)";
  SetExtra({cli("shown"), trial});
  SetExtraGate([](const Extra& e) { return e.Nhan.empty(); });
  auto all = Extras();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].spec.ID, "shown");
  EXPECT_FALSE(ExtraByID("trial"));
  EXPECT_FALSE(SpecByID("trial"));
  ASSERT_TRUE(ExtraByIDKhongGate("trial"));
  EXPECT_EQ(ExtraByIDKhongGate("trial")->AddonID, "addon-trial");
}

TEST(LaLauncherIDEAntigravity, EitherSeparatorAnyCase) {
  EXPECT_TRUE(LaLauncherIDEAntigravity("C:\\Users\\a\\AppData\\Local\\Antigravity\\bin\\agy.cmd"));
  EXPECT_TRUE(LaLauncherIDEAntigravity("c:/users/a/appdata/LOCAL/antigravity/bin/agy"));
  EXPECT_FALSE(LaLauncherIDEAntigravity("/home/a/.local/bin/agy"));
  EXPECT_FALSE(LaLauncherIDEAntigravity("C:\\Users\\a\\AppData\\Local\\agy\\bin\\agy.exe"));
}

}  // namespace
}  // namespace juv::agents
