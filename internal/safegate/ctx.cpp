#include "internal/safegate/ctx.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/grammar.h"
#include "internal/safegate/safeopen.h"
#include "internal/safegate/unicode.h"
#include "platform/platform.h"

namespace juv::safegate {

namespace {

bool goosHoTro(std::string_view g) { return g == "linux" || g == "darwin"; }

Error loiGoos(std::string_view g) { return Err(fmt::format("chế độ an toàn chưa hỗ trợ hệ điều hành {}", g)); }
Error loiAgent(std::string_view a) { return Err(fmt::format("agent {} chưa hỗ trợ chế độ an toàn", QuoteText(a))); }

// A signed blob of the chat's folder: nullopt when it is not there, the
// read error otherwise (a link, a special file, over 1 MiB).
Result<std::optional<std::string>> docBanKy(const std::string& convDir, const char* name) {
  auto r = docTepAnToan(convDir, name, kMaxBanKy, false);
  if (r.ok()) return std::optional<std::string>(std::move(*r));
  if (r.error().code == ENOENT) return std::optional<std::string>();
  return Err(r.error().msg);
}

}  // namespace

Status KiemTraCtx(const Ctx* c) {
  if (c == nullptr) return Err("ngữ cảnh an toàn rỗng");
  if (!goosHoTro(c->GOOS)) return loiGoos(c->GOOS);
  if (!ConvHopLe(c->ConvID)) return Err("conv_id không hợp lệ");
  if (!agentHopLe(c->AgentID)) return loiAgent(c->AgentID);
  if (!c->JuvBin.starts_with('/') || !c->Cwd.starts_with('/') || c->ConvDir.empty()) {
    return Err("ngữ cảnh an toàn thiếu đường dẫn");
  }
  return {};
}

Status Ctx::KiemTra() const { return KiemTraCtx(this); }

Status Ctx::KiemState() const {
  if (auto s = KiemTra(); !s.ok()) return s;
  return canState();
}

Status Ctx::KiemStateTuoi() const {
  if (auto s = KiemTra(); !s.ok()) return s;
  return canStateTuoi();
}

Status Ctx::canState() const {
  if (StateOK && SafeTheoState) return {};
  if (StateOK) return Err("state.signed báo cuộc chat không ở chế độ an toàn");
  return Err(
      "chưa có bản ký trạng thái an toàn của máy chủ (thiếu/hết hạn state.signed) — mở lại chat từ JUV khi có mạng "
      "(cần ít nhất MỘT lần online); doc|ls|grep vẫn đọc được nhờ dấu vết an toàn cục bộ");
}

Status Ctx::canStateTuoi() const {
  if (auto s = canState(); !s.ok()) return s;
  return kiemIssuedTuoi(StateIssuedAt, "trạng thái");
}

Status Ctx::canDoc() const {
  if (!StateOK && DauVet) return {};
  return canState();
}

Status Ctx::kiemIssuedTuoi(int64_t issuedAt, std::string_view ten) const {
  using std::chrono::milliseconds;
  if (issuedAt <= 0) return Err(fmt::format("thiếu issued_at của bản {}", ten));
  const auto issued = ThoiDiem(std::chrono::seconds(issuedAt));
  const auto tuoi = std::chrono::duration_cast<milliseconds>(bayGio() - issued);
  if (tuoi < -std::chrono::minutes(1)) {
    return Err(fmt::format("bản {} có issued_at ở tương lai quá lệch (>{}) — đồng hồ lệch hoặc blob giả", ten,
                           DangThoiGian(std::chrono::minutes(1))));
  }
  if (tuoi > std::chrono::minutes(15)) {
    return Err(fmt::format("bản {} quá cũ (>{}) — cần kết nối máy chủ để làm tươi", ten,
                           DangThoiGian(std::chrono::minutes(15))));
  }
  return {};
}

ThoiDiem Ctx::bayGio() const { return nowFn ? nowFn() : std::chrono::system_clock::now(); }

std::string Ctx::TangHienTai() {
  if (!Tang.empty()) return Tang;
  if (!tinhTang) return "B";
  std::string t = "A";
  if (otp) {
    auto r = otp();
    // Not knowing fails closed: the stricter tier.
    if (!r.ok() || *r) t = "B";
  }
  Tang = t;
  return Tang;
}

bool Ctx::KhopMau(std::string_view rel) const { return khopMauRe(re.get(), rel); }

Result<ThaKhoa> Ctx::xinKhoa(const std::string& kind) const {
  if (XinKhoa) return XinKhoa(kind);
  return KhoaHost().Lay(ConvID, kind, MaxChoSlot);
}

void Ctx::log(std::string_view verdict, std::string_view msg) const { ghiNhatKyTen(ConvDir, kTepNhatKy, verdict, msg); }

Result<Ctx> NapCtx(const NapOpts& o) {
  const std::string goos = o.GOOS.empty() ? std::string(platform::GoosName()) : o.GOOS;
  if (!goosHoTro(goos)) return loiGoos(goos);
  if (!ConvHopLe(o.ConvID)) return Err("conv_id không hợp lệ");
  if (!agentHopLe(o.AgentID)) return loiAgent(o.AgentID);
  if (!o.JuvBin.starts_with('/') || !KiemToken(o.JuvBin).ok()) {
    return Err("đường dẫn binary JUV phải tuyệt đối và chỉ gồm ký tự an toàn");
  }
  if (o.ConfigDir.empty() || !o.ConfigDir.starts_with('/')) return Err("thiếu thư mục cấu hình");
  if (!o.Cwd.starts_with('/')) return Err("cwd phải là đường dẫn tuyệt đối");
  std::string cwd;
  {
    char buf[PATH_MAX];
    if (realpath(o.Cwd.c_str(), buf) == nullptr) return Err(fmt::format("cwd: {}", std::strerror(errno)));
    cwd = buf;
    struct stat st;
    if (stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Err("cwd không phải thư mục");
  }
  const std::string convDir = *ThuMucConv(o.ConfigDir, o.ConvID);
  {
    struct stat st;
    if (lstat(convDir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Err("thư mục conv không phải thư mục thật");
    } else if (errno != ENOENT) {
      return Err(fmt::format("lstat {}: {}", convDir, std::strerror(errno)));
    }
  }

  Ctx c;
  c.AgentID = o.AgentID;
  c.ConvID = o.ConvID;
  c.UserID = o.UserID;
  c.Cwd = cwd;
  c.DocsDir = cwd + "/juv_safe/docs";
  c.ImagesDir = cwd + "/juv_safe/images";
  c.JuvBin = o.JuvBin;
  c.Pattern = kMauMacDinh;
  c.re = *KiemRegex(c.Pattern);
  c.CaseFold = goos == "darwin";
  c.GOOS = goos;
  c.ConfigDir = o.ConfigDir;
  c.ConvDir = convDir;
  c.otp = o.OTPDaDat;
  c.tinhTang = true;

  const ThoiDiem now = o.Now ? o.Now() : std::chrono::system_clock::now();
  auto blob = docBanKy(convDir, "state.signed");
  if (!blob.ok()) return Err(fmt::format("state.signed: {}", blob.error().msg));
  std::optional<BanState> st;
  if (*blob) {
    auto r = KiemBanState(**blob, o.Keys, o.UserID, o.ConvID, now);
    if (r.ok()) {
      st = *r;
    } else if (!r.error().is(LoaiLoi::HetHan)) {
      return Err(fmt::format("state.signed: {}", r.error().msg));
    }
  }
  const auto moc = docHwm(convDir);
  if (!st || MocChanSafe(moc, st->config_version, st->approvals_epoch, st->issued_at)) {
    auto intent = DocIntent(o.ConfigDir, o.ConvID);
    const auto local = docStateLocal(convDir, now);
    c.DauVet = (intent.ok() && *intent) || EverCo(o.ConfigDir, o.ConvID) || DirDauVet(o.ConfigDir, o.ConvID) ||
               (local.present && local.safe);
    return c;
  }
  c.UserID = st->user_id;
  c.SafeTheoState = st->safe;
  c.StateOK = true;
  c.ConfigVersion = st->config_version;
  c.ApprovalsEpoch = st->approvals_epoch;
  c.StateIssuedAt = st->issued_at;
  c.nowFn = o.Now;

  auto ab = docBanKy(convDir, "approved.signed");
  if (!ab.ok()) return Err(fmt::format("approved.signed: {}", ab.error().msg));
  if (!*ab) return c;
  auto d = KiemBanDuyet(**ab, o.Keys, c.UserID, o.ConvID, now);
  if (!d.ok()) {
    if (d.error().is(LoaiLoi::HetHan)) return c;
    return Err(fmt::format("approved.signed: {}", d.error().msg));
  }
  if (MocChanSafe(moc, d->config_version, d->approvals_epoch, d->issued_at)) return c;
  if (d->config_version != c.ConfigVersion || d->approvals_epoch != c.ApprovalsEpoch) return c;
  auto re = KiemRegex(d->pattern);
  if (!re.ok()) return Err(fmt::format("approved.signed: pattern trong bản duyệt: {}", re.error().msg));
  c.Pattern = d->pattern;
  c.re = *re;
  c.ApprovedIssuedAt = d->issued_at;
  for (const auto& it : d->items) {
    c.Approved[c.CaseFold ? ChuThuong(it.rel) : it.rel] = it.sha256;
  }
  return c;
}

}  // namespace juv::safegate
