// The hook routes: agents report the start and the end of their turns, and
// the browser add-on hub asks whether an agent has stopped.
#include <fmt/format.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/turnstate/turnstate.h"

namespace juv::server {

namespace {

// The hook's standard input the command line posts.
constexpr size_t kHookBodyLimit = 1 << 20;

int64_t soHoac0(const std::string& s) { return soNguyen64(TrimSpace(s)).value_or(0); }

using OJ = nlohmann::ordered_json;

std::string textField(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

bool Turnstate::nguoiGoiHook(ResponseWriter& w, const Request& r, int64_t* keyConv) {
  *keyConv = 0;
  if (!clientIsLoopback(r)) {
    writeJSON(w, 403, OJ{{"error", "chỉ nhận từ localhost/tunnel"}});
    return false;
  }
  if (auto c = convCuaNguoiGoi(s_, r)) {
    *keyConv = *c;
    return true;
  }
  if (s_.laChuMayGoi(r, nullptr)) return true;
  tuChoiNguonLa(w);
  return false;
}

void Turnstate::handleAgentTaskStart(ResponseWriter& w, Request& r) {
  int64_t keyConv = 0;
  if (!nguoiGoiHook(w, r, &keyConv)) return;
  if (!hookStartBat()) {
    w.WriteHeader(204);
    return;
  }
  const int64_t id = soHoac0(r.Query("conv_id"));
  if (id <= 0) {
    writeJSON(w, 200, OJ{{"ok", false}, {"reason", "thiếu conv_id"}});
    return;
  }
  // An agent speaks only for its own chat.
  if (keyConv != 0 && keyConv != id) {
    tuChoiNguonLa(w);
    return;
  }
  std::string from = TrimSpace(r.Query("from"));
  if (from.empty()) from = "start_hook";
  if (!hookGotmux(id)) {
    manLog(id, fmt::format("start BỎ QUA (không phải phiên gotmux) from={}", from));
    writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}, {"bo_qua", "khong_gotmux"}});
    return;
  }
  const int64_t seq = soHoac0(r.Query("seq"));
  if (!hookSeqNhanStart(id, seq)) {
    manLog(id, fmt::format("start BỎ QUA (cũ hơn stop) seq={} from={}", seq, from));
    writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}, {"bo_qua", "cu"}});
    return;
  }
  const bool doi = markConvStart(id, from);
  manLog(id, fmt::format("start NHẬN seq={} from={} idle→chạy={}", seq, from, doi));
  writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}, {"doi", doi}});
}

void Turnstate::handleAgentTaskStop(ResponseWriter& w, Request& r) {
  int64_t keyConv = 0;
  if (!nguoiGoiHook(w, r, &keyConv)) return;

  std::string sessionID, conversationID, chatID, threadID, cwd;
  int64_t id = 0;
  if (auto body = r.ReadAll(kHookBodyLimit); body.ok()) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object()) {
      sessionID = textField(j, "session_id");
      conversationID = textField(j, "conversation_id");
      chatID = textField(j, "chat_id");
      threadID = textField(j, "thread_id");
      cwd = textField(j, "cwd");
      if (auto it = j.find("conv_id"); it != j.end() && it->is_number_integer()) id = it->get<int64_t>();
    }
  }
  for (const char* name : {"conv_id", "convid"})
    if (auto v = soNguyen64(TrimSpace(r.Query(name)))) id = *v;
  if (cwd.empty()) cwd = TrimSpace(r.Query("cwd"));

  if (id == 0) {
    for (const std::string* sid : {&sessionID, &conversationID, &chatID, &threadID}) {
      if (TrimSpace(*sid).empty()) continue;
      if (int64_t c = seams_.finder->convOfSession(*sid)) {
        id = c;
        break;
      }
    }
  }
  if (id == 0) id = resolveConvByCwd(cwd);
  if (id == 0) {
    writeJSON(w, 200, OJ{{"ok", false}, {"reason", "không phân giải được conv"}});
    return;
  }
  if (keyConv != 0 && keyConv != id) {
    tuChoiNguonLa(w);
    return;
  }

  std::string from = TrimSpace(r.Query("from"));
  if (from.empty()) {
    from = "stop_hook";
    if (s_.core) {
      // A store failure only leaves the plain origin.
      if (auto c = s_.core->GetConversation(id); c.ok() && !TrimSpace(c->AgentID).empty())
        from = c->AgentID + "_stop_hook";
    }
  }
  if (hookGotmux(id)) {
    if (r.Query("parent") == "1") {
      manLog(id, fmt::format("stop BỎ QUA (phiên con) from={}", from));
      writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}, {"bo_qua", "phien_con"}});
      return;
    }
    const int64_t seq = soHoac0(r.Query("seq"));
    if (!hookSeqNhanStop(id, seq)) {
      manLog(id, fmt::format("stop BỎ QUA (cũ hơn start) seq={} from={}", seq, from));
      writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}, {"bo_qua", "cu"}});
      return;
    }
  }
  if (seams_.decider->manChanHook(id, from)) {
    writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}, {"hoan", true}});
    return;
  }
  thucHienHookXong(id, from);
  writeJSON(w, 200, OJ{{"ok", true}, {"conv_id", id}});
}

// The sign-in is checked by the route's Needs.
void Turnstate::handleAgentTaskStopStatus(ResponseWriter& w, Request& r) {
  const int64_t id = soHoac0(r.Query("conv_id"));
  std::string last;
  {
    std::lock_guard l(mu_);
    if (auto it = lastStop_.find(id); it != lastStop_.end()) {
      std::time_t t = std::chrono::system_clock::to_time_t(it->second);
      std::tm u{};
      gmtime_r(&t, &u);
      last = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour,
                         u.tm_min, u.tm_sec);
    }
  }
  writeJSON(w, 200, OJ{{"ok", true}, {"stopped", !last.empty()}, {"last_stop", last}});
}

}  // namespace juv::server
