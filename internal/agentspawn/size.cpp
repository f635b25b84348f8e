// Terminal size kept in step with the output, forced redraw, screen accessors.
#include <fmt/format.h>

#include "internal/agentspawn/manager.h"
#include "internal/base/termsize.h"
#include "internal/logx/log.h"
#include "internal/manhinh/phien.h"
#include "internal/rodivaz/rodivaz.h"

namespace juv::agentspawn {

using std::chrono::milliseconds;

namespace {

constexpr milliseconds kChoDoiCo{200};

// Whether the chunk queue exists and is still open.
// Waits for the coalescing loop to apply a size marker, 200 ms at most.
void xvChoDoiCo(const std::shared_ptr<Signal>& done) {
  if (done) done->Wait(kChoDoiCo);
}

bool coManh(Session& s) {
  std::lock_guard l(s.docMu);
  return s.manh && !s.manhDong;
}

}  // namespace

// docMu held: the size marker lands between the output read before and after.
Status Manager::datCoKhoaXong(Session& s, uint16_t cols, uint16_t rows, bool store, std::shared_ptr<Signal> done) {
  if (auto st = s.ptmx->SetSize(cols, rows); !st.ok()) return st;
  if (cols != s.cols || rows != s.rows) s.coDoiTuRing = true;
  if (store) {
    s.cols = cols;
    s.rows = rows;
  }
  if (s.manh && !s.manhDong) s.manh->Put(manhMau{"", std::make_pair(cols, rows), std::move(done)});
  return Status::Ok();
}

Status Manager::datCoThuTuCho(Session& s, uint16_t cols, uint16_t rows, std::shared_ptr<Signal> done) {
  std::lock_guard l(s.docMu);
  return datCoKhoaXong(s, cols, rows, true, std::move(done));
}

Status Manager::Resize(const std::string& key, uint16_t cols, uint16_t rows) { return ResizeTu(key, "", cols, rows); }

Status Manager::ResizeTu(const std::string& key, const std::string& source, uint16_t cols, uint16_t rows) {
  // The terminal, both emulators and the cell screen all follow this size.
  cols = static_cast<uint16_t>(ClampTermCols(cols));
  rows = static_cast<uint16_t>(ClampTermRows(rows));
  auto s = phien(key);
  if (!s || !s->ptmx) return ErrNotRunning;
  const uint16_t oldC = static_cast<uint16_t>(s->cols.load());
  const uint16_t oldR = static_cast<uint16_t>(s->rows.load());
  std::shared_ptr<Signal> done;
  if (s->xvVT && !s->daRoi) done = std::make_shared<Signal>();
  if (auto st = datCoThuTuCho(*s, cols, rows, done); !st.ok()) return st;
  if (cols != oldC || rows != oldR) {
    logx::Printf("agentspawn {}: đổi cỡ {}x{} → {}x{} ({})", key, oldC, oldR, cols, rows,
                 source.empty() ? "-" : source);
  }
  std::shared_ptr<EmuScreen> emu;
  std::shared_ptr<CellScreen> gscr;
  {
    std::lock_guard l(s->mu);
    if (s->scrollFilter && rows != 0) s->scrollFilter->SetRows(rows);
    const bool emuBat = Recipes()->VtEmuBat();
    // Output written for another width would replay as garbage.
    if (cols != oldC && !(s->emu && emuBat)) {
      s->screen.clear();
      s->vungCuon.clear();
    }
    emu = s->emu;
    gscr = s->gscr;
    // In order with the output the emulator has still to read.
    if (s->napEmu) {
      s->napEmu->Resize(cols, rows);
      emu = nullptr;
    }
  }
  if (emu) emu->Resize(cols, rows);
  if (gscr) {
    if (!coManh(*s)) {
      gscr->Resize(cols, rows);
    } else {
      xvChoDoiCo(done);
    }
  }
  return Status::Ok();
}

void Manager::epVeLai(const std::shared_ptr<Session>& s, milliseconds pause, const std::string& reason) {
  if (!s || !s->ptmx) return;
  const bool theoDong = s->xvVT != nullptr;
  auto shrink = [&](bool back) {
    std::lock_guard l(s->docMu);
    uint16_t c = static_cast<uint16_t>(s->cols.load());
    uint16_t r = static_cast<uint16_t>(s->rows.load());
    if (theoDong ? r < 3 : c < 2) return;
    uint16_t nc = back || theoDong ? c : static_cast<uint16_t>(c - 1);
    uint16_t nr = back || !theoDong ? r : static_cast<uint16_t>(r - 1);
    if (datCoKhoaXong(*s, nc, nr, false, nullptr).ok() && !back) {
      logx::Printf("agentspawn {}: đổi cỡ {}x{} → {}x{} (ep-ve-lai, ly_do={})", s->id, c, r, nc, nr, reason);
    }
  };
  shrink(false);
  ngu(pause);
  shrink(true);
}

std::pair<uint16_t, uint16_t> Manager::Size(const std::string& key) {
  auto s = phien(key);
  if (!s) return {0, 0};
  return {static_cast<uint16_t>(s->cols.load()), static_cast<uint16_t>(s->rows.load())};
}

std::string Manager::ManHinh(const std::string& key) {
  auto s = phien(key);
  if (!s) return "";
  std::lock_guard l(s->mu);
  return s->manHinh;
}

std::string Manager::LyDoTerm(const std::string& key) {
  auto s = phien(key);
  if (!s) return "";
  std::lock_guard l(s->mu);
  return s->lyDoTerm;
}

bool Manager::EmuBat(const std::string& key) {
  auto s = phien(key);
  if (!s) return false;
  std::lock_guard l(s->mu);
  return s->emu != nullptr;
}

std::optional<Manager::EmuMan> Manager::EmuDocMan(const std::string& key) {
  auto s = phien(key);
  if (!s) return std::nullopt;
  auto emu = emuDaDoc(*s);
  if (!emu) return std::nullopt;
  EmuMan m;
  m.viewport = emu->DongViewport();
  m.lichSu = emu->DongLichSu(500);
  std::tie(m.cx, m.cy) = emu->Cursor();
  m.alt = emu->IsAlt();
  return m;
}

std::shared_ptr<CellScreen> Manager::GotmuxScreen(const std::string& key) {
  auto s = phien(key);
  if (!s) return nullptr;
  std::lock_guard l(s->mu);
  return s->gscr;
}

Result<std::shared_ptr<rodivaz::Session>> Manager::RodivazStart(const std::string& key) {
  auto s = phien(key);
  if (!s) return ErrNotRunning;
  std::lock_guard l(s->mu);
  if (!s->gscr) return ErrNotRunning;
  if (s->rodivaz && s->rodivaz->Failed()) s->rodivaz.reset();
  if (!s->rodivaz) s->rodivaz = std::make_shared<rodivaz::Session>(s->gscr, s->xvVT);
  return s->rodivaz;
}

void Manager::RodivazStop(const std::string& key) {
  auto s = phien(key);
  if (!s) return;
  std::lock_guard l(s->mu);
  s->rodivaz.reset();
}

uint64_t Manager::DoiSeq(const std::string& key) {
  auto s = phien(key);
  if (!s) return 0;
  std::shared_ptr<CellScreen> gscr;
  {
    std::lock_guard l(s->mu);
    gscr = s->gscr;
  }
  return gscr ? gscr->Seq() : s->bytesOut.load();
}

std::optional<uint64_t> Manager::DoiSeqCoMan(const std::string& key) {
  auto s = phien(key);
  if (!s) return std::nullopt;
  std::shared_ptr<CellScreen> gscr;
  {
    std::lock_guard l(s->mu);
    if (s->manHinh.empty()) return std::nullopt;
    gscr = s->gscr;
  }
  return gscr ? gscr->Seq() : s->bytesOut.load();
}

std::pair<manhinh::ScreenText, Status> Manager::ManHinhChu(const std::string& key, int history) {
  if (history < 0) history = 0;
  if (auto gscr = GotmuxScreen(key)) return {manhinh::ChuCuaManO(*gscr, history), Status::Ok()};
  auto s = phien(key);
  if (!s || s->closed) return {manhinh::ScreenText{}, ErrNotRunning};
  auto emu = emuDaDoc(*s);
  if (!emu) {
    manhinh::ScreenText t;
    t.Mode = "term";
    return {t, ErrKhongCoEmu};
  }
  return {emu->Chu(history), Status::Ok()};
}

std::optional<Manager::ChuCell> Manager::ChuMan(const std::string& key) {
  auto gscr = GotmuxScreen(key);
  if (!gscr) return std::nullopt;
  ChuCell c;
  c.text = gscr->VanBan();
  std::tie(c.cols, c.rows) = gscr->Size();
  return c;
}

void Manager::xvPhatLai(const std::shared_ptr<Session>& s) {
  std::string raw;
  int64_t rawN = 0;
  std::shared_ptr<NodeVT> vt;
  {
    std::lock_guard l(s->mu);
    raw = s->screenRaw;
    rawN = s->rawN;
    vt = s->xvVT;
  }
  if (!vt) return;
  if (manhinh::XvPhatLai(*vt, s->id, raw, rawN, s->coDoiTuRing, s->closed)) {
    chay("epVeLai/" + s->id, [this, s] { epVeLai(s, milliseconds(80), "xv-dung-lai"); });
  }
}

void Manager::roiTerm(const std::shared_ptr<Session>& s) {
  std::shared_ptr<EmuFeed> nap;
  std::shared_ptr<CellScreen> old;
  std::shared_ptr<gotmux::Signal> doi;
  {
    std::lock_guard l(s->mu);
    if (!s->gscr || s->closed) return;
    s->emu = manhinh::MoiTuRing(static_cast<int>(s->cols.load()), static_cast<int>(s->rows.load()), s->Ring());
    nap = napEmuLocked(s);
    s->daRoi = true;
    old = std::move(s->gscr);
    s->gscr = nullptr;
    s->manHinh = "term";
    s->lyDoTerm = "xv-hong";
    s->rodivaz.reset();  // its screen is gone
    s->screenRaw.clear();
    s->rawN = 0;
    doi = s->doiMan;
  }
  chayNapEmu(s, nap);
  // Cell viewers waiting on the old screen learn that the engine changed.
  if (doi) doi->Fire();
  old->Close();
  logx::Printf("agentspawn {}: xv hỏng, rơi về term (ly_do=xv-hong)", s->id);
  manhinh::BaoRoiTerm("xv-hong");
}

}  // namespace juv::agentspawn
