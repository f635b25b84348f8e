#include "internal/juvagent/trust.h"

#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/juvagent/testhome.h"
#include "internal/juvagent/toml.h"

namespace juv::juvagent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class TrustTest : public testing::HomeTest {
 protected:
  std::string claudeFile() { return home + "/.claude.json"; }
  std::string codexFile() { return home + "/.codex/config.toml"; }
  std::string agyFile() { return home + "/.gemini/antigravity-cli/settings.json"; }
  static int64_t mtimeNs(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  }
};

TEST_F(TrustTest, ClaudeFolderWithSpaceKeepsOtherKeysAndNumbers) {
  std::string dir = root + "/my app";
  fs::create_directories(dir);
  put(claudeFile(), R"({"numStartups": 12345678901234, "ratio": 0.1, "big": 18446744073709551615,
    "tipsHistory": {"x": 3}, "projects": {")" +
                        dir + R"(": {"allowedTools": ["Bash"], "hasTrustDialogAccepted": false},
    "/other": {"hasTrustDialogAccepted": true, "n": -7}}})");
  TrustDir("claude", dir);
  std::string text = get(claudeFile());
  json doc = json::parse(text);
  EXPECT_EQ(doc["projects"][dir]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(doc["projects"][dir]["allowedTools"], json::array({"Bash"}));
  EXPECT_EQ(doc["projects"]["/other"]["n"], -7);
  EXPECT_NE(text.find("12345678901234"), std::string::npos);
  EXPECT_NE(text.find("18446744073709551615"), std::string::npos);
  EXPECT_NE(text.find("0.1"), std::string::npos);
  EXPECT_EQ(doc["tipsHistory"]["x"], 3);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  \"big\""), std::string::npos) << "two-space indent";
  struct stat st {};
  ::stat(claudeFile().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(claudeFile() + ".juv-tmp"));
}

TEST_F(TrustTest, ClaudeMissingFileAndAlreadyTrusted) {
  TrustDir("claude", "/w/x");
  json doc = json::parse(get(claudeFile()));
  EXPECT_EQ(doc, json::parse(R"({"projects": {"/w/x": {"hasTrustDialogAccepted": true}}})"));
  int64_t before = mtimeNs(claudeFile());
  ::usleep(20000);
  TrustDir("claude", "/w/x/");
  EXPECT_EQ(mtimeNs(claudeFile()), before) << "already trusted: not rewritten";
}

TEST_F(TrustTest, UnreadableOrForeignFilesAreLeftAlone) {
  const std::vector<std::string> bad{"not json", "", "[1,2]", "{\"a\": 1",
                                     "{\"huge\": 123456789012345678901234567890}"};
  for (const auto& content : bad) {
    put(claudeFile(), content);
    put(agyFile(), content);
    TrustDir("claude", "/w/x");
    TrustDir("antigravity", "/w/x");
    EXPECT_EQ(get(claudeFile()), content);
    EXPECT_EQ(get(agyFile()), content);
  }
}

TEST_F(TrustTest, BlankFolderAndOtherAgentsWriteNothing) {
  for (const char* id : {"cursor", "Claude", "CODEX", " claude", "opencode"}) TrustDir(id, "/w/x");
  TrustDir("claude", "   ");
  TrustDir("codex", "");
  EXPECT_FALSE(fs::exists(claudeFile()));
  EXPECT_FALSE(fs::exists(codexFile()));
  EXPECT_FALSE(fs::exists(agyFile()));
}

TEST_F(TrustTest, RelativeFolderIsRecordedAbsolute) {
  fs::path old = fs::current_path();
  fs::create_directories(root + "/proj/sub");
  fs::current_path(root + "/proj");
  TrustDir("claude", " sub ");
  fs::current_path(old);
  json doc = json::parse(get(claudeFile()));
  EXPECT_TRUE(doc["projects"].contains(root + "/proj/sub")) << doc.dump();
}

TEST_F(TrustTest, CodexAppendsOneTableOnce) {
  std::string dir = root + "/my app";
  put(codexFile(), "model = \"o3\"\n# keep me\n[tools]\nweb_search = true");
  TrustDir("codex", dir);
  std::string want = "model = \"o3\"\n# keep me\n[tools]\nweb_search = true\n\n[projects.\"" + dir +
                     "\"]\ntrust_level = \"trusted\"\n";
  EXPECT_EQ(get(codexFile()), want);
  TrustDir("codex", dir);
  EXPECT_EQ(get(codexFile()), want) << "second write adds nothing";
  EXPECT_TRUE(tomlDocHopLe(get(codexFile())));
}

TEST_F(TrustTest, CodexMissingFileCreatesFolderOwnerOnly) {
  TrustDir("codex", "/w/x");
  EXPECT_EQ(get(codexFile()), "\n[projects.\"/w/x\"]\ntrust_level = \"trusted\"\n");
  struct stat st {};
  ::stat((home + "/.codex").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TrustTest, CodexLeavesUnparsableOrConflictingFilesAlone) {
  const std::vector<std::string> keep{
      "model = \n",                                        // value missing
      "[unclosed\n",                                       // header
      "note = \"\"\"open\nmultiline\n",                    // unterminated string
      "a = [1, 2\n",                                       // array
      std::string("bin\0ary = 1\n", 12),                   // control byte
      "# mentions [projects.\"/w/x\"] already\n",          // header anywhere counts
      "[projects.'/w/x']\ntrust_level = \"untrusted\"\n",  // same table, other quoting
      "[projects]\n\"/w/x\" = { trust_level = \"trusted\" }\n",
      "projects = { \"/w/y\" = {} }\n",  // inline table can't be extended
  };
  for (const auto& content : keep) {
    put(codexFile(), content);
    TrustDir("codex", "/w/x");
    EXPECT_EQ(get(codexFile()), content) << content;
  }
}

TEST_F(TrustTest, CodexEscapesControlCharactersInPath) {
  std::string dir =
      "/w/a\"b\\c\nd\x7f"
      "e";
  TrustDir("codex", dir);
  std::string text = get(codexFile());
  EXPECT_NE(text.find("[projects.\"/w/a\\\"b\\\\c\\nd\\u007fe\"]"), std::string::npos) << text;
  std::vector<TomlPath> paths;
  ASSERT_TRUE(tomlDocHopLe(text, &paths));
  EXPECT_TRUE(tomlDefines(paths, {"projects", dir})) << "the key reads back as the folder";
}

TEST_F(TrustTest, FolderNameThatIsNotUTF8IsNotWritten) {
  put(claudeFile(), "{\"a\": 1}");
  put(codexFile(), "a = 1\n");
  TrustDir("claude", "/w/bad\xff");
  TrustDir("codex", "/w/bad\xff");
  EXPECT_EQ(get(claudeFile()), "{\"a\": 1}");
  EXPECT_EQ(get(codexFile()), "a = 1\n");
  EXPECT_FALSE(tomlQuote("\xc3").ok());
  EXPECT_EQ(*tomlQuote("t\tab\x01\xc3\xa9"), "\"t\\tab\\u0001\xc3\xa9\"");
}

TEST_F(TrustTest, AntigravityListRules) {
  put(agyFile(), R"({"trustedWorkspaces": "oops", "theme": "dark"})");
  TrustDir("antigravity", "/w/x");
  json doc = json::parse(get(agyFile()));
  EXPECT_EQ(doc["trustedWorkspaces"], json::array({"/w/x"}));
  EXPECT_EQ(doc["theme"], "dark");
  TrustDir("antigravity", "/w/y");
  TrustDir("antigravity", "/w/x");
  EXPECT_EQ(json::parse(get(agyFile()))["trustedWorkspaces"], json::array({"/w/x", "/w/y"}));
}

TEST_F(TrustTest, LinkedDotfileStaysLinked) {
  put(root + "/dotfiles/claude.json", "{}");
  fs::create_symlink(root + "/dotfiles/claude.json", claudeFile());
  TrustDir("claude", "/w/x");
  EXPECT_TRUE(fs::is_symlink(claudeFile()));
  EXPECT_EQ(json::parse(get(root + "/dotfiles/claude.json"))["projects"]["/w/x"]["hasTrustDialogAccepted"], true);
}

TEST(Toml, WellFormedDocuments) {
  const std::vector<std::string> good{
      "",
      "# only a comment\n",
      "a = 1\nb = -2.5e3\nc = true\nd = 1979-05-27 07:32:00Z\ne = 0x1f\n",
      "s = 'lit'\nt = \"es\\\"c\\u00e9\"\nm = \"\"\"\nmulti \\\n  line\"\"\"\"\nl = '''raw\n'''\n",
      "arr = [\n  1, # one\n  \"two\",\n  [3],\n]\n",
      "[a.b.\"c d\"]\nx.y = { z = 1, w = [1,2] }\n[[list]]\nk = 'v'\r\n",
  };
  for (const auto& t : good) EXPECT_TRUE(tomlDocHopLe(t)) << t;
  const std::vector<std::string> bad{"a\n",  "a = 1 b = 2\n", "= 1\n",         "a = \"x\n\"\n",
                                     "[a\n", "a = {b = 1\n",  "a = 'x'junk\n", "\xff = 1\n"};
  for (const auto& t : bad) EXPECT_FALSE(tomlDocHopLe(t)) << t;
}

}  // namespace
}  // namespace juv::juvagent
