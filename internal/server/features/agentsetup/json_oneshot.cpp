// One headless run of a conversation's agent whose answer comes back as one
// JSON reply, or chunk by chunk as events; successive runs of a conversation
// continue the agent session the last run reported.
#include <nlohmann/json.hpp>

#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/rights.h"
#include "internal/server/features/agentsetup/agentsetup.h"
#include "internal/server/features/agentsetup/spawn.h"

namespace juv::server {

namespace {

constexpr size_t kOneshotBodyMax = 1 << 20;
constexpr auto kOneshotLimit = std::chrono::seconds(600);
constexpr size_t kRawMax = 4000;
// A streamed line may grow to this; a longer one ends the reading.
constexpr size_t kStreamLineMax = 8 << 20;
// The fresh-start marker: no session id can hold a zero byte.
const std::string kMoi("\0tach", 5);

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

std::string strIn(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

bool hasArg(const std::vector<std::string>& args, const std::string& a) {
  return std::find(args.begin(), args.end(), a) != args.end();
}

std::string chuTrongNoiDung(const nlohmann::json& c) {
  if (c.is_string()) return c.get<std::string>();
  if (!c.is_array()) return "";
  std::string out;
  for (const auto& el : c) {
    if (!el.is_object()) continue;
    auto t = el.find("type");
    bool textPart = t == el.end() || !t->is_string() || t->get<std::string>().empty() || *t == "text";
    if (textPart) out += strIn(el, "text");
  }
  return out;
}

std::string chuTrongGoi(const nlohmann::json& o) {
  if (auto m = o.find("message"); m != o.end() && m->is_object() && m->contains("content")) {
    if (std::string t = chuTrongNoiDung((*m)["content"]); !t.empty()) return t;
  }
  if (auto c = o.find("content"); c != o.end()) {
    if (std::string t = chuTrongNoiDung(*c); !t.empty()) return t;
  }
  for (const char* k : {"text", "delta", "message"}) {
    std::string t = strIn(o, k);
    if (!blank(t)) return t;
  }
  return "";
}

nlohmann::ordered_json ketQua(bool ok, const std::string& text, const std::string& sid, int64_t ms,
                              const std::string& err, const std::string& raw) {
  nlohmann::ordered_json j{{"ok", ok}, {"text", text}};
  if (!sid.empty()) j["session_id"] = sid;
  j["ms"] = ms;
  if (!err.empty()) j["error"] = err;
  std::string r = TrimSpace(raw);
  if (r.size() > kRawMax) r = r.substr(0, kRawMax) + "…";
  if (!r.empty()) j["raw"] = r;
  return j;
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

std::optional<int64_t> convIDOf(const nlohmann::json& body) {
  auto it = body.find("conv_id");
  if (it == body.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return soNguyen64(it->get<std::string>());
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> jsonModeBocKetQua(const std::string& out) {
  std::string t = TrimSpace(out);
  if (t.empty()) return {"", ""};
  if (t[0] != '{' && t[0] != '[') return {t, ""};
  std::string answer, sid;
  size_t start = 0;
  while (start <= t.size()) {
    size_t end = t.find('\n', start);
    std::string line = TrimSpace(t.substr(start, end == std::string::npos ? std::string::npos : end - start));
    start = end == std::string::npos ? t.size() + 1 : end + 1;
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    for (const char* k : {"result", "text", "content", "message", "response"}) {
      std::string v = strIn(j, k);
      if (!blank(v)) answer = v;
    }
    for (const char* k : {"session_id", "sessionId", "conversation_id", "thread_id"}) {
      std::string v = strIn(j, k);
      if (!blank(v)) sid = v;
    }
  }
  answer = TrimSpace(answer);
  if (answer.empty()) answer = t;
  return {answer, TrimSpace(sid)};
}

std::pair<std::string, std::string> jsonModeBocKhuc(const std::string& line, std::set<std::string>& marked) {
  if (line.empty() || line[0] != '{') return {"", ""};
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return {"", ""};
  std::string sid;
  for (const char* k : {"session_id", "sessionId", "thread_id", "conversation_id"}) {
    std::string v = strIn(j, k);
    if (!blank(v)) sid = v;
  }
  auto ty = j.find("type");
  if (ty == j.end() || !ty->is_string() || ty->get<std::string>().empty()) return {chuTrongGoi(j), sid};
  const std::string type = *ty;
  if (type == "message" || type == "agent_message" || type == "item.completed") return {chuTrongGoi(j), sid};
  if (type == "assistant") {
    if (!sid.empty() && marked.count(sid)) return {"", sid};
    return {chuTrongGoi(j), sid};
  }
  if (type == "stream_event") {
    auto ev = j.find("event");
    if (ev == j.end() || !ev->is_object() || strIn(*ev, "type") != "content_block_delta") return {"", sid};
    auto d = ev->find("delta");
    if (d == ev->end() || !d->is_object()) return {"", sid};
    auto dt = d->find("type");
    bool textDelta = dt == d->end() || !dt->is_string() || dt->get<std::string>().empty() || *dt == "text_delta";
    if (!textDelta) return {"", sid};
    std::string chunk = strIn(*d, "text");
    if (!chunk.empty() && !sid.empty()) marked.insert(sid);
    return {chunk, sid};
  }
  return {"", sid};
}

std::string AgentSetup::jsonModeLayPhien(int64_t conv, const std::string& convSession) {
  std::lock_guard lock(jsonMu_);
  auto it = jsonModePhien_.find(conv);
  if (it != jsonModePhien_.end()) {
    if (it->second == kMoi) {
      jsonModePhien_.erase(it);
      return "";
    }
    if (!blank(it->second)) return it->second;
  }
  return TrimSpace(convSession);
}

void AgentSetup::jsonModeGhiPhien(int64_t conv, const std::string& sid) {
  std::lock_guard lock(jsonMu_);
  jsonModePhien_[conv] = sid;
}

std::string AgentSetup::convCwd(const std::string& sessionCwd, int64_t project) {
  std::string cwd = TrimSpace(sessionCwd);
  if (cwd.empty() && s_.core) {
    if (auto p = s_.core->GetProject(project); p.ok()) cwd = TrimSpace(p->Cwd);
  }
  return cwd;
}

void AgentSetup::handleConvJSONOneshot(ResponseWriter& w, Request& r) {
  if (!clientIsLoopback(r) && !s_.requireAuth(w)) return;
  // A run starts an agent program: only the owner's UI or a caller with a key.
  if (!proofOr403(w, r)) return;
  auto raw = r.ReadAll(kOneshotBodyMax);
  nlohmann::json body = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!body.is_object()) {
    writeError(w, 400, "json không hợp lệ");
    return;
  }
  auto conv = convIDOf(body);
  if (!conv) {
    writeError(w, 400, "json không hợp lệ");
    return;
  }
  const std::string prompt = strIn(body, "prompt");
  if (*conv <= 0 || blank(prompt)) {
    writeError(w, 400, "thiếu conv_id hoặc prompt");
    return;
  }
  if (!chanQuyenDoi(s_, *seams_.teams, w, r, *conv, hdTiem)) return;
  if (!s_.core) {
    writeError(w, 400, "không thấy cuộc chat");
    return;
  }
  auto c = s_.core->GetConversation(*conv);
  if (!c.ok()) {
    writeError(w, 400, "không thấy cuộc chat");
    return;
  }
  const std::string agentID = TrimSpace(c->AgentID);
  const std::string bin = resolveAgentBinPath(agentID);
  if (bin.empty()) {
    writeJSON(w, 200, ketQua(false, "", "", 0, "chưa cài agent " + agentID + " trên máy này", ""));
    return;
  }
  if (auto it = body.find("moi"); it != body.end() && it->is_boolean() && it->get<bool>())
    jsonModeGhiPhien(*conv, kMoi);
  const std::string cwd = convCwd(c->SessionCwd, c->ProjectID);

  if (auto it = body.find("stream"); it != body.end() && it->is_boolean() && it->get<bool>()) {
    std::string id = TrimSpace(strIn(body, "id"));
    if (id.empty()) {
      auto ns =
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      id = Base36(static_cast<unsigned long long>(ns));
    }
    tasks_.Go("agent-chat/json-mode/" + id, [this, conv = *conv, agentID, bin, prompt, id, sess = c->SessionID, cwd] {
      jsonModeChayStream(conv, agentID, bin, prompt, id, sess, cwd);
    });
    writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"stream", true}, {"id", id}});
    return;
  }

  agentwrapper::ActRequest req;
  req.Prompt = prompt;
  req.SessionID = jsonModeLayPhien(*conv, c->SessionID);
  agentwrapper::Wrapper* agents = s_.agentParts.agents.get();
  auto act = agents ? agents->Do(agentID, agentwrapper::kHeadless, &req) : agentwrapper::ActOutcome{};
  if (!agents || !act.err.ok()) {
    writeJSON(w, 200, ketQua(false, "", "", 0, agentID + " chưa có cấu hình chạy một lượt", ""));
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::string> args = act.res.Args;
  if (agentID == "codex" && !hasArg(args, "--json")) args.push_back("--json");
  if ((agentID == "claude" || agentID == "cursor") && !hasArg(args, "--output-format")) {
    args.push_back("--output-format");
    args.push_back("json");
  }
  auto [program, argv] = agentspawn::ResolveExec(bin, args);
  execx::ChayOpts o;
  o.limit = kOneshotLimit;
  o.combine = false;
  o.dir = cwd;
  auto env = workerEnv({"CI=1", "NO_COLOR=1", "TERM=dumb"});
  env.push_back("JUV_CONV_ID=" + std::to_string(*conv));
  o.env = std::move(env);
  o.stop = stopping_.get_token();
  execx::KetQuaChay run = execx::ChayVoi(program, argv, o);
  const int64_t ms = msSince(started);
  auto [text, sid] = jsonModeBocKetQua(run.out);
  if (!sid.empty()) jsonModeGhiPhien(*conv, sid);
  if (!text.empty() || run.status.ok()) {
    writeJSON(w, 200, ketQua(true, text, sid, ms, "", run.out));
    return;
  }
  writeJSON(w, 200, ketQua(false, text, sid, ms, run.status.error().msg, run.out));
}

void AgentSetup::jsonModeChayStream(int64_t conv, std::string agentID, std::string bin, std::string prompt,
                                    std::string streamID, std::string convSession, std::string cwd) {
  const std::string convText = std::to_string(conv);
  auto send = [&](const char* kind, nlohmann::ordered_json rest) {
    if (!s_.events) return;
    nlohmann::ordered_json ev{{"type", std::string("jsonmode:") + kind}, {"conv", convText}, {"id", streamID}};
    for (auto it = rest.begin(); it != rest.end(); ++it) ev[it.key()] = it.value();
    s_.events->send(ev);
  };
  agentwrapper::ActRequest req;
  req.Prompt = prompt;
  req.SessionID = jsonModeLayPhien(conv, convSession);
  req.Stream = true;
  agentwrapper::Wrapper* agents = s_.agentParts.agents.get();
  auto act = agents ? agents->Do(agentID, agentwrapper::kHeadless, &req) : agentwrapper::ActOutcome{};
  if (!agents || !act.err.ok()) {
    send("err", {{"error", agentID + " chưa có cấu hình chạy một lượt"}});
    return;
  }
  std::vector<std::string> args = act.res.Args;
  if (agentID == "claude" && !hasArg(args, "--include-partial-messages")) args.push_back("--include-partial-messages");
  if (agentID == "cursor" && !hasArg(args, "--stream-partial-output")) args.push_back("--stream-partial-output");
  const auto started = std::chrono::steady_clock::now();
  auto [program, argv] = agentspawn::ResolveExec(bin, args);
  std::string answer, sid;
  execx::ChayOpts o;
  o.limit = kOneshotLimit;
  o.combine = false;
  o.keep = false;
  o.dir = cwd;
  o.maxLine = kStreamLineMax;
  auto env = workerEnv({"CI=1", "NO_COLOR=1", "TERM=dumb"});
  env.push_back("JUV_CONV_ID=" + convText);
  o.env = std::move(env);
  o.stop = stopping_.get_token();
  o.onLine = [&](const std::string& l) {
    std::string line = TrimSpace(l);
    if (line.empty()) return;
    std::pair<std::string, std::string> got;
    {
      std::lock_guard lock(jsonMu_);
      got = jsonModeBocKhuc(line, jsonModeCoMau_);
    }
    if (!got.second.empty()) sid = got.second;
    if (!got.first.empty()) {
      answer += got.first;
      send("chunk", {{"delta", got.first}});
    }
  };
  execx::KetQuaChay run = execx::ChayVoi(program, argv, o);
  if (run.batDauLoi || run.kiemLoi) {
    send("err", {{"error", run.status.error().msg}});
    return;
  }
  const int64_t ms = msSince(started);
  if (!sid.empty()) jsonModeGhiPhien(conv, sid);
  answer = TrimSpace(answer);
  if (!answer.empty() || run.status.ok()) {
    send("done", {{"text", answer}, {"ms", ms}, {"session_id", sid}});
    return;
  }
  send("err", {{"error", run.status.error().msg}, {"ms", ms}});
}

}  // namespace juv::server
