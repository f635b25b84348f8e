// The task watch: the registry that makes the waiting chat hear the outcome
// once, the wait loop over the cloud record, and late replies.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/config_dir.h"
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

Tasks::Tasks(Services& s, TasksSeams seams)
    : s_(s), seams_(seams), tasks_(seams.clock ? *seams.clock : safego::SystemClock()) {
  if (!seams_.codeWatch) seams_.codeWatch = &CodeWatch::none();
  if (!seams_.replies) seams_.replies = &ChatReplies::none();
  if (!seams_.timings) seams_.timings = &TaskTimings::none();
  // Tasks created from now on have watches of this run of the host.
  hostStartedAt_ = giayUnixViec();
  s_.taskWatching.store(this);
}

Tasks::~Tasks() { stop(); }

void Tasks::stop() {
  TaskWatching* self = this;
  s_.taskWatching.compare_exchange_strong(self, &TaskWatching::none());
  tasks_.Stop();
}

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

void Tasks::setNudgeSend(std::function<Status(int64_t, const std::string&)> f) {
  std::lock_guard lk(hooksMu_);
  nudgeSend_ = std::move(f);
}

void Tasks::setUnixNow(std::function<int64_t()> f) {
  std::lock_guard lk(hooksMu_);
  unixNow_ = std::move(f);
}

int64_t Tasks::unixNow() {
  std::function<int64_t()> f;
  {
    std::lock_guard lk(hooksMu_);
    f = unixNow_;
  }
  return f ? f() : giayUnixViec();
}

// The agent's own way of submitting a prompt.
Status Tasks::sendNudge(int64_t conv, const std::string& text) {
  std::function<Status(int64_t, const std::string&)> f;
  {
    std::lock_guard lk(hooksMu_);
    f = nudgeSend_;
  }
  if (f) return f(conv, text);
  if (!s_.agentParts.spawn) return Err("chưa có phiên");
  return s_.agentParts.spawn->SendPrompt(std::to_string(conv), text);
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
  using steady = std::chrono::steady_clock;
  auto& clock = tasks_.clock();
  const auto start = clock.Now();
  const auto deadline = start + timing.maxWait;
  auto lastSeen = start, ptyLastChange = start;
  int64_t lastLogID = 0, lead = 0;
  uint64_t outBytes = 0;
  std::optional<steady::time_point> idleSince;
  bool stallWarned = false, restarted = false;
  std::vector<std::string> progress;
  const std::string key = std::to_string(target);
  taskNudgeOpen(target, id);
  struct Dong {
    Tasks* t;
    int64_t id, target;
    ~Dong() {
      t->stallMark(id, target, false);
      t->taskNudgeClose(target, id);
    }
  } dong{this, id, target};
  TaskWaitResult out;
  auto ketThuc = [&](std::optional<std::string> err) {
    out.progress = noiDong(progress);
    out.error = std::move(err);
    return out;
  };
  for (;;) {
    // 1-3: the record and its log.
    if (auto g = taskGet(s_.cloud, id); g.ok()) {
      lead = g->task.fromConv;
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
        return ketThuc(std::nullopt);
      }
      if (g->task.status == "failed") {
        broadcastTaskChanged(id);
        return ketThuc(kTaskFailedPrefix + TrimSpace(g->task.result));
      }
    }
    // 4: the deadline; a finish already held for the waiter is not overwritten.
    if (clock.Now() >= deadline) {
      if (!taskWatchHasPending(id)) (void)taskSetStatus(s_.cloud, id, "failed", kTaskTimeoutResult);
      broadcastTaskChanged(id);
      out.timedOut = true;
      return ketThuc(kTaskTimeoutText);
    }
    // 5-6: the chat's state and its screen.
    const auto now = clock.Now();
    const bool on = running(target);
    const bool idle = on && s_.turn.load()->convIsIdle(target);
    if (idle && !idleSince) idleSince = now;
    if (!idle) idleSince.reset();
    const auto idleFor = idle ? now - *idleSince : steady::duration::zero();
    if (s_.agentParts.spawn) {
      auto [n, has] = s_.agentParts.spawn->OutBytes(key);
      if (has && n != outBytes) {
        outBytes = n;
        ptyLastChange = now;
      }
    }
    // 7: a stall is warned of once per watch.
    const bool stalled = on && !idle && now - lastSeen >= taskStallAfter && now - ptyLastChange >= taskStallAfter;
    stallMark(id, target, stalled);
    if (stalled && !stallWarned) {
      warnTaskStall(id, lead, target,
                    std::chrono::duration_cast<std::chrono::seconds>(std::min(now - lastSeen, now - ptyLastChange)));
      stallWarned = true;
    }
    // 8-10: nudge an idle chat, restart one whose terminal ended.
    const bool stale = now - lastSeen >= timing.nudgeAfter;
    if (on) {
      // Queued follow-ups of Cursor's agent or Pi would take a nudge as one
      // more: neither agent's queue is read here yet, so none is ever queued.
      if (idle && idleFor >= taskIdleNudgeAfter && taskNudgeCount(target, id) < remoteInjectMaxNudges) {
        auto ids = taskNudgeClaim(target, *idleSince, timing.nudgeAfter, now);
        if (!ids.empty()) {
          (void)sendNudge(target, buildTaskNudge(juvBinPath(), ids));
          std::string list = "[";
          for (size_t i = 0; i < ids.size(); ++i) list += (i ? " " : "") + std::to_string(ids[i]);
          list += "]";
          logx::Printf("[task {}] nhắc conv {} (rảnh {:.0f}s) việc {}", id, target,
                       std::chrono::duration<double>(idleFor).count(), list);
        }
      }
    } else if (stale && !restarted) {
      logx::Printf("[task {}] conv {} PTY đã tắt → stop+resume", id, target);
      if (Status rs = restartConvForTask(target, id); !rs.ok())
        logx::Printf("[task {}] restart conv {} hỏng: {}", id, target, rs.error().msg);
      restarted = true;
      lastSeen = clock.Now();
    }
    // 11: the pause, or the waiter's own end.
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(pollPause_);
    if (ctxDeadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*ctxDeadline - clock.Now());
      if (left < pause) pause = std::max(left, std::chrono::milliseconds(0));
    }
    if (!tasks_.Sleep(st, pause)) return ketThuc("host đang tắt, thôi chờ việc");
    if (ctxDeadline && clock.Now() >= *ctxDeadline) return ketThuc("quá hạn chờ của bên giao");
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
  const int64_t now = unixNow();
  if (!on) {
    seams_.codeWatch->canhGhiTra(sender, target, now);
    seams_.codeWatch->canhGhiBomLoi(sender, target, id, "conv giao không chạy", now);
    logx::Printf("[task {}] trả lời muộn cho conv {} thất bại: conv giao không chạy", id, sender);
    return;
  }
  std::string body = TrimSpace(sachChoGo(text));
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
