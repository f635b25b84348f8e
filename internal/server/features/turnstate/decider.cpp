#include "internal/server/features/turnstate/decider.h"

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/safego/tasks.h"
#include "internal/server/features/turnstate/turnstate.h"

namespace juv::server {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

bool manLogCap2() {
  const char* v = std::getenv("JUV_HOOKSTOP_LOG");
  return v && std::string_view(v) == "2";
}

}  // namespace

uint64_t fnv1a64(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool manBat() {
  const char* v = std::getenv("JUV_HOOKSTOP_MAN");
  return !(v && TrimSpace(v) == "0");
}

bool agentCoBangMan(const std::string& agentID) {
  const std::string a = ToLower(TrimSpace(agentID));
  return a == "codex" || a == "claude" || a == "cursor" || a == "antigravity" || a == "commandcode";
}

// ---------------------------------------------------------------------------
// One conversation's rules

void QuyetMan::datMarker(const std::string& marker, TP now) {
  markRong = marker.empty();
  const uint64_t h = fnv1a64(marker);
  if (h == markHash && markDoiLuc) return;
  markHash = h;
  markDoiLuc = now;
}

bool QuyetMan::daDungYen(TP now, std::chrono::steady_clock::duration d) const {
  if (markRong || !markDoiLuc) return false;
  return now - *markDoiLuc >= d;
}

void QuyetMan::chongNhayDongHo(TP now) {
  // A gap between beats (the host slept, the clock jumped) is no still time.
  if (nhipTruoc && now - *nhipTruoc > ManHang::nhayDongHo) {
    markDoiLuc = now;
    canaryXN = false;
    docLuc.reset();
  }
  nhipTruoc = now;
}

void QuyetMan::buocCanary(Nhip& out, TP now) {
  if (!daDungYen(now, ManHang::canary)) {
    canaryXN = false;
    return;
  }
  if (!canaryXN) {
    // Seen once: confirm on a fresh read.
    canaryXN = true;
    docLuc.reset();
    return;
  }
  hong = true;
  hongMark = markHash;
  hongThu = now;
  hookTin = false;
  if (hookCho) {
    out.xaHook = true;
    out.hookTu = hookTu;
    hookCho = false;
    hookTu.clear();
  }
  out.quyen = false;
  out.doi = false;
  out.hongMoi = true;
}

QuyetMan::Nhip QuyetMan::buocNhip(ManTrangThai c, TP now) {
  chongNhayDongHo(now);
  Nhip out;
  switch (c) {
    case ManTrangThai::Chay: {
      daThayChay = true;
      ranhTu.reset();
      out.ngung = false;
      out.doi = true;
      out.quyen = true;
      if (hookTin) {
        if (markRong || markHash != hookTinMark) {
          hookTin = false;
        } else {
          // The line has not moved since a trusted stop: a stale busy line.
          out.ngung = true;
          buocCanary(out, now);
          return out;
        }
      }
      if (hookCho && daDungYen(now, ManHang::dungYen)) {
        hookTin = true;
        hookTinMark = markHash;
        out.xaHook = true;
        out.hookTu = hookTu;
        hookCho = false;
        hookTu.clear();
        out.ngung = true;
        return out;
      }
      buocCanary(out, now);
      return out;
    }
    case ManTrangThai::Ranh: {
      hookTin = false;
      if (hookCho) {
        out.xaHook = true;
        out.hookTu = hookTu;
        hookCho = false;
        hookTu.clear();
        ranhTu = now - ManHang::ranhXacNhan;
      } else if (!ranhTu) {
        ranhTu = now;
      }
      out.quyen = true;
      const bool anHan = enterAt && !(hookAt && *hookAt > *enterAt) && now - *enterAt < ManHang::anHanEnter;
      if (now - *ranhTu >= ManHang::ranhXacNhan && !anHan) {
        out.ngung = true;
        out.doi = true;
      }
      return out;
    }
    default: {
      ranhTu.reset();
      hookTin = false;
      if (hookCho) {
        out.xaHook = true;
        out.hookTu = hookTu;
        hookCho = false;
        hookTu.clear();
      }
      out.quyen = !enterAt;
      return out;
    }
  }
}

std::optional<QuyetMan::TP> QuyetMan::hanYen(const Nhip& kq, TP now) const {
  if (hong || kq.hongMoi || !docLuc || canaryXN || !markDoiLuc) return std::nullopt;
  const TP mai = TP::max();
  switch (loai) {
    case ManTrangThai::Chay: {
      // An empty busy line never stands still: only a new screen moves it.
      if (markRong) return mai;
      TP han = *markDoiLuc + ManHang::canary;
      if (hookCho) han = std::min(han, *markDoiLuc + ManHang::dungYen);
      return han;
    }
    case ManTrangThai::Ranh: {
      if (kq.doi) return mai;
      if (!ranhTu) return std::nullopt;
      TP han = *ranhTu + ManHang::ranhXacNhan;
      if (enterAt && !(hookAt && *hookAt > *enterAt)) han = std::max(han, *enterAt + ManHang::anHanEnter);
      return han > now ? han : now;
    }
    default:
      return mai;
  }
}

QuyetMan::Hook QuyetMan::buocHook(ManTrangThai c, TP now) {
  quenYen();
  chongNhayDongHo(now);
  Hook out;
  if (enterAt && (!hookAt || *enterAt > *hookAt)) {
    // This stop ends a turn that began with an Enter.
    if (!daThayChay && now - *enterAt >= ManHang::luotKhongChay) {
      if (++luotKhongMan >= ManHang::luotHong) {
        hong = true;
        hongMark = markHash;
        hongThu = now;
        out.hongMoi = true;
      }
    } else if (daThayChay) {
      luotKhongMan = 0;
    }
  }
  hookAt = now;
  if (hong || c != ManTrangThai::Chay) {
    hookCho = false;
    hookTu.clear();
    hookTin = false;
    return out;
  }
  if (!daDungYen(now, ManHang::dungYen)) {
    hookCho = true;
    hookTin = false;
    out.hoan = true;
    return out;
  }
  hookTin = true;
  hookTinMark = markHash;
  return out;
}

// ---------------------------------------------------------------------------
// The deciders of the running conversations

ManDecider::ManDecider(Turnstate& t, SessionProbe& probe, safego::Clock& clock) : t_(t), probe_(probe), clock_(clock) {}

std::shared_ptr<QuyetMan> ManDecider::manLay(int64_t conv) {
  std::lock_guard l(soMu_);
  auto& d = manSo_[conv];
  if (!d) {
    d = std::make_shared<QuyetMan>();
    ++soDoi_;
  }
  return d;
}

void ManDecider::manXoa(int64_t conv) {
  std::lock_guard l(soMu_);
  if (manSo_.erase(conv)) ++soDoi_;
}

size_t ManDecider::demHongLocked(const std::string& agentID, TP now) {
  auto it = manHongAgent_.find(agentID);
  if (it == manHongAgent_.end()) return 0;
  std::erase_if(it->second, [&](const auto& e) { return now - e.second > ManHang::cuaSo; });
  return it->second.size();
}

bool ManDecider::manAgentBiTat(const std::string& agentID) {
  // Nothing ever broke: no lock on every beat.
  if (!coHong_.load(std::memory_order_acquire)) return false;
  std::lock_guard l(manHongMu_);
  return demHongLocked(agentID, clock_.Now()) >= ManHang::tatAgent;
}

void ManDecider::manDanhDauHong(const std::string& agentID, int64_t conv, TP now) {
  std::lock_guard l(manHongMu_);
  const size_t truoc = demHongLocked(agentID, now);
  manHongAgent_[agentID][conv] = now;
  coHong_.store(true, std::memory_order_release);
  hongDoi_.fetch_add(1, std::memory_order_acq_rel);
  const size_t sau = demHongLocked(agentID, now);
  if (truoc < ManHang::tatAgent && sau >= ManHang::tatAgent)
    logx::Line(
        fmt::format("hookstop: {} conv {} bị canary trong {} ⇒ TẮT bảng màn hình của agent này (luật cũ); tự bật lại "
                    "khi hết cửa sổ",
                    sau, agentID, thoiLuong(duration_cast<milliseconds>(ManHang::cuaSo))));
}

bool ManDecider::manApDung(int64_t conv, const std::string& key, QuyetMan& d, TP now, bool bat,
                           std::optional<uint64_t>* seq) {
  if (!bat || d.hong) return false;
  if (d.agentID.empty()) {
    // One store lookup per 5 s while the agent is unknown.
    if (d.agentThu && now - *d.agentThu < ManHang::traAgent) return false;
    d.agentThu = now;
    if (auto a = probe_.agentOf(conv)) d.agentID = ToLower(TrimSpace(*a));
    if (d.agentID.empty()) return false;
    d.coBang = agentCoBangMan(d.agentID);
  }
  if (!d.coBang || manAgentBiTat(d.agentID)) return false;
  if (!seq) return probe_.hasScreen(key);
  // The screen kind and the counter in one look.
  *seq = probe_.doiSeqCoMan(key);
  return seq->has_value();
}

std::optional<ManTrangThai> ManDecider::manDocMan(int64_t conv, const std::string& key, QuyetMan& d, TP now,
                                                  bool forced, std::optional<uint64_t> daCo) {
  // daCo: the counter the caller has just read with the screen kind.
  if (!daCo && !(daCo = probe_.doiSeqCoMan(key))) return std::nullopt;
  const uint64_t seq = *daCo;
  bool doc = !d.docLuc;
  if (!doc && seq != d.seqPhanLoai) {
    const auto cach = d.loai == ManTrangThai::Chay ? ManHang::docLaiChay : ManHang::docLaiKhac;
    doc = forced || now - *d.docLuc >= cach;
  }
  if (doc) {
    d.quenYen();
    const auto t0 = std::chrono::steady_clock::now();
    auto chu = probe_.chuMan(key);
    const auto t1 = std::chrono::steady_clock::now();
    ManPhanLoai pl = chu ? manHinhPhanLoai(d.agentID, chu->text, chu->rows) : manHinhPhanLoai(d.agentID, "", 0);
    const auto t2 = std::chrono::steady_clock::now();
    d.loai = pl.loai;
    d.datMarker(pl.marker, now);
    d.seqPhanLoai = seq;
    d.docLuc = now;
    if (manLogCap2())
      manLog(conv, fmt::format("docman VanBan={} phanloai={}", thoiLuongNs(duration_cast<nanoseconds>(t1 - t0)),
                               thoiLuongNs(duration_cast<nanoseconds>(t2 - t1))));
  }
  return d.loai;
}

void ManDecider::manThuNhaQuyen(int64_t conv, const std::string& key, QuyetMan& d, TP now, bool bat) {
  if (!d.hongThu || now - *d.hongThu < ManHang::thuLai) return;
  if (!bat || d.agentID.empty()) return;
  d.hongThu = now;
  auto chu = probe_.chuMan(key);
  ManPhanLoai pl = chu ? manHinhPhanLoai(d.agentID, chu->text, chu->rows) : ManPhanLoai{};
  if (pl.loai != ManTrangThai::Chay || pl.marker.empty() || fnv1a64(pl.marker) == d.hongMark) return;
  // Work the broken state has not seen: the screen is worth trusting again.
  d.quenYen();
  d.hong = false;
  d.canaryXN = false;
  d.luotKhongMan = 0;
  d.docLuc.reset();
  d.datMarker(pl.marker, now);
  logx::Line(fmt::format("hookstop: conv {} ({}) thấy CHAY với marker ĐỔI ⇒ nhả canary, bộ quyết lấy lại quyền", conv,
                         d.agentID));
}

bool ManDecider::trongAnHan(const QuyetMan& d, TP now) const {
  return d.enterAt && !(d.hookAt && *d.hookAt > *d.enterAt) && now - *d.enterAt < ManHang::anHanEnter;
}

bool ManDecider::quyetManMotNhip(int64_t conv) { return quyetManMotNhip(conv, VongCo{manBat(), manLogCap2()}); }

bool ManDecider::quyetManMotNhip(int64_t conv, const VongCo& co) {
  return quyetManMotNhip(conv, std::to_string(conv), co, clock_.Now());
}

bool ManDecider::quyetManMotNhip(int64_t conv, const std::string& key, const VongCo& co, TP now) {
  std::shared_ptr<QuyetMan> dp;
  {
    std::lock_guard l(soMu_);
    if (auto it = manSo_.find(conv); it != manSo_.end()) dp = it->second;
  }
  if (dp)
    if (auto q = nhipYen(*dp, key, co, now)) return *q;
  return nhipDay(conv, key, co, now);
}

std::optional<bool> ManDecider::nhipYen(QuyetMan& d, const std::string& key, const VongCo& co, TP now) {
  // Level-2 logging writes a line for every beat: none is skipped then.
  if (!co.bat || co.log2) return std::nullopt;
  std::lock_guard l(d.mu);
  if (!d.yenSeq || now >= d.yenToi || !d.nhipTruoc || now - *d.nhipTruoc > ManHang::nhayDongHo) return std::nullopt;
  if (d.yenCo != t_.idleDoi() || d.yenHong != hongDoi_.load(std::memory_order_acquire)) return std::nullopt;
  if (probe_.doiSeqCoMan(key) != d.yenSeq) return std::nullopt;
  d.nhipTruoc = now;
  return d.chuQuyen;
}

bool ManDecider::nhipDay(int64_t conv, const std::string& key, const VongCo& co, TP now) {
  const uint64_t gen = t_.theHe(conv);
  const uint64_t hongDoi = hongDoi_.load(std::memory_order_acquire);
  auto dp = manLay(conv);
  QuyetMan& d = *dp;
  QuyetMan::Nhip kq;
  std::string agent;
  bool dangIdle = false;
  {
    std::unique_lock l(d.mu);
    if (d.hong) manThuNhaQuyen(conv, key, d, now, co.bat);
    std::optional<ManTrangThai> loai;
    std::optional<uint64_t> seq;
    if (!manApDung(conv, key, d, now, co.bat, &seq) || !(loai = manDocMan(conv, key, d, now, false, seq))) {
      d.quenYen();
      d.chuQuyen = false;
      return false;
    }
    kq = d.buocNhip(*loai, now);
    // Read before the flag: a write after it moves the version on.
    const uint64_t idleDoi = t_.idleDoi();
    d.chuQuyen = kq.quyen;
    agent = d.agentID;
    if (co.log2)
      manLog(conv, fmt::format("beat {} màn={} doi={} ngung={} xaHook={}", gioPhutGiay(), tenTrangThai(*loai), kq.doi,
                               kq.ngung, kq.xaHook));
    dangIdle = kq.doi && t_.convIsIdle(conv);
    if (kq.doi && kq.ngung != dangIdle)
      manLog(conv, fmt::format("nhịp: màn={} ⇒ idle={}", tenTrangThai(*loai), kq.ngung));
    // Only a classification of the screen as it is now may be repeated.
    std::optional<TP> han = d.seqPhanLoai == *seq ? d.hanYen(kq, now) : std::nullopt;
    if (han) {
      d.yenSeq = *seq;
      d.yenToi = *han;
      d.yenCo = idleDoi;
      d.yenHong = hongDoi;
    } else {
      d.quenYen();
    }
  }
  if (kq.hongMoi) {
    logx::Line(fmt::format("hookstop: conv {} ({}) marker CHAY đứng yên ≥{} ⇒ bảng hỏng, về luật cũ", conv, agent,
                           thoiLuong(duration_cast<milliseconds>(ManHang::canary))));
    manDanhDauHong(agent, conv, now);
  }
  if (kq.xaHook) t_.thucHienHookXong(conv, kq.hookTu);
  if (kq.doi && (kq.xaHook || kq.ngung != dangIdle)) t_.datNgungTheHe(conv, kq.ngung, gen);
  // Closed during the beat: the decider made for it goes too.
  if (t_.theHe(conv) != gen) manXoa(conv);
  return kq.quyen;
}

bool ManDecider::manHookDen(int64_t conv, const std::string& from) {
  const TP now = clock_.Now();
  auto dp = manLay(conv);
  QuyetMan& d = *dp;
  const std::string key = std::to_string(conv);
  std::lock_guard l(d.mu);
  if (!manApDung(conv, key, d, now, manBat())) return false;
  const ManTrangThai loai = manDocMan(conv, key, d, now, true, std::nullopt).value_or(ManTrangThai::La);
  QuyetMan::Hook kq = d.buocHook(loai, now);
  if (kq.hoan) d.hookTu = from;
  if (kq.hongMoi)
    logx::Line(fmt::format("hookstop: conv {} ({}) hook {} lượt liền mà màn không bao giờ CHAY ⇒ bảng hỏng, về luật cũ",
                           conv, d.agentID, d.luotKhongMan));
  manLog(conv, fmt::format("hook({}): màn={} ⇒ hoãn={} hookTin={}", from, tenTrangThai(loai), kq.hoan, d.hookTin));
  if (kq.hongMoi) manDanhDauHong(d.agentID, conv, now);
  return kq.hoan;
}

void ManDecider::manGhiEnter(int64_t conv) {
  auto dp = manLay(conv);
  QuyetMan& d = *dp;
  std::lock_guard l(d.mu);
  d.quenYen();
  d.enterAt = clock_.Now();
  manLog(conv, fmt::format("Enter (hookCho={} hookTin={})", d.hookCho, d.hookTin));
  // A queued stop is dropped: the new turn replaces it.
  d.hookCho = false;
  d.hookTin = false;
  d.daThayChay = false;
  d.hookTu.clear();
  d.ranhTu.reset();
}

void ManDecider::manXaKhiDong(int64_t conv) {
  std::shared_ptr<QuyetMan> dp;
  {
    std::lock_guard l(soMu_);
    auto it = manSo_.find(conv);
    if (it == manSo_.end()) return;
    dp = it->second;
  }
  std::string from;
  bool cho = false;
  {
    std::lock_guard l(dp->mu);
    dp->quenYen();
    cho = dp->hookCho;
    from = dp->hookTu;
    dp->hookCho = false;
    dp->hookTu.clear();
  }
  if (!cho) return;
  manLog(conv, fmt::format("PTY đóng khi hook còn xếp hàng ⇒ xả (from={})", from));
  t_.thucHienHookXong(conv, from);
}

bool ManDecider::manChuQuyen(int64_t conv) {
  std::shared_ptr<QuyetMan> dp;
  {
    std::lock_guard l(soMu_);
    auto it = manSo_.find(conv);
    if (it == manSo_.end()) return false;
    dp = it->second;
  }
  std::lock_guard l(dp->mu);
  return dp->chuQuyen;
}

bool ManDecider::manManDangChay(int64_t conv) {
  const TP now = clock_.Now();
  const std::string key = std::to_string(conv);
  auto dp = manLay(conv);
  std::lock_guard l(dp->mu);
  if (!manApDung(conv, key, *dp, now, manBat())) return false;
  if (trongAnHan(*dp, now)) return true;
  auto loai = manDocMan(conv, key, *dp, now, true, std::nullopt);
  return loai && (*loai == ManTrangThai::Chay || dp->hookCho);
}

bool ManDecider::manPhienCoBang(int64_t conv) {
  auto dp = manLay(conv);
  std::lock_guard l(dp->mu);
  return manApDung(conv, std::to_string(conv), *dp, clock_.Now(), manBat());
}

bool ManDecider::manKhoiTao(int64_t conv) {
  if (t_.coCoIdle(conv)) return false;
  const uint64_t gen = t_.theHe(conv);
  if (!manPhienCoBang(conv)) return false;
  if (!t_.datIdleNeuChua(conv, gen)) return false;
  manLog(conv, "manKhoiTao ⇒ idle=true");
  return true;
}

void ManDecider::manMotVong(std::stop_token st) {
  // The switches are read once a round: every chat of one beat sees the same.
  const VongCo co{manBat(), manLogCap2()};
  const TP now = clock_.Now();
  std::vector<std::string> keys = probe_.runningKeys();
  std::lock_guard vl(vongMu_);
  // The deciders of the round in one look at the table, kept for the next.
  {
    std::lock_guard l(soMu_);
    if (soDoi_ != vongSoDoi_ || keys != vongKeys_) {
      vongDs_.assign(keys.size(), {});
      for (size_t i = 0; i < keys.size(); ++i) {
        auto id = soNguyen64(keys[i]);
        if (!id || *id <= 0) continue;
        vongDs_[i].first = *id;
        if (auto it = manSo_.find(*id); it != manSo_.end()) vongDs_[i].second = it->second;
      }
      vongKeys_ = std::move(keys);
      vongSoDoi_ = soDoi_;
    }
  }
  const auto& ds = vongDs_;
  for (size_t i = 0; i < vongKeys_.size(); ++i) {
    const std::string& key = vongKeys_[i];
    if (st.stop_requested()) return;
    if (ds[i].first <= 0) continue;
    if (auto dp = ds[i].second.lock(); dp && nhipYen(*dp, key, co, now).has_value()) continue;
    nhipDay(ds[i].first, key, co, now);
  }
}

void ManDecider::manChayDo(std::stop_token st,
                           const std::function<bool(std::stop_token, std::chrono::milliseconds)>& ngu) {
  if (!manBat()) return;
  for (;;) {
    if (!ngu(st, ManHang::nhip)) return;
    manMotVong(st);
  }
}

}  // namespace juv::server
