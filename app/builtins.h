// Built-in add-on housekeeping at every start: retired, withdrawn and
// absorbed add-ons go; core and the built-in add-ons are installed and kept
// current from the packages inside the program; the a3-for-qox switch.
#pragma once
#include <string>

#include "internal/pluginhost/manager.h"

namespace juv::app {

void ensureNghiHuu(pluginhost::Manager& m);
void ensureGoXemManScreenshot(pluginhost::Manager& m);
void ensureCore(pluginhost::Manager& m);
void ensureBuiltins(pluginhost::Manager& m, const std::string& cfgDir);
void ensureA3ThayQOX(pluginhost::Manager& m, const std::string& cfgDir);
void ensureSuiteAbsorbed(pluginhost::Manager& m);
void ensureKeppoTrongLoi(pluginhost::Manager& m);
void ensureBundledUpgrades(pluginhost::Manager& m);

// The whole start-up step, in order; JUV_DEV_PLUGINS=1 keeps only the removals.
void donAddonKhoiDong(pluginhost::Manager& m, const std::string& cfgDir);

// Whether a3 replaces the qox plug-in on this machine.
bool a3ThayQOX(const std::string& cfgDir);
// Version order over the first three numeric parts.
bool verLess(const std::string& a, const std::string& b);

}  // namespace juv::app
