// Agent tasks: an instruction typed into a chat with a watcher that reminds
// the agent until the work is reported done or the time runs out; hand-offs
// that chain two chats through a file ending with a marker; and the
// knowledge-base reminder that asks a chat tied to a knowledge base, after
// every 20th prompt, to propose what is worth keeping.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

inline constexpr const char* kHandoffMarker = "|##DONE##|";
// The watched file is read at most this far (it is the agent's output, not ours).
inline constexpr size_t kHandoffReadMax = 8u << 20;
// The knowledge-base reminder's threshold of counted prompts.
inline constexpr int kKBThreshold = 20;

// "task-" and 16 lower-case hex digits from the secure random source.
std::string newAgentTaskID();
// "share-" and 12 lower-case hex digits, ".md".
std::string newShareFileName();
std::string buildKBSummarizePrompt(const std::string& space, const std::string& mainPath, int64_t mainID,
                                   int threshold);
// Every occurrence of from replaced by to.
std::string thayHet(std::string s, const std::string& from, const std::string& to);
// Whether the first kHandoffReadMax bytes of the file at path (not followed
// when it is a link) hold the marker; false when it cannot be read.
bool fileHasHandoffMarker(const std::string& path);

struct KBConvMain {
  bool found = false;
  std::string space;
  int64_t mainNodeID = 0;
};

struct AgentTasksSeams {
  ConvInjector* inject = nullptr;
  TargetKeyInjector* targets = nullptr;
  AgentChatLink* chat = &AgentChatLink::none();
};

class AgentTasks final : public AgentTaskCompletion {
 public:
  // clock: the watchers' steps and the forgetting of final states.
  AgentTasks(Services& s, AgentTasksSeams seams, safego::Clock& clock = safego::SystemClock());
  ~AgentTasks() override;
  AgentTasks(const AgentTasks&) = delete;
  AgentTasks& operator=(const AgentTasks&) = delete;
  // Ends every watcher and timer; joins them.
  void stop();

  void handleAgentTaskWatch(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentTaskDone(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentTaskHandoff(httpd::ResponseWriter& w, httpd::Request& r);
  void handleAgentTaskHandoffStatus(httpd::ResponseWriter& w, httpd::Request& r);

  // The task id, or "" when the instruction could not be typed.
  std::string agentTaskWatchCb(int64_t conv, const std::string& instruction, const std::string& pingText,
                               std::chrono::seconds timeout, std::chrono::seconds pingInterval,
                               std::function<void()> onDone);
  bool agentTaskMarkDone(const std::string& id);
  int agentTaskMarkDoneByConv(int64_t conv) override;
  // The conversation a watched task belongs to (nullopt when not watched).
  std::optional<int64_t> agentTaskConv(const std::string& id);
  size_t agentTasksWatched();

  void setHandoffState(const std::string& id, const std::string& state);
  // The stored state, "done" when none.
  std::string handoffState(const std::string& id);
  // The conversation's base folder: its session folder, its project's
  // folder, else the temporary folder.
  std::string convBaseDir(int64_t conv);
  std::string convShareDir(int64_t conv) { return convBaseDir(conv) + "/.juv-share"; }

  // The hand-off watcher (the route runs it in the background).
  void handoffWatchFile(std::stop_token st, std::string id, int64_t sourceConv, std::string path, std::string targetKey,
                        std::chrono::seconds timeout, std::string targetInstruction, std::string pingText,
                        std::chrono::seconds pingInterval);

  // The knowledge-base reminder: one prompt sent to the agent of conv.
  void kbOnPrompt(int64_t conv);
  bool kbIsBusy(int64_t conv);
  int kbCount(int64_t conv);

 private:
  struct Task {
    std::string id;
    int64_t conv = 0;
    std::mutex mu;
    std::condition_variable_any cv;
    bool fired = false;  // under mu; set at most once
    std::function<void()> onDone;
  };
  void fire(Task& t);
  void watchTask(std::stop_token st, std::shared_ptr<Task> t, std::string pingText, std::chrono::seconds timeout,
                 std::chrono::seconds pingInterval);
  void kbFireSummary(int64_t conv, KBConvMain main, int threshold);
  std::optional<KBConvMain> cloudKBConvMain(int64_t conv);
  std::string cloudKBNodeName(int64_t node);

  Services& s_;
  AgentTasksSeams seams_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Task>> tasks_;
  std::map<std::string, std::string> handoffs_;
  // Counting is serialised per host: a count is never lost and one reminder starts.
  std::mutex kbMu_;
  std::map<int64_t, int> kbCounts_;
  std::map<int64_t, bool> kbBusy_;
  // Last, so it is joined before the state above goes.
  safego::TaskGroup group_;
};

}  // namespace juv::server
