// Typing a prompt into a chat: a stopped agent is started and left to settle
// first, a long prompt is moved to a file, a group chat's traffic is audited
// in the cloud log, and a chat of another machine is reached through the
// cloud.
#pragma once
#include <cstdint>
#include <string>

#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/server/core/seams.h"

namespace juv::server {

class Services;

struct InjectSeams {
  ConvStarter* starter = nullptr;
  PromptRewrites* rewrites = nullptr;
  AgentChatLink* chat = &AgentChatLink::none();
  TeamRights* teams = &TeamRights::none();
  PersonaPrompts* persona = nullptr;
};

class Inject final : public ConvInjector, public TargetKeyInjector {
 public:
  Inject(Services& s, InjectSeams seams);

  void handleConvInject(httpd::ResponseWriter& w, httpd::Request& r);

  // With the conversation's after-text, no audit entry.
  Status injectConvPromptOnly(int64_t conv, const std::string& prompt);
  // Audited under the group (found when empty) with reason ("inject" when empty).
  Status injectConvPrompt(int64_t conv, const std::string& prompt, const std::string& groupID,
                          const std::string& reason) override;
  // A key of another machine (or a special one) goes to the cloud.
  Status injectTargetKeyPrompt(const std::string& key, const std::string& prompt, const std::string& groupID,
                               const std::string& reason) override;
  // Types into a session that already runs.
  Status sendPromptPTY(int64_t conv, const std::string& key, const std::string& text);
  void logInjectAudit(int64_t conv, const std::string& prompt, const std::string& groupID, const std::string& reason);
  void logNudgeEntry(int64_t conv, const std::string& groupID, const std::string& prompt);

 private:
  Status inject(int64_t conv, const std::string& prompt, const std::string& groupID, const std::string& reason,
                const std::string& marker);

  Services& s_;
  InjectSeams seams_;
  NoConvStarter noStarter_;
  NoPromptRewrites noRewrites_;
  PersonaPrompts noPersona_;
};

}  // namespace juv::server
