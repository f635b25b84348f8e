// Per-conversation settings that free-model mode leaves for the next start
// of a chat (Command Code: model and key; OpenCode: model), and how a start
// applies them together with the chat's own OpenCode options.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "internal/agents/recipes.h"

namespace juv::agentwrapper {

struct OpenCodeOpts;

struct CcPhien {
  std::string ApiKey;
  std::string Model;
};
struct OcFreePhien {
  std::string Model;
};

// Stores a copy, or removes the key's entry when given none.
void DatCcPhien(const std::string& key, const std::optional<CcPhien>& p);
void DatOcFreePhien(const std::string& key, const std::optional<OcFreePhien>& p);
// None unless the agent is commandcode / opencode.
std::optional<CcPhien> layCcPhien(const std::string& key, const std::string& agentID);
std::optional<OcFreePhien> layOcFreePhien(const std::string& key, const std::string& agentID);

// Work on an absent setting too.
agents::ArgList ApDungArgs(const std::optional<CcPhien>& p, const agents::ArgList& args);
std::vector<std::string> ApDungEnv(const std::optional<CcPhien>& p, const std::vector<std::string>& env);
agents::ArgList ApDungArgs(const std::optional<OcFreePhien>& p, const agents::ArgList& args);

bool modelOcHopLe(const std::string& model);
agents::ArgList apDungModelMini(const std::string& agentID, const agents::ArgList& args,
                                const std::optional<OpenCodeOpts>& opts, const std::optional<OcFreePhien>& oc);
std::vector<std::string> apDungOcConfigEnv(const std::vector<std::string>& env, const std::string& config);

// Free-model mode's argument and environment helpers.
agents::ArgList ThemModel(const agents::ArgList& args, const std::string& model);
std::vector<std::string> GoBienCC(const std::vector<std::string>& env);
std::vector<std::string> EnvChoChatFree(const std::vector<std::string>& env, const std::string& apiKey);

}  // namespace juv::agentwrapper
