#include "pkg/cpa/luot.h"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

namespace {

std::string chuoiTrong(const nlohmann::json& rot, const char* map, const std::string& key) {
  auto m = rot.find(map);
  if (m == rot.end() || !m->is_object()) return "";
  auto it = m->find(key);
  return it != m->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string conTro(const nlohmann::json& rot, const std::string& tang) {
  if (tang.empty()) {
    auto it = rot.find("last");
    return it != rot.end() && it->is_string() ? it->get<std::string>() : "";
  }
  return chuoiTrong(rot, "last_loai", tang);
}

// A file's change stamp; "-" when it is missing.
std::string dauTep(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "-";
  return std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_size) + ":" + std::to_string(st.st_ino);
}

template <class T>
size_t viTri(const std::vector<T>& kho, const std::string& cursor, bool* found) {
  for (size_t i = 0; i < kho.size(); ++i)
    if (kho[i].tv.Ma == cursor) {
      *found = true;
      return i;
    }
  *found = false;
  return 0;
}

template <class T>
size_t keTiep(const std::vector<T>& kho, const std::string& cursor) {
  bool f;
  size_t i = viTri(kho, cursor, &f);
  return f ? (i + 1) % kho.size() : 0;
}

template <class T>
size_t batDauLuot(const std::vector<T>& kho, const std::string& cursor) {
  if (loadBrainMode() == "rotate" && kho.size() >= 2) return keTiep(kho, cursor);
  bool f;
  return viTri(kho, cursor, &f);
}

}  // namespace

std::string tangCua(const std::string& loai, const std::string& nha) {
  if (nha.rfind("pl:", 0) == 0) return nha;
  if (loai == "acc") return nha.empty() ? "acc" : "acc:" + nha;
  return nha.empty() ? loai : "key:" + nha;
}

std::vector<ThanhVien> khoLocTheoModel(const std::vector<ThanhVien>& kho, const std::string& model,
                                       const TapSong* song) {
  if (model.empty() || !song || song->empty()) return kho;
  std::vector<ThanhVien> out;
  for (const auto& tv : kho) {
    auto it = song->find(MaNgan(tv.Ma));
    if (it == song->end() || it->second.count(model)) out.push_back(tv);
  }
  return out.empty() ? kho : out;
}

std::string LuotKho::dauKho() { return dauTep(cpaAuthDir()) + "|" + dauTep(apiKeysPath()); }

void LuotKho::theoKhoLocked(const std::string& dau) {
  if (dau == dau_) return;
  kho_ = khoThanhVien();
  macDinh_.reset();
  dau_ = dau;
  moi_.reset();
}

LuotKho::KhoPtr LuotKho::kho() {
  // The store is read again only when the auth folder or the key file
  // changed (a rename, an added or removed file); the members' models come
  // from the rotation state, and the whole list is kept while neither
  // changed (a gateway call looks at it several times).
  const std::string dau = dauKho();
  const auto rotP = docRotateJSON();
  std::lock_guard l(mu_);
  theoKhoLocked(dau);
  if (moi_ && rotMoi_ == rotP) return moi_;
  const nlohmann::json& rot = *rotP;
  auto out = std::make_shared<std::vector<TVModel>>();
  out->reserve(kho_.size());
  // A member whose model had to come from the proxy's list, while that list
  // named none, is looked up again at the next look.
  bool tin = true;
  for (const auto& tv : kho_) {
    TVModel m{tv, ""};
    if (tv.Loai == "acc") {
      m.model = chuoiTrong(rot, "account_models", baseFileOf(tv.acc.File));
    } else {
      m.model = chuoiTrong(rot, "key_models", tv.key.ID);
      if (m.model.empty()) m.model = tv.key.Model;
    }
    if (m.model.empty()) m.model = chuoiTrong(rot, "nha_models", tv.Owner);
    if (m.model.empty()) m.model = chuoiTrong(rot, "models", tv.Owner);
    if (m.model.empty() && lay_) {
      // The lightest model of the owner in the proxy's list, asked once
      // and kept only when it named some.
      if (!macDinh_) {
        std::map<std::string, std::string> md;
        for (const auto& r : lay_()) {
          if (r.id.rfind("tk-", 0) == 0 || !isChatModel(r.id)) continue;
          std::string o = chuanOwner(r.owner);
          auto it = md.find(o);
          if (it == md.end() || modelWeight(r.id) < modelWeight(it->second)) md[o] = r.id;
        }
        if (!md.empty()) macDinh_ = std::move(md);
      }
      if (macDinh_) {
        if (auto it = macDinh_->find(tv.Owner); it != macDinh_->end()) m.model = it->second;
      } else {
        tin = false;
      }
    }
    out->push_back(std::move(m));
  }
  if (tin) {
    moi_ = out;
    rotMoi_ = rotP;
  } else {
    moi_.reset();
  }
  return out;
}

std::vector<LuotKho::TVModel> LuotKho::tang(const std::string& loai, const std::string& nha) {
  const KhoPtr all = kho();
  std::vector<ThanhVien> tvs;
  tvs.reserve(all->size());
  for (const auto& m : *all) tvs.push_back(m.tv);
  std::vector<ThanhVien> chon = khoTheoLoai(tvs, loai, nha);
  std::vector<TVModel> out;
  for (const auto& tv : chon)
    for (const auto& m : *all)
      if (m.tv.Ma == tv.Ma) {
        out.push_back(m);
        break;
      }
  return out;
}

std::string LuotKho::modelCuaTV(const ThanhVien& tv) {
  for (const auto& m : *kho())
    if (m.tv.Ma == tv.Ma) return m.model;
  return "";
}

void LuotKho::ghiChon(const TVModel& m, const std::string& tang, const std::string& model) {
  // An unchanged cursor (a sticky tier's every call) is not written again.
  (void)datConTro(tang, m.tv.Ma);
  if (tang.empty() && !model.empty()) {
    const int port = congTuMoiTruong(std::getenv("JUV_CPA_PORT"));
    LocalCfg c = readCfg(port);
    if (c.Model != model) {
      c.Model = model;
      (void)writeCfg(c, port);
    }
  }
}

NguonLuot LuotKho::XoayChoLuotLoaiModel(const std::string& loai, const std::string& nha, const std::string& model,
                                        const TapSong* song, const std::string& chat, bool tiepLuot) {
  if (LaTangPL(nha)) {
    TachPL t = tachPL(nha);
    return chuanBiLuotPL(*kho(), t.id, model, song, t.co, LuotHoi{chat, tiepLuot});
  }
  const std::string t = tangCua(loai, nha);
  std::vector<TVModel> kho = tang(loai, nha);
  const bool locModel = !model.empty() && !t.empty();
  if (locModel) {
    std::vector<TVModel> loc;
    if (song && !song->empty()) {
      for (const auto& m : kho) {
        auto it = song->find(MaNgan(m.tv.Ma));
        if (it == song->end() || it->second.count(model)) loc.push_back(m);
      }
      if (!loc.empty()) kho = std::move(loc);
    }
  }
  if (kho.empty()) return {};
  size_t i = batDauLuot(kho, conTro(*docRotateJSON(), t));
  if (locModel) {
    // The caller puts the model it wants behind the prefix.
    ghiChon(kho[i], t, "");
    return {kho[i].tv.Nhan, MaNgan(kho[i].tv.Ma) + "/" + kho[i].model};
  }
  for (size_t n = 0; n < kho.size(); ++n, i = (i + 1) % kho.size()) {
    if (kho[i].model.empty()) continue;
    ghiChon(kho[i], t, kho[i].model);
    return {kho[i].tv.Nhan, MaNgan(kho[i].tv.Ma) + "/" + kho[i].model};
  }
  return {};
}

NguonLuot LuotKho::NhayBoQua(const std::string& loai, const std::string& nha, const std::set<std::string>& boQua,
                             const std::string& chat) {
  if (LaTangPL(nha)) {
    TachPL t = tachPL(nha);
    return nhayBoQuaPL(*kho(), t.id, boQua, t.co, chat);
  }
  const std::string t = tangCua(loai, nha);
  std::vector<TVModel> kho = tang(loai, nha);
  if (kho.empty()) return {};
  size_t i = keTiep(kho, conTro(*docRotateJSON(), t));
  for (size_t n = 0; n < kho.size(); ++n, i = (i + 1) % kho.size()) {
    if (boQua.count(MaNgan(kho[i].tv.Ma))) continue;
    ghiChon(kho[i], t, kho[i].model);
    return {kho[i].tv.Nhan, MaNgan(kho[i].tv.Ma) + "/" + kho[i].model};
  }
  return {};
}

int LuotKho::SoThanhVienLoaiModel(const std::string& loai, const std::string& nha, const std::string& model,
                                  const TapSong* song) {
  if (LaTangPL(nha)) {
    TachPL t = tachPL(nha);
    return soThanhVienPL(*kho(), t.id, model, song, t.co);
  }
  std::vector<ThanhVien> tvs;
  for (const auto& m : tang(loai, nha)) tvs.push_back(m.tv);
  return static_cast<int>(khoLocTheoModel(tvs, model, song).size());
}

std::string LuotKho::EmailTheoTienTo(const std::string& prefix) {
  // The members alone: no model, so no look at the rotation state.
  const std::string dau = dauKho();
  std::lock_guard l(mu_);
  theoKhoLocked(dau);
  return cpa::EmailTheoTienTo(kho_, prefix);
}

}  // namespace juv::cpa
