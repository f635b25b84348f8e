#include "internal/pluginhost/manager.h"

#include <nlohmann/json.hpp>

namespace juv::pluginhost {

Manager::Manager(std::string pluginsDir, std::string stateFile)
    : pluginsDir_(std::move(pluginsDir)), stateFile_(std::move(stateFile)) {}

Status Manager::Discover() { return Status::Ok(); }

void Manager::SetHostURL(const std::string& url) {
  std::lock_guard<std::mutex> lk(mu_);
  hostURL_ = url;
}

std::string Manager::HostURL() const {
  std::lock_guard<std::mutex> lk(mu_);
  return hostURL_;
}

void Manager::SetSuaEnv(std::function<std::vector<std::string>(std::vector<std::string>)> fn) {
  std::lock_guard<std::mutex> lk(mu_);
  suaEnv_ = std::move(fn);
}

std::vector<std::string> Manager::SuaEnv(std::vector<std::string> env) const {
  std::function<std::vector<std::string>(std::vector<std::string>)> fn;
  {
    std::lock_guard<std::mutex> lk(mu_);
    fn = suaEnv_;
  }
  return fn ? fn(std::move(env)) : env;
}

void Manager::StartHooks() {}
void Manager::Shutdown() {}

Result<nlohmann::json> Manager::Invoke(const std::string& id, const std::string&, const nlohmann::json&) {
  return Err("plugin " + id + " chưa được cài");
}

}  // namespace juv::pluginhost
