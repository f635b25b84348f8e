// The owner's settings document: the UI's GET and PUT of /api/settings, the
// debug-log upload.
#include "internal/server/features/settings/settings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/auth/settings.h"
#include "internal/auth/token.h"
#include "internal/server/core/json_reply.h"

namespace juv::server {

namespace {

// Seam of the feature that reacts to a settings write: the update-notice
// mode cache.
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

}  // namespace

Settings::Settings(Services& svc, SettingsFollower& caches, SafeMode& safe) : s(svc), caches_(caches), safe_(safe) {}

void Settings::handleSettingsGet(ResponseWriter& w, Request& r) {
  // The document is read with the owner's token: only callers that prove themselves.
  if (!s.nguoiGoiCoChungMinh(r)) {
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

void Settings::handleSettingsPut(ResponseWriter& w, Request& r) {
  if (!s.nguoiGoiCoChungMinh(r)) {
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
  // Safe mode only ever turns on from a save, so it goes first, before the
  // login check and whatever the cloud answers.
  safe_.ghiTuSettings(body);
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
    writeJSON(w, 409,
              nlohmann::ordered_json{{"ok", false},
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
  caches_.settingsSaved();
  cheDoQuen();
  writeRaw(w, 200, put->ban);
}

void Settings::handleDebugUpload(ResponseWriter& w, Request& r) {
  if (!s.nguoiGoiCoChungMinh(r)) {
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
