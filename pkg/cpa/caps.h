// What each model can take (context window, images, audio) and what a
// playlist can take as a whole. Four layers, strongest last: a default, a
// small built-in table, a cached copy of OpenRouter's public model list, and
// values the owner set by hand (model_caps.json).
#pragma once
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/luot.h"

namespace juv::cpa {

struct Playlist;

inline constexpr int kCtxMacDinh = 128000;
inline constexpr int kKhongTran = 1073741824;

struct ThongSo {
  int Ctx = kCtxMacDinh;
  bool Anh = false;
  bool AnhTatCa = false;
  bool Audio = false;
  std::string Nguon = "macdinh";
};
nlohmann::ordered_json thongSoJSON(const ThongSo& t);

// Without a source prefix, trimmed, lower case (the prefix test comes first).
std::string chuanTenModel(const std::string& model);
// After the last "/", before the first ":".
std::string duoiModel(const std::string& id);
ThongSo ThongSoModel(const std::string& model);
// Sets (ctx > 0 or anh given) or clears the model's hand-made entry.
Status DatCapsTay(const std::string& model, int ctx, std::optional<bool> anh);
std::string capsTayPath();
std::string capsCachePath();

struct CapsPL {
  int Ctx = kCtxMacDinh;
  int Tran = kCtxMacDinh;
  int Max = kCtxMacDinh;
  int TranThat = kCtxMacDinh;
  bool Anh = false;
  bool AnhTatCa = false;
  bool AnhMotPhan = false;
  bool Audio = false;
  std::string NguonNho;
  std::string ModelNho;
  std::vector<std::string> NguonLa;
  bool BietHet = false;
};
nlohmann::ordered_json capsPLJSON(const CapsPL& c);

int ToiDaTu(int that);
int KepTran(int muon, int max);
// Over the playlist's usable members (resting ones included), their models
// as the playlist names them.
CapsPL capsCuaPL(const Playlist& p, const std::vector<NguonModel>& kho);
CapsPL CapsPlaylist(const std::string& id);
// The ceiling to store: none (2^30) when the request reaches the usable maximum.
int KepTranCtx(const std::string& id, int muon);
bool NguonDocAnh(const std::string& id);
std::set<std::string> TienToKhongLonHon(const std::string& id, const std::string& tienTo);
int CtxCuaTienTo(const std::string& tienTo);

// The catalogue: loaded from its cache file, refreshed in the background at
// most once a day, only once the host has given a way to run tasks.
void LamMoiCapsNen();
bool napCapsOpenRouter(const std::string& body);
using CapFetchFn = std::function<Result<std::string>()>;
void datCapFetch(CapFetchFn fn);
// The host's task starter (none: no refresh at all); set it empty at stop.
void datCapsNen(std::function<void(std::function<void()>)> go);
// Drops the loaded catalogue (the next lookup reads the cache again).
void quenCapsDaNap();

}  // namespace juv::cpa
