// Small text helpers the gateway's files share.
#pragma once
#include <algorithm>
#include <cctype>
#include <string>

namespace juv::server::llmutil {

inline std::string catTrang(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

inline std::string thuong(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace juv::server::llmutil
