// Care of the working chats of watched tasks: the nudge and stall books,
// the restart of a chat whose terminal ended, the stall warning, the texts
// typed into chats, and the waiter that answers the chat that handed the
// work over.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/errors.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/services.h"
#include "internal/server/features/tasks/tasks.h"

namespace juv::server {

namespace {

std::string hoacJuv(const std::string& exe) { return TrimSpace(exe).empty() ? "juv" : exe; }

std::string noiMa(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ", ";
    out += std::to_string(id);
  }
  return out;
}

}  // namespace

std::string buildTaskNudge(const std::string& exe, const std::vector<int64_t>& ids) {
  const std::string p = hoacJuv(exe);
  const std::string code = ids.size() == 1 ? std::to_string(ids[0]) : "<mã việc>";
  return fmt::format(
      "[Admin nhắc] Việc {} tới đâu rồi? Đang làm thì báo một dòng: {} task log {} \"...\"; xong rồi thì chốt: {} task "
      "done {} \"<kết quả>\".",
      noiMa(ids), p, code, p, code);
}

std::string buildTaskRestartAsk(const std::string& exe, int64_t id) {
  const std::string p = hoacJuv(exe);
  return fmt::format(
      "[Hệ thống] Việc {0} xong chưa? Xong thì: {1} task done {0} \"<kết quả>\"; hỏng thì: {1} task fail {0} \"<lý "
      "do>\"; còn đang làm thì báo một dòng cho người ta biết: {1} task log {0} \"...\".",
      id, p);
}

std::string buildTaskWake(const std::string& exe, std::vector<int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  const std::string p = hoacJuv(exe);
  const std::string code = ids.size() == 1 ? std::to_string(ids[0]) : "<mã việc>";
  return fmt::format(
      "[Hệ thống] JUV vừa khởi động lại giữa lượt — việc {} còn mở. Làm tiếp từ chỗ dở, báo tiến độ bằng {} task log "
      "{} "
      "\"...\", xong thì {} task done {} \"<kết quả>\".",
      noiMa(ids), p, code, p, code);
}

std::string goDuration(std::chrono::seconds d) {
  long long s = d.count();
  std::string sign;
  if (s < 0) {
    sign = "-";
    s = -s;
  }
  if (s == 0) return "0s";
  const long long h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  if (h > 0) return fmt::format("{}{}h{}m{}s", sign, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", sign, m, sec);
  return fmt::format("{}{}s", sign, sec);
}

std::string sachChoGo(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s)
    if (c == '\t' || c == '\n' || (c >= 0x20 && c != 0x7f)) out += static_cast<char>(c);
  return out;
}

// ---- the books ---------------------------------------------------------------

void Tasks::taskNudgeOpen(int64_t conv, int64_t task) {
  std::lock_guard lk(nudgeMu_);
  nudgeTasks_[conv][task] = 0;
}

void Tasks::taskNudgeClose(int64_t conv, int64_t task) {
  std::lock_guard lk(nudgeMu_);
  auto it = nudgeTasks_.find(conv);
  if (it == nudgeTasks_.end()) return;
  it->second.erase(task);
  if (it->second.empty()) {
    nudgeTasks_.erase(it);
    nudgeLast_.erase(conv);
  }
}

int Tasks::taskNudgeCount(int64_t conv, int64_t task) {
  std::lock_guard lk(nudgeMu_);
  auto it = nudgeTasks_.find(conv);
  if (it == nudgeTasks_.end()) return 0;
  auto t = it->second.find(task);
  return t == it->second.end() ? 0 : t->second;
}

std::vector<int64_t> Tasks::taskNudgeClaim(int64_t conv, std::chrono::steady_clock::time_point idleStart,
                                           std::chrono::seconds again, std::chrono::steady_clock::time_point now) {
  std::lock_guard lk(nudgeMu_);
  if (auto last = nudgeLast_.find(conv); last != nudgeLast_.end())
    if (last->second >= idleStart && now - last->second < again) return {};
  std::vector<int64_t> ids;
  if (auto it = nudgeTasks_.find(conv); it != nudgeTasks_.end())
    for (auto& [task, n] : it->second)
      if (n < remoteInjectMaxNudges) {
        ++n;
        ids.push_back(task);
      }
  if (ids.empty()) return {};
  std::sort(ids.begin(), ids.end());
  nudgeLast_[conv] = now;
  return ids;
}

void Tasks::stallMark(int64_t task, int64_t conv, bool on) {
  std::lock_guard lk(stallMu_);
  if (on)
    stallBy_[task] = conv;
  else
    stallBy_.erase(task);
}

bool Tasks::convTaskStalled(int64_t conv) {
  std::lock_guard lk(stallMu_);
  return std::any_of(stallBy_.begin(), stallBy_.end(), [conv](const auto& e) { return e.second == conv; });
}

// ---- restart and stall --------------------------------------------------------

Status Tasks::restartConvForTask(int64_t conv, int64_t task) {
  const std::string key = std::to_string(conv);
  if (s_.agentParts.agents) {
    agentwrapper::ActRequest stop;
    stop.ConvKey = key;
    auto out = s_.agentParts.agents->Do("", agentwrapper::kStop, &stop);
    if (!out.err.ok() && !agentwrapper::IsNotRunning(out.err.error()) &&
        !agentspawn::Is(out.err.error(), agentspawn::ErrNotRunning))
      return Err("stop: " + out.err.error().msg);
  }
  s_.broadcastPtySync();
  if (!seams_.starter) return Err("chưa có đường khởi động conv");
  return seams_.starter->injectConvPromptWhenReady(conv, buildTaskRestartAsk(juvBinPath(), task), "");
}

void Tasks::warnTaskStall(int64_t task, int64_t lead, int64_t target, std::chrono::seconds silence) {
  const auto mins = std::chrono::duration_cast<std::chrono::minutes>(silence).count();
  const std::string text = fmt::format(
      "[chat] conv {} im {} phút với việc #{} (không báo tiến độ, không xuất màn hình) — có thể treo. Host không tự "
      "khởi "
      "động lại; cần thì xem, nhắc hoặc dừng conv đó.",
      target, mins, task);
  logx::Printf("[task {}] conv {} có vẻ treo (im {}) → báo conv {}", task, target, goDuration(silence), lead);
  if (lead != 0 && lead != target && running(lead) && taskInjectCall(lead, text, "", "chat_task_stall").ok()) return;
  (void)taskAddLog(s_.cloud, task, target, "[host] " + text);
  broadcastTaskChanged(task);
}

// ---- the waiter ----------------------------------------------------------------

void Tasks::watchChatTask(std::stop_token st, const TaskTiming& timing, bool replyWanted, const ChatTask& task) {
  const int64_t sender = task.fromConv, target = task.toConv, id = task.id;
  if (replyWanted) taskWatchRegister(id, sender, target);
  if (sender > 0 && target > 0 && task.createdAt > 0) seams_.codeWatch->canhGhiGiao(sender, target, task.createdAt);
  const auto grace = std::max(timing.maxWait, std::chrono::seconds(0)) + kWaiterGrace;
  auto res = waitTaskDone(st, id, target, timing, tasks_.clock().Now() + grace);
  if (!replyWanted) return;
  auto notDone = [&] {
    std::string t = fmt::format("[chat] việc #{} chưa xong: {}", id, res.error.value_or(""));
    if (!TrimSpace(res.progress).empty()) t += "\n\nTiến độ bên kia đã báo:\n" + res.progress;
    return t;
  };
  std::string text;
  bool onTime = true;
  if (res.timedOut) {
    if (auto p = taskWatchExitTimeout(id); p.found) {
      deliverLateTaskReply(id, sender, target, p.status, p.text);
      return;
    }
    text = notDone();
    onTime = false;
  } else {
    if (!taskWatchClaimOnTime(id)) return;
    text = res.error ? notDone() : res.result;
  }
  Status sent =
      taskInjectCall(sender, seams_.replies->chatReplyPayload(sender, target, sachChoGo(text)), "", "chat_local_reply");
  if (!sent.ok()) {
    logx::Printf("[chat] không trả lời ngược được cho conv {}: {}", sender, sent.error().msg);
    seams_.codeWatch->canhGhiBomLoi(sender, target, id, sent.error().msg, unixNow());
    return;
  }
  if (onTime) {
    seams_.codeWatch->canhXoaBomLoi(id);
    seams_.codeWatch->canhGhiTra(sender, target, unixNow());
  }
}

}  // namespace juv::server
