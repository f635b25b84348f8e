#include "internal/server/prompt_links.h"

#include "internal/server/rule_blocks.h"
#include "internal/server/server.h"

namespace juv::server {

PromptLinks& promptLinks() {
  static PromptLinks l;
  return l;
}

void qaNhoPrompt(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q) {
  if (conv <= 0 || hid <= 0) return;
  if (const auto& f = promptLinks().qaNhoPrompt) f(conv, hid, agentID, q);
}

// The rule blocks reach the conversations' starts through the assembly's
// adapter (features.cpp); nothing is left to wire here.
void dungPromptParts(Server&) {}

}  // namespace juv::server
