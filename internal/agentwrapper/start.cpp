// The conversation start: where the command line comes from, which program
// runs it, which flags the chat's settings add or remove, which environment
// the program gets; then the session manager starts it and the session id is
// pinned, or found later by the resolution.
#include <fmt/format.h>

#include <filesystem>

#include "internal/agents/catalog.h"
#include "internal/agentscan/detect.h"
#include "internal/agentwrapper/freemodel.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::agentwrapper {

namespace {

std::string startHome() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

// A safe chat whose fence cannot be prepared does not start unfenced.
constexpr const char* kErrSafeUnavailable = "chế độ an toàn chưa sẵn sàng trên máy này";

}  // namespace

bool duongGiongNhau(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  auto ra = std::filesystem::canonical(a, ea);
  auto rb = std::filesystem::canonical(b, eb);
  return !ea && !eb && ra == rb;
}

bool isGUIAppLauncher(const std::string& path, const std::string& piPath) {
  if (agents::LaLauncherIDEAntigravity(path)) return true;
  if (path.find(".app/Contents/") == std::string::npos) return false;
  auto self = platform::SelfExePath();
  if (self.ok() && duongGiongNhau(path, *self)) return false;
  if (!piPath.empty() && duongGiongNhau(path, piPath)) return false;
  return true;
}

std::string cliAntigravity() {
  auto spec = agents::SpecByID("antigravity");
  if (!spec) return "";
  auto r = agentscan::detectOne(startHome(), *spec);
  if (!r.Installed || r.Path.empty() || isGUIAppLauncher(r.Path)) return "";
  return r.Path;
}

std::string Wrapper::ensurePiBin(const std::string& agentID) {
  if (!agents::IsPiAgent(agentID)) return "";
  std::string pi = links_.piBin ? links_.piBin() : "";
  if (!pi.empty()) {
    if (links_.writePiLicenseBeside) {
      if (Status st = links_.writePiLicenseBeside(pi); !st.ok()) {
        logx::Printf("keppo-pi: LICENSE-pi.txt: {}", st.error().msg);
      }
    }
    if (links_.ensurePiPhoton) {
      if (Status st = links_.ensurePiPhoton(pi); !st.ok()) logx::Printf("keppo-pi: photon wasm: {}", st.error().msg);
    }
    return pi;
  }
  if (!links_.caiPi) return "";
  auto r = links_.caiPi();
  if (!r.ok()) {
    logx::Printf("keppo-pi: cài pi: {}", r.error().msg);
    return "";
  }
  return *r;
}

void Wrapper::SetSafeLinks(const Links& l) {
  links_.safeCheck = l.safeCheck;
  links_.chuyenCheDo = l.chuyenCheDo;
  links_.apDungSafe = l.apDungSafe;
  links_.locEnv = l.locEnv;
  links_.dangKyAgentAnToan = l.dangKyAgentAnToan;
  links_.cliVersion = l.cliVersion;
}

std::optional<bool> Wrapper::SafeRunCua(const std::string& key) {
  std::lock_guard lock(phienMu_);
  auto it = safeRun_.find(key);
  if (it == safeRun_.end()) return std::nullopt;
  return it->second;
}

void Wrapper::QuenSafeRun(const std::string& key) {
  std::lock_guard lock(phienMu_);
  safeRun_.erase(key);
}

std::vector<std::string> Wrapper::SafeRunKeys() {
  std::lock_guard lock(phienMu_);
  std::vector<std::string> out;
  for (const auto& [k, v] : safeRun_)
    if (v) out.push_back(k);
  return out;
}

SessionManager* Wrapper::PhienQL() {
  std::lock_guard lock(phienMu_);
  return phienQL_;
}

void Wrapper::ghiSafeRun(const std::string& key, bool safe) {
  std::lock_guard lock(phienMu_);
  safeRun_[key] = safe;
}

StartOutcome Wrapper::startConv(const ActRequest& req) {
  StartOutcome out;
  const std::string& key = req.ConvKey;
  const std::string& agent = req.AgentID;
  const std::string& cwd = req.Cwd;
  const bool safe = req.SafeMode;
  auto fail = [&](Error e) {
    out.pinnedSID.clear();
    out.err = std::move(e);
    return out;
  };

  // 1–3: what kind of agent, safe mode's preconditions, the switch between modes.
  std::optional<agents::Extra> ex = agents::ExtraByID(agent);
  const bool laWasm = ex && ex->LaWasm();
  if (safe) {
    if (!links_.safeCheck) return fail(Err(kErrSafeUnavailable));
    if (Status st = links_.safeCheck(agent, cwd, laWasm); !st.ok()) return fail(st.error());
  }
  if (links_.chuyenCheDo) {
    if (Status st = links_.chuyenCheDo(key, safe, laWasm); !st.ok()) return fail(st.error());
  }

  // 4: a WebAssembly agent runs inside the host; nothing below applies.
  if (laWasm) {
    out.info.Source = "wasm";
    if (!WasmStart) return fail(Err(KindNotInstalled, kErrNotInstalled));
    if (Status st = WasmStart(key, agent, ex->spec.Name, cwd, safe); !st.ok()) return fail(st.error());
    ghiSafeRun(key, safe);
    return out;
  }

  // 5: a stored session that is gone from disk starts a new one.
  std::string sid = req.SessionID;
  if (!sid.empty() && links_.sessionAlive && !links_.sessionAlive(agent, cwd, sid)) {
    logx::Printf("[spawn {}] sid {} không còn phiên trên đĩa → mở phiên mới", agent, sid);
    sid.clear();
  }
  const std::string name = registryAgentName(agent);

  // 7–9: the recipe and the program.
  std::string runPath;
  agents::StartRecipe recipe;
  if (!agents::IsPiAgent(agent)) {
    if (auto cfg = recipeFromConfig(agent, sid); cfg && fsx::CoFile(cfg->path)) {
      recipe = cfg->recipe;
      runPath = cfg->path;
      out.info.Source = "config";
    }
  }
  if (!runPath.empty() && recipe.Args.empty()) {
    if (auto raw = agents::RawRecipe(agent, sid); raw && !raw->Args.empty()) {
      recipe = *raw;
      out.info.Source = "config+juvagent";
    }
  }
  if (runPath.empty()) {
    runPath = registeredPath(agent);
    if (!runPath.empty() && agents::IsPiAgent(agent) && links_.ensurePiPhoton) {
      if (Status st = links_.ensurePiPhoton(runPath); !st.ok()) {
        logx::Printf("keppo-pi: photon wasm: {}", st.error().msg);
      }
    }
    if (runPath.empty()) runPath = ensurePiBin(agent);
    if (runPath.empty() || !fsx::CoFile(runPath)) return fail(Err(KindNotInstalled, kErrNotInstalled));
    if (auto raw = agents::RawRecipe(agent, sid)) {
      recipe = *raw;
    } else if (ex) {
      recipe = {};
      out.info.Source = "addon";
    } else {
      return fail(Err(KindNotInstalled, kErrNotInstalled));
    }
    if (out.info.Source.empty()) out.info.Source = "juvagent";
  }

  // 10: an add-on's own session templates win.
  if (ex && ex->Phien.CoPhien()) {
    auto r = addonRecipe(*ex, key, sid, safe);
    if (!r.ok()) return fail(r.error());
    recipe = *r;
    sid = recipe.SessionID;
    out.info.Source = "addon";
  }

  // 11: never two running chats on one session.
  auto inUse = sessionsInUse(agent, key);
  agents::Guarded g = normalizeSpawnRecipe(agent, sid, inUse ? &*inUse : nullptr, recipe);
  recipe = g.recipe;
  sid = g.pinned;

  // 12–17: the chat's settings, in this order.
  agents::ArgList args = recipe.Args;
  args.insert(args.end(), req.ExtraArgs.begin(), req.ExtraArgs.end());
  std::optional<CcPhien> ccp = layCcPhien(key, agent);
  args = ApDungArgs(ccp, args);
  args = apDungModelMini(agent, args, req.OpenCode, layOcFreePhien(key, agent));
  if (req.Codex && req.Codex->Simple) {
    if (links_.ensureCodexScrollback) args = links_.ensureCodexScrollback(agent, runPath, args);
  } else if (links_.stripCodexScrollback) {
    args = links_.stripCodexScrollback(agent, args);
  }
  if (req.Codex && links_.ensureCodexModel) args = links_.ensureCodexModel(agent, args, req.Codex->Model);
  if (agents::IsPiAgent(agent) && links_.xoaKeppoRouterExtensionCu) links_.xoaKeppoRouterExtensionCu();
  if (req.Keppo && links_.ensureKeppoPiModel) args = links_.ensureKeppoPiModel(agent, args, req.Keppo->Model);
  if (!safe) args = agents::EnsureCodexNoSandbox(agent, args);

  // 18: the fence of a safe chat.
  std::vector<std::string> safeEnv;
  if (safe) {
    if (!links_.apDungSafe) return fail(Err(kErrSafeUnavailable));
    SafeOpts o;
    o.versionProbe = links_.cliVersion;
    o.programPath = runPath;
    o.stopHook = links_.stopHookCmd ? links_.stopHookCmd() : "";
    auto prep = links_.apDungSafe(agent, key, cwd, runPath, args, o);
    if (!prep.ok()) return fail(prep.error());
    // Already without bypass flags; the fence's own (Cursor's --trust, Antigravity's
    // permission flag) come after that stripping and must stay.
    args = prep->args;
    safeEnv = prep->env;
  }

  // 19: desktop launchers would open an app window, not a terminal program.
  std::string pi = links_.piBin ? links_.piBin() : "";
  if (isGUIAppLauncher(runPath, pi)) {
    if (agent != "antigravity") return fail(Err(kErrGUIApp));
    std::string cli = cliAntigravity();
    if (cli.empty()) return fail(Err(kErrAntigravityIDE));
    logx::Printf("[spawn antigravity] {} là launcher IDE ⇒ dùng CLI {}", runPath, cli);
    runPath = cli;
  }
  const std::shared_ptr<agentspawn::AgentRecipes> recipes =
      spawn_ ? spawn_->Recipes() : std::make_shared<agentspawn::NullAgentRecipes>();
  args = recipes->EnsureCodexNoDaemon(agent, runPath, args);

  // 21: the snapshot must come before the program can write its session.
  const bool needResolve = recipe.NeedResolve && sid.empty();
  if (needResolve) setupResolve(key, agent, cwd);

  args = agents::ApplyCwd(args, cwd);
  if (links_.runPreStart) links_.runPreStart(agent, cwd);
  out.info.Path = runPath;
  out.info.Args = args;

  agentspawn::Cmd cmd = agentspawn::BuildCmd(*recipes, runPath, args, cwd);
  if (ex && !ex->Phien.NodeMin.empty()) {
    if (Status st = agentspawn::DatNodeChoCmd(cmd, name, ex->Phien.NodeMin); !st.ok()) return fail(st.error());
  }

  // 27: the environment.
  std::vector<std::string> env = cmd.Env ? *cmd.Env : std::vector<std::string>{};
  if (safe) {
    if (links_.locEnv) env = links_.locEnv(env);
    env.insert(env.end(), safeEnv.begin(), safeEnv.end());
  }
  if (req.Keppo && links_.keppoRouterSpawnEnv) {
    auto extra = links_.keppoRouterSpawnEnv(req.Keppo->Model);
    env.insert(env.end(), extra.begin(), extra.end());
  }
  if (agent == "commandcode") env = ApDungEnv(ccp, env);
  if (agent == "opencode" && links_.ocConfigContent) {
    if (std::string c = links_.ocConfigContent(); !c.empty()) env = apDungOcConfigEnv(env, c);
  }
  cmd.Env = env;
  recipes->StopCodexDaemonOnResume(agent, runPath, args, env);

  if (!spawn_) return fail(Err("juvagent: chưa gắn bộ khởi động phiên"));
  if (Status st = spawn_->StartCmd(key, name, agent, std::move(cmd)); !st.ok()) return fail(st.error());

  // 30: the session runs.
  if (links_.dangKyAgentAnToan) links_.dangKyAgentAnToan(key, agent, cwd, safe);
  ghiSafeRun(key, safe);
  startWatch(key, agent, cwd, recipe.SessionID.empty() ? sid : recipe.SessionID, req.OnResolve);
  if (!recipe.SessionID.empty()) {
    {
      std::lock_guard lock(resolveMu_);
      presetSid_[key] = recipe.SessionID;
    }
    if (req.OnResolve) req.OnResolve(recipe.SessionID, cwd);
  }
  if (needResolve) pollResolve(key, req.OnResolve);
  out.pinnedSID = recipe.SessionID;
  return out;
}

Status Wrapper::start(const std::string& agentID, const std::string& cwd, const std::string& sessionID) {
  std::string runPath = registeredPath(agentID);
  if (!runPath.empty() && agents::IsPiAgent(agentID) && links_.ensurePiPhoton) {
    if (Status st = links_.ensurePiPhoton(runPath); !st.ok()) logx::Printf("keppo-pi: photon wasm: {}", st.error().msg);
  }
  if (runPath.empty()) runPath = ensurePiBin(agentID);
  if (runPath.empty() || !fsx::CoFile(runPath)) return Err(KindNotInstalled, kErrNotInstalled);
  if (!spawn_) return Err("juvagent: chưa gắn bộ khởi động phiên");
  return spawn_->Start(cwd, sessionID, agentspawn::Record{agentID, registryAgentName(agentID), runPath, true});
}

}  // namespace juv::agentwrapper
