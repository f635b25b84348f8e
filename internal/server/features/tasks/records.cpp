// The task records and the five cloud calls behind them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/cloudcore.h"
#include "internal/base/text.h"
#include "internal/server/features/tasks/tasks.h"

namespace juv::server {

namespace {

int64_t soCuaViec(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return 0;
}

std::string chuCuaViec(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

ChatTaskLog logTuJSON(const nlohmann::json& j) {
  ChatTaskLog l;
  l.id = soCuaViec(j, "id");
  l.taskID = soCuaViec(j, "task_id");
  l.fromConv = soCuaViec(j, "from_conv");
  l.message = chuCuaViec(j, "message");
  l.createdAt = soCuaViec(j, "created_at");
  return l;
}

// The reply body as a JSON object; a decoding error otherwise.
auth::KetQua<nlohmann::json> docTraLoiViec(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return auth::LoiKhac("cloud trả về dữ liệu việc không đọc được");
  return j;
}

// The core client's "no login" reads as the task routes say it.
auth::Loi loiViec(const auth::Loi& e) {
  if (e.is(auth::Kind::NoToken)) return auth::Loi{auth::Kind::NoToken, "cần đăng nhập"};
  return e;
}

std::string duongViec(int64_t id) { return "/api/app/tasks/" + std::to_string(id); }

}  // namespace

nlohmann::ordered_json chatTaskJSON(const ChatTask& t) {
  nlohmann::ordered_json j{{"id", t.id}, {"from_conv", t.fromConv}, {"to_conv", t.toConv}};
  if (!t.toToken.empty()) j["to_token"] = t.toToken;
  j["title"] = t.title;
  j["detail"] = t.detail;
  j["status"] = t.status;
  if (!t.result.empty()) j["result"] = t.result;
  j["created_at"] = t.createdAt;
  j["updated_at"] = t.updatedAt;
  return j;
}

nlohmann::ordered_json chatTaskLogJSON(const ChatTaskLog& l) {
  return {{"id", l.id},
          {"task_id", l.taskID},
          {"from_conv", l.fromConv},
          {"message", l.message},
          {"created_at", l.createdAt}};
}

ChatTask chatTaskFromJSON(const nlohmann::json& j) {
  ChatTask t;
  if (!j.is_object()) return t;
  t.id = soCuaViec(j, "id");
  t.fromConv = soCuaViec(j, "from_conv");
  t.toConv = soCuaViec(j, "to_conv");
  t.toToken = chuCuaViec(j, "to_token");
  t.title = chuCuaViec(j, "title");
  t.detail = chuCuaViec(j, "detail");
  t.status = chuCuaViec(j, "status");
  t.result = chuCuaViec(j, "result");
  t.createdAt = soCuaViec(j, "created_at");
  t.updatedAt = soCuaViec(j, "updated_at");
  return t;
}

std::string shortTaskTitle(const std::string& detail) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : detail) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
      if (words.size() == 5) break;
    } else {
      cur += c;
    }
  }
  if (!cur.empty() && words.size() < 5) words.push_back(std::move(cur));
  if (words.empty()) return "Việc mới";
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  while (!out.empty() && std::string_view(",.;:!?-").find(out.back()) != std::string_view::npos) out.pop_back();
  return out;
}

auth::KetQua<ChatTask> taskCreate(auth::CloudCore& cloud, ChatTask t) {
  if (TrimSpace(t.title).empty()) t.title = shortTaskTitle(t.detail);
  auto r = cloud.call("POST", "/api/app/tasks", chatTaskJSON(t));
  if (!r.ok()) return loiViec(r.error());
  auto j = docTraLoiViec(*r);
  if (!j.ok()) return j.error();
  auto it = j->find("task");
  ChatTask got = it != j->end() ? chatTaskFromJSON(*it) : ChatTask{};
  if (got.id == 0) return auth::LoiKhac("cloud không trả id việc");
  return got;
}

auth::KetQua<ChatTaskWithLogs> taskGet(auth::CloudCore& cloud, int64_t id) {
  auto r = cloud.call("GET", duongViec(id), std::nullopt);
  if (!r.ok()) return loiViec(r.error());
  auto j = docTraLoiViec(*r);
  if (!j.ok()) return j.error();
  ChatTaskWithLogs out;
  if (auto it = j->find("task"); it != j->end()) out.task = chatTaskFromJSON(*it);
  if (auto it = j->find("logs"); it != j->end() && it->is_array()) {
    out.logsPresent = true;
    for (const auto& e : *it)
      if (e.is_object()) out.logs.push_back(logTuJSON(e));
  }
  return out;
}

auth::TrangThai taskSetStatus(auth::CloudCore& cloud, int64_t id, const std::string& status,
                              const std::string& result) {
  auto r = cloud.call("PATCH", duongViec(id), nlohmann::ordered_json{{"status", status}, {"result", result}});
  if (!r.ok()) return loiViec(r.error());
  return auth::OkTT();
}

auth::TrangThai taskAddLog(auth::CloudCore& cloud, int64_t id, int64_t fromConv, const std::string& message) {
  auto r = cloud.call("POST", duongViec(id) + "/logs",
                      nlohmann::ordered_json{{"from_conv", fromConv}, {"message", message}});
  if (!r.ok()) return loiViec(r.error());
  return auth::OkTT();
}

auth::KetQua<std::optional<std::vector<ChatTask>>> taskList(auth::CloudCore& cloud, int64_t conv, bool openOnly) {
  std::string rel = "/api/app/tasks?conv=" + std::to_string(conv);
  if (openOnly) rel += "&open=1";
  auto r = cloud.call("GET", rel, std::nullopt);
  if (!r.ok()) return loiViec(r.error());
  auto j = docTraLoiViec(*r);
  if (!j.ok()) return j.error();
  auto it = j->find("tasks");
  if (it == j->end() || !it->is_array()) return std::optional<std::vector<ChatTask>>{};
  std::vector<ChatTask> out;
  for (const auto& e : *it) out.push_back(chatTaskFromJSON(e));
  return std::optional<std::vector<ChatTask>>(std::move(out));
}

std::string buildTaskPTYSuffix(const std::string& exe, int64_t id) {
  const std::string p = TrimSpace(exe).empty() ? "juv" : exe;
  return fmt::format(
      "\n\n---\nViệc này được theo dõi bằng MÃ VIỆC {0}. Bên giao việc đang xem tiến độ trên màn hình.\n"
      "• Làm xong mỗi bước lớn thì báo một dòng tiếng Việt ngắn:\n"
      "    {1} task log {0} \"vừa làm xong X, đang làm Y\"\n"
      "• Xong TẤT CẢ thì chốt bằng toàn bộ kết quả:\n"
      "    {1} task done {0} \"<toàn bộ kết quả>\"\n"
      "• Không làm được thì: {1} task fail {0} \"<lý do>\"\n"
      "\n"
      "TUYỆT ĐỐI KHÔNG hỏi lại bằng công cụ hỏi của bạn (hộp câu hỏi, xác nhận, chờ trả lời):\n"
      "bên kia là MỘT AGENT KHÁC, không phải người, câu hỏi sẽ treo tới HẾT hạn.\n"
      "Gom mọi CÂU HỎI thành một danh sách, ghi vào log ({1} task log {0} \"CÂU HỎI: 1) … 2) …\"),\n"
      "rồi CHỐT XONG ngay bằng {1} task done {0} \"phần đã làm\n"
      "+ danh sách câu hỏi\" — bên giao sẽ giao lại kèm câu trả lời.\n"
      "\n"
      "Không báo thì bên giao chờ mù, và hệ thống sẽ nhắc.",
      id, p);
}

}  // namespace juv::server
