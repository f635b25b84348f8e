// Add-ons as the web UI sees them: their list rows, UI folders and
// stand-alone pages. Until the add-on host lands, the add-ons known here are
// the packages built into the program.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpd/fileserver.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

struct AddonUI {
  std::string id;
  nlohmann::json manifest;  // every manifest key; the list row is built from it
  bool enabled = true;
  bool usable = true;                     // installed and able to run
  bool camUITinh = false;                 // the UI folder must not be served as files
  bool khung = false;                     // shown in the frame shell instead of its own page
  std::shared_ptr<httpd::FileSystem> ui;  // null when it has no UI folder
};

// The built-in packages as add-on records.
std::vector<AddonUI> addonUIKemSan();

// The page file of a stand-alone add-on: the last element of app_page, or
// "app.html" when it is empty or blank.
std::string standaloneEntry(const std::string& appPage);
// "/plugins/<id>/ui/<file>" split into (id, file); false for any other path.
bool taChePluginUI(const std::string& path, std::string* id, std::string* file);
// Add-on UI stamp: base-36 modification time, "-", base-36 size.
std::string dauPluginUI(int64_t modTime, size_t size);

// Where the add-on list comes from. The default is the built-in packages.
class AddonSource {
 public:
  virtual ~AddonSource() = default;
  virtual std::vector<AddonUI> list() const { return addonUIKemSan(); }
};

// Agent setup's add-on seam over the plug-in manager: the module switch of
// an agent ("agent-<id>", installed from the built-in packages when missing)
// and the agents scan check of "agents-manager".
std::unique_ptr<AgentAddons> agentAddonsOf(pluginhost::Manager& m);

// The add-on list, UI folders and stand-alone app pages.
class Addons : public AddonAssetStamps {
 public:
  explicit Addons(Services& s);

  void handlePluginsList(ResponseWriter& w, Request& r);
  void handlePluginUI(ResponseWriter& w, Request& r);
  void handleAppPage(ResponseWriter& w, Request& r);
  void handleAppAsset(ResponseWriter& w, Request& r);
  // The update report of the installed add-ons against the registry and the
  // embedded packages; the acknowledgement of the recent upgrades.
  void handleUpdates(ResponseWriter& w, Request& r);
  void handleUpdatesSeen(ResponseWriter& w, Request& r);

  std::optional<std::string> stamp(const std::string& path) const override;

  // Hands over the add-on list (the add-on host, or a test's).
  void useSource(std::unique_ptr<AddonSource> src);

 private:
  std::optional<AddonUI> timAddon(const std::string& id) const;
  // Stand-alone app pages need the owner's login; false when it answered.
  bool requireAppAuth(ResponseWriter& w, Request& r);

  Services& s_;
  std::unique_ptr<AddonSource> src_;
};

}  // namespace juv::server
