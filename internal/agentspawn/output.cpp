// The output pipeline: reader, coalescing loop, rings, screens and viewers.
#include <fmt/format.h>
#include <string.h>

#include <chrono>

#include "internal/agentspawn/keys.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/text.h"
#include "internal/gotmux/queries.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "platform/platform.h"

namespace juv::agentspawn {

using std::chrono::milliseconds;

namespace {

constexpr size_t kDocBuf = 32768;
constexpr milliseconds kYenLang{3};  // a batch ends after this much quiet...
constexpr milliseconds kTuoiLo{16};  // ...or at this age...
constexpr size_t kLoToiDa = 65536;   // ...or at this size
constexpr size_t kBpDuoi = 8;
// How long a reader of the emulator waits for it to catch up with the output
// already flushed, and how long the loop's end waits for its last bytes.
constexpr milliseconds kChoEmu{1000};

int64_t UnixNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The last occurrence of pat, found by escape bytes: a plain rfind compares at
// every position, which shows on a flood of output.
size_t LastEsc(std::string_view s, std::string_view pat) {
  size_t end = s.size();
  while (end > 0) {
    const void* p = memrchr(s.data(), '\x1b', end);
    if (p == nullptr) return std::string_view::npos;
    size_t i = static_cast<size_t>(static_cast<const char*>(p) - s.data());
    if (s.substr(i, pat.size()) == pat) return i;
    end = i;
  }
  return std::string_view::npos;
}

// The bracketed-paste mode switches seen in the output (reader task only).
// Positions count in the carried tail followed by the new bytes; only the
// seam between them is copied.
void soi2004(Session& s, std::string_view data) {
  const std::string& duoi = s.bpDuoi;
  auto last = [&](std::string_view pat) -> size_t {
    if (size_t d = LastEsc(data, pat); d != std::string_view::npos) return duoi.size() + d;
    std::string seam = duoi;
    seam.append(data.substr(0, std::min(data.size(), pat.size() - 1)));
    return LastEsc(seam, pat);
  };
  size_t on = last("\x1b[?2004h");
  size_t off = last("\x1b[?2004l");
  if (on != std::string::npos || off != std::string::npos) {
    s.bp2004 = on != std::string::npos && (off == std::string::npos || on > off);
    std::call_once(s.bpThayOn, [&] { s.bpThay.Close(); });
  }
  if (data.size() >= kBpDuoi) {
    s.bpDuoi = std::string(data.substr(data.size() - kBpDuoi));
  } else {
    std::string joined = duoi + std::string(data);
    s.bpDuoi = joined.size() > kBpDuoi ? joined.substr(joined.size() - kBpDuoi) : joined;
  }
}

void gmDoiCo(Session& s, std::pair<uint16_t, uint16_t> co) {
  std::shared_ptr<CellScreen> gscr;
  {
    std::lock_guard l(s.mu);
    gscr = s.gscr;
  }
  if (gscr) gscr->Resize(co.first, co.second);
}

}  // namespace

std::optional<std::string> vungCuonCuoi(std::string_view b) {
  std::optional<std::string> last;
  for (size_t i = b.find("\x1b["); i != std::string_view::npos; i = b.find("\x1b[", i + 1)) {
    size_t j = i + 2;
    while (j < b.size() && ((b[j] >= '0' && b[j] <= '9') || b[j] == ';')) ++j;
    if (j < b.size() && b[j] == 'r') last = std::string(b.substr(i, j + 1 - i));
  }
  return last;
}

std::shared_ptr<EmuFeed> Manager::napEmuLocked(const std::shared_ptr<Session>& s) {
  if (!s->emu || s->napEmu || s->napDong) return nullptr;
  std::weak_ptr<Session> ws = s;
  s->napEmu = std::make_shared<EmuFeed>(s->emu, [ws](std::string answers) {
    auto p = ws.lock();
    if (!p || p->closed) return;
    std::lock_guard w(p->writeMu);
    p->ptmx->Write(answers).ok();
  });
  return s->napEmu;
}

void Manager::chayNapEmu(const std::shared_ptr<Session>& s, const std::shared_ptr<EmuFeed>& nap) {
  if (nap) chay("napEmu/" + s->id, [nap] { nap->Run(); });
}

std::shared_ptr<EmuScreen> emuDaDoc(Session& s) {
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<EmuFeed> nap;
  {
    std::lock_guard l(s.mu);
    emu = s.emu;
    nap = s.napEmu;
  }
  if (emu && nap) nap->Sync(kChoEmu);
  return emu;
}

void Manager::readLoop(const std::shared_ptr<Session>& s) {
  auto q = std::make_shared<ChunkQueue>();
  {
    std::lock_guard l(s->docMu);
    s->manh = q;
  }
  std::shared_ptr<EmuFeed> nap;
  {
    std::lock_guard l(s->mu);
    nap = napEmuLocked(s);
  }
  chayNapEmu(s, nap);
  chay("docPTY/" + s->id, [this, s, q] { docPTY(s, q); });

  safego::Run("agentspawn/readLoop/" + s->id, [&] {
    // Its quiet timer is the floor of every keystroke's echo.
    platform::PreciseTimers();
    platform::ShortTimeSlices();
    std::string batch;
    for (;;) {
      manhMau m;
      if (q->Take(m, std::nullopt) == ChunkQueue::Pop::kClosed) return;
      if (m.co) {
        gmDoiCo(*s, *m.co);
        if (m.xong) m.xong->Close();
        continue;
      }
      batch = std::move(m.b);
      const auto age = Clock::now() + kTuoiLo;
      auto quiet = m.doc + kYenLang;
      bool het = false;
      std::optional<manhMau> marker;
      while (batch.size() < kLoToiDa) {
        manhMau next;
        auto r = q->Take(next, std::min(quiet, age));
        if (r == ChunkQueue::Pop::kTimeout) break;
        if (r == ChunkQueue::Pop::kClosed) {
          het = true;
          break;
        }
        if (next.co) {
          marker = std::move(next);
          break;
        }
        batch += next.b;
        quiet = next.doc + kYenLang;
      }
      flush(s, batch);
      batch.clear();
      if (marker) {
        gmDoiCo(*s, *marker->co);
        if (marker->xong) marker->xong->Close();
      }
      if (het) return;
    }
  });
  // Also after a caught crash: the reader must never block on a full queue.
  manhMau rest;
  while (q->Take(rest, std::nullopt) != ChunkQueue::Pop::kClosed) {
    if (rest.xong) rest.xong->Close();
  }
  // The emulator holds the last output too before the end is reported.
  // Whatever is written into it later is written by the writer.
  {
    std::lock_guard l(s->mu);
    nap = s->napEmu;
    s->napDong = true;
  }
  if (nap) {
    nap->Close();
    nap->WaitDone(kChoEmu);
  }
  s->loopXong.Close();
}

void Manager::docPTY(const std::shared_ptr<Session>& s, const std::shared_ptr<ChunkQueue>& q) {
  safego::Run("agentspawn/docPTY/" + s->id, [&] {
    platform::ShortTimeSlices();  // a keystroke's echo waits for this read
    std::string buf(kDocBuf, '\0');
    for (;;) {
      auto n = s->ptmx->Read(buf.data(), buf.size());
      if (!n.ok()) {
        logx::Printf("agentspawn read {}: {}", s->id, n.error().message());
        return;
      }
      if (*n == 0) return;
      const auto doc = Clock::now();  // the batch's quiet counts from here
      s->lastOut = UnixNs();
      std::string_view got(buf.data(), *n);
      soi2004(*s, got);
      std::lock_guard l(s->docMu);
      if (s->manhDong || !s->manh) continue;
      s->manh->Put(manhMau{std::string(got), std::nullopt, nullptr, doc});
    }
  });
  {
    std::lock_guard l(s->docMu);
    s->manhDong = true;
    q->Close();
  }
  s->docXong.Close();
}

void Manager::flush(const std::shared_ptr<Session>& s, std::string& batch) {
  if (batch.empty()) return;
  ScrollFilter* filter = nullptr;
  {
    std::lock_guard l(s->mu);
    filter = s->scrollFilter.get();
  }
  std::string filtered = filter ? filter->Feed(batch) : batch;
  auto chunk = std::make_shared<const std::string>(std::move(filtered));
  const std::string& out = *chunk;

  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<EmuFeed> nap;
  std::shared_ptr<CellScreen> gscr;
  bool feedRaw = false;
  {
    std::lock_guard l(s->mu);
    s->screen += out;
    s->duoiAgent += out;
    if (s->duoiAgent.size() > kDuoiMax) s->duoiAgent = s->duoiAgent.substr(s->duoiAgent.size() - kDuoiGiu);
    if (auto v = vungCuonCuoi(out)) s->vungCuon = *v;
    if (filter && filter->TakeResetVung()) s->vungCuon = "\x1b[r";
    if (s->screen.size() > kRingCap + kRingCap / 2) s->screen.erase(0, s->screen.size() - kRingCap);
    if (s->xvVT && !s->daRoi) {
      feedRaw = true;
      s->screenRaw += batch;
      s->rawN += static_cast<int64_t>(batch.size());
      if (s->screenRaw.size() > kRingCap) s->screenRaw = s->screenRaw.substr(s->screenRaw.size() - kRingCap);
    }
    emu = s->emu;
    nap = s->napEmu;
    gscr = s->gscr;
    // Viewers are served in the same step that stores the chunk, so a viewer
    // that attaches sees it either in its image or in its queue, never both.
    broadcastLocked(*s, chunk);
    // Counted once every viewer has it: whoever sees the count may look at
    // the viewers' queues.
    s->bytesOut += out.size();
    // The emulator is fed in the same order, off this thread: it answers
    // the program's queries itself, once it has read up to them.
    if (nap) nap->Put(out);
  }

  if (emu && !nap) emu->Write(out);
  const std::string& feed = feedRaw ? batch : out;
  std::string answers;
  if (gscr) {
    answers = gscr->Feed(feed);
  } else if (!nap) {
    // No cell screen to answer: a program that asks where the cursor is
    // would otherwise wait for an answer that never comes.
    auto [cx, cy] = emu ? emu->Cursor() : std::pair<int, int>{0, 0};
    answers = gotmux::AnswerQueries(feed, s->queryTail, cy, cx);
  }
  if (!answers.empty()) {
    std::lock_guard l(s->writeMu);
    s->ptmx->Write(answers).ok();
  }
  Recipes()->DongHopWhatsNew(*this, *s, out);
  // The viewers have the bytes; only a backlog past the emulator's cap holds
  // the next batch (and through it the program) back.
  while (nap && !nap->WaitRoom(kChoEmu) && !s->closed) {
  }
}

void Manager::broadcastLocked(Session& s, const std::shared_ptr<const std::string>& chunk) {
  std::vector<std::shared_ptr<ViewerQueue>> qs;
  {
    std::lock_guard l(s.listenMu);
    qs.reserve(s.listeners.size());
    for (auto& [id, q] : s.listeners) qs.push_back(q);
  }
  if (qs.empty()) return;
  std::shared_ptr<const std::string> img;
  auto image = [&] {
    if (!img) img = std::make_shared<const std::string>(s.vungCuon + std::string(s.Ring()));
    return img;
  };
  const auto at = Clock::now();
  for (auto& q : qs) {
    auto r = q->Put(chunk, image, at);
    if (r.dropped == 0) continue;
    uint64_t before = s.dropped.fetch_add(r.dropped);
    uint64_t total = before + r.dropped;
    if (before == 0 || before / 50 != total / 50) {
      logx::Printf("agentspawn {}: người xem không kịp nhận, đã bỏ {} khúc", s.id, total);
    }
  }
}

void Manager::broadcastClosed(Session& s) {
  std::lock_guard l(s.listenMu);
  for (auto& [id, q] : s.listeners) q->Close();
  s.listeners.clear();
  s.listenDong = true;
}

Result<Manager::Viewer> Manager::Attach(const std::string& key) {
  auto s = phien(key);
  if (!s || s->closed) return ErrNotRunning;
  auto q = std::make_shared<ViewerQueue>();
  const uint64_t id = ++s->outSeq;
  Viewer v;
  {
    std::lock_guard l(s->mu);
    v.snapshot = s->vungCuon + std::string(s->Ring());
    std::lock_guard l2(s->listenMu);
    if (s->listenDong) return ErrNotRunning;
    s->listeners[id] = q;
  }
  std::weak_ptr<Session> ws = s;
  std::weak_ptr<ViewerQueue> wq = q;
  q->SetCatchUp([ws, wq] {
    auto live = ws.lock();
    auto viewer = wq.lock();
    if (!live || !viewer) return;
    std::lock_guard l(live->mu);
    viewer->CatchUp([&] { return std::make_shared<const std::string>(live->vungCuon + std::string(live->Ring())); });
  });
  v.queue = q;
  v.detach = [ws, id] {
    if (auto live = ws.lock()) {
      std::lock_guard l(live->listenMu);
      live->listeners.erase(id);
    }
  };
  return v;
}

std::string Manager::SnapshotSerialize(const std::string& key) {
  auto s = phien(key);
  if (!s) return "";
  std::string vc;
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<EmuFeed> nap;
  {
    std::lock_guard l(s->mu);
    vc = s->vungCuon;
    emu = s->emu;
    nap = s->napEmu;
  }
  if (!emu || !Recipes()->VtEmuBat()) return "";
  if (nap) nap->Sync(kChoEmu);
  std::string ser = emu->Serialize();
  if (vc.empty() || Contains(ser, vc)) return ser;
  return vc + ser;
}

std::optional<gotmux::Snapshot> Manager::KhungChuTron(const std::string& key) {
  auto s = phien(key);
  if (!s) return std::nullopt;
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<EmuFeed> nap;
  {
    std::lock_guard l(s->mu);
    emu = s->emu;
    nap = s->napEmu;
  }
  if (!emu) return std::nullopt;
  if (nap) nap->Sync(kChoEmu);
  return emu->khungChuTron();
}

void Manager::ChenChuHost(const std::string& key, std::string_view bytes) {
  if (bytes.empty()) return;
  auto s = phien(key);
  if (!s) return;
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<EmuFeed> nap;
  {
    std::lock_guard l(s->mu);
    emu = s->emu;
    nap = s->napEmu;
    if (nap) nap->Put(bytes);
  }
  if (!emu) return;
  if (!nap) emu->Write(bytes);
  s->bytesOut += bytes.size();
}

std::string Manager::ScreenTail(const std::string& key, size_t n) {
  auto s = phien(key);
  if (!s) return "";
  std::lock_guard l(s->mu);
  std::string_view r = s->Ring();
  return std::string(r.size() > n ? r.substr(r.size() - n) : r);
}

}  // namespace juv::agentspawn
