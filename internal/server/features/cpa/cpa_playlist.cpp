// Playlists over HTTP: the view of every playlist with its members' state
// and rests, and the edits (create, edit, delete, choose, swap a member),
// each tested against the revision the client last read.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/base/text.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/cpa/cpa.h"
#include "pkg/cpa/caps.h"
#include "pkg/cpa/playlist.h"

namespace juv::server {

namespace {

constexpr size_t kPlaylistBodyCap = 65536;
constexpr const char* kErrThanPL = "thân yêu cầu không đọc được";
constexpr size_t kCapsBodyCap = 16384;

struct PLSaiKieu {};

const nlohmann::json* plTruong(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  return it == j.end() || it->is_null() ? nullptr : &*it;
}
std::optional<std::string> plChuoi(const nlohmann::json& j, const char* k) {
  const nlohmann::json* v = plTruong(j, k);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw PLSaiKieu{};
  return v->get<std::string>();
}
std::optional<bool> plCo(const nlohmann::json& j, const char* k) {
  const nlohmann::json* v = plTruong(j, k);
  if (!v) return std::nullopt;
  if (!v->is_boolean()) throw PLSaiKieu{};
  return v->get<bool>();
}
std::optional<int> plSo(const nlohmann::json& j, const char* k) {
  const nlohmann::json* v = plTruong(j, k);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) throw PLSaiKieu{};
  auto n = v->get<int64_t>();
  if (n < INT32_MIN || n > INT32_MAX) throw PLSaiKieu{};
  return static_cast<int>(n);
}

int plMaLoi(const Error& e) {
  if (e.is(cpa::ErrRevLech)) return 409;
  if (e.is(cpa::ErrOpencodeKhoa)) return 403;
  return 400;
}

}  // namespace

void Cpa::handleLLMPlaylist(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  caps_.LamMoiCapsNen();
  nlohmann::ordered_json v = cpa::PlaylistChoGiaoDien(luot_.khoModel());
  v["ok"] = true;
  writeJSON(w, 200, v);
}

void Cpa::handleLLMPlaylistGhi(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  auto raw = r.ReadAll(kPlaylistBodyCap);
  nlohmann::json body = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  if (!raw.ok() || body.is_discarded() || !body.is_object()) {
    writeError(w, 400, kErrThanPL);
    return;
  }
  std::string id, cu, moi;
  std::optional<std::string> ten, cheDo;
  std::optional<bool> vong, tuDong;
  std::optional<int> nghiS, tranCtx, rev;
  std::vector<cpa::MucPL> muc;
  bool coMuc = false;
  try {
    id = TrimSpace(plChuoi(body, "id").value_or(""));
    cu = plChuoi(body, "cu").value_or("");
    moi = plChuoi(body, "moi").value_or("");
    ten = plChuoi(body, "ten");
    cheDo = plChuoi(body, "che_do");
    vong = plCo(body, "vong");
    tuDong = plCo(body, "tu_dong");
    nghiS = plSo(body, "nghi_s");
    tranCtx = plSo(body, "tran_ctx");
    rev = plSo(body, "rev");
    if (const nlohmann::json* m = plTruong(body, "muc")) {
      if (!m->is_array()) throw PLSaiKieu{};
      coMuc = true;
      for (const auto& e : *m) {
        if (!e.is_object()) throw PLSaiKieu{};
        // Member ids are kept as text only; nothing resolves them here.
        muc.push_back({plChuoi(e, "ma").value_or(""), plCo(e, "tam_dung").value_or(false)});
      }
    }
  } catch (const PLSaiKieu&) {
    writeError(w, 400, kErrThanPL);
    return;
  }
  const std::string op = r.path.substr(r.path.rfind('/') + 1);
  if (!rev && (op == "sua" || op == "xoa" || op == "thay")) {
    writeError(w, 400, "thiếu rev — lấy rev từ GET /api/llm/playlist rồi gửi lại");
    return;
  }
  const int phienBan = rev.value_or(-1);
  Status st;
  std::string moiID;
  if (op == "tao") {
    auto p = cpa::TaoPlaylist(ten.value_or(""), phienBan);
    if (p.ok())
      moiID = p->ID;
    else
      st = p.error();
  } else if (op == "sua") {
    if (cheDo && *cheDo != "sticky" && *cheDo != "rotate") {
      writeError(w, 400, "che_do phải là sticky hoặc rotate");
      return;
    }
    if (tranCtx) {
      if (*tranCtx < 8000) {
        writeError(w, 400, "tran_ctx phải từ 8000 token trở lên");
        return;
      }
      // At or above what the playlist can use means no ceiling.
      tranCtx = cpa::KepTranCtx(id, *tranCtx);
    }
    if (nghiS && (*nghiS < 30 || *nghiS > 86400)) {
      writeError(w, 400, "nghi_s phải từ 30 đến 86400 giây");
      return;
    }
    cpa::SuaPL s;
    s.TuDong = tuDong;
    s.Ten = ten;
    s.CheDo = cheDo;
    s.Vong = vong;
    s.NghiS = nghiS;
    s.TranCtx = tranCtx;
    s.Muc = std::move(muc);
    s.CoMuc = coMuc;
    st = cpa::SuaPlaylist(id, s, phienBan);
  } else if (op == "xoa") {
    st = cpa::XoaPlaylist(id, phienBan);
  } else if (op == "chon") {
    st = cpa::ChonPlaylist(id, phienBan);
  } else {
    st = cpa::ThayNguonPlaylist(id, cu, moi, phienBan);
  }
  if (!st.ok()) {
    writeError(w, plMaLoi(st.error()), st.error().msg);
    return;
  }
  caps_.LamMoiCapsNen();
  nlohmann::ordered_json v = cpa::PlaylistChoGiaoDien(luot_.khoModel());
  v["ok"] = true;
  if (op == "tao") v["moi"] = moiID;
  writeJSON(w, 200, v);
}

void Cpa::handleLLMModelCaps(ResponseWriter& w, Request& r) {
  if (!choVao(w, r)) return;
  auto raw = r.ReadAll(kCapsBodyCap);
  nlohmann::json body = raw.ok() ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json();
  std::string model;
  int64_t ctx = 0;
  std::optional<bool> anh;
  bool doc = raw.ok() && body.is_object();
  if (doc) {
    const nlohmann::json* m = plTruong(body, "model");
    const nlohmann::json* c = plTruong(body, "ctx");
    const nlohmann::json* a = plTruong(body, "anh");
    if ((m && !m->is_string()) || (c && !c->is_number_integer()) || (a && !a->is_boolean())) doc = false;
    if (doc) {
      if (m) model = TrimSpace(m->get<std::string>());
      if (c) ctx = c->get<int64_t>();
      if (a) anh = a->get<bool>();
    }
  }
  if (!doc || model.empty()) {
    writeError(w, 400, "thiếu model");
    return;
  }
  // Beyond any real window: stored as the largest the table can hold.
  if (ctx > INT32_MAX) ctx = INT32_MAX;
  if (auto st = cpa::DatCapsTay(model, ctx > 0 ? static_cast<int>(ctx) : 0, anh); !st.ok()) {
    writeError(w, 400, st.error().msg);
    return;
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"thong_so", cpa::thongSoJSON(cpa::ThongSoModel(model))}});
}

std::string CpaPlaylists::playlistHoatDong() { return cpa::PlaylistHoatDong(); }
bool CpaPlaylists::timPL(const std::string& id) { return cpa::timPL(id).has_value(); }
std::vector<ModelPlaylists::PLTom> CpaPlaylists::dsPlaylist() {
  std::vector<PLTom> out;
  for (const auto& p : cpa::NapPlaylists().playlists) out.push_back({p.ID, p.Ten, p.Preset});
  return out;
}

// A missing playlist, or one without the setting, lets a failed turn move on.
bool CpaPlaylists::choLuiPL(const std::string& id) {
  auto p = cpa::timPL(id);
  return !p || p->ChoLui.value_or(true);
}
std::string CpaPlaylists::tenPL(const std::string& id) {
  auto p = cpa::timPL(id);
  return p ? p->Ten : "";
}
std::set<std::string> CpaPlaylists::tienToTamDungPL(const std::string& id) { return cpa::TienToTamDungPL(id); }

void Cpa::danhDauNghiPL(const std::string& plID, const std::string& tienTo, int giay) {
  cpa::DanhDauNghiPL(plID, tienTo, giay);
}

ModelProxy::TrangThaiPL Cpa::trangThaiPL(const std::string& id) {
  auto t = cpa::TrangThaiPL(id, cpa::khoThanhVien());
  if (!t) return {};
  return {true, t->Ten, t->SoDungDuoc, t->SoNghi, t->NghiSomS};
}

}  // namespace juv::server
