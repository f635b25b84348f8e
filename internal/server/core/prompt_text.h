// Small pure helpers on prompt texts that the prompt path and the
// conversations both use.
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <string>

#include "internal/base/text.h"

namespace juv::server {

// A slash command of the agent's program: "/" and an ASCII letter after trimming.
inline bool laLenhGach(const std::string& prompt) {
  std::string t = TrimSpace(prompt);
  if (t.size() < 2 || t[0] != '/') return false;
  char c = t[1];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Local time in RFC 3339 with whole seconds and the zone offset ("Z" for UTC).
inline std::string gioRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm lt{};
  localtime_r(&tt, &lt);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  long off = lt.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

}  // namespace juv::server
