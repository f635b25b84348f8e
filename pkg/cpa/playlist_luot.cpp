// Playlist engine specs, rests, cursors and the turns that pick a member.
// The in-memory tables live under one short lock that is never held while
// files are read or the store is listed.
#include <algorithm>
#include <map>
#include <mutex>

#include "pkg/cpa/caps.h"
#include "pkg/cpa/playlist.h"
#include "pkg/cpa/xoay.h"
#include "pkg/cpa/zidori_models.h"

namespace juv::cpa {

namespace {

constexpr size_t kLuotChatToiDa = 500;

struct LuotChatMuc {
  std::string ConTro;
  std::string NguonLuot;
  std::optional<LanLui> Lui;
  PLClock::time_point Luc{};
};

struct BoNhoPL {
  std::mutex mu;
  std::map<std::string, PLClock::time_point> nghi;
  std::map<std::string, LanNhay> nhay;
  std::map<std::string, std::string> dang;
  std::map<std::string, LuotChatMuc> luotChat;
};

BoNhoPL& mem() {
  static BoNhoPL m;
  return m;
}

std::string khoaLuot(const std::string& id, const std::string& chat) { return id + std::string(1, '\0') + chat; }

// The caller holds the lock.
void xenLuotChat(BoNhoPL& m) {
  while (m.luotChat.size() > kLuotChatToiDa) {
    auto cu = m.luotChat.begin();
    for (auto it = m.luotChat.begin(); it != m.luotChat.end(); ++it)
      if (it->second.Luc < cu->second.Luc) cu = it;
    m.luotChat.erase(cu);
  }
}

bool batDau(const std::string& s, const std::string& p) { return s.compare(0, p.size(), p) == 0; }

std::vector<NguonModel> chonLai(const std::vector<NguonModel>& kho, const std::vector<ThanhVien>& tvs) {
  std::vector<NguonModel> out;
  for (const auto& tv : tvs)
    for (const auto& m : kho)
      if (m.tv.Ma == tv.Ma) {
        out.push_back(m);
        break;
      }
  return out;
}

std::vector<ThanhVien> chiTV(const std::vector<NguonModel>& kho) {
  std::vector<ThanhVien> out;
  out.reserve(kho.size());
  for (const auto& m : kho) out.push_back(m.tv);
  return out;
}

// Active members (optionally without resting ones), then the kind filter.
std::vector<NguonModel> ungVien(const Playlist& p, const std::vector<NguonModel>& kho, bool boNghi,
                                PLClock::time_point now, const CoPL& co) {
  return chonLai(kho, locCo(nguonPL(p, chiTV(kho), boNghi, now), co));
}

const NguonModel* chonPLTu(const Playlist& p, const std::vector<NguonModel>& uv, const std::set<std::string>* boQua,
                           const std::string& conTro) {
  if (uv.empty()) return nullptr;
  const bool xoay = p.CheDo == "rotate";
  size_t dau = 0;
  if (xoay && !conTro.empty())
    for (size_t i = 0; i < uv.size(); ++i)
      if (uv[i].tv.Ma == conTro) {
        dau = (i + 1) % uv.size();
        break;
      }
  for (size_t n = 0; n < uv.size(); ++n) {
    size_t i = xoay ? (dau + n) % uv.size() : n;
    const NguonModel& m = uv[i];
    if (boQua && boQua->count(MaNgan(m.tv.Ma))) continue;
    if (modelPL(p, m).empty()) continue;
    return &m;
  }
  return nullptr;
}

std::pair<std::string, std::string> conTroLuot(const std::string& id, const LuotHoi& luot) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  if (!luot.Chat.empty()) {
    auto it = m.luotChat.find(khoaLuot(id, luot.Chat));
    if (it == m.luotChat.end()) return {"", ""};
    return {it->second.ConTro, it->second.NguonLuot};
  }
  auto it = m.dang.find(id);
  return {it == m.dang.end() ? "" : it->second, ""};
}

void ghiChonLuot(const std::string& id, const LuotHoi& luot, const NguonModel& chon, const std::string& nhanRoi,
                 bool doiNguon) {
  const auto now = PLClock::now();
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  m.dang[id] = chon.tv.Ma;
  if (luot.Chat.empty()) return;
  LuotChatMuc& e = m.luotChat[khoaLuot(id, luot.Chat)];
  e.ConTro = chon.tv.Ma;
  e.NguonLuot = chon.tv.Ma;
  e.Luc = now;
  if (!luot.TiepLuot)
    e.Lui.reset();
  else if (doiNguon && !nhanRoi.empty())
    e.Lui = LanLui{nhanRoi, chon.tv.Nhan, "nguồn đang nghỉ", now};
  xenLuotChat(m);
}

NguonLuot ketQua(const Playlist& p, const NguonModel& m) { return {m.tv.Nhan, MaNgan(m.tv.Ma) + "/" + modelPL(p, m)}; }

}  // namespace

bool LaTangPL(const std::string& s) { return batDau(s, "pl:"); }

TachPL tachPL(const std::string& spec) {
  TachPL out;
  std::string s = LaTangPL(spec) ? spec.substr(3) : spec;
  auto cat = [&](const char* duoi) {
    const size_t n = std::char_traits<char>::length(duoi);
    if (s.size() >= n && s.compare(s.size() - n, n, duoi) == 0) {
      s.resize(s.size() - n);
      return true;
    }
    return false;
  };
  for (;;) {
    if (cat("#anh"))
      out.co.anh = true;
    else if (cat("#acc"))
      out.co.loai = "acc";
    else if (cat("#key"))
      out.co.loai = "key";
    else
      break;
  }
  out.id = s;
  return out;
}

std::string IDPL(const std::string& s) { return LaTangPL(s) ? tachPL(s).id : ""; }
std::string TenTangPL(const std::string& id) { return "pl:" + id; }
std::string TenTangPLLoai(const std::string& id, const std::string& loai) {
  if (loai == "acc") return "pl:" + id + "#acc";
  if (loai == "key") return "pl:" + id + "#key";
  return "pl:" + id;
}
std::string ThemCoAnh(const std::string& spec) { return spec.find("#anh") != std::string::npos ? spec : spec + "#anh"; }

std::vector<ThanhVien> nguonPL(const Playlist& p, const std::vector<ThanhVien>& kho, bool boNghi,
                               PLClock::time_point now) {
  std::map<std::string, const ThanhVien*> theoMa;
  for (const auto& tv : kho) theoMa.emplace(tv.Ma, &tv);
  std::vector<ThanhVien> out;
  LocPreset loc;
  for (const auto& m : p.Muc) {
    auto it = theoMa.find(m.Ma);
    if (it == theoMa.end() || m.TamDung) continue;
    if ((p.Preset == "zidori" || p.Preset == "doc-hinh") && !loc.khop(p.Preset, *it->second)) continue;
    if (boNghi && dangNghi(p.ID, m.Ma, now)) continue;
    out.push_back(*it->second);
  }
  return out;
}

std::vector<ThanhVien> locCo(const std::vector<ThanhVien>& kho, const CoPL& co) {
  std::vector<ThanhVien> out;
  std::optional<RotateState> r;
  for (const auto& tv : kho) {
    if (!co.loai.empty() && tv.Loai != co.loai) continue;
    // The image filter asks the capability table of the member's own model;
    // what a key merely declares does not count here.
    if (co.anh) {
      if (!r) r = loadRotate();
      const std::string model = modelCuaTV(*r, tv);
      if (model.empty() || !ThongSoModel(model).Anh) continue;
    }
    out.push_back(tv);
  }
  return out;
}

std::string khoaNghi(const std::string& plID, const std::string& ma) { return plID + "|" + ma; }

std::optional<PLClock::time_point> dangNghi(const std::string& plID, const std::string& ma, PLClock::time_point now) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  auto it = m.nghi.find(khoaNghi(plID, ma));
  if (it == m.nghi.end()) return std::nullopt;
  if (!(now < it->second)) {
    m.nghi.erase(it);
    return std::nullopt;
  }
  return it->second;
}

void DanhDauNghiPL(const std::string& plID, const std::string& tienTo, int giay) {
  DanhDauNghiPL(plID, tienTo, giay, khoThanhVien());
}

void DanhDauNghiPL(const std::string& plID, const std::string& tienTo, int giay, const std::vector<ThanhVien>& kho) {
  auto p = timPL(plID, kho);
  if (!p) return;
  const ThanhVien* tv = nullptr;
  for (const auto& t : kho)
    if (MaNgan(t.Ma) == tienTo) {
      tv = &t;
      break;
    }
  if (!tv) return;
  int dai = p->NghiS > 0 ? p->NghiS : 900;
  if (giay > 0 && giay < dai) dai = giay;
  const auto now = PLClock::now();
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  m.nghi[khoaNghi(plID, tv->Ma)] = now + std::chrono::seconds(dai);
  m.nhay[plID] = LanNhay{tv->Ma, tv->Nhan, now};
}

void XoaNghi(const std::string& plID, const std::string& ma) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  m.nghi.erase(khoaNghi(plID, ma));
}

std::optional<PLClock::time_point> nghiBatKy(const std::string& ma, PLClock::time_point now) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  std::optional<PLClock::time_point> out;
  const std::string duoi = "|" + ma;
  for (const auto& [k, t] : m.nghi)
    if (k.size() >= duoi.size() && k.compare(k.size() - duoi.size(), duoi.size(), duoi) == 0 && t > now &&
        (!out || t > *out))
      out = t;
  return out;
}

void xoaTrangThaiPL(const std::string& plID) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  const std::string nghi = plID + "|";
  const std::string luot = plID + std::string(1, '\0');
  std::erase_if(m.nghi, [&](const auto& e) { return batDau(e.first, nghi); });
  std::erase_if(m.luotChat, [&](const auto& e) { return batDau(e.first, luot); });
  m.dang.erase(plID);
  m.nhay.erase(plID);
}

std::set<std::string> TienToTamDungPL(const std::string& plID) {
  std::set<std::string> out;
  if (auto p = timPL(plID))
    for (const auto& m : p->Muc)
      if (m.TamDung) out.insert(MaNgan(m.Ma));
  return out;
}

std::optional<LanNhay> nhayCuaPL(const std::string& plID) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  auto it = m.nhay.find(plID);
  if (it == m.nhay.end()) return std::nullopt;
  return it->second;
}

std::string dangCuaPL(const std::string& plID) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  auto it = m.dang.find(plID);
  return it == m.dang.end() ? "" : it->second;
}

void GhiLui(const std::string& plID, const std::string& chat, const std::string& tu, const std::string& sang,
            const std::string& lyDo) {
  if (plID.empty() || chat.empty()) return;
  const auto now = PLClock::now();
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  LuotChatMuc& e = m.luotChat[khoaLuot(plID, chat)];
  e.Lui = LanLui{tu, sang, lyDo, now};
  e.Luc = now;
  xenLuotChat(m);
}

std::optional<LanLui> LayLui(const std::string& plID, const std::string& chat) {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  auto it = m.luotChat.find(khoaLuot(plID, chat));
  if (it == m.luotChat.end() || !it->second.Lui) return std::nullopt;
  return it->second.Lui;
}

size_t soLuotChat() {
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  return m.luotChat.size();
}

std::string modelPL(const Playlist& p, const NguonModel& m) {
  // The memory and image presets name their members' models through their registries.
  if (p.Preset == "zidori") return modelZidoriCuaTV(DanhSachZidori(), loadRotate(), m.tv).value_or("");
  if (p.Preset == "doc-hinh") return modelDocHinhCuaTV(DanhSachDocHinh(), loadRotate(), m.tv).value_or("");
  return m.model;
}

std::vector<NguonModel> khoCoModel(const std::vector<ThanhVien>& kho) {
  RotateState r = loadRotate();
  std::vector<NguonModel> out;
  out.reserve(kho.size());
  for (const auto& tv : kho) out.push_back({tv, modelCuaTV(r, tv)});
  return out;
}

NguonLuot chuanBiLuotPL(const std::vector<NguonModel>& kho, const std::string& id, const std::string& model,
                        const TapSong* song, const CoPL& co, const LuotHoi& luot) {
  auto p = timPL(id, chiTV(kho));
  if (!p) return {};
  const auto now = PLClock::now();
  const auto cn = conTroLuot(id, luot);
  const std::string conTro = cn.first, nguonLuot = cn.second;
  const bool tiep = !luot.Chat.empty() && luot.TiepLuot && !nguonLuot.empty() && p->CheDo == "rotate";
  std::string nhanRoi;
  if (tiep)
    for (const auto& m : kho)
      if (m.tv.Ma == nguonLuot) nhanRoi = m.tv.Nhan;
  std::optional<NguonModel> chon;
  bool doiNguon = false;
  auto thu = [&](bool boNghi) {
    std::vector<NguonModel> uv = ungVien(*p, kho, boNghi, now, co);
    uv = chonLai(uv, khoLocTheoModel(chiTV(uv), model, song));
    if (uv.empty()) return;
    if (tiep)
      for (const auto& m : uv)
        if (m.tv.Ma == nguonLuot && !modelPL(*p, m).empty()) {
          chon = m;
          doiNguon = false;
          return;
        }
    if (const NguonModel* c = chonPLTu(*p, uv, nullptr, conTro)) {
      chon = *c;
      doiNguon = tiep;
    }
  };
  thu(true);
  if (!chon && p->Vong) thu(false);
  if (!chon) return {};
  ghiChonLuot(id, luot, *chon, nhanRoi, doiNguon);
  return ketQua(*p, *chon);
}

NguonLuot nhayBoQuaPL(const std::vector<NguonModel>& kho, const std::string& id, const std::set<std::string>& boQua,
                      const CoPL& co, const std::string& chat) {
  auto p = timPL(id, chiTV(kho));
  if (!p || (p->ChoLui && !*p->ChoLui)) return {};
  const auto now = PLClock::now();
  const LuotHoi luot{chat, true};
  const std::string conTro = conTroLuot(id, luot).first;
  std::optional<NguonModel> chon;
  for (bool boNghi : {true, false}) {
    if (!boNghi && !p->Vong) break;
    std::vector<NguonModel> uv = ungVien(*p, kho, boNghi, now, co);
    if (const NguonModel* c = chonPLTu(*p, uv, &boQua, conTro)) {
      chon = *c;
      break;
    }
  }
  if (!chon) return {};
  ghiChonLuot(id, luot, *chon, "", false);
  return ketQua(*p, *chon);
}

int soThanhVienPL(const std::vector<NguonModel>& kho, const std::string& id, const std::string& model,
                  const TapSong* song, const CoPL& co) {
  auto p = timPL(id, chiTV(kho));
  if (!p) return 0;
  std::vector<ThanhVien> tvs = locCo(nguonPL(*p, chiTV(kho), !p->Vong, PLClock::now()), co);
  return static_cast<int>(khoLocTheoModel(tvs, model, song).size());
}

std::optional<std::string> LuotKePL(const std::vector<NguonModel>& kho, const std::string& id) {
  auto p = timPL(id, chiTV(kho));
  if (!p) return std::nullopt;
  const auto now = PLClock::now();
  const std::string conTro = dangCuaPL(id);
  for (bool boNghi : {true, false}) {
    if (!boNghi && !p->Vong) break;
    if (const NguonModel* c = chonPLTu(*p, ungVien(*p, kho, boNghi, now, {}), nullptr, conTro)) return c->tv.Ma;
  }
  return std::nullopt;
}

std::optional<NguonKe> NguonKePL(const std::vector<NguonModel>& kho, const std::string& id) {
  auto p = timPL(id, chiTV(kho));
  if (!p) return std::nullopt;
  std::vector<NguonModel> uv = ungVien(*p, kho, true, PLClock::now(), {});
  const std::string conTro = dangCuaPL(id);
  const NguonModel* chon = nullptr;
  for (const auto& m : uv)
    if (!conTro.empty() && m.tv.Ma == conTro) chon = &m;
  if (!chon)
    for (const auto& m : uv)
      if (!modelPL(*p, m).empty()) {
        chon = &m;
        break;
      }
  if (!chon) return std::nullopt;
  NhaLoai n = nhaCuaTV(chon->tv);
  return NguonKe{chon->tv.Nhan, modelPL(*p, *chon), n.nha, n.loai,
                 chon->tv.Loai == "key" ? niceKeyLabel(chon->tv.key) : ""};
}

void DatLuotKe(const std::vector<NguonModel>& kho, const std::string& id, const std::string& ma) {
  XoaNghi(id, ma);
  auto p = timPL(id, chiTV(kho));
  if (!p) return;
  std::vector<ThanhVien> uv = nguonPL(*p, chiTV(kho), true, PLClock::now());
  BoNhoPL& m = mem();
  std::lock_guard l(m.mu);
  size_t i = 0;
  while (i < uv.size() && uv[i].Ma != ma) ++i;
  if (i == uv.size()) return;
  const std::string truoc = i == 0 ? "" : uv[i - 1].Ma;
  if (truoc.empty())
    m.dang.erase(id);
  else
    m.dang[id] = truoc;
  const std::string dau = id + std::string(1, '\0');
  for (auto& [k, e] : m.luotChat)
    if (batDau(k, dau)) e.ConTro = truoc;
}

}  // namespace juv::cpa
