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
// GhiChac without the flushes: readers still see the old file or the new one
// whole, but a power cut may lose the change. For state that is cheap to lose
// and written often (a rotation cursor).
Status GhiNhe(const std::string& path, std::string_view data, unsigned mode);
// GhiNhe through a sibling that is kept: data is written into spare in place
// and the two names swap in one rename, so readers opening path see the old
// file or the new one whole, and no blocks are allocated or freed per write
// (a fresh temporary renamed over the file makes the filesystem flush it and
// release the old blocks, which costs milliseconds on some disks). A new spare
// is flushed once; later writes are not, so after a power cut path holds one
// of the versions the two files had on disk. spare ends up holding the
// previous content. A reader still reading the previous file
// when the next write reuses it would see mixed bytes: callers order their
// own readers with the writer. Falls back to GhiNhe where names cannot swap.
Status GhiQuaBanDoi(const std::string& path, const std::string& spare, std::string_view data, unsigned mode);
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
