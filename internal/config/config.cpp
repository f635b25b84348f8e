#include "internal/config/config.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "internal/fsx/fsx.h"
#include "platform/platform.h"

namespace juv::config {

namespace {

constexpr char kDevicePrefix[] = "juv-device-v1:";

std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// mkdir -p with one mode for every folder it makes; existing folders keep theirs.
Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Err(fmt::format("mkdir {}: {}", path, std::strerror(ENOTDIR)));
  }
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    Status parent = MkdirAll(path.substr(0, slash), mode);
    if (!parent.ok()) return parent;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Err(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  }
  return Status::Ok();
}

// Sets the version-4 and variant bits and prints 8-4-4-4-12 lower-case hex.
std::string FormatUUID(unsigned char b[16]) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += fmt::format("{:02x}", b[i]);
  }
  return out;
}

}  // namespace

Result<std::string> Dir() {
  auto base = platform::UserConfigDir();
  if (!base.ok()) return base.error();
  std::string dir = base.value() + "/juv";
  Status st = MkdirAll(dir, 0700);
  if (!st.ok()) return st.error();
  return dir;
}

std::string PluginStateDir() {
  auto home = platform::HomeDir();
  if (!home) return "";
  return fsx::Join({*home, ".config", "juv"});
}

std::string PluginStateFile(const std::vector<std::string>& parts) {
  std::string dir = PluginStateDir();
  if (dir.empty()) return "";
  std::vector<std::string> all{dir};
  all.insert(all.end(), parts.begin(), parts.end());
  return fsx::Join(all);
}

std::string StableMachineID(const std::string& rawMachineID) {
  std::string raw = TrimSpace(rawMachineID);
  if (raw.empty()) return "";
  // Only the hash leaves the machine, never the raw id.
  std::string msg = kDevicePrefix + raw;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), digest);
  return FormatUUID(digest);
}

std::string NewUUID() {
  unsigned char b[16];
  if (!platform::RandomBytes(b, sizeof b)) {
    // getrandom does not fail on a working kernel; never hand out a fixed id.
    std::random_device rd;
    for (auto& c : b) c = static_cast<unsigned char>(rd());
  }
  return FormatUUID(b);
}

std::string DeviceID() {
  auto dir = Dir();
  if (!dir.ok()) return "";
  const std::string path = dir.value() + "/device_id";
  if (auto text = fsx::DocFile(path); text.ok()) {
    std::string id = TrimSpace(text.value());
    if (!id.empty()) return id;
  }
  std::string id = StableMachineID(platform::RawMachineID());
  if (id.empty()) id = NewUUID();
  // A failed write only means the next call works the id out again.
  (void)fsx::GhiChac(path, id, 0600);
  return id;
}

}  // namespace juv::config
