// The screen decider: for the agent programs whose screen can be read, a beat
// every 400 ms reads each changed screen, classifies it and, while the
// decider holds authority over the conversation, applies busy or idle from
// it. A stop hook that arrives while the screen still shows work waits until
// the screen agrees. A screen that cannot be trusted (a frozen busy line,
// turns never seen busy) hands the conversation back to the silence rule.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "internal/server/core/seams.h"
#include "internal/server/features/turnstate/screen_classify.h"

namespace juv::safego {
class Clock;
}

namespace juv::server {

class Turnstate;
class SessionProbe;

// The decider's times, in one place so tests can read them.
struct ManHang {
  static constexpr std::chrono::milliseconds nhip{400};
  static constexpr std::chrono::milliseconds docLaiChay{600};
  static constexpr std::chrono::milliseconds docLaiKhac{200};
  static constexpr std::chrono::seconds traAgent{5};
  static constexpr std::chrono::seconds anHanEnter{4};
  static constexpr std::chrono::seconds ranhXacNhan{1};
  static constexpr std::chrono::milliseconds dungYen{2400};
  static constexpr std::chrono::seconds canary{20};
  static constexpr std::chrono::seconds nhayDongHo{4};
  static constexpr std::chrono::seconds luotKhongChay{5};
  static constexpr int luotHong = 2;
  static constexpr std::chrono::seconds thuLai{5};
  static constexpr int tatAgent = 3;
  static constexpr std::chrono::hours cuaSo{1};
};

// FNV-1a, 64 bits.
uint64_t fnv1a64(std::string_view s);
// false only when JUV_HOOKSTOP_MAN, trimmed, is "0".
bool manBat();
// Claude Code, Codex, Cursor's agent, Antigravity and Command Code.
bool agentCoBangMan(const std::string& agentID);

// One conversation's decider; every field under mu.
struct QuyetMan {
  using TP = std::chrono::steady_clock::time_point;
  using Luc = std::optional<TP>;
  std::mutex mu;
  std::string agentID;
  bool coBang = false;  // agentCoBangMan(agentID), once it is known
  Luc agentThu, enterAt, hookAt;
  uint64_t seqPhanLoai = 0;
  Luc docLuc;
  ManTrangThai loai = ManTrangThai::La;
  uint64_t markHash = fnv1a64("");
  bool markRong = true;
  Luc markDoiLuc, ranhTu;
  bool hookCho = false;
  std::string hookTu;
  bool hookTin = false;
  uint64_t hookTinMark = 0;
  bool daThayChay = false;
  int luotKhongMan = 0;
  bool chuQuyen = false;
  bool hong = false;
  uint64_t hongMark = 0;
  Luc hongThu;
  bool canaryXN = false;
  Luc nhipTruoc;
  // After a full beat: while the screen counter stays at yenSeq, no idle flag
  // and no broken agent changed (their versions yenCo, yenHong) and the time
  // is before yenToi, a beat decides just as that one did and is skipped.
  std::optional<uint64_t> yenSeq;
  TP yenToi;
  uint64_t yenCo = 0, yenHong = 0;
  // Anything but a beat that changes the fields above ends the skipping.
  void quenYen() { yenSeq.reset(); }

  void datMarker(const std::string& marker, TP now);
  bool daDungYen(TP now, std::chrono::steady_clock::duration d) const;
  void chongNhayDongHo(TP now);
  struct Nhip {
    bool ngung = false;   // the verdict: idle
    bool doi = false;     // apply it
    bool quyen = false;   // authority
    bool xaHook = false;  // release the queued stop
    std::string hookTu;
    bool hongMoi = false;  // this beat broke the decider
  };
  Nhip buocNhip(ManTrangThai c, TP now);
  // When the next beat over the same screen could decide differently than
  // the one just taken (TP::max: not by time alone); nullopt: it must look.
  std::optional<TP> hanYen(const Nhip& kq, TP now) const;
  struct Hook {
    bool hoan = false;     // queued
    bool hongMoi = false;  // this hook broke the decider
  };
  Hook buocHook(ManTrangThai c, TP now);

 private:
  void buocCanary(Nhip& out, TP now);
};

class ManDecider final : public ScreenDecider {
 public:
  ManDecider(Turnstate& t, SessionProbe& probe, safego::Clock& clock);

  // ScreenDecider
  bool manChanHook(int64_t conv, const std::string& from) override { return manHookDen(conv, from); }
  void manGhiEnter(int64_t conv) override;
  void manXaKhiDong(int64_t conv) override;
  bool manChuQuyen(int64_t conv) override;
  bool manManDangChay(int64_t conv) override;

  bool manHookDen(int64_t conv, const std::string& from);
  // The pty.sync builder's first decision: true when it marked conv idle.
  bool manKhoiTao(int64_t conv);
  bool manPhienCoBang(int64_t conv);
  // One beat of conv; its authority. co: the switches of this round.
  struct VongCo {
    bool bat = true;    // JUV_HOOKSTOP_MAN is not "0"
    bool log2 = false;  // JUV_HOOKSTOP_LOG is "2"
  };
  bool quyetManMotNhip(int64_t conv);
  bool quyetManMotNhip(int64_t conv, const VongCo& co);
  bool quyetManMotNhip(int64_t conv, const std::string& key, const VongCo& co, QuyetMan::TP now);
  // One beat of every running session.
  void manMotVong(std::stop_token st = {});
  // The beat loop, until st stops (returns at once when switched off).
  void manChayDo(std::stop_token st, const std::function<bool(std::stop_token, std::chrono::milliseconds)>& ngu);
  // The decider is forgotten with its session.
  void manXoa(int64_t conv);
  bool manAgentBiTat(const std::string& agentID);
  std::shared_ptr<QuyetMan> manLay(int64_t conv);

 private:
  using TP = QuyetMan::TP;
  // seq: when given, the screen kind is checked with the counter and it is kept there.
  bool manApDung(int64_t conv, const std::string& key, QuyetMan& d, TP now, bool bat,
                 std::optional<uint64_t>* seq = nullptr);
  std::optional<ManTrangThai> manDocMan(int64_t conv, const std::string& key, QuyetMan& d, TP now, bool forced,
                                        std::optional<uint64_t> daCo);
  void manThuNhaQuyen(int64_t conv, const std::string& key, QuyetMan& d, TP now, bool bat);
  void manDanhDauHong(const std::string& agentID, int64_t conv, TP now);
  size_t demHongLocked(const std::string& agentID, TP now);
  bool trongAnHan(const QuyetMan& d, TP now) const;
  // The beat of a screen that did not move since a beat that may be
  // repeated: its authority, or nullopt when the beat must run in full.
  std::optional<bool> nhipYen(QuyetMan& d, const std::string& key, const VongCo& co, TP now);
  // The beat that reads, classifies and applies.
  bool nhipDay(int64_t conv, const std::string& key, const VongCo& co, TP now);

  Turnstate& t_;
  SessionProbe& probe_;
  safego::Clock& clock_;
  std::mutex soMu_;
  std::map<int64_t, std::shared_ptr<QuyetMan>> manSo_;
  uint64_t soDoi_ = 0;  // under soMu_: moves on when manSo_ gains or loses an entry
  // The last round's sessions and their deciders: a round over the same
  // sessions with an unchanged table looks nothing up again. Not owned, so a
  // removed decider goes at once, not at the next round.
  std::mutex vongMu_;
  std::vector<std::string> vongKeys_;
  std::vector<std::pair<int64_t, std::weak_ptr<QuyetMan>>> vongDs_;
  uint64_t vongSoDoi_ = ~uint64_t{0};
  // Taken while a decider's lock may be held, never the other way round.
  std::mutex manHongMu_;
  std::map<std::string, std::map<int64_t, TP>> manHongAgent_;
  std::atomic<bool> coHong_{false};   // an entry was ever made
  std::atomic<uint64_t> hongDoi_{0};  // moves on with every entry
};

}  // namespace juv::server
