// Sign-in as one of the cloud's test profiles, offered only while the
// cloud's sandbox is on. The result is an ordinary stored login.
#include <nlohmann/json.hpp>

#include "internal/auth/client.h"
#include "internal/auth/token.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/signin/signin.h"

namespace juv::server {

namespace {

// A profile request is a few bytes; anything far larger is not the UI's.
constexpr size_t kSandboxBodyMax = 64 * 1024;

}  // namespace

void Signin::handleSandboxLoginOptions(ResponseWriter& w, Request&) {
  const nlohmann::ordered_json off{{"enabled", false}};
  auto a = auth::appAPIWithDevice("GET", "/api/auth/sandbox-profiles", "", auth::DeviceID(), std::nullopt);
  if (!a.ok() || a.status != 200) {
    writeJSON(w, 200, off);
    return;
  }
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  auto list = nlohmann::ordered_json::array();
  if (j.is_object()) {
    if (auto it = j.find("profiles"); it != j.end() && it->is_array()) {
      for (const auto& p : *it) {
        if (!p.is_object()) {
          list = nlohmann::ordered_json::array();
          break;
        }
        auto text = [&p](const char* k) {
          auto f = p.find(k);
          return f != p.end() && f->is_string() ? f->get<std::string>() : std::string();
        };
        list.push_back({{"id", text("id")}, {"label", text("label")}});
      }
    }
  }
  if (list.empty()) {
    writeJSON(w, 200, off);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"enabled", true}, {"profiles", list}});
}

void Signin::handleSandboxLogin(ResponseWriter& w, Request& r) {
  if (!s.laChuMayGoi(r, nullptr)) {
    writeError(w, 403, "nguồn gọi không được phép");
    return;
  }
  std::string body;
  for (;;) {
    auto n = r.ReadBody(body, kSandboxBodyMax + 1 - body.size());
    if (!n.ok() || *n == 0 || body.size() > kSandboxBodyMax) break;
  }
  if (body.size() > kSandboxBodyMax) {
    writeError(w, 413, "dữ liệu gửi lên quá lớn");
    return;
  }
  std::string profile;
  if (auto j = nlohmann::json::parse(body, nullptr, false); j.is_object()) {
    if (auto it = j.find("profile"); it != j.end() && it->is_string()) profile = it->get<std::string>();
  }
  if (profile.empty()) {
    writeError(w, 400, "thiếu profile");
    return;
  }
  auto a = auth::appAPIWithDevice("POST", "/api/auth/sandbox-login", "", auth::DeviceID(),
                                  nlohmann::ordered_json{{"profile", profile}}.dump());
  if (!a.ok()) {
    writeError(w, 502, "không gọi được juv-server: " + a.err->msg);
    return;
  }
  if (a.status != 200) {
    writeError(w, 502, "server từ chối đăng nhập giả (sandbox chưa bật?)");
    return;
  }
  auth::Token t;
  bool ok = false;
  if (auto j = nlohmann::json::parse(a.body, nullptr, false); j.is_object()) {
    auto at = j.find("access_token");
    auth::KetQua<auth::User> user = auth::User{};
    if (auto u = j.find("user"); u != j.end() && !u->is_null()) user = auth::userFromJSON(*u);
    if (at != j.end() && at->is_string() && !at->get<std::string>().empty() && user.ok()) {
      t.AccessToken = at->get<std::string>();
      t.user = *user;
      ok = true;
    }
  }
  if (!ok) {
    writeError(w, 502, "token trả về không hợp lệ");
    return;
  }
  if (auto st = auth::SaveToken(t); !st.ok()) {
    writeError(w, 500, "không lưu được phiên: " + st.error().msg);
    return;
  }
  sauDangNhap_.dongBoTuCaiNen(true);
  sauDangNhap_.onBootInstallLoggedIn();
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"user", auth::userJSON(t.user)}});
}

}  // namespace juv::server
