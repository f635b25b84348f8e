#include "pkg/cpa/kho_json.h"

#include <nlohmann/json.hpp>

namespace juv::cpa {

nlohmann::ordered_json providerRowsJSON(const std::vector<ProviderRow>& rows) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& r : rows) {
    nlohmann::ordered_json o;
    auto put = [&](const char* k, const std::string& v) {
      if (!v.empty()) o[k] = v;
    };
    put("key", r.key);
    put("label", r.label);
    put("field", r.field);
    put("hint", r.hint);
    put("compat", r.compat);
    put("custom", r.custom);
    put("base_url", r.base_url);
    put("model", r.model);
    arr.push_back(std::move(o));
  }
  return arr;
}

nlohmann::ordered_json keysJSON(const std::vector<ApiKeyView>& keys) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& k : keys)
    arr.push_back({{"id", k.id},
                   {"provider", k.provider},
                   {"label", k.label},
                   {"masked", k.masked},
                   {"base_url", k.base_url},
                   {"model", k.model},
                   {"added", k.added}});
  return arr;
}

nlohmann::ordered_json accountsJSON(const std::vector<Account>& accs) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& a : accs) {
    nlohmann::ordered_json o{{"file", a.File}, {"email", a.Email}, {"provider", a.Provider}};
    if (!a.Expired.empty()) o["expired"] = a.Expired;
    if (a.Disabled) o["disabled"] = true;
    if (a.Paused) o["paused"] = true;
    if (!a.Project.empty()) o["project_id"] = a.Project;
    if (!a.Owner.empty()) o["owner"] = a.Owner;
    if (!a.Model.empty()) o["model"] = a.Model;
    if (!a.Models.empty()) o["models"] = a.Models;
    arr.push_back(std::move(o));
  }
  return arr;
}

}  // namespace juv::cpa
