#include "internal/server/features/turnstate/hook_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace juv::server {
namespace {

namespace fs = std::filesystem;

// The hook is run by a POSIX shell: whatever the path holds, the shell must
// read back exactly that path as one word, or no hook is written at all.
TEST(StopHookCommand, PathsBecomeOneShellWordOrNoCommand) {
  const struct {
    std::string path, want;
  } cases[] = {
      {"/usr/local/bin/juv", "/usr/local/bin/juv task done --hook"},
      {"/opt/j-1.2_x/juv+a@b:c", "/opt/j-1.2_x/juv+a@b:c task done --hook"},
      {"/a b/it's/juv", "'/a b/it'\\''s/juv' task done --hook"},
      {"/tmp/$(rm -rf ~)/`id`/juv", "'/tmp/$(rm -rf ~)/`id`/juv' task done --hook"},
      {"/nhà/tôi/juv", "'/nhà/tôi/juv' task done --hook"},
      {"/a\"b;c&d|e/juv", "'/a\"b;c&d|e/juv' task done --hook"},
      {"/a\nb/juv", ""},
      {"/a\rb/juv", ""},
      {std::string("/a\0b/juv", 8), ""},
      {"/a\tb/juv", ""},
      {"/a\x1b[0m/juv", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopHookCommandFor(c.path, ""), c.want) << c.path;
    EXPECT_EQ(stopHookArgvFor(c.path).has_value(), !c.want.empty()) << c.path;
    if (c.want.empty()) continue;
    // What sh makes of the quoted word is the path itself.
    std::string word = c.want.substr(0, c.want.size() - std::string(" task done --hook").size());
    std::string script = "printf %s " + word;
    FILE* p = ::popen(("sh -c " + quoteExecPathFor(script)).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string got;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, p)) got.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(got, c.path) << "the shell read " << word << " back as " << got;
  }
  EXPECT_EQ(*stopHookArgvFor("/a b/juv"), (std::vector<std::string>{"/a b/juv", "task", "done", "--hook"}));
  // Without its own path the hook posts with curl and still proves the agent.
  std::string curl = stopHookCommandFor("", "http://127.0.0.1:5/api/agent-task/stop");
  EXPECT_NE(curl.find("${JUV_STOP_URL:-http://127.0.0.1:5/api/agent-task/stop}?conv_id=$JUV_CONV_ID"),
            std::string::npos)
      << curl;
  EXPECT_NE(curl.find("X-JUV-Conv-Key: $JUV_CONV_KEY"), std::string::npos) << curl;
  EXPECT_EQ(stopHookCommandFor("", "http://x/'; rm -rf ~; '"), "");
  // Claude Code runs the command through its own shell: no shell is named.
  EXPECT_EQ(claudeHookHandlerFor("'/a b/juv' task done --hook").dump(),
            R"({"command":"'/a b/juv' task done --hook","type":"command"})");
}

class HookFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-hookcfg-XXXXXX";
    root = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root); }
  void put(const std::string& p, const std::string& text) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << text;
  }
  std::string get(const std::string& p) {
    std::ifstream f(p);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::string root;
};

TEST_F(HookFiles, CursorHookReplacesTheHostsEntriesAndKeepsTheUsers) {
  const std::string file = root + "/.cursor/hooks.json";
  put(file,
      R"({"version":2,"other":true,"hooks":{"stop":[{"command":"mine"},)"
      R"({"command":"curl -s http://127.0.0.1:1/api/agent-task/stop"},{"command":"/old/juv task done --hook"}]}})");
  ASSERT_TRUE(writeCursorStopHook(root, "", std::string("/a b/it's/juv")).ok());
  auto j = nlohmann::json::parse(get(file));
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(j["other"], true);
  EXPECT_EQ(j["hooks"]["stop"].dump(), R"([{"command":"mine"},{"command":"'/a b/it'\\''s/juv' task done --hook"}])");
  EXPECT_EQ(get(file).back(), '\n');

  // Again: still exactly one host entry.
  ASSERT_TRUE(writeCursorStopHook(root, "", std::string("/usr/bin/juv")).ok());
  EXPECT_EQ(nlohmann::json::parse(get(file))["hooks"]["stop"].dump(),
            R"([{"command":"mine"},{"command":"/usr/bin/juv task done --hook"}])");

  // A path that cannot be quoted safely writes nothing.
  const std::string before = get(file);
  auto st = writeCursorStopHook(root, "", std::string("/a\nb/juv"));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "không quote an toàn được đường dẫn juv — bỏ ghi Stop hook");
  EXPECT_EQ(get(file), before);

  // A new file gets version 1.
  const std::string other = root + "/fresh";
  ASSERT_TRUE(writeCursorStopHook(other, "", std::string("/usr/bin/juv")).ok());
  EXPECT_EQ(nlohmann::json::parse(get(other + "/.cursor/hooks.json"))["version"], 1);
}

TEST_F(HookFiles, UnparsableFilesAreNeverRewritten) {
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"comments", "{\n  // mine\n  \"permission\": {}\n}\n"},
      {"a list", "[1,2]"},
      {"cut off", "{\"permission\": {"},
  };
  for (const auto& c : cases) {
    const std::string p = root + "/oc/opencode.json";
    put(p, c.text);
    auto r = ensureOpencodePermissionAt(p);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_FALSE(*r) << c.name;
    EXPECT_EQ(get(p), c.text) << c.name;
    put(root + "/.cursor/hooks.json", c.text);
    EXPECT_FALSE(writeCursorStopHook(root, "", std::string("/usr/bin/juv")).ok()) << c.name;
    EXPECT_EQ(get(root + "/.cursor/hooks.json"), c.text) << c.name;
  }
}

TEST_F(HookFiles, OpencodePermissionsAddOnlyWhatIsMissing) {
  const std::string p = root + "/oc/opencode.json";
  put(p, R"({"permission":{"bash":"ask"},"theme":"x"})");
  auto r = ensureOpencodePermissionAt(p);
  ASSERT_TRUE(r.ok() && *r);
  auto j = nlohmann::json::parse(get(p));
  EXPECT_EQ(j["permission"].dump(),
            R"({"bash":"ask","doom_loop":"allow","edit":"allow","external_directory":"allow","webfetch":"allow"})");
  EXPECT_EQ(j["theme"], "x");
  // Nothing missing: nothing written (the file keeps its time and inode).
  struct stat a {
  }, b{};
  ::stat(p.c_str(), &a);
  r = ensureOpencodePermissionAt(p);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  ::stat(p.c_str(), &b);
  EXPECT_EQ(a.st_ino, b.st_ino);
  // A permission of another type is replaced; a missing file and folder are made.
  put(p, R"({"permission":"allow"})");
  ASSERT_TRUE(*ensureOpencodePermissionAt(p));
  EXPECT_EQ(nlohmann::json::parse(get(p))["permission"].size(), 5u);
  ASSERT_TRUE(*ensureOpencodePermissionAt(root + "/new/dir/opencode.json"));
}

TEST_F(HookFiles, WritesKeepTheFilesModeAndLinks) {
  const std::string real = root + "/dotfiles/hooks.json";
  put(real, "{}");
  ::chmod(real.c_str(), 0600);
  fs::create_directories(root + "/home");
  fs::create_symlink("../dotfiles/hooks.json", root + "/home/hooks.json");
  ASSERT_TRUE(writeJSONObject(root + "/home/hooks.json", nlohmann::json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}}).ok());
  EXPECT_TRUE(fs::is_symlink(root + "/home/hooks.json"));
  EXPECT_EQ(get(real), "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1\n}\n");
  struct stat st {};
  ::stat(real.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_TRUE(writeJSONObject(root + "/new.json", nlohmann::json::object()).ok());
  ::stat((root + "/new.json").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(root + "/dotfiles")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u) << "a temporary file was left behind";
  // Reading: missing, blank and null are empty objects.
  for (const char* text : {"", "  \n", "null"}) {
    put(root + "/r.json", text);
    auto r = readJSONObject(root + "/r.json");
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r->is_object() && r->empty()) << text;
  }
  EXPECT_TRUE(readJSONObject(root + "/none.json").ok());
}

}  // namespace
}  // namespace juv::server
