#include "internal/agentspawn/command.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "internal/agentspawn/text.h"
#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "platform/platform.h"
#include "platform/pty.h"

extern char** environ;

namespace juv::agentspawn {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::vector<std::string> HostEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> HoiNodeV(const std::string& path) {
  platform::PtyCommand pc;
  pc.path = path;
  pc.argv = {path, "-v"};
  auto pty = platform::Pty::Start(pc, 24, 80);
  if (!pty.ok()) return pty.error();
  auto& p = **pty;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false, late = false;
  std::thread guard([&] {
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(2), [&] { return done; })) {
      late = true;
      p.Kill().ok();
      p.Close().ok();
    }
  });
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = p.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
  }
  {
    std::lock_guard l(mu);
    done = true;
  }
  cv.notify_all();
  guard.join();
  auto ex = p.Wait();
  p.Close().ok();
  if (late) return Err(fmt::format("{} -v: quá 2s", path));
  if (!ex.ok()) return ex.error();
  if (ex->code != 0) return Err(fmt::format("exit status {}", ex->code));
  return out;
}

std::string executablePath(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return path;
}

std::pair<std::string, std::vector<std::string>> ResolveExec(const std::string& path,
                                                             const std::vector<std::string>& args) {
  return {path, args};
}

Cmd agentExec(const std::string& program, const std::vector<std::string>& args) {
  auto [prog, rest] = ResolveExec(program, args);
  Cmd c;
  c.Path = prog;
  c.Args.push_back(prog);
  c.Args.insert(c.Args.end(), rest.begin(), rest.end());
  return c;
}

std::string resolveSpawnBin(const std::string& stored, const std::vector<std::string>& names) {
  std::string base = BaseOf(stored);
  for (const auto& n : names) {
    if (n == base) return stored;
  }
  std::string dir = DirOf(stored);
  for (const auto& n : names) {
    if (fsx::CoFile(dir + "/" + n)) return dir + "/" + n;
  }
  if (auto home = platform::HomeDir()) {
    for (const auto& n : names) {
      std::string p = *home + "/.local/bin/" + n;
      if (fsx::CoFile(p)) return p;
    }
  }
  return stored;
}

Cmd BuildCmd(AgentRecipes& r, const std::string& program, const std::vector<std::string>& args,
             const std::string& folder) {
  Cmd c = agentExec(program, args);
  c.Dir = normalizeCWD(folder);
  c.Env = agentEnv(r);
  return c;
}

Cmd BuildCmd(const std::string& program, const std::vector<std::string>& args, const std::string& folder) {
  NullAgentRecipes none;
  return BuildCmd(none, program, args, folder);
}

Cmd BuildCommand(AgentRecipes& r, const std::string& cwd, const std::string& sessionID, const Record& rec) {
  std::optional<Behavior> row = r.Behaviors(rec.ID);
  std::string program = rec.Path;
  if (row && !row->SpawnBinNames.empty()) program = resolveSpawnBin(rec.Path, row->SpawnBinNames);
  std::string dir = normalizeCWD(cwd);

  std::vector<std::string> args;
  std::optional<std::vector<std::string>> recipe = r.SpawnRecipe(rec.ID, sessionID, dir, false, {});
  if (recipe) {
    args = *recipe;
  } else if (row) {
    args = row->StartArgs;
  }
  args = r.EnsureFixedModel(rec.ID, args);
  args = r.StripMiniFlag(rec.ID, args);
  args = r.StripCodexScrollback(rec.ID, args);
  args = r.EnsureCodexNoSandbox(rec.ID, args);
  args = r.EnsureCodexNoDaemon(rec.ID, program, args);

  Cmd c = agentExec(program, args);
  c.Dir = dir;
  c.Env = agentEnv(r);
  std::vector<std::string> finalArgs(c.Args.begin() + 1, c.Args.end());
  r.StopCodexDaemonOnResume(rec.ID, c.Path, finalArgs, *c.Env);
  return c;
}

std::vector<std::string> agentEnv(AgentRecipes& r) {
  std::vector<std::string> items{Env("PATH")};
  auto home = platform::HomeDir();
  auto dirs = r.UserBinDirs(home.value_or(""));
  items.insert(items.end(), dirs.begin(), dirs.end());
  std::vector<std::string> kept;
  for (const auto& it : items) {
    if (it.empty()) continue;
    bool dup = false;
    for (const auto& k : kept) dup = dup || k == it;
    if (!dup) kept.push_back(it);
  }

  std::vector<std::string> env;
  for (auto& e : HostEnv()) {
    if (StartsWith(e, "NO_COLOR=") || StartsWith(e, "CLICOLOR=0")) continue;
    env.push_back(std::move(e));
  }
  auto add = r.OpencodeEnv(env);
  env.insert(env.end(), add.begin(), add.end());
  for (const char* e : {"TERM=xterm-256color", "COLORTERM=truecolor", "FORCE_COLOR=1", "COLUMNS=120", "LINES=40"}) {
    env.emplace_back(e);
  }
  env.push_back("PATH=" + Join(kept, ":"));
  for (const char* e :
       {"GEMINI_SANDBOX=false", "CLAUDE_CODE_DISABLE_ALTERNATE_SCREEN=1", "CLAUDE_CODE_FORCE_SYNC_OUTPUT=1"}) {
    env.emplace_back(e);
  }
  return env;
}

std::string AgentPATH(AgentRecipes& r) { return EnvValue(agentEnv(r), "PATH").value_or(""); }

std::optional<std::string> EnvValue(const std::vector<std::string>& env, const std::string& name) {
  std::string prefix = name + "=";
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (StartsWith(*it, prefix)) return it->substr(prefix.size());
  }
  return std::nullopt;
}

std::string defaultCWD() {
  if (auto home = platform::HomeDir(); home && !home->empty()) return *home;
  char buf[4096];
  if (getcwd(buf, sizeof buf) != nullptr) return buf;
  return ".";
}

std::string normalizeCWD(const std::string& folder) {
  std::string f = Trim(folder);
  if (f.empty()) return defaultCWD();
  if (f[0] != '/') {
    char buf[4096];
    if (getcwd(buf, sizeof buf) != nullptr) f = std::string(buf) + "/" + f;
  }
  f = fsx::Clean(f);
  return IsDir(f) ? f : defaultCWD();
}

std::vector<std::string> GhimJuv(std::vector<std::string> env) {
  auto exe = platform::SelfExePath();
  if (!exe.ok() || Trim(*exe).empty()) return env;
  std::vector<std::string> pinned{DirOf(*exe)};
  if (auto dir = config::Dir(); dir.ok()) pinned.push_back(*dir + "/bin");

  std::string current = Env("PATH");
  std::vector<std::string> out;
  out.reserve(env.size() + 3);
  for (auto& e : env) {
    if (StartsWith(e, "PATH=")) {
      current = e.substr(5);
      continue;
    }
    out.push_back(std::move(e));
  }
  out.push_back("PATH=" + Join(pinned, ":") + ":" + current);
  out.push_back("JUV_BIN=" + *exe);
  out.push_back("PYTHONUTF8=1");
  return out;
}

std::optional<nodeVer> phanTichNodeV(const std::string& text) {
  std::string t = Trim(text);
  if (!StartsWith(t, "v")) return std::nullopt;
  t = t.substr(1);
  size_t cut = t.find_first_of("-+");
  if (cut != std::string::npos) t = t.substr(0, cut);
  auto parts = Split(t, '.');
  if (parts.size() != 3) return std::nullopt;
  int v[3];
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i].empty() || parts[i].size() > 9) return std::nullopt;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    v[i] = std::atoi(parts[i].c_str());
  }
  return nodeVer{v[0], v[1], v[2]};
}

std::optional<nodeVer> NodeVersions::Of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  std::string key = fmt::format("{}|{}|{}", path, mtime, static_cast<long long>(st.st_size));
  {
    std::lock_guard l(mu_);
    if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  }
  auto text = probe_(path);
  if (!text.ok()) return std::nullopt;
  auto v = phanTichNodeV(*text);
  if (!v) return std::nullopt;
  std::lock_guard l(mu_);
  cache_[key] = *v;
  return v;
}

Status DatNodeChoCmd(Cmd&, const std::string&, const std::string&) { return Status::Ok(); }

}  // namespace juv::agentspawn
