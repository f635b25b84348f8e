#include "internal/agentwrapper/freemodel.h"

#include <map>
#include <mutex>
#include <set>

#include "internal/agentwrapper/wrapper.h"
#include "internal/base/text.h"
#include "internal/logx/log.h"

namespace juv::agentwrapper {

namespace {

std::mutex mapsMu;
std::map<std::string, CcPhien> ccPhien;
std::map<std::string, OcFreePhien> ocFreePhien;

constexpr const char* tienToModelOcHopLe[] = {"opencode/", "opencode-go/", "juv-llm/pl:"};
constexpr size_t kModelMax = 100;

bool startsWith(const std::string& s, std::string_view p) { return s.compare(0, p.size(), p) == 0; }

std::string envName(const std::string& entry) {
  size_t eq = entry.find('=');
  return eq == std::string::npos ? entry : entry.substr(0, eq);
}

}  // namespace

void DatCcPhien(const std::string& key, const std::optional<CcPhien>& p) {
  std::lock_guard lock(mapsMu);
  if (p)
    ccPhien[key] = *p;
  else
    ccPhien.erase(key);
}

void DatOcFreePhien(const std::string& key, const std::optional<OcFreePhien>& p) {
  std::lock_guard lock(mapsMu);
  if (p)
    ocFreePhien[key] = *p;
  else
    ocFreePhien.erase(key);
}

std::optional<CcPhien> layCcPhien(const std::string& key, const std::string& agentID) {
  if (agentID != "commandcode") return std::nullopt;
  std::lock_guard lock(mapsMu);
  auto it = ccPhien.find(key);
  if (it == ccPhien.end()) return std::nullopt;
  return it->second;
}

std::optional<OcFreePhien> layOcFreePhien(const std::string& key, const std::string& agentID) {
  if (agentID != "opencode") return std::nullopt;
  std::lock_guard lock(mapsMu);
  auto it = ocFreePhien.find(key);
  if (it == ocFreePhien.end()) return std::nullopt;
  return it->second;
}

agents::ArgList ThemModel(const agents::ArgList& args, const std::string& model) {
  agents::ArgList out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-m" || args[i] == "--model") {
      ++i;
      continue;
    }
    if (startsWith(args[i], "--model=")) continue;
    out.push_back(args[i]);
  }
  if (!model.empty()) {
    out.push_back("-m");
    out.push_back(model);
  }
  return out;
}

std::vector<std::string> GoBienCC(const std::vector<std::string>& env) {
  std::set<std::string> drop{"COMMAND_CODE_API_KEY", "COMMAND_CODE_API_KEY_ENV_VAR", "COMMANDCODE_API_ENV",
                             "COMMANDCODE_API_URL"};
  for (const auto& e : env) {
    if (envName(e) == "COMMAND_CODE_API_KEY_ENV_VAR") {
      std::string named = TrimSpace(e.substr(e.find('=') + 1));
      if (!named.empty()) drop.insert(named);
    }
  }
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (!drop.count(envName(e))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> EnvChoChatFree(const std::vector<std::string>& env, const std::string& apiKey) {
  std::vector<std::string> out;
  for (auto& e : GoBienCC(env)) {
    if (envName(e) != "COMMANDCODE_SKIP_UPDATES") out.push_back(e);
  }
  if (!apiKey.empty()) out.push_back("COMMAND_CODE_API_KEY=" + apiKey);
  out.push_back("COMMANDCODE_SKIP_UPDATES=1");
  return out;
}

agents::ArgList ApDungArgs(const std::optional<CcPhien>& p, const agents::ArgList& args) {
  if (!p || p->Model.empty()) return args;
  return ThemModel(args, p->Model);
}

std::vector<std::string> ApDungEnv(const std::optional<CcPhien>& p, const std::vector<std::string>& env) {
  if (!p) return GoBienCC(env);
  return EnvChoChatFree(env, p->ApiKey);
}

bool modelOcHopLe(const std::string& model) {
  if (model.size() > kModelMax) return false;
  for (unsigned char c : model) {
    bool ok = std::isalnum(c) || c == '.' || c == '_' || c == '/' || c == ':' || c == '-';
    if (!ok || c >= 0x80) return false;
  }
  return true;
}

agents::ArgList ApDungArgs(const std::optional<OcFreePhien>& p, const agents::ArgList& args) {
  if (!p || p->Model.empty()) return args;
  const std::string& m = p->Model;
  bool prefixed = false;
  for (const char* t : tienToModelOcHopLe) prefixed = prefixed || startsWith(m, t);
  if (prefixed && !agents::OpenCodeModelCam(m) && modelOcHopLe(m)) return ThemModel(args, m);
  logx::Printf("opencode free: TỪ CHỐI model {} — không ép -m", logx::Quote(m));
  return args;
}

agents::ArgList apDungModelMini(const std::string& agentID, const agents::ArgList& args,
                                const std::optional<OpenCodeOpts>& opts, const std::optional<OcFreePhien>& oc) {
  agents::ArgList out = (opts && !opts->Model.empty()) ? agents::EnsureFixedModelCho(agentID, args, opts->Model)
                                                       : agents::EnsureFixedModel(agentID, args);
  out = (opts && opts->Mini) ? agents::EnsureMiniFlag(agentID, out) : agents::StripMiniFlag(agentID, out);
  return ApDungArgs(oc, out);
}

std::vector<std::string> apDungOcConfigEnv(const std::vector<std::string>& env, const std::string& config) {
  if (TrimSpace(config).empty()) return env;
  static const std::string kName = "OPENCODE_CONFIG_CONTENT=";
  std::vector<std::string> out;
  for (const auto& e : env) {
    if (!startsWith(e, kName)) {
      out.push_back(e);
      continue;
    }
    std::string v = TrimSpace(e.substr(kName.size()));
    // The host's own default content gives way to the gateway's.
    if (v.empty() || v == R"({"autoupdate":false})") continue;
    return env;
  }
  out.push_back(kName + config);
  return out;
}

}  // namespace juv::agentwrapper
