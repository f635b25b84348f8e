// The task watch: the registry that makes the waiting chat hear the outcome
// once, the wait loop over the cloud record, and late replies.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/events.h"
#include "internal/server/core/services.h"
#include "internal/server/features/tasks/tasks.h"

namespace juv::server {

namespace {

int64_t giayUnixViec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string noiDong(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

Tasks::Tasks(Services& s, TasksSeams seams) : s_(s), seams_(seams) {
  if (!seams_.codeWatch) seams_.codeWatch = &CodeWatch::none();
  if (!seams_.care) seams_.care = &TaskTargetCare::none();
  if (!seams_.replies) seams_.replies = &ChatReplies::none();
}

Tasks::~Tasks() { stop(); }

void Tasks::stop() { tasks_.Stop(); }

void Tasks::broadcastTaskChanged(int64_t id) {
  if (s_.events) s_.events->send(nlohmann::ordered_json{{"type", "task:changed"}, {"task_id", id}});
}

Result<ChatTask> Tasks::createChatTask(ChatTask t) {
  auto r = taskCreate(s_.cloud, std::move(t));
  if (!r.ok()) return Err(r.error().msg);
  return *r;
}

Status Tasks::setChatTaskStatus(int64_t id, const std::string& status, const std::string& result) {
  auto r = taskSetStatus(s_.cloud, id, status, result);
  if (!r.ok()) return Err(r.error().msg);
  return Status::Ok();
}

void Tasks::setTaskInjectCall(InjectCall f) {
  std::lock_guard lk(hooksMu_);
  injectCall_ = std::move(f);
}

void Tasks::setConvRunning(std::function<bool(int64_t)> f) {
  std::lock_guard lk(hooksMu_);
  running_ = std::move(f);
}

bool Tasks::running(int64_t conv) {
  std::function<bool(int64_t)> f;
  {
    std::lock_guard lk(hooksMu_);
    f = running_;
  }
  if (f) return f(conv);
  return s_.agentParts.spawn && s_.agentParts.spawn->IsRunning(std::to_string(conv));
}

Status Tasks::taskInjectCall(int64_t conv, const std::string& text, const std::string& groupID,
                             const std::string& reason) {
  InjectCall f;
  {
    std::lock_guard lk(hooksMu_);
    f = injectCall_;
  }
  if (f) return f(conv, text, groupID, reason);
  if (!seams_.inject) return Err("chưa có đường tiêm prompt");
  return seams_.inject->injectConvPrompt(conv, text, groupID, reason);
}

// ---- the registry ----------------------------------------------------------

void Tasks::taskWatchRegister(int64_t id, int64_t sender, int64_t target) {
  if (id < 1) return;
  std::lock_guard lk(watchMu_);
  WatchState& e = watch_[id];
  e.watching = true;
  if (sender > 0) e.lateFrom = sender;
  if (target > 0) e.lateTo = target;
}

bool Tasks::taskWatchHasPending(int64_t id) {
  std::lock_guard lk(watchMu_);
  auto it = watch_.find(id);
  return it != watch_.end() && (!it->second.pendingStatus.empty() || it->second.delivered);
}

bool Tasks::taskWatchClaimOnTime(int64_t id) {
  std::lock_guard lk(watchMu_);
  WatchState& e = watch_[id];
  e.watching = false;
  if (e.delivered) return false;
  e.delivered = true;
  e.pendingStatus.clear();
  e.pendingText.clear();
  return true;
}

TaskPending Tasks::taskWatchExitTimeout(int64_t id) {
  std::lock_guard lk(watchMu_);
  WatchState& e = watch_[id];
  e.watching = false;
  if (e.pendingStatus.empty() || e.delivered) return {};
  TaskPending p{true, std::move(e.pendingStatus), std::move(e.pendingText)};
  e.delivered = true;
  e.pendingStatus.clear();
  e.pendingText.clear();
  return p;
}

void Tasks::onTaskFinish(int64_t id, const std::string& status, const std::string& text) {
  if (id < 1) return;
  int64_t from = 0, to = 0;
  {
    std::lock_guard lk(watchMu_);
    WatchState& e = watch_[id];
    if (e.watching) {
      e.pendingStatus = status;
      e.pendingText = text;
      return;
    }
    if (e.delivered) return;
    e.delivered = true;
    e.pendingStatus.clear();
    e.pendingText.clear();
    from = e.lateFrom;
    to = e.lateTo;
  }
  tasks_.Go("task_ep/deliverLateTaskReply",
            [this, id, from, to, status, text] { deliverLateTaskReply(id, from, to, status, text); });
}

// ---- the wait --------------------------------------------------------------

TaskWaitResult Tasks::waitTaskDone(std::stop_token st, int64_t id, int64_t target, const TaskTiming& timing,
                                   std::optional<std::chrono::steady_clock::time_point> ctxDeadline) {
  auto& clock = tasks_.clock();
  const auto start = clock.Now();
  const auto deadline = start + timing.maxWait;
  auto lastSeen = start;
  int64_t lastLogID = 0;
  std::vector<std::string> progress;
  TaskWaitResult out;
  for (;;) {
    if (auto g = taskGet(s_.cloud, id); g.ok()) {
      for (const auto& l : g->logs) {
        if (l.id <= lastLogID) continue;
        progress.push_back("• " + l.message);
        // The host's own notes are no news from the working chat.
        if (!l.message.starts_with("[host] ")) lastSeen = clock.Now();
        broadcastTaskChanged(id);
        lastLogID = l.id;
      }
      if (g->task.status == "done") {
        broadcastTaskChanged(id);
        out.result = TrimSpace(g->task.result);
        if (out.result.empty()) out.result = kTaskDoneEmpty;
        out.progress = noiDong(progress);
        return out;
      }
      if (g->task.status == "failed") {
        broadcastTaskChanged(id);
        out.progress = noiDong(progress);
        out.error = kTaskFailedPrefix + TrimSpace(g->task.result);
        return out;
      }
    }
    if (clock.Now() >= deadline) {
      // A finish already held for the waiter is not overwritten.
      if (!taskWatchHasPending(id)) (void)taskSetStatus(s_.cloud, id, "failed", kTaskTimeoutResult);
      broadcastTaskChanged(id);
      out.progress = noiDong(progress);
      out.error = kTaskTimeoutText;
      out.timedOut = true;
      return out;
    }
    auto quiet = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - lastSeen);
    if (seams_.care->tend(id, target, quiet, timing.nudgeAfter)) lastSeen = clock.Now();

    auto pause = pollPause_;
    if (ctxDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctxDeadline - clock.Now());
      if (left < pause) pause = std::max(left, std::chrono::milliseconds(0));
    }
    if (!tasks_.Sleep(st, pause)) {
      out.progress = noiDong(progress);
      out.error = "host đang tắt, thôi chờ việc";
      return out;
    }
    if (ctxDeadline && clock.Now() >= *ctxDeadline) {
      out.progress = noiDong(progress);
      out.error = "quá hạn chờ của bên giao";
      return out;
    }
  }
}

// ---- late replies ----------------------------------------------------------

void Tasks::deliverLateTaskReply(int64_t id, int64_t sender, int64_t target, const std::string& status,
                                 const std::string& text) {
  const bool fromBook = sender > 0;
  if (sender <= 0 || target <= 0) {
    if (auto g = taskGet(s_.cloud, id); g.ok()) {
      if (sender <= 0) sender = g->task.fromConv;
      if (target <= 0) target = g->task.toConv;
    }
  }
  // A chat is never answered about a task it gave itself.
  if (sender <= 0 || sender == target) return;
  const bool on = running(sender);
  if (!fromBook && !on) {
    logx::Printf("[task {}] bỏ qua trả lời muộn cho conv {}: không có trong sổ máy này và conv không chạy ở đây", id,
                 sender);
    return;
  }
  const int64_t now = giayUnixViec();
  if (!on) {
    seams_.codeWatch->canhGhiTra(sender, target, now);
    seams_.codeWatch->canhGhiBomLoi(sender, target, id, "conv giao không chạy", now);
    logx::Printf("[task {}] trả lời muộn cho conv {} thất bại: conv giao không chạy", id, sender);
    return;
  }
  std::string body = TrimSpace(text);
  std::string msg;
  if (status == "failed") {
    msg = fmt::format("[chat] trả lời muộn việc #{} (từ conv {} — báo làm không được):\n{}", id, target,
                      body.empty() ? "(không ghi lý do)" : body);
  } else {
    msg =
        fmt::format("[chat] trả lời muộn việc #{} (từ conv {}):\n{}", id, target, body.empty() ? kTaskDoneEmpty : body);
  }
  seams_.codeWatch->canhGhiTra(sender, target, now);
  Status st = taskInjectCall(sender, seams_.replies->chatReplyPayload(sender, target, msg), "", "chat_late_reply");
  if (!st.ok()) {
    logx::Printf("[task {}] bơm trả lời muộn cho conv {} lỗi: {}", id, sender, st.error().msg);
    seams_.codeWatch->canhGhiBomLoi(sender, target, id, st.error().msg, now);
    return;
  }
  seams_.codeWatch->canhXoaBomLoi(id);
}

}  // namespace juv::server
