#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "internal/agentwrapper/testenv.h"

namespace juv::agentwrapper {
namespace {

using testing::ConfigDirTest;
using ActLog = ConfigDirTest;

TEST_F(ActLog, RecordKeysInOrderAndMasked) {
  actLogEntry e;
  e.Action = "start";
  e.AgentID = "claude";
  e.Cwd = home + "/work";
  e.Args = "[config] claude --api-key sk-ant-abcdefghijklmnopqrstuvwx";
  e.MS = 12;
  logAct(e);
  std::string line = rawLog();
  auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["cwd"], "~/work");
  EXPECT_EQ(rec["args"], "[config] claude --api-key ***REDACTED***");
  EXPECT_EQ(rec["ms"], 12);
  EXPECT_NE(line.find("\"action\":\"start\",\"agent_id\":\"claude\",\"cwd\":"), std::string::npos);
  EXPECT_EQ(line.back(), '\n');
  EXPECT_FALSE(rec.contains("err"));
  EXPECT_FALSE(rec.contains("safe_mode"));
  EXPECT_FALSE(rec.contains("count"));
}

TEST_F(ActLog, RotatesOnlyPastEightMiB) {
  std::string path = ActLogPath();
  ASSERT_EQ(path, logPath);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(kActLogMax, 'x');
  }
  LogEvent("exit", nlohmann::json{{"conv_key", "1"}});
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
  EXPECT_GT(std::filesystem::file_size(path), kActLogMax);
  LogEvent("exit", nlohmann::json{{"conv_key", "2"}});
  ASSERT_TRUE(std::filesystem::exists(path + ".1"));
  EXPECT_GT(std::filesystem::file_size(path + ".1"), kActLogMax);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["conv_key"], "2");
  // The next rotation replaces the old copy: never more than two files.
  {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << std::string(kActLogMax, 'y');
  }
  LogEvent("exit", nlohmann::json{{"conv_key", "3"}});
  std::ifstream old(path + ".1");
  std::string first;
  std::getline(old, first);
  EXPECT_EQ(nlohmann::json::parse(first)["conv_key"], "2");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ActLog, EventsAreMaskedAndSorted) {
  nlohmann::json fields{{"zeta", 1},
                        {"args", {"--model", "x", "OPENAI_API_KEY=sk-abcdefghijklmnopqrstuvwx"}},
                        {"nested", {{"token", "ghp_abcdefghijklmnopqrstuvwxyz0123"}}},
                        {"action", "overwritten"},
                        {"tail", std::string("\x1b[31mred\x1b[0m\r\n")}};
  nlohmann::json before = fields;
  LogEvent("exit", fields);
  EXPECT_EQ(fields, before);
  std::string line = rawLog();
  EXPECT_EQ(line.rfind("{\"action\":\"exit\",\"args\":", 0), 0u) << line;
  auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["args"][2], "OPENAI_API_KEY=***REDACTED***");
  EXPECT_EQ(rec["nested"]["token"], "ghp_abcdefghijklmnopqrstuvwxyz0123");  // not looked into
  EXPECT_EQ(rec["tail"], "red");
  EXPECT_EQ(rec["zeta"], 1);

  auto back = DocGanDay();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0]["nested"], "{\"token\":\"***REDACTED***\"}");
}

TEST_F(ActLog, RecentRecordsForTheErrorReport) {
  for (int i = 0; i < 100; ++i) {
    actLogEntry e;
    e.Action = i % 10 == 0 ? "detect" : "start";
    e.ConvKey = std::to_string(i);
    logAct(e);
  }
  LogEvent("force_start", nlohmann::json{{"conv_key", "x"}});
  LogEvent("headless", nlohmann::json::object());
  std::string longTail;
  for (int i = 0; i < 250; ++i) longTail += "wxy.";
  LogEvent("exit", nlohmann::json{{"tail", longTail}, {"life_ms", 5}});
  auto back = DocGanDay();
  ASSERT_EQ(back.size(), 40u);
  EXPECT_EQ(back.back()["action"], "exit");
  std::string tail = back.back()["tail"];
  EXPECT_EQ(tail, "\u2026" + longTail.substr(700));
  EXPECT_EQ(back.back()["life_ms"], 5);
  for (const auto& r : back) EXPECT_NE(r["action"], "detect");
  EXPECT_EQ(back.front()["conv_key"], "57");

  // A small byte budget drops the oldest records first.
  auto small = docGanDayTu(logPath, 40, 400);
  ASSERT_FALSE(small.empty());
  EXPECT_LE(nlohmann::json(small).dump().size(), 400u);
  EXPECT_EQ(small.back()["action"], "exit");
}

TEST_F(ActLog, NothingWithoutConfigurationDirectory) {
  setenv("XDG_CONFIG_HOME", "relative/dir", 1);
  EXPECT_EQ(ActLogPath(), "");
  LogEvent("exit", nlohmann::json::object());
  logAct(actLogEntry{});
  EXPECT_TRUE(DocGanDay().empty());
  EXPECT_FALSE(std::filesystem::exists("relative"));
}

TEST_F(ActLog, TimeFormat) {
  std::string t = actLogTime();
  ASSERT_GE(t.size(), 24u);
  EXPECT_EQ(t[10], 'T');
  EXPECT_EQ(t[19], '.');
  std::string zone = t.substr(23);
  EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << t;
  setenv("TZ", "Asia/Ho_Chi_Minh", 1);
  tzset();
  EXPECT_EQ(actLogTime().substr(23), "+07:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(actLogTime().substr(23), "Z");
  unsetenv("TZ");
  tzset();
}

TEST(Mask, Rules) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"  plain text  ", "plain text"},
      {"Authorization: Bearer abc.def-123", "Authorization: ***REDACTED*** ***REDACTED***"},
      {"curl -H bearer xyz", "curl -H Bearer ***REDACTED***"},
      {"password=hunter2 next", "password=***REDACTED*** next"},
      {"api_key: \"quoted value\"", "api_key: ***REDACTED***"},
      {"key AIzaSyA1234567890abcdefghijklmnopqrstu", "key ***REDACTED***"},
      {std::string(45, 'a') + "1234567890", "***REDACTED***"},
      {"--dangerously-bypass-approvals-and-sandbox", "--dangerously-bypass-approvals-and-sandbox"},
      {std::string(50, '-'), std::string(50, '-')},
      {"/home/bob/x and /Users/amy/y and C:\\Users\\ann\\z", "~/x and ~/y and ~\\z"},
      {"\x1b]0;title\x07ok\x1b[2Kdone\r", "okdone"},
  };
  for (const auto& c : cases) EXPECT_EQ(LamSachDauRa(c.in), c.want) << c.in;
}

TEST(Mask, CleanerCanBeReplaced) {
  SetLogCleaner([](std::string_view s) { return "<" + std::string(s) + ">"; });
  EXPECT_EQ(cheText("x"), "<x>");
  EXPECT_EQ(cheText(""), "");
  SetLogCleaner(nullptr);
  EXPECT_EQ(cheText(" x "), "x");
}

}  // namespace
}  // namespace juv::agentwrapper
