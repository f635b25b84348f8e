// The agent-install registry: the signed document of the makers' cloud that
// names the Node.js release to fetch and, per agent, the npm package that
// installs it. Only a registry signed with the release key is used, unless
// JUV_AGENT_INSTALL_REQUIRE_SIG is "0".
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace juv::installkit {

inline constexpr std::string_view kAgentInstallPrefix = "juv-agent-install-v1\n";

struct NodeSpec {
  std::string method, version, base;
  std::map<std::string, std::string> asset;   // platform key → archive name ("{ver}" replaced)
  std::map<std::string, std::string> sha256;  // platform key → hex digest
};

struct AgentSpec {
  std::string kind, pkg, bin;
  std::map<std::string, std::string> script;
};

struct Registry {
  int64_t version = 0;
  NodeSpec node;
  std::map<std::string, AgentSpec> agents;
};

// No one is logged in on this machine.
inline constexpr ErrorKind KindChuaDangNhap{"install-not-logged-in"};

// GET /api/app/agent-install with the owner's token (KindChuaDangNhap without
// one); 2xx bodies are parsed.
Result<Registry> FetchRegistry();
// The envelope {"payload", "sig", "kid"} checked against pubKey, or an
// unsigned body (refused unless JUV_AGENT_INSTALL_REQUIRE_SIG is "0").
Result<Registry> parseAgentInstallRegistry(std::string_view body, std::string_view pubKey);
Result<Registry> parseAgentInstallRegistry(std::string_view body);

}  // namespace juv::installkit
