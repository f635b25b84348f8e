#include "internal/auth/gate.h"

#include <strings.h>

#include <array>
#include <nlohmann/json.hpp>

#include "internal/logx/log.h"

namespace juv::auth {

CloudGateT CloudGate;

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool sameMethod(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

struct WhiteRow {
  const char* method;
  const char* path;
};

// The paths that identify the owner, receive commands and fetch the update.
constexpr std::array<WhiteRow, 8> kWhitelist{{
    {"GET", "/api/app/me"},
    {"GET", "/api/app/lenh"},
    {"POST", "/api/app/token"},
    {"GET", "/api/app/session"},
    {"GET", "/api/app/registry"},
    {"POST", "/api/app/lenh/nhan"},
    {"GET", "/api/app/host/download"},
    {"POST", "/api/app/me/delete-account"},
}};

// GET /api/app/plugins/<one segment>/download
bool laTaiPlugin(std::string_view method, std::string_view path) {
  constexpr std::string_view pre = "/api/app/plugins/", suf = "/download";
  if (!sameMethod(method, "GET") && !method.empty()) return false;
  if (path.size() <= pre.size() + suf.size() || !startsWith(path, pre) || path.substr(path.size() - suf.size()) != suf)
    return false;
  std::string_view id = path.substr(pre.size(), path.size() - pre.size() - suf.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

struct GateKeys {
  std::string code, reason, error, banHienTai, banToiThieu;
};

std::string textOf(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// limit64k: the gate reads only bodies of 1 to 65,535 bytes.
GateKeys readKeys(std::string_view body, bool limit64k) {
  GateKeys k;
  if (body.empty() || (limit64k && body.size() >= 65536)) return k;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return k;
  k.code = textOf(j, "code");
  k.reason = textOf(j, "reason");
  k.error = textOf(j, "error");
  k.banHienTai = textOf(j, "ban_hien_tai");
  k.banToiThieu = textOf(j, "ban_toi_thieu");
  return k;
}

bool laMaCapNhat(const std::string& code) { return code == "can_cap_nhat" || code == "chan_may_cu"; }

}  // namespace

std::string duongSach(std::string_view relURL) {
  std::string_view s = relURL.substr(0, relURL.find_first_of("?#"));
  std::string path(s);
  if (startsWith(s, "http://") || startsWith(s, "https://")) {
    std::string_view rest = s.substr(s.find("://") + 3);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    if (!authority.empty()) path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  }
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return startsWith(path, "/api/app/") ? path : "";
}

bool TrongWhitelist(std::string_view method, std::string_view relURL) {
  std::string path = duongSach(relURL);
  if (path.empty()) return true;
  for (const auto& row : kWhitelist)
    if (path == row.path && (method.empty() || sameMethod(method, row.method))) return true;
  return laTaiPlugin(method, path);
}

std::optional<Loi> CloudGateT::Chan(std::string_view method, std::string_view relURL) {
  if (TrongWhitelist(method, relURL)) return std::nullopt;
  std::lock_guard<std::mutex> l(mu_);
  if (canCapNhat_) return ErrCanCapNhatGate();
  return std::nullopt;
}

void CloudGateT::GhiPhanHoi(std::string_view, int status, std::string_view body) {
  GateKeys k = readKeys(body, true);
  if ((status == 426 || status == 403 || status == 401) && laMaCapNhat(k.code)) {
    DatCanCapNhat({k.banHienTai, k.banToiThieu, k.error, k.code});
    return;
  }
  if (status == 401 && k.reason == "token_revoked") {
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> l(mu_);
      hook = onRevoked_;
    }
    if (hook) hook(401);
  }
}

std::optional<CanCapNhatInfo> CloudGateT::CanCapNhat() {
  std::lock_guard<std::mutex> l(mu_);
  return canCapNhat_;
}

void CloudGateT::DatCanCapNhat(const CanCapNhatInfo& info) {
  bool hadOne;
  std::function<void(const CanCapNhatInfo&)> hook;
  {
    std::lock_guard<std::mutex> l(mu_);
    hadOne = canCapNhat_.has_value();
    canCapNhat_ = info;
    hook = onNeedUpdate_;
  }
  if (!hadOne)
    logx::Printf("[cloudgate] bản cũ ({} → {}) — dừng mọi lời gọi /api/app/* ngoài whitelist cập nhật", info.BanHienTai,
                 info.BanToiThieu);
  if (hook) hook(info);
}

void CloudGateT::XoaCanCapNhat() {
  std::lock_guard<std::mutex> l(mu_);
  canCapNhat_.reset();
}

void CloudGateT::SetOnRevoked(std::function<void(int)> f) {
  std::lock_guard<std::mutex> l(mu_);
  onRevoked_ = std::move(f);
}

void CloudGateT::SetOnNeedUpdate(std::function<void(const CanCapNhatInfo&)> f) {
  std::lock_guard<std::mutex> l(mu_);
  onNeedUpdate_ = std::move(f);
}

std::optional<Loi> kiemPhanHoiCanCapNhat(int status, std::string_view body) {
  GateKeys k = readKeys(body, false);
  if (status != 426 && !laMaCapNhat(k.code)) return std::nullopt;
  CanCapNhatInfo info{k.banHienTai, k.banToiThieu, k.error, k.code};
  CloudGate.DatCanCapNhat(info);
  return ErrCanCapNhat(info);
}

nlohmann::ordered_json canCapNhatJSON(const CanCapNhatInfo& info) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!info.BanHienTai.empty()) j["ban_hien_tai"] = info.BanHienTai;
  if (!info.BanToiThieu.empty()) j["ban_toi_thieu"] = info.BanToiThieu;
  if (!info.Message.empty()) j["error"] = info.Message;
  if (!info.Code.empty()) j["code"] = info.Code;
  return j;
}

}  // namespace juv::auth
