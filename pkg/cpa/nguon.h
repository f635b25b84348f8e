// What the LLM gateway asks of the model proxy manager: model names pinned
// to one source ("tk-" short id, "/", model), the proxy's model list and
// fallback chain, the classification of provider errors, the proxy requests
// in flight and each source's last outcome, and the store turns that choose
// which source serves the next call.
#pragma once
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "pkg/cpa/kho.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

// The source prefix of a pinned model name ("" when it has none); the
// store's BoTienTo and DoiModel strip and replace it.
std::string TienToCua(const std::string& model);

// Provider error bodies.
bool LoiToolCallHong(const std::string& body);
std::string TrichLoiNha(const std::string& body);
bool HetLuotHTTP(int status, const std::string& body);
std::string shortErr(const std::string& body);

// One row of the proxy's model list.
struct DongModel {
  std::string id;
  std::string owner;
};
using TapSong = std::map<std::string, std::set<std::string>>;
// The ids the proxy offers, in its order (chat models only).
std::vector<std::string> modelIDs(const std::vector<DongModel>& rows);
// For each source prefix, the models served under it.
TapSong tapTienTo(const std::vector<DongModel>& rows);
// One model per other owner, the lightest, owners in list order.
std::vector<std::string> chuoiDuPhong(const std::vector<DongModel>& rows, const std::string& model);

// Each source's last outcome, for the health view.
class LanCuoi {
 public:
  void GhiLanCuoi(const std::string& model, int status);
  std::string cua(const std::string& prefix) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> m_;
};

}  // namespace juv::cpa
