#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"
#include "internal/auth/loi.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/services.h"

namespace juv::server {

namespace {

bool laSoNguyen(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); ++k)
    if (s[k] < '0' || s[k] > '9') return false;
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE || end != s.c_str() + s.size()) return false;
  *out = v;
  return true;
}

}  // namespace

std::optional<int64_t> soNguyen64(const std::string& s) {
  int64_t v;
  if (!laSoNguyen(s, &v)) return std::nullopt;
  return v;
}

std::optional<int64_t> pathID(const Request& r) { return soNguyen64(r.PathValue("id")); }

void writeCoreErr(ResponseWriter& w, const auth::Loi& err) {
  if (err.is(auth::Kind::NotFound)) {
    writeError(w, 404, auth::kMsgNotFound);
    return;
  }
  writeError(w, 500, err.msg);
}

bool canCore(Services& s, ResponseWriter& w) {
  if (!s.requireAuth(w)) return false;
  if (!s.core) {
    writeError(w, 503, "core store chưa sẵn sàng");
    return false;
  }
  return true;
}

std::optional<nlohmann::json> docThanJSON(Request& r, size_t limit) {
  auto body = r.ReadAll(limit);
  if (!body.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string keyCuaGiay(const Services& s, const std::string& pass) {
  if (pass.empty() || !s.agentParts.spawn) return "";
  return s.agentParts.spawn->Giay().ConvTheoGiay(pass);
}

std::optional<int64_t> convCuaNguoiGoi(const Services& s, const Request& r) {
  if (!s.laAgentCoKhoa || !s.laAgentCoKhoa(r)) return std::nullopt;
  int64_t id;
  if (!laSoNguyen(keyCuaGiay(s, r.header.Get("X-JUV-Conv-Key")), &id)) return std::nullopt;
  return id;
}

void tuChoiNguonLa(ResponseWriter& w) {
  writeJSON(w, 403,
            nlohmann::ordered_json{{"ok", false}, {"code", "nguon_la"}, {"error", "nguồn gọi không được phép"}});
}

bool chanNguonLa(Services& s, ResponseWriter& w, const Request& r) {
  if (s.laChuMayGoi(r, nullptr) || convCuaNguoiGoi(s, r)) return true;
  tuChoiNguonLa(w);
  return false;
}

}  // namespace juv::server
