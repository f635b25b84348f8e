// Services of neighbouring features that the prompt path (prompt box,
// long prompts, affixes) calls. Each is installed by the feature that owns
// it; an unset one means that feature is not in this build, and the prompt
// path goes on without it.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "internal/auth/loi.h"

namespace juv::server {

class Server;

struct PromptLinks {
  // The prompt-history save (project id, conversation id, agent id, text,
  // voice listen mode, source JSON) → id; unset: the built-in cloud save.
  std::function<auth::KetQua<int64_t>(int64_t, int64_t, const std::string&, const std::string&,
                                      const std::string&, const std::string&)>
      savePromptHistoryPJVoice;
  // Stores the typed text in the history without sending it.
  std::function<void(int64_t conv, const std::string& text)> logPromptOnly;
  // Answer capture of a stored prompt.
  std::function<void(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q)> qaNhoPrompt;
  // The folder the conversation's agent was last started in ("" when none).
  std::function<std::string(int64_t conv)> convSpawnCwd;
  // The agent's session id once it is known after a prompt.
  std::function<void(const std::string& key, std::function<void(const std::string& sid, const std::string& cwd)>)>
      tryResolveAfterPrompt;
  std::function<void(int64_t conv, const std::string& sid, const std::string& cwd, const std::string& label)>
      setConvSession;
  // Memory: switched off for the owner; turn counter; owed-work question; prompt counter.
  std::function<bool()> zidoriDangTat;
  std::function<void(int64_t conv)> zidoriKiemDay;
  std::function<std::string(int64_t conv)> zidoriNoLay;
  std::function<void(int64_t conv)> zidoriOnPrompt;
  std::function<void(int64_t conv)> kbOnPrompt;
  // Quick notes: the reply text of a save.
  std::function<std::string(int64_t conv, const std::string& body)> saveQuickNote;
  // Add-on hook delivery.
  std::function<void(const std::string& event, const std::string& dataJSON)> emitHook;
};

// The process-wide links; set at start-up before concurrent use.
PromptLinks& promptLinks();

// The prompt-history saves of the prompt path.
auth::KetQua<int64_t> luuLichSuPromptPJ(Server& s, int64_t projectID, int64_t convID,
                                               const std::string& agentID, const std::string& text,
                                               const std::string& voice, const std::string& sourceJSON);
// The same with the project read from the conversation (0 when it cannot be).
auth::KetQua<int64_t> luuLichSuPromptVoice(Server& s, int64_t convID, const std::string& agentID,
                                             const std::string& text, const std::string& voice);
void qaNhoPrompt(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q);

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
std::string gioLuuPrompt();

}  // namespace juv::server
