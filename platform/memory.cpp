// Memory figures from /proc and glibc allocator tuning.
#include <malloc.h>

#include <sstream>
#include <string>

#include "platform/platform.h"
#include "platform/readfile.h"

namespace juv::platform {

namespace {

// Reads "Key:   1234 kB" lines; a missing key stays 0.
uint64_t KbField(const std::string& path, const std::string& key) {
  std::istringstream in(detail::ReadWholeFile(path).value_or(""));
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size(), key) != 0 || line.size() <= key.size() || line[key.size()] != ':') {
      continue;
    }
    std::istringstream fields(line.substr(key.size() + 1));
    uint64_t v = 0;
    fields >> v;
    return v;
  }
  return 0;
}

}  // namespace

SysMem ReadSysMem() {
  SysMem m;
  m.total_kb = KbField("/proc/meminfo", "MemTotal");
  uint64_t avail = KbField("/proc/meminfo", "MemAvailable");
  m.used_kb = m.total_kb > avail ? m.total_kb - avail : 0;
  m.self_kb = KbField("/proc/self/status", "VmRSS");
  return m;
}

void TuneMemory() {
  // Few arenas keep many short-lived threads from each holding its own heap,
  // and a low trim threshold returns freed tops of the heap promptly.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

void ReleaseFreeMemory() { malloc_trim(0); }

}  // namespace juv::platform
