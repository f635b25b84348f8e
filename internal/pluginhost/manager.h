// Plug-in manager: the add-ons installed in the plug-ins folder, their
// manifests and enabled state (plugins_state.json), installation from
// package bytes and removal, and the agents they declare, handed to the
// agent catalogue. Running plug-in programs and WebAssembly modules arrive
// with the add-on host; until then every call answers "không tìm thấy plugin".
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/result.h"

namespace juv::pluginhost {

inline constexpr ErrorKind KindNotFound{"pluginhost.not_found"};
inline constexpr ErrorKind KindDisabled{"pluginhost.disabled"};
inline constexpr ErrorKind KindCoreModule{"pluginhost.core_module"};
inline constexpr const char* kErrNotFound = "không tìm thấy plugin";
inline constexpr const char* kErrDisabled = "module đang tắt";
inline constexpr const char* kErrCoreModule = "không thể tắt module hệ thống";
Error ErrNotFound();
Error ErrDisabled();
Error ErrCoreModule();

// Retired built-in add-ons, removed at every start.
const std::vector<std::string>& BuiltinNghiHuu();

// The agent an add-on brings ("agent" of the manifest).
struct AgentKhai {
  std::string ID, Name, Icon, SpawnMode, Avatar;
  std::vector<std::string> Commands, LoginGlobs;
  std::vector<std::string> NewArgs, ResumeArgs, BypassArgs;
  std::string NodeMin;  // the number's text as written
};

struct Manifest {
  std::string ID, Name, Version, Description, Entry, Runtime, UIScript, UIEntry, UIMode, AppPage, AgentID;
  bool Core = false, Builtin = false, Ngoai = false;
  std::optional<AgentKhai> Agent;
  // Every key as written, for the listings.
  std::shared_ptr<const nlohmann::json> raw;
};

// Reads manifest.json of a folder: "manifest thiếu trường id", "manifest
// thiếu entry hoặc ui_script", or the read or decoding error.
Result<Manifest> readManifest(const std::string& folder);
// The same over the file's text.
Result<Manifest> parseManifest(std::string_view text);
// An add-on id the installer accepts as a folder name.
bool idHopLe(std::string_view id);
// The agent catalogue's checks of a declared agent; ok without one.
Status kiemAgent(const Manifest& m);

struct Info {
  Manifest manifest;
  std::string dir;
  bool Enabled = false;
  bool Thu = false;    // a developer's trial copy
  std::string BanCho;  // the market copy's version under a trial copy
  // The version that counts for upgrades.
  const std::string& VersionCho() const { return Thu ? BanCho : manifest.Version; }
};

class Manager {
 public:
  Manager(std::string pluginsDir, std::string stateFile);

  // Rescans the plug-ins folder and rebuilds the table; an error only when
  // the folder exists and cannot be listed. Hands the declared agents on.
  Status Discover();
  // Installed add-ons in discovery order.
  std::vector<Info> List() const;
  bool Co(const std::string& id) const;
  std::optional<Info> Tim(const std::string& id) const;
  std::optional<std::string> PluginDir(const std::string& id) const;
  // (the ui folder, the UI script name) of an installed add-on.
  std::optional<std::pair<std::string, std::string>> UIDir(const std::string& id) const;
  // Whether the add-on's UI files must not be served as plain files.
  bool CamUITinh(const std::string& id) const;
  // Installed and switched on.
  bool Bat(const std::string& id) const;
  // Switches an add-on on or off and saves the state file.
  Status SetEnabled(const std::string& id, bool on);
  // Installs or replaces an add-on from package bytes, then rescans.
  Result<Manifest> InstallZip(std::string_view bytes);
  // Removes an add-on's folder even when it is built in; a core one refuses.
  Status ForceUninstall(const std::string& id);
  // Calls for "qox" go to "a3" while "qox" is not installed.
  void BatBiDanhQOX(bool on);
  bool BiDanhQOX() const;
  // Why add-ons were left out at the last discovery.
  std::map<std::string, std::string> LoiNap() const;

  void SetHostURL(const std::string& url);
  std::string HostURL() const;
  void StartHooks();
  void Shutdown();
  // Calls action of the add-on id; the add-on host is not part of this build.
  Result<nlohmann::json> Invoke(const std::string& id, const std::string& action, const nlohmann::json& params);
  // The same, also for a switched-off add-on.
  Result<nlohmann::json> InvokeSettings(const std::string& id, const std::string& action, const nlohmann::json& params);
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
  struct Entry {
    Manifest manifest;
    std::string dir;
    int nguon = 0;  // 0 own, 1 outside
    bool enabled = true;
  };
  std::map<std::string, bool> loadState() const;
  Status saveStateLocked() const;
  void dongBoAgent();

  std::string pluginsDir_;
  std::string stateFile_;
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> items_;                                        // guarded by mu_
  std::vector<std::string> order_;                                            // guarded by mu_
  std::map<std::string, std::string> loiNap_;                                 // guarded by mu_
  bool biDanhQOX_ = false;                                                    // guarded by mu_
  std::string hostURL_;                                                       // guarded by mu_
  std::function<std::vector<std::string>(std::vector<std::string>)> suaEnv_;  // guarded by mu_
  std::atomic<uint64_t> envGen_{0};
};

}  // namespace juv::pluginhost
