// Seeing what a script did to the docs area: the tree fingerprint taken
// before and after a run, the metadata snapshot naming dangerous files that
// appeared, and the flag that stops docs reads until the user confirms.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/notice.h"

namespace juv::safegate {

namespace {

constexpr const char* kGocBam[] = {"juv_safe/docs", "juv_safe/images"};

struct BamSha {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  BamSha() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void them(std::string_view s) { EVP_DigestUpdate(ctx.get(), s.data(), s.size()); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &n);
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += d[md[i] >> 4];
      out += d[md[i] & 15];
    }
    return out;
  }
};

int64_t nsCua(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// The names of an open folder (the fd stays the caller's).
Result<std::vector<std::string>, LoiAn> tenThuMucBam(int dirfd, const std::string& rel) {
  int fd = dup(dirfd);
  DIR* d = fd < 0 ? nullptr : fdopendir(fd);
  if (d == nullptr) {
    const int loi = errno;
    if (fd >= 0) close(fd);
    return LoiAn(Err(fmt::format("không đọc được thư mục {}: {}", rel, std::strerror(loi))));
  }
  rewinddir(d);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int loi = errno;
  closedir(d);
  if (loi != 0) return LoiAn(Err(fmt::format("không đọc được thư mục {}: {}", rel, std::strerror(loi))));
  std::sort(names.begin(), names.end());
  return names;
}

ssize_t docDu(int fd, char* buf, size_t n, off_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, buf + got, n - got, off + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return got > 0 ? static_cast<ssize_t>(got) : -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

struct TrangThaiBam {
  BamSha cay;
  int dem = 0;
  int64_t ngan = 0;
  std::vector<char> buf = std::vector<char>(kNguongMau + 1);
};

Result<std::string, LoiAn> bamMotTep(TrangThaiBam& s, int dirfd, const std::string& name, const std::string& p,
                                     int64_t size) {
  Fd f(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!f.valid()) return LoiAn(Err(fmt::format("open {}: {}", p, std::strerror(errno))));
  struct stat st;
  // Swapped for something else between the look and the open.
  if (fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return loiDocsLa(p, "không phải tệp thường");
  BamSha h;
  if (size > kNguongMau) {
    s.ngan += 2 * kMauBam;
    if (s.ngan > kMaxByteBam) return errQuetQuaGioiHan();
    ssize_t n = docDu(f.get(), s.buf.data(), kMauBam, 0);
    if (n > 0) h.them({s.buf.data(), static_cast<size_t>(n)});
    n = docDu(f.get(), s.buf.data(), kMauBam, static_cast<off_t>(size - kMauBam));
    if (n > 0) h.them({s.buf.data(), static_cast<size_t>(n)});
    h.them(std::to_string(size));
  } else {
    s.ngan += size;
    if (s.ngan > kMaxByteBam) return errQuetQuaGioiHan();
    ssize_t n = docDu(f.get(), s.buf.data(), s.buf.size(), 0);
    if (n < 0) return LoiAn(Err(fmt::format("read {}: {}", p, std::strerror(errno))));
    h.them({s.buf.data(), static_cast<size_t>(n)});
  }
  return h.hex();
}

std::optional<LoiAn> bamDeQuy(TrangThaiBam& s, const GocKin& root, const std::string& dir) {
  auto fd = moBangFd(root, dir, true);
  if (!fd.ok()) return LoiAn(fd.error());
  auto names = tenThuMucBam(fd->get(), dir);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    if (++s.dem > kMaxMucQuet) return errQuetQuaGioiHan();
    const std::string p = dir + "/" + name;
    struct stat st;
    if (fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return LoiAn(Err(fmt::format("lstat {}: {}", p, std::strerror(errno))));
    }
    if (S_ISLNK(st.st_mode)) return loiDocsLa(p, "là symlink");
    if (S_ISDIR(st.st_mode)) {
      s.cay.them("D " + p + "\n");
      if (auto e = bamDeQuy(s, root, p)) return e;
      continue;
    }
    if (!S_ISREG(st.st_mode)) return loiDocsLa(p, "không phải tệp thường");
    auto h = bamMotTep(s, fd->get(), name, p, st.st_size);
    if (!h.ok()) return h.error();
    s.cay.them(fmt::format("F {} {} {} {} {}\n", p, static_cast<int64_t>(st.st_size), nsCua(st.st_mtim),
                           nsCua(st.st_ctim), *h));
  }
  return std::nullopt;
}

void chupDeQuy(SnapshotDocs& out, const GocKin& root, const std::string& dir, int sau) {
  // Deeper than any real tree; a bound keeps the walk's stack finite.
  if (sau > 256) return;
  auto fd = moBangFd(root, dir, true);
  if (!fd.ok()) return;
  auto names = tenThuMucBam(fd->get(), dir);
  if (!names.ok()) return;
  for (const auto& name : *names) {
    const std::string p = dir + "/" + name;
    struct stat st;
    if (fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      chupDeQuy(out, root, p, sau + 1);
      continue;
    }
    out[p] = docsMeta{static_cast<int64_t>(st.st_size), nsCua(st.st_mtim), nsCua(st.st_ctim)};
  }
}

bool duoiNguyHiem(std::string_view p) {
  static constexpr std::array<std::string_view, 20> bang = {
      ".py",  ".sh",  ".bash", ".zsh", ".so",  ".desktop", ".bat", ".cmd", ".command", ".js",
      ".mjs", ".jar", ".pl",   ".rb",  ".exe", ".dll",     ".bin", ".app", ".lnk",     ".ps1"};
  const size_t sep = p.find_last_of("/\\");
  const std::string_view ten = sep == std::string_view::npos ? p : p.substr(sep + 1);
  const size_t dot = ten.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string duoi(ten.substr(dot));
  for (auto& ch : duoi) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return std::find(bang.begin(), bang.end(), duoi) != bang.end();
}

}  // namespace

Result<std::string, LoiAn> BamCayDocs(const Ctx& c) {
  auto root = GocKin::Mo(c.Cwd);
  if (!root.ok()) return LoiAn(root.error());
  TrangThaiBam s;
  for (const char* goc : kGocBam) {
    auto st = root->Lstat(goc);
    if (!st.ok()) {
      if (st.error().code != ENOENT) return LoiAn(st.error());
      s.cay.them(std::string("-") + goc + "\n");
      continue;
    }
    if (auto e = bamDeQuy(s, *root, goc)) return *e;
  }
  return s.cay.hex();
}

SnapshotDocs snapshotDocsMeta(const std::string& cwd) {
  SnapshotDocs out;
  auto root = GocKin::Mo(cwd);
  if (!root.ok()) return out;
  for (const char* goc : kGocBam) chupDeQuy(out, *root, goc, 0);
  return out;
}

std::vector<std::string> lietKeTepDocsNguyHiem(const std::string& cwd, const SnapshotDocs* truoc) {
  static const SnapshotDocs rong;
  const SnapshotDocs& cu = truoc ? *truoc : rong;
  std::vector<std::string> out;
  for (const auto& [p, m] : snapshotDocsMeta(cwd)) {
    if (!duoiNguyHiem(p)) continue;
    auto it = cu.find(p);
    if (it == cu.end() || !(it->second == m)) out.push_back(p);
  }
  // std::map keeps byte order already.
  return out;
}

void datCoDocsSua(const Ctx& c, std::string_view chi) {
  if (ConvHopLe(c.ConvID)) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(c.bayGio().time_since_epoch()).count();
    const std::string sach = lamSach(chi);
    ghiDongThem(c.ConfigDir + "/" + kThuMucDocsSua + "/" + c.ConvID, fmt::format("{}\t{}\n", now, sach));
    ghiDongThem(duongThongBao(c.ConfigDir, c.ConvID), fmt::format("{}\tdocs\t{}\t0\tsua\n", now, sach));
  }
  c.log("DENY", fmt::format("docs_sua_boi_script: {}", chi));
}

}  // namespace juv::safegate
