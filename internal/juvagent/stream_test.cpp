#include "internal/juvagent/stream.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace juv::juvagent {
namespace {

struct StreamCase {
  const char* name;
  std::string line;
  std::string kind, text, sid;
};

// One line of each agent's stream form, and the event the UI gets from it.
TEST(ParseStreamLine, EachLineFormGivesItsEvent) {
  const std::string long1000(1000, 'x');
  const std::vector<StreamCase> cases{
      {"not json", "hello", "status", "Lỗi từ Agent: hello", ""},
      {"long non-json cut at 900", long1000, "status", "Lỗi từ Agent: " + std::string(900, 'x') + "…", ""},
      {"blank", "   ", "", "", ""},
      {"not an object", "[1,2]", "", "", ""},
      {"claude result", R"({"type":"result","is_error":false,"result":"done","session_id":"s1"})", "text", "done",
       "s1"},
      {"claude error result", R"({"type":"result","is_error":true,"result":" hết quota "})", "status", "Lỗi: hết quota",
       ""},
      {"codex thread", R"({"type":"thread.started","thread_id":"t1"})", "", "", "t1"},
      {"sessionID wins over session_id", R"({"type":"usage","sessionID":"a","session_id":"b"})", "", "", "a"},
      {"session id", R"({"type":"session","id":"p1"})", "", "", "p1"},
      {"thinking", R"({"type":"thinking"})", "status", "Đang suy nghĩ…", ""},
      {"opencode tool running", R"({"type":"tool_use","part":{"tool":"bash","state":{"status":"running"}}})", "status",
       "Đang gọi bash…", ""},
      {"tool done without name", R"({"type":"tool_use","part":{"state":{"status":"completed"}}})", "status",
       "Đã gọi công cụ xong.", ""},
      {"tool error text",
       R"({"type":"tool_use","part":{"tool":"ls","state":{"status":"error","error":{"data":{"message":"cấm"}}}}})",
       "status", "Công cụ ls lỗi: cấm", ""},
      {"tool error bare", R"({"type":"tool_use","part":{"tool":"ls","state":{"status":"error"}}})", "status",
       "Công cụ ls gặp lỗi.", ""},
      {"reasoning item completed is text", R"({"type":"item.completed","item":{"type":"reasoning","text":" nghĩ "}})",
       "text", "nghĩ", ""},
      {"item started with text shows nothing", R"({"type":"item.started","item":{"type":"agent_message","text":"x"}})",
       "", "", ""},
      {"item error", R"({"type":"item.started","item":{"type":"error","message":"","text":"hỏng"}})", "status",
       "Lỗi: hỏng", ""},
      {"pi blank delta", R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":" "}})", "",
       "", ""},
      {"pi delta untrimmed", R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":" ok"}})",
       "text", " ok", ""},
      {"pi tool start", R"({"type":"message_update","assistantMessageEvent":{"type":"toolcall_start","name":"read"}})",
       "status", "Đang gọi read…", ""},
      {"text line without text", R"({"type":"text"})", "text", "", ""},
      {"text from data", R"({"type":"text","part":{"text":" "},"data":" d "})", "text", "d", ""},
      {"assistant content list",
       R"({"type":"assistant","message":{"content":[{"text":" a "},{"text":""},{"text":"b"}]}})", "text", "a\nb", ""},
      {"assistant empty", R"({"type":"assistant","message":{"content":[]}})", "", "", ""},
      {"error empty", R"({"type":"error"})", "status", "Agent báo lỗi.", ""},
      {"error nested", R"({"type":"error","error":{"name":"E","message":" sai "}})", "status", "Lỗi: sai", ""},
      {"message_end aborted", R"({"type":"message_end","message":{"stopReason":"aborted"}})", "status",
       "Lỗi: agent dừng (aborted).", ""},
      {"settled aborted", R"({"type":"agent_settled","aborted":true})", "status", "Agent bị huỷ giữa chừng.", ""},
      {"settled aborted as text", R"({"type":"agent_settled","aborted":"true"})", "", "", ""},
      {"step start", R"({"type":"step_start","sessionID":"o1"})", "status", "Đang xử lý tác vụ con…", "o1"},
      {"event result ok",
       R"({"event":"result","result":{"status":"SUCCESS","response":" xong ","conversation_id":"c9"}})", "text", "xong",
       "c9"},
      {"event result failed",
       R"({"event":"result","conversation_id":"c1","result":{"status":"FAILED","error":{"message":"hỏng"}}})", "status",
       "Lỗi: hỏng FAILED", "c1"},
      {"event step", R"({"event":"step_update"})", "status", "Đang xử lý…", ""},
      {"event with type goes by type", R"({"event":"step_update","type":"thinking"})", "status", "Đang suy nghĩ…", ""},
      {"unknown type", R"({"type":"whatever","session_id":"z"})", "", "", "z"},
  };
  for (const auto& c : cases) {
    auto [ev, sid] = ParseStreamLine(c.line);
    EXPECT_EQ(ev.Kind, c.kind) << c.name;
    EXPECT_EQ(ev.Text, c.text) << c.name;
    EXPECT_EQ(sid, c.sid) << c.name;
  }
}

TEST(TruncateText, CountsBytesNotCharacters) {
  EXPECT_EQ(TruncateText("abc", 3), "abc");
  EXPECT_EQ(TruncateText("abcd", 3), "abc…");
  // "ư" is two bytes: a cut may fall inside a character, as the byte rule says.
  EXPECT_EQ(TruncateText("ưư", 3).size(), 3 + std::string("…").size());
}

TEST(ParseStreamLine, LongAnswerIsCutAt4000) {
  nlohmann::json j{{"type", "result"}, {"result", std::string(5000, 'a')}};
  auto [ev, sid] = ParseStreamLine(j.dump());
  EXPECT_EQ(ev.Text, std::string(4000, 'a') + "…");
}

}  // namespace
}  // namespace juv::juvagent
