#include "internal/server/core/request_source.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/relay/relay.h"
#include "internal/server/core/caller.h"

namespace juv::server {

bool coKhoaTunnel(const httpd::Request& r) {
  const std::string& k = relay::KhoaTunnel();
  const std::string got = r.header.Get("X-Juv-Nguon-Khoa");
  return !k.empty() && !got.empty() && sameSecretCT(got, k);
}

nguonGui docNguonGui(const httpd::Request& r) {
  nguonGui n;
  if (!coKhoaTunnel(r)) return n;
  auto h = [&r](const char* name) { return TrimSpace(r.header.Get(name)); };
  n.kenh = h("X-Juv-Nguon-Kenh");
  if (n.kenh.empty()) n.kenh = "khong-ro";
  n.client = h("X-Juv-Nguon-Client");
  n.thietBi = h("X-Juv-Nguon-Thiet-Bi");
  n.ten = h("X-Juv-Nguon-Ten");
  n.webid = h("X-Juv-Nguon-Webid");
  return n;
}

nguonGui nguonGui::gopKhai(const std::string& raw) const {
  if (TrimSpace(raw).empty()) return *this;
  auto k = nlohmann::json::parse(raw, nullptr, false);
  if (!k.is_object()) return *this;
  auto chu = [&k](const char* key) -> std::optional<std::string> {
    auto it = k.find(key);
    if (it == k.end()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return TrimSpace(it->get<std::string>());
  };
  auto c = chu("client"), d = chu("device_id"), m = chu("device_model");
  if (!c || !d || !m) return *this;  // not the declaration object
  nguonGui out = *this;
  out.khai = raw;
  if (kenh != "web-tai-may") return out;
  out.client = *c;
  out.thietBi = *d;
  out.ten = *m;
  out.tuKhai = true;
  if (*c == "juv-ios")
    out.kenh = "ios-app";
  else if (!c->empty())
    out.kenh = "khac";
  return out;
}

nlohmann::ordered_json nguonGui::ToJSON() const {
  nlohmann::ordered_json j{{"kenh", kenh}, {"client", client}, {"thiet_bi", thietBi},
                           {"ten", ten},   {"webid", webid},   {"tu_khai", tuKhai}};
  if (!khai.empty()) {
    auto k = nlohmann::ordered_json::parse(khai, nullptr, false);
    if (!k.is_discarded()) j["khai"] = k;
  }
  return j;
}

void nhanTuHamRelay(httpd::Request& r) {
  if (coKhoaTunnel(r)) return;
  r.remoteAddr = kRemoteRelayAddr;
}

}  // namespace juv::server
