#include "internal/juvagent/stream.h"

#include <nlohmann/json.hpp>
#include <set>

namespace juv::juvagent {

namespace {

// Error notes are cut shorter than answer text.
constexpr size_t kNoteMax = 900;
constexpr size_t kTextMax = 4000;
constexpr const char* kToolDefault = "công cụ";

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string streamTextOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

const nlohmann::json* objOf(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

StreamEvent status(std::string t) { return {"status", std::move(t)}; }
StreamEvent text(std::string t) { return {"text", std::move(t)}; }
StreamEvent loi(const std::string& t) { return status("Lỗi: " + TruncateText(trim(t), kNoteMax)); }

StreamEvent itemRule(const std::string& type, const nlohmann::json& line) {
  const nlohmann::json* item = objOf(line, "item");
  if (!item) return {};
  if (streamTextOf(*item, "type") == "error") {
    std::string msg = item->contains("message") ? trim(valueText((*item)["message"])) : "";
    if (msg.empty()) msg = streamTextOf(*item, "text");
    return loi(msg);
  }
  if (type == "item.completed") {
    std::string t = trim(streamTextOf(*item, "text"));
    if (!t.empty()) return text(TruncateText(t, kTextMax));
  }
  return {};
}

StreamEvent toolRule(const nlohmann::json& line) {
  static const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json* part = objOf(line, "part");
  if (!part) part = &empty;
  std::string tool = streamTextOf(*part, "tool");
  if (tool.empty()) tool = kToolDefault;
  const nlohmann::json* state = objOf(*part, "state");
  std::string st = state ? streamTextOf(*state, "status") : "";
  if (st == "error") {
    std::string e = state->contains("error") ? valueText((*state)["error"]) : "";
    if (!e.empty()) return status("Công cụ " + tool + " lỗi: " + TruncateText(trim(e), kNoteMax));
    return status("Công cụ " + tool + " gặp lỗi.");
  }
  if (st == "success" || st == "completed") return status("Đã gọi " + tool + " xong.");
  return status("Đang gọi " + tool + "…");
}

}  // namespace

std::string TruncateText(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return s.substr(0, max) + "…";
}

std::string valueText(const nlohmann::json& v) {
  if (v.is_string()) return trim(v.get<std::string>());
  if (!v.is_object()) return "";
  for (const char* k : {"message", "error", "data", "cause", "name"}) {
    auto it = v.find(k);
    if (it == v.end()) continue;
    std::string t = valueText(*it);
    if (!t.empty()) return t;
  }
  return "";
}

std::string messageText(const nlohmann::json& v) {
  if (!v.is_object()) return "";
  auto it = v.find("content");
  if (it == v.end()) return "";
  if (it->is_string()) return trim(it->get<std::string>());
  if (!it->is_array()) return "";
  std::string out;
  for (const auto& el : *it) {
    std::string t = trim(streamTextOf(el, "text"));
    if (t.empty()) continue;
    if (!out.empty()) out += "\n";
    out += t;
  }
  return out;
}

StreamEvent parsePiMessageUpdate(const nlohmann::json& obj) {
  const nlohmann::json* ev = objOf(obj, "assistantMessageEvent");
  if (!ev) return {};
  std::string type = streamTextOf(*ev, "type");
  std::string name = streamTextOf(*ev, "toolName");
  if (name.empty()) name = streamTextOf(*ev, "name");
  if (name.empty()) name = kToolDefault;
  if (type == "text_delta") {
    std::string d = streamTextOf(*ev, "delta");
    if (trim(d).empty()) return {};
    return text(d);
  }
  if (type == "toolcall_start" || type == "tool_start") return status("Đang gọi " + name + "…");
  if (type == "toolcall_end" || type == "tool_end") return status("Đã gọi " + name + " xong.");
  return {};
}

std::pair<StreamEvent, std::string> ParseStreamLine(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded()) {
    std::string t = trim(line);
    if (t.empty()) return {};
    return {status("Lỗi từ Agent: " + TruncateText(t, kNoteMax)), ""};
  }
  if (!j.is_object()) return {};

  std::string sid = streamTextOf(j, "sessionID");
  if (sid.empty()) sid = streamTextOf(j, "session_id");
  const std::string type = streamTextOf(j, "type");
  const std::string event = streamTextOf(j, "event");

  if (!event.empty() && !j.contains("type")) {
    const nlohmann::json* result = objOf(j, "result");
    if (sid.empty()) sid = streamTextOf(j, "conversation_id");
    if (sid.empty() && result) sid = streamTextOf(*result, "conversation_id");
    if (event == "result" && result) {
      std::string st = streamTextOf(*result, "status");
      if (!st.empty() && st != "SUCCESS") {
        std::string e = result->contains("error") ? valueText((*result)["error"]) : "";
        return {status("Lỗi: " + TruncateText(trim(e) + " " + st, kNoteMax)), sid};
      }
      std::string resp = trim(streamTextOf(*result, "response"));
      if (!resp.empty()) return {text(TruncateText(resp, kTextMax)), sid};
      return {{}, sid};
    }
    if (event == "step_update") return {status("Đang xử lý…"), sid};
    return {{}, sid};
  }

  static const std::set<std::string> quiet{
      "end",      "usage",     "turn.started", "turn.completed", "rate_limit_event", "available_commands",
      "turn_end", "agent_end", "message_start"};
  if (quiet.count(type)) return {{}, sid};
  if (type == "thread.started") {
    if (sid.empty()) sid = streamTextOf(j, "thread_id");
    return {{}, sid};
  }
  if (type == "session") {
    if (sid.empty()) sid = streamTextOf(j, "id");
    return {{}, sid};
  }
  if (type == "thought" || type == "thinking" || type == "reasoning") return {status("Đang suy nghĩ…"), sid};
  if (type == "turn_start" || type == "agent_start") return {status("Đang xử lý…"), sid};
  if (type == "item.started" || type == "item.completed") return {itemRule(type, j), sid};
  if (type == "message_end") {
    const nlohmann::json* msg = objOf(j, "message");
    std::string reason = msg ? streamTextOf(*msg, "stopReason") : "";
    if (reason == "error" || reason == "aborted") return {status("Lỗi: agent dừng (" + reason + ")."), sid};
    return {{}, sid};
  }
  if (type == "agent_settled") {
    auto it = j.find("aborted");
    if (it != j.end() && it->is_boolean() && it->get<bool>()) return {status("Agent bị huỷ giữa chừng."), sid};
    return {{}, sid};
  }
  if (type == "message_update") return {parsePiMessageUpdate(j), sid};
  if (type == "text") {
    const nlohmann::json* part = objOf(j, "part");
    std::string t = part ? trim(streamTextOf(*part, "text")) : "";
    if (t.empty()) t = trim(streamTextOf(j, "data"));
    return {text(t), sid};
  }
  if (type == "user" || type == "assistant") {
    std::string t = j.contains("message") ? messageText(j["message"]) : "";
    if (t.empty()) return {{}, sid};
    return {text(t), sid};
  }
  if (type == "error") {
    std::string e = j.contains("error") ? valueText(j["error"]) : "";
    if (e.empty()) return {status("Agent báo lỗi."), sid};
    return {loi(e), sid};
  }
  if (type == "result") {
    std::string r = j.contains("result") ? trim(valueText(j["result"])) : "";
    auto it = j.find("is_error");
    if (it != j.end() && it->is_boolean() && it->get<bool>()) return {loi(r), sid};
    if (r.empty()) return {{}, sid};
    return {text(TruncateText(r, kTextMax)), sid};
  }
  if (type == "tool_use") return {toolRule(j), sid};
  if (type == "step_start") return {status("Đang xử lý tác vụ con…"), sid};
  if (type == "step_finish") return {status("Đã xong tác vụ con."), sid};
  return {{}, sid};
}

}  // namespace juv::juvagent
