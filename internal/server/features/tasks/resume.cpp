// After a host start: the open tasks whose working chat is here are watched
// again with the deadline they had, their chats woken with a short note,
// tasks whose time ran out closed, and each lead told which were closed.
#include <fmt/format.h>

#include <ctime>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/services.h"
#include "internal/server/features/tasks/tasks.h"

namespace juv::server {

namespace {

// A cloud text on one line of a report.
std::string motDong(const std::string& s) {
  std::string out = sachChoGo(s);
  for (char& c : out)
    if (c == '\n' || c == '\t') c = ' ';
  return TrimSpace(out);
}

std::string gioTao(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M %d/%m", &tm);
  return buf;
}

}  // namespace

TaskResumePlan planTaskResume(const std::vector<ChatTask>& open, const std::function<bool(int64_t)>& local, int64_t now,
                              int64_t hostStartedAt, const std::function<std::chrono::seconds(int64_t)>& maxWait) {
  TaskResumePlan plan;
  for (const auto& t : open) {
    // A task of this run of the host has its own watch.
    if (t.id == 0 || !local(t.toConv) || t.createdAt >= hostStartedAt) continue;
    const int64_t deadline = t.createdAt + maxWait(t.toConv).count();
    const int64_t left = deadline - now;
    if (left > 0)
      plan.live.push_back({t, std::chrono::seconds(left)});
    else if (now - deadline > std::chrono::duration_cast<std::chrono::seconds>(taskOrphanReportWithin).count())
      plan.stale.push_back(t);
    else
      plan.orphans.push_back(t);
  }
  return plan;
}

void Tasks::sauKhoiPhuc(const std::map<int64_t, bool>& restored) {
  tasks_.Go("chat_task_resume", [this, restored](std::stop_token st) { resumeOpenTasks(st, restored); });
}

void Tasks::resumeOpenTasks(std::stop_token st, const std::map<int64_t, bool>& restored) {
  auto local = [this, restored](int64_t conv) { return restored.count(conv) > 0 || running(conv); };
  std::vector<ChatTask> open;
  for (int thu = 1;; ++thu) {
    auto l = taskList(s_.cloud, 0, true);
    if (l.ok()) {
      if (*l) open = std::move(**l);
      break;
    }
    if (thu == kResumeListTries) {
      logx::Printf("[task-resume] không đọc được việc đang mở: {}", l.error().msg);
      return;
    }
    if (!tasks_.Sleep(st, kResumeListPause)) return;
  }

  auto plan =
      planTaskResume(open, local, unixNow(), hostStartedAt_, [this](int64_t conv) { return taskTiming(conv).maxWait; });
  std::map<int64_t, std::vector<int64_t>> byWorker;
  for (const auto& item : plan.live) {
    const ChatTask& t = item.task;
    TaskTiming timing = taskTiming(t.toConv);
    logx::Printf("[task-resume] canh lại việc #{} (conv {} → {}), còn {}", t.id, t.fromConv, t.toConv,
                 goDuration(item.left));
    const bool reply = t.fromConv != t.toConv && local(t.fromConv);
    if (reply) taskWatchRegister(t.id, t.fromConv, t.toConv);
    // The deadline it had before the restart, counted from now.
    timing.maxWait = item.left;
    tasks_.Go("chat_task_resume/watch",
              [this, timing, reply, t](std::stop_token s) { watchChatTask(s, timing, reply, t); });
    byWorker[t.toConv].push_back(t.id);
  }
  for (const auto& [conv, ids] : byWorker) {
    tasks_.Go("chat_task_resume/wake", [this, conv = conv, ids = ids] {
      Status sent = seams_.starter
                        ? seams_.starter->injectConvPromptWhenReady(conv, buildTaskWake(juvBinPath(), ids), "")
                        : Status(Err("chưa có đường khởi động conv"));
      if (!sent.ok()) logx::Printf("[task-resume] không đánh thức được conv {}: {}", conv, sent.error().msg);
    });
  }
  for (const auto& t : plan.stale) (void)taskSetStatus(s_.cloud, t.id, "failed", kStaleResult);
  reportOrphanTasks(plan.orphans, local);
}

void Tasks::reportOrphanTasks(const std::vector<ChatTask>& orphans, const std::function<bool(int64_t)>& local) {
  std::map<int64_t, std::vector<std::string>> lines;
  for (const auto& o : orphans) {
    auto g = taskGet(s_.cloud, o.id);
    if (g.ok() && (g->task.status == "done" || g->task.status == "failed")) continue;
    (void)taskSetStatus(s_.cloud, o.id, "failed", kOrphanResult);
    broadcastTaskChanged(o.id);
    if (o.fromConv == o.toConv || !local(o.fromConv)) continue;
    std::string line =
        fmt::format("• #{} \"{}\" — giao conv {} lúc {}", o.id, motDong(o.title), o.toConv, gioTao(o.createdAt));
    if (g.ok() && !g->logs.empty())
      line += "; tiến độ cuối: " + motDong(g->logs.back().message);
    else
      line += "; bên kia chưa báo tiến độ nào";
    lines[o.fromConv].push_back(std::move(line));
  }
  for (const auto& [lead, ls] : lines) {
    std::string text =
        "[chat] Các việc bạn giao chưa xong (mồ côi: JUV khởi động lại giữa việc, quá hạn chờ, đã đóng "
        "phiếu):\n";
    for (size_t i = 0; i < ls.size(); ++i) text += (i ? "\n" : "") + ls[i];
    text += "\nCần thì giao lại.";
    const std::string payload = seams_.replies->chatReplyPayload(lead, 0, text);
    Status sent = seams_.starter ? seams_.starter->injectConvPromptWhenReady(lead, payload, "")
                                 : Status(Err("chưa có đường khởi động conv"));
    if (!sent.ok()) logx::Printf("[task-resume] không báo được việc mồ côi cho conv {}: {}", lead, sent.error().msg);
  }
}

}  // namespace juv::server
