#include "internal/installkit/agentinstall.h"

#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/artifactsign/artifactsign.h"
#include "internal/auth/client.h"
#include "internal/auth/token.h"
#include "internal/logx/log.h"
#include "internal/updater/artifact.h"

namespace juv::installkit {

namespace {

using json = nlohmann::json;

std::string chuReg(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::map<std::string, std::string> bangReg(const json& j, const char* k) {
  std::map<std::string, std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [key, v] : it->items())
    if (v.is_string()) out[key] = v.get<std::string>();
  return out;
}

Result<Registry> giaiReg(std::string_view raw) {
  json j;
  try {
    j = json::parse(raw);
  } catch (const json::exception& e) {
    return Err(e.what());
  }
  if (!j.is_object()) return Err("agent-install không phải một đối tượng JSON");
  Registry r;
  if (auto v = j.find("version"); v != j.end() && v->is_number_integer()) r.version = v->get<int64_t>();
  if (auto n = j.find("node"); n != j.end() && n->is_object()) {
    r.node.method = chuReg(*n, "method");
    r.node.version = chuReg(*n, "version");
    r.node.base = chuReg(*n, "base");
    r.node.asset = bangReg(*n, "asset");
    r.node.sha256 = bangReg(*n, "sha256");
  }
  if (auto a = j.find("agents"); a != j.end() && a->is_object()) {
    for (const auto& [id, s] : a->items()) {
      if (!s.is_object()) continue;
      r.agents[id] = AgentSpec{chuReg(s, "kind"), chuReg(s, "pkg"), chuReg(s, "bin"), bangReg(s, "script")};
    }
  }
  return r;
}

}  // namespace

Result<Registry> parseAgentInstallRegistry(std::string_view body, std::string_view pubKey) {
  json env = json::parse(body, nullptr, false);
  std::string payload, sig;
  if (!env.is_discarded() && env.is_object()) {
    payload = chuReg(env, "payload");
    sig = chuReg(env, "sig");
  }
  if (!sig.empty() && !payload.empty()) {
    auto bytes = artifactsign::DecodeBase64(payload);
    if (!bytes) return Err("agent-install payload hỏng: base64 không hợp lệ");
    if (pubKey.empty() || !artifactsign::Verify(pubKey, std::string(kAgentInstallPrefix) + *bytes, sig))
      return Err("chữ ký agent-install không hợp lệ");
    auto r = giaiReg(*bytes);
    if (!r.ok()) return Err("agent-install payload JSON: " + r.error().msg);
    return r;
  }
  // An unsigned registry could name any archive to run: it is taken only
  // when the owner has said so explicitly.
  const char* req = std::getenv("JUV_AGENT_INSTALL_REQUIRE_SIG");
  if (req == nullptr || std::string_view(req) != "0")
    return Err("agent-install thiếu chữ ký (JUV_AGENT_INSTALL_REQUIRE_SIG=1)");
  logx::Printf(
      "{} agent-install unsigned — pha 1 vẫn cho cài (kể cả kind:script); bật JUV_AGENT_INSTALL_REQUIRE_SIG=1 để siết",
      "[bao-mat-b3]");
  return giaiReg(body);
}

Result<Registry> parseAgentInstallRegistry(std::string_view body) {
  return parseAgentInstallRegistry(body, updater::TrustedPubKey);
}

Result<Registry> FetchRegistry() {
  auto tok = auth::LoadToken();
  if (!tok.ok()) {
    Error e = Err("cần đăng nhập: " + tok.error().msg);
    if (tok.error().is(auth::Kind::NoToken)) e.code = &KindChuaDangNhap;
    return e;
  }
  auto a = auth::AppAPIForDevice("GET", "/api/app/agent-install", tok->AccessToken, auth::DeviceID(), std::nullopt);
  if (!a.ok()) return Err(a.err->msg);
  if (a.status < 200 || a.status > 299) return Err(fmt::format("agent-install HTTP {}", a.status));
  return parseAgentInstallRegistry(a.body);
}

}  // namespace juv::installkit
