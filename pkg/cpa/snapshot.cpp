// The whole state of the manager for the web UI, computed at every call.
#include <nlohmann/json.hpp>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/kho_json.h"
#include "pkg/cpa/khoa.h"
#include "pkg/cpa/manager.h"

namespace juv::cpa {

namespace {

nlohmann::ordered_json markerJSON(const Marker& m) {
  return nlohmann::ordered_json{{"cpa_bin", m.CPABin}, {"quvi", m.Quvi},   {"port", m.Port},
                                {"ok", m.OK},          {"bin", m.Bin},     {"sessions", m.Sessions},
                                {"api_key", m.APIKey}, {"model", m.Model}, {"cpa_version", m.CPAVersion},
                                {"installed_at", m.At}};
}

}  // namespace

nlohmann::ordered_json Manager::anhChup() {
  MarkerRead mk = readMarker();
  LocalCfg cfg = readCfg(port_);
  const std::string bin = cpaBin();
  const bool present = fsx::CoFile(bin);
  const std::vector<ModelOwner> owners = modelOwners();
  nlohmann::ordered_json accounts = accountsJSON(decorateAccounts(listAccounts(), owners));
  nlohmann::ordered_json apikeys = keysJSON(listAPIKeys());
  LamMoiDanhMucMoiKhoa([this](std::function<void()> fn) { goChay(std::move(fn)); });
  return nlohmann::ordered_json{
      {"installed", mk.ok && fsx::CoFile(mk.m.CPABin)},
      {"marker", markerJSON(mk.m)},
      {"marker_path", markerPath()},
      {"cpa_bin", bin},
      {"cpa_config", cpaConfig()},
      {"cpa_present", present},
      {"cpa_version", present ? cpaVersionOf(bin) : ""},
      {"quvi", harnessPath()},
      {"quvi_ok", fsx::CoFile(harnessPath())},
      {"bin", shimPath()},
      {"bin_ok", fsx::CoFile(shimPath())},
      {"sessions", sessionDir()},
      {"auth_dir", cpaAuthDir()},
      {"port", port_},
      {"model", cfg.Model},
      {"accounts", accounts},
      {"account_n", accounts.size()},
      {"providers", providerRowsJSON(loginProviders())},
      {"apikeys", apikeys},
      {"apikey_n", apikeys.size()},
      {"apikey_prov", providerRowsJSON(apiKeyProviders())},
      {"brain_mode", loadBrainMode()},
      {"kho", khoChoGiaoDien(owners)},
      {"rotate_next", ""},
      {"service", serviceState()},
      {"install", job_.snapshot()},
  };
}

}  // namespace juv::cpa
