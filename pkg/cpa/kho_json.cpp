#include "pkg/cpa/kho_json.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "pkg/cpa/khoa.h"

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

nlohmann::ordered_json khoChoGiaoDien(const std::vector<ModelOwner>& list) {
  const RotateState r = loadRotate();
  const auto chon = ownerModelChoices(list);
  const std::vector<ThanhVien> kho = khoThanhVien();
  auto text = [](const std::map<std::string, std::string>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
  std::vector<std::string> thuTu;
  std::map<std::string, nlohmann::ordered_json> nhom;
  std::map<std::string, nlohmann::ordered_json> hang;
  nlohmann::ordered_json khoa = nlohmann::ordered_json::array();
  for (const auto& tv : kho) {
    if (tv.Loai == "key") {
      // The key's catalogue: its own model, its hand choice, the owner's
      // choices, then the provider's catalogue as known.
      std::vector<std::string> models;
      auto them = [&](const std::string& m) {
        if (!m.empty() && std::find(models.begin(), models.end(), m) == models.end()) models.push_back(m);
      };
      them(tv.key.Model);
      them(text(r.KeyModels, tv.key.ID));
      if (auto it = chon.find(tv.Owner); it != chon.end())
        for (const auto& m : it->second) them(m);
      for (const auto& m : danhMucDemCuaKhoa(tv.key.ID)) them(m);
      khoa.push_back(nlohmann::ordered_json{{"ma", tv.Ma},
                                            {"id", tv.key.ID},
                                            {"nhan", tv.Nhan},
                                            {"provider", tv.key.Provider},
                                            {"model", text(r.KeyModels, tv.key.ID)},
                                            {"hieu_luc", modelCuaTV(r, tv)},
                                            {"models", models},
                                            {"dang_dung", tv.Ma == r.Last}});
      continue;
    }
    if (!nhom.count(tv.Owner)) {
      thuTu.push_back(tv.Owner);
      nlohmann::ordered_json g{{"owner", tv.Owner},
                               {"provider", tv.acc.Provider},
                               {"ten", tenNhaNgan(tv.acc.Provider)},
                               {"model", text(r.NhaModels, tv.Owner)},
                               {"tu_chup", text(r.Models, tv.Owner)}};
      if (auto it = chon.find(tv.Owner); it != chon.end() && !it->second.empty())
        g["models"] = it->second;
      else
        g["models"] = nullptr;
      nhom[tv.Owner] = std::move(g);
      hang[tv.Owner] = nlohmann::ordered_json::array();
    }
    hang[tv.Owner].push_back(nlohmann::ordered_json{{"ma", tv.Ma},
                                                    {"file", tv.acc.File},
                                                    {"nhan", tv.Nhan},
                                                    {"model", text(r.AccModels, tv.Ma)},
                                                    {"hieu_luc", modelCuaTV(r, tv)},
                                                    {"dang_dung", tv.Ma == r.Last}});
  }
  nlohmann::ordered_json nha = nlohmann::ordered_json::array();
  for (const auto& o : thuTu) {
    nhom[o]["thanh_vien"] = std::move(hang[o]);
    nha.push_back(std::move(nhom[o]));
  }
  return nlohmann::ordered_json{
      {"nha", std::move(nha)}, {"khoa", std::move(khoa)}, {"tong", kho.size()}, {"cach_xoay", loadBrainMode()}};
}

}  // namespace juv::cpa
