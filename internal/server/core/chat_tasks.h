// What the chat relay uses of the chat tasks (the task record, the watch of
// one task and its timing, and the registry that makes the chat that waits
// hear the outcome once; offered by the tasks feature) and of the rest of
// the host.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/base/result.h"

namespace juv::server {

// One task as the cloud keeps it.
struct ChatTask {
  int64_t id = 0;
  int64_t fromConv = 0;  // the chat that handed the work and waits
  int64_t toConv = 0;    // the chat that does it
  std::string toToken;
  std::string title;
  std::string detail;
  std::string status;  // "" when created; "done" or "failed" once finished
  std::string result;
  int64_t createdAt = 0;
  int64_t updatedAt = 0;
};
// One progress entry; later entries have larger ids.
struct ChatTaskLog {
  int64_t id = 0;
  int64_t taskID = 0;
  int64_t fromConv = 0;
  std::string message;
  int64_t createdAt = 0;
};
// A working chat's watch timing.
struct TaskTiming {
  std::chrono::seconds pollInterval{1};
  std::chrono::seconds nudgeAfter{180};
  std::chrono::seconds maxWait{1800};
};

// What a watch ended with: the result (done), the progress lines, and the
// error (failed, timed out, or the waiter's own end).
struct TaskWaitResult {
  std::string result;
  std::string progress;
  std::optional<std::string> error;
  bool timedOut = false;
};

struct TaskPending {
  bool found = false;
  std::string status, text;
};

class ChatTaskBook {
 public:
  virtual ~ChatTaskBook() = default;
  // Creates the task in the cloud (an empty title: the detail's first words).
  virtual Result<ChatTask> createChatTask(ChatTask t) = 0;
  virtual Status setChatTaskStatus(int64_t id, const std::string& status, const std::string& result) = 0;
  // The reporting instructions appended to the handed-over prompt.
  virtual std::string taskPTYSuffix(const std::string& exe, int64_t id) = 0;
  virtual void broadcastTaskChanged(int64_t id) = 0;
  virtual void taskWatchRegister(int64_t id, int64_t sender, int64_t target) = 0;
  virtual TaskWaitResult waitTaskDone(std::stop_token st, int64_t id, int64_t target, const TaskTiming& timing,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  virtual TaskPending taskWatchExitTimeout(int64_t id) = 0;
  virtual bool taskWatchClaimOnTime(int64_t id) = 0;
  virtual void deliverLateTaskReply(int64_t id, int64_t sender, int64_t target, const std::string& status,
                                    const std::string& text) = 0;
  virtual Status taskInjectCall(int64_t conv, const std::string& text, const std::string& groupID,
                                const std::string& reason) = 0;
  // The waiter of a chat-to-chat task: registers it when an answer is
  // wanted, waits, follows the registry's protocol and types the outcome
  // into the chat that handed the work over.
  virtual void watchChatTask(std::stop_token st, const TaskTiming& timing, bool replyWanted, const ChatTask& task) = 0;
};

// What the chat relay needs of the rest of the host: typing into a session
// that runs, as it is, and the folder a chat's agent was last started in.
class ChatRelayParts {
 public:
  virtual ~ChatRelayParts() = default;
  virtual Status sendPromptPTY(int64_t conv, const std::string& key, const std::string& text) = 0;
  virtual std::string convSpawnCwd(int64_t conv) = 0;
};

}  // namespace juv::server
