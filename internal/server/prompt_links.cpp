#include "internal/server/prompt_links.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/server.h"

namespace juv::server {

PromptLinks& promptLinks() {
  static PromptLinks l;
  return l;
}

std::string gioLuuPrompt() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

namespace {

// The cloud save of a prompt-history record: {id} back.
auth::KetQua<int64_t> luuCloud(Server& s, int64_t pj, int64_t conv, const std::string& agent, const std::string& text,
                               const std::string& voice, const std::string& source) {
  nlohmann::ordered_json body{{"project_id", pj}, {"conversation_id", conv}, {"agent_id", agent},
                              {"prompt", text},   {"at", gioLuuPrompt()}};
  if (!source.empty()) {
    auto src = nlohmann::ordered_json::parse(source, nullptr, false);
    if (!src.is_discarded()) body["source"] = src;
  }
  if (voice == "updates" || voice == "final") body["voice_chat"] = {{"v", 1}, {"listen", voice}};
  auto r = s.cloud.call("POST", "/api/app/prompts", body);
  if (!r.ok()) return r.error();
  auto j = nlohmann::json::parse(*r, nullptr, false);
  if (j.is_object())
    if (auto it = j.find("id"); it != j.end() && it->is_number_integer()) return it->get<int64_t>();
  return int64_t{0};
}

}  // namespace

auth::KetQua<int64_t> luuLichSuPromptPJ(Server& s, int64_t projectID, int64_t convID,
                                               const std::string& agentID, const std::string& text,
                                               const std::string& voice, const std::string& sourceJSON) {
  if (const auto& f = promptLinks().savePromptHistoryPJVoice)
    return f(projectID, convID, agentID, text, voice, sourceJSON);
  std::string t = TrimSpace(text);
  if (t.empty() || convID == 0) return int64_t{0};
  return luuCloud(s, projectID, convID, agentID, t, voice, sourceJSON);
}

auth::KetQua<int64_t> luuLichSuPromptVoice(Server& s, int64_t convID, const std::string& agentID,
                                             const std::string& text, const std::string& voice) {
  int64_t pj = 0;
  if (s.core)
    if (auto c = s.core->GetConversation(convID); c.ok()) pj = c->ProjectID;
  return luuLichSuPromptPJ(s, pj, convID, agentID, text, voice, "");
}

void qaNhoPrompt(int64_t conv, int64_t hid, const std::string& agentID, const std::string& q) {
  if (conv <= 0 || hid <= 0) return;
  if (const auto& f = promptLinks().qaNhoPrompt) f(conv, hid, agentID, q);
}

}  // namespace juv::server
