#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "internal/fsx/fsx.h"
#include "internal/safegate/chatdir.h"
#include "internal/safegate/docs.h"

namespace juv::safegate {

LoiAn loiDocsLa(std::string path, std::string why) {
  ErrDocsLa la{std::move(path), std::move(why)};
  LoiAn e(LoaiLoi::DocsLa, ThongBaoDocsLa(la));
  e.la = std::move(la);
  return e;
}

LoiAn loiDocsBiSua(std::string chi) {
  LoiAn e(LoaiLoi::DocsBiSua,
          fmt::format("script vừa sửa `juv_safe/docs` hoặc `juv_safe/images` ({}) — người dùng xem lại rồi bấm "
                      "«Tiếp tục» trên JUV thì mới đọc được tiếp",
                      chi));
  e.chi = std::move(chi);
  return e;
}

const LoiAn& errQuetQuaGioiHan() {
  static const LoiAn e(LoaiLoi::QuaGioiHan,
                       fmt::format("`juv_safe/docs` + `juv_safe/images` quá lớn (>{} mục) hoặc quét quá {} — thu gọn "
                                   "thư mục rồi chạy lại",
                                   kMaxMucQuet, DangThoiGian(MaxQuet)));
  return e;
}

namespace {

struct TrangThaiQuet {
  const Ctx& c;
  const GocKin& root;
  int dem = 0;
  ThoiDiem hetGio;
};

// The names of an open folder, in the order the system lists them.
Result<std::vector<std::string>, LoiAn> tenTrongThuMuc(Fd fd, const std::string& rel) {
  DIR* d = fdopendir(fd.get());
  if (d == nullptr) return LoiAn(Err(fmt::format("không đọc được thư mục {}: {}", rel, std::strerror(errno))));
  fd.release();
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    errno = 0;
  }
  const int loi = errno;
  closedir(d);
  if (loi != 0) return LoiAn(Err(fmt::format("không đọc được thư mục {}: {}", rel, std::strerror(loi))));
  return names;
}

std::optional<LoiAn> quetDeQuy(TrangThaiQuet& s, const std::string& dir) {
  auto fd = moBangFd(s.root, dir, true);
  if (!fd.ok()) return LoiAn(Err(fmt::format("không mở được thư mục {}: {}", dir, fd.error().msg)));
  Fd list(dup(fd->get()));
  if (!list.valid()) return LoiAn(Err(fmt::format("không đọc được thư mục {}: {}", dir, std::strerror(errno))));
  auto names = tenTrongThuMuc(std::move(list), dir);
  if (!names.ok()) return names.error();
  for (const auto& name : *names) {
    if (++s.dem > kMaxMucQuet) return errQuetQuaGioiHan();
    if (s.c.bayGio() > s.hetGio) return errQuetQuaGioiHan();
    const std::string p = dir + "/" + name;
    // One name looked at beneath the folder opened above, without following it.
    struct stat st;
    if (fstatat(fd->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return LoiAn(Err(fmt::format("không Lstat được {}: lstat {}: {}", p, p, std::strerror(errno))));
    }
    const mode_t m = st.st_mode;
    if (S_ISLNK(m)) return loiDocsLa(p, "là symlink");
    if (S_ISDIR(m)) {
      if (auto e = quetDeQuy(s, p)) return e;
      continue;
    }
    if (S_ISREG(m)) {
      if (st.st_nlink != 1) return loiDocsLa(p, "nlink≠1 (hardlink)");
      continue;
    }
    return loiDocsLa(p, "không phải tệp thường");
  }
  return std::nullopt;
}

// thieuDuoc: the root's own path may be missing (then nothing is scanned).
std::optional<LoiAn> quetThuMuc(TrangThaiQuet& s, const std::string& goc, bool thieuDuoc) {
  size_t start = 0;
  for (;;) {
    size_t end = goc.find('/', start);
    const std::string prefix = goc.substr(0, end);
    auto st = s.root.Lstat(prefix);
    if (!st.ok()) {
      if (thieuDuoc && end == std::string::npos && st.error().code == ENOENT) return std::nullopt;
      return LoiAn(st.error());
    }
    if (S_ISLNK(st->st_mode)) return loiDocsLa(prefix, "là symlink");
    if (!S_ISDIR(st->st_mode)) return loiDocsLa(prefix, "không phải thư mục");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return quetDeQuy(s, goc);
}

std::optional<LoiAn> quetCaHai(const Ctx& c) {
  auto root = GocKin::Mo(c.Cwd);
  if (!root.ok()) return LoiAn(root.error());
  TrangThaiQuet s{c, *root, 0, c.bayGio() + MaxQuet};
  if (auto e = quetThuMuc(s, "juv_safe/docs", false)) return e;
  return quetThuMuc(s, "juv_safe/images", true);
}

// The path recorded in a dirty flag that is a regular file.
std::string duongDanCo(const std::string& convDir) {
  auto data = docTepAnToan(convDir, kCoDirty, kMaxDocCo, false);
  if (!data.ok()) return kCoDirtyMacDinh;
  const std::string& s = *data;
  const size_t nl = s.find('\n');
  if (nl != std::string::npos && nl > 0) return s.substr(0, nl);
  return s.empty() ? std::string(kCoDirtyMacDinh) : s;
}

std::string gioRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02d}:{:02d}", buf, off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
}

}  // namespace

void ghiCoDirty(const Ctx& c, std::string_view path) {
  if (c.ConvDir.empty() || !taoThuMuc(c.ConvDir).ok()) return;
  std::string p(path);
  for (auto& ch : p) {
    if (static_cast<unsigned char>(ch) < 32) ch = ' ';
  }
  const std::string text = p + "\n" + gioRFC3339() + "\n";
  Fd f(open((c.ConvDir + "/" + kCoDirty).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
            0600));
  if (!f.valid()) return;
  ssize_t n;
  do {
    n = write(f.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

std::optional<LoiAn> QuetDocs(const Ctx* c) {
  if (c == nullptr) return LoiAn(Err("ngữ cảnh an toàn rỗng"));
  if (CoDocsSuaBoiScript(c->ConfigDir, c->ConvID)) return loiDocsBiSua(kChiDocsSua);
  struct stat st;
  const std::string co = c->ConvDir + "/" + kCoDirty;
  if (lstat(co.c_str(), &st) == 0) {
    return loiDocsLa(S_ISREG(st.st_mode) ? duongDanCo(c->ConvDir) : kCoDirtyMacDinh, kWhyDirty);
  }
  if (errno != ENOENT) return loiDocsLa(kCoDirtyMacDinh, kWhyDirty);
  auto e = quetCaHai(*c);
  if (e && e->la) ghiCoDirty(*c, e->la->Path);
  return e;
}

std::optional<LoiAn> GoCoDirty(const Ctx& c) {
  if (auto e = quetCaHai(c)) return e;
  const std::string co = c.ConvDir + "/" + kCoDirty;
  if (unlink(co.c_str()) != 0 && errno != ENOENT) {
    return LoiAn(Err(fmt::format("remove {}: {}", co, std::strerror(errno))));
  }
  return std::nullopt;
}

std::pair<std::string, bool> DocsDirtyInfo(const std::string& cfg, std::string_view id) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return {"", false};
  struct stat st;
  if (lstat((*dir + "/" + kCoDirty).c_str(), &st) != 0) {
    if (errno == ENOENT) return {"", false};
    return {"", true};
  }
  if (S_ISREG(st.st_mode)) return {duongDanCo(*dir), true};
  return {kCoDirtyMacDinh, true};
}

bool CoDocsSuaBoiScript(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return false;
  struct stat st;
  if (lstat((cfg + "/" + kThuMucDocsSua + "/" + std::string(id)).c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

Status XacNhanDocsSua(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return Err("conv không hợp lệ");
  const std::string p = cfg + "/" + kThuMucDocsSua + "/" + std::string(id);
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return Err(fmt::format("remove {}: {}", p, std::strerror(errno)));
  return {};
}

std::string DocsSuaCanhBao(const std::string& cfg, std::string_view id) {
  if (!ConvHopLe(id)) return "";
  auto data = fsx::DocFile(cfg + "/" + kThuMucDocsSua + "/" + std::string(id));
  if (!data.ok()) return "";
  std::string_view s = *data;
  auto trang = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
  while (!s.empty() && trang(s.front())) s.remove_prefix(1);
  while (!s.empty() && trang(s.back())) s.remove_suffix(1);
  if (size_t nl = s.rfind('\n'); nl != std::string_view::npos) s = s.substr(nl + 1);
  size_t tab = s.find('\t');
  if (tab == std::string_view::npos) return "";
  return std::string(s.substr(tab + 1));
}

Result<std::string, LoiAn> giaiDoc(const Ctx& c, std::string_view raw) {
  if (raw.empty()) return std::string("juv_safe/docs");
  if (raw.front() == '-') return LoiAn(Err("đường dẫn không được bắt đầu bằng -"));
  auto n = ChuanHoaRel(raw, c.CaseFold);
  if (!n.ok()) return LoiAn(n.error());
  const std::string& r = *n;
  if (r == "juv_safe/docs" || r == "juv_safe/images" || r.starts_with("juv_safe/docs/") ||
      r.starts_with("juv_safe/images/")) {
    return r;
  }
  if (r != "juv_safe" && !r.starts_with("juv_safe/")) return "juv_safe/docs/" + r;
  return LoiAn(Err("chỉ đọc được trong juv_safe/docs và juv_safe/images"));
}

Result<TepMo, LoiAn> docOpen(const Ctx& c, const GocKin& root, const std::string& rel) {
  auto t = moAnToan(root, rel, 0, true);
  if (!t.ok()) {
    if (t.error().docsLa) ghiCoDirty(c, t.error().docsLa->Path);
    return LoiAn(t.error());
  }
  return std::move(*t);
}

Result<std::string, LoiAn> docDocHet(const Ctx& c, const GocKin& root, const std::string& rel) {
  auto t = docOpen(c, root, rel);
  if (!t.ok()) return t.error();
  auto data = docHetFd(*t, rel, kMaxTepDoc);
  if (!data.ok()) return LoiAn(data.error());
  return std::move(*data);
}

}  // namespace juv::safegate
