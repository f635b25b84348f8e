// One virtual terminal in the emulator process: output and size out,
// captures, history, long frames and text in, replays after a restart or
// an overflow of the send queue.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/termsize.h"
#include "internal/gomlog/gomlog.h"
#include "internal/logx/log.h"
#include "internal/safego/safego.h"
#include "internal/xv/xv.h"

namespace juv::xv {

namespace {

using nlohmann::json;

// 0 for a missing key, another type, or a number beyond 64 bits (converting
// that would be undefined).
int64_t I(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d) : 0;
  }
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)) return 0;
  return it->get<int64_t>();
}

bool B(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<bool> Bools(const json& j, const char* k) {
  std::vector<bool> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& b : *it) out.push_back(b.is_boolean() && b.get<bool>());
  return out;
}

gotmux::Lines LinesOf(const json& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() ? gotmux::Lines{} : gotmux::LinesFromJSON(*it);
}

Mode ModeOf(const json& j) {
  Mode m;
  auto it = j.find("m");
  if (it == j.end() || !it->is_object()) return m;
  m.AC = B(*it, "ac");
  m.BP = B(*it, "bp");
  auto mo = it->find("mouse");
  if (mo != it->end() && mo->is_string()) m.Mouse = mo->get<std::string>();
  m.SGR = B(*it, "sgr");
  return m;
}

std::string TrimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

VT::VT(std::shared_ptr<Bo> b, uint32_t sid, int cols, int rows)
    : b_(std::move(b)), sid_(sid), cols_(cols), rows_(rows) {}

void VT::DatTraLoi(std::function<void(std::string)> fn) {
  std::lock_guard lk(mu_);
  traLoi_ = std::move(fn);
}

void VT::DatPhatLai(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  phatLai_ = std::move(fn);
}

void VT::DatHong(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onHong_ = std::move(fn);
}

void VT::DatBao(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  bao_ = std::move(fn);
}

void VT::OnOSC(int number, std::function<void(std::string)> cb) {
  if (number != 777) {
    logx::Printf("xv: OnOSC({}) không hỗ trợ — chỉ 777", number);
    return;
  }
  std::lock_guard lk(mu_);
  oscFn_ = std::move(cb);
}

void VT::Write(std::string_view bytes) { Gui(kW, bytes); }

bool VT::WriteHost(std::string_view bytes) {
  Gui(kHost, bytes);
  return true;
}

void VT::Gui(uint8_t op, std::string_view bytes) {
  if (bytes.empty()) return;
  std::lock_guard lk(b_->mu_);
  if (op == kW) {
    int64_t n = static_cast<int64_t>(bytes.size());
    wN_ += n;
    if (boQua_ > 0) {
      int64_t cut = std::min(boQua_, n);
      bytes.remove_prefix(static_cast<size_t>(cut));
      boQua_ -= cut;
    }
  }
  // Dropped bytes come back with the next replay.
  if (bytes.empty() || !sanSang_ || !b_->song_ || daDong_) return;
  if (static_cast<int64_t>(bytes.size()) + b_->qBytes_ > kQueueCeiling) {
    sanSang_ = false;
    if (!choHoi_) {
      choHoi_ = true;
      logx::Printf("xv: sid {} tràn hàng gửi (>{} MB) — dựng lại sid", sid_, kQueueCeiling >> 20);
      auto self = shared_from_this();
      b_->tasks_.Go("xv/dungLaiSid", [self](std::stop_token st) { self->DungLaiSid(st); });
    }
    return;
  }
  for (size_t i = 0; i < bytes.size(); i += kWriteChunk) {
    b_->XepLocked(op, sid_, bytes.substr(i, kWriteChunk));
  }
  ++ver_;
}

void VT::DungLaiSid(std::stop_token st) {
  int lanMo;
  {
    std::unique_lock lk(b_->mu_);
    auto bo = b_;
    auto stays = [&] { return !bo->song_ || daDong_ || !choHoi_; };
    bo->vanDi_.wait(lk, st, [&] { return stays() || bo->qBytes_ < kReopenLevel; });
    if (st.stop_requested() || stays()) return;
    std::string pl;
    PutU16(pl, static_cast<uint16_t>(cols_));
    PutU16(pl, static_cast<uint16_t>(rows_));
    PutU32(pl, kScrollback);
    bo->XepLocked(kOpen, sid_, pl);
    lanMo = ++lanMo_;
  }
  gomlog::Dong(fmt::format("nguon=xv-tran-hang sid={} mo_lai_lan={}", sid_, lanMo));
  XinPhatLai();
}

void VT::XinPhatLai() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = phatLai_;
  }
  if (fn) {
    fn();
    return;
  }
  int64_t n;
  {
    std::lock_guard lk(b_->mu_);
    n = wN_;
  }
  PhatLai("", n);
}

void VT::PhatLai(std::string_view raw, int64_t rawN) {
  {
    std::lock_guard lk(b_->mu_);
    if (!b_->song_ || daDong_) return;
    // Output already in raw but not yet given to Write is skipped when it comes.
    boQua_ = std::max<int64_t>(0, rawN - wN_);
    for (size_t i = 0; i < raw.size(); i += kWriteChunk) {
      b_->XepLocked(kWQ, sid_, raw.substr(i, kWriteChunk));
    }
    sanSang_ = true;
    choHoi_ = false;
    b_->vanDi_.notify_all();
    ++ver_;
    ++lanMo_;
  }
  BaoDoi();
}

void VT::Resize(int cols, int rows) {
  if (cols < 2) cols = 2;
  if (rows <= 0) rows = 1;
  cols = ClampTermCols(cols);
  rows = ClampTermRows(rows);
  std::lock_guard lk(b_->mu_);
  cols_ = cols;
  rows_ = rows;
  if (sanSang_ && b_->song_) {
    std::string pl;
    PutU16(pl, static_cast<uint16_t>(cols));
    PutU16(pl, static_cast<uint16_t>(rows));
    b_->XepLocked(kR, sid_, pl);
  }
  ++ver_;
}

std::pair<int, int> VT::Size() {
  std::lock_guard lk(b_->mu_);
  return {cols_, rows_};
}

VT::ChupKQ VT::ChupKhung() {
  uint64_t ver;
  {
    std::lock_guard lk(b_->mu_);
    ver = ver_;
  }
  {
    std::lock_guard lk(mu_);
    if (coCache_ && cacheV_ == ver) return {cache_, ""};
  }
  auto ans = b_->Hoi(*this, kSnap, [](uint32_t id) {
    std::string pl;
    PutU32(pl, id);
    PutU8(pl, 0);
    return pl;
  });
  json j;
  std::string why;
  if (!ans) {
    why = ans.error().msg;
  } else {
    j = json::parse(*ans, nullptr, false);
    if (!j.is_object()) why = "ảnh chụp không đọc được";
  }
  if (!why.empty()) {
    auto [cols, rows] = Size();
    Khung k;
    {
      std::lock_guard lk(mu_);
      if (!baoTre_) {
        baoTre_ = true;
        logx::Printf("xv: sid {} chụp lỗi ({}) — dùng ảnh chụp cuối", sid_, why);
      }
      if (coCache_) {
        k = cache_;
      } else {
        k.Snapshot.Proto = gotmux::Proto;
        k.Snapshot.Cols = cols;
        k.Snapshot.Rows = rows;
        k.Snapshot.Cells.assign(static_cast<size_t>(rows), gotmux::Row{});
      }
    }
    return {std::move(k), why};
  }
  Khung k;
  auto& s = k.Snapshot;
  s.Proto = gotmux::Proto;
  s.Cols = static_cast<int>(I(j, "cols"));
  s.Rows = static_cast<int>(I(j, "rows"));
  s.CX = static_cast<int>(I(j, "cx"));
  s.CY = static_cast<int>(I(j, "cy"));
  s.Hidden = B(j, "hidden");
  s.Alt = B(j, "alt");
  s.Hist = static_cast<int>(I(j, "hist"));
  s.HBase = I(j, "base");
  s.Cells = LinesOf(j, "cells");
  s.Wrap = Bools(j, "wrap");
  k.M = ModeOf(j);
  std::lock_guard lk(mu_);
  cache_ = k;
  cacheV_ = ver;
  coCache_ = true;
  baoTre_ = false;
  return {std::move(k), ""};
}

gotmux::Snapshot VT::Snap() { return ChupKhung().khung.Snapshot; }

gotmux::CursorPos VT::Cursor() {
  auto k = ChupKhung().khung;
  return {k.Snapshot.CX, k.Snapshot.CY, k.Snapshot.Hidden};
}

bool VT::Alt() { return ChupKhung().khung.Snapshot.Alt; }
bool VT::BracketedPaste() { return ChupKhung().khung.M.BP; }
bool VT::AppCursor() { return ChupKhung().khung.M.AC; }
gotmux::Lines VT::View() { return ChupKhung().khung.Snapshot.Cells; }
std::vector<bool> VT::ViewWrap() { return ChupKhung().khung.Snapshot.Wrap; }
int VT::HistoryLen() { return ChupKhung().khung.Snapshot.Hist; }

std::pair<int, int64_t> VT::HistoryBase() {
  auto k = ChupKhung().khung;
  return {k.Snapshot.Hist, k.Snapshot.HBase};
}

gotmux::RangeAbs VT::Hist(uint8_t kind, int64_t from, int count) {
  auto ans = b_->Hoi(*this, kHist, [&](uint32_t id) {
    std::string pl;
    PutU32(pl, id);
    PutU8(pl, kind);
    PutI64(pl, from);
    PutI32(pl, count);
    return pl;
  });
  gotmux::RangeAbs r;
  if (!ans) return r;
  auto j = json::parse(*ans, nullptr, false);
  if (!j.is_object()) return r;
  r.lines = LinesOf(j, "lines");
  r.wrap = Bools(j, "wrap");
  r.rel = static_cast<int>(I(j, "rel"));
  r.total = static_cast<int>(I(j, "total"));
  r.base = I(j, "base");
  return r;
}

gotmux::Lines VT::History() { return Hist(0, 0, -1).lines; }
gotmux::Lines VT::HistoryRange(int from, int n) { return Hist(0, from, n).lines; }

std::pair<gotmux::Lines, std::vector<bool>> VT::HistoryRangeWrap(int from, int n) {
  auto r = Hist(0, from, n);
  return {std::move(r.lines), std::move(r.wrap)};
}

gotmux::RangeState VT::HistoryRangeState(int from, int n) {
  auto r = Hist(0, from, n);
  return {std::move(r.lines), std::move(r.wrap), r.total, r.base};
}

gotmux::RangeAbs VT::HistoryRangeAbs(int64_t absFrom, int n) { return Hist(1, absFrom, n); }

Result<KhungDai> VT::ChupDai(int64_t from, int count) {
  int lanMo = 0;
  auto ans = b_->Hoi(*this, kKhung, [&](uint32_t id) {
    lanMo = lanMo_;  // the builder runs under the Bo's lock
    std::string pl;
    PutU32(pl, id);
    PutI64(pl, from);
    PutI32(pl, count);
    return pl;
  });
  if (!ans) return ans.error();
  auto j = json::parse(*ans, nullptr, false);
  if (!j.is_object()) return Err("khung dài không đọc được");
  KhungDai k;
  k.The = std::to_string(lanMo) + "." + std::to_string(I(j, "gen"));
  k.Cols = static_cast<int>(I(j, "cols"));
  k.Rows = static_cast<int>(I(j, "rows"));
  k.Alt = B(j, "alt");
  k.CX = static_cast<int>(I(j, "cx"));
  k.CY = static_cast<int>(I(j, "cy"));
  k.Hidden = B(j, "hidden");
  k.Goc = I(j, "base");
  k.Song = I(j, "song");
  k.Dau = I(j, "dau");
  k.Lines = LinesOf(j, "lines");
  k.Wrap = Bools(j, "wrap");
  k.M = ModeOf(j);
  return k;
}

Result<VanBanKQ> VT::VanBanDay(bool screenOnly) {
  auto ans = b_->Hoi(*this, kText, [&](uint32_t id) {
    std::string pl;
    PutU32(pl, id);
    PutU8(pl, screenOnly ? 1 : 0);
    return pl;
  });
  if (!ans) return ans.error();
  auto j = json::parse(*ans, nullptr, false);
  if (!j.is_object()) return Err("chữ không đọc được");
  VanBanKQ v;
  auto it = j.find("lines");
  if (it != j.end() && it->is_array()) {
    for (const auto& l : *it) v.Lines.push_back(l.is_string() ? l.get<std::string>() : "");
  }
  v.Live = static_cast<int>(I(j, "live"));
  v.VY = static_cast<int>(I(j, "vy"));
  v.Rows = static_cast<int>(I(j, "rows"));
  v.Alt = B(j, "alt");
  return v;
}

std::string VT::VanBan() {
  std::string out;
  if (auto v = VanBanDay(true)) {
    for (auto& l : v->Lines) out += TrimRight(l) + "\n";
    return out;
  }
  for (const auto& row : ChupKhung().khung.Snapshot.Cells) out += gotmux::RowText(row) + "\n";
  return out;
}

bool VT::ChuaChu(std::string_view needle) {
  if (needle.empty()) return false;
  auto v = VanBanDay(false);
  if (!v) return VanBan().find(needle) != std::string::npos;
  for (const auto& l : v->Lines) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

void VT::GuiTraLoi(std::string bytes) {
  std::lock_guard lk(mu_);
  if (repDong_) return;
  if (!rep_->TryPut(std::move(bytes))) {
    logx::Printf("xv: sid {} dồn quá nhiều câu trả lời truy vấn, bỏ", sid_);
  }
}

void VT::Osc(std::string text) {
  std::function<void(std::string)> fn;
  {
    std::lock_guard lk(mu_);
    fn = oscFn_;
  }
  if (fn) fn(std::move(text));
}

void VT::BaoHong() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onHong_;
  }
  if (fn) fn();
}

void VT::BaoDoi() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = bao_;
  }
  if (fn) fn();
}

void VT::Close() {
  {
    std::lock_guard lk(b_->mu_);
    if (daDong_) return;
    daDong_ = true;
    b_->vanDi_.notify_all();
    b_->vts_.erase(sid_);
    if (b_->song_) b_->XepLocked(kClose, sid_, "");
  }
  std::lock_guard lk(mu_);
  repDong_ = true;
  rep_->Close();
}

}  // namespace juv::xv
