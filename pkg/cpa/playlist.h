// Playlists of sources: the owner's ordered lists of store sources that
// serve calls in turn. All of them live in playlists.json (no copy in
// memory beyond one call: every load reads it again, follows the store and
// writes back only what changed); edits carry the file's revision so two editors never
// overwrite each other. Rests, the cursor of each playlist and the chats'
// turn records live in memory only and end with the process.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/luot.h"
#include "pkg/cpa/nguon.h"

namespace juv::cpa {

struct MucPL {
  std::string Ma;
  bool TamDung = false;
};

struct Playlist {
  std::string ID;
  std::string Ten;
  std::string CheDo;
  bool Vong = false;
  int NghiS = 0;
  std::vector<MucPL> Muc;
  int TranCtx = 0;
  bool TuDong = false;
  std::vector<std::string> DaBo;
  std::string Preset;
  std::vector<std::string> Web;
  std::optional<bool> ChoLui;
};

struct PlaylistFile {
  int V = 1;
  int Rev = 0;
  std::string HoatDong;
  std::vector<Playlist> Playlists;
  std::optional<bool> MacDinh;
};

inline constexpr ErrorKind ErrRevLech{"playlist-rev-lech"};
inline constexpr ErrorKind ErrOpencodeKhoa{"playlist-opencode-khoa"};
inline constexpr const char* kErrRevLech = "playlist đã đổi ở nơi khác — tải lại rồi sửa tiếp";
inline constexpr const char* kErrOpencodeKhoa =
    "playlist «OpenCode (máy này)» khoá: không sửa, xoá, thêm nguồn hay nhân bản được (chỉ chọn cho chat Keppo ơi "
    "hoặc dùng cho tool llm)";

std::string playlistPath();
// Mode "sticky" unless exactly "rotate" (which turns vong on), a rest of 900 s
// when not positive.
void chuan(Playlist& p);
// The seven built-in playlists in their fixed order.
std::vector<Playlist> presetMacDinh();
// "Mặc định": every store source, automatic, in the key-use mode.
Playlist playlistMacDinh(const std::vector<ThanhVien>& tvs);
bool khopPreset(const std::string& preset, const ThanhVien& tv);
// The same test over many sources, reading the rotation state and the model
// lists once.
class LocPreset {
 public:
  LocPreset();
  ~LocPreset();
  bool khop(const std::string& preset, const ThanhVien& tv);

 private:
  struct Nho;
  std::unique_ptr<Nho> n_;
};
// One playlist file record as read: 1 read, 0 missing, 2 broken, 3 unreadable.
std::pair<PlaylistFile, int> docPLTep();
// The record as JSON, keys in file order.
std::string maHoaPLTep(const PlaylistFile& f);

struct NapPL {
  std::string hoatDong;
  std::vector<Playlist> playlists;
  int rev = 0;
};
// One call's look at the playlists: while one lives on this thread, the
// first load (with its sync to the store, and its write when that changed
// something) serves every later load and look-up of the call, so a call
// reads playlists.json once. An edit drops the kept load; nested ones share
// the outermost.
class PLMotLan {
 public:
  PLMotLan();
  ~PLMotLan();
  PLMotLan(const PLMotLan&) = delete;
  PLMotLan& operator=(const PLMotLan&) = delete;
};

// Loads (following the store, given or read afresh).
NapPL NapPlaylists();
NapPL NapPlaylists(const std::vector<ThanhVien>& tvs);
std::optional<Playlist> timPL(const std::string& id);
std::optional<Playlist> timPL(const std::string& id, const std::vector<ThanhVien>& tvs);
bool CoPlaylist(const std::string& id);
// The active id when it names a playlist, else "".
std::string PlaylistHoatDong();

// Edits: one transaction each, refused on a revision other than rev (a
// negative rev tests nothing).
Result<PlaylistFile> suaPL(int rev, const std::function<Status(PlaylistFile&)>& fn);
struct SuaPL {
  std::optional<bool> TuDong;
  std::optional<std::string> Ten;
  std::optional<std::string> CheDo;
  std::optional<bool> Vong;
  std::optional<int> NghiS;
  std::optional<int> TranCtx;
  std::optional<bool> ChoLui;
  std::vector<MucPL> Muc;
  bool CoMuc = false;
};
Result<Playlist> TaoPlaylist(const std::string& ten, int rev);
Status SuaPlaylist(const std::string& id, const SuaPL& s, int rev);
Status XoaPlaylist(const std::string& id, int rev);
Status ChonPlaylist(const std::string& id, int rev);
Status ThayNguonPlaylist(const std::string& id, const std::string& cu, const std::string& moi, int rev);
Result<Playlist> NhanBanPlaylist(const std::string& id, const std::string& ten, int rev);
// A deleted source leaves every playlist (and every da_bo list).
void BoKhoiMoiPlaylist(const std::string& ma);
std::optional<std::vector<std::string>> WebCuaPL(const std::string& id);
// Whether an engine names a playlist that can serve as a tier.
bool TonTaiTangPL(const std::string& nha);

// Engine specs: "pl:" + id + filters "#acc", "#key", "#anh" at the end.
struct CoPL {
  bool anh = false;
  std::string loai;
};
struct TachPL {
  std::string id;
  CoPL co;
};
bool LaTangPL(const std::string& s);
TachPL tachPL(const std::string& spec);
std::string IDPL(const std::string& s);
std::string TenTangPL(const std::string& id);
std::string TenTangPLLoai(const std::string& id, const std::string& loai);
std::string ThemCoAnh(const std::string& spec);

using PLClock = std::chrono::system_clock;
// The playlist's members the store holds, not paused, matching its preset,
// and (with boNghi) not resting now, in playlist order.
std::vector<ThanhVien> nguonPL(const Playlist& p, const std::vector<ThanhVien>& kho, bool boNghi,
                               PLClock::time_point now);
// Members of one kind; the image filter keeps none until model capabilities
// are known.
std::vector<ThanhVien> locCo(const std::vector<ThanhVien>& kho, const CoPL& co);

// Rests of members, per playlist.
std::string khoaNghi(const std::string& plID, const std::string& ma);
std::optional<PLClock::time_point> dangNghi(const std::string& plID, const std::string& ma, PLClock::time_point now);
void DanhDauNghiPL(const std::string& plID, const std::string& tienTo, int giay);
void DanhDauNghiPL(const std::string& plID, const std::string& tienTo, int giay, const std::vector<ThanhVien>& kho);
void XoaNghi(const std::string& plID, const std::string& ma);
std::optional<PLClock::time_point> nghiBatKy(const std::string& ma, PLClock::time_point now);
void xoaTrangThaiPL(const std::string& plID);
std::set<std::string> TienToTamDungPL(const std::string& plID);
struct LanNhay {
  std::string Ma;
  std::string Nhan;
  PLClock::time_point Luc;
};
std::optional<LanNhay> nhayCuaPL(const std::string& plID);
std::string dangCuaPL(const std::string& plID);

// Fallback records per playlist and chat (at most 500).
struct LanLui {
  std::string Tu;
  std::string Sang;
  std::string LyDo;
  PLClock::time_point Luc;
};
void GhiLui(const std::string& plID, const std::string& chat, const std::string& tu, const std::string& sang,
            const std::string& lyDo);
std::optional<LanLui> LayLui(const std::string& plID, const std::string& chat);
size_t soLuotChat();

// Turns.
struct LuotHoi {
  std::string Chat;
  bool TiepLuot = false;
};
std::string modelPL(const Playlist& p, const NguonModel& m);
NguonLuot chuanBiLuotPL(const std::vector<NguonModel>& kho, const std::string& id, const std::string& model,
                        const TapSong* song, const CoPL& co, const LuotHoi& luot);
NguonLuot nhayBoQuaPL(const std::vector<NguonModel>& kho, const std::string& id, const std::set<std::string>& boQua,
                      const CoPL& co, const std::string& chat);
int soThanhVienPL(const std::vector<NguonModel>& kho, const std::string& id, const std::string& model,
                  const TapSong* song, const CoPL& co);
std::optional<std::string> LuotKePL(const std::vector<NguonModel>& kho, const std::string& id);
struct NguonKe {
  std::string Nhan;
  std::string Model;
  std::string Nha;
  std::string Loai;
  std::string NhanKhoa;
};
std::optional<NguonKe> NguonKePL(const std::vector<NguonModel>& kho, const std::string& id);
void DatLuotKe(const std::vector<NguonModel>& kho, const std::string& id, const std::string& ma);

// Views.
struct TrangThaiPLInfo {
  std::string Ten;
  int SoDungDuoc = 0;
  int SoNghi = 0;
  std::optional<PLClock::time_point> NghiSom;
  int NghiSomS = 0;
};
std::optional<TrangThaiPLInfo> TrangThaiPL(const std::string& id, const std::vector<ThanhVien>& kho);
// The whole view; its caller starts the capability refresh first.
nlohmann::ordered_json PlaylistChoGiaoDien(const std::vector<NguonModel>& kho);
std::optional<std::vector<std::string>> NguonChupPL(const std::string& id, const std::vector<ThanhVien>& kho);

// The store with each member's model from the rotation state.
std::vector<NguonModel> khoCoModel(const std::vector<ThanhVien>& kho);

}  // namespace juv::cpa
