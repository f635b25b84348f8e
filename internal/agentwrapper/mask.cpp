// Masking of texts before they reach the agent action log.
#include <re2/re2.h>

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "internal/agentwrapper/actlog.h"
#include "internal/base/text.h"

namespace juv::agentwrapper {

namespace {

constexpr const char* kRedacted = "***REDACTED***";

const RE2& escapes() {
  static const RE2 re(R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[()][0-9A-Za-z]|\x1b[@-_]|\r)");
  return re;
}
const RE2& bearer() {
  static const RE2 re(R"((?i)\bbearer\s+[A-Za-z0-9._~+/=-]+)");
  return re;
}
// A key named like a secret, its separator, and a value that is not already masked.
const RE2& keyValue() {
  static const RE2 re(
      R"((?i)(\b[A-Za-z0-9_.-]*(?:api[_-]?key|token|secret|password|passwd|bearer|authorization)[A-Za-z0-9_.-]*)(\s*[=:]\s*|\s+)("[^"]*"|'[^']*'|[^\s"',;&*][^\s"',;&]*))");
  return re;
}
const RE2& providerKeys() {
  static const RE2 re(
      R"(\b(?:sk-(?:ant-)?[A-Za-z0-9_-]{16,}|gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}|AIza[0-9A-Za-z_-]{30,}|xox[abprs]-[A-Za-z0-9-]{10,}|AKIA[0-9A-Z]{16}|glpat-[A-Za-z0-9_-]{20,}))");
  return re;
}
const RE2& homePrefix() {
  static const RE2 re(R"([A-Za-z]:\\[Uu]sers\\[^\\/\s"']+|/Users/[^/\s"']+|/home/[^/\s"']+)");
  return re;
}

bool tokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Runs of 40 or more token characters, except flags ("--...") and runs with
// at most 9 letters and digits (rulers of dashes and underscores).
std::string maskLongRuns(const std::string& s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (!tokenChar(s[i])) {
      out += s[i++];
      continue;
    }
    size_t j = i;
    size_t alnum = 0;
    while (j < s.size() && tokenChar(s[j])) {
      if (std::isalnum(static_cast<unsigned char>(s[j]))) ++alnum;
      ++j;
    }
    bool flag = j - i >= 2 && s[i] == '-' && s[i + 1] == '-';
    if (j - i >= 40 && !flag && alnum > 9) {
      out += kRedacted;
    } else {
      out.append(s, i, j - i);
    }
    i = j;
  }
  return out;
}

std::mutex cleanerMu;
std::function<std::string(std::string_view)> cleaner;

}  // namespace

std::string LamSachDauRa(std::string_view in) {
  std::string s(in);
  RE2::GlobalReplace(&s, escapes(), "");
  RE2::GlobalReplace(&s, bearer(), "Bearer ***REDACTED***");
  RE2::GlobalReplace(&s, keyValue(), "\\1\\2***REDACTED***");
  RE2::GlobalReplace(&s, providerKeys(), kRedacted);
  s = maskLongRuns(s);
  // The running user's own home, wherever it is, then the usual home roots.
  if (const char* home = std::getenv("HOME"); home && home[0] == '/' && home[1] != '\0') {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    for (size_t pos = s.find(h); pos != std::string::npos; pos = s.find(h, pos + 1)) {
      size_t end = pos + h.size();
      if (end == s.size() || s[end] == '/' || s[end] == ' ' || s[end] == '"') s.replace(pos, h.size(), "~");
    }
  }
  RE2::GlobalReplace(&s, homePrefix(), "~");
  return TrimSpace(s);
}

void SetLogCleaner(std::function<std::string(std::string_view)> fn) {
  std::lock_guard lock(cleanerMu);
  cleaner = std::move(fn);
}

std::string cheText(std::string_view s) {
  if (s.empty()) return "";
  std::function<std::string(std::string_view)> fn;
  {
    std::lock_guard lock(cleanerMu);
    fn = cleaner;
  }
  return fn ? fn(s) : LamSachDauRa(s);
}

}  // namespace juv::agentwrapper
