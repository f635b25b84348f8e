#include "internal/agentscan/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"

namespace juv::agentscan {
namespace {

namespace fs = std::filesystem;

class ScanConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-scancfg-XXXXXX";
    home = mkdtemp(tmpl);
    const char* old = std::getenv("HOME");
    oldHome = old ? old : "";
    setenv("HOME", home.c_str(), 1);
    Reset();
  }
  void TearDown() override {
    Reset();
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  std::string read(const std::string& p) { return fsx::DocFile(p).value_or(""); }
  std::string home, oldHome;
};

TEST_F(ScanConfig, MergeRestoresProfileAndRemoveKeepsOthers) {
  EXPECT_EQ(ConfigPath(), home + "/.config/juv/agents-config.json");
  auto [cfg, st] = MergeAgentConfig("claude", "/opt/claude");
  ASSERT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(cfg.at("claude").start, ArgList{"--dangerously-skip-permissions"});

  // The owner's hand edit of the start list is replaced by the next registration.
  std::string edited = read(ConfigPath());
  auto j = nlohmann::json::parse(edited);
  j["agents"]["claude"]["start"] = {"--mine"};
  std::ofstream(ConfigPath()) << j.dump(2);
  EXPECT_EQ(ReadConfig().at("claude").start, ArgList{"--mine"});
  ASSERT_TRUE(MergeAgentConfig("claude", "/opt/claude2").second.ok());
  ASSERT_TRUE(MergeAgentConfig("hermes", "/opt/hermes").second.ok());
  auto back = ReadConfig();
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back.at("claude").path, "/opt/claude2");
  EXPECT_EQ(back.at("claude").start, ArgList{"--dangerously-skip-permissions"});
  EXPECT_EQ(back.at("claude").oneshot, (ArgList{"-p", "{{PROMPT}}", "--dangerously-skip-permissions"}));
  auto file = nlohmann::ordered_json::parse(read(ConfigPath()));
  EXPECT_EQ(file["agents"]["hermes"].dump(), "{\"path\":\"/opt/hermes\"}");
  EXPECT_EQ(read(ConfigPath()).find("{\n  \"agents\": {"), 0u);

  std::string before = read(ConfigPath());
  ASSERT_TRUE(RemoveAgentConfig("nobody").ok());
  EXPECT_EQ(read(ConfigPath()), before);
  ASSERT_TRUE(RemoveAgentConfig("claude").ok());
  EXPECT_EQ(ReadConfig().count("claude"), 0u);
  EXPECT_EQ(ReadConfig().count("hermes"), 1u);

  // No temporary sibling is left behind by the atomic writes.
  for (const auto& e : fs::directory_iterator(home + "/.config/juv")) {
    EXPECT_EQ(e.path().string().find(".juv-tmp"), std::string::npos) << e.path();
  }
}

TEST_F(ScanConfig, UndecodableFileCountsAsEmpty) {
  fs::create_directories(home + "/.config/juv");
  std::ofstream(ConfigPath()) << "{not json";
  EXPECT_TRUE(ReadConfig().empty());
  ASSERT_TRUE(MergeAgentConfig("kiro", "/k").second.ok());
  EXPECT_EQ(ReadConfig().size(), 1u);
}

TEST_F(ScanConfig, RemoveWithoutFolderFails) { EXPECT_FALSE(RemoveAgentConfig("x").ok()); }

TEST_F(ScanConfig, ProfilesTable) {
  auto p = DefaultFlagProfiles();
  EXPECT_EQ(p.size(), 8u);
  EXPECT_EQ(p["opencode"].ToJSON().dump(),
            "{\"oneshot\":[\"run\",\"{{PROMPT}}\"],\"stream\":[\"run\",\"--format\",\"json\",\"--auto\","
            "\"{{PROMPT}}\"],\"resume_stream\":[\"run\",\"--format\",\"json\",\"--auto\",\"--session\","
            "\"{{SID}}\",\"{{PROMPT}}\"],\"start\":[],\"resume\":[\"--session\",\"{{SID}}\"],\"note\":"
            "\"phiên mới: resolve sid sau khi start\"}");
  EXPECT_EQ(p["keppo-mini"].ToJSON().dump(),
            "{\"oneshot\":[\"-p\",\"{{PROMPT}}\"],\"stream\":[\"-p\",\"{{PROMPT}}\",\"--output-format\","
            "\"stream-json\"],\"start\":null}");
  EXPECT_EQ(p["grok"].stream[3], "streaming-json");
  EXPECT_TRUE(p["kiro"].stream.empty());
  p["claude"].oneshot->clear();
  EXPECT_FALSE(DefaultFlagProfiles()["claude"].oneshot->empty());
}

TEST_F(ScanConfig, IngestTokenIsKeptAndRemade) {
  auto t = IngestToken();
  ASSERT_TRUE(t.ok()) << t.error().msg;
  EXPECT_EQ(t->size(), 32u);
  EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(*IngestToken(), *t);
  struct stat st {};
  ASSERT_EQ(::stat(tokenPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read(tokenPath()), *t + "\n");
  std::ofstream(tokenPath()) << "  \n";
  auto t2 = IngestToken();
  EXPECT_NE(*t2, *t);
  EXPECT_EQ(t2->size(), 32u);
  fs::remove(tokenPath());
  EXPECT_NE(*IngestToken(), *t2);
}

TEST_F(ScanConfig, ScanStoreAndIngestState) {
  ASSERT_TRUE(WriteScan("{\"b\": 1, \"a\": [true, 2.5]}").ok());
  EXPECT_EQ(read(ScanFilePath()), "{\"a\":[true,2.5],\"b\":1}");
  EXPECT_FALSE(WriteScan("nope").ok());
  EXPECT_EQ(read(ScanFilePath()), "{\"a\":[true,2.5],\"b\":1}");

  SetIngestMeta(1700000000, "opencode", nlohmann::json{{"ok", true}}, true);
  auto snap = Snapshot();
  EXPECT_EQ(snap["unseen"], true);
  EXPECT_EQ(snap["last_at"], 1700000000);
  EXPECT_EQ(snap["last_check"]["ok"], true);
  MarkSeen();
  SetIngestMeta(1700000001, "x", std::nullopt, false);
  EXPECT_EQ(Snapshot()["unseen"], false);
  EXPECT_FALSE(Snapshot().contains("last_check"));

  std::string token = *IngestToken();
  Reset();
  EXPECT_EQ(Snapshot().dump(),
            "{\"unseen\":false,\"last_at\":0,\"last_source\":\"\",\"scan_file\":\"" + ScanFilePath() + "\"}");
  EXPECT_FALSE(fs::exists(ScanFilePath()));
  EXPECT_EQ(*IngestToken(), token);
}

}  // namespace
}  // namespace juv::agentscan
