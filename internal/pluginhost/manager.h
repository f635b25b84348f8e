// Plug-in manager. Discovery, lazy start and the JSON-RPC bridge to plug-in
// processes arrive with the add-on host; until then the manager knows its
// folders and answers every call with "not installed".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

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
  // The environment hook: what a plug-in program's prepared environment
  // becomes before it starts (the registered tool paths, for one).
  void SetSuaEnv(std::function<std::vector<std::string>(std::vector<std::string>)> fn);
  std::vector<std::string> SuaEnv(std::vector<std::string> env) const;
  // A new environment generation: programs started before it get the new
  // environment at their next start.
  void DoiEnv() { envGen_.fetch_add(1); }
  uint64_t EnvGen() const { return envGen_.load(); }
  const std::string& StateFile() const { return stateFile_; }

 private:
  std::string pluginsDir_;
  std::string stateFile_;
  mutable std::mutex mu_;
  std::string hostURL_;
  std::function<std::vector<std::string>(std::vector<std::string>)> suaEnv_;  // guarded by mu_
  std::atomic<uint64_t> envGen_{0};
};

}  // namespace juv::pluginhost
