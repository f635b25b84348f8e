#include "internal/bundle/bundle.h"

#include <archive.h>
#include <archive_entry.h>

namespace juv::bundle {

// Defined in the source that juv_embed generates at build time.
extern const httpd::EmbeddedFile kEmbeddedFiles[];
extern const size_t kEmbeddedCount;

std::shared_ptr<httpd::FileSystem> Tree() {
  static const auto tree = httpd::EmbeddedFS(kEmbeddedFiles, kEmbeddedCount);
  return tree;
}

const std::vector<Package>& Packages() {
  static const std::vector<Package> list = [] {
    std::vector<Package> out;
    auto tree = Tree();
    auto root = tree->Open(".");
    if (!root || !root->dir) return out;
    for (const auto& e : root->entries) {
      if (!e.dir) continue;
      auto m = tree->Open(e.name + "/manifest.json");
      if (!m || m->dir) continue;
      auto j = nlohmann::json::parse(m->data, nullptr, false);
      if (!j.is_object()) continue;
      Package p;
      p.id = j.value("id", e.name);
      p.manifest = std::move(j);
      p.ui = httpd::SubFS(tree, e.name + "/ui");
      out.push_back(std::move(p));
    }
    return out;
  }();
  return list;
}

std::shared_ptr<httpd::FileSystem> zipFS() {
  static const auto zips = httpd::SubFS(Tree(), "zips");
  return zips;
}

std::optional<std::string> Zip(const std::string& id) {
  auto fs = zipFS();
  if (!fs || id.empty() || id.find('/') != std::string::npos || id[0] == '.') return std::nullopt;
  auto node = fs->Open(id + ".zip");
  if (!node || node->dir) return std::nullopt;
  return node->data;
}

std::optional<ZipManifest> readZipManifestBytes(const std::string& zip) {
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  std::optional<ZipManifest> out;
  if (archive_read_open_memory(a, zip.data(), zip.size()) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      const char* name = archive_entry_pathname(e);
      if (!name || std::string_view(name) != "manifest.json") continue;
      // Manifests are small; a larger one is not a manifest.
      constexpr la_int64_t kManifestCap = 1 << 20;
      if (archive_entry_size(e) > kManifestCap) break;
      std::string data;
      char buf[8192];
      la_ssize_t n;
      while ((n = archive_read_data(a, buf, sizeof buf)) > 0) {
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > static_cast<size_t>(kManifestCap)) break;
      }
      if (n < 0) break;
      auto j = nlohmann::json::parse(data, nullptr, false);
      if (j.is_discarded()) break;
      ZipManifest m;
      if (j.is_object()) {
        if (auto v = j.find("id"); v != j.end() && v->is_string()) m.id = v->get<std::string>();
        if (auto v = j.find("version"); v != j.end() && v->is_string()) m.version = v->get<std::string>();
        if (auto b = j.find("builtin"); b != j.end() && b->is_boolean()) m.builtin = b->get<bool>();
      }
      out = m;
      break;
    }
  }
  archive_read_free(a);
  return out;
}

std::optional<ZipManifest> readZipManifest(const std::string& id) {
  auto z = Zip(id);
  if (!z) return std::nullopt;
  return readZipManifestBytes(*z);
}

const std::string& catalogJSON() {
  static const std::string text = [] {
    auto node = Tree()->Open("catalog.json");
    return node && !node->dir ? node->data : std::string();
  }();
  return text;
}

std::vector<Entry> Entries() {
  std::vector<Entry> out;
  auto j = nlohmann::json::parse(catalogJSON(), nullptr, false);
  if (!j.is_object() || !j.contains("plugins") || !j["plugins"].is_array()) return out;
  auto str = [](const nlohmann::json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  for (const auto& row : j["plugins"]) {
    if (!row.is_object()) continue;
    out.push_back({str(row, "id"), str(row, "name"), str(row, "version"), str(row, "description")});
  }
  return out;
}

}  // namespace juv::bundle
