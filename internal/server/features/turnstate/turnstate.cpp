#include "internal/server/features/turnstate/turnstate.h"

#include <fmt/format.h>

#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/auth/client.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/manhinh/man_hinh_ao.h"
#include "internal/server/core/events.h"
#include "internal/server/core/json_reply.h"

namespace juv::server {

namespace {

// A busy report is sent at most once in this long, unless a stop came between.
constexpr auto kBusyReportGap = std::chrono::seconds(15);

bool chua(const std::string& from, const char* what) { return from.find(what) != std::string::npos; }

}  // namespace

std::string gioPhutGiay() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm lt{};
  localtime_r(&t, &lt);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", lt.tm_hour, lt.tm_min, lt.tm_sec, ms);
}

bool hookStartBat() {
  const char* v = std::getenv("JUV_HOOKSTART");
  return !(v && TrimSpace(v) == "0");
}

void manLog(int64_t conv, const std::string& msg) {
  const char* v = std::getenv("JUV_HOOKSTOP_LOG");
  if (!v || (std::string_view(v) != "1" && std::string_view(v) != "2")) return;
  logx::Line(fmt::format("hookstop {} conv {}: {}", gioPhutGiay(), conv, msg));
}

namespace {

// The session manager's running sessions and the conversation store.
class ServicesProbe final : public SessionProbe {
 public:
  explicit ServicesProbe(Services& s) : s_(s) {}
  std::vector<std::string> runningKeys() override {
    return s_.agentParts.spawn ? s_.agentParts.spawn->RunningIDs() : std::vector<std::string>{};
  }
  std::optional<uint64_t> outBytes(const std::string& key) override {
    if (!s_.agentParts.spawn) return std::nullopt;
    auto [n, ok] = s_.agentParts.spawn->OutBytes(key);
    if (!ok) return std::nullopt;
    return n;
  }
  bool hasScreen(const std::string& key) override {
    return s_.agentParts.spawn && !s_.agentParts.spawn->ManHinh(key).empty();
  }
  std::optional<std::string> agentOf(int64_t conv) override {
    if (!s_.core) return std::nullopt;
    auto c = s_.core->GetConversation(conv);
    if (!c.ok()) return std::nullopt;
    return c->AgentID;
  }
  uint64_t doiSeq(const std::string& key) override {
    return s_.agentParts.spawn ? s_.agentParts.spawn->DoiSeq(key) : 0;
  }
  std::optional<uint64_t> doiSeqCoMan(const std::string& key) override {
    if (!s_.agentParts.spawn) return std::nullopt;
    return s_.agentParts.spawn->DoiSeqCoMan(key);
  }
  std::optional<ManChu> chuMan(const std::string& key) override {
    if (!s_.agentParts.spawn) return std::nullopt;
    if (auto c = s_.agentParts.spawn->ChuMan(key)) return ManChu{std::move(c->text), c->rows};
    // A session on the in-process emulator has no cell screen: its rows.
    auto [t, st] = s_.agentParts.spawn->ManHinhChu(key, 0);
    if (!st.ok()) return std::nullopt;
    ManChu m;
    m.rows = t.Rows;
    for (size_t i = 0; i < t.Lines.size(); ++i) m.text += (i ? "\n" : "") + t.Lines[i];
    return m;
  }

 private:
  Services& s_;
};

}  // namespace

std::unique_ptr<SessionProbe> sessionProbeOf(Services& s) { return std::make_unique<ServicesProbe>(s); }

Turnstate::Turnstate(Services& s, TurnSeams seams, TurnTiming timing)
    : s_(s),
      seams_(seams),
      timing_(timing),
      ownProbe_(seams.probe ? nullptr : std::make_unique<ServicesProbe>(s)),
      probe_(seams.probe ? seams.probe : ownProbe_.get()),
      tasks_(*timing.clock) {
  if (!seams_.decider) {
    man_ = std::make_unique<ManDecider>(*this, *probe_, *timing_.clock);
    seams_.decider = man_.get();
  }
  s_.turn = this;
}

std::string thoiLuong(std::chrono::milliseconds d) {
  long long ms = d.count();
  std::string dau;
  if (ms < 0) {
    dau = "-";
    ms = -ms;
  }
  if (ms == 0) return "0s";
  if (ms < 1000) return dau + std::to_string(ms) + "ms";
  const long long h = ms / 3600000, m = ms / 60000 % 60, sMs = ms % 60000;
  std::string sec = std::to_string(sMs / 1000);
  if (sMs % 1000) {
    std::string frac = fmt::format("{:03}", sMs % 1000);
    while (frac.back() == '0') frac.pop_back();
    sec += "." + frac;
  }
  if (h > 0) return fmt::format("{}{}h{}m{}s", dau, h, m, sec);
  if (m > 0) return fmt::format("{}{}m{}s", dau, m, sec);
  return dau + sec + "s";
}

std::string thoiLuongNs(std::chrono::nanoseconds d) {
  const long long ns = d.count();
  const long long a = ns < 0 ? -ns : ns;
  if (a == 0 || a >= 1000000000) return thoiLuong(std::chrono::duration_cast<std::chrono::milliseconds>(d));
  // Whole units, then the rest without its trailing zeros.
  auto phan = [](long long v, long long don, int chuSo) {
    std::string s = std::to_string(v / don);
    if (long long r = v % don) {
      std::string f = fmt::format("{:0{}}", r, chuSo);
      while (f.back() == '0') f.pop_back();
      s += "." + f;
    }
    return s;
  };
  const std::string dau = ns < 0 ? "-" : "";
  if (a < 1000) return dau + std::to_string(a) + "ns";
  if (a < 1000000) return dau + phan(a, 1000, 3) + "µs";
  return dau + phan(a, 1000000, 6) + "ms";
}

Turnstate::~Turnstate() { stop(); }

void Turnstate::stop() {
  TurnState* self = this;
  s_.turn.compare_exchange_strong(self, &TurnState::none());
  tasks_.Stop();
}

bool Turnstate::convIsIdle(int64_t conv) {
  std::lock_guard l(mu_);
  auto it = idle_.find(conv);
  return it != idle_.end() && it->second;
}

bool Turnstate::convCoHook(int64_t conv) {
  std::lock_guard l(mu_);
  auto it = hasHook_.find(conv);
  return it != hasHook_.end() && it->second;
}

bool Turnstate::convStartDangMo(int64_t conv) {
  std::lock_guard l(mu_);
  auto it = startMo_.find(conv);
  return it != startMo_.end() && it->second;
}

bool Turnstate::idleSangBan(int64_t conv) {
  {
    std::lock_guard l(mu_);
    auto it = idle_.find(conv);
    if (it == idle_.end() || !it->second) return false;
    it->second = false;
    idleDaGhi();
  }
  s_.broadcastPtySync();
  return true;
}

void Turnstate::baoBan(int64_t conv, const std::string& from) {
  {
    std::lock_guard l(mu_);
    const auto now = std::chrono::steady_clock::now();
    auto it = lastBusy_.find(conv);
    if (it != lastBusy_.end() && now - it->second <= kBusyReportGap) return;
    lastBusy_[conv] = now;
  }
  reportAgentChatStatus(conv, "busy", from);
}

bool Turnstate::markConvStart(int64_t conv, const std::string& from) {
  {
    std::lock_guard l(mu_);
    if (chua(from, "start_hook") || chua(from, "stop_hook")) hasHook_[conv] = true;
    startMo_[conv] = true;
  }
  bannerQuen(conv);
  const bool doi = idleSangBan(conv);
  baoBan(conv, from);
  return doi;
}

void Turnstate::markConvActive(int64_t conv) {
  seams_.followers->harnessChatThayChay(conv);
  seams_.decider->manGhiEnter(conv);
  bannerQuen(conv);
  idleSangBan(conv);
  baoBan(conv, "input");
}

void Turnstate::markConvActiveKey(const std::string& key) {
  if (auto conv = soNguyen64(key)) markConvActive(*conv);
}

std::chrono::system_clock::time_point Turnstate::lastConvStop(int64_t conv) {
  std::lock_guard l(mu_);
  auto it = lastStop_.find(conv);
  return it == lastStop_.end() ? std::chrono::system_clock::time_point{} : it->second;
}

void Turnstate::markConvStop(int64_t conv, const std::string& from) {
  if (chua(from, "stop_hook")) {
    std::lock_guard l(mu_);
    hasHook_[conv] = true;
  }
  seams_.followers->qaSauStop(conv);
  {
    std::lock_guard l(mu_);
    lastStop_[conv] = std::chrono::system_clock::now();
    startMo_.erase(conv);
    idle_[conv] = true;
    idleDaGhi();
    lastBusy_.erase(conv);
  }
  reportAgentChatStatus(conv, "free", from);
  seams_.followers->qoxDoiNopSauStop(conv);
  if (seams_.followers->present()) {
    TurnFollowers* f = seams_.followers;
    tasks_.Go("harness-chat-nhac", [f, conv] { f->harnessChatSauStop(conv); });
  }
}

void Turnstate::thucHienHookXong(int64_t conv, const std::string& from) {
  manLog(conv, fmt::format("markConvStop CHẠY (from={})", from));
  markConvStop(conv, from);
  s_.broadcastPtySync();
  if (s_.events) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    s_.events->send(nlohmann::ordered_json{{"type", "turn.sync"},
                                           {"conv_id", conv},
                                           {"turn_stop", "end_turn"},
                                           {"turn_ts", "hook-" + std::to_string(ns.count())}});
  }
}

void Turnstate::clearConvIdle(int64_t conv) {
  {
    std::lock_guard l(mu_);
    idle_.erase(conv);
    idleDaGhi();
    ++gen_[conv];
  }
  hookSeqQuen(conv);
  bannerXoa(conv);
  if (man_) man_->manXoa(conv);
}

bool Turnstate::coCoIdle(int64_t conv) {
  std::lock_guard l(mu_);
  return idle_.count(conv) > 0;
}

bool Turnstate::datIdleNeuChua(int64_t conv, uint64_t gen) {
  std::lock_guard l(mu_);
  if (idle_.count(conv) || gen_[conv] != gen) return false;
  idle_[conv] = true;
  idleDaGhi();
  return true;
}

void Turnstate::manKhoiTao(int64_t conv) {
  // The pty.sync builder calls this while it builds its own event.
  if (man_) man_->manKhoiTao(conv);
}

void Turnstate::sessionClosed(int64_t conv) {
  seams_.decider->manXaKhiDong(conv);
  clearConvIdle(conv);
}

void Turnstate::reportAgentChatStatus(int64_t conv, const std::string& state, const std::string& from) {
  auto t = auth::LoadToken();
  if (!t.ok() || t->AccessToken.empty()) return;
  // Sorted keys: the record's documented form.
  nlohmann::json rec{{"conv_key", auth::DeviceID() + ":" + std::to_string(conv)}, {"state", state}, {"from", from}};
  std::string token = t->AccessToken;
  tasks_.Go("agentchat/status", [token = std::move(token), body = rec.dump()] {
    (void)auth::appAPIWithDevice("POST", "/api/app/agent-chat/status", token, auth::DeviceID(), body);
  });
}

int64_t Turnstate::resolveConvByCwd(const std::string& folder) {
  const std::string f = TrimSpace(folder);
  if (f.empty() || !s_.agentParts.spawn) return 0;
  int64_t found = 0;
  int n = 0;
  for (int64_t conv : seams_.finder->convsStartedIn(f)) {
    if (!s_.agentParts.spawn->IsRunning(std::to_string(conv))) continue;
    found = conv;
    ++n;
  }
  return n == 1 ? found : 0;
}

bool Turnstate::hookGotmux(int64_t conv) { return probe_->hasScreen(std::to_string(conv)); }

uint64_t Turnstate::theHe(int64_t conv) {
  std::lock_guard l(mu_);
  auto it = gen_.find(conv);
  return it == gen_.end() ? 0 : it->second;
}

bool Turnstate::hookSeqNhanStart(int64_t conv, int64_t seq) {
  if (seq <= 0) return true;
  std::lock_guard l(hookSeqMu_);
  HookSeq& h = hookSeq_[conv];
  if (h.stopSeq >= seq) return false;
  if (seq > h.startSeq) h.startSeq = seq;
  return true;
}

bool Turnstate::hookSeqNhanStop(int64_t conv, int64_t seq) {
  if (seq <= 0) return true;
  std::lock_guard l(hookSeqMu_);
  HookSeq& h = hookSeq_[conv];
  if (seq < h.startSeq) return false;
  if (seq > h.stopSeq) h.stopSeq = seq;
  return true;
}

void Turnstate::hookSeqQuen(int64_t conv) {
  {
    std::lock_guard l(hookSeqMu_);
    hookSeq_.erase(conv);
  }
  std::lock_guard l(mu_);
  startMo_.erase(conv);
}

}  // namespace juv::server
