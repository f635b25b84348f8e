#include "internal/logx/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace juv::logx {

namespace {
std::mutex g_mu;
std::string g_secret;  // set once at start, before other threads log
}  // namespace

void MaskInLogs(std::string secret) { g_secret = std::move(secret); }

std::string Stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void Line(std::string_view text) {
  std::string line = Stamp();
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  if (!g_secret.empty())
    for (size_t at = line.find(g_secret); at != std::string::npos; at = line.find(g_secret, at))
      line.replace(at, g_secret.size(), "***");
  std::lock_guard<std::mutex> lk(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void FatalLine(std::string_view text) {
  Line(text);
  std::fflush(stdout);
  std::_Exit(1);
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace juv::logx
