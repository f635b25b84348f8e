// Safe file opening for safe mode: every read of the docs area, of the safe
// state files and of candidate scripts goes through these, which never
// follow a link, can refuse hard-linked files, cap the bytes read and stay
// beneath a given root folder. Check and use are bound by opening once and
// then reading the open file's own information and bytes.
#pragma once
#include <sys/stat.h>

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/result.h"

namespace juv::safegate {

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_ = -1;
};

// A refused docs-area file.
struct ErrDocsLa {
  std::string Path;
  std::string Why;
};
inline constexpr const char* kWhyHardlink = "tệp có nlink≠1 (hardlink)";
// "`juv_safe/docs` có liên kết lạ: <Path> (<Why>) — xoá rồi chạy lại"
std::string ThongBaoDocsLa(const ErrDocsLa& e);

// The error of the opens: its text, the errno when it came from the system,
// and the ErrDocsLa record when the file was refused as one.
struct LoiMo {
  std::string msg;
  int code = 0;
  std::optional<ErrDocsLa> docsLa;
  const std::string& message() const { return msg; }
};

// A confined root: an open folder beneath which every lookup stays.
class GocKin {
 public:
  static Result<GocKin, LoiMo> Mo(const std::string& dir);
  int fd() const { return fd_.get(); }
  // Examines rel without following a link at its last component; the folders
  // above it are reached by a link-refusing open.
  Result<struct stat, LoiMo> Lstat(const std::string& rel) const;
  // Opens force the component walk instead of openat2 (tests of the walk).
  bool walkOnly = false;

 private:
  explicit GocKin(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

struct TepMo {
  Fd fd;
  struct stat st;
};

// The platform's link-refusing open beneath the root.
Result<Fd, LoiMo> moBangFd(const GocKin& root, const std::string& rel, bool wantDir);
// Every prefix of rel examined without following links.
Result<struct stat, LoiMo> lstatChuoi(const GocKin& root, const std::string& rel);
// kind 0: a regular file (with motLienKet: of exactly one hard link); kind 1: a folder.
Result<TepMo, LoiMo> moAnToan(const GocKin& root, const std::string& rel, int kind, bool motLienKet);
// The bytes of an opened file, refused ("<rel> lớn hơn <toiDa> byte") when
// it is, or grows, larger than toiDa.
Result<std::string, LoiMo> docHetFd(const TepMo& t, const std::string& rel, size_t toiDa);
Result<std::string, LoiMo> docTepTrongRoot(const GocKin& root, const std::string& rel, size_t toiDa, bool motLienKet);
Result<std::string, LoiMo> docTepAnToan(const std::string& rootDir, const std::string& rel, size_t toiDa,
                                        bool motLienKet);
// The validated entry point for callers outside the package.
Result<std::string, LoiMo> DocTepAnToan(const std::string& rootDir, const std::string& rel, size_t toiDa);

}  // namespace juv::safegate
