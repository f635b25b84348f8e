// Watched tasks, hand-off files and the knowledge-base reminder on a clock
// the test moves, against the fake cloud of tests/fakes; the remote hand-off
// goes through the real share-chat delivery client.
#include "internal/server/features/agenttasks/agenttasks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/safego/manual_clock.h"
#include "internal/server/core/services.h"
#include "internal/server/features/agentchat/agentchat.h"
#include "internal/server/features/inject/inject.h"

namespace juv::server {
namespace {

using namespace std::chrono_literals;
using auth::fakecloud::control;
using auth::fakecloud::log;
using auth::fakecloud::script;
using nlohmann::json;

// Waits (real time, bounded) for a condition the background task brings about.
template <class F>
bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

struct Typed {
  int64_t conv;
  std::string text, reason;
};

// Records what the host would type; chats in `missing` have no agent.
struct FakeInject final : ConvInjector, TargetKeyInjector {
  std::mutex mu;
  std::vector<Typed> typed;
  std::set<int64_t> missing;
  Inject* remote = nullptr;
  AgentChatLink* chat = nullptr;
  Status injectConvPrompt(int64_t conv, const std::string& p, const std::string&, const std::string& why) override {
    std::lock_guard lk(mu);
    if (missing.count(conv)) return Err("không có agent");
    typed.push_back({conv, p, why});
    return Status::Ok();
  }
  Status injectTargetKeyPrompt(const std::string& key, const std::string& p, const std::string& g,
                               const std::string& why) override {
    if (auto c = chat->localConvOfKey(key)) return injectConvPrompt(*c, p, g, why);
    return remote->injectTargetKeyPrompt(key, p, g, why);
  }
  std::vector<Typed> of(const std::string& reason) {
    std::lock_guard lk(mu);
    std::vector<Typed> out;
    for (auto& t : typed)
      if (t.reason == reason) out.push_back(t);
    return out;
  }
};

class AgentTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    auth::CloudGate.XoaCanCapNhat();
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", {}}).ok());
    inj.chat = &chat;
    inj.remote = &realInject;
    AgentTasksSeams seams;
    seams.inject = &inj;
    seams.targets = &inj;
    seams.chat = &chat;
    at = std::make_unique<AgentTasks>(s, seams, clk);
    dir = std::filesystem::temp_directory_path() / ("agenttasks-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    at->stop();
    std::filesystem::remove_all(dir);
    (void)auth::ClearToken("test");
  }
  // Moves the clock on in 2 s steps once the watchers (n of them) sleep.
  void steps(int k, size_t n = 1) {
    for (int i = 0; i < k; ++i) {
      ASSERT_TRUE(clk.AwaitWaiters(n));
      clk.Advance(2s);
    }
    ASSERT_TRUE(clk.AwaitWaiters(n));
  }

  safego::ManualClock clk;
  Services s;
  AgentChat chat{s, "dev-a"};
  Inject realInject{s, InjectSeams{nullptr, nullptr, &chat}};
  FakeInject inj;
  std::unique_ptr<AgentTasks> at;
  std::filesystem::path dir;
};

TEST_F(AgentTasksTest, WatchedTaskRemindsUntilDoneThenEndsOnce) {
  std::atomic<int> actions = 0;
  std::string id =
      at->agentTaskWatchCb(7, "làm X, mã {{TASK_ID}}, báo {{TASK_ID}}", "nhắc", 0s, 4s, [&] { ++actions; });
  ASSERT_TRUE(std::regex_match(id, std::regex("^task-[0-9a-f]{16}$"))) << id;
  auto first = inj.of("agent_task");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].text, "làm X, mã " + id + ", báo " + id);
  // 2 s: nothing; 4 s and 8 s: a reminder each.
  steps(1);
  EXPECT_EQ(inj.of("agent_task_ping").size(), 0u);
  steps(1);
  EXPECT_TRUE(eventually([&] { return inj.of("agent_task_ping").size() == 1; }));
  steps(2);
  EXPECT_TRUE(eventually([&] { return inj.of("agent_task_ping").size() == 2; }));
  EXPECT_EQ(inj.of("agent_task_ping")[0].text, "nhắc");

  // A second report right after the first is already unknown, however late the watcher wakes.
  EXPECT_TRUE(at->agentTaskMarkDone(id));
  EXPECT_FALSE(at->agentTaskMarkDone(id));
  EXPECT_EQ(at->agentTasksWatched(), 0u);
  EXPECT_TRUE(eventually([&] { return actions == 1; }));
  EXPECT_FALSE(at->agentTaskMarkDone("task-0000000000000000"));
  EXPECT_EQ(inj.of("agent_task_ping").size(), 2u);
}

TEST_F(AgentTasksTest, TimeoutRunsNoActionAndSilentTasksNeverRemind) {
  int actions = 0;
  std::string quiet = at->agentTaskWatchCb(7, "a", "", 0s, 4s, [&] { ++actions; });
  std::string noInterval = at->agentTaskWatchCb(8, "b", "nhắc", 10s, 0s, nullptr);
  ASSERT_FALSE(quiet.empty());
  steps(5, 2);  // 10 s: the second ends
  EXPECT_TRUE(eventually([&] { return at->agentTasksWatched() == 1; }));
  steps(355, 1);  // 720 s
  EXPECT_TRUE(eventually([&] { return at->agentTasksWatched() == 0; }));
  EXPECT_EQ(actions, 0);
  EXPECT_EQ(inj.of("agent_task_ping").size(), 0u);

  inj.missing.insert(9);
  EXPECT_EQ(at->agentTaskWatchCb(9, "c", "", 0s, 0s, nullptr), "");
  EXPECT_EQ(at->agentTasksWatched(), 0u);
}

TEST_F(AgentTasksTest, DoneByConvEndsEveryTaskOfThatChat) {
  std::atomic<int> ended = 0;
  for (int64_t c : {7, 7, 8}) at->agentTaskWatchCb(c, "x", "", 0s, 0s, [&] { ++ended; });
  EXPECT_EQ(at->agentTaskMarkDoneByConv(7), 2);
  EXPECT_EQ(at->agentTaskMarkDoneByConv(7), 0);
  EXPECT_EQ(at->agentTasksWatched(), 1u);
  EXPECT_EQ(at->agentTaskMarkDoneByConv(8), 1);
  EXPECT_TRUE(eventually([&] { return ended == 3; }));
}

TEST_F(AgentTasksTest, FinalStatesAreForgottenAfterTwoMinutes) {
  at->setHandoffState("h1", "watching");
  at->setHandoffState("h2", "delivered");
  at->setHandoffState("", "error");
  EXPECT_EQ(at->handoffState("h2"), "delivered");
  ASSERT_TRUE(clk.AwaitWaiters(1));
  clk.Advance(119s);
  EXPECT_EQ(at->handoffState("h2"), "delivered");
  clk.Advance(2s);
  EXPECT_TRUE(eventually([&] { return at->handoffState("h2") == "done"; }));
  EXPECT_EQ(at->handoffState("h1"), "watching");
  EXPECT_EQ(at->handoffState("never"), "done");
}

TEST(HandoffFile, MarkerAnywhereLinksNotFollowedReadCapped) {
  auto d = std::filesystem::temp_directory_path() / ("handoff-file-" + std::to_string(::getpid()));
  std::filesystem::create_directories(d);
  auto put = [&](const char* n, const std::string& body) {
    std::ofstream(d / n, std::ios::binary) << body;
    return (d / n).string();
  };
  EXPECT_TRUE(fileHasHandoffMarker(put("mid", "đầu |##DONE##| sau")));
  EXPECT_FALSE(fileHasHandoffMarker(put("none", "|##DONE#|")));
  EXPECT_FALSE(fileHasHandoffMarker((d / "missing").string()));
  std::filesystem::create_symlink(d / "mid", d / "link");
  EXPECT_FALSE(fileHasHandoffMarker((d / "link").string()));
  EXPECT_FALSE(fileHasHandoffMarker(put("far", std::string(kHandoffReadMax, 'a') + kHandoffMarker)));
  std::filesystem::remove_all(d);
}

TEST_F(AgentTasksTest, HandoffToAnotherMachineIsQueuedOrFailsWhenLoggedOut) {
  for (bool loggedIn : {true, false}) {
    const std::string path = (dir / (loggedIn ? "a.md" : "b.md")).string();
    std::ofstream(path) << "kết quả\n" << kHandoffMarker;
    if (!loggedIn) (void)auth::ClearToken("test");
    script({{"method", "POST"}, {"path", "/api/app/share-chat/deliveries"}, {"json", {{"ok", true}, {"id", 3}}}});
    const std::string id = newAgentTaskID();
    // The hand-off route starts exactly this watcher.
    at->setHandoffState(id, "watching");
    std::thread t([&] { at->handoffWatchFile(std::stop_token{}, id, 5, path, "dev-b:9", 0s, "đọc " + path, "", 0s); });
    // The first round's forgetting timer waits beside the watcher.
    ASSERT_TRUE(clk.AwaitWaiters(loggedIn ? 1 : 2));
    clk.Advance(2s);
    t.join();
    EXPECT_EQ(at->handoffState(id), loggedIn ? "queued" : "error");
  }
  std::vector<json> sent;
  for (const auto& e : log())
    if (e["path"] == "/api/app/share-chat/deliveries") sent.push_back(json::parse(e["body"].get<std::string>()));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target_key"], "dev-b:9");
  EXPECT_EQ(sent[0]["prompt"], "đọc " + (dir / "a.md").string());
}

TEST_F(AgentTasksTest, HandoffTimesOutWithoutTheMarker) {
  const std::string path = (dir / "c.md").string();
  std::ofstream(path) << "chưa xong";
  std::thread t([&] { at->handoffWatchFile(std::stop_token{}, "h", 5, path, "dev-a:6", 3s, "đọc", "", 0s); });
  steps(2);
  t.join();
  EXPECT_EQ(at->handoffState("h"), "timeout");
  EXPECT_EQ(inj.of("agent_task_handoff").size(), 0u);
}

TEST_F(AgentTasksTest, KnowledgeBaseReminderEveryTwentiethPromptThenBusy) {
  script({{"method", "GET"},
          {"path", "/api/app/kb/conv-main"},
          {"json", {{"found", true}, {"space", "s"}, {"main_node_id", 5}}}});
  script({{"method", "GET"}, {"path", "/api/app/kb/node"}, {"times", 1}, {"json", {{"name", "Dự án X"}}}});
  auto kbCalls = [] {
    int n = 0;
    for (const auto& e : log()) n += e["path"] == "/api/app/kb/conv-main";
    return n;
  };
  for (int i = 0; i < 19; ++i) at->kbOnPrompt(11);
  EXPECT_EQ(at->kbCount(11), 19);
  EXPECT_EQ(inj.of("agent_task").size(), 0u);
  at->kbOnPrompt(11);
  ASSERT_TRUE(eventually([&] { return inj.of("agent_task").size() == 1; }));
  const std::string want =
      "[KB GHI NHỚ] Hội thoại đã đạt 20 lượt. Lọc các Ý QUAN TRỌNG (kết luận/quy tắc/feedback) đáng lưu vào bộ nhớ "
      "nhánh \"Dự án X\" (space s).\nNhánh chính = node id 5. Nếu cần xem cây con để chọn đúng nhánh: GET "
      "/api/cloud/kb/subtree?id=5&depth=4.\n";
  EXPECT_EQ(inj.of("agent_task")[0].text.substr(0, want.size()), want);
  EXPECT_EQ(at->kbCount(11), 0);
  EXPECT_TRUE(at->kbIsBusy(11));
  // While busy the cloud is not asked and nothing is counted.
  const int before = kbCalls();
  at->kbOnPrompt(11);
  EXPECT_EQ(kbCalls(), before);
  EXPECT_EQ(at->kbCount(11), 0);
  // 720 s: the task times out; 750 s: counting again.
  ASSERT_TRUE(clk.AwaitWaiters(2));
  for (int i = 0; i < 374; ++i) {
    clk.Advance(2s);
    ASSERT_TRUE(clk.AwaitWaiters(1));
  }
  EXPECT_TRUE(at->kbIsBusy(11));
  clk.Advance(2s);
  EXPECT_TRUE(eventually([&] { return !at->kbIsBusy(11); }));
  at->kbOnPrompt(11);
  EXPECT_EQ(at->kbCount(11), 1);

  // The node lookup now fails: the branch is named by its id.
  for (int i = 0; i < 20; ++i) at->kbOnPrompt(12);
  ASSERT_TRUE(eventually([&] { return inj.of("agent_task").size() == 2; }));
  EXPECT_NE(inj.of("agent_task")[1].text.find("nhánh \"node#5\" (space s)."), std::string::npos);
}

TEST_F(AgentTasksTest, ChatsWithoutAMainNodeAreNeverCounted) {
  for (json answer : {json{{"found", false}}, json{{"found", true}, {"space", "s"}, {"main_node_id", 0}}}) {
    control("DELETE", "script");
    script({{"method", "GET"}, {"path", "/api/app/kb/conv-main"}, {"json", answer}});
    for (int i = 0; i < 25; ++i) at->kbOnPrompt(13);
    EXPECT_EQ(at->kbCount(13), 0) << answer;
  }
  script({{"method", "GET"}, {"path", "/api/app/kb/conv-main"}, {"status", 500}, {"json", {{"error", "x"}}}});
  at->kbOnPrompt(14);
  EXPECT_EQ(at->kbCount(14), 0);
  at->kbOnPrompt(0);
  EXPECT_EQ(inj.of("agent_task").size(), 0u);
}

}  // namespace
}  // namespace juv::server
