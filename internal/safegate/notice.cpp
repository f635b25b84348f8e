#include "internal/safegate/notice.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include "internal/safegate/chatdir.h"

namespace juv::safegate {

namespace {

std::vector<std::string_view> tachTab(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t t = s.find('\t');
    out.push_back(s.substr(0, t));
    if (t == std::string_view::npos) return out;
    s.remove_prefix(t + 1);
  }
}

int64_t giayCua(const Ctx& c) {
  return std::chrono::duration_cast<std::chrono::seconds>(c.bayGio().time_since_epoch()).count();
}

int64_t giayHeThong() { return static_cast<int64_t>(std::time(nullptr)); }

std::string duongSo(const std::string& cfg, const char* folder, std::string_view id) {
  return cfg + "/" + folder + "/" + std::string(id);
}

// Walks a ledger's valid lines: seen when a first field is sha, and marks
// rel seen with another hash.
bool timTrongSo(const std::string& path, std::string_view rel, std::string_view sha, bool& khacHash) {
  for (const auto& line : docHang(path)) {
    auto f = tachTab(line);
    if (f.size() < 2 || f[0].size() != 64) continue;
    if (f[0] == sha) return true;
    if (f[1] == rel) khacHash = true;
  }
  return false;
}

const RE2& reRunSha() {
  static const RE2 re(R"(\brel=(\S+) sha=([0-9a-f]{64})\b)");
  return re;
}

std::string gioHienThi(std::string_view field) {
  int64_t secs = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), secs);
  if (ec != std::errc() || p != field.data() + field.size()) secs = 0;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%H:%M %d/%m", &tm);
  return buf;
}

}  // namespace

void ghiDongThem(const std::string& path, std::string_view line) {
  auto f = moGhiThem(path);
  if (!f.ok()) return;
  ssize_t n;
  do {
    n = write(f->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

std::string duongThongBao(const std::string& cfg, std::string_view id) { return duongSo(cfg, kThuMucThongBao, id); }

std::pair<bool, bool> daThay(const Ctx& c, std::string_view rel, std::string_view sha) {
  bool khac = false;
  if (!ConvHopLe(c.ConvID)) return {false, false};
  const std::string r = lamSach(rel);
  if (timTrongSo(duongSo(c.ConfigDir, kThuMucHash, c.ConvID), r, sha, khac)) return {true, khac};
  if (timTrongSo(duongSo(c.ConfigDir, kThuMucHashCloud, c.ConvID), r, sha, khac)) return {true, khac};
  for (const auto& line : docHang(c.ConvDir + "/" + kTepNhatKy)) {
    if (line.find("\tALLOW\t") == std::string::npos) continue;
    std::string mRel, mSha;
    if (!RE2::PartialMatch(line, reRunSha(), &mRel, &mSha)) continue;
    if (mSha == sha) return {true, khac};
    if (mRel == r) khac = true;
  }
  return {false, khac};
}

std::string ThongBaoHashLa(const Ctx& c, std::string_view rel, std::string_view sha) {
  auto [seen, khac] = daThay(c, rel, sha);
  if (seen) return "";
  const std::string r = lamSach(rel);
  const std::string h = lamSach(sha);
  const int64_t now = giayCua(c);
  const char* loai = khac ? "tệp đã sửa" : "tệp mới";
  const bool idOK = ConvHopLe(c.ConvID);
  if (idOK) ghiDongThem(duongSo(c.ConfigDir, kThuMucHash, c.ConvID), fmt::format("{}\t{}\t{}\n", h, r, now));
  const std::string text = fmt::format("chat an toàn vừa chạy `{}` (mã băm {}…, {}) — chưa từng thấy ở cuộc chat này",
                                       r, h.substr(0, 12), loai);
  if (idOK) ghiDongThem(duongThongBao(c.ConfigDir, c.ConvID), fmt::format("{}\t{}\t{}\t{}\n", now, r, h, loai));
  c.log("NOTICE", fmt::format("hash-la rel={} sha={} {}", r, h, loai));
  return text;
}

std::vector<DongHash> DocSoHashLocal(const std::string& cfg, std::string_view id) {
  std::vector<DongHash> out;
  if (!ConvHopLe(id)) return out;
  for (const auto& line : docHang(duongSo(cfg, kThuMucHash, id))) {
    auto f = tachTab(line);
    if (f.size() < 2 || f[0].size() != 64) continue;
    out.push_back({std::string(f[0]), std::string(f[1])});
  }
  return out;
}

Status GhiSoHashCloud(const std::string& cfg, std::string_view id, const std::vector<std::string>& lines) {
  if (!ConvHopLe(id)) return Err("conv không hợp lệ");
  std::string data;
  for (const auto& l : lines) {
    auto f = tachTab(l);
    if (f.size() < 2 || f[0].size() != 64) continue;
    data += lamSach(f[0]) + "\t" + lamSach(f[1]) + "\n";
  }
  const std::string dir = cfg + "/" + kThuMucHashCloud;
  if (auto s = taoThuMuc(dir); !s.ok()) return s;
  return ghiTepNguyenTu(dir, std::string(id), data);
}

void GhiThongBaoRao(const std::string& cfg, std::string_view id, std::string_view reason) {
  if (!ConvHopLe(id)) return;
  ghiDongThem(duongThongBao(cfg, id), fmt::format("{}\trao\t{}\thong\n", giayHeThong(), lamSach(reason)));
}

std::vector<std::string> DocThongBaoScript(const std::string& cfg, std::string_view id, int n) {
  std::vector<std::string> out;
  if (!ConvHopLe(id) || n <= 0) return out;
  auto lines = docHang(duongThongBao(cfg, id));
  const size_t from = lines.size() > static_cast<size_t>(n) ? lines.size() - n : 0;
  for (size_t i = from; i < lines.size(); ++i) {
    auto f = tachTab(lines[i]);
    if (f.size() < 4) continue;
    const std::string gio = gioHienThi(f[0]);
    if (f[1] == "mem") {
      out.push_back(fmt::format("{} · chat an toàn vừa GHI ZIDOri vào nhánh {} ({} byte)", gio, f[2], f[3]));
    } else if (f[1] == "rao") {
      out.push_back(fmt::format("{} · rào an toàn BỊ HỎNG giữa phiên ({}) — phiên đã bị dừng", gio, f[2]));
    } else if (f[1] == "docs") {
      out.push_back(fmt::format("{} · script vừa sửa tài liệu — {}", gio, f[2]));
    } else {
      out.push_back(fmt::format("{} · chạy `{}` (băm {}…, {})", gio, f[1], f[2].substr(0, 12), f[3]));
    }
  }
  return out;
}

// --- memory-write quota ---

Status MemChoGhi(const Ctx& c, std::string_view topic, int64_t bytes) {
  if (auto s = c.KiemTra(); !s.ok()) return s;
  if (bytes < 1) return Err("bản ghi rỗng");
  auto tha = c.xinKhoa("mem");
  if (!tha.ok()) return tha.error();
  struct nhaKhoa {
    ThaKhoa& f;
    ~nhaKhoa() {
      if (f) f();
    }
  } giu{*tha};

  const std::string so = duongSo(c.ConfigDir, kThuMucMem, c.ConvID);
  int soBanGhi = 0;
  int64_t tong = 0;
  for (const auto& line : docHang(so)) {
    auto f = tachTab(line);
    if (f.size() < 3) continue;
    ++soBanGhi;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(f[2].data(), f[2].data() + f[2].size(), v);
    if (ec == std::errc() && p == f[2].data() + f[2].size()) tong += v;
  }
  if (soBanGhi >= kMaxBanGhiMem) {
    c.log("DENY", fmt::format("mem save vượt trần {} bản ghi/phiên", kMaxBanGhiMem));
    return Err(fmt::format(
        "đã ghi {} bản ghi ZIDOri trong phiên này — trần {}/phiên; nhờ người dùng mở phiên mới nếu cần ghi thêm",
        soBanGhi, kMaxBanGhiMem));
  }
  // Compared as a difference so a huge count cannot wrap the sum.
  if (bytes > kMaxByteMem - tong) {
    c.log("DENY", fmt::format("mem save vượt trần {} byte/phiên", kMaxByteMem));
    return Err(fmt::format("tổng dữ liệu ghi ZIDOri trong phiên sẽ vượt {} KB (đã {} byte) — từ chối",
                           kMaxByteMem / 1024, tong));
  }
  auto f = moGhiThem(so);
  if (!f.ok()) return Err(fmt::format("không ghi được sổ hạn mức (từ chối ghi): {}", f.error().msg));
  const int64_t now = giayCua(c);
  const std::string t = lamSach(topic);
  const std::string line = fmt::format("{}\t{}\t{}\n", now, t, bytes);
  ssize_t n;
  do {
    n = write(f->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Err(fmt::format("write {}: {}", so, std::strerror(errno)));
  if (static_cast<size_t>(n) != line.size()) return Err(fmt::format("write {}: ghi thiếu", so));
  ghiDongThem(duongThongBao(c.ConfigDir, c.ConvID), fmt::format("{}\tmem\t{}\t{}\tghi\n", now, t, bytes));
  c.log("NOTICE", fmt::format("mem save topic={} bytes={} ({}/{} bản ghi)", t, bytes, soBanGhi + 1, kMaxBanGhiMem));
  return {};
}

Status MemDatLaiPhien(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return Err("conv không hợp lệ");
  const std::string p = duongSo(cfg, kThuMucMem, id);
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return Err(fmt::format("remove {}: {}", p, std::strerror(errno)));
  return {};
}

}  // namespace juv::safegate
