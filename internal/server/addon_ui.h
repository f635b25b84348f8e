// Add-ons as the web UI sees them: their list rows, UI folders and
// stand-alone pages. Until the add-on host lands, the add-ons known here are
// the packages built into the program.
#pragma once
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/httpd/fileserver.h"

namespace juv::server {

struct AddonUI {
  std::string id;
  nlohmann::json manifest;  // every manifest key; the list row is built from it
  bool enabled = true;
  bool usable = true;       // installed and able to run
  bool camUITinh = false;   // the UI folder must not be served as files
  bool khung = false;       // shown in the frame shell instead of its own page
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

}  // namespace juv::server
