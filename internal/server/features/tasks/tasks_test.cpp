// Task records, the report routes and the watch, against the fake cloud of
// tests/fakes.
#include "internal/server/features/tasks/tasks.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/core/events.h"
#include "internal/server/core/services.h"

namespace juv::server {
namespace {

using auth::fakecloud::control;
using auth::fakecloud::log;
using auth::fakecloud::script;
using nlohmann::json;

TEST(TaskTitle, ShortTitleTable) {
  struct Case {
    const char* detail;
    const char* want;
  } cases[] = {
      {"Sửa lỗi đăng nhập, rồi, báo lại", "Sửa lỗi đăng nhập, rồi"},
      {"", "Việc mới"},
      {" \t\n ", "Việc mới"},
      {"một hai ba bốn năm sáu bảy tám", "một hai ba bốn năm"},
      {"a b c d e, f", "a b c d e"},
      {"xong rồi!!", "xong rồi"},
      {"  a   b\tc  ", "a b c"},
      {"hỏi-?", "hỏi"},
  };
  for (const auto& c : cases) EXPECT_EQ(shortTaskTitle(c.detail), c.want) << "'" << c.detail << "'";
}

TEST(TaskSuffix, OpeningCommandsAndDefaultProgram) {
  const std::string s = buildTaskPTYSuffix("/opt/juv/juv", 7);
  EXPECT_EQ(s.rfind("\n\n---\nViệc này được theo dõi bằng MÃ VIỆC 7.", 0), 0u) << s;
  for (const char* part :
       {"    /opt/juv/juv task log 7 \"vừa làm xong X, đang làm Y\"\n",
        "    /opt/juv/juv task done 7 \"<toàn bộ kết quả>\"\n", "/opt/juv/juv task fail 7 \"<lý do>\"",
        "TUYỆT ĐỐI KHÔNG", "MỘT AGENT KHÁC", "CÂU HỎI", "CHỐT XONG"})
    EXPECT_NE(s.find(part), std::string::npos) << part;
  const std::string blank = buildTaskPTYSuffix("  ", 3);
  EXPECT_NE(blank.find("    juv task log 3 "), std::string::npos) << blank;
  EXPECT_EQ(blank.find("  task"), std::string::npos);
}

class TasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    auth::CloudGate.XoaCanCapNhat();
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", {}}).ok());
    s.uiNonce = "nonce-1";
    s.events = hub;
    tasks.setPollPause(std::chrono::milliseconds(3000));
    tasks.setConvRunning([this](int64_t c) { return c == kA; });
    tasks.setTaskInjectCall([this](int64_t conv, const std::string& text, const std::string&, const std::string& why) {
      std::lock_guard lk(mu);
      typed.push_back({conv, text, why});
      return Status::Ok();
    });
  }
  void TearDown() override {
    tasks.stop();
    (void)auth::ClearToken("test");
  }

  struct Reply {
    int status;
    json body;
  };
  Reply route(void (Tasks::*h)(httpd::ResponseWriter&, httpd::Request&), const std::string& target,
              const std::string& body, const std::string& addr = "127.0.0.1:40000", bool ui = true) {
    httpd::Request r = httpd::NewRequest("POST", target);
    r.remoteAddr = addr;
    r.host = "127.0.0.1:8765";
    if (ui) r.header.Set("X-JUV-Caller", "nonce-1");
    struct Body : httpd::BodySource {
      std::string data;
      size_t off = 0;
      Result<size_t> Read(std::string& out, size_t n) override {
        size_t k = std::min(n, data.size() - off);
        out.append(data, off, k);
        off += k;
        return k;
      }
    };
    auto b = std::make_shared<Body>();
    b->data = body;
    r.SetBody(b);
    // /api/tasks/{id}/...
    std::string rest = target.substr(std::string("/api/tasks/").size());
    r.SetPathValue("id", rest.substr(0, rest.find('/')));
    httpd::Recorder w;
    (tasks.*h)(w, r);
    return {w.code(), json::parse(w.body, nullptr, false)};
  }
  std::vector<json> calls(const std::string& method, const std::string& path) {
    std::vector<json> out;
    for (const auto& e : log())
      if (e["path"] == path && e["method"] == method) out.push_back(e);
    return out;
  }
  static json taskJSON(const std::string& status, const std::string& result, json logs) {
    return json{{"task", {{"id", 7}, {"from_conv", kA}, {"to_conv", kB}, {"status", status}, {"result", result}}},
                {"logs", std::move(logs)}};
  }
  static void scriptOK(const char* method, const char* path) {
    script({{"method", method}, {"path", path}, {"json", {{"ok", true}}}});
  }
  void scriptGet(const json& answer, int times = 0) {
    json spec{{"method", "GET"}, {"path", "/api/app/tasks/7"}, {"json", answer}};
    if (times > 0) spec["times"] = times;
    script(spec);
  }

  static constexpr int64_t kA = 4, kB = 5;
  struct Typed {
    int64_t conv;
    std::string text, reason;
  };
  std::mutex mu;
  std::vector<Typed> typed;
  std::shared_ptr<EventsHub> hub = std::make_shared<EventsHub>();
  Services s;
  Tasks tasks{s, TasksSeams{}};
};

TEST_F(TasksTest, CreateSendsTheShortTitleAndNeedsAnID) {
  script({{"method", "POST"}, {"path", "/api/app/tasks"}, {"times", 2}, {"json", {{"task", {{"id", 7}}}}}});
  script({{"method", "POST"}, {"path", "/api/app/tasks"}, {"json", {{"task", {{"title", "x"}}}}}});
  ChatTask t;
  t.fromConv = kA;
  t.toConv = kB;
  t.detail = "Sửa lỗi đăng nhập, rồi, báo lại";
  auto made = taskCreate(s.cloud, t);
  ASSERT_TRUE(made.ok()) << made.error().msg;
  EXPECT_EQ(made->id, 7);
  t.detail = "";
  ASSERT_TRUE(taskCreate(s.cloud, t).ok());
  auto none = taskCreate(s.cloud, t);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().msg, "cloud không trả id việc");
  auto sent = calls("POST", "/api/app/tasks");
  ASSERT_EQ(sent.size(), 3u);
  auto first = json::parse(sent[0]["body"].get<std::string>());
  EXPECT_EQ(first["title"], "Sửa lỗi đăng nhập, rồi");
  EXPECT_EQ(first["detail"], "Sửa lỗi đăng nhập, rồi, báo lại");
  EXPECT_EQ(first["from_conv"], kA);
  EXPECT_EQ(first["to_conv"], kB);
  EXPECT_EQ(json::parse(sent[1]["body"].get<std::string>())["title"], "Việc mới");
}

TEST_F(TasksTest, ReportRoutesCheckTheirCallerAndBodies) {
  auto r = route(&Tasks::handleTaskLog, "/api/tasks/12/log", R"({"message":"   ","conv":"5"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, (json{{"error", "thiếu message"}}));
  EXPECT_EQ(route(&Tasks::handleTaskLog, "/api/tasks/12/log", "").status, 400);
  for (auto h : {&Tasks::handleTaskLog, &Tasks::handleTaskFinishDone, &Tasks::handleTaskFinishFailed}) {
    r = route(h, "/api/tasks/12/log", R"({"message":"x"})", "192.168.1.20:5000");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, (json{{"ok", false}, {"error", "chỉ nhận từ localhost"}}));
    // Neither the UI's nonce nor a chat's key.
    r = route(h, "/api/tasks/12/log", R"({"message":"x"})", "127.0.0.1:5000", false);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body["error"], "nguồn gọi không được phép");
  }
  EXPECT_TRUE(log().empty()) << log().dump();
  // A text over 1 MiB is refused before the cloud is asked.
  std::string big(kTaskTextMax + 1, 'a');
  EXPECT_EQ(route(&Tasks::handleTaskLog, "/api/tasks/12/log", json{{"message", big}}.dump()).status, 413);
  EXPECT_EQ(route(&Tasks::handleTaskFinishDone, "/api/tasks/12/done", json{{"result", big}}.dump()).status, 413);
  EXPECT_TRUE(log().empty());
}

TEST_F(TasksTest, ReportRoutesSendWhatTheCloudNeeds) {
  scriptOK("POST", "/api/app/tasks/12/logs");
  scriptOK("PATCH", "/api/app/tasks/12");
  const char* writers[] = {R"({"message":"đang làm","conv":" 12 "})", R"({"message":"đang làm","conv":12})",
                           R"({"message":"đang làm","conv":12.7})"};
  for (const char* body : writers) {
    auto r = route(&Tasks::handleTaskLog, "/api/tasks/12/log", body);
    EXPECT_EQ(r.status, 200) << r.body.dump();
  }
  EXPECT_EQ(route(&Tasks::handleTaskLog, "/api/tasks/12/log?conv=12", R"({"message":"đang làm"})").status, 200);
  auto logs = calls("POST", "/api/app/tasks/12/logs");
  ASSERT_EQ(logs.size(), 4u);
  for (const auto& e : logs)
    EXPECT_EQ(json::parse(e["body"].get<std::string>()), (json{{"from_conv", 12}, {"message", "đang làm"}}));

  EXPECT_EQ(route(&Tasks::handleTaskFinishFailed, "/api/tasks/12/fail", R"({"reason":"không có quyền"})").status, 200);
  EXPECT_EQ(route(&Tasks::handleTaskFinishDone, "/api/tasks/12/done", R"({"result":"","reason":"lý do"})").status, 200);
  EXPECT_EQ(route(&Tasks::handleTaskFinishDone, "/api/tasks/12/done", "").status, 200);
  auto patches = calls("PATCH", "/api/app/tasks/12");
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(json::parse(patches[0]["body"].get<std::string>()),
            (json{{"status", "failed"}, {"result", "không có quyền"}}));
  EXPECT_EQ(json::parse(patches[1]["body"].get<std::string>()), (json{{"status", "done"}, {"result", "lý do"}}));
  EXPECT_EQ(json::parse(patches[2]["body"].get<std::string>()), (json{{"status", "done"}, {"result", ""}}));
  // One task event per report.
  EXPECT_EQ(hub->queued(), 7u);

  // The cloud's refusal is passed on, and nothing is announced.
  script({{"method", "POST"}, {"path", "/api/app/tasks/13/logs"}, {"status", 404}, {"json", {{"error", "x"}}}});
  auto r = route(&Tasks::handleTaskLog, "/api/tasks/13/log", R"({"message":"a"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, (json{{"error", "không tìm thấy"}}));
  EXPECT_EQ(hub->queued(), 7u);
}

TEST_F(TasksTest, WatchSeesProgressThenTheResult) {
  json line = json::array({{{"id", 1}, {"task_id", 7}, {"message", "đang tính"}}});
  scriptGet(taskJSON("", "", json::array()), 1);
  scriptGet(taskJSON("", "", line), 1);
  scriptGet(taskJSON("done", " 4 ", line));
  auto t0 = std::chrono::steady_clock::now();
  auto res = tasks.waitTaskDone({}, 7, kB, TaskTiming{});
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(res.error) << *res.error;
  EXPECT_EQ(res.result, "4");
  EXPECT_EQ(res.progress, "• đang tính");
  // One event for the new line (read twice), one for the finish.
  EXPECT_EQ(hub->queued(), 2u);
  // A pass every 3 s: the change was seen on the next one.
  auto gets = calls("GET", "/api/app/tasks/7");
  ASSERT_EQ(gets.size(), 3u);
  for (size_t i = 1; i < gets.size(); ++i) {
    double gap = gets[i]["time"].get<double>() - gets[i - 1]["time"].get<double>();
    EXPECT_GE(gap, 2.9);
    EXPECT_LE(gap, 3.6);
  }
  EXPECT_LT(took, std::chrono::milliseconds(6800));

  control("DELETE", "script");
  scriptGet(taskJSON("failed", "không có quyền", json::array()));
  res = tasks.waitTaskDone({}, 7, kB, TaskTiming{});
  ASSERT_TRUE(res.error);
  EXPECT_EQ(*res.error, "bên kia báo làm không được: không có quyền");
  EXPECT_EQ(res.result, "");
}

TEST_F(TasksTest, MaximumWaitFailsTheTaskAndALateDoneReachesTheSenderOnce) {
  scriptOK("PATCH", "/api/app/tasks/7");
  scriptGet(taskJSON("", "", json::array()));
  tasks.taskWatchRegister(7, kA, kB);
  TaskTiming timing;
  timing.maxWait = std::chrono::seconds(5);
  auto res = tasks.waitTaskDone({}, 7, kB, timing);
  ASSERT_TRUE(res.error);
  EXPECT_EQ(*res.error, "hết giờ chờ");
  EXPECT_TRUE(res.timedOut);
  auto patches = calls("PATCH", "/api/app/tasks/7");
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(json::parse(patches[0]["body"].get<std::string>()),
            (json{{"status", "failed"}, {"result", "hết giờ chờ — host thôi canh"}}));
  EXPECT_FALSE(tasks.taskWatchExitTimeout(7).found);

  // The done comes in after the waiter gave up: typed into A once.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(route(&Tasks::handleTaskFinishDone, "/api/tasks/7/done", R"({"result":"4"})").status, 200);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    {
      std::lock_guard lk(mu);
      if (!typed.empty() || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].conv, kA);
    EXPECT_EQ(typed[0].text, "[chat] trả lời muộn việc #7 (từ conv 5):\n4");
    EXPECT_EQ(typed[0].reason, "chat_late_reply");
  }
  EXPECT_FALSE(tasks.taskWatchClaimOnTime(7));
}

TEST_F(TasksTest, RegistryDeliversEachOutcomeOnce) {
  // A finish while the watch is live is held, and handed over at its time-out.
  tasks.taskWatchRegister(8, kA, kB);
  tasks.onTaskFinish(8, "failed", "hỏng");
  EXPECT_TRUE(tasks.taskWatchHasPending(8));
  auto p = tasks.taskWatchExitTimeout(8);
  EXPECT_TRUE(p.found);
  EXPECT_EQ(p.status, "failed");
  EXPECT_EQ(p.text, "hỏng");
  EXPECT_FALSE(tasks.taskWatchExitTimeout(8).found);
  EXPECT_FALSE(tasks.taskWatchClaimOnTime(8));
  tasks.onTaskFinish(8, "done", "muộn");  // already delivered: nothing

  // On time: the claim wins once; a later finish is ignored.
  tasks.taskWatchRegister(9, kA, kB);
  EXPECT_TRUE(tasks.taskWatchClaimOnTime(9));
  EXPECT_FALSE(tasks.taskWatchClaimOnTime(9));
  tasks.onTaskFinish(9, "done", "x");

  // Late for a sender that does not run: a failed delivery, nothing typed.
  tasks.taskWatchRegister(10, 6, kB);
  EXPECT_FALSE(tasks.taskWatchExitTimeout(10).found);
  tasks.onTaskFinish(10, "done", "x");
  // A task a chat gave itself is never answered.
  tasks.deliverLateTaskReply(11, kA, kA, "done", "x");
  // Failed late replies say so; an empty reason has its own text.
  tasks.deliverLateTaskReply(12, kA, kB, "failed", "  ");
  tasks.stop();
  std::lock_guard lk(mu);
  ASSERT_EQ(typed.size(), 1u);
  EXPECT_EQ(typed[0].text, "[chat] trả lời muộn việc #12 (từ conv 5 — báo làm không được):\n(không ghi lý do)");
}

}  // namespace
}  // namespace juv::server
