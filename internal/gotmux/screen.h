// The cell screen of a "gom" session: a thread-safe front over its virtual
// terminal with a change counter and notices, a watch that coalesces
// changes, the persona's OSC 777 status notices and the dead flag.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/gotmux/chan.h"
#include "internal/gotmux/packet.h"
#include "internal/gotmux/vt.h"
#include "internal/safego/tasks.h"

namespace juv::gotmux {

// The interval cell viewers pass to Watch.
constexpr std::chrono::milliseconds DirtyCoalesce{30};

struct Unit {};
using NoticeQueue = Chan<Unit>;

struct OSCSubscription {
  std::vector<std::string> replay;  // the last notice of every key, by key
  std::shared_ptr<Chan<std::string>> queue;
  std::function<void()> cancel;
};

class Screen : public std::enable_shared_from_this<Screen> {
 public:
  // Wraps an opened terminal (the size was given when it was opened).
  static std::shared_ptr<Screen> NewScreenVT(std::shared_ptr<VT> vt, int cols, int rows);

  // Program output; returns what must be written back to the program (the
  // focus-out reports; the terminal answers every other query itself).
  std::string Feed(std::string_view out);
  // Host-made text that must show on the screen and never reach the program.
  void Write(std::string_view bytes);
  void Resize(int cols, int rows);

  uint64_t Seq() const { return seq_.load(); }
  // A change subscriber: a one-slot queue and its unsubscribe.
  std::pair<std::shared_ptr<NoticeQueue>, std::function<void()>> Notify();
  // Sequence numbers at most one per gap after changes; closed when the
  // screen finishes (after a last number) or stop is requested.
  std::shared_ptr<Chan<uint64_t>> Watch(std::chrono::milliseconds gap, std::stop_token stop);
  void Finish();
  std::shared_ptr<Signal> Done() const { return done_; }
  bool Dead() const { return dead_.load(); }

  OSCSubscription SubscribeOSC();

  gotmux::Snapshot Snapshot();
  HistoryChunk History();
  HistoryChunk HistoryRange(int from, int n);
  HistoryChunk HistoryRangeAbs(int64_t absFrom, int n);

  int HistoryLen() { return vt_->HistoryLen(); }
  std::pair<int, int> Size() { return vt_->Size(); }
  bool Alt() { return vt_->Alt(); }
  bool BracketedPaste() { return vt_->BracketedPaste(); }
  bool AppCursor() { return vt_->AppCursor(); }
  std::string VanBan() { return vt_->VanBan(); }
  bool ChuaChu(std::string_view needle) { return vt_->ChuaChu(needle); }
  void Close() { vt_->Close(); }
  const std::shared_ptr<VT>& vt() const { return vt_; }

  explicit Screen(std::shared_ptr<VT> vt);
  // Ends and joins the watches still running (their channels close).
  ~Screen();

 private:
  void Bump();
  void OnKeppoOSC(const std::string& payload);

  std::shared_ptr<VT> vt_;
  std::string tail_;  // under ghiMu_
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> dead_{false};

  std::mutex oscMu_;
  std::map<std::string, std::string> oscLast_;
  std::map<int, std::shared_ptr<Chan<std::string>>> oscSubs_;
  int oscNext_ = 0;

  std::mutex ghiMu_;

  std::mutex mu_;
  std::map<int, std::shared_ptr<NoticeQueue>> subs_;
  int nextSub_ = 0;

  std::shared_ptr<Signal> done_ = std::make_shared<Signal>();
  safego::TaskGroup watches_;  // last: stopped before the state its tasks read
};

}  // namespace juv::gotmux
