// The owner's settings document: the UI's GET and PUT of /api/settings, the
// debug-log upload, and the read-modify-write edits of the host's features.
#include <fmt/format.h>

#include "internal/auth/client.h"
#include "internal/auth/settings.h"
#include "internal/server/affix.h"
#include "internal/server/server.h"

namespace juv::server {

namespace {

constexpr int kSuaThu = 3;

// Serialises every settings edit made by this process.
std::mutex settingsKhoa;

// Seams of the features that react to a settings write: the local safe-mode
// flags and the update-notice mode cache.
void safeGhiTuSettings(const std::string& /*body*/) {}
void cheDoQuen() {}

enum class Doc { Ok, TooBig, Failed };

// Reads the body up to limit bytes; one byte more is TooBig.
Doc docThan(Request& r, size_t limit, std::string* out) {
  out->clear();
  for (;;) {
    size_t want = std::min<size_t>(64 * 1024, limit + 1 - out->size());
    auto n = r.ReadBody(*out, want);
    if (!n.ok()) return Doc::Failed;
    if (*n == 0) return Doc::Ok;
    if (out->size() > limit) return Doc::TooBig;
  }
}

void writeRaw(ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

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
auth::TrangThai suaVaGhi(const std::function<auth::TrangThai(nlohmann::json&)>& sua) {
  auto t = auth::LoadToken();
  if (!t.ok()) return t.error();
  std::lock_guard<std::mutex> l(settingsKhoa);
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
  return suaVaGhi([&sua](nlohmann::json& doc) -> auth::TrangThai {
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
  return suaVaGhi(sua);
}

void Server::handleSettingsGet(ResponseWriter& w, Request& r) {
  // The document is read with the owner's token: only callers that prove themselves.
  if (!nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  auto t = auth::LoadToken();
  if (!t.ok()) {
    writeError(w, 401, "cần đăng nhập");
    return;
  }
  auto doc = auth::GetSettings(t->AccessToken);
  if (!doc.ok()) {
    writeError(w, 502, "không lấy được cấu hình");
    return;
  }
  w.header().Set("Cache-Control", "no-store");
  writeRaw(w, 200, *doc);
}

void Server::handleSettingsPut(ResponseWriter& w, Request& r) {
  if (!nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  std::string body;
  Doc d = docThan(r, auth::kSettingsMax, &body);
  if (d == Doc::Failed) {
    writeError(w, 400, "không đọc được dữ liệu gửi lên");
    return;
  }
  if (d == Doc::TooBig) {
    writeError(w, 413, auth::kMsgSettingsQuaLon);
    return;
  }
  auto t = auth::LoadToken();
  if (!t.ok()) {
    writeError(w, 401, "cần đăng nhập");
    return;
  }
  int64_t base = 0;
  if (auto j = nlohmann::json::parse(body, nullptr, false); j.is_object()) {
    if (auto it = j.find("base_version"); it != j.end() && it->is_number_integer()) base = it->get<int64_t>();
  }
  auto put = auth::PutSettingsV(t->AccessToken, body, base);
  if (put.failedWith(auth::Kind::XungDotSettings)) {
    auto ban = nlohmann::ordered_json::parse(put.error().body, nullptr, false);
    writeJSON(w, 409, nlohmann::ordered_json{{"ok", false},
                                             {"error", "conflict"},
                                             {"code", "settings_conflict"},
                                             {"settings", ban},
                                             {"updated_at", put.error().version}});
    return;
  }
  if (!put.ok()) {
    writeError(w, 502, "không lưu được cấu hình");
    return;
  }
  // Local state follows only a write the cloud accepted.
  affixXoaNhoTam();
  cheDoQuen();
  safeGhiTuSettings(body);
  writeRaw(w, 200, put->ban);
}

void Server::handleDebugUpload(ResponseWriter& w, Request& r) {
  if (!nguoiGoiCoChungMinh(r)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  auto t = auth::LoadToken();
  if (!t.ok()) {
    writeError(w, 401, "cần đăng nhập");
    return;
  }
  // A bigger bundle is cut at the cap; read errors keep what was read.
  std::string body;
  while (body.size() < auth::kDebugLogCap) {
    auto n = r.ReadBody(body, auth::kDebugLogCap - body.size());
    if (!n.ok() || *n == 0) break;
  }
  auto up = auth::PostDebugLog(t->AccessToken, body);
  if (up.ok()) {
    writeRaw(w, 200, *up);
    return;
  }
  if (auth::LoiChan(up.error())) {
    writeRaw(w, up.error().status, up.error().body);
    return;
  }
  writeError(w, 502, "không upload được debug");
}

}  // namespace juv::server
