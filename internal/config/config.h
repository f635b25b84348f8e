// Where the program keeps its per-user files, and the machine's device id.
#pragma once
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::config {

// $XDG_CONFIG_HOME/juv, else ~/.config/juv; created (mode 0700) on every call.
Result<std::string> Dir();
// ~/.config/juv, never created; "" when the home folder is unknown.
std::string PluginStateDir();
std::string PluginStateFile(const std::vector<std::string>& parts);
// Device id kept in <Dir>/device_id; "" when there is no configuration directory.
std::string DeviceID();

// Internals of DeviceID, exposed for tests.
std::string StableMachineID(const std::string& rawMachineID);
std::string NewUUID();

}  // namespace juv::config
