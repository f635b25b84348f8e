#include "internal/server/features/inject/inject.h"

#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {
const char* const kPromptRong = "prompt rỗng";
}

Inject::Inject(Services& s, InjectSeams seams) : s_(s), seams_(seams) {
  if (!seams_.starter) seams_.starter = &noStarter_;
  if (!seams_.rewrites) seams_.rewrites = &noRewrites_;
  if (!seams_.persona) seams_.persona = &noPersona_;
}

Status Inject::sendPromptPTY(int64_t conv, const std::string& key, const std::string& text) {
  std::string agent;
  if (s_.core) {
    if (auto c = s_.core->GetConversation(conv); c.ok()) agent = c->AgentID;
  }
  std::string typed = text;
  if (auto r = seams_.persona->keppoLongPromptInject(conv, agent, text)) {
    typed = *r;
  } else if (auto f = seams_.rewrites->longPromptToFile(conv, agent, text)) {
    typed = *f;
  }
  if (agent == "commandcode" || agent == "opencode") seams_.persona->ccGhiTinCuoi(conv, typed);
  if (!s_.agentParts.spawn) return agentspawn::ErrNotRunning;
  return s_.agentParts.spawn->SendPromptAgent(key, agent, typed);
}

Status Inject::injectConvPromptOnly(int64_t conv, const std::string& prompt) {
  std::string p = TrimSpace(prompt);
  if (p.empty()) return Err(kPromptRong);
  if (std::string after = seams_.rewrites->afterText(conv, p); !TrimSpace(after).empty()) p += "\n" + after;
  if (Status st = seams_.starter->ensureConvPTYStarted(conv); !st.ok()) return st;
  return sendPromptPTY(conv, std::to_string(conv), p);
}

Status Inject::inject(int64_t conv, const std::string& prompt, const std::string& groupID, const std::string& reason,
                      const std::string& marker) {
  const std::string p = TrimSpace(prompt);
  if (p.empty()) return Err(kPromptRong);
  if (Status st = seams_.starter->ensureConvPTYStarted(conv); !st.ok()) return st;
  const std::string key = std::to_string(conv);
  if (!TrimSpace(marker).empty()) (void)seams_.starter->waitScreenMarker(key, marker);
  Status sent = sendPromptPTY(conv, key, p);
  logInjectAudit(conv, p, groupID, reason);
  return sent;
}

Status Inject::injectConvPrompt(int64_t conv, const std::string& prompt, const std::string& groupID,
                                const std::string& reason) {
  return inject(conv, prompt, groupID, reason, "");
}

Status Inject::injectTargetKeyPrompt(const std::string& key, const std::string& prompt, const std::string& groupID,
                                     const std::string& reason) {
  auto conv = seams_.chat->localConvOfKey(key);
  if (!conv) return seams_.chat->deliverRemoteTargetKeyPrompt(key, prompt);
  return injectConvPrompt(*conv, prompt, groupID, reason);
}

void Inject::logInjectAudit(int64_t conv, const std::string& prompt, const std::string& groupID,
                            const std::string& reason) {
  std::string status = TrimSpace(reason);
  if (status.empty()) status = "inject";
  seams_.chat->logAudit(conv, prompt, groupID, "inject", status);
}

void Inject::logNudgeEntry(int64_t conv, const std::string& groupID, const std::string& prompt) {
  seams_.chat->logAudit(conv, prompt, groupID, "nudge", "nudge");
}

void Inject::handleConvInject(httpd::ResponseWriter& w, httpd::Request& r) {
  auto id = pathID(r);
  if (!id || *id <= 0) return writeError(w, 400, "id conversation không hợp lệ");
  std::string text, waitFor;
  if (auto body = docThanJSON(r)) {
    if (auto it = body->find("text"); it != body->end() && it->is_string()) text = it->get<std::string>();
    if (auto it = body->find("wait_for"); it != body->end() && it->is_string()) waitFor = it->get<std::string>();
  }
  if (TrimSpace(text).empty()) return writeError(w, 400, "thiếu text");
  if (!chanQuyenDoi(s_, *seams_.teams, w, r, *id, hdTiem)) return;
  if (Status st = inject(*id, text, "", "", waitFor); !st.ok())
    return writeError(w, 500, "tiêm prompt lỗi: " + st.error().msg);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace juv::server
