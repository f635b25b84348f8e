#include "internal/installkit/giainen.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "internal/artifactsign/artifactsign.h"
#include "internal/fsx/fsx.h"
#include "internal/httpc/httpc.h"

namespace juv::installkit {

namespace {

namespace fs = std::filesystem;
constexpr std::chrono::seconds kHanTaiGoi{600};
constexpr long kChuyenGoi = 10;
constexpr size_t kManhGoi = 64 * 1024;

std::string loiHeGoi(const std::string& what) { return what + ": " + std::strerror(errno); }

Status ghiHetGoi(int fd, std::string_view d) {
  while (!d.empty()) {
    ssize_t n = ::write(fd, d.data(), d.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Err(loiHeGoi("ghi"));
    d.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

Status taoThuMucGoi(const std::string& dir) {
  std::error_code ec;
  fs::path cur;
  for (const auto& part : fs::path(dir)) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return Err(loiHeGoi("mkdir " + cur.string()));
  }
  return Status::Ok();
}

// A path below root reached through a link could end anywhere: refused.
Status noLinkBetween(const std::string& root, const std::string& path) {
  const std::string base = fsx::Clean(root);
  std::string cur = base;
  std::string rest = path.size() > base.size() ? path.substr(base.size() + 1) : "";
  size_t i = 0;
  while (i < rest.size()) {
    size_t j = rest.find('/', i);
    if (j == std::string::npos) break;  // the last element is the entry itself
    cur += "/" + rest.substr(i, j - i);
    struct stat st {};
    if (::lstat(cur.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Err("đường dẫn đi qua symlink: " + path.substr(base.size() + 1));
    i = j + 1;
  }
  return Status::Ok();
}

Status writeEntry(archive* a, const std::string& path, mode_t mode) {
  if (auto st = taoThuMucGoi(fs::path(path).parent_path().string()); !st.ok()) return st;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode & 0777);
  if (fd < 0) return Err(loiHeGoi("tạo " + path));
  ::fchmod(fd, mode & 0777);
  char buf[kManhGoi];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      std::string why = archive_error_string(a) ? archive_error_string(a) : "đọc gói lỗi";
      ::close(fd);
      return Err(why);
    }
    if (auto st = ghiHetGoi(fd, std::string_view(buf, static_cast<size_t>(n))); !st.ok()) {
      ::close(fd);
      return st;
    }
  }
  if (::close(fd) != 0) return Err(loiHeGoi("đóng " + path));
  return Status::Ok();
}

enum class Kind { TarGz, Zip };

uint32_t le(const std::string& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

// The entry names of a zip's central directory as stored: the reader turns
// "\" into "/", and a refusal should name the entry as the archive does.
std::vector<std::string> zipRawNames(const std::string& path) {
  std::vector<std::string> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct stat st {};
  ::fstat(fd, &st);
  const off_t tail = std::min<off_t>(st.st_size, 65557);
  std::string buf(static_cast<size_t>(tail), '\0');
  if (::pread(fd, buf.data(), buf.size(), st.st_size - tail) != tail) {
    ::close(fd);
    return out;
  }
  size_t eocd = buf.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > buf.size()) {
    ::close(fd);
    return out;
  }
  const uint32_t count = le(buf, eocd + 10, 2), size = le(buf, eocd + 12, 4), off = le(buf, eocd + 16, 4);
  std::string cd(size, '\0');
  if (count == 0xffff || ::pread(fd, cd.data(), size, off) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return out;
  }
  ::close(fd);
  size_t at = 0;
  for (uint32_t i = 0; i < count && at + 46 <= cd.size() && le(cd, at, 4) == 0x02014b50; ++i) {
    const size_t n = le(cd, at + 28, 2), extra = le(cd, at + 30, 2), comment = le(cd, at + 32, 2);
    if (at + 46 + n > cd.size()) break;
    out.push_back(cd.substr(at + 46, n));
    at += 46 + n + extra + comment;
  }
  return out;
}

Status extract(const std::string& archivePath, const std::string& target, Kind kind) {
  archive* a = archive_read_new();
  if (kind == Kind::TarGz) {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  } else {
    archive_read_support_format_zip_seekable(a);
  }
  if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "không mở được";
    archive_read_free(a);
    return Err(why);
  }
  Status out;
  archive_entry* e = nullptr;
  const std::vector<std::string> raw = kind == Kind::Zip ? zipRawNames(archivePath) : std::vector<std::string>{};
  for (size_t index = 0;; ++index) {
    int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      out = Err(archive_error_string(a) ? archive_error_string(a) : "gói hỏng");
      break;
    }
    std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (index < raw.size()) name = raw[index];
    auto path = fsx::GhepAnToan(target, name);
    if (!path.ok()) {
      out = path.error();
      break;
    }
    if (archive_entry_hardlink(e) != nullptr) continue;  // hard links never land
    if (auto st = noLinkBetween(target, *path); !st.ok()) {
      out = st;
      break;
    }
    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      if (auto st = taoThuMucGoi(*path); !st.ok()) {
        out = st;
        break;
      }
    } else if (type == AE_IFREG) {
      if (auto st = writeEntry(a, *path, archive_entry_perm(e)); !st.ok()) {
        out = st;
        break;
      }
    } else if (type == AE_IFLNK && kind == Kind::TarGz) {
      const std::string text = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
      if (auto st = kiemSymlinkTrongRoot(target, *path, text); !st.ok()) {
        out = st;
        break;
      }
      if (auto st = taoThuMucGoi(fs::path(*path).parent_path().string()); !st.ok()) {
        out = st;
        break;
      }
      std::error_code ec;
      fs::remove_all(*path, ec);
      if (::symlink(text.c_str(), path->c_str()) != 0) {
        out = Err(loiHeGoi("symlink " + *path));
        break;
      }
    }
    // Devices, pipes and the like are skipped.
  }
  archive_read_free(a);
  if (out.ok()) flattenSingleSubdir(target);
  return out;
}

}  // namespace

void noop(int, const std::string&) {}

Status download(const std::string& url, int fd, const Progress& progress, const std::string& label) {
  int64_t total = -1, read = 0;
  int lastPct = 0;
  bool headSeen = false;
  std::optional<Status> early;
  httpc::Request q;
  q.url = url;
  q.timeout = kHanTaiGoi;
  q.maxRedirects = kChuyenGoi;
  q.answerOnceStarted = true;
  q.chunkSize = kManhGoi;
  q.onChunk = [&](const httpc::Response& h, std::string_view piece) {
    if (!headSeen) {
      headSeen = true;
      if (h.status != 200) {
        early = Err(fmt::format("HTTP {}", h.status));
        return false;
      }
      std::string len = h.Header("Content-Length");
      total = len.empty() ? -1 : std::atoll(len.c_str());
    }
    if (auto st = ghiHetGoi(fd, piece); !st.ok()) {
      early = st;
      return false;
    }
    read += static_cast<int64_t>(piece.size());
    if (total > 0 && progress) {
      int pct = kTaiLo + static_cast<int>(static_cast<double>(kTaiHi - kTaiLo) * static_cast<double>(read) /
                                          static_cast<double>(total));
      if (pct != lastPct) {
        lastPct = pct;
        progress(pct, label);
      }
    }
    return true;
  };
  auto a = httpc::Perform(q);
  if (early) return *early;
  if (!a.ok()) return Err(a.error().msg);
  if (a->status != 200) return Err(fmt::format("HTTP {}", a->status));
  if (a->cut) return Err(a->cut->msg);
  return Status::Ok();
}

Result<std::string> fileSHA256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(loiHeGoi("mở " + path));
  artifactsign::Sha256 h;
  char buf[kManhGoi];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Err(loiHeGoi("đọc " + path));
    }
    if (n == 0) break;
    h.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return h.Hex();
}

Status extractTarGzFlat(const std::string& archive, const std::string& target) {
  return extract(archive, target, Kind::TarGz);
}
Status extractZipFlat(const std::string& archive, const std::string& target) {
  return extract(archive, target, Kind::Zip);
}

void flattenSingleSubdir(const std::string& folder) {
  std::error_code ec;
  std::vector<fs::directory_entry> list;
  for (const auto& e : fs::directory_iterator(folder, ec)) list.push_back(e);
  if (ec || list.size() != 1 || !list[0].is_directory(ec) || list[0].is_symlink(ec)) return;
  const fs::path sub = list[0].path();
  std::vector<fs::path> inner;
  for (const auto& e : fs::directory_iterator(sub, ec)) inner.push_back(e.path());
  for (const auto& p : inner) fs::rename(p, fs::path(folder) / p.filename(), ec);
  fs::remove(sub, ec);
}

Status kiemSymlinkTrongRoot(const std::string& target, const std::string& linkPath, const std::string& linkText) {
  if (linkText.empty()) return Err("symlink rỗng");
  if (linkText[0] == '/' || linkText[0] == '\\' || (linkText.size() > 1 && linkText[1] == ':'))
    return Err("symlink đích abs bị từ chối: " + linkText);
  std::string text = linkText;
  std::replace(text.begin(), text.end(), '\\', '/');
  const std::string root = fsx::Clean(target);
  const std::string dest = fsx::Clean(fs::path(linkPath).parent_path().string() + "/" + text);
  if (dest == root ||
      (dest.size() > root.size() && dest.compare(0, root.size(), root) == 0 && dest[root.size()] == '/'))
    return Status::Ok();
  return Err("symlink thoát root: " + linkPath + " → " + linkText);
}

Status copyFile(const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err(loiHeGoi("mở " + from));
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (out < 0) {
    ::close(in);
    return Err(loiHeGoi("tạo " + to));
  }
  char buf[kManhGoi];
  Status st;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Err(loiHeGoi("đọc " + from));
      break;
    }
    if (n == 0) break;
    if (st = ghiHetGoi(out, std::string_view(buf, static_cast<size_t>(n))); !st.ok()) break;
  }
  ::close(in);
  ::close(out);
  return st;
}

std::string findNamedFile(const std::string& folder, const std::string& name) {
  // Depth first in lexical order, as a walk of the folder would go.
  std::error_code ec;
  std::vector<fs::directory_entry> list;
  for (const auto& e : fs::directory_iterator(folder, ec)) list.push_back(e);
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : list) {
    const fs::file_status st = e.symlink_status(ec);
    if (ec) continue;
    if (fs::is_directory(st)) {
      std::string found = findNamedFile(e.path().string(), name);
      if (!found.empty()) return found;
    } else if (fs::is_regular_file(st) && e.path().filename() == name) {
      return e.path().string();
    }
  }
  return "";
}

}  // namespace juv::installkit
