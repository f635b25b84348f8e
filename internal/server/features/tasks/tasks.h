// Chat tasks: work one chat hands another is a task kept in the cloud. The
// working chat's agent reports progress, a result or a failure through the
// task routes (the command line's "task" command); the chat that handed the
// work waits through a watch, and gets the outcome typed back exactly once,
// on time or late.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/auth/loi.h"
#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/chat_tasks.h"
#include "internal/server/core/route.h"
#include "internal/server/core/seams.h"

namespace juv::auth {
class CloudCore;
}

namespace juv::server {

class Services;

struct ChatTaskWithLogs {
  ChatTask task;
  std::vector<ChatTaskLog> logs;
  bool logsPresent = false;  // the cloud's answer carried a list
};

nlohmann::ordered_json chatTaskJSON(const ChatTask& t);
nlohmann::ordered_json chatTaskLogJSON(const ChatTaskLog& l);
ChatTask chatTaskFromJSON(const nlohmann::json& j);

// The first five words of the detail, right-trimmed of ",.;:!?-"; "Việc mới"
// for a detail without words.
std::string shortTaskTitle(const std::string& detail);

// The five cloud calls (the cloud core client: login, device, errors).
auth::KetQua<ChatTask> taskCreate(auth::CloudCore& cloud, ChatTask t);
auth::KetQua<ChatTaskWithLogs> taskGet(auth::CloudCore& cloud, int64_t id);
auth::TrangThai taskSetStatus(auth::CloudCore& cloud, int64_t id, const std::string& status, const std::string& result);
auth::TrangThai taskAddLog(auth::CloudCore& cloud, int64_t id, int64_t fromConv, const std::string& message);
// conv 0: the tasks of every chat of the account.
auth::KetQua<std::optional<std::vector<ChatTask>>> taskList(auth::CloudCore& cloud, int64_t conv, bool openOnly);

// The reporting instructions appended to a handed-over prompt; "juv" for a
// blank program path.
std::string buildTaskPTYSuffix(const std::string& exe, int64_t id);

// The nudge to an idle working chat about its open tasks (ascending ids).
std::string buildTaskNudge(const std::string& exe, const std::vector<int64_t>& ids);
// The question typed into a working chat after it was started again.
std::string buildTaskRestartAsk(const std::string& exe, int64_t id);
// The wake-up note for a working chat after a host restart.
std::string buildTaskWake(const std::string& exe, std::vector<int64_t> ids);
// Whole seconds as hours, minutes and seconds ("45s", "20m0s", "1h2m3s").
std::string goDuration(std::chrono::seconds d);
// A text from the cloud made safe to type: control bytes but tab and line
// feed dropped.
std::string sachChoGo(const std::string& s);

// A task taken up again after a host start, with the time it has left.
struct TaskResumeItem {
  ChatTask task;
  std::chrono::seconds left{0};
};
struct TaskResumePlan {
  std::vector<TaskResumeItem> live;
  std::vector<ChatTask> orphans, stale;
};
// Sorts the open tasks: skipped (id 0, working chat not local, created at or
// after the host's start), live (time left), orphans (deadline passed within
// a day) and stale (earlier).
TaskResumePlan planTaskResume(const std::vector<ChatTask>& open, const std::function<bool(int64_t)>& local, int64_t now,
                              int64_t hostStartedAt, const std::function<std::chrono::seconds(int64_t)>& maxWait);
inline constexpr std::chrono::hours taskOrphanReportWithin{24};
inline constexpr const char* kOrphanResult = "mồ côi: JUV khởi động lại giữa việc, quá hạn chờ";
inline constexpr const char* kStaleResult = "mồ côi quá lâu (JUV khởi động lại, không còn ai canh)";
// Six reads of the open tasks at most, this far apart.
inline constexpr int kResumeListTries = 6;
inline constexpr std::chrono::seconds kResumeListPause{10};

// The watch's fixed values.
inline constexpr std::chrono::seconds taskPollInterval{3};
inline constexpr std::chrono::seconds taskIdleNudgeAfter{12};
inline constexpr std::chrono::minutes taskStallAfter{15};
inline constexpr int remoteInjectMaxNudges = 2;
inline constexpr std::chrono::seconds kWaiterGrace{60};

inline constexpr const char* kTaskTimeoutText = "hết giờ chờ";
inline constexpr const char* kTaskTimeoutResult = "hết giờ chờ — host thôi canh";
inline constexpr const char* kTaskDoneEmpty = "(xong, nhưng bên kia không ghi kết quả)";
inline constexpr const char* kTaskFailedPrefix = "bên kia báo làm không được: ";
// Message, result and reason texts the routes take, at most.
inline constexpr size_t kTaskTextMax = 1 << 20;

struct TasksSeams {
  ConvInjector* inject = nullptr;
  // Starting a chat and typing into it once it is ready (restarts, wake-ups).
  ConvStarter* starter = nullptr;
  TaskTimings* timings = &TaskTimings::none();
  // The clock of the watches' waits (the system's by default).
  safego::Clock* clock = nullptr;
  CodeWatch* codeWatch = &CodeWatch::none();
  ChatReplies* replies = &ChatReplies::none();
};

class Tasks final : public ChatTaskBook, public TaskWatching, public TaskResume {
 public:
  Tasks(Services& s, TasksSeams seams);
  ~Tasks();
  Tasks(const Tasks&) = delete;
  Tasks& operator=(const Tasks&) = delete;
  // Ends the watches and the late deliveries; joins them.
  void stop();

  // The waiter of a chat-to-chat task (registry protocol, answer typed
  // into the lead); the chat relay and the resume use it.
  void watchChatTask(std::stop_token st, const TaskTiming& timing, bool replyWanted, const ChatTask& task) override;
  TaskTiming taskTiming(int64_t conv) { return seams_.timings->taskTiming(conv); }

  // The stall book.
  bool convTaskStalled(int64_t conv) override;
  // The nudge book.
  void taskNudgeOpen(int64_t conv, int64_t task);
  void taskNudgeClose(int64_t conv, int64_t task);
  int taskNudgeCount(int64_t conv, int64_t task);
  std::vector<int64_t> taskNudgeClaim(int64_t conv, std::chrono::steady_clock::time_point idleStart,
                                      std::chrono::seconds again, std::chrono::steady_clock::time_point now);
  // Stops and starts the working chat again, then asks it about the task.
  Status restartConvForTask(int64_t conv, int64_t task);
  void warnTaskStall(int64_t task, int64_t lead, int64_t target, std::chrono::seconds silence);

  // After a host start: the open tasks watched again, woken, closed, reported.
  void sauKhoiPhuc(const std::map<int64_t, bool>& restored) override;
  void resumeOpenTasks(std::stop_token st, const std::map<int64_t, bool>& restored);
  void reportOrphanTasks(const std::vector<ChatTask>& orphans, const std::function<bool(int64_t)>& local);
  // When this host started, in Unix seconds (tests move it).
  void setHostStartedAt(int64_t t) { hostStartedAt_ = t; }
  int64_t hostStartedAt() const { return hostStartedAt_; }

  // The task routes.
  void handleTaskLog(httpd::ResponseWriter& w, httpd::Request& r);
  void handleTaskFinishDone(httpd::ResponseWriter& w, httpd::Request& r);
  void handleTaskFinishFailed(httpd::ResponseWriter& w, httpd::Request& r);
  void handleTaskRead(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);
  void handleTaskListEP(httpd::ResponseWriter& w, httpd::Request& r, const Call& c);

  void broadcastTaskChanged(int64_t id) override;
  Result<ChatTask> createChatTask(ChatTask t) override;
  Status setChatTaskStatus(int64_t id, const std::string& status, const std::string& result) override;
  std::string taskPTYSuffix(const std::string& exe, int64_t id) override { return buildTaskPTYSuffix(exe, id); }

  // The watch registry (one entry per task id, kept for the host's life).
  void taskWatchRegister(int64_t id, int64_t sender, int64_t target) override;
  bool taskWatchHasPending(int64_t id);
  bool taskWatchClaimOnTime(int64_t id) override;
  TaskPending taskWatchExitTimeout(int64_t id) override;
  // A finish stored through the routes: held for a live watch, else
  // delivered late (once).
  void onTaskFinish(int64_t id, const std::string& status, const std::string& text);

  // Reads the task every 3 s until it is done or failed, the maximum wait
  // passes (the task is then marked failed), stop is requested on st or the
  // deadline passes.
  TaskWaitResult waitTaskDone(std::stop_token st, int64_t id, int64_t target, const TaskTiming& timing,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) override;
  void deliverLateTaskReply(int64_t id, int64_t sender, int64_t target, const std::string& status,
                            const std::string& text) override;
  // Types text into a chat: injectConvPrompt unless a replacement is installed.
  Status taskInjectCall(int64_t conv, const std::string& text, const std::string& groupID,
                        const std::string& reason) override;

  using InjectCall = std::function<Status(int64_t, const std::string&, const std::string&, const std::string&)>;
  void setTaskInjectCall(InjectCall f);
  // Whether a chat's terminal runs here (the session manager by default).
  void setConvRunning(std::function<bool(int64_t)> f);
  // The nudge's typing (the session's prompt submission by default).
  void setNudgeSend(std::function<Status(int64_t, const std::string&)> f);
  // Unix seconds (the system clock by default).
  void setUnixNow(std::function<int64_t()> f);
  // The pause between two passes of a watch.
  void setPollPause(std::chrono::milliseconds d) { pollPause_ = d; }
  safego::TaskGroup& taskGroup() { return tasks_; }

 private:
  struct WatchState {
    bool watching = false;
    bool delivered = false;
    int64_t lateFrom = 0;
    int64_t lateTo = 0;
    std::string pendingStatus, pendingText;
  };
  void handleTaskFinish(httpd::ResponseWriter& w, httpd::Request& r, const std::string& status);
  // The report routes' caller check; false when answered.
  bool reportCaller(httpd::ResponseWriter& w, const httpd::Request& r, int64_t id, int64_t* callerConv);
  bool running(int64_t conv);
  Status sendNudge(int64_t conv, const std::string& text);
  int64_t unixNow();
  void stallMark(int64_t task, int64_t conv, bool on);

  Services& s_;
  TasksSeams seams_;
  std::mutex watchMu_;
  std::map<int64_t, WatchState> watch_;
  std::mutex hooksMu_;
  InjectCall injectCall_;
  std::function<bool(int64_t)> running_;
  std::function<Status(int64_t, const std::string&)> nudgeSend_;
  std::function<int64_t()> unixNow_;
  std::mutex nudgeMu_;
  std::map<int64_t, std::map<int64_t, int>> nudgeTasks_;
  std::map<int64_t, std::chrono::steady_clock::time_point> nudgeLast_;
  std::mutex stallMu_;
  std::map<int64_t, int64_t> stallBy_;
  int64_t hostStartedAt_ = 0;
  std::chrono::milliseconds pollPause_{3000};
  // Last: its tasks are joined before the rest goes.
  safego::TaskGroup tasks_;
};

}  // namespace juv::server
