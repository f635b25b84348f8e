// The contract between the host and add-on agents: what an agent plug-in
// answers to "agent_status". Add-on agents use the same types.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace juv::agentmodule {

struct Session {
  std::string ID;
  std::string Title;
};

struct Install {
  bool Available = false;
  std::string Command;
  std::string URL;
  std::string Hint;
};

struct Status {
  std::string ID;
  std::string Name;
  bool Installed = false;
  std::string Path;
  std::string Version;
  std::string Login;
  std::vector<Session> Sessions;
  std::optional<Install> install;
};

nlohmann::ordered_json toJSON(const Session& s);
nlohmann::ordered_json toJSON(const Install& i);
nlohmann::ordered_json toJSON(const Status& s);

// Decodes what was given; err names the first member of a wrong kind.
Status statusFromJSON(const nlohmann::json& j, std::string& err);

}  // namespace juv::agentmodule
