// The task routes: agents report progress and finishes of the tasks handed to
// their chat; the UI and agents read a task and list a chat's tasks.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/tasks/tasks.h"

namespace juv::server {

namespace {

// A body with a text of kTaskTextMax, JSON escapes and the other members.
constexpr size_t kTaskBodyMax = 2 * kTaskTextMax + 4096;

void tuChoiNgoaiMay(httpd::ResponseWriter& w) {
  writeJSON(w, 403, nlohmann::ordered_json{{"ok", false}, {"error", "chỉ nhận từ localhost"}});
}

// A decimal number with blanks around it; 0 for anything else.
int64_t soThapPhanViec(const std::string& s) {
  auto n = soNguyen64(TrimSpace(s));
  return n ? *n : 0;
}

// The {id} segment; a segment that is not a number is task 0, which the
// cloud then refuses.
int64_t maViecCuaDuong(const httpd::Request& r) {
  auto id = pathID(r);
  return id ? *id : 0;
}

// The writer's chat: the body's "conv" (a number or a decimal string), else
// the query's.
int64_t convCuaThan(const nlohmann::json& body, const httpd::Request& r) {
  if (auto it = body.find("conv"); it != body.end()) {
    if (it->is_number_integer()) return it->get<int64_t>();
    if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
    if (it->is_string()) return soThapPhanViec(it->get<std::string>());
  }
  return soThapPhanViec(r.Query("conv"));
}

enum class DocThan { Ok, QuaLon };
// The body as a JSON object; anything else leaves it empty.
DocThan docThanViec(httpd::Request& r, nlohmann::json& out) {
  out = nlohmann::json::object();
  auto raw = r.ReadAll(kTaskBodyMax);
  if (!raw.ok()) return DocThan::QuaLon;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_discarded() && j.is_object()) out = std::move(j);
  return DocThan::Ok;
}

void quaLon(httpd::ResponseWriter& w) { writeError(w, 413, "nội dung quá 1 MiB"); }

}  // namespace

// The owner's UI (its nonce) may report on any task; an agent, proven by its
// chat's key, only on a task handed to its chat. callerConv is that chat, 0
// for the UI. The ownership read happens here too, after the cheap checks.
bool Tasks::reportCaller(httpd::ResponseWriter& w, const httpd::Request& r, int64_t id, int64_t* callerConv) {
  *callerConv = 0;
  if (s_.laChuMayGoi(r, nullptr)) return true;
  auto conv = convCuaNguoiGoi(s_, r);
  if (!conv) {
    tuChoiNguonLa(w);
    return false;
  }
  auto g = taskGet(s_.cloud, id);
  if (!g.ok()) {
    writeError(w, 502, g.error().msg);
    return false;
  }
  if (g->task.toConv != *conv) {
    tuChoiNguonLa(w);
    return false;
  }
  *callerConv = *conv;
  return true;
}

void Tasks::handleTaskLog(httpd::ResponseWriter& w, httpd::Request& r) {
  if (!isLoopbackRequest(r)) return tuChoiNgoaiMay(w);
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  const int64_t id = maViecCuaDuong(r);
  nlohmann::json body;
  if (docThanViec(r, body) == DocThan::QuaLon) return quaLon(w);
  std::string message;
  if (auto it = body.find("message"); it != body.end() && it->is_string()) message = it->get<std::string>();
  if (TrimSpace(message).empty()) return writeError(w, 400, "thiếu message");
  if (message.size() > kTaskTextMax) return quaLon(w);
  int64_t caller = 0;
  if (!reportCaller(w, r, id, &caller)) return;
  // An agent writes as its own chat, whatever the body says.
  const int64_t writer = caller > 0 ? caller : convCuaThan(body, r);
  if (auto st = taskAddLog(s_.cloud, id, writer, message); !st.ok()) return writeError(w, 502, st.error().msg);
  broadcastTaskChanged(id);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Tasks::handleTaskFinish(httpd::ResponseWriter& w, httpd::Request& r, const std::string& status) {
  if (!isLoopbackRequest(r)) return tuChoiNgoaiMay(w);
  if (!s_.laChuMayGoi(r, nullptr) && !convCuaNguoiGoi(s_, r)) return tuChoiNguonLa(w);
  const int64_t id = maViecCuaDuong(r);
  nlohmann::json body;
  if (docThanViec(r, body) == DocThan::QuaLon) return quaLon(w);
  std::string text;
  if (auto it = body.find("result"); it != body.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
    text = it->get<std::string>();
  else if (auto it2 = body.find("reason"); it2 != body.end() && it2->is_string())
    text = it2->get<std::string>();
  if (text.size() > kTaskTextMax) return quaLon(w);
  int64_t caller = 0;
  if (!reportCaller(w, r, id, &caller)) return;
  if (auto st = taskSetStatus(s_.cloud, id, status, text); !st.ok()) return writeError(w, 502, st.error().msg);
  broadcastTaskChanged(id);
  onTaskFinish(id, status, text);
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Tasks::handleTaskFinishDone(httpd::ResponseWriter& w, httpd::Request& r) { handleTaskFinish(w, r, "done"); }
void Tasks::handleTaskFinishFailed(httpd::ResponseWriter& w, httpd::Request& r) { handleTaskFinish(w, r, "failed"); }

void Tasks::handleTaskRead(httpd::ResponseWriter& w, httpd::Request& r, const Call&) {
  auto g = taskGet(s_.cloud, maViecCuaDuong(r));
  if (!g.ok()) return writeError(w, 502, g.error().msg);
  nlohmann::ordered_json logs = nullptr;
  if (g->logsPresent) {
    logs = nlohmann::ordered_json::array();
    for (const auto& l : g->logs) logs.push_back(chatTaskLogJSON(l));
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"task", chatTaskJSON(g->task)}, {"logs", std::move(logs)}});
}

void Tasks::handleTaskListEP(httpd::ResponseWriter& w, httpd::Request& r, const Call&) {
  auto l = taskList(s_.cloud, soThapPhanViec(r.Query("conv")), r.Query("open") == "1");
  if (!l.ok()) return writeError(w, 502, l.error().msg);
  nlohmann::ordered_json tasks = nullptr;
  if (*l) {
    tasks = nlohmann::ordered_json::array();
    for (const auto& t : **l) tasks.push_back(chatTaskJSON(t));
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"tasks", std::move(tasks)}});
}

}  // namespace juv::server
