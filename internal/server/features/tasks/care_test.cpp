// The care of watched tasks and the resume after a host start, on a manual
// clock against the fake cloud: nudges of an idle chat, the restart of one
// whose terminal ended, the stall mark and warning, the time-out, and the
// open tasks watched again, woken, closed and reported.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/safego/manual_clock.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/events.h"
#include "internal/server/core/services.h"
#include "internal/server/features/tasks/tasks.h"

namespace juv::server {
namespace {

using namespace std::chrono_literals;
using auth::fakecloud::control;
using auth::fakecloud::script;
using nlohmann::json;

constexpr int64_t kLead = 12, kWorker = 13;

struct FakeTurn final : TurnState {
  std::atomic<bool> idle{false};
  bool convIsIdle(int64_t c) override { return c == kWorker && idle.load(); }
  void markConvActiveKey(const std::string&) override {}
  void sessionClosed(int64_t) override {}
  void bannerKhoiTao(int64_t) override {}
  void manKhoiTao(int64_t) override {}
};

struct Typed {
  int64_t conv;
  std::string text, how;
};

struct FakeStarter final : ConvStarter {
  std::mutex* mu;
  std::vector<Typed>* typed;
  std::atomic<bool> fail{false};
  Status ensureConvPTYStarted(int64_t) override { return Status::Ok(); }
  bool waitScreenMarker(const std::string&, const std::string&) override { return true; }
  Status injectConvPromptWhenReady(int64_t conv, const std::string& prompt, const std::string&) override {
    if (fail) return Err("phiên không lên");
    std::lock_guard lk(*mu);
    typed->push_back({conv, prompt, "when_ready"});
    return Status::Ok();
  }
};

struct FixedTimings final : TaskTimings {
  TaskTiming t;
  TaskTiming taskTiming(int64_t) override { return t; }
};

class CareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    auth::CloudGate.XoaCanCapNhat();
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", {}}).ok());
    s.uiNonce = "nonce-1";
    s.events = hub;
    s.turn.store(&turn);
    starter.mu = &mu;
    starter.typed = &typed;
    TasksSeams ts;
    ts.clock = &clk;
    ts.starter = &starter;
    ts.timings = &timings;
    tasks = std::make_unique<Tasks>(s, ts);
    tasks->setConvRunning([this](int64_t c) { return c == kLead ? leadOn.load() : c == kWorker && workerOn.load(); });
    tasks->setTaskInjectCall([this](int64_t conv, const std::string& text, const std::string&, const std::string& why) {
      std::lock_guard lk(mu);
      typed.push_back({conv, text, why});
      return Status::Ok();
    });
    tasks->setNudgeSend([this](int64_t conv, const std::string& text) {
      std::lock_guard lk(mu);
      typed.push_back({conv, text, "nudge"});
      return Status::Ok();
    });
    tasks->setUnixNow([this] { return unixNow.load(); });
  }
  void TearDown() override {
    tasks->stop();
    s.turn.store(&TurnState::none());
    (void)auth::ClearToken("test");
  }

  size_t requests(const std::string& method, const std::string& path) {
    size_t n = 0;
    for (const auto& e : auth::fakecloud::log())
      if (e["method"] == method && e["path"] == path) ++n;
    return n;
  }
  std::vector<json> bodies(const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (const auto& e : auth::fakecloud::log())
      if (e["method"] == method && e["path"] == path) out.push_back(json::parse(e["body"].get<std::string>()));
    return out;
  }
  std::vector<Typed> typedAs(const std::string& how) {
    std::lock_guard lk(mu);
    std::vector<Typed> out;
    for (const auto& t : typed)
      if (t.how == how) out.push_back(t);
    return out;
  }
  static json openTask(int64_t id, json logs = json::array()) {
    return json{{"task", {{"id", id}, {"from_conv", kLead}, {"to_conv", kWorker}, {"status", ""}}},
                {"logs", std::move(logs)}};
  }
  // One pass of the watch per call: moves the clock on by the pause and
  // returns once the watch has read the cloud again and sleeps once more.
  void pass(const std::string& readPath, std::chrono::milliseconds d = 3s) {
    const size_t before = requests("GET", readPath);
    clk.Advance(d);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (requests("GET", readPath) <= before && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
    ASSERT_GT(requests("GET", readPath), before) << "the watch did not read again";
    ASSERT_TRUE(clk.AwaitWaiters(1)) << "the watch did not sleep again";
  }
  // The watch on its own thread.
  void watch(int64_t id, TaskTiming timing) {
    watcher =
        std::jthread([this, id, timing](std::stop_token st) { res = tasks->waitTaskDone(st, id, kWorker, timing); });
    ASSERT_TRUE(clk.AwaitWaiters(1));
  }
  std::chrono::seconds at() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clk.Now().time_since_epoch());
  }

  safego::ManualClock clk;
  FakeTurn turn;
  std::mutex mu;
  std::vector<Typed> typed;
  FakeStarter starter;
  FixedTimings timings;
  std::atomic<bool> leadOn{true}, workerOn{true};
  std::atomic<int64_t> unixNow{1'800'000'000};
  std::shared_ptr<EventsHub> hub = std::make_shared<EventsHub>();
  Services s;
  std::unique_ptr<Tasks> tasks;
  TaskWaitResult res;
  std::jthread watcher;
};

TEST(TaskTexts, NudgeRestartWakeAndDurations) {
  EXPECT_EQ(
      buildTaskNudge("/J", {42}),
      "[Admin nhắc] Việc 42 tới đâu rồi? Đang làm thì báo một dòng: /J task log 42 \"...\"; xong rồi thì chốt: /J "
      "task done 42 \"<kết quả>\".");
  EXPECT_EQ(buildTaskNudge(" ", {42, 43}),
            "[Admin nhắc] Việc 42, 43 tới đâu rồi? Đang làm thì báo một dòng: juv task log <mã việc> \"...\"; xong rồi "
            "thì chốt: juv task done <mã việc> \"<kết quả>\".");
  EXPECT_EQ(buildTaskRestartAsk("/J", 42),
            "[Hệ thống] Việc 42 xong chưa? Xong thì: /J task done 42 \"<kết quả>\"; hỏng thì: /J task fail 42 \"<lý "
            "do>\"; còn đang làm thì báo một dòng cho người ta biết: /J task log 42 \"...\".");
  EXPECT_EQ(buildTaskWake("/J", {9, 3, 5}),
            "[Hệ thống] JUV vừa khởi động lại giữa lượt — việc 3, 5, 9 còn mở. Làm tiếp từ chỗ dở, báo tiến độ bằng /J "
            "task log <mã việc> \"...\", xong thì /J task done <mã việc> \"<kết quả>\".");
  EXPECT_EQ(buildTaskWake("/J", {7}),
            "[Hệ thống] JUV vừa khởi động lại giữa lượt — việc 7 còn mở. Làm tiếp từ chỗ dở, báo tiến độ bằng /J task "
            "log 7 \"...\", xong thì /J task done 7 \"<kết quả>\".");
  struct D {
    long long s;
    const char* want;
  } ds[] = {{0, "0s"}, {45, "45s"}, {1200, "20m0s"}, {903, "15m3s"}, {3723, "1h2m3s"}, {7200, "2h0m0s"}};
  for (auto d : ds) EXPECT_EQ(goDuration(std::chrono::seconds(d.s)), d.want);
  EXPECT_EQ(sachChoGo("a\x1b[2Jb\tc\nd\re\x7f"), "a[2Jb\tc\nde");
}

TEST(TaskSuffix, GoldenText) {
  EXPECT_EQ(buildTaskPTYSuffix("J", 42),
            "\n\n---\nViệc này được theo dõi bằng MÃ VIỆC 42. Bên giao việc đang xem tiến độ trên màn hình.\n"
            "• Làm xong mỗi bước lớn thì báo một dòng tiếng Việt ngắn:\n"
            "    J task log 42 \"vừa làm xong X, đang làm Y\"\n"
            "• Xong TẤT CẢ thì chốt bằng toàn bộ kết quả:\n"
            "    J task done 42 \"<toàn bộ kết quả>\"\n"
            "• Không làm được thì: J task fail 42 \"<lý do>\"\n"
            "\n"
            "TUYỆT ĐỐI KHÔNG hỏi lại bằng công cụ hỏi của bạn (hộp câu hỏi, xác nhận, chờ trả lời):\n"
            "bên kia là MỘT AGENT KHÁC, không phải người, câu hỏi sẽ treo tới HẾT hạn.\n"
            "Gom mọi CÂU HỎI thành một danh sách, ghi vào log (J task log 42 \"CÂU HỎI: 1) … 2) …\"),\n"
            "rồi CHỐT XONG ngay bằng J task done 42 \"phần đã làm\n"
            "+ danh sách câu hỏi\" — bên giao sẽ giao lại kèm câu trả lời.\n"
            "\n"
            "Không báo thì bên giao chờ mù, và hệ thống sẽ nhắc.");
}

TEST_F(CareTest, NudgeClaimNamesEveryTaskOfTheChatOnceAnIdleSpellAllows) {
  using tp = std::chrono::steady_clock::time_point;
  const tp t0{};
  tasks->taskNudgeOpen(kWorker, 43);
  tasks->taskNudgeOpen(kWorker, 42);
  EXPECT_EQ(tasks->taskNudgeClaim(kWorker, t0, 180s, t0 + 12s), (std::vector<int64_t>{42, 43}));
  // The same idle spell: not before the repeat interval.
  EXPECT_TRUE(tasks->taskNudgeClaim(kWorker, t0, 180s, t0 + 100s).empty());
  // A new idle spell after a busy one: at once.
  EXPECT_EQ(tasks->taskNudgeClaim(kWorker, t0 + 150s, 180s, t0 + 160s), (std::vector<int64_t>{42, 43}));
  // Two each: no third.
  EXPECT_TRUE(tasks->taskNudgeClaim(kWorker, t0 + 400s, 180s, t0 + 500s).empty());
  EXPECT_EQ(tasks->taskNudgeCount(kWorker, 42), 2);
  tasks->taskNudgeClose(kWorker, 42);
  tasks->taskNudgeClose(kWorker, 43);
  EXPECT_EQ(tasks->taskNudgeCount(kWorker, 42), 0);
  // A chat without tasks gets nothing and keeps no time.
  tasks->taskNudgeOpen(kWorker, 44);
  EXPECT_EQ(tasks->taskNudgeClaim(kWorker, t0, 180s, t0 + 1s), (std::vector<int64_t>{44}));
}

TEST_F(CareTest, IdleWorkerIsNudgedAtTwelveSecondsThenOnceMoreAfterTheRepeatInterval) {
  script({{"method", "GET"}, {"path", "/api/app/tasks/42"}, {"json", openTask(42)}});
  turn.idle = true;
  TaskTiming timing;
  timing.nudgeAfter = 180s;
  timing.maxWait = 30min;
  watch(42, timing);
  const std::string path = "/api/app/tasks/42";
  // Passes at 3, 6 and 9 s: idle for less than 12 s.
  for (int i = 0; i < 3; ++i) pass(path);
  EXPECT_TRUE(typedAs("nudge").empty()) << "nudged before 12 s of idleness";
  pass(path);  // 12 s
  auto n = typedAs("nudge");
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].conv, kWorker);
  EXPECT_EQ(n[0].text, buildTaskNudge(juvBinPath(), {42}));
  while (at() < 12s + 177s) pass(path);
  EXPECT_EQ(typedAs("nudge").size(), 1u) << "second nudge before the repeat interval";
  pass(path);  // 192 s
  EXPECT_EQ(typedAs("nudge").size(), 2u);
  while (at() < 600s) pass(path);
  EXPECT_EQ(typedAs("nudge").size(), 2u) << "a third nudge";
  watcher.request_stop();
  clk.Advance(3s);
  watcher.join();
  EXPECT_EQ(res.error, "host đang tắt, thôi chờ việc");
}

TEST_F(CareTest, MaximumWaitFailsTheTaskUnlessAFinishIsPending) {
  for (int pending = 0; pending < 2; ++pending) {
    SCOPED_TRACE(pending ? "finish pending" : "no finish");
    control("POST", "reset");
    const int64_t id = 50 + pending;
    const std::string path = "/api/app/tasks/" + std::to_string(id);
    script({{"method", "GET"}, {"path", path}, {"json", openTask(id)}});
    script({{"method", "PATCH"}, {"path", path}, {"json", {{"ok", true}}}});
    if (pending) {
      tasks->taskWatchRegister(id, kLead, kWorker);
      tasks->onTaskFinish(id, "done", "R");
    }
    TaskTiming timing;
    timing.maxWait = 1min;
    watch(id, timing);
    while (at() < std::chrono::seconds(60 * (pending + 1)) - 3s) pass(path);
    EXPECT_EQ(requests("PATCH", path), 0u) << "failed before the maximum wait";
    clk.Advance(3s);
    watcher.join();
    EXPECT_EQ(res.error, "hết giờ chờ");
    EXPECT_TRUE(res.timedOut);
    if (pending) {
      EXPECT_EQ(requests("PATCH", path), 0u) << "a pending finish was overwritten";
    } else {
      auto p = bodies("PATCH", path);
      ASSERT_EQ(p.size(), 1u);
      EXPECT_EQ(p[0], (json{{"result", "hết giờ chờ — host thôi canh"}, {"status", "failed"}}));
    }
  }
}

TEST_F(CareTest, WorkerWhoseTerminalEndedIsRestartedOnceAfterNudgeAfter) {
  script({{"method", "GET"}, {"path", "/api/app/tasks/42"}, {"json", openTask(42)}});
  workerOn = false;
  TaskTiming timing;
  timing.nudgeAfter = 60s;
  timing.maxWait = 30min;
  testing::internal::CaptureStderr();
  watch(42, timing);
  const std::string path = "/api/app/tasks/42";
  while (at() < 57s) pass(path);
  EXPECT_TRUE(typedAs("when_ready").empty()) << "restarted before nudge-after";
  pass(path);  // 60 s
  auto r = typedAs("when_ready");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].conv, kWorker);
  EXPECT_EQ(r[0].text, buildTaskRestartAsk(juvBinPath(), 42));
  while (at() < 300s) pass(path);
  EXPECT_EQ(typedAs("when_ready").size(), 1u) << "restarted twice";
  watcher.request_stop();
  clk.Advance(3s);
  watcher.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[task 42] conv 13 PTY đã tắt → stop+resume"), std::string::npos) << err;
}

TEST_F(CareTest, BusySilentWorkerIsMarkedStalledAndTheLeadWarnedOnce) {
  for (int leadRunning = 1; leadRunning >= 0; --leadRunning) {
    SCOPED_TRACE(leadRunning ? "lead runs" : "lead not running");
    control("POST", "reset");
    {
      std::lock_guard lk(mu);
      typed.clear();
    }
    leadOn = leadRunning == 1;
    const int64_t id = 42 + leadRunning;
    const std::string path = "/api/app/tasks/" + std::to_string(id);
    script({{"method", "GET"}, {"path", path}, {"json", openTask(id)}});
    script({{"method", "POST"}, {"path", path + "/logs"}, {"json", {{"ok", true}}}});
    tasks->setPollPause(60s);
    TaskTiming timing;
    timing.maxWait = 60min;
    const auto start = at();
    watch(id, timing);
    while (at() - start < 14min) pass(path, 60s);
    EXPECT_FALSE(s.taskWatching.load()->convTaskStalled(kWorker));
    pass(path, 60s);  // 15 min
    EXPECT_TRUE(s.taskWatching.load()->convTaskStalled(kWorker));
    for (int i = 0; i < 3; ++i) pass(path, 60s);
    const std::string text = "[chat] conv 13 im 15 phút với việc #" + std::to_string(id) +
                             " (không báo tiến độ, không xuất màn hình) — có thể treo. Host không tự khởi động lại; "
                             "cần thì xem, nhắc hoặc dừng conv đó.";
    auto warned = typedAs("chat_task_stall");
    if (leadRunning) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_EQ(warned[0].conv, kLead);
      EXPECT_EQ(warned[0].text, text);
      EXPECT_EQ(requests("POST", path + "/logs"), 0u);
    } else {
      EXPECT_TRUE(warned.empty());
      auto l = bodies("POST", path + "/logs");
      ASSERT_EQ(l.size(), 1u);
      EXPECT_EQ(l[0], (json{{"from_conv", kWorker}, {"message", "[host] " + text}}));
    }
    // The chat turns idle: the mark goes.
    turn.idle = true;
    pass(path, 60s);
    EXPECT_FALSE(s.taskWatching.load()->convTaskStalled(kWorker));
    turn.idle = false;
    watcher.request_stop();
    clk.Advance(1s);
    watcher.join();
    EXPECT_FALSE(s.taskWatching.load()->convTaskStalled(kWorker));
  }
}

// ---- resume ---------------------------------------------------------------------

TEST(TaskResumePlanTable, SortsByTimeLeft) {
  const int64_t T = 1'800'000'000;
  auto task = [](int64_t id, int64_t to, int64_t created) {
    ChatTask t;
    t.id = id;
    t.fromConv = kLead;
    t.toConv = to;
    t.createdAt = created;
    return t;
  };
  std::vector<ChatTask> open{task(1, kWorker, T - 600), task(2, kWorker, T - 9000), task(3, kWorker, T - 26 * 3600),
                             task(4, 99, T - 600),      task(0, kWorker, T - 600),  task(5, kWorker, T + 1),
                             task(6, kWorker, T - 1),   task(7, kWorker, T)};
  auto plan = planTaskResume(
      open, [](int64_t c) { return c == kWorker; }, T + 5, T, [](int64_t) { return std::chrono::seconds(1800); });
  ASSERT_EQ(plan.live.size(), 2u);
  EXPECT_EQ(plan.live[0].task.id, 1);
  EXPECT_EQ(plan.live[0].left, 1195s);
  EXPECT_EQ(plan.live[1].task.id, 6);
  ASSERT_EQ(plan.orphans.size(), 1u);
  EXPECT_EQ(plan.orphans[0].id, 2);
  ASSERT_EQ(plan.stale.size(), 1u);
  EXPECT_EQ(plan.stale[0].id, 3);
}

TEST_F(CareTest, ResumeGivesUpAfterSixFailedReadsAndTouchesNothing) {
  script({{"method", "GET"}, {"path", "/api/app/tasks"}, {"status", 503}, {"json", {{"error", "bảo trì"}}}});
  testing::internal::CaptureStderr();
  std::thread r([this] { tasks->resumeOpenTasks({}, {{kLead, true}, {kWorker, true}}); });
  for (int i = 1; i < kResumeListTries; ++i) {
    ASSERT_TRUE(clk.AwaitWaiters(1));
    EXPECT_EQ(requests("GET", "/api/app/tasks"), static_cast<size_t>(i));
    clk.Advance(10s);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (requests("GET", "/api/app/tasks") <= static_cast<size_t>(i) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
  }
  r.join();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(requests("GET", "/api/app/tasks"), 6u);
  EXPECT_NE(err.find("[task-resume] không đọc được việc đang mở: bảo trì"), std::string::npos) << err;
  for (const auto& e : auth::fakecloud::log()) EXPECT_EQ(e["method"], "GET") << e.dump();
  std::lock_guard lk(mu);
  EXPECT_TRUE(typed.empty());
}

TEST_F(CareTest, ResumeWatchesWakesClosesAndReports) {
  const int64_t T = tasks->hostStartedAt();
  unixNow = T;
  auto task = [&](int64_t id, int64_t from, int64_t to, int64_t created, const char* title) {
    return json{{"id", id},       {"from_conv", from}, {"to_conv", to},
                {"title", title}, {"status", ""},      {"created_at", created}};
  };
  json list = json::array({task(1, kLead, kWorker, T - 600, "Việc A"), task(2, kLead, kWorker, T - 9000, "Việc B"),
                           task(3, kLead, kWorker, T - 26 * 3600, "Việc C"),
                           task(4, 14, kWorker, T - 9000, "Việc của 14"), task(5, kLead, kWorker, T - 8000, "Đã xong"),
                           task(6, kWorker, kWorker, T - 9000, "Tự giao"), task(7, kLead, 77, T - 9000, "Ở máy khác")});
  script({{"method", "GET"}, {"path", "/api/app/tasks"}, {"json", {{"tasks", list}}}});
  script({{"method", "GET"}, {"path", "/api/app/tasks/1"}, {"json", {{"task", list[0]}, {"logs", json::array()}}}});
  script({{"method", "GET"},
          {"path", "/api/app/tasks/2"},
          {"json", {{"task", list[1]}, {"logs", {{{"id", 1}, {"message", "đã sửa\x1b 3 tệp"}}}}}}});
  script({{"method", "GET"}, {"path", "/api/app/tasks/4"}, {"json", {{"task", list[3]}, {"logs", json::array()}}}});
  json done = list[4];
  done["status"] = "done";
  script({{"method", "GET"}, {"path", "/api/app/tasks/5"}, {"json", {{"task", done}, {"logs", json::array()}}}});
  script({{"method", "GET"}, {"path", "/api/app/tasks/6"}, {"json", {{"task", list[5]}, {"logs", json::array()}}}});
  for (int id : {1, 2, 3, 4, 6})
    script({{"method", "PATCH"}, {"path", "/api/app/tasks/" + std::to_string(id)}, {"json", {{"ok", true}}}});
  testing::internal::CaptureStderr();
  tasks->resumeOpenTasks({}, {{kLead, true}, {kWorker, true}, {14, true}});
  // The wake note runs on its own task; the watch of task 1 sleeps.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (typedAs("when_ready").size() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[task-resume] canh lại việc #1 (conv 12 → 13), còn 20m0s"), std::string::npos) << err;

  auto patches = [&](int id) { return bodies("PATCH", "/api/app/tasks/" + std::to_string(id)); };
  EXPECT_EQ(patches(1).size(), 0u);
  ASSERT_EQ(patches(2).size(), 1u);
  EXPECT_EQ(patches(2)[0], (json{{"result", kOrphanResult}, {"status", "failed"}}));
  ASSERT_EQ(patches(3).size(), 1u);
  EXPECT_EQ(patches(3)[0], (json{{"result", kStaleResult}, {"status", "failed"}}));
  EXPECT_EQ(patches(4).size(), 1u);
  EXPECT_EQ(patches(5).size(), 0u) << "a finished orphan was closed again";
  EXPECT_EQ(patches(6).size(), 1u);
  EXPECT_EQ(patches(7).size(), 0u) << "a task of a chat elsewhere was touched";

  auto w = typedAs("when_ready");
  ASSERT_EQ(w.size(), 3u);
  std::map<int64_t, std::vector<std::string>> by;
  for (const auto& t : w) by[t.conv].push_back(t.text);
  ASSERT_EQ(by[kWorker].size(), 1u);
  EXPECT_EQ(by[kWorker][0], buildTaskWake(juvBinPath(), {1}));
  ASSERT_EQ(by[kLead].size(), 1u);
  const std::string lead = by[kLead][0];
  EXPECT_EQ(lead.rfind("[chat] Các việc bạn giao chưa xong (mồ côi: JUV khởi động lại giữa việc, quá hạn chờ, đã đóng "
                       "phiếu):\n• #2 \"Việc B\" — giao conv 13 lúc ",
                       0),
            0u)
      << lead;
  EXPECT_NE(lead.find("; tiến độ cuối: đã sửa 3 tệp\nCần thì giao lại."), std::string::npos) << lead;
  EXPECT_EQ(lead.find("Đã xong"), std::string::npos);
  EXPECT_EQ(lead.find("Tự giao"), std::string::npos);
  ASSERT_EQ(by[14].size(), 1u);
  EXPECT_NE(by[14][0].find("• #4 \"Việc của 14\" — giao conv 13 lúc "), std::string::npos);
  EXPECT_NE(by[14][0].find("; bên kia chưa báo tiến độ nào\nCần thì giao lại."), std::string::npos);
  // Lower lead first.
  size_t at12 = 0, at14 = 0;
  for (size_t i = 0; i < w.size(); ++i) {
    if (w[i].conv == kLead) at12 = i;
    if (w[i].conv == 14) at14 = i;
  }
  EXPECT_LT(at12, at14);

  // A finish of the live task reaches the lead once.
  control("DELETE", "script");
  json fin = list[0];
  fin["status"] = "done";
  fin["result"] = "R";
  script({{"method", "GET"}, {"path", "/api/app/tasks/1"}, {"json", {{"task", fin}, {"logs", json::array()}}}});
  tasks->onTaskFinish(1, "done", "R");
  clk.Advance(3s);
  const auto end2 = std::chrono::steady_clock::now() + 10s;
  while (typedAs("chat_local_reply").empty() && std::chrono::steady_clock::now() < end2)
    std::this_thread::sleep_for(5ms);
  auto replies = typedAs("chat_local_reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].conv, kLead);
  EXPECT_EQ(replies[0].text, "R");
  EXPECT_TRUE(typedAs("chat_late_reply").empty());
}

TEST_F(CareTest, ResumeLogsWakeAndReportThatCannotBeTyped) {
  const int64_t T = tasks->hostStartedAt();
  unixNow = T + 1;
  json list = json::array({json{{"id", 1}, {"from_conv", kLead}, {"to_conv", kWorker}, {"created_at", T - 600}},
                           json{{"id", 2}, {"from_conv", kLead}, {"to_conv", kWorker}, {"created_at", T - 9000}}});
  script({{"method", "GET"}, {"path", "/api/app/tasks"}, {"json", {{"tasks", list}}}});
  script({{"method", "GET"}, {"path", "/api/app/tasks/1"}, {"json", {{"task", list[0]}, {"logs", json::array()}}}});
  script({{"method", "GET"}, {"path", "/api/app/tasks/2"}, {"status", 500}});
  script({{"method", "PATCH"}, {"path", "/api/app/tasks/2"}, {"json", {{"ok", true}}}});
  starter.fail = true;
  testing::internal::CaptureStderr();
  tasks->resumeOpenTasks({}, {{kLead, true}, {kWorker, true}});
  tasks->stop();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[task-resume] không đánh thức được conv 13: phiên không lên"), std::string::npos) << err;
  EXPECT_NE(err.find("[task-resume] không báo được việc mồ côi cho conv 12: phiên không lên"), std::string::npos)
      << err;
  // An orphan whose re-read failed counts as unfinished.
  EXPECT_EQ(bodies("PATCH", "/api/app/tasks/2").size(), 1u);
}

}  // namespace
}  // namespace juv::server
