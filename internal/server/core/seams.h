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

// ---------------------------------------------------------------------------
// Features not built yet (safe mode, teams, relays, WebAssembly agents,
// skills and memory, terminal-view settings, model proxy, ...)

}  // namespace juv::server
