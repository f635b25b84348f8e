// A conversation's terminal read as plain text lines, and named keys pressed
// in it: for the host's command line, lead agents that watch a member, and
// the web UI. Keys are translated from a fixed table, so a caller answers a
// prompt or interrupts an agent without raw escape codes.
#include "internal/server/features/terminal/conv_screen_keys.h"

#include <algorithm>
#include <charconv>
#include <thread>
#include <vector>

#include "internal/agentspawn/keys.h"
#include "internal/agentspawn/manager.h"
#include "internal/auth/cloudcore.h"
#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"
#include "internal/server/features/terminal/terminal.h"

namespace juv::server {

namespace {

// The route's {id} as a signed decimal 64-bit integer.
bool docPathID(const Request& r, int64_t* out) {
  const std::string v = r.PathValue("id");
  if (v.empty()) return false;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), *out);
  return ec == std::errc() && p == v.data() + v.size();
}

void traLoiCore(ResponseWriter& w, const auth::Loi& e) {
  if (e.is(auth::Kind::NotFound)) {
    writeError(w, 404, auth::kMsgNotFound);
    return;
  }
  writeError(w, 500, e.msg);
}

// The steps both routes share; the session key on success, "" when the
// reply has been written.
std::string buocChung(Terminal& term, ResponseWriter& w, Request& r, const QuyenTrenConv& act) {
  Services& s = term.services();
  if (!clientIsLoopback(r) && !s.requireAuth(w)) return "";
  int64_t id = 0;
  if (!docPathID(r, &id)) {
    writeError(w, 400, "id không hợp lệ");
    return "";
  }
  if (!term.choPhepTrenConv(w, r, id, act)) return "";
  if (!s.core) {
    writeError(w, 503, "core store chưa sẵn sàng");
    return "";
  }
  auto c = s.core->GetConversation(id);
  if (!c.ok()) {
    traLoiCore(w, c.error());
    return "";
  }
  int64_t again = 0;
  std::string t = TrimSpace(r.PathValue("id"));
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), again);
  if (ec != std::errc() || p != t.data() + t.size() || again <= 0) {
    writeError(w, 400, "id cuộc chat không hợp lệ");
    return "";
  }
  return std::to_string(again);
}

struct KeysBody {
  std::vector<std::string> keys;
  int64_t delayMs = kPhimChoMacDinh.count();
};

// The keys body; an error text when it is not the expected JSON.
std::string docKeysBody(const std::string& raw, KeysBody* out) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(raw);
  } catch (const nlohmann::json::exception& e) {
    return auth::loiJSON(e.what());
  }
  if (j.is_null()) return "";
  if (!j.is_object()) return std::string("cần một object JSON, được ") + j.type_name();
  if (auto it = j.find("keys"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::string("keys phải là danh sách chữ, được ") + it->type_name();
    for (const auto& k : *it) {
      if (!k.is_string()) return std::string("keys phải là danh sách chữ, có phần tử ") + k.type_name();
      out->keys.push_back(k.get<std::string>());
    }
  }
  if (auto it = j.find("delay_ms"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::string("delay_ms phải là số nguyên, được ") + it->type_name();
    // Non-negative numbers decode as unsigned; anything past the cap is the cap.
    if (it->is_number_unsigned()) {
      out->delayMs = static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kPhimChoToiDa.count()));
    } else {
      out->delayMs = it->get<int64_t>();
    }
  }
  return "";
}

}  // namespace

bool Terminal::choPhepTrenConv(ResponseWriter& w, const Request& r, int64_t id, const QuyenTrenConv& act) {
  if (s_.laChuMayGoi(r, nullptr)) return true;
  const std::string pass = TrimSpace(r.header.Get("X-JUV-Conv-Key"));
  const std::string of = pass.empty() ? "" : keyCuaGiay(s_, pass);
  if (of.empty()) {
    writeError(w, 403, "nguồn gọi không được phép");
    return false;
  }
  if (of == std::to_string(id)) return true;
  if (chanQuyenDoi) return chanQuyenDoi(s_, w, r, id, act);
  writeError(w, 403, "nguồn gọi không được phép");
  return false;
}

void Terminal::handleConvScreen(ResponseWriter& w, Request& r) {
  // Reading a member's screen needs the same right as typing into it.
  std::string key = buocChung(*this, w, r, kQuyenTiem);
  if (key.empty()) return;
  int history = 0;
  std::string h = TrimSpace(r.Query("history"));
  if (!h.empty()) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(h.data(), h.data() + h.size(), v);
    bool tran = ec == std::errc::result_out_of_range && h[0] != '-';
    if (!tran && (ec != std::errc() || p != h.data() + h.size() || v < 0)) {
      writeError(w, 400, "history phải là số nguyên không âm");
      return;
    }
    history = tran || v > kManHinhLichSuToiDa ? kManHinhLichSuToiDa : static_cast<int>(v);
  }
  agentspawn::Manager* m = s_.agentParts.spawn.get();
  if (!m) {
    writeJSON(w, 409, nlohmann::ordered_json{{"ok", false}, {"error", "phiên chưa chạy"}});
    return;
  }
  auto [t, st] = m->ManHinhChu(key, history);
  if (!st.ok()) {
    if (agentspawn::Is(st, agentspawn::ErrKhongCoEmu)) {
      writeJSON(w, 409, nlohmann::ordered_json{{"ok", false}, {"mode", "term"}, {"error", st.error().msg}});
    } else if (agentspawn::Is(st, agentspawn::ErrNotRunning)) {
      writeJSON(w, 409, nlohmann::ordered_json{{"ok", false}, {"error", "phiên chưa chạy"}});
    } else {
      writeError(w, 500, "đọc màn hình lỗi: " + st.error().msg);
    }
    return;
  }
  std::string text;
  for (size_t i = 0; i < t.Lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += t.Lines[i];
  }
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"mode", t.Mode},
                                   {"cols", t.Cols},
                                   {"rows", t.Rows},
                                   {"cx", t.CX},
                                   {"cy", t.CY},
                                   {"alt", t.Alt},
                                   {"lines", t.Lines},
                                   {"text", text}});
}

void Terminal::handleConvKeys(ResponseWriter& w, Request& r) {
  std::string key = buocChung(*this, w, r, kQuyenTiem);
  if (key.empty()) return;
  auto raw = r.ReadAll(kPhimThanToiDa);
  if (!raw.ok()) {
    writeError(w, 400, "JSON không hợp lệ: " + raw.error().msg);
    return;
  }
  KeysBody body;
  if (std::string e = docKeysBody(*raw, &body); !e.empty()) {
    writeError(w, 400, "JSON không hợp lệ: " + e);
    return;
  }
  const auto pause = std::chrono::milliseconds(std::clamp<int64_t>(body.delayMs, 0, kPhimChoToiDa.count()));
  agentspawn::Manager* m = s_.agentParts.spawn.get();
  const bool appCursor = m ? m->CheDo(key).second : false;
  // Every element is translated before anything is written: one bad name
  // must not leave half an answer typed.
  auto bytes = agentspawn::DichPhim(body.keys, appCursor);
  if (!bytes.ok()) {
    writeError(w, 400, bytes.error().msg);
    return;
  }
  int sent = 0;
  for (size_t i = 0; i < bytes->size(); ++i) {
    if (i > 0 && pause.count() > 0) std::this_thread::sleep_for(pause);
    Status st = m ? m->WriteInput(key, (*bytes)[i]) : Status(agentspawn::ErrNotRunning);
    if (!st.ok()) {
      int code = agentspawn::Is(st, agentspawn::ErrNotRunning) ? 409 : 500;
      writeJSON(w, code, nlohmann::ordered_json{{"ok", false}, {"sent", sent}, {"error", st.error().msg}});
      return;
    }
    ++sent;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"sent", sent}});
}

}  // namespace juv::server
