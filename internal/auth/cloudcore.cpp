#include "internal/auth/cloudcore.h"

#include <fmt/format.h>

#include <cctype>
#include <mutex>

#include "internal/auth/token.h"
#include "internal/base/jsonfield.h"
#include "internal/base/text.h"

namespace juv::auth {

namespace {

std::mutex coreHookMu;
std::function<void(const std::string&)> khiTokenBiTuChoi;
std::function<std::string(const std::string&, int64_t)> projectDir;

nlohmann::json parseObject(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

CloudAnswer canDangNhap() {
  CloudAnswer a;
  a.err = Loi{Kind::NoToken, "cần đăng nhập"};
  return a;
}

std::optional<std::string> encode(const std::optional<nlohmann::ordered_json>& body) {
  if (!body) return std::nullopt;
  return body->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

TrangThai statusOf(const KetQua<std::string>& r) {
  if (!r.ok()) return r.error();
  return OkTT();
}

// No answer: no body, status 0. A 401 is reported for the login check.
CloudAnswer sauTraLoi(CloudAnswer a, const std::string& method, const std::string& rel) {
  if (!a.ok()) {
    a.status = 0;
    a.body.clear();
    return a;
  }
  if (a.status == 401) {
    std::function<void(const std::string&)> f;
    {
      std::lock_guard<std::mutex> l(coreHookMu);
      f = khiTokenBiTuChoi;
    }
    if (f) f(method + " " + rel);
  }
  return a;
}

std::string idPath(const char* base, int64_t id) { return fmt::format("{}{}", base, id); }

}  // namespace

void SetKhiTokenBiTuChoi(std::function<void(const std::string&)> f) {
  std::lock_guard<std::mutex> l(coreHookMu);
  khiTokenBiTuChoi = std::move(f);
}

void SetProjectDir(std::function<std::string(const std::string&, int64_t)> f) {
  std::lock_guard<std::mutex> l(coreHookMu);
  projectDir = std::move(f);
}

Project projectTuCloud(const nlohmann::json& j) {
  Project p;
  if (!j.is_object()) return p;
  p.ID = intOf(j, "id");
  p.Name = textOf(j, "name");
  p.Cwd = TrimSpace(textOf(j, "cwd"));
  if (p.Cwd.empty()) {
    std::function<std::string(const std::string&, int64_t)> f;
    {
      std::lock_guard<std::mutex> l(coreHookMu);
      f = projectDir;
    }
    if (f) p.Cwd = f(p.Name, p.ID);
  }
  p.Created = std::to_string(intOf(j, "created"));
  return p;
}

Conversation conversationTuCloud(const nlohmann::json& j) {
  Conversation c;
  if (!j.is_object()) {
    c.Created = "0";
    return c;
  }
  c.ID = intOf(j, "id");
  c.ProjectID = intOf(j, "project_id");
  c.AgentID = textOf(j, "agent_id");
  c.Title = textOf(j, "title");
  c.SessionID = textOf(j, "session_id");
  c.SessionCwd = textOf(j, "session_cwd");
  c.Created = std::to_string(intOf(j, "created"));
  c.LastPromptAt = intOf(j, "last_prompt_at");
  c.Position = intOf(j, "position");
  c.ModelTier = textOf(j, "model_tier");
  return c;
}

nlohmann::ordered_json projectJSON(const Project& p) {
  nlohmann::ordered_json j{{"id", p.ID}, {"name", p.Name}, {"cwd", p.Cwd}, {"created", p.Created}};
  if (p.ConvCount) j["conv_count"] = p.ConvCount;
  if (p.StartedCount) j["started_count"] = p.StartedCount;
  return j;
}

nlohmann::ordered_json conversationJSON(const Conversation& c) {
  nlohmann::ordered_json j{{"id", c.ID},          {"project_id", c.ProjectID}, {"agent_id", c.AgentID},
                           {"title", c.Title},    {"session_id", c.SessionID}, {"session_cwd", c.SessionCwd},
                           {"created", c.Created}};
  if (c.LastPromptAt) j["last_prompt_at"] = c.LastPromptAt;
  if (c.Position) j["position"] = c.Position;
  if (!c.LastPrompt.empty()) j["last_prompt"] = c.LastPrompt;
  if (c.RemoteInject) j["remote_inject"] = true;
  if (c.GhepNoi) j["ghep_noi"] = c.GhepNoi;
  if (c.GhepHetHan) j["ghep_het_han"] = c.GhepHetHan;
  if (c.TimerEnabled) j["timer_enabled"] = true;
  if (c.IsGroup) j["is_group"] = true;
  if (!c.GroupID.empty()) j["group_id"] = c.GroupID;
  if (!c.GroupRole.empty()) j["group_role"] = c.GroupRole;
  if (!c.CanhBaoSafe.empty()) j["canh_bao_safe"] = c.CanhBaoSafe;
  if (!c.ThongBaoScript.empty()) j["thong_bao_script"] = c.ThongBaoScript;
  if (!c.ModelTier.empty()) j["model_tier"] = c.ModelTier;
  return j;
}

CloudAnswer CloudCore::callRawBytesDev(const std::string& method, const std::string& rel,
                                       const std::string& contentType, const std::string& targetDevice,
                                       const std::optional<std::string>& body) {
  auto t = LoadToken();
  if (!t.ok()) return canDangNhap();
  CloudAnswer a;
  if (ToLower(contentType).rfind("multipart/", 0) == 0) {
    a = appAPIClientCT(Client::Http, method, rel, t->AccessToken, DeviceID(), contentType, body);
  } else {
    a = appAPIWithDevice(method, rel, t->AccessToken, targetDevice.empty() ? DeviceID() : targetDevice, body);
  }
  return sauTraLoi(std::move(a), method, rel);
}

CloudAnswer CloudCore::callRawBytesH(const std::string& method, const std::string& rel, const ExtraHeaders& hdr,
                                     const std::optional<std::string>& body) {
  auto t = LoadToken();
  if (!t.ok()) return canDangNhap();
  CloudAnswer a = AppAPIHeader(method, rel, t->AccessToken, hdr, body);
  return sauTraLoi(std::move(a), method, rel);
}

CloudAnswer CloudCore::callRawBytes(const std::string& method, const std::string& rel,
                                    const std::optional<std::string>& body) {
  return callRawBytesDev(method, rel, "", "", body);
}

CloudAnswer CloudCore::callRaw(const std::string& method, const std::string& rel,
                               const std::optional<nlohmann::ordered_json>& body) {
  return callRawBytesDev(method, rel, "", "", encode(body));
}

KetQua<std::string> CloudCore::call(const std::string& method, const std::string& rel,
                                    const std::optional<nlohmann::ordered_json>& body) {
  CloudAnswer a = callRaw(method, rel, body);
  if (!a.ok()) return *a.err;
  if (a.status == 404) return ErrNotFound();
  if (a.status >= 200 && a.status <= 299) return std::move(a.body);
  std::string msg = textOf(parseObject(a.body), "error");
  if (msg.empty()) msg = fmt::format("cloud HTTP {}", a.status);
  return LoiKhac(msg);
}

KetQua<std::vector<Project>> CloudCore::ListProjects() {
  auto r = call("GET", "/api/app/projects", std::nullopt);
  if (!r.ok()) return r.error();
  std::vector<Project> out;
  auto j = parseObject(*r);
  if (auto it = j.find("projects"); it != j.end() && it->is_array())
    for (const auto& e : *it) out.push_back(projectTuCloud(e));
  return out;
}

KetQua<Project> CloudCore::CreateProject(const std::string& name, const std::string& cwd) {
  auto r = call("POST", "/api/app/projects", nlohmann::ordered_json{{"name", name}, {"cwd", cwd}});
  if (!r.ok()) return r.error();
  return projectTuCloud(parseObject(*r));
}

TrangThai CloudCore::UpdateProject(int64_t id, const std::string& name, const std::string& cwd) {
  return statusOf(call("PUT", idPath("/api/app/projects/", id), nlohmann::ordered_json{{"name", name}, {"cwd", cwd}}));
}

KetQua<Project> CloudCore::GetProject(int64_t id) {
  auto r = call("GET", idPath("/api/app/projects/", id), std::nullopt);
  if (!r.ok()) return r.error();
  return projectTuCloud(parseObject(*r));
}

TrangThai CloudCore::DeleteProject(int64_t id) {
  return statusOf(call("DELETE", idPath("/api/app/projects/", id), std::nullopt));
}

KetQua<std::vector<Conversation>> CloudCore::ListConversations(int64_t projectID) {
  auto r = call("GET", idPath("/api/app/conversations?project=", projectID), std::nullopt);
  if (!r.ok()) return r.error();
  std::vector<Conversation> out;
  auto j = parseObject(*r);
  if (auto it = j.find("conversations"); it != j.end() && it->is_array())
    for (const auto& e : *it) out.push_back(conversationTuCloud(e));
  return out;
}

KetQua<Conversation> CloudCore::CreateConversation(int64_t projectID, const std::string& agentID,
                                                   const std::string& title) {
  auto r = call("POST", "/api/app/conversations",
                nlohmann::ordered_json{{"project_id", projectID}, {"agent_id", agentID}, {"title", title}});
  if (!r.ok()) return r.error();
  return conversationTuCloud(parseObject(*r));
}

KetQua<Conversation> CloudCore::GetConversation(int64_t id) {
  auto r = call("GET", idPath("/api/app/conversations/", id), std::nullopt);
  if (!r.ok()) return r.error();
  return conversationTuCloud(parseObject(*r));
}

TrangThai CloudCore::RenameConversation(int64_t id, const std::string& title) {
  return statusOf(call("PUT", idPath("/api/app/conversations/", id), nlohmann::ordered_json{{"title", title}}));
}

TrangThai CloudCore::ReorderConversations(const std::vector<int64_t>& ids) {
  nlohmann::ordered_json body{{"ids", nullptr}};
  if (!ids.empty()) body["ids"] = ids;
  return statusOf(call("PUT", "/api/app/conversations/reorder", body));
}

TrangThai CloudCore::SetSessionID(int64_t id, const std::string& sessionID) {
  return statusOf(
      call("PUT", idPath("/api/app/conversations/", id), nlohmann::ordered_json{{"session_id", sessionID}}));
}

TrangThai CloudCore::SetSessionCwd(int64_t id, const std::string& cwd) {
  return statusOf(call("PUT", idPath("/api/app/conversations/", id), nlohmann::ordered_json{{"session_cwd", cwd}}));
}

TrangThai CloudCore::SetModelTier(int64_t id, const std::string& tier) {
  return statusOf(call("PUT", idPath("/api/app/conversations/", id), nlohmann::ordered_json{{"model_tier", tier}}));
}

TrangThai CloudCore::DeleteConversation(int64_t id) {
  return statusOf(call("DELETE", idPath("/api/app/conversations/", id), std::nullopt));
}

}  // namespace juv::auth
