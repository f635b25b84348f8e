// The user's home and configuration folders.
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/platform.h"

namespace juv::platform {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  if (found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
  return std::string(found->pw_dir);
}

Result<std::string> UserConfigDir() {
  std::string dir = Env("XDG_CONFIG_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return Err("đường dẫn $XDG_CONFIG_HOME không tuyệt đối");
    return dir;
  }
  std::string home = Env("HOME");
  if (home.empty()) return Err("không có $XDG_CONFIG_HOME hay $HOME");
  return home + "/.config";
}

Result<std::string> UserCacheDir() {
  std::string dir = Env("XDG_CACHE_HOME");
  if (!dir.empty()) {
    if (dir[0] != '/') return Err("đường dẫn $XDG_CACHE_HOME không tuyệt đối");
    return dir;
  }
  std::string home = Env("HOME");
  if (home.empty()) return Err("không có $XDG_CACHE_HOME hay $HOME");
  return home + "/.cache";
}

}  // namespace juv::platform
