// Facts about the machine: its id, name, randomness and addresses.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/platform.h"
#include "platform/readfile.h"

namespace juv::platform {

namespace {

std::string Trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string ReadTrimmed(const char* path) { return Trim(detail::ReadWholeFile(path).value_or("")); }

}  // namespace

std::string RawMachineID() {
  // systemd's id, with D-Bus's copy on systems without systemd.
  std::string id = ReadTrimmed("/etc/machine-id");
  if (id.empty()) id = ReadTrimmed("/var/lib/dbus/machine-id");
  return id;
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

bool RandomBytes(void* out, size_t n) {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

Result<std::vector<std::vector<uint8_t>>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Err(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<std::vector<uint8_t>> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&a->sin_addr);
      out.emplace_back(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
      out.emplace_back(b, b + 16);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace juv::platform
