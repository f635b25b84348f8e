#include "internal/safegate/wasmstate.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/safegate/chatdir.h"

namespace juv::safegate {

Result<std::string> ThuMucWasmState(const std::string& cfg, std::string_view id) {
  auto dir = ThuMucConv(cfg, id);
  if (!dir.ok()) return dir.error();
  if (auto st = taoThuMuc(*dir); !st.ok()) return st.error();
  const std::string p = *dir + "/wasm-state";
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno != ENOENT) return Err(fmt::format("lstat {}: {}", p, std::strerror(errno)));
    if (::mkdir(p.c_str(), 0700) != 0) return Err(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
    if (::lstat(p.c_str(), &st) != 0) return Err(fmt::format("lstat {}: {}", p, std::strerror(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return Err("wasm-state không phải thư mục thật");
  if ((st.st_mode & 07777) != 0700 && ::chmod(p.c_str(), 0700) != 0)
    return Err(fmt::format("chmod {}: {}", p, std::strerror(errno)));
  return p;
}

}  // namespace juv::safegate
