#include "internal/updater/version.h"

#include <climits>

namespace juv::updater {

#ifndef JUV_HOST_VERSION
#error "JUV_HOST_VERSION must be set by the build"
#endif
const std::string HostVersion = JUV_HOST_VERSION;

namespace {

std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Leading decimal digits of a part; an oversized number saturates.
long long LeadingNumber(std::string_view part) {
  long long v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') break;
    int d = c - '0';
    if (v > (LLONG_MAX - d) / 10) return LLONG_MAX;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::vector<long long> ParseSemver(std::string_view v) {
  v = TrimSpace(v);
  if (v.empty()) return {};
  // Pre-release and build suffixes do not take part in the order.
  v = v.substr(0, v.find_first_of("-+"));
  std::vector<long long> out;
  for (;;) {
    size_t dot = v.find('.');
    out.push_back(LeadingNumber(TrimSpace(v.substr(0, dot))));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

int SemverCmp(std::string_view a, std::string_view b) {
  std::vector<long long> x = ParseSemver(a), y = ParseSemver(b);
  size_t n = x.size() > y.size() ? x.size() : y.size();
  for (size_t i = 0; i < n; ++i) {
    long long p = i < x.size() ? x[i] : 0;
    long long q = i < y.size() ? y[i] : 0;
    if (p != q) return p < q ? -1 : 1;
  }
  return 0;
}

}  // namespace juv::updater
