#include "internal/server/core/config_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "platform/platform.h"

namespace juv::server {

Result<std::string> configDirOrTemp() {
  if (auto d = config::Dir(); d.ok()) return d;
  // The shared temporary folder is writable by everyone: the stores go into
  // a folder of this user's own, never into the bare temporary folder.
  const char* t = std::getenv("TMPDIR");
  std::string base = t && t[0] == '/' ? t : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string p = fmt::format("{}/juv-{}", base, geteuid());
  if (mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return Err(fmt::format("mkdir {}: {}", p, std::strerror(errno)));
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return Err(fmt::format("stat {}: {}", p, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Err(fmt::format("{} không phải thư mục riêng (liên kết hoặc tệp)", p));
  if (st.st_uid != geteuid()) return Err(fmt::format("{} không thuộc người dùng này", p));
  if ((st.st_mode & 077) != 0 && chmod(p.c_str(), 0700) != 0)
    return Err(fmt::format("chmod {}: {}", p, std::strerror(errno)));
  return p;
}

std::string juvBinPath() {
  auto p = platform::SelfExePath();
  if (!p.ok() || TrimSpace(*p).empty()) return "juv";
  std::error_code ec;
  auto real = std::filesystem::canonical(*p, ec);
  return ec ? *p : real.string();
}

bool qaBat() {
  const char* v = std::getenv("JUV_QA");
  if (!v) return true;
  std::string t(v);
  auto a = t.find_first_not_of(" \t\r\n"), b = t.find_last_not_of(" \t\r\n");
  return a == std::string::npos || t.substr(a, b - a + 1) != "0";
}

}  // namespace juv::server
