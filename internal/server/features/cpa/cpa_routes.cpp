#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/cpa/cpa.h"
#include "pkg/cpa/caps.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/zidori_models.h"

namespace juv::server {

namespace {

constexpr size_t kOptionalBodyCap = 16384;

int congCPA() {
  // Fixed for the life of the process.
  static const int port = cpa::congTuMoiTruong(std::getenv("JUV_CPA_PORT"));
  return port;
}

std::string catKhoangTrang(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// An optional body: read only when declared, ignored when it does not decode.
nlohmann::json thanTuyChon(Request& r) {
  if (r.contentLength <= 0) return nlohmann::json::object();
  auto body = r.ReadAll(kOptionalBodyCap);
  if (!body.ok()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return nlohmann::json::object();
  return j;
}

}  // namespace

Cpa::Cpa(Services& s)
    : s_(s), m_(congCPA()), luot_([this] {
        std::vector<cpa::DongModel> rows;
        for (auto& d : m_.fetchModelData()) rows.push_back({d.id, d.ownedBy});
        return rows;
      }) {}

void Cpa::stop() {
  // No refresh starts once the manager's tasks are being joined.
  caps_.dung();
  m_.stop();
}

ModelProxy::ThongTinNguon Cpa::thongTinNguon(const std::string& prefix) {
  auto [t, co] = cpa::ThongTinNguon(prefix);
  if (!co) return {};
  return {true, t.TienTo, t.Nhan, t.Loai, t.Nha, t.Model, t.Base};
}

ModelProxy::CaiDatNguon Cpa::caiDatNguon(const std::string& prefix) {
  cpa::NguonCaiDat c = cpa::CaiDatNguon(prefix);
  return {c.MaxTokens, c.Thinking, c.GioiHan};
}

std::vector<ModelProxy::TaiKhoan> Cpa::danhSachTaiKhoan() {
  std::vector<TaiKhoan> out;
  for (const auto& a : m_.danhSachTaiKhoan()) {
    TaiKhoan t;
    t.file = a.File;
    t.email = a.Email;
    t.provider = a.Provider;
    t.expired = a.Expired;
    t.projectID = a.Project;
    t.owner = a.Owner;
    t.model = a.Model;
    t.disabled = a.Disabled;
    t.paused = a.Paused;
    t.models = a.Models;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<ModelProxy::KhoaAPI> Cpa::listAPIKeys() {
  std::vector<KhoaAPI> out;
  for (const auto& k : cpa::listAPIKeys())
    out.push_back({k.id, k.provider, k.label, k.masked, k.base_url, k.model, k.added});
  return out;
}

std::string Cpa::moTaNguon(const std::string& prefix) {
  cpa::NhaLoai n = cpa::NhaTheoTienTo(prefix);
  if (n.nha.empty()) return "";
  std::string nhan = n.loai == "acc" ? cpa::EmailTheoTienTo(prefix) : cpa::NhanKhoaTheoTienTo(prefix);
  std::string mo = n.nha + (n.loai == "acc" ? " (tài khoản" : " (khoá API");
  return mo + (nhan.empty() ? ")" : " " + nhan + ")");
}

std::string Cpa::moTaNguonKePL(const std::string& id) {
  auto k = cpa::NguonKePL(cpa::khoCoModel(cpa::khoThanhVien()), id);
  if (!k || k->Nha.empty()) return "";
  if (k->Loai == "acc") return k->Nha + " (tài khoản)";
  if (k->Loai == "key") {
    // A label that may hold the key itself is never shown.
    std::string nhan = TrimSpace(k->NhanKhoa);
    const std::string thuong = ToLower(nhan);
    for (const char* bi : {"sk-", "api_key", "apikey"})
      if (thuong.find(bi) != std::string::npos) nhan.clear();
    return k->Nha + (nhan.empty() ? " (khoá API)" : " (khoá " + nhan + ")");
  }
  return k->Nha;
}

bool Cpa::choVao(ResponseWriter& w, Request& r) { return clientIsLoopback(r) || s_.requireAuth(w); }

void Cpa::handleCPANao(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"da_cai", cpa::daCai()},
                                   {"song", m_.apiAlive()},
                                   {"cong", m_.port()},
                                   {"dich_vu", m_.serviceState()},
                                   {"che_do", cpa::loadBrainMode()},
                                   // The source in use comes with the store's view.
                                   {"model_mac_dinh", cpa::kModelMacDinh},
                                   {"dang_dung", {{"nhan", ""}, {"model", ""}}}});
}

void Cpa::handleCPAAnh(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  writeJSON(w, 200, m_.anhChup());
}

void Cpa::handleCPABat(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  if (auto st = m_.ensureRunning(); !st.ok()) {
    writeError(w, 503, st.error().msg);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"song", m_.apiAlive()}});
}

void Cpa::handleCPADichVu(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  nlohmann::json body = thanTuyChon(r);
  std::string op;
  if (auto it = body.find("op"); it != body.end() && it->is_string()) op = catKhoangTrang(it->get<std::string>());
  Status st;
  if (op == "stop") {
    st = m_.stopService();
  } else if (op == "restart") {
    m_.khoiDongLaiEngine();
    st = m_.ensureRunning();
  } else {
    st = m_.ensureRunning();
  }
  if (!st.ok()) {
    writeError(w, 503, st.error().msg);
    return;
  }
  writeJSON(w, 200, m_.anhChup());
}

void Cpa::handleCPACai(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  if (r.method == "GET") {
    writeJSON(w, 200, m_.installSnapshot());
    return;
  }
  nlohmann::json body = thanTuyChon(r);
  auto it = body.find("ep_lai");
  m_.startInstall(it != body.end() && it->is_boolean() && it->get<bool>());
  writeJSON(w, 202, m_.installSnapshot());
}

void Cpa::handleCPAGo(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  nlohmann::json body = thanTuyChon(r);
  auto it = body.find("xoa_sach");
  if (auto st = m_.uninstallBrain(it != body.end() && it->is_boolean() && it->get<bool>()); !st.ok()) {
    writeError(w, 500, st.error().msg);
    return;
  }
  writeJSON(w, 200, m_.anhChup());
}

}  // namespace juv::server
