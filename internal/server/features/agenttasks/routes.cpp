// The agent-task routes: watch, done, hand-off and its status.
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/agenttasks/agenttasks.h"

namespace juv::server {

namespace fs = std::filesystem;

namespace {

// Instructions are prompts: large ones are moved to files further on.
constexpr size_t kAgentTaskBodyMax = 8u << 20;

void ngoaiMay(httpd::ResponseWriter& w) { writeError(w, 403, "chỉ nhận từ localhost/tunnel"); }
void jsonHong(httpd::ResponseWriter& w) { writeError(w, 400, "json không hợp lệ"); }

std::string chuoi(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
int64_t so(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

// The chat a caller with a conversation key speaks for; nullopt for the
// owner's UI. The route's needs have proven one of the two already.
std::optional<int64_t> convCuaAgent(const Services& s, const httpd::Request& r) {
  if (s.laChuMayGoi(r, nullptr)) return std::nullopt;
  return convCuaNguoiGoi(s, r).value_or(0);
}

bool nam_trong(const fs::path& p, const fs::path& base) {
  auto pi = p.begin(), bi = base.begin();
  for (; bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace

void AgentTasks::handleAgentTaskWatch(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!clientIsLoopback(r)) return ngoaiMay(w);
  auto body = docThanJSON(r, kAgentTaskBodyMax);
  if (!body) return jsonHong(w);
  const int64_t conv = so(*body, "conv_id");
  const std::string instruction = chuoi(*body, "instruction");
  if (conv <= 0 || instruction.empty()) return writeError(w, 400, "thiếu conv_id hoặc instruction");
  // An agent gives its own chat work; other chats are the owner's to task.
  if (auto caller = convCuaAgent(s_, r); caller && *caller != conv) return tuChoiNguonLa(w);
  std::string id =
      agentTaskWatchCb(conv, instruction, chuoi(*body, "ping_text"), std::chrono::seconds(so(*body, "timeout_sec")),
                       std::chrono::seconds(so(*body, "ping_interval_sec")), nullptr);
  if (id.empty()) return writeError(w, 502, "không tiêm được vào conv");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"task_id", id}});
}

void AgentTasks::handleAgentTaskDone(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!clientIsLoopback(r)) return ngoaiMay(w);
  auto body = docThanJSON(r, kAgentTaskBodyMax);
  if (!body) return jsonHong(w);
  const std::string id = chuoi(*body, "task_id");
  bool ok = false;
  // An agent reports only its own chat's tasks; another's reads as unknown.
  auto caller = convCuaAgent(s_, r);
  if (!caller || agentTaskConv(id) == *caller) ok = agentTaskMarkDone(id);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", ok}});
}

void AgentTasks::handleAgentTaskHandoff(httpd::ResponseWriter& w, httpd::Request& r) {
  auto body = docThanJSON(r, kAgentTaskBodyMax);
  if (!body) return jsonHong(w);
  const int64_t source = so(*body, "source_conv_id");
  std::string srcInstr = chuoi(*body, "source_instruction");
  const std::string targetKey = chuoi(*body, "target_key");
  std::string targetInstr = chuoi(*body, "target_instruction");
  if (source <= 0 || srcInstr.empty() || targetKey.empty() || targetInstr.empty())
    return writeError(w, 400, "thiếu source_conv_id/source_instruction/target_key/target_instruction");
  if (auto caller = convCuaAgent(s_, r); caller && *caller != source) return tuChoiNguonLa(w);

  const std::string base = convBaseDir(source);
  const std::string share = base + "/.juv-share";
  std::error_code ec;
  std::string path = TrimSpace(chuoi(*body, "file_path"));
  bool trongShare = false;
  if (!path.empty()) {
    // The file is deleted now and read later: only inside the source chat's
    // own folder, links resolved.
    fs::path p(path);
    if (p.is_relative()) p = fs::path(base) / p;
    fs::path rp = fs::weakly_canonical(p, ec);
    fs::path rb = fs::weakly_canonical(base, ec);
    if (ec || rp.empty() || rb.empty() || rp == rb || !nam_trong(rp, rb))
      return writeError(w, 400, "file_path phải nằm trong thư mục của cuộc chat nguồn");
    path = rp.string();
    fs::path rs = fs::weakly_canonical(share, ec);
    trongShare = !ec && nam_trong(rp, rs) && rp != rs;
  } else {
    fs::create_directories(share, ec);
    ::chmod(share.c_str(), 0755);
    path = share + "/" + newShareFileName();
    trongShare = true;
  }
  if (trongShare) {
    struct stat sb {};
    // A folder of that name is not the agent's file to replace.
    if (::lstat(path.c_str(), &sb) == 0 && !S_ISDIR(sb.st_mode)) ::unlink(path.c_str());
  }
  srcInstr = thayHet(srcInstr, "{{FILE}}", path);
  targetInstr = thayHet(targetInstr, "{{FILE}}", path);
  Status st = seams_.inject ? seams_.inject->injectConvPrompt(source, srcInstr, "", "agent_task_handoff_src")
                            : Status(Err("chưa có tiêm prompt"));
  if (!st.ok()) return writeError(w, 502, "không tiêm được vào conv nguồn");
  const std::string id = newAgentTaskID();
  setHandoffState(id, "watching");
  group_.Go("handoff/" + path,
            [this, id, source, path, targetKey, targetInstr, timeout = so(*body, "timeout_sec"),
             ping = chuoi(*body, "ping_text"), interval = so(*body, "ping_interval_sec")](std::stop_token tok) {
              handoffWatchFile(tok, id, source, path, targetKey, std::chrono::seconds(timeout), targetInstr, ping,
                               std::chrono::seconds(interval));
            });
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"file_path", path}, {"handoff_id", id}});
}

void AgentTasks::handleAgentTaskHandoffStatus(httpd::ResponseWriter& w, httpd::Request& r) {
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"state", handoffState(TrimSpace(r.Query("id")))}});
}

}  // namespace juv::server
