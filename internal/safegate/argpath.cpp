// The existing-path rule for run's arguments: a word that names a file the
// working folder already holds must lead into its juv_safe/ folder, links
// resolved, so a script is never handed a path to the user's other files.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/safegate/grammar.h"

namespace juv::safegate {

namespace {

std::optional<std::string> thatPath(const std::string& p) {
  char buf[PATH_MAX];
  if (realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Both absolute and clean: target is root or below it.
bool duongNamTrong(const std::string& root, const std::string& target) {
  if (target == root) return true;
  if (root == "/") return target.starts_with('/');
  return target.size() > root.size() && target.starts_with(root) && target[root.size()] == '/';
}

// The fragments of one argument: the whole word trimmed, then its parts
// between , : = ; (trimmed), empty and repeated ones dropped.
std::vector<std::string> manhDoiSo(const std::string& a) {
  std::vector<std::string> out;
  auto them = [&](std::string_view f) {
    std::string t = TrimSpace(f);
    if (t.empty()) return;
    for (const auto& o : out) {
      if (o == t) return;
    }
    out.push_back(std::move(t));
  };
  them(a);
  size_t start = 0;
  for (;;) {
    size_t end = a.find_first_of(",:=;", start);
    them(std::string_view(a).substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool kiemMotDuongTonTaiNgoai(const std::string& cwd, const std::string& root, const std::string& frag) {
  const std::string p = fsx::Clean(cwd + "/" + frag);
  struct stat st;
  if (lstat(p.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return true;
  if (auto real = thatPath(p)) return duongNamTrong(root, fsx::Clean(*real));
  // Not resolvable (a dangling link, an unreadable folder): the entry's own
  // place, with the folders above it resolved, decides.
  size_t slash = p.rfind('/');
  std::string self = p;
  if (slash != std::string::npos && slash > 0) {
    if (auto dir = thatPath(p.substr(0, slash))) self = fsx::Clean(*dir + p.substr(slash));
  }
  return duongNamTrong(root, self);
}

}  // namespace

Status kiemDoiSoTonTaiNgoai(const std::string& cwd, const std::vector<std::string>& args) {
  if (cwd.empty() || args.empty()) return {};
  std::string root = fsx::Clean(thatPath(cwd).value_or(cwd) + "/juv_safe");
  if (auto r = thatPath(root)) root = fsx::Clean(*r);
  for (const auto& a : args) {
    if (a.starts_with('/')) continue;
    for (const auto& frag : manhDoiSo(a)) {
      if (frag.starts_with('/')) continue;
      if (!kiemMotDuongTonTaiNgoai(cwd, root, frag)) return Err(fmt::format("đối số trỏ tệp ngoài juv_safe/: {}", a));
    }
  }
  return {};
}

}  // namespace juv::safegate
