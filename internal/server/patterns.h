// Patterns shared across the server, compiled once at start; a pattern that
// does not compile stops the process.
#pragma once
#include <re2/re2.h>

namespace juv::server {

// A script or style reference of the start page that can carry a stamp.
const RE2& reAssetTinh();

}  // namespace juv::server
