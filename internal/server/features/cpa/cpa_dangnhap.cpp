// Signing provider accounts in over HTTP: starting, following and
// cancelling a login, relaying a pasted callback address, opening a link.
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/cpa/cpa.h"

namespace juv::server {

namespace {

constexpr size_t kLoginBodyCap = 16384;

nlohmann::ordered_json viewJSON(const cpa::LoginView& v) {
  return nlohmann::ordered_json{
      {"provider", v.provider},
      {"url", v.url},
      {"state", v.state},
      {"error", v.error},
      {"log", v.log.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.log)},
      {"seconds_left", v.secondsLeft},
      {"tep_moi", v.tepMoi}};
}

nlohmann::json thanLogin(Request& r, bool required, bool& ok) {
  ok = true;
  if (!required && r.contentLength <= 0) return nlohmann::json::object();
  auto body = r.ReadAll(kLoginBodyCap);
  nlohmann::json j = body.ok() ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (j.is_discarded() || !j.is_object()) {
    ok = !required;
    return nlohmann::json::object();
  }
  return j;
}

std::string truong(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool duoi(const std::string& s, const std::string& suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

void Cpa::handleCPADangNhap(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  auto& dn = m_.dangNhap;
  if (r.method == "GET") {
    auto job = dn.Phien(TrimSpace(r.Query("job")));
    if (!job.ok()) {
      writeError(w, 404, job.error().msg);
      return;
    }
    writeJSON(w, 200, viewJSON((*job)->snapshot()));
    return;
  }
  bool ok = true;
  nlohmann::json body = thanLogin(r, false, ok);
  if (duoi(r.path, "/dan")) {
    if (auto st = cpa::NopCallback(truong(body, "url"), dn.congDangCho()); !st.ok()) {
      writeError(w, 400, st.error().msg);
      return;
    }
    auto job = dn.Phien(TrimSpace(truong(body, "job")));
    if (!job.ok()) {
      writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
      return;
    }
    auto v = viewJSON((*job)->snapshot());
    v["ok"] = true;
    writeJSON(w, 200, v);
    return;
  }
  if (duoi(r.path, "/huy")) {
    auto job = dn.Phien(TrimSpace(truong(body, "job")));
    if (!job.ok()) {
      writeError(w, 404, job.error().msg);
      return;
    }
    (*job)->cancel();
    writeJSON(w, 200, viewJSON((*job)->snapshot()));
    return;
  }
  std::string nha = TrimSpace(truong(body, "nha"));
  if (nha.empty()) nha = "antigravity";
  auto nhanh = body.find("nhanh");
  auto started = dn.BatDau(nha, nhanh != body.end() && nhanh->is_boolean() && nhanh->get<bool>());
  if (!started.ok()) {
    writeError(w, 502, started.error().msg);
    return;
  }
  auto v = viewJSON(started->first->snapshot());
  v["job"] = started->second;
  writeJSON(w, 200, v);
}

void Cpa::handleCPAMoLink(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  bool ok = true;
  nlohmann::json body = thanLogin(r, true, ok);
  if (!ok) {
    writeError(w, 400, "thân yêu cầu không đọc được");
    return;
  }
  if (auto st = cpa::openURL(TrimSpace(truong(body, "url"))); !st.ok()) {
    writeError(w, 400, st.error().msg);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

}  // namespace juv::server
