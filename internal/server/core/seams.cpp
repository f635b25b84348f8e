#include "internal/server/core/seams.h"

#include <nlohmann/json.hpp>

namespace juv::server {

nlohmann::ordered_json ConvPrompts::modelTierBang() { return nlohmann::ordered_json::object(); }

std::optional<std::string> AddonAssetStamps::stamp(const std::string&) const { return std::nullopt; }

bool ToolCatalog::has(const std::string&) const { return false; }

PlaylistCheck ModelPlaylists::check(const std::string& ref) const {
  return {"", "", "không có playlist «" + ref + "» (hoặc đã bị xoá)"};
}
std::string ModelPlaylists::usable() const { return ""; }

std::optional<std::string> AddonKeys::owner(const std::string&) const { return std::nullopt; }

}  // namespace juv::server
