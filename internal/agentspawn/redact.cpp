#include "internal/agentspawn/redact.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "internal/agentspawn/text.h"

namespace juv::agentspawn {

namespace {

constexpr std::string_view kMark = "***REDACTED***";

struct Patterns {
  RE2 bearer{R"((?i)\bbearer\s+[A-Za-z0-9._~+/=\-]{6,})"};
  // A quoted JSON member whose name holds a credential word: the whole quoted
  // value goes, spaces included, which the unquoted form below cannot see.
  RE2 jsonSecret{
      R"re((?i)("[A-Za-z0-9_\-]*(?:api[_-]?key|token|secret|password|passwd|bearer|authorization)"\s*:\s*")(?:[^"\\]|\\.)*")re"};
  RE2 kvSecret{R"((?i)(api[_-]?key|token|secret|password|passwd|bearer|authorization)([=:\s]+)(\S+))"};
  RE2 provider{
      R"(\b(?:sk-[A-Za-z0-9_\-]{8,}|ghp_[A-Za-z0-9]{20,}|gho_[A-Za-z0-9]{20,}|AKIA[A-Z0-9]{12,}|xox[baprs]-[A-Za-z0-9\-]{10,})\b)"};
  RE2 longTok{R"(\b[A-Za-z0-9_\-]{40,}\b)"};
  RE2 ansi{R"(\x1b(?:\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_]))"};
  RE2 duongWn{R"re((?i)[A-Za-z]:[\\/]+Users[\\/]+[^\\/\s"']+)re"};
  RE2 duongUx{R"re(/(?:Users|home)/[^/\s"']+)re"};
};

const Patterns& P() {
  static const Patterns p;
  return p;
}

std::string Replaced(std::string_view text, const RE2& re, std::string_view with) {
  std::string s(text);
  RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
  return s;
}

bool PathChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return std::isalnum(u) || c == '_' || c == '-' || c == '.';
}

// Replaces the folder prefix with "~" where it stands as a whole path start:
// not inside a longer name before it, and followed by "/" or a non-name character.
std::string ReplaceFolder(std::string_view text, std::string_view folder) {
  if (folder.size() < 2) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(folder, i);
    if (j == std::string_view::npos) break;
    size_t end = j + folder.size();
    bool before = j == 0 || !(PathChar(text[j - 1]) || text[j - 1] == '/' || text[j - 1] == '~');
    bool after = end == text.size() || !PathChar(text[end]);
    out.append(text.substr(i, j - i));
    out.append(before && after ? std::string_view("~") : folder);
    i = end;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

}  // namespace

std::string cheTokenDai(std::string_view text) {
  const RE2& re = P().longTok;
  std::string out;
  re2::StringPiece in(text.data(), text.size());
  size_t pos = 0, copied = 0;
  re2::StringPiece m;
  while (pos <= text.size() && re.Match(in, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t start = static_cast<size_t>(m.data() - text.data());
    size_t end = start + m.size();
    bool option = start >= 2 && text.substr(start - 2, 2) == "--";
    size_t alnum = 0;
    for (char c : m) alnum += (c != '-' && c != '_');
    if (!option && alnum >= 10) {
      out.append(text.substr(copied, start - copied));
      out.append(kMark);
      copied = end;
    }
    pos = end > start ? end : start + 1;
  }
  out.append(text.substr(copied));
  return out;
}

std::string CheBiMat(std::string_view text) {
  const Patterns& p = P();
  std::string s = Replaced(text, p.bearer, "Bearer ***REDACTED***");
  RE2::GlobalReplace(&s, p.jsonSecret, R"(\1***REDACTED***")");
  RE2::GlobalReplace(&s, p.kvSecret, R"(\1\2***REDACTED***)");
  RE2::GlobalReplace(&s, p.provider, "***REDACTED***");
  return cheTokenDai(s);
}

std::string CheDuongNguoiDung(std::string_view text) {
  std::string s(text);
  // $HOME first: it may lie outside the usual roots (a service account's folder).
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::string h = home;
    while (h.size() > 1 && h.back() == '/') h.pop_back();
    if (h != "/") s = ReplaceFolder(s, h);
  }
  s = ReplaceFolder(s, "/root");
  RE2::GlobalReplace(&s, P().duongWn, "~");
  RE2::GlobalReplace(&s, P().duongUx, "~");
  return s;
}

std::string GonAnsi(std::string_view text) { return Replaced(text, P().ansi, ""); }

std::string LamSachDauRa(std::string_view text) {
  std::string s = GonAnsi(text);
  s = ReplaceAll(std::move(s), "\r", "");
  s = CheBiMat(s);
  s = CheDuongNguoiDung(s);
  return Trim(s);
}

}  // namespace juv::agentspawn
