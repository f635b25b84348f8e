// Whether each running agent works on a turn ("busy") or waits for the user
// ("idle"): the tables, the marks made by the agents' start and stop hooks,
// by an Enter typed into a session and by a session's close, the hook routes,
// the busy/free reports to the cloud and the turn-state debug log.
#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

// The seams the turn state reaches; null objects until their features land.
struct TurnSeams {
  ConvFinder* finder = &ConvFinder::none();
  ScreenDecider* decider = &ScreenDecider::none();
  BannerHold* banner = &BannerHold::none();
  TurnFollowers* followers = &TurnFollowers::none();
};

class Turnstate final : public TurnState {
 public:
  Turnstate(Services& s, TurnSeams seams);
  ~Turnstate() override;
  Turnstate(const Turnstate&) = delete;
  Turnstate& operator=(const Turnstate&) = delete;
  // Leaves the services' turn-state slot and joins the cloud reports.
  void stop();

  // POST /api/agent-task/start, GET and POST /api/agent-task/stop, GET
  // /api/agent-task/stop-status.
  void handleAgentTaskStart(ResponseWriter& w, Request& r);
  void handleAgentTaskStop(ResponseWriter& w, Request& r);
  void handleAgentTaskStopStatus(ResponseWriter& w, Request& r);

  // TurnState
  bool convIsIdle(int64_t conv) override;
  void markConvActiveKey(const std::string& key) override;
  void sessionClosed(int64_t conv) override;

  bool convCoHook(int64_t conv);
  bool convStartDangMo(int64_t conv);
  // A start of turn; true when the conversation was idle and became busy.
  bool markConvStart(int64_t conv, const std::string& from);
  // An Enter typed.
  void markConvActive(int64_t conv);
  // The end of a turn, and the same with its debug line and UI events.
  void markConvStop(int64_t conv, const std::string& from);
  void thucHienHookXong(int64_t conv, const std::string& from);
  void clearConvIdle(int64_t conv);
  // The busy/free record sent to the cloud in the background.
  void reportAgentChatStatus(int64_t conv, const std::string& state, const std::string& from);
  // The running conversation started in folder; 0 for none or several.
  int64_t resolveConvByCwd(const std::string& folder);
  // The conversation runs in a session that keeps a screen model.
  bool hookGotmux(int64_t conv);
  bool hookSeqNhanStart(int64_t conv, int64_t seq);
  bool hookSeqNhanStop(int64_t conv, int64_t seq);
  void hookSeqQuen(int64_t conv);

 private:
  struct HookSeq {
    int64_t stopSeq = 0;
    int64_t startSeq = 0;
  };
  // The busy report unless one went out in the last 15 s.
  void baoBan(int64_t conv, const std::string& from);
  // Idle → busy; true when it changed.
  bool idleSangBan(int64_t conv);
  // The caller of a hook route: loopback, then the UI nonce or an agent's
  // key (*keyConv its conversation). False when answered.
  bool nguoiGoiHook(ResponseWriter& w, const Request& r, int64_t* keyConv);

  Services& s_;
  TurnSeams seams_;
  std::mutex mu_;
  std::map<int64_t, bool> idle_;
  std::map<int64_t, bool> hasHook_;
  std::map<int64_t, bool> startMo_;
  std::map<int64_t, std::chrono::steady_clock::time_point> lastBusy_;
  std::map<int64_t, std::chrono::system_clock::time_point> lastStop_;
  std::mutex hookSeqMu_;
  std::map<int64_t, HookSeq> hookSeq_;
  safego::TaskGroup tasks_;
};

// false only when JUV_HOOKSTART, trimmed, is "0".
bool hookStartBat();
// The turn-state debug line, when JUV_HOOKSTOP_LOG is "1" or "2".
void manLog(int64_t conv, const std::string& msg);

}  // namespace juv::server
