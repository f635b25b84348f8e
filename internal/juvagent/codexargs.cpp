#include "internal/juvagent/codexargs.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <string_view>
#include <tuple>

#include "internal/base/text.h"
#include "internal/execx/execx.h"
#include "internal/logx/log.h"

namespace juv::juvagent {

namespace {

constexpr std::string_view kNoAltScreen = "--no-alt-screen";
constexpr std::array<std::string_view, 3> kScrollbackValues{
    "tui.alternate_screen=never", "tui.fullscreen_transcript=false", "tui.raw_output_mode=true"};
constexpr std::array<std::string_view, 14> kValueSwitches{
    "-c",       "-i",       "-m",       "-p",        "--oss",     "--image",          "--model",
    "--config", "--enable", "--remote", "--disable", "--profile", "--local-provider", "--remote-auth-token-env"};
constexpr std::chrono::seconds kHelpLimit{5};

bool isCodex(const std::string& agentID) { return TrimSpace(agentID) == "codex"; }

template <size_t N>
bool in(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

ArgList stripScrollback(const ArgList& args) {
  ArgList out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == kNoAltScreen) continue;
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size() && in(kScrollbackValues, args[i + 1])) {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

struct khoaDoCodexAlt {
  std::string path;
  int64_t mtimeNs = 0;
  int64_t size = 0;
  bool operator<(const khoaDoCodexAlt& o) const {
    return std::tie(path, mtimeNs, size) < std::tie(o.path, o.mtimeNs, o.size);
  }
};

std::mutex altMu;
std::map<khoaDoCodexAlt, bool> altCache;

}  // namespace

bool codexInteractiveTUI(const ArgList& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.empty()) return true;
    if (in(kValueSwitches, a)) {
      ++i;
      continue;
    }
    if (a[0] == '-') continue;
    return a == "resume" || a == "fork";
  }
  return true;
}

ArgList StripCodexScrollback(const std::string& agentID, const ArgList& args) {
  if (!isCodex(agentID)) return args;
  return stripScrollback(args);
}

bool codexBietNoAltScreen(const std::string& codexPath) {
  std::string prog = codexPath;
  if (prog.empty()) {
    auto found = execx::TimLenh("codex");
    if (!found.ok()) return false;
    prog = *found;
  }
  khoaDoCodexAlt key{prog, 0, 0};
  struct stat st {};
  if (::stat(prog.c_str(), &st) == 0) {
    key.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    key.size = static_cast<int64_t>(st.st_size);
  }
  {
    std::lock_guard lock(altMu);
    if (auto it = altCache.find(key); it != altCache.end()) return it->second;
  }
  // The help run happens outside the lock; two first calls may both run it.
  execx::KetQua r = execx::Chay(kHelpLimit, true, "", prog, {"--help"});
  if (!r.status.ok()) return false;
  bool knows = r.out.find(kNoAltScreen) != std::string::npos;
  std::lock_guard lock(altMu);
  altCache[key] = knows;
  return knows;
}

ArgList EnsureCodexScrollback(const std::string& agentID, const std::string& codexPath, const ArgList& args) {
  if (TrimSpace(agentID) != "codex" || !codexInteractiveTUI(args)) return args;
  if (!codexBietNoAltScreen(codexPath)) {
    logx::Printf("[juvagent codex] thiếu --no-alt-screen trên binary — bỏ lớp 1 scrollback (path={})",
                 logx::Quote(codexPath));
    return args;
  }
  ArgList out{std::string(kNoAltScreen),         "-c", std::string(kScrollbackValues[0]), "-c",
              std::string(kScrollbackValues[1]), "-c", std::string(kScrollbackValues[2])};
  ArgList rest = stripScrollback(args);
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

ArgList EnsureCodexModel(const std::string& agentID, const ArgList& args, const std::string& model) {
  std::string m = TrimSpace(model);
  if (!isCodex(agentID) || m.empty() || !codexInteractiveTUI(args)) return args;
  ArgList out{"-m", m};
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-m" || args[i] == "--model") {
      ++i;
      continue;
    }
    out.push_back(args[i]);
  }
  return out;
}

}  // namespace juv::juvagent
