// Whether each running agent works on a turn ("busy") or waits for the user
// ("idle"): the tables, the marks made by the agents' start and stop hooks,
// by an Enter typed into a session and by a session's close, the hook routes,
// the busy/free reports to the cloud and the turn-state debug log; and, for
// chats no hook and no screen decides, the output-silence tick with the
// start-banner hold (banner.cpp, silence.cpp).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/safego/tasks.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "internal/server/features/turnstate/decider.h"

namespace juv::server {

// Where a flag change came from, for the debug line (clang's library lacks
// std::source_location; both compilers have the builtins).
struct NoiGoi {
  const char* file;
  int line;
  static NoiGoi here(const char* f = __builtin_FILE(), int l = __builtin_LINE()) { return {f, l}; }
};

// What the turn state reads of the running sessions: their keys, output byte
// counts (never their text), whether they keep a screen model, and a
// conversation's agent id. The session manager and the conversation store
// by default; a table in tests.
class SessionProbe {
 public:
  virtual ~SessionProbe() = default;
  virtual std::vector<std::string> runningKeys() = 0;
  // nullopt once the session is gone.
  virtual std::optional<uint64_t> outBytes(const std::string& key) = 0;
  virtual bool hasScreen(const std::string& key) = 0;
  // nullopt when the conversation cannot be read.
  virtual std::optional<std::string> agentOf(int64_t conv) = 0;
  // The screen's change counter, and its text with its row count (for the
  // screen decider only).
  virtual uint64_t doiSeq(const std::string& key) = 0;
  // The counter of a session that keeps a screen model; nullopt without one.
  virtual std::optional<uint64_t> doiSeqCoMan(const std::string& key) {
    if (!hasScreen(key)) return std::nullopt;
    return doiSeq(key);
  }
  struct ManChu {
    std::string text;
    int rows = 0;
  };
  virtual std::optional<ManChu> chuMan(const std::string& key) = 0;
};

// The session manager's sessions and the conversation store of s.
std::unique_ptr<SessionProbe> sessionProbeOf(Services& s);

// The seams the turn state reaches; null objects until their features land.
struct TurnSeams {
  ConvFinder* finder = &ConvFinder::none();
  // Null: the feature's own screen decider.
  ScreenDecider* decider = nullptr;
  TurnFollowers* followers = &TurnFollowers::none();
  AnswerExtraction* answers = &AnswerExtraction::none();
  // Null: the services' session manager and conversation store.
  SessionProbe* probe = nullptr;
};

// The clock of the silence tick and the banner hold, and the tick's period.
struct TurnTiming {
  safego::Clock* clock = &safego::SystemClock();
  std::chrono::milliseconds tick{1200};
};

// One step of the start-banner hold.
struct BannerTT {
  using TP = std::chrono::steady_clock::time_point;
  TP dau;                       // when the record was made
  bool giu = false;             // the hold is active
  TP chuoiTu;                   // start of the current run of output changes
  std::optional<TP> nhichCuoi;  // last output change
};
struct BannerBuocKQ {
  bool holding = false;
  bool released = false;
};
// The hold's rule for one tick at now, given whether the output changed.
BannerBuocKQ bannerBuoc(BannerTT& r, BannerTT::TP now, bool changed);
// OpenCode and the two persona agents paint a start banner.
bool bannerAgent(const std::string& agentID);
// The number of silence steps (3 s, 8 s, 18 s) that quiet has passed.
int qaBacDat(std::chrono::steady_clock::duration quiet);

class Turnstate final : public TurnState {
 public:
  Turnstate(Services& s, TurnSeams seams, TurnTiming timing = {});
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
  // When the conversation's agent last stopped; the zero time when never.
  std::chrono::system_clock::time_point lastConvStop(int64_t conv);
  void markConvActiveKey(const std::string& key) override;
  void sessionClosed(int64_t conv) override;
  void bannerKhoiTao(int64_t conv) override;
  void manKhoiTao(int64_t conv) override;
  void promptMoi(int64_t conv) override;
  // The feature's own screen decider (null when a test gave another).
  ManDecider* decider() { return man_.get(); }

  // Starts the silence tick once, unless JUV_QA is "0".
  void qaChayDo();
  // One silence tick at now (the tick's scheduled time).
  void qaMotNhip(std::chrono::steady_clock::time_point now);
  // A verdict of a periodic source: idle (true) or busy (false).
  void qaDatNgung(int64_t conv, bool idle, NoiGoi at = NoiGoi::here());
  // The banner hold: one tick's step (true while holding), its end on a
  // typed prompt or a start, and its record's removal at close.
  bool bannerNhip(int64_t conv, bool changed);
  void bannerQuen(int64_t conv);
  void bannerXoa(int64_t conv);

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

  friend class ManDecider;
  // The flag has an entry (idle or busy).
  bool coCoIdle(int64_t conv);
  // Moves on at every write of any idle flag: a beat that saw it unchanged
  // needs no look at the flag.
  uint64_t idleDoi() const { return idleDoi_.load(std::memory_order_acquire); }
  void idleDaGhi() { idleDoi_.fetch_add(1, std::memory_order_acq_rel); }
  // Idle when the flag has no entry and no close came since gen.
  bool datIdleNeuChua(int64_t conv, uint64_t gen);
  void datNgungTheHe(int64_t conv, bool idle, uint64_t gen, NoiGoi at = NoiGoi::here()) {
    datNgung(conv, idle, gen, at);
  }

  // Each close of a conversation's session moves its generation on; a
  // periodic source that read the generation before it saw the session
  // running writes nothing once it moved (a closed session is not revived).
  uint64_t theHe(int64_t conv);
  // The hold begins; true when it did (the caller tells the tabs).
  bool bannerBatDau(int64_t conv, uint64_t gen);
  bool bannerNhipLuc(int64_t conv, bool changed, std::chrono::steady_clock::time_point now);
  void datNgung(int64_t conv, bool idle, std::optional<uint64_t> gen, NoiGoi at);
  void vongDoIm(std::stop_token st);

  // Per running session, touched by the tick only.
  struct ImTT {
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point doiLuc;  // last output change
    int bac = 0;                                   // silence steps reached since
    bool manTruoc = false;                         // the decider owned it at the last tick
  };

  Services& s_;
  TurnSeams seams_;
  TurnTiming timing_;
  std::unique_ptr<SessionProbe> ownProbe_;
  SessionProbe* probe_;
  std::unique_ptr<ManDecider> man_;
  std::mutex mu_;
  std::map<int64_t, bool> idle_;
  std::atomic<uint64_t> idleDoi_{0};
  std::map<int64_t, bool> hasHook_;
  std::map<int64_t, bool> startMo_;
  std::map<int64_t, std::chrono::steady_clock::time_point> lastBusy_;
  std::map<int64_t, std::chrono::system_clock::time_point> lastStop_;
  std::map<int64_t, uint64_t> gen_;
  // Lock order: bannerMu_ may be held while mu_ is taken, never the reverse.
  std::mutex bannerMu_;
  std::map<int64_t, BannerTT> bannerMap_;
  std::mutex imMu_;  // one tick at a time
  std::map<int64_t, ImTT> im_;
  std::atomic<bool> doImChay_{false};
  std::mutex hookSeqMu_;
  std::map<int64_t, HookSeq> hookSeq_;
  safego::TaskGroup tasks_;
};

// false only when JUV_HOOKSTART, trimmed, is "0".
bool hookStartBat();
// The turn-state debug line, when JUV_HOOKSTOP_LOG is "1" or "2".
void manLog(int64_t conv, const std::string& msg);
// A duration as the log lines write it: "0s", "200ms", "3.6s", "1m0.5s", "1h0m0s".
std::string thoiLuong(std::chrono::milliseconds d);
// The same below a millisecond too: "850ns", "12.5µs", "1.25ms".
std::string thoiLuongNs(std::chrono::nanoseconds d);
// The local time of day with milliseconds, "15:04:05.000".
std::string gioPhutGiay();

}  // namespace juv::server
