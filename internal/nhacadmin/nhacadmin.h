// Notices the makers' administrators address to the agents of this machine:
// kept in nhac-admin.json, shown after command-line runs.
#pragma once
#include <cstdint>
#include <cstdio>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace juv::nhacadmin {

struct Muc {
  std::string noiDung;  // "noi_dung"
  int64_t hetLuc = 0;   // "het_luc": expiry in Unix seconds, 0 = never
  bool operator==(const Muc&) const = default;
};
void to_json(nlohmann::json& j, const Muc& m);
// Lenient: a field of the wrong type reads as empty.
void from_json(const nlohmann::json& j, Muc& m);

inline constexpr char kTepNhac[] = "nhac-admin.json";
inline constexpr char kTienTo[] = "[Thông báo của Admin JUV] ";

// Cleans a notice so it cannot steer a terminal: escape sequences, control
// characters (line feeds stay) and bidirectional marks go; ends are trimmed.
std::string Loc(std::string_view text);
// The lines to show at the moment now (Unix seconds), joined by "\n".
std::string Chu(const std::vector<Muc>& notices, int64_t now);
// Prints the stored notices after a command-line run with these arguments.
void In(std::FILE* out, const std::vector<std::string>& args);

// JSON file of the configuration directory. Doc leaves v untouched when the
// file is missing or does not decode; Ghi writes compact JSON atomically
// (mode 0600) and skips a write that would change nothing. Errors are silent.
void Doc(const std::string& fileName, nlohmann::json& v);
void Ghi(const std::string& fileName, const nlohmann::json& v);
// Stores the notice list; an empty list removes the file.
void GhiNhac(const std::vector<Muc>& notices);
std::vector<Muc> DocNhac();

}  // namespace juv::nhacadmin
