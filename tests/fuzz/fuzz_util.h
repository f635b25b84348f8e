// Helpers shared by the fuzz targets: inputs are split into fields at line
// feeds, so the seed files stay readable, and a broken property aborts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace juv::fuzz {

inline std::string_view View(const uint8_t* data, size_t size) { return {reinterpret_cast<const char*>(data), size}; }

// The first n-1 fields end at a line feed; the last takes the rest.
inline std::vector<std::string> Fields(std::string_view in, size_t n) {
  std::vector<std::string> out;
  while (out.size() + 1 < n) {
    auto nl = in.find('\n');
    if (nl == std::string_view::npos) break;
    out.emplace_back(in.substr(0, nl));
    in.remove_prefix(nl + 1);
  }
  out.emplace_back(in);
  out.resize(n);
  return out;
}

// Every field at a line feed.
inline std::vector<std::string> Lines(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    auto nl = in.find('\n');
    out.emplace_back(in.substr(0, nl));
    if (nl == std::string_view::npos) return out;
    in.remove_prefix(nl + 1);
  }
}

// Prints the detail with bytes outside printable ASCII as \xNN.
[[noreturn]] inline void Broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property broken: %s\n  ", what);
  for (unsigned char c : detail) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", c);
    }
  }
  std::fputc('\n', stderr);
  std::abort();
}

}  // namespace juv::fuzz

// A property that must hold for every input.
#define FUZZ_CHECK(cond, detail)                     \
  do {                                               \
    if (!(cond)) ::juv::fuzz::Broken(#cond, detail); \
  } while (0)
