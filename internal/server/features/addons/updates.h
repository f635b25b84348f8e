// Add-on updates against the makers' signed registry: the pass that upgrades
// installed add-ons (at start-up, before the server listens), the list of
// recent upgrades it leaves for the updates report, and the report's inputs.
#pragma once
#include <set>
#include <string>
#include <vector>

#include "internal/updater/artifact.h"

namespace juv::pluginhost {
class Manager;
}

namespace juv::server {

// A developer machine: JUV_NO_UPDATE, trimmed, is exactly "1".
bool noUpdateMode();

// One upgrade pass over the installed add-ons; the number upgraded.
int AutoUpgradePlugins(pluginhost::Manager& m);

// What the last pass that changed something upgraded, until acknowledged.
std::vector<updater::RecentUpgrade> recentlyUpgraded();
void setRecentUpgrades(std::vector<updater::RecentUpgrade> list);
void ackRecentUpgrades();

// {id, version} of each installed add-on (a trial copy counts with its market
// copy's version); add-ons without a version are left out.
std::vector<updater::Installed> installedPairs(const pluginhost::Manager& m);
// One entry per row of the embedded catalogue, with whether its package is here.
std::vector<updater::BundledEntry> bundledEntries();
// The ids the market must not offer.
std::set<std::string> storeHiddenPluginIDs(const pluginhost::Manager* m);

// The package check of an upgrade: the release check, and for a package whose
// catalogue entry carries no signed record, its own manifest must name the
// catalogue's id and version (its own version is what the no-downgrade rule
// compares). None when it may be installed.
std::optional<std::string> kiemGoiNangCap(std::string_view pkg, const updater::Artifact& art, const std::string& id,
                                          const std::string& latest, const std::string& installed);

}  // namespace juv::server
