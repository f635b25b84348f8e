#include "internal/server/prompt_links.h"

#include "internal/server/convs.h"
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

void dungPromptParts(Server& s) {
  auth::CoreStore* core = s.core.get();
  auto& h = convHooks();
  h.luatNenTheoConv = [core](const std::string& folder, const std::string& agentID, int64_t conv) {
    luatNenTheoConv(core, conv, folder, agentID);
  };
  h.nhacToolDamBao = [](const std::string& folder, const std::string& agentID, int64_t) {
    nhacToolDamBao(folder, agentID);
  };
}

}  // namespace juv::server
