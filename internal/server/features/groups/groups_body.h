// What the groups' handlers share inside this feature: the body reader,
// the owner's access token. Only the feature's own sources include it.
#pragma once
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/httpd/http.h"
#include "internal/server/core/json_reply.h"

namespace juv::server::groups_detail {

// The body's text and number fields; a field of another type makes the body
// unreadable, as a typed decoder would.
struct GroupsBody {
  const nlohmann::json& j;
  bool ok = true;
  std::string str(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return "";
    if (!it->is_string()) {
      ok = false;
      return "";
    }
    return it->get<std::string>();
  }
  int64_t num(const char* k) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return 0;
    if (!it->is_number_integer() && !it->is_number_unsigned()) {
      ok = false;
      return 0;
    }
    return it->get<int64_t>();
  }
  std::vector<std::string> list(const char* k) {
    std::vector<std::string> out;
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return out;
    if (!it->is_array()) {
      ok = false;
      return out;
    }
    for (const auto& v : *it) {
      if (!v.is_string()) {
        ok = false;
        return {};
      }
      out.push_back(v.get<std::string>());
    }
    return out;
  }
};

// Bodies hold reports and primers: far above the usual cap, yet bounded.
inline std::optional<nlohmann::json> groupsDocThan(Request& r) { return docThanJSON(r, 16u << 20); }

inline std::string groupsFirst(std::initializer_list<std::string> xs) {
  for (const auto& x : xs)
    if (std::string t = TrimSpace(x); !t.empty()) return t;
  return "";
}

inline std::string groupsToken() {
  auto t = auth::LoadToken();
  if (!t.ok()) return "";
  return TrimSpace(t->AccessToken);
}

}  // namespace juv::server::groups_detail
