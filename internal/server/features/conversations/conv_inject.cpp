// Prompt injection: host features type a prompt into a conversation's agent
// only once it is up and its output has settled, so the text never lands
// while the program is still drawing its first screen.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/server/core/services.h"
#include "internal/server/features/conversations/conversations.h"

namespace juv::server {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The host is closing: a waiting injection gives up.
const char* const kErrDangDung = "máy chủ đang dừng";

}  // namespace

bool Conversations::nghi(milliseconds d) { return state_->tasks.Sleep(state_->tasks.Token(), d); }

Status Conversations::ensureConvPTYStarted(int64_t conv) {
  const std::string key = std::to_string(conv);
  agentspawn::Manager* m = s.agentParts.spawn.get();
  if (!m) return Err("chưa có bộ quản lý phiên");
  if (m->IsRunning(key)) return Status::Ok();
  if (!s.core) return Err("core store chưa sẵn sàng");
  auto c = s.core->GetConversation(conv);
  if (!c.ok()) return Error(c.error());
  if (c->AgentID == "keppo-medium" || c->AgentID == "keppo-mini")
    return Err("Keppo ơi / Keppo mini đã gỡ — dùng Keppo X");
  if (auto p = s.core->GetProject(c->ProjectID); !p.ok()) return Error(p.error());
  MoAgent started = convMoAgentTiem(conv);
  bool concurrent = false;
  if (!started.reply) {
    const Error e = started.err.value_or(Err("không mở được agent"));
    if (e.is(agentwrapper::KindNotInstalled) || e.is(agentwrapper::KindNodeCu)) return e;
    return Err("start PTY: " + e.msg);
  }
  // A reply without a session id means the agent was already running: a
  // start that raced this one.
  concurrent = !started.reply->contains("session_id");
  if (!nghi(tiemCho().warmup)) return Err(kErrDangDung);
  if (!m->IsRunning(key)) {
    if (concurrent) return Err("PTY chưa sẵn sàng sau warmup");
    auto secs = std::chrono::duration_cast<std::chrono::duration<double>>(tiemCho().warmup).count();
    return Err(fmt::format("PTY chưa chạy sau warmup {}s", secs));
  }
  if (!concurrent) waitConvOutputSettle(key);
  return Status::Ok();
}

void Conversations::waitConvOutputSettle(const std::string& key) {
  agentspawn::Manager* m = s.agentParts.spawn.get();
  if (!m) return;
  const auto deadline = Clock::now() + tiemCho().settleDeadline;
  bool first = true;
  uint64_t prev = 0;
  int quiet = 0;
  while (Clock::now() < deadline) {
    if (!nghi(tiemCho().settleTick)) return;
    auto [n, exists] = m->OutBytes(key);
    if (!exists) return;
    // A count that went down is a new screen: growth too.
    if (first || n < prev || n - prev >= kSettleGrowth) {
      quiet = 0;
    } else if (++quiet >= 2) {
      return;
    }
    first = false;
    prev = n;
  }
}

bool Conversations::waitScreenMarker(const std::string& key, const std::string& marker, milliseconds max) {
  const auto deadline = Clock::now() + max;
  agentspawn::Manager* m = s.agentParts.spawn.get();
  while (Clock::now() < deadline) {
    std::string screen = m ? m->ScreenTail(key, 65536) : "";
    if (screen.find(marker) != std::string::npos) return true;
    if (!nghi(tiemCho().poll)) return false;
  }
  return false;
}

void Conversations::waitPTYSettle(const std::string& key, milliseconds min, milliseconds quiet, milliseconds max) {
  agentspawn::Manager* m = s.agentParts.spawn.get();
  if (!m) return;
  const auto start = Clock::now();
  auto [count, ok] = m->OutBytes(key);
  if (!ok) count = 0;
  auto lastChange = start;
  for (;;) {
    if (!nghi(tiemCho().poll)) return;
    const auto now = Clock::now();
    if (now - start >= max) return;
    auto [n, exists] = m->OutBytes(key);
    if (!exists) return;
    if (n != count) lastChange = now;
    count = n;
    if (now - start >= min && count != 0 && now - lastChange >= quiet) return;
  }
}

Status Conversations::injectConvPromptWhenReady(int64_t conv, const std::string& prompt, const std::string& marker) {
  if (Status st = ensureConvPTYStarted(conv); !st.ok()) return st;
  const std::string key = std::to_string(conv);
  const TiemCho& t = tiemCho();
  if (!TrimSpace(marker).empty()) (void)waitScreenMarker(key, marker, t.marker);
  waitPTYSettle(key, t.settleMin, t.settleQuiet, t.settleMax);
  if (!nghi(milliseconds(0))) return Err(kErrDangDung);
  if (!s.agentParts.spawn) return agentspawn::ErrNotRunning;
  return s.agentParts.spawn->SendPromptAgent(key, "", prompt);
}

}  // namespace juv::server
