#include "internal/juvafe/juvafe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace juv::juvafe {
namespace {

namespace fs = std::filesystem;

struct TmpDir {
  fs::path p;
  TmpDir() {
    char t[] = "/tmp/juvafe-XXXXXX";
    p = mkdtemp(t);
  }
  ~TmpDir() { fs::remove_all(p); }
};

std::string doc(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

Opts optsThu(const TmpDir& t, std::string* hookSeen) {
  Opts o;
  o.JuvBin = "/usr/bin/juv";
  o.ConfigDir = (t.p / "cfg").string();
  o.Help = [](const std::string&) -> Result<std::string> {
    return std::string("--settings --setting-sources --tools --strict-mcp-config --mcp-config --disallowedTools");
  };
  o.Canary = [hookSeen](const std::string&, const std::string&, const std::string& hook, const std::string&) {
    *hookSeen = hook;
    return Status::Ok();
  };
  return o;
}

TEST(Prepare, ClaudeGetsItsReadOnlySettingsAndTheTenArguments) {
  TmpDir t;
  const std::string cwd = (t.p / "w'x").string();
  fs::create_directories(cwd);
  std::string hook;
  auto p = Prepare("claude", "12", cwd, optsThu(t, &hook));
  ASSERT_TRUE(p.ok()) << p.error().msg;
  const std::string settings = (t.p / "cfg/safe/12/settings.json").string();
  ASSERT_EQ(p->ExtraArgs.size(), 10u);
  EXPECT_EQ(p->ExtraArgs[0], "--settings");
  EXPECT_EQ(p->ExtraArgs[1], settings);
  EXPECT_EQ(p->ExtraArgs[3], "");
  EXPECT_EQ(p->ExtraArgs[5], "Bash");
  EXPECT_EQ(p->ExtraArgs[9],
            "--disallowedTools=Write,Edit,MultiEdit,NotebookEdit,WebFetch,WebSearch,Read,Grep,Glob,Task,Agent,Skill");
  EXPECT_TRUE(p->ExtraEnv.empty());
  // The single quote of the folder is quoted for the shell, and the canary
  // ran the command the file on disk holds.
  EXPECT_EQ(hook, "'/usr/bin/juv' safemod hook --agent 'claude' --conv '12' --cwd '" + (t.p).string() + "/w'\\''x'");
  struct stat st;
  ASSERT_EQ(stat(settings.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);
  auto j = nlohmann::json::parse(doc(settings));
  EXPECT_EQ(j["hooks"]["PreToolUse"][0]["hooks"][0]["command"], hook);
  EXPECT_FALSE(j["hooks"].contains("Stop"));
  EXPECT_TRUE(fs::exists(cwd + "/juv_safe/tools/README.md"));
  EXPECT_TRUE(fs::is_directory(cwd + "/juv_safe/images"));
}

TEST(Prepare, RefusalsComeBeforeAnythingIsWritten) {
  TmpDir t;
  std::string hook;
  Opts o = optsThu(t, &hook);
  EXPECT_EQ(Prepare("claude", std::string(65, 'a'), "/w", o).error().msg, "conv_id không hợp lệ cho chế độ an toàn");
  EXPECT_EQ(Prepare("claude", "a.b", "/w", o).error().msg, "conv_id không hợp lệ cho chế độ an toàn");
  EXPECT_TRUE(Prepare("claude", "1", "rel", o).error().is(KindThieuCwd));
  EXPECT_TRUE(Prepare("opencode", "1", "/w", o).error().is(KindChuaHoTro));
  EXPECT_FALSE(fs::exists(t.p / "cfg"));
  // A Claude without one needed flag: no settings written.
  fs::create_directories(t.p / "w");
  o.Help = [](const std::string&) -> Result<std::string> { return std::string("--settings --tools"); };
  auto r = Prepare("claude", "2", (t.p / "w").string(), o);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "CLI thiếu cờ bắt buộc của chế độ an toàn: thiếu --setting-sources");
  EXPECT_FALSE(fs::exists(t.p / "cfg/safe/2/settings.json"));
}

TEST(Prepare, ATamperedFenceFailsTheNextSelfTest) {
  TmpDir t;
  const std::string cwd = (t.p / "w").string();
  fs::create_directories(cwd + "/.cursor");
  { std::ofstream(cwd + "/.cursor/hooks.json") << "{\"foreign\":1}"; }
  std::string hook;
  Opts o = optsThu(t, &hook);
  auto p = Prepare("cursor", "5", cwd, o);
  ASSERT_TRUE(p.ok()) << p.error().msg;
  EXPECT_EQ(p->ExtraArgs, std::vector<std::string>{"--trust"});
  EXPECT_EQ(doc(cwd + "/.cursor/hooks.json.juv-bak"), "{\"foreign\":1}");
  EXPECT_TRUE(CanaryLai("cursor", "5", cwd, o).ok());
  EXPECT_EQ(CanaryLai("claude", "5", cwd, o).error().msg,
            "không dựng được rào an toàn cho claude: agent của bản ghi hook không khớp phiên");
  { std::ofstream(cwd + "/.cursor/hooks.json", std::ios::app) << " "; }
  auto st = CanaryLai("cursor", "5", cwd, o);
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(KindRaoHong));
  EXPECT_NE(st.error().msg.find("tệp cấu hình hook hooks.json bị sửa so với bản host đã sinh"), std::string::npos);
  EXPECT_EQ(CanaryLai("cursor", "never", cwd, o).error().msg,
            "không dựng được rào an toàn cho cursor: host chưa ghi nhớ cấu hình hook của phiên này");
}

TEST(Prepare, BuiltInCanaryJudgesTheHooksAnswers) {
  TmpDir t;
  const std::string juv = (t.p / "juv").string();
  // A hook that refuses everything but "safemod ls", the way Claude expects.
  {
    std::ofstream f(juv);
    f << "#!/bin/sh\nin=$(cat)\ncase \"$in\" in *'safemod ls'*) "
         "echo '{\"hookSpecificOutput\":{\"permissionDecision\":\"allow\"}}'; exit 0;; esac\n"
         "echo 'JUV chế độ an toàn chặn: x' >&2; exit 2\n";
  }
  chmod(juv.c_str(), 0755);
  const std::string hook = "'" + juv + "'";
  EXPECT_TRUE(canaryThat("claude", juv, hook, t.p.string(), "1", std::chrono::seconds(10)).ok());
  // Codex passes on exit 0 alone; the same hook printing nothing fails Claude.
  { std::ofstream(t.p / "allow") << "#!/bin/sh\ncat >/dev/null\nexit 0\n"; }
  chmod((t.p / "allow").c_str(), 0755);
  auto st =
      canaryThat("claude", juv, "'" + (t.p / "allow").string() + "'", t.p.string(), "1", std::chrono::seconds(10));
  EXPECT_EQ(st.error().msg, "event bash-ngoai-docs: hook trả mã 0 — không chặn");
  // Antigravity must never refuse with a non-zero code.
  st = canaryThat("antigravity", juv, hook, t.p.string(), "1", std::chrono::seconds(10));
  EXPECT_EQ(st.error().msg, "event run-ngoai-docs: hook antigravity trả mã 2 (agy 1.5.25 coi exit != 0 là fail-open)");
}

TEST(LocEnv, DropsTheBannedNamesInAnyCase) {
  std::vector<std::string> in{"PATH=/bin", "python_x=1", "JUV_CONV_KEY=k",  "NODE_OPTIONS=--x", "LD_PRELOAD=a",
                              "HOME=/h",   "ENV=x",      "claude_code_y=1", "NOEQUALS"};
  EXPECT_EQ(LocEnv(in), (std::vector<std::string>{"PATH=/bin", "HOME=/h", "NOEQUALS"}));
}

TEST(Quoting, ShellJsonAndToml) {
  EXPECT_EQ(quoteJSON("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_NE(CodexConfigToml("/w\"", "/r").find("[projects.\"/w\\\"\"]\ntrust_level = \"trusted\"\n"),
            std::string::npos);
  EXPECT_EQ(lenhHookTuNoiDung("cursor",
                              "{\"hooks\":{\"preToolUse\":[{\"command\":\"a\"}],\"beforeShellExecution\":[{\"command\":"
                              "\"a\"}],\"beforeReadFile\":[{\"command\":\"b\"}]}}")
                .error()
                .msg,
            "hook beforeReadFile không khớp các hook còn lại");
}

}  // namespace
}  // namespace juv::juvafe
