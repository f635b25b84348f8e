// The shared-size arbiter and the pinned-machine record. Every arbiter
// operation holds the one lock for its whole run; the record has its own
// lock, taken after the arbiter's (through the pinned-machine provider) and
// never held across a cloud call.
#include "internal/server/features/terminal/cochung.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "internal/base/termsize.h"
#include "internal/base/text.h"

namespace juv::server {

namespace {

// A viewer's or a record's size within the host's terminal limit.
void clampCo(uint16_t& cols, uint16_t& rows) {
  cols = static_cast<uint16_t>(ClampTermCols(cols));
  rows = static_cast<uint16_t>(ClampTermRows(rows));
}

// Rows in effect: a waiting row count once it is old enough, else rows.
uint16_t rowsEff(const coXem& v, CoTime now) {
  if (v.rowCho != 0 && now - v.rowChoLuc >= kCoRowCho) return v.rowCho;
  return v.rows;
}

// The first n characters (code points) of UTF-8 text.
std::string catKyTu(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return s.substr(0, i);
      ++count;
    }
  }
  return s;
}

uint16_t u16(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  if (it->is_number_float()) {
    double d = it->get<double>();
    return d >= 0 && d <= 65535 ? static_cast<uint16_t>(d) : 0;
  }
  if (it->is_number_unsigned()) {
    auto v = it->get<uint64_t>();
    return v <= 65535 ? static_cast<uint16_t>(v) : 0;
  }
  auto v = it->get<int64_t>();
  return v >= 0 && v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// The stored record; none for "", "null", text that does not parse or an empty machine.
std::optional<ghimMayGT> docGhimMay(const std::string& raw) {
  std::string t = TrimSpace(raw);
  if (t.empty() || t == "null") return std::nullopt;
  auto j = nlohmann::json::parse(t, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  ghimMayGT gt;
  if (auto it = j.find("may"); it != j.end() && it->is_string()) gt.may = it->get<std::string>();
  if (gt.may.empty()) return std::nullopt;
  if (auto it = j.find("ten"); it != j.end() && it->is_string()) gt.ten = it->get<std::string>();
  gt.cols = u16(j, "cols");
  gt.rows = u16(j, "rows");
  clampCo(gt.cols, gt.rows);
  if (auto it = j.find("luc"); it != j.end() && it->is_number_integer()) gt.luc = it->get<int64_t>();
  return gt;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arbiter.

void doCoChung::SetGhimMay(GhimMayFn fn) {
  std::lock_guard l(mu_);
  ghimMay_ = std::move(fn);
}

std::pair<std::string, bool> doCoChung::mayGhim() {
  if (!ghimMay_) return {"", false};
  auto [may, ok] = ghimMay_();
  if (!ok || may.empty()) return {"", false};
  return {may, true};
}

coGhim* doCoChung::ghimSong(const std::string& key, CoTime now) {
  auto it = ghim_.find(key);
  if (it == ghim_.end()) return nullptr;
  if (it->second.seq != 0 || now < it->second.den) return &it->second;
  ghim_.erase(it);
  return nullptr;
}

coXem* doCoChung::viewerCo(const std::string& key, uint64_t viewer) {
  auto it = xem_.find(key);
  if (it == xem_.end()) return nullptr;
  auto v = it->second.find(viewer);
  return v == it->second.end() ? nullptr : &v->second;
}

bool doCoChung::coXemTrenMay(const std::string& key, const std::string& may) {
  auto it = xem_.find(key);
  if (it == xem_.end()) return false;
  for (const auto& [n, v] : it->second)
    if (v.may == may && v.cols != 0 && v.rows != 0) return true;
  return false;
}

CoKichThuoc doCoChung::eff(const std::string& key, CoTime now) {
  auto xit = xem_.find(key);
  // Pinned machine: its latest reporting viewer decides.
  if (auto [may, ok] = mayGhim(); ok && xit != xem_.end()) {
    const coXem* best = nullptr;
    for (const auto& [n, v] : xit->second) {
      if (v.may != may || v.cols == 0 || v.rows == 0) continue;
      if (!best || v.luc > best->luc) best = &v;
    }
    if (best) return {best->cols, rowsEff(*best, now)};
  }
  if (const coGhim* g = ghimSong(key, now)) return {g->cols, g->rows};

  uint16_t c = 0, r = 0;
  auto lay = [&](uint16_t vc, uint16_t vr) {
    if (vc == 0 || vr == 0) return;
    c = c == 0 ? vc : std::min(c, vc);
    r = r == 0 ? vr : std::min(r, vr);
  };
  if (xit != xem_.end())
    for (const auto& [n, v] : xit->second) lay(v.cols, rowsEff(v, now));
  if (auto mit = ma_.find(key); mit != ma_.end()) {
    auto& list = mit->second;
    list.erase(std::remove_if(list.begin(), list.end(), [now](const coMa& m) { return m.den <= now; }), list.end());
    for (const auto& m : list) lay(m.cols, m.rows);
    if (list.empty()) ma_.erase(mit);
  }
  return {c, r};
}

uint64_t doCoChung::Join(const std::string& key) {
  std::lock_guard l(mu_);
  uint64_t n = ++seq_;
  xem_[key][n] = coXem{};
  return n;
}

CoKichThuoc doCoChung::ReportMay(const std::string& key, uint64_t viewer, const std::string& may, uint16_t cols,
                                 uint16_t rows, CoTime now) {
  clampCo(cols, rows);
  std::lock_guard l(mu_);
  // A report that arrives after its viewer left (the socket's reader racing
  // its clean-up) must not bring it back: it would count for ever.
  coXem* cur = viewerCo(key, viewer);
  if (!cur) return eff(key, now);
  coXem prev = *cur;
  if (prev.rowCho != 0 && now - prev.rowChoLuc >= kCoRowCho) {
    prev.rows = prev.rowCho;
    prev.rowCho = 0;
  }
  coXem moi;
  moi.cols = cols;
  moi.rows = rows;
  moi.may = may.empty() ? prev.may : may;
  moi.luc = now;
  // A row or two at the same width is often a passing toolbar or keyboard:
  // wait before making the agent redraw.
  if (cols != 0 && cols == prev.cols && prev.rows != 0 && rows != 0) {
    int d = std::abs(static_cast<int>(rows) - static_cast<int>(prev.rows));
    if (d == 1 || d == 2) {
      moi.rows = prev.rows;
      moi.rowCho = rows;
      moi.rowChoLuc = prev.rowCho != 0 ? prev.rowChoLuc : now;
    }
  }
  *cur = moi;
  if (coGhim* g = ghimSong(key, now); g && g->seq == viewer && cols != 0 && rows != 0) {
    g->cols = cols;
    g->rows = rows;
  }
  return eff(key, now);
}

doCoChung::RoiDi doCoChung::LeaveMay(const std::string& key, uint64_t viewer, CoTime now) {
  std::lock_guard l(mu_);
  auto xit = xem_.find(key);
  if (xit == xem_.end()) return {};
  auto vit = xit->second.find(viewer);
  if (vit == xit->second.end()) return {};
  RoiDi out;
  auto git = ghim_.find(key);
  out.laGhim = git != ghim_.end() && git->second.seq == viewer;
  const coXem v = vit->second;
  xit->second.erase(vit);
  if (xit->second.empty()) xem_.erase(xit);
  if (out.laGhim) {
    git->second.seq = 0;
    git->second.den = now + kCoGhimCon;
  }
  if (auto [may, ok] = mayGhim(); ok && may == v.may) {
    out.laMay = true;
    return out;
  }
  uint16_t r = rowsEff(v, now);
  if (v.cols != 0 && r != 0) {
    out.maDen = now + maCon_;
    ma_[key].push_back(coMa{v.cols, r, out.maDen});
  }
  return out;
}

CoKichThuoc doCoChung::EffNow(const std::string& key, CoTime now) {
  std::lock_guard l(mu_);
  return eff(key, now);
}

std::optional<CoTime> doCoChung::MaDenSom(const std::string& key, CoTime now) {
  std::lock_guard l(mu_);
  auto mit = ma_.find(key);
  if (mit == ma_.end()) return std::nullopt;
  std::optional<CoTime> som;
  for (const auto& m : mit->second)
    if (m.den > now && (!som || m.den < *som)) som = m.den;
  return som;
}

void doCoChung::SetMaCon(std::chrono::milliseconds d) {
  std::lock_guard l(mu_);
  maCon_ = d;
}

doCoChung::KetQuaGhim doCoChung::Ghim(const std::string& key, uint64_t viewer, const std::string& owner, uint16_t cols,
                                      uint16_t rows, CoTime now) {
  if (cols == 0 || rows == 0) return {};
  clampCo(cols, rows);
  std::lock_guard l(mu_);
  // A pin held by a viewer that has left would never be released.
  coXem* cur = viewerCo(key, viewer);
  if (!cur) return {};
  uint64_t ver = ++ver_;
  ghim_[key] = coGhim{owner, viewer, cols, rows, ver, {}};
  *cur = coXem{};
  cur->cols = cols;
  cur->rows = rows;
  return {eff(key, now), ver};
}

doCoChung::KetQuaBo doCoChung::BoGhim(const std::string& key, const std::string& owner, CoTime now) {
  std::lock_guard l(mu_);
  KetQuaBo out;
  if (coGhim* g = ghimSong(key, now); g && g->owner == owner) {
    ghim_.erase(key);
    out.bo = true;
  }
  out.co = eff(key, now);
  return out;
}

doCoChung::KetQuaResume doCoChung::Resume(const std::string& key, uint64_t viewer, const std::string& owner,
                                          uint16_t cols, uint16_t rows, CoTime now) {
  clampCo(cols, rows);
  std::lock_guard l(mu_);
  coGhim* g = ghimSong(key, now);
  coXem* cur = viewerCo(key, viewer);
  if (!g || g->owner != owner || !cur) return {};
  g->seq = viewer;
  if (cols != 0 && rows != 0) {
    g->cols = cols;
    g->rows = rows;
  }
  *cur = coXem{};
  cur->cols = g->cols;
  cur->rows = g->rows;
  return {true, eff(key, now)};
}

std::string doCoChung::Luat(const std::string& key, CoTime now) {
  std::lock_guard l(mu_);
  if (auto [may, ok] = mayGhim(); ok && coXemTrenMay(key, may)) return "may📌";
  if (ghimSong(key, now)) return "ghim⟳";
  return "min";
}

int doCoChung::SoXem(const std::string& key) {
  std::lock_guard l(mu_);
  auto it = xem_.find(key);
  return it == xem_.end() ? 0 : static_cast<int>(it->second.size());
}

void doCoChung::XoaHetChoTest() {
  std::lock_guard l(mu_);
  xem_.clear();
  ma_.clear();
  ghim_.clear();
  ghimMay_ = nullptr;
  maCon_ = kCoMaCon;
}

std::string nguonXem(doCoChung& coChung, const std::string& key, uint64_t viewer, const std::string& may,
                     int soNguoiXem) {
  int n = soNguoiXem >= 0 ? soNguoiXem : coChung.SoXem(key);
  return fmt::format("xem:{}/{} luat={} nguoi_xem={}", viewer, may, coChung.Luat(key, CoClock::now()), n);
}

// ---------------------------------------------------------------------------
// Pinned-machine record.

nlohmann::ordered_json ghimMayJSON(const ghimMayGT& gt) {
  nlohmann::ordered_json j;
  j["may"] = gt.may;
  if (!gt.ten.empty()) j["ten"] = gt.ten;
  if (gt.cols != 0) j["cols"] = gt.cols;
  if (gt.rows != 0) j["rows"] = gt.rows;
  if (gt.luc != 0) j["luc"] = gt.luc;
  return j;
}

bool kiemMay(const std::string& may) {
  if (may.size() < 3 || may.size() > 128) return false;
  if (may.compare(0, 2, "w:") != 0 && may.compare(0, 2, "i:") != 0) return false;
  return std::none_of(may.begin(), may.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 32 || c == 127;
  });
}

KetQuaApGhimMay apGhimMay(const std::optional<ghimMayGT>& cur, const agentspawn::WSMessage& msg, int64_t nowUnix) {
  KetQuaApGhimMay out;
  if (!kiemMay(msg.May)) {
    out.gt = cur;
    out.loi = "rodivaz_ghim sai";
    return out;
  }
  if (msg.Op == "bo") {
    if ((cur && cur->may == msg.May) || msg.Ep) {
      out.doi = true;
    } else {
      out.gt = cur;
    }
    return out;
  }
  if (msg.Op == "ghim") {
    ghimMayGT gt;
    gt.may = msg.May;
    gt.ten = catKyTu(TrimSpace(msg.Ten), kGhimTenMax);
    gt.cols = msg.Cols;
    gt.rows = msg.Rows;
    clampCo(gt.cols, gt.rows);
    gt.luc = nowUnix;
    out.gt = gt;
    out.doi = true;
    return out;
  }
  out.gt = cur;
  out.loi = "rodivaz_ghim sai";
  return out;
}

void khoGhimMay::SetCloud(DocFn doc, GhiFn ghi) {
  std::lock_guard l(mu_);
  doc_ = std::move(doc);
  ghi_ = std::move(ghi);
}

std::optional<ghimMayGT> khoGhimMay::Lay() {
  std::lock_guard l(mu_);
  return gt_;
}

bool khoGhimMay::NapNeu(CoTime now, bool force) {
  DocFn doc;
  {
    std::lock_guard l(mu_);
    if (!force && luc_ != CoTime{} && now - luc_ < kGhimMayNapMoi) return false;
    doc = doc_;
  }
  if (!doc) return false;
  // The cloud is read without the lock; a failed read keeps luc_, so the
  // next connection tries again at once.
  auto raw = doc();
  if (!raw.ok()) return false;
  std::optional<ghimMayGT> moi = docGhimMay(*raw);
  std::lock_guard l(mu_);
  std::string cu = gt_ ? gt_->may : "";
  bool doi = (moi ? moi->may : "") != cu;
  gt_ = std::move(moi);
  luc_ = now;
  return doi;
}

auth::TrangThai khoGhimMay::Dat(const std::optional<ghimMayGT>& gt, CoTime now) {
  GhiFn ghi;
  {
    std::lock_guard l(mu_);
    ghi = ghi_;
  }
  if (!ghi) return auth::LoiKhac("chưa nối cloud để lưu ghim máy");
  std::optional<std::string> enc;
  if (gt) enc = ghimMayJSON(*gt).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (auto st = ghi(enc); !st.ok()) return st;
  std::lock_guard l(mu_);
  gt_ = gt;
  luc_ = now;
  return auth::OkTT();
}

void khoGhimMay::XoaHetChoTest() {
  std::lock_guard l(mu_);
  gt_.reset();
  luc_ = {};
  doc_ = nullptr;
  ghi_ = nullptr;
}

}  // namespace juv::server
