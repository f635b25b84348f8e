#include "internal/safegate/chatdir.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"
#include "internal/safegate/grammar.h"

namespace juv::safegate {

namespace {

const Error kConvSai{"conv_id không hợp lệ"};

Error loiSys(const std::string& what, const std::string& path, int code) {
  return Err(fmt::format("{} {}: {}", what, path, std::strerror(code)));
}

std::string tenCuoi(const std::string& path) {
  size_t s = path.find_last_of('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

std::string thoiDiemLog() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03d}", buf, static_cast<int>(ms));
}

}  // namespace

Status taoThuMuc(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return loiSys("mkdir", dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = taoThuMuc(dir.substr(0, slash)); !s.ok()) return s;
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return loiSys("mkdir", dir, errno);
  return {};
}

bool ConvHopLe(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

Result<std::string> ThuMucConv(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return kConvSai;
  return cfg + "/safe/" + std::string(id);
}

Status ghiTepNguyenTu(const std::string& dir, const std::string& name, std::string_view data) {
  return fsx::GhiChac(dir + "/" + name, data, 0600);
}

std::string lamSach(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  return out;
}

Result<Fd> moGhiThem(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto s = taoThuMuc(path.substr(0, slash)); !s.ok()) return s.error();
  }
  const Error khongThuong = Err(fmt::format("{} không phải tệp thường", tenCuoi(path)));
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return khongThuong;
  // O_NOFOLLOW: a link planted after the look above is refused, not appended to.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return khongThuong;
    return loiSys("open", path, errno);
  }
  Fd f(fd);
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return khongThuong;
  return f;
}

std::vector<std::string> docHang(const std::string& path) {
  std::vector<std::string> lines;
  Fd f(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!f.valid() || fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return lines;
  std::string cur;
  size_t tong = 0;
  // A line is kept only once it is known to fit both bounds.
  auto xong = [&](std::string& line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxHang) return false;
    if (tong + line.size() + 1 > kMaxDocHang) return false;
    tong += line.size() + 1;
    lines.push_back(std::move(line));
    line.clear();
    return true;
  };
  char buf[65536];
  for (;;) {
    ssize_t n = read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        if (!xong(cur)) return lines;
        continue;
      }
      cur += buf[i];
      // Over the line cap even before its end (a dropped \r cannot save it).
      if (cur.size() > kMaxHang + 1) return lines;
    }
  }
  if (!cur.empty()) xong(cur);
  return lines;
}

void ghiNhatKyTen(const std::string& dir, const std::string& name, std::string_view verdict, std::string_view msg) {
  if (dir.empty()) return;
  if (!taoThuMuc(dir).ok()) return;
  const std::string path = dir + "/" + name;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxNhatKy) {
    std::rename(path.c_str(), (path + ".1").c_str());
  }
  auto f = moGhiThem(path);
  if (!f.ok()) return;
  std::string line = fmt::format("{}\t{}\t{}\n", thoiDiemLog(), verdict, lamSach(msg));
  // One append: concurrent writers' lines never interleave.
  ssize_t n;
  do {
    n = write(f->get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

void ghiNhatKySom(const std::string& cfg, std::string_view msg) {
  if (cfg.empty()) return;
  ghiNhatKyTen(cfg + "/safe", kTepNhatKySom, "DENY", msg);
}

void GhiCanary(const std::string& cfg, std::string_view id, std::string_view agent, std::string_view luc,
               const std::optional<std::string>& loi) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return;
  std::string msg = loi ? fmt::format("hook agent={} luc={} ket_qua=hong lydo={}", agent, luc, *loi)
                        : fmt::format("hook agent={} luc={} ket_qua=ok", agent, luc);
  ghiNhatKyTen(*dir, kTepNhatKy, "CANARY", msg);
}

// --- locks ---

bool KhoaHopLe(std::string_view kind) { return kind == "ghi" || kind == "doc" || kind == "mem"; }

bool SoKhoa::thuLocked(const std::string& id, const std::string& kind) {
  auto& k = m_[id];
  bool ok = false;
  if (kind == "doc") {
    ok = !k.ghi && k.doc < 2;
    if (ok) ++k.doc;
  } else if (kind == "ghi") {
    ok = !k.ghi && k.doc == 0;
    if (ok) k.ghi = true;
  } else if (kind == "mem") {
    ok = !k.mem;
    if (ok) k.mem = true;
  }
  if (!k.ghi && k.doc == 0 && !k.mem) m_.erase(id);
  return ok;
}

bool SoKhoa::thu(const std::string& id, const std::string& kind) {
  std::lock_guard lk(mu_);
  return thuLocked(id, kind);
}

void SoKhoa::nha(const std::string& id, const std::string& kind) {
  {
    std::lock_guard lk(mu_);
    auto it = m_.find(id);
    if (it == m_.end()) return;
    auto& k = it->second;
    if (kind == "doc") {
      if (k.doc > 0) --k.doc;
    } else if (kind == "ghi") {
      k.ghi = false;
    } else if (kind == "mem") {
      k.mem = false;
    }
    if (!k.ghi && k.doc == 0 && !k.mem) m_.erase(it);
  }
  cv_.notify_all();
}

size_t SoKhoa::soConv() {
  std::lock_guard lk(mu_);
  return m_.size();
}

Result<std::function<void()>> SoKhoa::Lay(const std::string& id, const std::string& kind,
                                          std::chrono::milliseconds cho) {
  if (!KhoaHopLe(kind)) return Err(fmt::format("loại khoá {} không hợp lệ", QuoteText(kind)));
  const auto han = std::chrono::steady_clock::now() + cho;
  bool got;
  {
    // Woken by every release instead of polling; the table lock is not held
    // while waiting.
    std::unique_lock lk(mu_);
    got = cv_.wait_until(lk, han, [&] { return thuLocked(id, kind); });
  }
  if (!got) {
    const std::string v = DangThoiGian(cho);
    if (kind == "ghi") {
      return Err(fmt::format(
          "đang bận: còn lệnh đọc tài liệu hoặc một script đang chạy — chờ quá {}, từ chối `run` (thử lại sau)", v));
    }
    if (kind == "mem") {
      return Err(fmt::format("đang bận: một lệnh ghi bộ nhớ khác đang chạy — chờ quá {}, từ chối (thử lại sau)", v));
    }
    return Err(fmt::format(
        "đang bận: một script đang chạy hoặc đã kín chỗ đọc trong cuộc chat này — chờ quá {}, từ chối (thử lại sau)",
        v));
  }
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([this, once, id, kind] { std::call_once(*once, [&] { nha(id, kind); }); });
}

SoKhoa& KhoaHost() {
  static SoKhoa table;
  return table;
}

std::string DangThoiGian(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms == 0) return "0s";
  std::string sign = ms < 0 ? "-" : "";
  if (ms < 0) ms = -ms;
  if (ms < 1000) return fmt::format("{}{}ms", sign, ms);
  long long h = ms / 3600000, m = (ms / 60000) % 60, s = (ms / 1000) % 60, frac = ms % 1000;
  std::string secs = fmt::format("{}", s);
  if (frac != 0) {
    std::string f = fmt::format("{:03d}", frac);
    while (f.back() == '0') f.pop_back();
    secs += "." + f;
  }
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  return out + secs + "s";
}

// --- traces ---

Status EverGhi(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return kConvSai;
  const std::string dir = cfg + "/safe-ever";
  if (auto s = taoThuMuc(dir); !s.ok()) return s;
  return ghiTepNguyenTu(dir, std::string(id), kDauEver);
}

bool EverCo(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return false;
  struct stat st;
  // Present unless plainly absent: a lookup that fails otherwise fails closed.
  if (lstat((cfg + "/safe-ever/" + std::string(id)).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status EverXoa(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return kConvSai;
  const std::string p = cfg + "/safe-ever/" + std::string(id);
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return loiSys("remove", p, errno);
  return {};
}

std::optional<MocSafeOff> docHwm(const std::string& convDir) {
  auto data = DocTepAnToan(convDir, "hwm.json", kMaxHwm);
  if (!data.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("safe_off");
  if (it == j.end() || !it->is_object()) return std::nullopt;
  MocSafeOff m;
  for (auto [key, field] : {std::pair{"config_version", &m.config_version},
                            std::pair{"approvals_epoch", &m.approvals_epoch}, std::pair{"issued_at", &m.issued_at}}) {
    auto f = it->find(key);
    if (f == it->end()) continue;
    if (!f->is_number_integer() || (f->is_number_unsigned() && f->get<uint64_t>() > INT64_MAX)) return std::nullopt;
    *field = f->get<int64_t>();
  }
  return m;
}

bool DirDauVet(const std::string& cfg, std::string_view id) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return false;
  struct stat st;
  if (lstat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return !docHwm(*dir).has_value();
}

Status GhiSafeOff(const std::string& cfg, std::string_view id, int64_t cv, int64_t ep, int64_t iss) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return dir.error();
  if (auto s = taoThuMuc(*dir); !s.ok()) return s;
  // Read, raise and write under a lock on the chat's folder, shared by every
  // process: no raise is lost, no counter moves back.
  Fd lock(open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!lock.valid()) return loiSys("open", *dir, errno);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return loiSys("flock", *dir, errno);
  }
  MocSafeOff m{cv, ep, iss};
  if (auto old = docHwm(*dir)) {
    m.config_version = std::max(m.config_version, old->config_version);
    m.approvals_epoch = std::max(m.approvals_epoch, old->approvals_epoch);
    m.issued_at = std::max(m.issued_at, old->issued_at);
  }
  nlohmann::ordered_json j;
  j["safe_off"] = {
      {"config_version", m.config_version}, {"approvals_epoch", m.approvals_epoch}, {"issued_at", m.issued_at}};
  return ghiTepNguyenTu(*dir, "hwm.json", j.dump());
}

Status DonDauVetSafe(const std::string& cfg, std::string_view id) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return dir.error();
  Status last;
  for (const char* f : {"state.signed", "approved.signed", "state.local.json", "intent.json"}) {
    const std::string p = *dir + "/" + f;
    if (unlink(p.c_str()) != 0 && errno != ENOENT) last = loiSys("remove", p, errno);
  }
  return last;
}

bool MocChanSafe(const std::optional<MocSafeOff>& m, int64_t cv, int64_t ep, int64_t iss) {
  if (!m) return false;
  return !(cv > m->config_version && ep > m->approvals_epoch && iss > m->issued_at);
}

bool MocChanKhongSafe(const std::optional<MocSafeOff>& m, int64_t cv, int64_t ep, int64_t iss) {
  if (!m) return false;
  return cv < m->config_version || ep < m->approvals_epoch || iss < m->issued_at;
}

}  // namespace juv::safegate
