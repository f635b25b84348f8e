// Which prompt routine a session's agent gets. Cursor's agent and Pi have
// their own steering routines; until those land they take the common way.
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/text.h"

namespace juv::agentspawn {

Status Manager::sendPromptCursor(const std::string& key, const std::string& text) { return sendPromptChung(key, text); }

Status Manager::sendPromptPi(const std::string& key, const std::string& text) { return sendPromptChung(key, text); }

bool Manager::laPiPhien(const std::string& key) {
  std::shared_ptr<Session> s = phien(key);
  if (!s) return false;
  return Recipes()->LaPiPhien(s->agentID, s->laPi);
}

}  // namespace juv::agentspawn
