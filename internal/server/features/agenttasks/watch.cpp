// Watched tasks and hand-off files: the tables, the watchers and the share
// folder of a chat.
#include <fcntl.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/core/services.h"
#include "internal/server/features/agenttasks/agenttasks.h"

namespace juv::server {

namespace {

using namespace std::chrono_literals;

constexpr auto kStep = 2s;
constexpr auto kTaskTimeoutDefault = 720s;
constexpr auto kHandoffTimeoutDefault = 900s;
constexpr auto kHandoffForget = 120s;

std::string hexRandom(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  // A fixed or guessable id would let one chat report another's task.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) throw std::runtime_error("không lấy được số ngẫu nhiên");
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

std::string newAgentTaskID() { return "task-" + hexRandom(8); }
std::string newShareFileName() { return "share-" + hexRandom(6) + ".md"; }

std::string thayHet(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

bool fileHasHandoffMarker(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::string buf;
  buf.resize(64 * 1024);
  std::string all;
  while (all.size() < kHandoffReadMax) {
    ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), kHandoffReadMax - all.size()));
    if (n <= 0) break;
    all.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return all.find(kHandoffMarker) != std::string::npos;
}

AgentTasks::AgentTasks(Services& s, AgentTasksSeams seams, safego::Clock& clock)
    : s_(s), seams_(seams), group_(clock) {}

AgentTasks::~AgentTasks() { stop(); }

void AgentTasks::stop() { group_.Stop(); }

// ---------------------------------------------------------------------------
// Watched tasks

void AgentTasks::fire(Task& t) {
  std::lock_guard lk(t.mu);
  if (t.fired) return;
  t.fired = true;
  t.cv.notify_all();
}

std::string AgentTasks::agentTaskWatchCb(int64_t conv, const std::string& instruction, const std::string& pingText,
                                         std::chrono::seconds timeout, std::chrono::seconds pingInterval,
                                         std::function<void()> onDone) {
  auto t = std::make_shared<Task>();
  t->id = newAgentTaskID();
  t->conv = conv;
  t->onDone = std::move(onDone);
  {
    std::lock_guard lk(mu_);
    tasks_[t->id] = t;
  }
  Status st = seams_.inject
                  ? seams_.inject->injectConvPrompt(conv, thayHet(instruction, "{{TASK_ID}}", t->id), "", "agent_task")
                  : Status(Err("chưa có tiêm prompt"));
  auto forget = [this, id = t->id] {
    std::lock_guard lk(mu_);
    tasks_.erase(id);
  };
  if (!st.ok()) {
    forget();
    return "";
  }
  if (!group_.Go("agent-task/" + t->id, [this, t, pingText, timeout, pingInterval](std::stop_token tok) {
        watchTask(tok, t, pingText, timeout, pingInterval);
      }))
    forget();
  return t->id;
}

void AgentTasks::watchTask(std::stop_token st, std::shared_ptr<Task> t, std::string pingText,
                           std::chrono::seconds timeout, std::chrono::seconds pingInterval) {
  // The task leaves the table however the watcher ends, a crash included.
  struct Forget {
    AgentTasks* self;
    std::string id;
    ~Forget() {
      std::lock_guard lk(self->mu_);
      self->tasks_.erase(id);
    }
  } forget{this, t->id};
  safego::Clock& clock = group_.clock();
  if (timeout <= 0s) timeout = kTaskTimeoutDefault;
  const auto deadline = clock.Now() + timeout;
  auto lastPing = clock.Now();
  bool done = false;
  while (!st.stop_requested() && clock.Now() < deadline) {
    {
      std::unique_lock lk(t->mu);
      if (clock.WaitFor(t->cv, lk, st, kStep, [&] { return t->fired; })) {
        done = true;
        break;
      }
    }
    if (st.stop_requested()) break;
    if (!pingText.empty() && pingInterval > 0s && clock.Now() - lastPing >= pingInterval) {
      {
        std::lock_guard lk(t->mu);
        if (t->fired) {
          done = true;
          break;
        }
      }
      if (seams_.inject) (void)seams_.inject->injectConvPrompt(t->conv, pingText, "", "agent_task_ping");
      lastPing = clock.Now();
    }
  }
  if (done && t->onDone) t->onDone();
}

bool AgentTasks::agentTaskMarkDone(const std::string& id) {
  std::shared_ptr<Task> t;
  {
    std::lock_guard lk(mu_);
    // Leaves the table here, not when the watcher wakes, so a second report
    // reads as unknown however late the watcher runs.
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return false;
    t = std::move(it->second);
    tasks_.erase(it);
  }
  fire(*t);
  return true;
}

int AgentTasks::agentTaskMarkDoneByConv(int64_t conv) {
  std::vector<std::shared_ptr<Task>> found;
  {
    std::lock_guard lk(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->second->conv == conv) {
        found.push_back(std::move(it->second));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : found) fire(*t);
  return static_cast<int>(found.size());
}

std::optional<int64_t> AgentTasks::agentTaskConv(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return std::nullopt;
  return it->second->conv;
}

size_t AgentTasks::agentTasksWatched() {
  std::lock_guard lk(mu_);
  return tasks_.size();
}

// ---------------------------------------------------------------------------
// Hand-offs

void AgentTasks::setHandoffState(const std::string& id, const std::string& state) {
  if (id.empty()) return;
  {
    std::lock_guard lk(mu_);
    handoffs_[id] = state;
  }
  if (state == "watching") return;
  group_.After("agent_task/setHandoffState", kHandoffForget, [this, id] {
    std::lock_guard lk(mu_);
    handoffs_.erase(id);
  });
}

std::string AgentTasks::handoffState(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = handoffs_.find(id);
  return it == handoffs_.end() ? "done" : it->second;
}

std::string AgentTasks::convBaseDir(int64_t conv) {
  if (s_.core) {
    if (auto c = s_.core->GetConversation(conv); c.ok()) {
      if (std::string d = TrimSpace(c->SessionCwd); !d.empty()) return d;
      if (auto p = s_.core->GetProject(c->ProjectID); p.ok()) {
        if (std::string d = TrimSpace(p->Cwd); !d.empty()) return d;
      }
    }
  }
  std::error_code ec;
  std::string tmp = std::filesystem::temp_directory_path(ec).string();
  return tmp.empty() ? "/tmp" : tmp;
}

void AgentTasks::handoffWatchFile(std::stop_token st, std::string id, int64_t sourceConv, std::string path,
                                  std::string targetKey, std::chrono::seconds timeout, std::string targetInstruction,
                                  std::string pingText, std::chrono::seconds pingInterval) {
  safego::Clock& clock = group_.clock();
  if (timeout <= 0s) timeout = kHandoffTimeoutDefault;
  const auto deadline = clock.Now() + timeout;
  auto lastPing = clock.Now();
  while (!st.stop_requested()) {
    if (clock.Now() >= deadline) {
      logx::Printf("[handoff] timeout chờ file {} (chưa thấy {})", path, kHandoffMarker);
      setHandoffState(id, "timeout");
      return;
    }
    if (!group_.Sleep(st, kStep)) return;
    if (fileHasHandoffMarker(path)) {
      const bool local = seams_.chat->localConvOfKey(targetKey).has_value();
      Status d = seams_.targets
                     ? seams_.targets->injectTargetKeyPrompt(targetKey, targetInstruction, "", "agent_task_handoff")
                     : Status(Err("chưa có tiêm prompt"));
      if (!d.ok()) {
        logx::Printf("[handoff] deliver đích {} lỗi: {}", targetKey, d.error().msg);
        setHandoffState(id, "error");
      } else if (local) {
        logx::Printf("[handoff] file xong {} → đã tiêm đích {}", path, targetKey);
        setHandoffState(id, "delivered");
      } else {
        logx::Printf("[handoff] file xong {} → đã xếp hàng đợi cho đích {} (đích tự nhận qua poller)", path, targetKey);
        setHandoffState(id, "queued");
      }
      return;
    }
    if (!pingText.empty() && pingInterval > 0s && clock.Now() - lastPing >= pingInterval) {
      if (seams_.inject) (void)seams_.inject->injectConvPrompt(sourceConv, pingText, "", "agent_task_handoff_ping");
      lastPing = clock.Now();
    }
  }
}

}  // namespace juv::server
