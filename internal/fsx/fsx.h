// Atomic state-file writes and confined joins of untrusted names.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::fsx {

// True when the path exists and is not a directory.
bool CoFile(const std::string& path);
// Reads a whole file; errors (missing, a directory, unreadable) are values.
Result<std::string> DocFile(const std::string& path);
// Writes data whole to a unique temporary sibling, flushes it, then renames it
// over path. On failure the old file is untouched and no temporary is left.
Status GhiChac(const std::string& path, std::string_view data, unsigned mode);
// Removes the temporaries of GhiChac that a writer no longer running left
// (killed between the write and the rename) in dir and the folders below it,
// down to depth levels; links are not followed. Returns how many went.
int DonTepTam(const std::string& dir, int depth);
// JSON indented by two spaces, no trailing line end, written with GhiChac.
Status GhiJSONChac(const std::string& path, const nlohmann::ordered_json& v, unsigned mode);
Status GhiJSONChac(const std::string& path, const nlohmann::json& v, unsigned mode);
// Joins name under folder; refuses names that climb out of it.
Result<std::string> GhepAnToan(const std::string& folder, const std::string& name);

// Lexical clean with slash rules: folds repeated "/", resolves "." and "..";
// "" becomes ".".
std::string Clean(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result ("" when all are empty).
std::string Join(const std::vector<std::string>& parts);

}  // namespace juv::fsx
