// What each model can take (context window, images, audio) and what a
// playlist can take as a whole. Four layers, strongest last: a default, a
// small built-in table, a cached copy of OpenRouter's public model list, and
// values the owner set by hand (model_caps.json).
#pragma once
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/luot.h"
#include "pkg/cpa/nen.h"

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
// The playlist's capabilities as the catalogue holds them now (no refresh).
CapsPL CapsPlaylist(const std::string& id);
// The ceiling to store: none (2^30) when the request reaches the usable maximum.
int KepTranCtx(const std::string& id, int muon);
bool NguonDocAnh(const std::string& id);
std::set<std::string> TienToKhongLonHon(const std::string& id, const std::string& tienTo);
int CtxCuaTienTo(const std::string& tienTo);

// The catalogue: loaded from its cache file, refreshed at most once a day in
// a task of the host it is built with; none starts once it is stopped.
class CapsNen {
 public:
  explicit CapsNen(ChayNen& nen) : nen_(nen) {}
  // Starts a refresh when one is due and returns at once.
  void LamMoiCapsNen();
  // LamMoiCapsNen, then the playlist's capabilities.
  CapsPL CapsPlaylist(const std::string& id);
  // After this returns no refresh starts.
  void dung();

 private:
  ChayNen& nen_;
  std::mutex mu_;  // held while a refresh is handed to the host
  bool dung_ = false;
};
bool napCapsOpenRouter(const std::string& body);
using CapFetchFn = std::function<Result<std::string>()>;
void datCapFetch(CapFetchFn fn);
// Drops the loaded catalogue (the next lookup reads the cache again).
void quenCapsDaNap();

}  // namespace juv::cpa
