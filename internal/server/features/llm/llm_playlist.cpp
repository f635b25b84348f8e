// One playlist per call: the body fields, the engine, the header, the
// model, the caller's key and the common playlist may each name one; more
// than one different, or an outside app that names none and has none, is
// refused.
#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "internal/base/text.h"
#include "internal/logx/log.h"
#include "internal/server/features/llm/llm.h"
#include "internal/server/features/llm/llm_cong.h"
#include "internal/server/features/llm/llm_util.h"
#include "pkg/cpa/playlist.h"

namespace juv::server {

using llmutil::catTrang;

namespace {

bool laDieuKhien(uint32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Code points of a UTF-8 text (a broken byte counts as itself).
std::vector<std::pair<uint32_t, std::string>> kyTu(const std::string& s) {
  std::vector<std::pair<uint32_t, std::string>> out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back({cp, s.substr(i, n)});
    i += n;
  }
  return out;
}

std::string keDung(ModelPlaylists& pls) { return llmPlaylistKe(pls); }

// A name as compared: trimmed, in normal form C, case folded (a name typed
// with combining accents matches the same name stored precomposed).
std::string tenSoSanh(const std::string& s) {
  const std::string t = catTrang(s);
  utf8proc_uint8_t* dst = nullptr;
  const utf8proc_ssize_t n =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(t.data()), static_cast<utf8proc_ssize_t>(t.size()), &dst,
                   static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD));
  if (n < 0) return ToLower(t);
  std::string out(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  std::free(dst);
  return out;
}

}  // namespace

std::string llmPLTenAnToan(const std::string& name) {
  std::string out;
  size_t n = 0;
  for (const auto& [cp, bytes] : kyTu(name)) {
    if (laDieuKhien(cp)) continue;
    if (n == 40) break;
    out += bytes;
    ++n;
  }
  return out;
}

std::string llmPlaylistKe() { return ""; }

std::string llmPlaylistKe(ModelPlaylists& pls) {
  std::string out;
  for (const auto& p : pls.dsPlaylist()) {
    if (p.preset == "web") continue;
    if (!out.empty()) out += ", ";
    out += p.id + " («" + llmPLTenAnToan(p.ten) + "»)";
  }
  return out;
}

PlaylistKiem llmPlaylistKiem(ModelPlaylists& pls, const std::string& reference) {
  std::string ref = catTrang(reference);
  if (ref.rfind("pl:", 0) == 0) ref = ref.substr(3);
  bool la = false;
  for (const auto& [cp, b] : kyTu(ref))
    if (laDieuKhien(cp)) la = true;
  if (ref.empty() || ref.size() > 80 || la) return {"", "", "", "tên/id playlist rỗng, quá dài hoặc có ký tự lạ"};
  const std::vector<ModelPlaylists::PLTom> ds = pls.dsPlaylist();
  std::optional<ModelPlaylists::PLTom> thay;
  for (const auto& p : ds)
    if (p.id == ref) {
      thay = p;
      break;
    }
  if (!thay && ds.empty() && pls.timPL(ref)) return {"pl:" + ref, ref, ref, ""};
  static const RE2 id(R"(^(pl-[0-9a-f]{6}|pl-preset-[a-z0-9-]{1,30})$)");
  if (!thay && (RE2::FullMatch(ref, id) || ref == "pl-macdinh"))
    return {"", "", "", "không có playlist «" + ref + "» (hoặc đã bị xoá)"};
  if (!thay) {
    int so = 0;
    for (const auto& p : ds)
      if (tenSoSanh(p.ten) == tenSoSanh(ref)) {
        if (++so == 1) thay = p;
      }
    if (so > 1) return {"", "", "", "tên playlist «" + llmPLTenAnToan(ref) + "» trùng nhiều playlist — dùng id"};
    if (so == 0) return {"", "", "", "không có playlist «" + llmPLTenAnToan(ref) + "» (hoặc đã bị xoá)"};
  }
  if (thay->preset == "web") return {"", thay->id, thay->ten, "playlist web chỉ dành chat Keppo ơi", true};
  if (thay->preset == "opencode") return {"opencode", thay->id, thay->ten, ""};
  return {"pl:" + thay->id, thay->id, thay->ten, ""};
}

LLM::PLKetQua LLM::llmPlaylistTuGoi(const Request& r, nlohmann::json& body, bool ngoai,
                                    const std::string& khoaPlaylist) {
  PLKetQua out;
  ModelPlaylists& pls = *playlists;
  // Listed only for a refusal: the list reads the playlist store.
  auto ke = [&pls] { return ". Playlist dùng được: " + keDung(pls); };
  std::vector<std::pair<std::string, std::string>> ung;  // (source, reference)
  for (const char* k : {"playlist", "playlist_id", "pl"}) {
    auto it = body.find(k);
    if (it == body.end()) continue;
    nlohmann::json v = *it;
    body.erase(it);
    if (!v.is_string() || catTrang(v.get<std::string>()).empty()) {
      out.ma = "playlist_khong_hop_le";
      out.msg = std::string("trường ") + k + " phải là chuỗi (id hoặc tên playlist)" + ke();
      return out;
    }
    ung.push_back({"than", v.get<std::string>()});
  }
  const nlohmann::json* eng = nullptr;
  if (auto it = body.find("engine"); it != body.end()) eng = &*it;
  auto [list, ok] = llmChuoiTu(eng);
  const bool ro = ok && !list.empty() && !(list.size() == 1 && list[0] == "auto");
  if (ro) {
    if (list.size() == 1 && list[0].rfind("pl:", 0) == 0) {
      std::string id = list[0].substr(3);
      if (auto h = id.find('#'); h != std::string::npos) id = id.substr(0, h);
      ung.push_back({"engine", id});
    } else if (ung.empty()) {
      return out;
    } else {
      out.ma = "chi_dinh_xung_dot";
      out.msg = "vừa nêu playlist vừa nêu engine không phải pl:<id> — chỉ chọn một";
      return out;
    }
  }
  if (std::string h = catTrang(r.header.Get("X-Juv-Playlist")); !h.empty()) ung.push_back({"header", h});
  if (auto it = body.find("model"); it != body.end() && it->is_string()) {
    std::string m = *it;
    if ((m.rfind("pl:", 0) == 0 || (m.rfind("pl-", 0) == 0 && pls.timPL(m))) && llmPlaylistKiem(pls, m).loi.empty()) {
      ung.push_back({"model", m});
      body.erase("model");
    }
  }
  if (ung.empty() && !ngoai) return out;
  if (ung.size() == 1 && ung[0].first == "engine") {
    if (ngoai) body["khong_duoi_web"] = true;
    return out;
  }
  if (ung.empty()) {
    const nlohmann::json* g = nullptr;
    if (auto it = body.find("model_group"); it != body.end()) g = &*it;
    auto [groups, gok] = llmChuoiTu(g);
    if (!gok || !groups.empty()) return out;
    if (!khoaPlaylist.empty()) {
      ung.push_back({"khoa", khoaPlaylist});
    } else if (std::string c = pls.playlistHoatDong(); !c.empty()) {
      ung.push_back({"chung", c});
    } else {
      out.ma = "playlist_chung_khong_dung_duoc";
      out.msg =
          "app ngoài không nêu playlist ⇒ theo playlist chung, nhưng chưa đặt/đã xoá playlist chung. Chữa: đặt "
          "playlist chung trong JUV, hoặc gắn playlist cho khoá (Quản lý gói → Addon → Khoá), hoặc nêu \"playlist\" "
          "trong lời gọi";
      return out;
    }
  }
  std::string id, engine;
  for (size_t i = 0; i < ung.size(); ++i) {
    const auto& [nguon, ref] = ung[i];
    PlaylistKiem k = llmPlaylistKiem(pls, ref);
    if (!k.loi.empty()) {
      if (nguon == "khoa") {
        out.ma = "playlist_khoa_khong_dung_duoc";
        out.msg = "playlist mặc định của khoá: " + k.loi +
                  " — đặt lại ở Quản lý gói → Addon → Khoá hoặc nêu playlist "
                  "trong lời gọi";
      } else if (nguon == "chung") {
        out.ma = "playlist_chung_khong_dung_duoc";
        out.msg = k.web ? "playlist chung đang là web, app ngoài không dùng được — gắn playlist cho khoá hoặc nêu "
                          "playlist trong lời gọi"
                        : "app ngoài không nêu playlist ⇒ theo playlist chung, nhưng " + k.loi;
      } else {
        out.ma = "playlist_khong_hop_le";
        out.msg = k.loi;
      }
      out.msg += ke();
      return out;
    }
    if (i > 0 && k.id != id) {
      out.ma = "chi_dinh_xung_dot";
      out.msg = "nhiều chỗ nêu playlist KHÁC nhau (engine/playlist/header/model) — chỉ nêu một";
      return out;
    }
    id = k.id;
    engine = k.engine;
  }
  if (ro) {
    if (ngoai) body["khong_duoi_web"] = true;
  } else {
    body["engine"] = engine;
    body["khong_duoi_web"] = true;
  }
  out.id = id;
  out.nguon = ung[0].first;
  return out;
}

void LLM::llmPlaylistGhiDau(ResponseWriter& w, const PLKetQua& kq, const std::string& khoaID) {
  if (kq.id.empty()) return;
  w.header().Set("X-Juv-Playlist-Id", kq.id);
  w.header().Set("X-Juv-Playlist-Nguon", kq.nguon);
  logx::Printf("[llm-cong] playlist={} nguon={} khoa={}", kq.id, kq.nguon, khoaID);
}

}  // namespace juv::server

namespace juv::server {

std::vector<std::string> chuoiVoiPlaylist(const std::vector<std::string>& chuoi, const std::string& id) {
  const bool cpa = std::find(chuoi.begin(), chuoi.end(), "cpa") != chuoi.end();
  const bool api = std::find(chuoi.begin(), chuoi.end(), "api") != chuoi.end();
  if (!cpa && !api) return chuoi;
  // A chain of accounts only keeps to the playlist's accounts, and keys to its keys.
  const std::string engine = "pl:" + id + (cpa && !api ? "#acc" : api && !cpa ? "#key" : "");
  std::vector<std::string> out;
  int run = 0;  // 0 before the first run, 1 inside it, 2 after it
  for (const auto& e : chuoi) {
    const bool tang = e == "cpa" || e == "api";
    if (tang && run == 0) {
      out.push_back(engine);
      run = 1;
      continue;
    }
    if (tang && run == 1) continue;
    if (!tang && run == 1) run = 2;
    out.push_back(e);
  }
  return out;
}

namespace {
bool laPhanAnh(const nlohmann::json& part) {
  if (!part.is_object()) return false;
  auto t = part.find("type");
  return t != part.end() && (*t == "image_url" || *t == "image");
}
bool coAnh(const nlohmann::json& m) {
  if (!m.is_object()) return false;
  auto c = m.find("content");
  return c != m.end() && c->is_array() && std::any_of(c->begin(), c->end(), laPhanAnh);
}
}  // namespace

nlohmann::json gonAnhChoPlaylist(const nlohmann::json& msgs, bool giu) {
  if (!msgs.is_array()) return msgs;
  std::optional<size_t> cuoi;
  for (size_t i = 0; i < msgs.size(); ++i)
    if (coAnh(msgs[i])) cuoi = i;
  const char* note = giu ? "[ảnh đã gửi trước đó]" : "[ảnh đã bỏ: model không đọc được ảnh]";
  nlohmann::json out = nlohmann::json::array();
  for (size_t i = 0; i < msgs.size(); ++i) {
    const nlohmann::json& m = msgs[i];
    if (!coAnh(m) || (giu && cuoi && *cuoi == i)) {
      out.push_back(m);
      continue;
    }
    nlohmann::json copy = m;
    for (auto& part : copy["content"])
      if (laPhanAnh(part)) part = nlohmann::json{{"type", "text"}, {"text", note}};
    out.push_back(std::move(copy));
  }
  return out;
}

std::string LLM::playlistTuGiay(const Request& r) {
  const int64_t conv = convMediumTuGiay(r);
  if (conv <= 0) return "";
  const std::string id = playlists->kpCfgPlaylist(conv);
  return !id.empty() && playlists->timPL(id) ? id : "";
}

llmThu LLM::llmThuHetPlaylist(const std::string& engine) {
  llmThu t;
  ModelProxy::TrangThaiPL tt = p_.trangThaiPL(cpa::tachPL(engine).id);
  if (tt.co && tt.soDungDuoc > 0) {
    t.rc = "het_quota";
    t.lyDo = "Hết nguồn trong playlist «" + tt.ten + "»";
    t.retry = std::max(20, tt.nghiSomS);
  } else {
    t.rc = "tang_khong_co";
    t.lyDo =
        "playlist không có nguồn nào dùng được (trống, tạm dừng hết hoặc đã gỡ khỏi kho) — mở Cấu hình LLM → "
        "Playlist";
  }
  return t;
}

}  // namespace juv::server
