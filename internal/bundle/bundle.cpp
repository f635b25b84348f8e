#include "internal/bundle/bundle.h"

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

}  // namespace juv::bundle
