// The add-on packages built into the program: each is a folder with its
// manifest.json and, for add-ons with a web UI, a ui/ folder.
#pragma once
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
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

// The package of an id ("zips/<id>.zip"), nullopt when this build has none.
std::optional<std::string> Zip(const std::string& id);
// The embedded folder of packages ("<id>.zip" and a placeholder).
std::shared_ptr<httpd::FileSystem> zipFS();

struct ZipManifest {
  std::string id;
  std::string version;
  bool builtin = false;
};
// Read only when the package exists, is a readable zip and its first entry
// named exactly manifest.json decodes as JSON; the search ends there.
std::optional<ZipManifest> readZipManifest(const std::string& id);
// The same over the bytes of any package.
std::optional<ZipManifest> readZipManifestBytes(const std::string& zip);

// One row of the embedded catalogue.
struct Entry {
  std::string id, name, version, description;
};
// The catalogue as embedded (JSON {"plugins": [...]}).
const std::string& catalogJSON();
// Its rows in order; none when it does not decode.
std::vector<Entry> Entries();

}  // namespace juv::bundle
