// The proxy's sources over HTTP: API keys, OAuth accounts, the key-use mode
// and the hand-chosen models per account, owner and key.
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/cpa/cpa.h"
#include "pkg/cpa/kho_json.h"
#include "pkg/cpa/khoa.h"
#include "pkg/cpa/xoay.h"

namespace juv::server {

namespace {

constexpr size_t kBodyCap = 16384;
constexpr size_t kKeyBodyCap = 65536;
constexpr const char* kErrThan = "thân yêu cầu không đọc được";
constexpr const char* kErrTep = "thiếu tên tệp tài khoản";

std::string chuoi(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool duoiLa(const std::string& s, const char* suf) {
  std::string t = suf;
  return s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

std::optional<nlohmann::json> thanBatBuoc(Request& r, size_t cap) {
  auto body = r.ReadAll(cap);
  if (!body.ok()) return std::nullopt;
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

void Cpa::handleCPAKhoa(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  if (r.method == "GET") {
    writeJSON(w, 200,
              nlohmann::ordered_json{{"ok", true},
                                     {"khoa", cpa::keysJSON(cpa::listAPIKeys())},
                                     {"nha", cpa::providerRowsJSON(cpa::apiKeyProviders())}});
    return;
  }
  auto body = thanBatBuoc(r, kKeyBodyCap);
  if (!body) {
    writeError(w, 400, kErrThan);
    return;
  }
  Status st = duoiLa(r.path, "/xoa") ? m_.cpaXoaKhoaDon(chuoi(*body, "id"))
                                     : m_.cpaThemKhoa(chuoi(*body, "nha"), chuoi(*body, "khoa"), chuoi(*body, "nhan"),
                                                      chuoi(*body, "base_url"), chuoi(*body, "model"));
  if (!st.ok()) {
    writeError(w, 400, st.error().msg);
    return;
  }
  m_.napLai();
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"khoa", cpa::keysJSON(cpa::listAPIKeys())},
                                   {"che_do", cpa::loadBrainMode()},
                                   {"model", m_.modelHienTai()}});
}

void Cpa::handleCPAModelThanhVien(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  auto body = thanBatBuoc(r, kBodyCap);
  if (!body) {
    writeError(w, 400, kErrThan);
    return;
  }
  Status st = r.path.rfind("/api/llm/nha/", 0) == 0 ? cpa::setNhaModel(chuoi(*body, "nha"), chuoi(*body, "model"))
                                                    : m_.datModelKhoa(chuoi(*body, "id"), chuoi(*body, "model"));
  if (!st.ok()) {
    writeError(w, 400, st.error().msg);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Cpa::handleCPACheDo(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  if (r.method == "POST") {
    auto body = thanBatBuoc(r, kBodyCap);
    if (!body) {
      writeError(w, 400, kErrThan);
      return;
    }
    if (auto st = cpa::setBrainMode(TrimSpace(chuoi(*body, "che_do"))); !st.ok()) {
      writeError(w, 400, st.error().msg);
      return;
    }
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"che_do", cpa::loadBrainMode()}});
}

void Cpa::handleCPATaiKhoan(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"tai_khoan", cpa::accountsJSON(m_.danhSachTaiKhoan())},
                                   {"nha", cpa::providerRowsJSON(cpa::loginProviders())}});
}

void Cpa::handleCPATaiKhoanSua(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  auto body = thanBatBuoc(r, kBodyCap);
  std::string tep = body ? chuoi(*body, "tep") : "";
  if (!body || TrimSpace(tep).empty()) {
    writeError(w, 400, kErrTep);
    return;
  }
  Status st = duoiLa(r.path, "/xoa") ? m_.xoaTaiKhoan(tep) : cpa::setAccountModel(tep, chuoi(*body, "model"));
  if (!st.ok()) {
    writeError(w, 400, st.error().msg);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"tai_khoan", cpa::accountsJSON(m_.danhSachTaiKhoan())}});
}

}  // namespace juv::server
