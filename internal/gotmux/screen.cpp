#include "internal/gotmux/screen.h"

#include <condition_variable>

#include "internal/gotmux/queries.h"

namespace juv::gotmux {

Screen::Screen(std::shared_ptr<VT> vt) : vt_(std::move(vt)) {}

Screen::~Screen() { watches_.Stop(); }

std::shared_ptr<Screen> Screen::NewScreenVT(std::shared_ptr<VT> vt, int /*cols*/, int /*rows*/) {
  auto s = std::make_shared<Screen>(std::move(vt));
  std::weak_ptr<Screen> weak = s;
  if (auto* db = dynamic_cast<VTDatBao*>(s->vt_.get())) {
    db->DatBao([weak] {
      if (auto sp = weak.lock()) sp->Bump();
    });
  }
  s->vt_->OnOSC(OSCKeppo, [weak](std::string payload) {
    if (auto sp = weak.lock()) sp->OnKeppoOSC(payload);
  });
  return s;
}

std::string Screen::Feed(std::string_view out) {
  std::string reply;
  {
    std::lock_guard g(ghiMu_);
    vt_->Write(out);
    // The terminal answers every query but the focus switch itself.
    std::string ans = AnswerQueries(out, tail_, 0, 0);
    for (size_t at = ans.find(kFocusOut); at != std::string::npos; at = ans.find(kFocusOut, at + kFocusOut.size())) {
      reply += kFocusOut;
    }
  }
  Bump();
  return reply;
}

void Screen::Write(std::string_view bytes) {
  if (bytes.empty()) return;
  {
    std::lock_guard g(ghiMu_);
    if (auto* wh = dynamic_cast<VTWriteHost*>(vt_.get())) {
      wh->WriteHost(bytes);
    } else {
      vt_->Write(bytes);
    }
  }
  Bump();
}

void Screen::Resize(int cols, int rows) {
  vt_->Resize(cols, rows);
  Bump();
}

void Screen::Bump() {
  seq_.fetch_add(1);
  std::lock_guard lk(mu_);
  for (auto& [id, q] : subs_) q->TryPut(Unit{});  // a full queue already holds a signal
}

std::pair<std::shared_ptr<NoticeQueue>, std::function<void()>> Screen::Notify() {
  auto q = std::make_shared<NoticeQueue>(1);
  int id;
  {
    std::lock_guard lk(mu_);
    id = ++nextSub_;
    subs_[id] = q;
  }
  std::weak_ptr<Screen> weak = weak_from_this();
  return {q, [weak, id] {
            if (auto sp = weak.lock()) {
              std::lock_guard lk(sp->mu_);
              sp->subs_.erase(id);
            }
          }};
}

std::shared_ptr<Chan<uint64_t>> Screen::Watch(std::chrono::milliseconds gap, std::stop_token stop) {
  auto [q, unsub] = Notify();
  auto out = std::make_shared<Chan<uint64_t>>(1);
  // The task holds no reference to the screen: the screen owns it and joins it.
  watches_.Go("gotmux/watch", [this, q = q, unsub = unsub, out, gap, caller = stop](std::stop_token mine) {
    struct End {
      std::function<void()> unsub;
      std::shared_ptr<Chan<uint64_t>> out;
      ~End() {
        unsub();
        out->Close();
      }
    } end{unsub, out};
    // Either the caller or the screen's end stops the watch.
    std::stop_source both;
    std::stop_callback byCaller(caller, [&] { both.request_stop(); });
    std::stop_callback byScreen(mine, [&] { both.request_stop(); });
    const std::stop_token either = both.get_token();
    auto done = done_;
    for (;;) {
      q->WaitReady(either, [&] { return done->Fired(); });
      if (either.stop_requested()) return;
      if (done->Fired()) {
        out->TryPut(Seq());
        return;
      }
      if (!q->TryTake()) continue;
      // Changes during the gap merge into one number read after it.
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lk(m);
      cv.wait_for(lk, either, gap, [] { return false; });
      if (either.stop_requested()) return;
      q->TryTake();
      if (!out->Put(Seq(), either)) return;
    }
  });
  return out;
}

void Screen::Finish() {
  dead_.store(true);
  Bump();
  done_->Fire();
  // Watchers waiting for a change re-check the done signal.
  std::lock_guard lk(mu_);
  for (auto& [id, q] : subs_) q->Poke();
}

void Screen::OnKeppoOSC(const std::string& payload) {
  std::string key = payload.substr(0, payload.find(';'));
  std::lock_guard lk(oscMu_);
  oscLast_[key] = payload;
  for (auto& [id, q] : oscSubs_) q->TryPut(payload);  // a full subscriber misses it
}

OSCSubscription Screen::SubscribeOSC() {
  OSCSubscription sub;
  sub.queue = std::make_shared<Chan<std::string>>(64);
  int id;
  {
    std::lock_guard lk(oscMu_);
    id = ++oscNext_;
    oscSubs_[id] = sub.queue;
    for (const auto& [key, last] : oscLast_) sub.replay.push_back(last);  // std::map: byte order
  }
  std::weak_ptr<Screen> weak = weak_from_this();
  sub.cancel = [weak, id] {
    if (auto sp = weak.lock()) {
      std::lock_guard lk(sp->oscMu_);
      sp->oscSubs_.erase(id);
    }
  };
  return sub;
}

gotmux::Snapshot Screen::Snapshot() {
  uint64_t seq = Seq();
  gotmux::Snapshot s;
  if (auto* sn = dynamic_cast<VTSnap*>(vt_.get())) {
    s = sn->Snap();
  } else {
    auto [cols, rows] = vt_->Size();
    auto cur = vt_->Cursor();
    auto [hist, hbase] = vt_->HistoryBase();
    s.Cols = cols;
    s.Rows = rows;
    s.CX = cur.x;
    s.CY = cur.y;
    s.Hidden = cur.hidden;
    s.Hist = hist;
    s.HBase = hbase;
    s.Alt = vt_->Alt();
    s.Cells = vt_->View();
    s.Wrap = vt_->ViewWrap();
  }
  s.Proto = Proto;
  s.Seq = seq;
  s.Dead = Dead();
  return s;
}

HistoryChunk Screen::History() {
  HistoryChunk h;
  h.Proto = Proto;
  h.Seq = Seq();
  h.Cols = vt_->Size().first;
  auto [lines, wrap] = vt_->HistoryRangeWrap(0, vt_->HistoryLen());
  h.Lines = std::move(lines);
  h.Wrap = std::move(wrap);
  return h;
}

HistoryChunk Screen::HistoryRange(int from, int n) {
  if (n > MaxHistoryChunk) n = MaxHistoryChunk;
  HistoryChunk h;
  h.Proto = Proto;
  h.Seq = Seq();
  auto st = vt_->HistoryRangeState(from, n);
  h.Cols = vt_->Size().first;
  h.From = from;
  h.Total = st.total;
  h.HBase = st.base;
  h.Lines = std::move(st.lines);
  h.Wrap = std::move(st.wrap);
  return h;
}

HistoryChunk Screen::HistoryRangeAbs(int64_t absFrom, int n) {
  if (n > MaxHistoryChunk) n = MaxHistoryChunk;
  HistoryChunk h;
  h.Proto = Proto;
  h.Seq = Seq();
  auto st = vt_->HistoryRangeAbs(absFrom, n);
  h.Cols = vt_->Size().first;
  h.From = st.rel;
  h.Total = st.total;
  h.HBase = st.base;
  h.Lines = std::move(st.lines);
  h.Wrap = std::move(st.wrap);
  return h;
}

}  // namespace juv::gotmux
