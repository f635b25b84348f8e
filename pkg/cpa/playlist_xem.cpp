// Read-only views of playlists: the short status of one, the full view of
// all for the web UI, and where a playlist's calls would go.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "pkg/cpa/caps.h"
#include "pkg/cpa/playlist.h"

namespace juv::cpa {

namespace {

int64_t giayUnix(PLClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

std::vector<ThanhVien> tvXem(const std::vector<NguonModel>& kho) {
  std::vector<ThanhVien> out;
  for (const auto& m : kho) out.push_back(m.tv);
  return out;
}

}  // namespace

std::optional<TrangThaiPLInfo> TrangThaiPL(const std::string& id, const std::vector<ThanhVien>& kho) {
  auto p = timPL(id, kho);
  if (!p) return std::nullopt;
  const auto now = PLClock::now();
  TrangThaiPLInfo out;
  out.Ten = p->Ten;
  for (const auto& tv : nguonPL(*p, kho, false, now)) {
    ++out.SoDungDuoc;
    if (auto den = dangNghi(id, tv.Ma, now)) {
      ++out.SoNghi;
      if (!out.NghiSom || *den < *out.NghiSom) out.NghiSom = *den;
    }
  }
  if (out.NghiSom)
    out.NghiSomS = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(*out.NghiSom - now).count()) + 1;
  return out;
}

nlohmann::ordered_json PlaylistChoGiaoDien(const std::vector<NguonModel>& kho) {
  const std::vector<ThanhVien> tvs = tvXem(kho);
  NapPL n = NapPlaylists(tvs);
  std::map<std::string, const NguonModel*> theoMa;
  for (const auto& m : kho) theoMa.emplace(m.tv.Ma, &m);
  const auto now = PLClock::now();
  nlohmann::ordered_json ds = nlohmann::ordered_json::array();
  for (const auto& p : n.playlists) {
    const std::string dang = dangCuaPL(p.ID);
    const auto nhay = nhayCuaPL(p.ID);
    std::string dungMa = dang;
    if (dungMa.empty())
      for (const auto& tv : nguonPL(p, tvs, true, now))
        if (!modelPL(p, *theoMa.at(tv.Ma)).empty()) {
          dungMa = tv.Ma;
          break;
        }
    nlohmann::ordered_json muc = nlohmann::ordered_json::array();
    for (const auto& m : p.Muc) {
      nlohmann::ordered_json row{{"ma", m.Ma}, {"tam_dung", m.TamDung}};
      if (auto it = theoMa.find(m.Ma); it != theoMa.end()) {
        const NguonModel& nm = *it->second;
        row["nhan"] = nm.tv.Nhan;
        row["loai"] = nm.tv.Loai;
        row["owner"] = nm.tv.Owner;
        row["hieu_luc"] = modelPL(p, nm);
        row["dang_dung"] = !m.TamDung && m.Ma == dungMa;
      } else {
        row["da_go"] = true;
      }
      if (auto den = dangNghi(p.ID, m.Ma, now)) row["nghi_den"] = giayUnix(*den);
      muc.push_back(std::move(row));
    }
    nlohmann::ordered_json chuaCo = nlohmann::ordered_json::array();
    for (const auto& nm : kho) {
      bool co = std::any_of(p.Muc.begin(), p.Muc.end(), [&](const MucPL& m) { return m.Ma == nm.tv.Ma; });
      if (!co)
        chuaCo.push_back(nlohmann::ordered_json{
            {"ma", nm.tv.Ma}, {"nhan", nm.tv.Nhan}, {"loai", nm.tv.Loai}, {"hieu_luc", nm.model}});
    }
    nlohmann::ordered_json j{{"id", p.ID},
                             {"ten", p.Ten},
                             {"che_do", p.CheDo},
                             {"vong", p.Vong},
                             {"nghi_s", p.NghiS},
                             {"tran_ctx", p.TranCtx},
                             {"muc", std::move(muc)},
                             {"chua_co", std::move(chuaCo)},
                             {"caps", capsPLJSON(capsCuaPL(p, kho))},
                             {"tu_dong", p.TuDong},
                             {"preset", p.Preset},
                             {"web", p.Web.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(p.Web)}};
    if (nhay) j["nhay_gan_nhat"] = {{"ma", nhay->Ma}, {"nhan", nhay->Nhan}, {"luc", giayUnix(nhay->Luc)}};
    ds.push_back(std::move(j));
  }
  return {{"hoat_dong", n.hoatDong}, {"playlists", std::move(ds)}, {"rev", n.rev}};
}

std::optional<std::vector<std::string>> NguonChupPL(const std::string& id, const std::vector<ThanhVien>& kho) {
  if (id == "pl-preset-opencode") return std::vector<std::string>{"opencode"};
  auto p = timPL(id, kho);
  if (p && p->Preset == "web" && !p->Web.empty()) {
    std::vector<std::string> out;
    for (const auto& e : p->Web) out.push_back("web:" + e);
    std::sort(out.begin(), out.end());
    return out;
  }
  if (!p) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& tv : nguonPL(*p, kho, false, PLClock::now()))
    out.push_back(tv.Loai == "key" ? tv.key.Provider + "|" + tv.key.Model + "|" + tv.key.BaseURL : tv.Owner + "||");
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace juv::cpa
