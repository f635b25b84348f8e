// The cloud's agent-chat and share-chat endpoints, with this machine's id.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/base/text.h"
#include "internal/server/features/agentchat/agentchat.h"

namespace juv::server {

namespace {

CloudReply goi(const std::string& method, const std::string& token, const std::string& path,
               const std::optional<std::string>& body) {
  auth::CloudAnswer a = auth::appAPIWithDevice(method, path, token, auth::DeviceID(), body);
  CloudReply r{a.body, a.status, std::nullopt};
  if (a.err) r.err = Err(a.err->msg);
  return r;
}

// The answer's "error" text, or "" when it has none.
std::string loiCuaThan(const std::string& body) {
  try {
    auto j = nlohmann::json::parse(body);
    if (auto it = j.find("error"); j.is_object() && it != j.end() && it->is_string()) return it->get<std::string>();
  } catch (const nlohmann::json::exception&) {
  }
  return "";
}

Status ketQua(const CloudReply& r, const char* what) {
  if (r.err) return *r.err;
  if (r.status >= 200 && r.status <= 299) return Status::Ok();
  std::string e = loiCuaThan(r.body);
  if (!TrimSpace(e).empty()) return Err(e);
  return Err(fmt::format("{} HTTP {}", what, r.status));
}

std::string str(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t num(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

}  // namespace

CloudReply agentChatCloudPost(const std::string& token, const std::string& path, const nlohmann::ordered_json& body) {
  return goi("POST", token, path, body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
}

CloudReply agentChatCloudGet(const std::string& token, const std::string& path) {
  return goi("GET", token, path, std::nullopt);
}

void cloudAppendLogEx(const std::string& token, const std::string& groupID, const std::string& sourceKey,
                      const std::string& targetKey, int64_t requireLeadAnswer, const std::string& direction,
                      const std::string& prompt, const std::string& result, const std::string& status,
                      const std::string& jobID) {
  nlohmann::ordered_json b{{"group_id", groupID},    {"source_key", sourceKey}, {"target_key", targetKey},
                           {"direction", direction}, {"prompt", prompt},        {"result", result},
                           {"status", status}};
  if (std::string j = TrimSpace(jobID); !j.empty()) b["job_id"] = j;
  if (requireLeadAnswer > 0) b["require_lead_answer"] = requireLeadAnswer;
  (void)agentChatCloudPost(token, "/api/app/agent-chat/log", b);
}

Result<std::vector<CloudChatLogEntry>> cloudListLog(const std::string& token, const std::string& groupID, int limit) {
  std::string path = fmt::format("/api/app/agent-chat/log?limit={}", limit);
  if (!groupID.empty()) path += "&group_id=" + auth::queryEscape(groupID);
  CloudReply r = agentChatCloudGet(token, path);
  if (r.err) return *r.err;
  if (r.status != 200) return Err(fmt::format("log HTTP {}", r.status));
  try {
    auto j = nlohmann::json::parse(r.body);
    std::vector<CloudChatLogEntry> out;
    for (const auto& e : j.at("entries")) {
      if (!e.is_object()) return Err("log: mục không phải đối tượng");
      out.push_back({num(e, "id"), str(e, "group_id"), str(e, "source_key"), str(e, "target_key"), str(e, "direction"),
                     str(e, "prompt"), str(e, "result"), str(e, "status"), str(e, "job_id"),
                     num(e, "require_lead_answer"), num(e, "created_at")});
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("log: ") + e.what());
  }
}

Status cloudRegisterGroup(const std::string& token, const std::string& groupID, const std::string& leadKey,
                          const std::string& password, const std::vector<std::string>& members) {
  nlohmann::ordered_json b{{"group_id", groupID}, {"members", members}, {"lead_key", leadKey}, {"password", password}};
  return ketQua(agentChatCloudPost(token, "/api/app/agent-chat/group-register", b), "group-register");
}

Status cloudSayInject(const std::string& token, const std::string& groupID, const std::string& from,
                      const std::string& to, const std::string& task, const std::string& password) {
  nlohmann::ordered_json b{{"group_id", groupID},
                           {"from", from},
                           {"to", to},
                           {"type", "task"},
                           {"short_report", agentChatTextSnippet(task, 80)},
                           {"full_report", task},
                           {"password", password}};
  return ketQua(agentChatCloudPost(token, "/api/app/agent-chat/say", b), "say inject");
}

Status cloudSetGroupDone(const std::string& token, const std::string& groupID, bool done) {
  nlohmann::ordered_json b{{"group_id", groupID}, {"done", done}};
  return ketQua(agentChatCloudPost(token, "/api/app/agent-chat/group-done", b), "group-done");
}

Status shareChatCloudCreateDelivery(const std::string& token, const std::string& targetKey, const std::string& prompt) {
  nlohmann::ordered_json b{{"target_key", targetKey}, {"prompt", prompt}};
  return ketQua(agentChatCloudPost(token, "/api/app/share-chat/deliveries", b), "share-chat deliveries");
}

}  // namespace juv::server
