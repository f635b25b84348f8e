#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/safeopen.h"

namespace juv::safegate {

namespace {

int64_t giayUnix(ThoiDiem t) { return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count(); }

bool laThuMucThat(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<bool> DocIntent(const std::string& cfg, std::string_view id) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return dir.error();
  struct stat st;
  // Present unless plainly absent: a lookup that fails otherwise fails closed.
  if (lstat((*dir + "/intent.json").c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status GhiIntent(const std::string& cfg, std::string_view id) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return dir.error();
  if (auto s = taoThuMuc(*dir); !s.ok()) return s;
  return ghiTepNguyenTu(*dir, "intent.json", kIntent);
}

Status GhiStateLocal(const std::string& cfg, std::string_view id, bool safe, ThoiDiem now) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return dir.error();
  if (safe) {
    if (auto s = taoThuMuc(*dir); !s.ok()) return s;
  } else if (!laThuMucThat(*dir)) {
    // A chat never seen in safe mode gets no folder for a "not safe".
    return {};
  }
  nlohmann::ordered_json j;
  j["at"] = giayUnix(now);
  j["safe"] = safe;
  return ghiTepNguyenTu(*dir, "state.local.json", j.dump());
}

StateLocal docStateLocal(const std::string& convDir, ThoiDiem now) {
  auto data = docTepAnToan(convDir, "state.local.json", kMaxStateLocal, false);
  if (!data.ok()) return {};
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto safe = j.find("safe");
  if (safe == j.end() || !safe->is_boolean()) return {};
  int64_t at = 0;
  if (auto a = j.find("at"); a != j.end() && !a->is_null()) {
    if (!a->is_number_integer() || (a->is_number_unsigned() && a->get<uint64_t>() > INT64_MAX)) return {};
    at = a->get<int64_t>();
  }
  // Far outside any window; keeps the millisecond sums below from overflowing.
  if (at > (int64_t(1) << 40) || at < -(int64_t(1) << 40)) return {};
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const int64_t lech = at * 1000 - nowMs;
  if (lech > kLechTuongLai * 1000 || -lech > kCuaSoStateLocal * 1000) return {};
  return {safe->get<bool>(), true};
}

Result<KetQuaQuyet, LoiAn> QuyetSafe(const QuyetOpts& o) {
  auto dirR = ThuMucConv(o.ConfigDir, o.ConvID);
  if (!dirR.ok()) return LoiAn(dirR.error());
  const std::string& dir = *dirR;
  const ThoiDiem now = o.Now ? o.Now() : std::chrono::system_clock::now();

  std::string nguonStrict;
  if (auto in = DocIntent(o.ConfigDir, o.ConvID); in.ok() && *in) {
    nguonStrict = "intent";
  } else if (o.EverSafe && o.EverSafe()) {
    nguonStrict = "ever_safe";
  } else if (DirDauVet(o.ConfigDir, o.ConvID)) {
    nguonStrict = "thu_muc_conv";
  }
  const bool strict = !nguonStrict.empty();

  if (o.Server) {
    auto sv = o.Server();
    if (sv.ok()) {
      if (sv->signedState.empty()) {
        (void)GhiStateLocal(o.ConfigDir, o.ConvID, sv->safe, now);
        if (strict) return KetQuaQuyet{true, nguonStrict, ""};
        return KetQuaQuyet{sv->safe, "server", ""};
      }
      auto st = KiemBanState(sv->signedState, o.Keys, o.UserID, o.ConvID, now);
      if (st.ok()) {
        const auto moc = docHwm(dir);
        if (st->safe && !MocChanSafe(moc, st->config_version, st->approvals_epoch, st->issued_at)) {
          // Storing is best effort: the verdict stands either way.
          if (taoThuMuc(dir).ok()) (void)ghiTepNguyenTu(dir, "state.signed", sv->signedState);
          return KetQuaQuyet{true, "server", ""};
        }
        if (!st->safe && !MocChanKhongSafe(moc, st->config_version, st->approvals_epoch, st->issued_at)) {
          (void)GhiSafeOff(o.ConfigDir, o.ConvID, st->config_version, st->approvals_epoch, st->issued_at);
          (void)DonDauVetSafe(o.ConfigDir, o.ConvID);
          if (o.GiaiPhong) o.GiaiPhong();
          return KetQuaQuyet{false, "server", ""};
        }
      }
    }
  }

  if (strict) return KetQuaQuyet{true, nguonStrict, ""};

  auto blob = docTepAnToan(dir, "state.signed", kMaxBanKy, false);
  if (!blob.ok() && blob.error().code != ENOENT) {
    return BocKhongXacNhan(fmt::format("không đọc được state.signed ({})", blob.error().msg));
  }
  if (blob.ok()) {
    auto st = KiemBanStateHetHan(*blob, o.Keys, o.UserID, o.ConvID, now);
    if (!st.ok()) return BocKhongXacNhan(fmt::format("state.signed không xác minh được ({})", st.error().msg));
    const auto& s = st->st;
    if (!MocChanSafe(docHwm(dir), s.config_version, s.approvals_epoch, s.issued_at)) {
      if (!st->hetHan) return KetQuaQuyet{s.safe, "state.signed", ""};
      if (s.safe) return KetQuaQuyet{true, "state.signed(hết hạn)", ""};
    }
  }

  if (auto local = docStateLocal(dir, now); local.present && local.safe) return KetQuaQuyet{true, "state.local", ""};
  return KetQuaQuyet{false, "chua-xac-nhan", kCanhBaoChuaXacNhan};
}

}  // namespace juv::safegate
