// The chat relay's rules and texts, and the reply payload with its file.
#include "internal/server/features/chat/chat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/server/core/services.h"

namespace juv::server {
namespace {

using nlohmann::json;

TEST(ChatRules, NormalisedTimingTable) {
  struct Case {
    int poll, nudge, wait;
    int wantPoll, wantNudge, wantWait;
  } cases[] = {
      {0, 0, 0, 1, 3, 30},    {-4, -4, -4, 1, 1, 1},        {61, 121, 181, 60, 120, 180},
      {5, 10, 45, 5, 10, 45}, {60, 120, 180, 60, 120, 180},
  };
  for (const auto& c : cases) {
    RemoteInjectConfig cfg;
    cfg.pollSec = c.poll;
    cfg.nudgeAfterMin = c.nudge;
    cfg.maxWaitMin = c.wait;
    normalizeRemoteInjectConfig(cfg);
    EXPECT_EQ(cfg.pollSec, c.wantPoll) << c.poll;
    EXPECT_EQ(cfg.nudgeAfterMin, c.wantNudge) << c.nudge;
    EXPECT_EQ(cfg.maxWaitMin, c.wantWait) << c.wait;
  }
  TaskTiming t = taskTimingOf(RemoteInjectConfig{});
  EXPECT_EQ(t.nudgeAfter, std::chrono::minutes(3));
  EXPECT_EQ(t.maxWait, std::chrono::minutes(30));
  // Empty members are left out of the stored record.
  RemoteInjectConfig c;
  c.enabled = true;
  c.relayToken = "tk1";
  EXPECT_EQ(remoteInjectConfigJSON(c).dump(),
            R"({"enabled":true,"poll_sec":0,"nudge_after_min":0,"max_wait_min":0,"relay_token":"tk1"})");
}

TEST(ChatRules, ConversationIDs) {
  for (const char* bad : {"", "0", "-3", "abc", "12a", "1.5", "+4", "9999999999999999999"})
    EXPECT_FALSE(parseRemoteInjectConvID(bad).ok()) << bad;
  EXPECT_EQ(parseRemoteInjectConvID("bad").error().msg, "invalid conversation_id");
  EXPECT_EQ(*parseRemoteInjectConvID("  42 "), 42);
}

TEST(ChatRules, CloudRefusalsExplained) {
  struct Case {
    int status;
    const char* text;
    const char* want;
  } cases[] = {
      {401, "x", "máy này chưa đăng nhập Xivor (hoặc phiên đã hết hạn) — đăng nhập lại rồi gửi."},
      {404, "", "mã cộng tác không đúng hoặc đã hết hạn — xin lại mã mới từ chủ cuộc chat đó."},
      {410, "", "cuộc chat bên kia không còn mở hoặc đã đóng đường truy cập từ xa — nhờ họ mở lại."},
      {502, "relay đứt", "relay đứt"},
      {502, "", "máy chủ từ chối (HTTP 502)"},
      {500, "", "máy chủ từ chối (HTTP 500)"},
      {500, "hỏng", "máy chủ từ chối (HTTP 500): hỏng"},
      {0, "connection refused", "máy chủ từ chối (HTTP 0): connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(giaiThichLoiMay(c.status, c.text, "a@b"), c.want) << c.status;
  EXPECT_NE(giaiThichLoiMay(403, "", "a@b").find("(a@b)"), std::string::npos);
}

TEST(ChatRules, PairingGuidanceAndFirstLine) {
  json a{{"mode", "cho-ghep"}, {"ma", "AB12"},    {"may_dich", "may-b"},
         {"conv_dich", 9},     {"ma_het_han", 0}, {"da_bao_may_dich", false}};
  std::string g = huongDanGhep(a);
  EXPECT_EQ(g.rfind("🔐 CẦN GHÉP NỐI — lời nhắn CHƯA gửi, đang được giữ lại.\n   MÃ: A B 1 2\n", 0), 0u) << g;
  EXPECT_NE(g.find("mở JUV ở máy may-b, vào cuộc chat #9, nhập mã trên (hết hạn lúc "), std::string::npos) << g;
  EXPECT_TRUE(g.ends_with("form nhập mã sẽ tự hiện khi nó nối lại.")) << g;
  a["da_bao_may_dich"] = true;
  a["may_dich"] = "";
  a["conv_dich_title"] = "Sửa lỗi";
  g = huongDanGhep(a);
  EXPECT_NE(g.find("máy kia, vào cuộc chat #9 'Sửa lỗi', nhập"), std::string::npos) << g;
  EXPECT_TRUE(g.ends_with("khỏi nhập mã.")) << g;

  EXPECT_EQ(firstLine("  đầu  \nsau", 100), "đầu");
  EXPECT_EQ(firstLine(std::string(100, 'x'), 100), std::string(100, 'x'));
  EXPECT_EQ(firstLine(std::string(99, 'x') + "ếy", 100), std::string(99, 'x') + "ế…");
}

TEST(ChatRules, SentItemsFilter) {
  json items = json::array();
  for (int i = 0; i < 12; ++i)
    items.push_back({{"id", "abcdefghijklmnopqrstu" + std::to_string(i)}, {"direction", "sent"}, {"from_conv", 4}});
  items.push_back({{"id", "x"}, {"direction", "received"}, {"from_conv", 4}});
  items.push_back({{"id", "y"}, {"direction", "sent"}, {"from_conv", "4"}});
  items.push_back({{"id", "z"}, {"direction", "sent"}, {"from_conv", "04"}});
  auto got = locHopThuGui(json{{"items", items}}.dump(), "4", "");
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0]["id"], "abcdefghijklmnop");
  EXPECT_EQ(locHopThuGui(json{{"items", items}}.dump(), "5", ""), json::array());
  EXPECT_EQ(locHopThuGui("không phải JSON", "4", ""), json::array());
  // The prefix is matched before the id is cut.
  EXPECT_EQ(locHopThuGui(json{{"items", items}}.dump(), "4", "abcdefghijklmnopqrstu11").size(), 1u);
  EXPECT_EQ(locHopThuGui(json{{"items", items}}.dump(), "4", "y").size(), 1u);
  EXPECT_EQ(locHopThuGui(json{{"items", items}}.dump(), "4", "yy").size(), 0u);
}

struct FolderParts : ChatRelayParts {
  Status sendPromptPTY(int64_t, const std::string&, const std::string&) override { return Status::Ok(); }
  std::string convSpawnCwd(int64_t conv) override { return conv == 4 ? folder : ""; }
  std::string folder;
};

struct NoBook : ChatTaskBook {
  Result<ChatTask> createChatTask(ChatTask) override { return Err("x"); }
  Status setChatTaskStatus(int64_t, const std::string&, const std::string&) override { return Status::Ok(); }
  std::string taskPTYSuffix(const std::string&, int64_t) override { return ""; }
  void broadcastTaskChanged(int64_t) override {}
  void taskWatchRegister(int64_t, int64_t, int64_t) override {}
  TaskWaitResult waitTaskDone(std::stop_token, int64_t, int64_t, const TaskTiming&,
                              std::optional<std::chrono::steady_clock::time_point>) override {
    return {};
  }
  TaskPending taskWatchExitTimeout(int64_t) override { return {}; }
  bool taskWatchClaimOnTime(int64_t) override { return true; }
  void deliverLateTaskReply(int64_t, int64_t, int64_t, const std::string&, const std::string&) override {}
  Status taskInjectCall(int64_t, const std::string&, const std::string&, const std::string&) override {
    return Status::Ok();
  }
  void watchChatTask(std::stop_token, const TaskTiming&, bool, const ChatTask&) override {}
};

TEST(ChatReply, LongRepliesGoToAFileInTheSendersFolder) {
  char tmpl[] = "/tmp/juv-chat-reply-XXXXXX";
  FolderParts parts;
  parts.folder = mkdtemp(tmpl);
  Services s;
  NoBook book;
  Chat chat(s, book, parts, TeamRights::none(), CodeWatch::none());
  const std::string r600 = std::string(599, 'a') + "ế";
  EXPECT_EQ(chat.chatReplyPayload(4, 5, r600), r600);
  const std::string r601 = "  " + r600 + "b\n";
  const std::string p = chat.chatReplyPayload(4, 5, r601);
  EXPECT_EQ(p.rfind("[chat] Cuộc chat 5 đã trả lời (601 ký tự) — nội dung nằm trong file:\n" + parts.folder +
                        "/.juv-chat-reply-5-",
                    0),
            0u)
      << p;
  EXPECT_NE(p.find("\n\nMở đầu: " + std::string(100, 'a') + "…\nĐọc file đó rồi làm tiếp."), std::string::npos) << p;
  const std::string path = p.substr(p.find('\n') + 1, p.find(".md") + 3 - p.find('\n') - 1);
  std::ifstream f(path);
  std::string data((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(data, r600 + "b\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No folder for the sender: the reply as it is.
  EXPECT_EQ(chat.chatReplyPayload(6, 5, r601), r601);
  std::filesystem::remove_all(parts.folder);
}

}  // namespace
}  // namespace juv::server
