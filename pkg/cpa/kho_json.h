// The store's records as the web UI and the gateway read them.
#pragma once
#include <nlohmann/json_fwd.hpp>
#include <vector>

#include "pkg/cpa/kho.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

// Each row with exactly the keys it holds.
nlohmann::ordered_json providerRowsJSON(const std::vector<ProviderRow>& rows);
nlohmann::ordered_json keysJSON(const std::vector<ApiKeyView>& keys);
nlohmann::ordered_json accountsJSON(const std::vector<Account>& accs);
// The store view of the web UI: account groups per owner, key rows, the
// member count and the key-use mode; list is the proxy's model list.
nlohmann::ordered_json khoChoGiaoDien(const std::vector<ModelOwner>& list);

}  // namespace juv::cpa
