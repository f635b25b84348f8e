#include "internal/auth/settings.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/auth/gate.h"
#include "internal/auth/token.h"

namespace juv::auth {

namespace {

const std::string kSettingsPath = "/api/app/settings";

OutRequest settingsRequest(const std::string& method, const std::string& accessToken,
                           const std::optional<std::string>& body) {
  OutRequest req;
  req.method = method;
  req.url = cloudURL(kSettingsPath);
  req.body = body;
  req.headers.Set("Authorization", "Bearer " + accessToken);
  req.headers.Set("X-Juv-Sched-Rows", "1");
  dongDauChung(req.headers);
  if (!DeviceID().empty()) req.headers.Set("X-Device-Id", DeviceID());
  if (body) req.headers.Set("Content-Type", "application/json");
  return req;
}

// docSettings: one byte past 16 MiB is read so that an oversized answer shows.
std::optional<Loi> docSettings(const RawAnswer& a) {
  if (a.body.size() > kSettingsMax) return ErrSettingsQuaLon();
  return std::nullopt;
}

// The short safe-mode reads: Authorization and version only, sent once,
// outside the usage counter.
KetQua<RawAnswer> safemodGet(const std::string& gatePath, const std::string& rel, const std::string& accessToken,
                             std::chrono::milliseconds timeout, size_t cap) {
  if (auto refused = CloudGate.Chan("GET", gatePath)) return *refused;
  OutRequest req;
  req.url = cloudURL(rel);
  req.headers.Set("Authorization", "Bearer " + accessToken);
  dongDauChung(req.headers);
  auto a = sendOnce(req, timeout, cap);
  if (!a.ok()) return a.error();
  CloudGate.GhiPhanHoi(gatePath, a->status, a->body);
  return a;
}

}  // namespace

KetQua<std::string> settingsCall(const std::string& method, const std::string& accessToken,
                                 const std::optional<std::string>& body) {
  if (auto refused = CloudGate.Chan(method, kSettingsPath)) return *refused;
  auto a = goiCloud(Client::Http, settingsRequest(method, accessToken, body), kSettingsMax + 1);
  if (!a.ok()) return a.error();
  if (auto big = docSettings(*a)) return *big;
  CloudGate.GhiPhanHoi(kSettingsPath, a->status, a->body);
  if (a->status != 200) return LoiKhac(fmt::format("settings HTTP {}", a->status));
  return std::move(a->body);
}

KetQua<std::string> GetSettings(const std::string& accessToken) {
  return settingsCall("GET", accessToken, std::nullopt);
}

int64_t versionTuThan(const std::string& doc) {
  auto j = nlohmann::json::parse(doc, nullptr, false);
  if (!j.is_object()) return 0;
  auto it = j.find("updated_at");
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

KetQua<SettingsDoc> GetSettingsV(const std::string& accessToken) {
  auto doc = GetSettings(accessToken);
  if (!doc.ok()) return doc.error();
  int64_t v = versionTuThan(*doc);
  return SettingsDoc{std::move(*doc), v};
}

KetQua<std::string> ganBaseVersion(const std::string& body, int64_t v) {
  if (v <= 0) return body;
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return LoiKhac(std::string("cấu hình gửi đi không phải JSON object: ") + loiJSON(e.what()));
  }
  if (!j.is_object())
    return LoiKhac(std::string("cấu hình gửi đi không phải JSON object: giá trị là ") + j.type_name());
  j["base_version"] = v;
  return j.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

KetQua<SettingsAnswer> settingsPut(const std::string& accessToken, const std::string& body) {
  if (auto refused = CloudGate.Chan("PUT", kSettingsPath)) return *refused;
  auto a = sendOnce(settingsRequest("PUT", accessToken, body), clientTimeout(Client::Http), kSettingsMax + 1);
  if (!a.ok()) return a.error();
  if (auto big = docSettings(*a)) return *big;
  CloudGate.GhiPhanHoi(kSettingsPath, a->status, a->body);
  return SettingsAnswer{std::move(a->body), a->status};
}

KetQua<SettingsDoc> PutSettingsV(const std::string& accessToken, const std::string& body, int64_t baseVersion) {
  auto send = ganBaseVersion(body, baseVersion);
  if (!send.ok()) return send.error();
  auto a = settingsPut(accessToken, *send);
  if (!a.ok()) return a.error();
  if (a->status == 409) {
    // Ordered, so that the document handed back keeps the cloud's key order.
    auto j = nlohmann::ordered_json::parse(a->body, nullptr, false);
    if (j.is_object()) {
      auto s = j.find("settings");
      auto u = j.find("updated_at");
      if (s != j.end() && s->is_object() && !s->empty() && u != j.end() && u->is_number_integer() &&
          u->get<int64_t>() > 0)
        return XungDotSettings(s->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace), u->get<int64_t>());
    }
    return LoiKhac("settings HTTP 409: thân xung đột không đọc được");
  }
  if (a->status == 200) {
    int64_t v = versionTuThan(a->body);
    return SettingsDoc{std::move(a->body), v};
  }
  return LoiKhac(fmt::format("settings HTTP {}", a->status));
}

KetQua<bool> SafemodOTPDaDat(const std::string& accessToken) {
  const std::string path = "/api/app/safemod/otp/status";
  auto a = safemodGet(path, path, accessToken, std::chrono::seconds(3), 64 * 1024);
  if (!a.ok()) return a.error();
  if (a->status != 200) return LoiKhac(fmt::format("otp/status HTTP {}", a->status));
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_object()) {
    auto ok = j.find("ok");
    auto daDat = j.find("da_dat");
    if (ok != j.end() && ok->is_boolean() && ok->get<bool>() && daDat != j.end() && daDat->is_boolean())
      return daDat->get<bool>();
  }
  return LoiKhac("otp/status trả dữ liệu không rõ");
}

KetQua<bool> SafemodOTPDaDatThat() {
  auto t = LoadToken();
  if (!t.ok()) return t.error();
  return SafemodOTPDaDat(t->AccessToken);
}

SafemodStateAnswer SafemodState(const std::string& accessToken, const std::string& conv) {
  const std::string path = "/api/app/safemod/state";
  SafemodStateAnswer out;
  auto a = safemodGet(path, path + "?conv=" + queryEscape(conv), accessToken, std::chrono::seconds(5), 1024 * 1024);
  if (!a.ok()) {
    out.err = a.error();
    return out;
  }
  out.status = a->status;
  if (a->status != 200) {
    out.err = LoiKhac(fmt::format("safemod/state HTTP {}", a->status));
    return out;
  }
  auto j = nlohmann::json::parse(a->body, nullptr, false);
  if (j.is_object()) {
    auto flag = [&j](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_boolean() && it->get<bool>();
    };
    auto st = j.find("state");
    out.tt.OK = flag("ok");
    out.tt.Safe = flag("safe");
    out.tt.EverSafe = flag("ever_safe");
    if (st != j.end()) out.tt.State = st->dump();
    if (out.tt.OK && !out.tt.State.empty()) return out;
  }
  out.err = LoiKhac("safemod/state trả dữ liệu không rõ");
  return out;
}

SafemodStateAnswer SafemodStateThat(const std::string& conv) {
  auto t = LoadToken();
  if (!t.ok()) {
    SafemodStateAnswer out;
    out.err = t.error();
    return out;
  }
  return SafemodState(t->AccessToken, conv);
}

}  // namespace juv::auth
