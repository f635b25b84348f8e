// The code watch's pure part: what it remembers of one job, one reading of
// the job's roles, and the decision which "[canh] " warnings are due; the
// screen functions and the screen patterns it matches.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace juv::server::codewatch {

using Clock = std::chrono::system_clock;
using ThoiDiem = Clock::time_point;  // the zero value: none

inline constexpr const char* kVaiThanhVien[] = {"p", "d", "c"};

struct canhKhoa {
  std::string Loai;
  std::string Vai;
  auto operator<=>(const canhKhoa&) const = default;
};
struct canhMuc {
  int N = 0;
  ThoiDiem LanCuoi{};
  bool DangBat = false;
  bool Chan = false;
};
struct canhTT {
  ThoiDiem Bat{};
  std::map<canhKhoa, canhMuc> DaBao;
  std::map<std::string, bool> DaChay;
  std::map<std::string, ThoiDiem> ChayTu;
  std::map<std::string, std::string> ManCu;
  std::map<std::string, ThoiDiem> ManDoiLuc;
  std::map<std::string, int> LoiMan;
  std::string Moc;
  std::map<std::string, int64_t> Conv;
};
struct canhBao {
  std::string Loai;
  std::string Vai;
  std::string Dong;
  bool Banner = false;
};
struct canhVai {
  std::string Ten;
  int64_t Conv = 0;
  std::string Agent;
  bool Chay = false;
  bool DungLenh = false;
  bool Ranh = false;
  ThoiDiem Dung{};
  std::string Man;
  bool ManLoi = false;
};
struct canhBomLoi {
  int64_t FromConv = 0;
  int64_t ToConv = 0;
  int64_t TaskID = 0;
  std::string TuLabel;
  std::string VeLabel;
  std::string LyDo;
  ThoiDiem At{};
};

struct canhMau {
  std::string Loai;
  std::string Agent;
  std::shared_ptr<const re2::RE2> Re;
};
using DanhSachMau = std::shared_ptr<const std::vector<canhMau>>;

struct canhIn {
  std::string Slug;
  ThoiDiem Now{};
  std::vector<canhVai> Vai;
  bool DPChay = false;
  std::string GiuLuot;
  std::vector<canhBomLoi> BomLoi;
  std::string ManD;
  int Pin = -1;
  bool Sac = false;
  double OGB = -1;
  std::string Moc;
  DanhSachMau Mau;  // null: the built-in list
  canhTT TT;
};

struct KetQuaCanh {
  std::vector<canhBao> bao;
  canhTT tt;
};
KetQuaCanh codeCanhQuyet(const canhIn& in);

// --- who holds the turn ---
using CapConv = std::pair<int64_t, int64_t>;  // giver, taker
using BangLuot = std::map<CapConv, ThoiDiem>;
std::string canhNhanConv(int64_t dp, const std::vector<canhVai>& vai, int64_t id);
std::string canhAiGiuLuot(int64_t dp, const std::vector<canhVai>& vai, const BangLuot& giao, const BangLuot& tra);
// Hours and minutes on a 24-hour clock, local time.
std::string gioPhut(ThoiDiem t);

// --- screens ---
std::string canhManDoi(std::string_view man);
std::string canhManCuoi(const std::vector<std::string>& dong, int max);
std::string canhDongCuoiKhongTrong(std::string_view s, int max);

// --- screen patterns ---
// The twelve built-in rows, as the cloud would send them.
const std::vector<nlohmann::json>& canhMauMacDinhHang();
const std::vector<canhMau>& canhMauMacDinh();
// Compiles the rows that are on and of a known kind; a bad row is told to
// boQua (the pattern, the error) and skipped.
std::vector<canhMau> canhMauDung(const nlohmann::json& rows,
                                 const std::function<void(const std::string&, const std::string&)>& boQua);
bool canhKhop(const std::vector<canhMau>& mau, std::string_view loai, std::string_view agent, std::string_view text);

}  // namespace juv::server::codewatch
