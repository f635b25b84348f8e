// Reading one member of a decoded JSON object where a member of the wrong
// type counts as absent, as an undecodable answer would.
#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace juv {

inline int64_t intOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

inline std::string textOf(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace juv
