// The add-on packages built into the program: each is a folder with its
// manifest.json and, for add-ons with a web UI, a ui/ folder.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "internal/httpd/fileserver.h"

namespace juv::bundle {

struct Package {
  std::string id;
  nlohmann::json manifest;                // the manifest as written
  std::shared_ptr<httpd::FileSystem> ui;  // the ui/ folder; null when none
};

// Every built-in package whose manifest reads, in id order.
const std::vector<Package>& Packages();
// The whole embedded tree ("<id>/manifest.json", "<id>/ui/...").
std::shared_ptr<httpd::FileSystem> Tree();

}  // namespace juv::bundle
