// Plug-in manager. Discovery, lazy start and the JSON-RPC bridge to plug-in
// processes arrive with the add-on host; until then the manager knows its
// folders and answers every call with "not installed".
#pragma once
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "internal/base/result.h"

namespace juv::pluginhost {

class Manager {
 public:
  Manager(std::string pluginsDir, std::string stateFile);
  Status Discover();
  void SetHostURL(const std::string& url);
  std::string HostURL() const;
  void StartHooks();
  void Shutdown();
  // Calls action of the add-on id; an error when it is not installed.
  Result<nlohmann::json> Invoke(const std::string& id, const std::string& action, const nlohmann::json& params);
  const std::string& PluginsDir() const { return pluginsDir_; }
  const std::string& StateFile() const { return stateFile_; }

 private:
  std::string pluginsDir_;
  std::string stateFile_;
  mutable std::mutex mu_;
  std::string hostURL_;
};

}  // namespace juv::pluginhost
