#include "pkg/cpa/playlist.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "internal/logx/log.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/xoay.h"
#include "pkg/cpa/zidori_models.h"

namespace juv::cpa {

namespace {

// Every load and edit of playlists.json, its write included.
std::mutex& muPL() {
  static std::mutex mu;
  return mu;
}

// The load a call keeps while a PLMotLan lives on its thread.
struct MotLanPL {
  int sau = 0;
  std::optional<NapPL> nap;
};
MotLanPL& motLan() {
  thread_local MotLanPL m;
  return m;
}
const NapPL* napDaCo() {
  const MotLanPL& m = motLan();
  return m.sau > 0 && m.nap ? &*m.nap : nullptr;
}
// An edit on this thread: the call's load is read again at its next look.
void quenMotLan() { motLan().nap.reset(); }

struct Hong {};  // a value of the wrong type

const nlohmann::json* truong(const nlohmann::json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}
std::string chuoi(const nlohmann::json& j, const char* k) {
  const nlohmann::json* v = truong(j, k);
  if (!v) return "";
  if (!v->is_string()) throw Hong{};
  return v->get<std::string>();
}
int so(const nlohmann::json& j, const char* k) {
  const nlohmann::json* v = truong(j, k);
  if (!v) return 0;
  if (!v->is_number_integer()) throw Hong{};
  return v->get<int>();
}
bool coKhong(const nlohmann::json& j, const char* k) {
  const nlohmann::json* v = truong(j, k);
  if (!v) return false;
  if (!v->is_boolean()) throw Hong{};
  return v->get<bool>();
}
std::optional<bool> coTuyChon(const nlohmann::json& j, const char* k) {
  if (!truong(j, k)) return std::nullopt;
  return coKhong(j, k);
}
std::vector<std::string> dsChuoi(const nlohmann::json& j, const char* k) {
  std::vector<std::string> out;
  const nlohmann::json* v = truong(j, k);
  if (!v) return out;
  if (!v->is_array()) throw Hong{};
  for (const auto& e : *v) {
    if (!e.is_string()) throw Hong{};
    out.push_back(e.get<std::string>());
  }
  return out;
}

Playlist docPlaylist(const nlohmann::json& j) {
  if (!j.is_object()) throw Hong{};
  Playlist p;
  p.ID = chuoi(j, "id");
  p.Ten = chuoi(j, "ten");
  p.CheDo = chuoi(j, "che_do");
  p.Vong = coKhong(j, "vong");
  p.NghiS = so(j, "nghi_s");
  if (const nlohmann::json* m = truong(j, "muc")) {
    if (!m->is_array()) throw Hong{};
    for (const auto& e : *m) {
      if (!e.is_object()) throw Hong{};
      p.Muc.push_back({chuoi(e, "ma"), coKhong(e, "tam_dung")});
    }
  }
  p.TranCtx = so(j, "tran_ctx");
  p.TuDong = coKhong(j, "tu_dong");
  p.DaBo = dsChuoi(j, "da_bo");
  p.Preset = chuoi(j, "preset");
  p.Web = dsChuoi(j, "web");
  p.ChoLui = coTuyChon(j, "cho_lui");
  return p;
}

nlohmann::ordered_json maPlaylist(const Playlist& p) {
  nlohmann::ordered_json j;
  j["id"] = p.ID;
  j["ten"] = p.Ten;
  j["che_do"] = p.CheDo;
  j["vong"] = p.Vong;
  j["nghi_s"] = p.NghiS;
  j["muc"] = nlohmann::ordered_json::array();
  for (const auto& m : p.Muc) j["muc"].push_back(nlohmann::ordered_json{{"ma", m.Ma}, {"tam_dung", m.TamDung}});
  if (p.TranCtx != 0) j["tran_ctx"] = p.TranCtx;
  if (p.TuDong) j["tu_dong"] = true;
  if (!p.DaBo.empty()) j["da_bo"] = p.DaBo;
  if (!p.Preset.empty()) j["preset"] = p.Preset;
  if (!p.Web.empty()) j["web"] = p.Web;
  if (p.ChoLui) j["cho_lui"] = *p.ChoLui;
  return j;
}

Status ghiPLTep(const PlaylistFile& f) {
  std::error_code ec;
  if (std::filesystem::create_directories(stateDir(), ec)) ::chmod(stateDir().c_str(), 0755);
  PlaylistFile c = f;
  c.V = 1;
  c.Rev = f.Rev + 1;
  return fsx::GhiChac(playlistPath(), maHoaPLTep(c), 0644);
}

// The local time as YYYYMMDD-HHMMSS.
std::string nhanGio() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

void datBakTepHong() {
  const std::string p = playlistPath();
  const std::string bak = p + ".bak-" + nhanGio();
  std::error_code ec;
  std::filesystem::rename(p, bak, ec);
  if (ec) {
    logx::Printf("[playlist] playlists.json hỏng nhưng không đổi tên được ({}) — giữ nguyên, KHÔNG ghi đè",
                 ec.message());
    return;
  }
  logx::Printf("[playlist] playlists.json hỏng — đã giữ bản gốc ở {} và dựng lại playlist «Mặc định»", bak);
}

Playlist* tim(PlaylistFile& f, const std::string& id) {
  for (auto& p : f.Playlists)
    if (p.ID == id) return &p;
  return nullptr;
}

bool damBaoPreset(PlaylistFile& f) {
  bool doi = false;
  for (auto& p : presetMacDinh())
    if (!tim(f, p.ID)) {
      f.Playlists.push_back(p);
      doi = true;
    }
  return doi;
}

bool dongBoMacDinhMuon(PlaylistFile& f, const std::vector<ThanhVien>& tvs) {
  if (!f.MacDinh || *f.MacDinh || tvs.empty()) return false;
  f.MacDinh = true;
  if (!tim(f, "pl-macdinh")) f.Playlists.insert(f.Playlists.begin(), playlistMacDinh(tvs));
  if (f.HoatDong.empty()) f.HoatDong = "pl-macdinh";
  return true;
}

bool laThanhVien(const Playlist& p, const std::string& ma) {
  for (const auto& m : p.Muc)
    if (m.Ma == ma) return true;
  return false;
}
bool chua(const std::vector<std::string>& ds, const std::string& s) {
  for (const auto& x : ds)
    if (x == s) return true;
  return false;
}

bool catTiaPreset(Playlist& p, const std::vector<ThanhVien>& tvs, LocPreset& loc) {
  std::vector<MucPL> giu;
  for (const auto& m : p.Muc)
    for (const auto& tv : tvs)
      if (tv.Ma == m.Ma) {
        if (loc.khop(p.Preset, tv)) giu.push_back(m);
        break;
      }
  if (giu.size() == p.Muc.size()) return false;
  p.Muc = std::move(giu);
  return true;
}

bool dongBoTuDong(PlaylistFile& f, const std::vector<ThanhVien>& tvs) {
  bool doi = false;
  LocPreset loc;
  for (auto& p : f.Playlists) {
    if (!p.Preset.empty()) {
      if ((p.Preset == "zidori" || p.Preset == "doc-hinh") && catTiaPreset(p, tvs, loc)) doi = true;
      for (const auto& tv : tvs)
        if (!laThanhVien(p, tv.Ma) && loc.khop(p.Preset, tv)) {
          p.Muc.push_back({tv.Ma, false});
          doi = true;
        }
    } else if (p.TuDong) {
      for (const auto& tv : tvs)
        if (!laThanhVien(p, tv.Ma) && !chua(p.DaBo, tv.Ma)) {
          p.Muc.push_back({tv.Ma, false});
          doi = true;
        }
    }
  }
  return doi;
}

std::string newPLID() {
  unsigned char b[3] = {0, 0, 0};
  if (RAND_bytes(b, sizeof b) != 1) {
    // The system's random source never fails on Linux; keep ids distinct anyway.
    auto t = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    b[0] = t & 0xff, b[1] = (t >> 8) & 0xff, b[2] = (t >> 16) & 0xff;
  }
  static const char* hex = "0123456789abcdef";
  std::string out = "pl-";
  for (unsigned char c : b) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

void chenTruocPreset(PlaylistFile& f, const Playlist& p) {
  size_t i = f.Playlists.size();
  while (i > 0 && !f.Playlists[i - 1].Preset.empty()) --i;
  f.Playlists.insert(f.Playlists.begin() + static_cast<long>(i), p);
}

NapPL napPLLocked(const std::vector<ThanhVien>& tvs) {
  auto [f, kq] = docPLTep();
  if (kq == 3) {
    logx::Printf("[playlist] không đọc được playlists.json — bỏ qua, không ghi đè");
    return {};
  }
  if (kq == 2) {
    datBakTepHong();
    struct stat st {};
    if (::stat(playlistPath().c_str(), &st) == 0) return {};
    kq = 0;
  }
  if (kq == 0) {
    if (tvs.empty()) {
      NapPL out;
      out.playlists = presetMacDinh();
      return out;
    }
    PlaylistFile m;
    m.HoatDong = "pl-macdinh";
    m.Playlists.push_back(playlistMacDinh(tvs));
    damBaoPreset(m);
    dongBoTuDong(m, tvs);
    if (ghiPLTep(m).ok()) ++m.Rev;
    return {m.HoatDong, m.Playlists, m.Rev};
  }
  bool doi = dongBoMacDinhMuon(f, tvs);
  doi = damBaoPreset(f) || doi;
  doi = dongBoTuDong(f, tvs) || doi;
  if (doi && ghiPLTep(f).ok()) ++f.Rev;
  return {f.HoatDong, f.Playlists, f.Rev};
}

Error khongCo(const std::string& id) { return Err("không có playlist " + id); }
bool laPresetOpencode(const Playlist& p) { return p.Preset == "opencode"; }

}  // namespace

std::string playlistPath() { return fsx::Join({stateDir(), "playlists.json"}); }

void chuan(Playlist& p) {
  if (p.CheDo != "rotate") p.CheDo = "sticky";
  if (p.CheDo == "rotate") p.Vong = true;
  if (p.NghiS <= 0) p.NghiS = 900;
}

std::vector<Playlist> presetMacDinh() {
  struct Dong {
    const char* id;
    const char* ten;
    const char* preset;
    const char* cheDo;
  };
  static const Dong rows[] = {
      {"pl-preset-web", "AI Chat trên web", "web", "sticky"},
      {"pl-preset-chatgpt", "ChatGPT (tài khoản)", "acc:openai", "sticky"},
      {"pl-preset-antigravity", "Antigravity (tài khoản)", "acc:antigravity", "sticky"},
      {"pl-preset-apikey", "API key (mọi khoá)", "key", "sticky"},
      {"pl-preset-juvmem", "Zidori", "zidori", "rotate"},
      {"pl-preset-doc-hinh", "Đọc hình", "doc-hinh", "rotate"},
      {"pl-preset-opencode", "OpenCode (máy này)", "opencode", "sticky"},
  };
  std::vector<Playlist> out;
  for (const auto& r : rows) {
    Playlist p;
    p.ID = r.id;
    p.Ten = r.ten;
    p.Preset = r.preset;
    p.CheDo = r.cheDo;
    if (p.Preset == "web") p.Web = {"qox:chatgpt", "qox-meta", "qox-gemini"};
    chuan(p);
    out.push_back(std::move(p));
  }
  return out;
}

Playlist playlistMacDinh(const std::vector<ThanhVien>& tvs) {
  Playlist p;
  p.ID = "pl-macdinh";
  p.Ten = "Mặc định";
  p.CheDo = loadBrainMode();
  p.Vong = true;
  p.NghiS = 900;
  p.TuDong = true;
  for (const auto& tv : tvs) p.Muc.push_back({tv.Ma, false});
  chuan(p);
  return p;
}

struct LocPreset::Nho {
  std::optional<RotateState> r;
  std::optional<ZidoriModels> mem, img;
};
LocPreset::LocPreset() : n_(std::make_unique<Nho>()) {}
LocPreset::~LocPreset() = default;

bool LocPreset::khop(const std::string& preset, const ThanhVien& tv) {
  if (preset == "key") return tv.Loai == "key";
  if (preset == "acc:openai") return tv.Loai == "acc" && tv.Owner == "openai";
  if (preset == "acc:antigravity") return tv.Loai == "acc" && tv.Owner == "antigravity";
  // The host's own jobs take the sources their model registries give a model;
  // "web", "opencode" and others never hold sources.
  if (preset != "zidori" && preset != "doc-hinh") return false;
  if (!n_->r) n_->r = loadRotate();
  if (preset == "zidori") {
    if (!n_->mem) n_->mem = DanhSachZidori();
    return modelZidoriCuaTV(*n_->mem, *n_->r, tv).has_value();
  }
  if (!n_->img) n_->img = DanhSachDocHinh();
  return modelDocHinhCuaTV(*n_->img, *n_->r, tv).has_value();
}

bool khopPreset(const std::string& preset, const ThanhVien& tv) { return LocPreset().khop(preset, tv); }

std::pair<PlaylistFile, int> docPLTep() {
  const std::string path = playlistPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {PlaylistFile{}, errno == ENOENT ? 0 : 3};
  if (S_ISDIR(st.st_mode)) return {PlaylistFile{}, 3};
  auto raw = fsx::DocFile(path);
  if (!raw.ok()) return {PlaylistFile{}, 3};
  std::string_view s = *raw;
  if (s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  auto j = nlohmann::json::parse(s, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {PlaylistFile{}, 2};
  PlaylistFile f;
  try {
    (void)so(j, "v");
    f.Rev = so(j, "rev");
    f.HoatDong = chuoi(j, "hoat_dong");
    if (const nlohmann::json* ps = truong(j, "playlists")) {
      if (!ps->is_array()) throw Hong{};
      for (const auto& e : *ps) f.Playlists.push_back(docPlaylist(e));
    }
    f.MacDinh = coTuyChon(j, "mac_dinh_da_tao");
  } catch (const Hong&) {
    return {PlaylistFile{}, 2};
  } catch (const nlohmann::json::exception&) {
    return {PlaylistFile{}, 2};
  }
  f.V = 1;
  for (auto& p : f.Playlists) chuan(p);
  return {f, 1};
}

std::string maHoaPLTep(const PlaylistFile& f) {
  nlohmann::ordered_json j;
  j["v"] = 1;
  j["rev"] = f.Rev;
  j["hoat_dong"] = f.HoatDong;
  j["playlists"] = nlohmann::ordered_json::array();
  for (const auto& p : f.Playlists) j["playlists"].push_back(maPlaylist(p));
  if (f.MacDinh) j["mac_dinh_da_tao"] = *f.MacDinh;
  return j.dump(2);
}

PLMotLan::PLMotLan() { ++motLan().sau; }
PLMotLan::~PLMotLan() {
  if (--motLan().sau == 0) quenMotLan();
}

NapPL NapPlaylists() {
  if (const NapPL* n = napDaCo()) return *n;
  return NapPlaylists(khoThanhVien());
}

NapPL NapPlaylists(const std::vector<ThanhVien>& tvs) {
  if (const NapPL* n = napDaCo()) return *n;
  std::lock_guard l(muPL());
  NapPL n = napPLLocked(tvs);
  if (motLan().sau > 0) motLan().nap = n;
  return n;
}

std::optional<Playlist> timPL(const std::string& id) {
  if (const NapPL* n = napDaCo()) {
    for (const auto& p : n->playlists)
      if (p.ID == id) return p;
    return std::nullopt;
  }
  return timPL(id, khoThanhVien());
}

std::optional<Playlist> timPL(const std::string& id, const std::vector<ThanhVien>& tvs) {
  NapPL n = NapPlaylists(tvs);
  for (auto& p : n.playlists)
    if (p.ID == id) return p;
  return std::nullopt;
}

bool CoPlaylist(const std::string& id) { return timPL(id).has_value(); }

std::string PlaylistHoatDong() {
  NapPL n = NapPlaylists();
  for (const auto& p : n.playlists)
    if (p.ID == n.hoatDong) return n.hoatDong;
  return "";
}

Result<PlaylistFile> suaPL(int rev, const std::function<Status(PlaylistFile&)>& fn) {
  quenMotLan();
  std::lock_guard l(muPL());
  const std::vector<ThanhVien> tvs = khoThanhVien();
  (void)napPLLocked(tvs);
  auto [f, kq] = docPLTep();
  if (kq == 2 || kq == 3) return Err("playlists.json chưa dùng được — thử lại sau");
  if (kq == 0) {
    f = PlaylistFile{};
    damBaoPreset(f);
    f.MacDinh = false;
  }
  if (rev >= 0 && rev != f.Rev) return Err(ErrRevLech, kErrRevLech);
  if (auto st = fn(f); !st.ok()) return st.error();
  if (auto st = ghiPLTep(f); !st.ok()) return st.error();
  ++f.Rev;
  return f;
}

Result<Playlist> TaoPlaylist(const std::string& tenIn, int rev) {
  const std::string ten = TrimSpace(tenIn);
  if (ten.empty()) return Err("thiếu tên playlist");
  Playlist p;
  p.ID = newPLID();
  p.Ten = ten;
  p.CheDo = "sticky";
  p.NghiS = 900;
  chuan(p);
  auto r = suaPL(rev, [&](PlaylistFile& f) {
    chenTruocPreset(f, p);
    if (f.HoatDong.empty()) f.HoatDong = p.ID;
    return Status::Ok();
  });
  if (!r.ok()) return r.error();
  return p;
}

Status SuaPlaylist(const std::string& id, const SuaPL& s, int rev) {
  auto r = suaPL(rev, [&](PlaylistFile& f) -> Status {
    Playlist* p = tim(f, id);
    if (!p) return khongCo(id);
    if (laPresetOpencode(*p)) return Err(ErrOpencodeKhoa, kErrOpencodeKhoa);
    if (!p->Preset.empty() && (s.CoMuc || s.Ten || s.TuDong))
      return Err(
          "preset tự theo kho nên không sửa được danh sách nguồn / tên; muốn tuỳ biến, nhân bản thành playlist "
          "riêng (playlist_nhan_ban)");
    if (s.Ten)
      if (std::string t = TrimSpace(*s.Ten); !t.empty()) p->Ten = t;
    if (s.ChoLui) p->ChoLui = *s.ChoLui;
    if (s.CheDo) p->CheDo = *s.CheDo;
    if (s.Vong) p->Vong = *s.Vong;
    if (s.NghiS) p->NghiS = *s.NghiS <= 0 ? 900 : *s.NghiS;
    if (s.TranCtx) p->TranCtx = *s.TranCtx;
    if (s.TuDong) p->TuDong = *s.TuDong;
    if (s.CoMuc) {
      std::set<std::string> n;
      for (const auto& m : s.Muc) n.insert(m.Ma);
      for (const auto& m : p->Muc)
        if (!n.count(m.Ma) && !chua(p->DaBo, m.Ma)) p->DaBo.push_back(m.Ma);
      std::vector<std::string> daBo;
      for (const auto& d : p->DaBo)
        if (!n.count(d)) daBo.push_back(d);
      p->DaBo = std::move(daBo);
      std::vector<MucPL> muc;
      std::set<std::string> thay;
      for (const auto& m : s.Muc)
        if (!m.Ma.empty() && thay.insert(m.Ma).second) muc.push_back(m);
      p->Muc = std::move(muc);
    }
    chuan(*p);
    return Status::Ok();
  });
  return r.ok() ? Status::Ok() : Status(r.error());
}

Status XoaPlaylist(const std::string& id, int rev) {
  auto r = suaPL(rev, [&](PlaylistFile& f) -> Status {
    if (Playlist* p = tim(f, id)) {
      if (laPresetOpencode(*p)) return Err(ErrOpencodeKhoa, kErrOpencodeKhoa);
      if (!p->Preset.empty()) return Err("playlist có sẵn, không xoá được");
    }
    const size_t truoc = f.Playlists.size();
    std::erase_if(f.Playlists, [&](const Playlist& p) { return p.ID == id; });
    if (f.Playlists.size() == truoc) return khongCo(id);
    if (f.HoatDong == id) f.HoatDong = f.Playlists.empty() ? "" : f.Playlists.front().ID;
    return Status::Ok();
  });
  if (!r.ok()) return r.error();
  xoaTrangThaiPL(id);
  return Status::Ok();
}

Status ChonPlaylist(const std::string& id, int rev) {
  auto r = suaPL(rev, [&](PlaylistFile& f) -> Status {
    if (!tim(f, id)) return khongCo(id);
    f.HoatDong = id;
    return Status::Ok();
  });
  return r.ok() ? Status::Ok() : Status(r.error());
}

Status ThayNguonPlaylist(const std::string& id, const std::string& cu, const std::string& moi, int rev) {
  auto r = suaPL(rev, [&](PlaylistFile& f) -> Status {
    Playlist* p = tim(f, id);
    if (!p) return khongCo(id);
    if (laPresetOpencode(*p)) return Err(ErrOpencodeKhoa, kErrOpencodeKhoa);
    if (!p->Preset.empty())
      return Err(
          "playlist có sẵn tự theo kho, không thay nguồn thủ công được; nhân bản thành playlist riêng để tuỳ biến");
    if (laThanhVien(*p, moi)) return Err("nguồn mới đã có trong playlist");
    for (auto& m : p->Muc)
      if (m.Ma == cu) {
        m.Ma = moi;
        return Status::Ok();
      }
    return Err("không thấy nguồn cũ trong playlist");
  });
  return r.ok() ? Status::Ok() : Status(r.error());
}

Result<Playlist> NhanBanPlaylist(const std::string& id, const std::string& tenIn, int rev) {
  Playlist ban;
  auto r = suaPL(rev, [&](PlaylistFile& f) -> Status {
    Playlist* p = tim(f, id);
    if (!p) return khongCo(id);
    if (laPresetOpencode(*p)) return Err(ErrOpencodeKhoa, kErrOpencodeKhoa);
    if (p->Preset == "web") return Err("preset web không có danh sách nguồn của kho để nhân bản");
    std::string ten = TrimSpace(tenIn);
    if (ten.empty()) ten = TrimSpace(p->Ten + " (bản của tôi)");
    ban = Playlist{};
    ban.ID = newPLID();
    ban.Ten = ten;
    ban.CheDo = p->CheDo;
    ban.Vong = p->Vong;
    ban.NghiS = p->NghiS;
    ban.TranCtx = p->TranCtx;
    ban.Muc = p->Muc;
    chuan(ban);
    chenTruocPreset(f, ban);
    if (f.HoatDong.empty()) f.HoatDong = ban.ID;
    return Status::Ok();
  });
  if (!r.ok()) return r.error();
  return ban;
}

void BoKhoiMoiPlaylist(const std::string& ma) {
  if (ma.empty()) return;
  quenMotLan();
  std::lock_guard l(muPL());
  auto [f, kq] = docPLTep();
  if (kq != 1) return;
  bool bo = false;
  for (auto& p : f.Playlists) {
    std::erase(p.DaBo, ma);
    const size_t truoc = p.Muc.size();
    std::erase_if(p.Muc, [&](const MucPL& m) { return m.Ma == ma; });
    if (p.Muc.size() != truoc) bo = true;
  }
  if (bo) (void)ghiPLTep(f);
}

std::optional<std::vector<std::string>> WebCuaPL(const std::string& id) {
  auto p = timPL(id);
  if (!p || p->Preset != "web" || p->Web.empty()) return std::nullopt;
  return p->Web;
}

bool TonTaiTangPL(const std::string& nha) {
  if (!LaTangPL(nha)) return false;
  auto p = timPL(tachPL(nha).id);
  return p && p->Preset != "web" && p->Preset != "opencode";
}

}  // namespace juv::cpa
