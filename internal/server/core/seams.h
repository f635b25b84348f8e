// What one feature area offers another. Each seam is an interface with a
// null object that gives the documented default while its feature is not
// built; the assembly (features.cpp) hands the real one over when it is.
// A feature area never includes another area's headers: it reaches it only
// through a seam declared here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.h"

namespace juv::server {

// ---------------------------------------------------------------------------
// Offered by signin, settings, cloudproxy, host

// ---------------------------------------------------------------------------
// Offered by projects and conversations

// ---------------------------------------------------------------------------
// Offered by terminal, transcript and prompt

// ---------------------------------------------------------------------------
// Offered by agents and addons

// The stamp of a reference into an add-on's UI folder ("" when the add-on or
// file is missing); nullopt for a path that is not one.
class AddonAssetStamps {
 public:
  virtual ~AddonAssetStamps() = default;
  virtual std::optional<std::string> stamp(const std::string& path) const;
};

// ---------------------------------------------------------------------------
// Features not built yet (safe mode, teams, relays, WebAssembly agents,
// skills and memory, terminal-view settings, model proxy, ...)

// The tool gateway's catalogue: whether a code names a tool. Null: no tools.
class ToolCatalog {
 public:
  virtual ~ToolCatalog() = default;
  virtual bool has(const std::string& code) const;
};

// What a model-proxy playlist reference resolves to; err is the refusal
// text, "" when usable.
struct PlaylistCheck {
  std::string id;
  std::string name;
  std::string err;
};
// The model proxy's playlists as the tool keys bind them. Null: none.
class ModelPlaylists {
 public:
  virtual ~ModelPlaylists() = default;
  virtual PlaylistCheck check(const std::string& ref) const;
  // The usable playlists, as a line for a refusal ("" when none).
  virtual std::string usable() const;
};

// The add-on host's tool keys: the add-on id holding a key. Null: none.
class AddonKeys {
 public:
  virtual ~AddonKeys() = default;
  virtual std::optional<std::string> owner(const std::string& key) const;
};

}  // namespace juv::server
