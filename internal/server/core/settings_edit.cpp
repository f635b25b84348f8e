// The read-modify-write edits of the owner's settings document made by the
// host's own features.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

constexpr int kSuaThu = 3;

// Parses the cloud's document for an edit; an empty one is an empty object.
auth::KetQua<nlohmann::json> docCauHinh(const std::string& doc) {
  if (doc.empty()) return nlohmann::json::object();
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(doc);
  } catch (const nlohmann::json::exception& e) {
    return auth::LoiKhac(std::string("cấu hình trên máy chủ không đọc được: ") + auth::loiJSON(e.what()));
  }
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object())
    return auth::LoiKhac(std::string("cấu hình trên máy chủ không đọc được: giá trị là ") + j.type_name());
  return j;
}

// The shared loop of the edits: fetch, edit, write with the version, and on
// a conflict edit the newer document again, three tries in all.
auth::TrangThai suaVaGhi(std::mutex& khoa, const std::function<auth::TrangThai(nlohmann::json&)>& sua) {
  auto t = auth::LoadToken();
  if (!t.ok()) return t.error();
  std::lock_guard<std::mutex> l(khoa);
  auto cur = auth::GetSettingsV(t->AccessToken);
  if (!cur.ok()) return cur.error();
  std::string doc = cur->ban;
  int64_t version = cur->version;
  for (int thu = 0; thu < kSuaThu; ++thu) {
    auto j = docCauHinh(doc);
    if (!j.ok()) return j.error();
    j->erase("updated_at");
    if (auto st = sua(*j); !st.ok()) return st;
    auto put = auth::PutSettingsV(t->AccessToken, j->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace),
                                  version);
    if (put.ok()) return auth::OkTT();
    if (!put.failedWith(auth::Kind::XungDotSettings)) return put.error();
    doc = put.error().body;
    version = put.error().version;
  }
  return auth::LoiKhac(fmt::format("cấu hình bị ghi chen liên tục sau {} lần thử — thử lại sau", kSuaThu));
}

}  // namespace

auth::TrangThai Services::settingsSuaTho(const SuaTho& sua) {
  if (!sua) return auth::LoiKhac("settingsSua: thiếu hàm sửa");
  return suaVaGhi(settingsKhoa_, [&sua](nlohmann::json& doc) -> auth::TrangThai {
    std::map<std::string, nlohmann::json> m;
    for (auto& [k, v] : doc.items()) m[k] = v;
    if (auto st = sua(m); !st.ok()) return st;
    doc = nlohmann::json::object();
    for (auto& [k, v] : m) doc[k] = v;
    return auth::OkTT();
  });
}

auth::TrangThai Services::settingsSuaModule(const std::string& key, const SuaModule& sua) {
  if (key.empty()) return auth::LoiKhac("settingsSuaModule: thiếu tên ô");
  if (!sua) return auth::LoiKhac("settingsSua: thiếu hàm sửa");
  return settingsSuaTho([&](std::map<std::string, nlohmann::json>& m) -> auth::TrangThai {
    nlohmann::json modules = nlohmann::json::object();
    if (auto it = m.find("modules"); it != m.end() && it->second.is_object()) modules = it->second;
    std::optional<nlohmann::json> entry;
    if (auto it = modules.find(key); it != modules.end()) entry = *it;
    auto res = sua(entry);
    if (!res.ok()) return res.error();
    if (*res) {
      modules[key] = **res;
    } else {
      modules.erase(key);
    }
    m["modules"] = modules;
    return auth::OkTT();
  });
}

auth::TrangThai Services::suaSettingsRoot(const SuaRoot& sua) {
  if (!sua) return auth::LoiKhac("suaSettingsRoot: thiếu hàm sửa");
  return suaVaGhi(settingsKhoa_, sua);
}

}  // namespace juv::server
