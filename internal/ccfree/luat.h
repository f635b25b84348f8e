// A rule of free-model mode: a pattern, plain words or a regular
// expression, compiled once and refused when it would match almost any
// screen.
#pragma once
#include <memory>
#include <string>

#include "internal/base/result.h"

namespace re2 {
class RE2;
}

namespace juv::ccfree {

inline constexpr size_t kMaxMauLuat = 200;  // code points

struct Luat {
  std::string ID;
  std::string Mau;
  bool KhongHoaThuong = false;
  bool LaRegex = false;
  std::string Luc;
  // The compiled expression, or why the pattern is refused.
  Result<std::shared_ptr<const re2::RE2>> DungRegex() const;
};

}  // namespace juv::ccfree
