// Services of neighbouring features that the prompt path (prompt box,
// long prompts, affixes) calls. Each is installed by the feature that owns
// it; an unset one means that feature is not in this build, and the prompt
// path goes on without it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace juv::server {

class Server;

struct PromptLinks {
  // Stores the typed text in the history without sending it (unset: the
  // built-in background save).
  std::function<void(int64_t conv, const std::string& text)> logPromptOnly;
  // Answer capture of a stored prompt.
  std::function<void(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q)> qaNhoPrompt;
  // Memory: switched off for the owner; turn counter; owed-work question; prompt counter.
  std::function<bool()> zidoriDangTat;
  std::function<void(int64_t conv)> zidoriKiemDay;
  std::function<std::string(int64_t conv)> zidoriNoLay;
  std::function<void(int64_t conv)> zidoriOnPrompt;
  std::function<void(int64_t conv)> kbOnPrompt;
  // Quick notes: the reply text of a save.
  std::function<std::string(int64_t conv, const std::string& body)> saveQuickNote;
  // Add-on hook delivery (event, data JSON).
  std::function<void(const std::string& event, const std::string& dataJSON)> emitHook;
};

// The process-wide links; set at start-up before concurrent use.
PromptLinks& promptLinks();

void qaNhoPrompt(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q);

// Joins the prompt features to the server: the conversation start's rule
// blocks. Called once by the server's construction.
void dungPromptParts(Server& s);

}  // namespace juv::server
