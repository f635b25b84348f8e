#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <vector>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/unicode.h"

namespace juv::safegate {

bool gioiHanGhi::ghi(std::string_view s) {
  if (cat) return false;
  if (s.size() > con) {
    cat = true;
    buf += "… (kết quả bị cắt ở 256 KB)\n";
    return false;
  }
  buf += s;
  con -= s.size();
  return true;
}

void gioiHanGhi::ghiCat(std::string_view note) {
  if (!cat) buf += note;
  cat = true;
}

namespace {

constexpr const char* kNoteQuaQuet = "… (đã quét tối đa 32 MB — kết quả chưa đủ)\n";

std::string gioDia(const struct timespec& t) {
  std::time_t s = t.tv_sec;
  std::tm tm{};
  localtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// The sorted names of a docs folder, opened by the link-refusing opener.
Result<std::vector<std::string>, LoiAn> tenSapXep(const GocKin& root, const std::string& dir) {
  auto t = moAnToan(root, dir, 1, false);
  if (!t.ok()) return LoiAn(t.error());
  DIR* d = fdopendir(t->fd.get());
  if (d == nullptr) return LoiAn(Err(fmt::format("đọc thư mục {}: {}", dir, std::strerror(errno))));
  t->fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int loi = errno;
  closedir(d);
  if (loi != 0) return LoiAn(Err(fmt::format("đọc thư mục {}: {}", dir, std::strerror(loi))));
  std::sort(names.begin(), names.end());
  return names;
}

LoiAn tuStatus(const Status& s) { return LoiAn(s.error()); }

std::optional<LoiAn> ghiRa(const GhiRa& w, std::string_view data) {
  if (!w) return std::nullopt;
  if (auto s = w(data); !s.ok()) return tuStatus(s);
  return std::nullopt;
}

// One docs folder into the listing; dem is shared by every folder listed.
std::optional<LoiAn> thuMucDoc(const Ctx& c, const GocKin& root, const std::string& dir, const std::string& prefix,
                               gioiHanGhi& lim, int& dem) {
  auto names = tenSapXep(root, dir);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    if (lim.cat) return std::nullopt;
    if (++dem > kMaxMucQuet) {
      lim.ghiCat(fmt::format("… (cắt: quá {} mục — thu gọn juv_safe/docs hoặc ls thư mục con)\n", kMaxMucQuet));
      return std::nullopt;
    }
    const std::string p = dir + "/" + name;
    auto st = root.Lstat(p);
    if (!st.ok()) return LoiAn(st.error());
    if (S_ISDIR(st->st_mode)) {
      if (!lim.ghi(fmt::format("d 0 {} {}{}/\n", gioDia(st->st_mtim), prefix, name))) return std::nullopt;
      if (auto e = thuMucDoc(c, root, p, prefix + name + "/", lim, dem)) return e;
    } else if (S_ISREG(st->st_mode)) {
      auto t = docOpen(c, root, p);
      if (!t.ok()) return t.error();
      const auto& fst = t->st;
      if (!lim.ghi(
              fmt::format("f {} {} {}{}\n", static_cast<long long>(fst.st_size), gioDia(fst.st_mtim), prefix, name))) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

bool coTonTai(const GocKin& root, const std::string& rel) { return root.Lstat(rel).ok(); }

bool toanAscii(std::string_view s) {
  // Eight bytes at a time: this runs over every byte grep reads.
  size_t i = 0;
  uint64_t hoac = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    hoac |= w;
  }
  for (; i < s.size(); ++i) hoac |= static_cast<unsigned char>(s[i]);
  return (hoac & 0x8080808080808080ull) == 0;
}

struct grepTrang {
  const Ctx& c;
  const GocKin& root;
  std::string mau;  // lower-cased
  ThoiDiem hetGio;
  gioiHanGhi lim;
  size_t hanQuet = MaxQuetGrep;
  bool dung = false;

  bool quaGio() const { return c.bayGio() > hetGio; }

  void ketQua(const std::string& hien, size_t soDong, std::string_view dong) {
    std::string_view t = dong.substr(0, kMaxDongGrep);
    while (!t.empty() && !HopLeUtf8(t)) t.remove_suffix(1);
    while (!t.empty() && t.back() == '\r') t.remove_suffix(1);
    if (!lim.ghi(fmt::format("{}:{}:{}\n", hien, soDong, t))) dung = true;
  }

  // Before every 512th line: false (and the walk stops) once past the deadline.
  bool dongMoi(size_t soDong) {
    if (soDong % 512 != 0 || !quaGio()) return true;
    dung = true;
    lim.ghi(kNoteQuaGio);
    return false;
  }

  // Lines of one file (no zero byte in it) that hold the pattern.
  void timTrongTep(const std::string& hien, const std::string& data) {
    if (toanAscii(data) && toanAscii(mau)) return timAscii(hien, data);
    size_t dau = 0, soDong = 0;
    while (dau < data.size()) {
      size_t cuoi = data.find('\n', dau);
      if (cuoi == std::string::npos) cuoi = data.size();
      if (!dongMoi(++soDong)) return;
      std::string_view dong(data.data() + dau, cuoi - dau);
      if (ChuThuong(dong).find(mau) != std::string::npos) {
        ketQua(hien, soDong, dong);
        if (dung) return;
      }
      dau = cuoi + 1;
    }
  }

  // ASCII text: lower case is ASCII's alone, so the whole file is searched
  // at once and only the lines up to each hit are counted.
  void timAscii(const std::string& hien, const std::string& data) {
    const char* base = data.c_str();
    const size_t n = data.size();
    size_t dau = 0, soDong = 1;
    if (n == 0) return;
    for (;;) {
      const char* hit = strcasestr(base + dau, mau.c_str());
      const size_t den = hit ? static_cast<size_t>(hit - base) : n;
      while (const void* nl = std::memchr(base + dau, '\n', den - dau)) {
        dau = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        if (dau >= n) return;
        if (!dongMoi(++soDong)) return;
      }
      if (hit == nullptr) return;
      const void* nl = std::memchr(hit, '\n', n - den);
      const size_t cuoi = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : n;
      ketQua(hien, soDong, std::string_view(base + dau, cuoi - dau));
      if (dung || cuoi + 1 >= n) return;
      dau = cuoi + 1;
      if (!dongMoi(++soDong)) return;
    }
  }

  std::optional<LoiAn> di(const std::string& rel) {
    if (dung) return std::nullopt;
    if (quaGio()) {
      dung = true;
      lim.ghi(kNoteQuaGio);
      return std::nullopt;
    }
    auto st = root.Lstat(rel);
    if (!st.ok()) return LoiAn(st.error());
    if (S_ISDIR(st->st_mode)) {
      auto names = tenSapXep(root, rel);
      if (!names.ok()) return names.error();
      for (const auto& name : *names) {
        if (auto e = di(rel + "/" + name)) return e;
        if (dung) break;
      }
      return std::nullopt;
    }
    if (!S_ISREG(st->st_mode) || static_cast<size_t>(st->st_size) > kMaxTepDoc) return std::nullopt;
    if (static_cast<size_t>(st->st_size) > hanQuet) {
      dung = true;
      lim.ghi(kNoteQuaQuet);
      return std::nullopt;
    }
    auto data = docDocHet(c, root, rel);
    if (!data.ok()) return data.error();
    hanQuet -= std::min(hanQuet, data->size());
    if (data->find('\0') != std::string::npos) return std::nullopt;
    const std::string hien = rel.starts_with("juv_safe/docs/") ? rel.substr(14) : rel;
    timTrongTep(hien, *data);
    return std::nullopt;
  }
};

}  // namespace

std::optional<LoiAn> kiemDocLenh(const Ctx& c, const LenhAn& l) {
  if (auto s = c.canDoc(); !s.ok()) return tuStatus(s);
  if (auto e = QuetDocs(&c)) return e;
  auto rel = giaiDoc(c, l.Rel);
  if (!rel.ok()) return rel.error();
  auto root = GocKin::Mo(c.Cwd);
  if (!root.ok()) return LoiAn(root.error());
  auto st = root->Lstat(*rel);
  if (!st.ok()) return LoiAn(st.error());
  if (l.Loai == "ls" && !S_ISDIR(st->st_mode)) return LoiAn(Err(fmt::format("{} không phải thư mục", *rel)));
  if (l.Loai == "doc" && !S_ISREG(st->st_mode)) return LoiAn(Err(fmt::format("{} không phải tệp thường", *rel)));
  return std::nullopt;
}

std::optional<LoiAn> DocTai(const Ctx& c, std::string_view raw, const GhiRa& w) {
  if (auto s = c.KiemTra(); !s.ok()) return tuStatus(s);
  if (auto s = c.canDoc(); !s.ok()) return tuStatus(s);
  auto rel = giaiDoc(c, raw);
  if (!rel.ok()) {
    c.log("DENY", "doc " + rel.error().msg);
    return rel.error();
  }
  auto tha = c.xinKhoa("doc");
  if (!tha.ok()) return LoiAn(tha.error());
  struct Nha {
    ThaKhoa& f;
    ~Nha() { f(); }
  } nha{*tha};
  if (auto e = QuetDocs(&c)) {
    c.log("DENY", fmt::format("doc rel={} {}", *rel, e->msg));
    return e;
  }
  auto root = GocKin::Mo(c.Cwd);
  if (!root.ok()) return LoiAn(root.error());
  auto data = docDocHet(c, *root, *rel);
  if (!data.ok()) {
    c.log("DENY", fmt::format("doc rel={} {}", *rel, data.error().msg));
    return data.error();
  }
  c.log("ALLOW", fmt::format("doc rel={} size={}", *rel, data->size()));
  return ghiRa(w, *data);
}

std::optional<LoiAn> LietKeTai(const Ctx& c, std::string_view raw, const GhiRa& w) {
  if (auto s = c.KiemTra(); !s.ok()) return tuStatus(s);
  if (auto s = c.canDoc(); !s.ok()) return tuStatus(s);
  auto rel = giaiDoc(c, raw);
  if (!rel.ok()) return rel.error();
  auto tha = c.xinKhoa("doc");
  if (!tha.ok()) return LoiAn(tha.error());
  struct Nha {
    ThaKhoa& f;
    ~Nha() { f(); }
  } nha{*tha};
  if (auto e = QuetDocs(&c)) {
    c.log("DENY", fmt::format("ls rel={} {}", *rel, e->msg));
    return e;
  }
  auto root = GocKin::Mo(c.Cwd);
  if (!root.ok()) return LoiAn(root.error());
  gioiHanGhi lim;
  int dem = 0;
  if (!raw.empty()) {
    if (auto e = thuMucDoc(c, *root, *rel, "", lim, dem)) return e;
  } else {
    if (auto e = thuMucDoc(c, *root, "juv_safe/docs", "", lim, dem)) return e;
    if (coTonTai(*root, "juv_safe/images")) {
      if (auto e = thuMucDoc(c, *root, "juv_safe/images", "juv_safe/images/", lim, dem)) return e;
    }
  }
  c.log("ALLOW", "ls rel=" + *rel);
  return ghiRa(w, lim.buf);
}

std::optional<LoiAn> TimTai(const Ctx& c, std::string_view mau, std::string_view raw, const GhiRa& w) {
  if (auto s = c.KiemTra(); !s.ok()) return tuStatus(s);
  if (auto s = c.canDoc(); !s.ok()) return tuStatus(s);
  if (auto s = kiemMauGrep(mau); !s.ok()) return tuStatus(s);
  if (auto s = KiemToken(mau); !s.ok()) return tuStatus(s);
  auto rel = giaiDoc(c, raw);
  if (!rel.ok()) return rel.error();
  auto tha = c.xinKhoa("doc");
  if (!tha.ok()) return LoiAn(tha.error());
  struct Nha {
    ThaKhoa& f;
    ~Nha() { f(); }
  } nha{*tha};
  if (auto e = QuetDocs(&c)) {
    c.log("DENY", "grep " + e->msg);
    return e;
  }
  auto root = GocKin::Mo(c.Cwd);
  if (!root.ok()) return LoiAn(root.error());
  grepTrang g{c, *root, ChuThuong(mau), c.bayGio() + MaxGrepGio, {}, MaxQuetGrep, false};
  std::vector<std::string> goc;
  if (!raw.empty()) {
    goc.push_back(*rel);
  } else {
    goc.push_back("juv_safe/docs");
    if (coTonTai(*root, "juv_safe/images")) goc.push_back("juv_safe/images");
  }
  for (const auto& r : goc) {
    if (auto e = g.di(r)) return e;
    if (g.dung) break;
  }
  c.log("ALLOW", fmt::format("grep maulen={} mausha={} rel={}", mau.size(), sha256Hex(mau), *rel));
  return ghiRa(w, g.lim.buf);
}

}  // namespace juv::safegate
