// The package's error value: a message and the kind callers test for.
#pragma once
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/safegate/safeopen.h"

namespace juv::safegate {

extern const char* const kErrHetHan;
extern const char* const kErrKhongXacNhan;

// Errors callers tell apart by kind: an expired blob, a chat whose safe
// state cannot be confirmed (the host then does not open it), a strange
// entry in the docs area (la), the docs area changed by a script (chi), and
// a docs scan over its limits.
enum class LoaiLoi { Khac, HetHan, KhongXacNhan, DocsLa, DocsBiSua, QuaGioiHan };
// KhongXacNhan as the project's plain error keeps this kind.
inline constexpr ErrorKind KindKhongXacNhan{"safe-state-unconfirmed"};
struct LoiAn {
  LoiAn() = default;
  LoiAn(LoaiLoi k, std::string m) : loai(k), msg(std::move(m)) {}
  LoiAn(const Error& e) : msg(e.msg) {}
  // Keeps the errno and the strange entry of an open.
  LoiAn(const LoiMo& e);
  LoaiLoi loai = LoaiLoi::Khac;
  std::string msg;
  int code = 0;  // errno, when the system said it
  std::optional<ErrDocsLa> la;
  std::string chi;
  const std::string& message() const { return msg; }
  bool is(LoaiLoi k) const { return loai == k; }
  operator Error() const { return loai == LoaiLoi::KhongXacNhan ? Err(KindKhongXacNhan, msg) : Err(msg); }
};
LoiAn ErrHetHan();
// "<ErrKhongXacNhan>: <what>", recognisable as ErrKhongXacNhan.
LoiAn BocKhongXacNhan(const std::string& what);

}  // namespace juv::safegate
