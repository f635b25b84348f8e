// Recipes that do not come from the built-in table: the user's agents
// configuration file and the session templates an add-on declares; the ids
// add-on recipes invent; the sessions other running chats hold.
#include <fmt/format.h>

#include <algorithm>

#include "internal/agents/phien.h"
#include "internal/agentscan/config.h"
#include "internal/agentscan/detect.h"
#include "internal/agentwrapper/wrapper.h"
#include "platform/platform.h"

namespace juv::agentwrapper {

namespace {

// An add-on session that dies this soon, not stopped by the user, never existed.
constexpr int64_t kChetSomMs = 3000;

std::string recipeHome() {
  auto h = platform::HomeDir();
  return h ? *h : "";
}

std::string hex4() {
  unsigned char b[4];
  if (!platform::RandomBytes(b, sizeof b)) return "";
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
}

}  // namespace

agents::ArgList substArgs(const agents::ArgList& args, const std::string& token, const std::string& value) {
  return agents::subst(args, token, value);
}

std::string newConfigUUID() { return agents::NewUUID(); }

std::optional<ConfigRecipe> recipeFromConfig(const std::string& agentID, const std::string& sessionID) {
  agentscan::AgentsConfig cfg = agentscan::ReadConfig();
  auto it = cfg.find(agentID);
  if (it == cfg.end() || it->second.path.empty()) return std::nullopt;
  const agentscan::AgentConfig& c = it->second;
  if (!agentscan::ChayDuoc(recipeHome(), agentID, c.path)) return std::nullopt;
  // A configured path alone does not make a recipe.
  if (c.oneshot.empty() && c.start.empty() && c.new_session.empty() && c.resume.empty()) return std::nullopt;

  agents::ArgList newTmpl = c.new_session;
  if (newTmpl.empty()) {
    auto profiles = agentscan::DefaultFlagProfiles();
    if (auto p = profiles.find(agentID); p != profiles.end()) newTmpl = p->second.new_session;
  }
  ConfigRecipe out;
  out.path = c.path;
  if (!sessionID.empty()) {
    if (c.resume.empty()) return std::nullopt;
    out.recipe = {substArgs(c.resume, agents::kSID, sessionID), "", false};
  } else if (!newTmpl.empty()) {
    std::string id = newConfigUUID();
    out.recipe = {substArgs(newTmpl, agents::kNewSID, id), id, false};
  } else {
    out.recipe = {c.start, "", true};
  }
  return out;
}

Result<agents::StartRecipe> Wrapper::addonRecipe(const agents::Extra& ex, const std::string& key,
                                                 const std::string& sid, bool safe) {
  const agents::PhienKhai& ph = ex.Phien;
  std::string conv = agents::LocGiaTri(key);
  const std::vector<std::string>* tmpl = nullptr;
  std::string id;
  bool isNew = false;
  if (!sid.empty() && !ph.ResumeArgs.empty()) {
    tmpl = &ph.ResumeArgs;
    id = sid;
  } else if (!ph.NewArgs.empty()) {
    tmpl = &ph.NewArgs;
    std::string h = hex4();
    id = h.empty() ? "" : "juv-" + conv + "-" + h;
    isNew = true;
  }
  static const std::vector<std::string> none;
  auto args = agents::DungArgs(tmpl ? *tmpl : none, id, conv);
  if (!args.ok()) return args.error();
  agents::StartRecipe r{std::move(*args), "", false};
  if (!safe) r.Args.insert(r.Args.end(), ph.BypassArgs.begin(), ph.BypassArgs.end());
  bool wholeSID = tmpl && std::find(tmpl->begin(), tmpl->end(), agents::kSID) != tmpl->end();
  if (wholeSID) {
    // The id exactly as the template put it on the command line.
    r.SessionID = agents::LocGiaTri(id);
    if (isNew) {
      std::lock_guard lock(sidMoiMu_);
      sidMoi_[key] = id;
    }
  }
  return r;
}

bool Wrapper::KetThucPhienLenh(const agentspawn::SessionEnd& end) {
  {
    std::lock_guard lock(sidMoiMu_);
    auto it = sidMoi_.find(end.Key);
    if (it == sidMoi_.end()) return false;
    sidMoi_.erase(it);
  }
  return !end.ByUser && end.LifeMs < kChetSomMs;
}

std::string Wrapper::SidMoi(const std::string& key) {
  std::lock_guard lock(sidMoiMu_);
  auto it = sidMoi_.find(key);
  return it == sidMoi_.end() ? "" : it->second;
}

std::optional<agents::InUseMap> Wrapper::sessionsInUse(const std::string& agentID, const std::string& exceptKey) {
  SessionInUseQuery fn;
  {
    std::lock_guard lock(cfgMu_);
    fn = sessionInUse_;
  }
  if (!fn) return std::nullopt;
  return fn(agentID, exceptKey);
}

agents::Guarded normalizeSpawnRecipe(const std::string& agentID, const std::string& sessionID,
                                     const agents::InUseMap* inUse, const agents::StartRecipe& r) {
  return agents::GuardRecipe(agentID, sessionID, r, inUse);
}

}  // namespace juv::agentwrapper
