#include "internal/juvagent/unfinished.h"

#include <nlohmann/json.hpp>

#include "internal/juvagent/testutil_test.h"

namespace juv::juvagent {
namespace {

std::string toolUse(const std::string& id, const std::string& name) {
  return nlohmann::json{
             {"type", "assistant"},
             {"message",
              {{"role", "assistant"},
               {"content", {{{"type", "text"}, {"text", "ok"}}, {{"type", "tool_use"}, {"id", id}, {"name", name}}}}}}}
             .dump() +
         "\n";
}
std::string toolResult(const std::string& id) {
  return nlohmann::json{{"type", "user"},
                        {"message", {{"role", "user"}, {"content", {{{"type", "tool_result"}, {"tool_use_id", id}}}}}}}
             .dump() +
         "\n";
}
std::string codex(const std::string& type, const std::string& callID = "", const std::string& name = "") {
  nlohmann::json p{{"type", type}};
  if (!callID.empty()) p["call_id"] = callID;
  if (!name.empty()) p["name"] = name;
  return nlohmann::json{{"type", "response_item"}, {"payload", p}}.dump() + "\n";
}

class Unfinished : public testing::TmpDir {};

TEST_F(Unfinished, Cases) {
  struct Case {
    const char* name;
    const char* agent;
    std::string data;
    ChuaXong want;
  };
  const std::vector<Case> cases = {
      {"question pending", " Claude ", toolUse("t1", "AskUserQuestion"), {true, true, true}},
      {"answered call", "claude", toolUse("t1", "Bash") + toolResult("t1"), {false, false, true}},
      {"question opened last decides", "claude", toolUse("t1", "Bash") + toolUse("t2", "ask_user"), {true, true, true}},
      {"ordinary call opened last decides",
       "claude",
       toolUse("t2", "ask_user") + toolUse("t1", "Bash"),
       {true, false, true}},
      {"closed later call leaves the earlier",
       "claude",
       toolUse("t2", "ask_followup_question") + toolUse("t1", "Bash") + toolResult("t1"),
       {true, true, true}},
      {"question names are exact", "claude", toolUse("t1", "askuserquestion"), {true, false, true}},
      {"broken lines skipped", "claude", "{not json\n" + toolUse("t1", "Read") + "\n  \n[1]\n", {true, false, true}},
      {"codex task open", "codex", codex("task_started"), {true, false, true}},
      {"codex task done", "codex", codex("task_started") + codex("task_complete"), {false, false, true}},
      {"codex call answered",
       "codex",
       codex("function_call", "c1", "shell") + codex("function_call_output", "c1"),
       {false, false, true}},
      {"codex custom call answered",
       "codex",
       codex("custom_tool_call", "c1", "apply_patch") + codex("custom_tool_call_output", "c1"),
       {false, false, true}},
      {"codex question pending",
       "codex",
       codex("task_started") + codex("function_call", "c1", "ask_user"),
       {true, true, true}},
      {"codex call without id", "codex", codex("function_call", "", "shell"), {false, false, true}},
      {"empty file", "claude", "", {false, false, false}},
      {"other agent", "opencode", toolUse("t1", "AskUserQuestion"), {false, false, false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string path = at("c" + std::to_string(i) + ".jsonl");
    testing::ghi(path, cases[i].data);
    ChuaXong got = LuotChuaXong(cases[i].agent, path);
    EXPECT_EQ(got.chuaXong, cases[i].want.chuaXong) << cases[i].name;
    EXPECT_EQ(got.hoiNguoi, cases[i].want.hoiNguoi) << cases[i].name;
    EXPECT_EQ(got.biet, cases[i].want.biet) << cases[i].name;
  }
  EXPECT_EQ(LuotChuaXong("claude", " "), ChuaXong{});
  EXPECT_EQ(LuotChuaXong("claude", at("missing.jsonl")), ChuaXong{});
}

TEST_F(Unfinished, OnlyTheLast512KiBCount) {
  // The window begins exactly at the "{" of a pending call whose line
  // started earlier: that partial line is skipped, and a result for a call
  // opened before the window changes nothing.
  constexpr size_t kWin = 512 * 1024;
  const std::string path = at("big.jsonl");
  const std::string before = toolUse("old", "AskUserQuestion") + "GARBAGE";
  const std::string cut = toolUse("cut", "Bash");
  const std::string end = toolResult("old") + toolUse("t9", "Edit") + toolResult("t9");
  const std::string pad = std::string(kWin - cut.size() - end.size() - 1, ' ') + "\n";
  const std::string data = before + cut + pad + end;
  ASSERT_EQ(data.size() - before.size(), kWin);
  testing::ghi(path, data);
  EXPECT_EQ(LuotChuaXong("claude", path), (ChuaXong{false, false, true}));

  auto t = docDuoiTep(path, kWin);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->catDau);
  EXPECT_EQ(t->data, data.substr(before.size()));
  auto whole = docDuoiTep(path, 1u << 30);
  ASSERT_TRUE(whole.ok());
  EXPECT_FALSE(whole->catDau);
  EXPECT_EQ(whole->data, data);
}

}  // namespace
}  // namespace juv::juvagent
