// Store turns: which source of the store (or of one kind or provider of it)
// serves the next call, the jump past failed sources, and the count of a
// tier. The cursor of each tier lives in the rotation state file, so it
// survives restarts; the store itself is rebuilt only when its files change.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pkg/cpa/kho.h"
#include "pkg/cpa/nguon.h"

namespace juv::cpa {

struct NguonLuot {
  std::string nhan;
  std::string model;  // short id, "/", model
};

// A store member with the model it runs now.
struct NguonModel {
  ThanhVien tv;
  std::string model;
};

// The proxy's model list, asked only when a source's model is unknown.
using LayModels = std::function<std::vector<DongModel>()>;

// The tier's key naming its cursor.
std::string tangCua(const std::string& loai, const std::string& nha);
// Members that may serve the model (a member is dropped only when the proxy
// is known to serve other models for it and not this one).
std::vector<ThanhVien> khoLocTheoModel(const std::vector<ThanhVien>& kho, const std::string& model,
                                       const TapSong* song);

class LuotKho {
 public:
  explicit LuotKho(LayModels lay) : lay_(std::move(lay)) {}

  // A provider beginning with "pl:" names a playlist, whose own turns
  // answer (with the chat's turn and key).
  NguonLuot XoayChoLuotLoaiModel(const std::string& loai, const std::string& nha, const std::string& model,
                                 const TapSong* song, const std::string& chat = "", bool tiepLuot = false);
  NguonLuot NhayBoQua(const std::string& loai, const std::string& nha, const std::set<std::string>& boQua,
                      const std::string& chat = "");
  int SoThanhVienLoaiModel(const std::string& loai, const std::string& nha, const std::string& model,
                           const TapSong* song);
  std::string EmailTheoTienTo(const std::string& prefix);
  // The current model of a member ("" when none is known).
  std::string modelCuaTV(const ThanhVien& tv);
  // The store with each member's model, as the turns see it.
  using TVModel = NguonModel;
  std::vector<TVModel> khoModel() { return *kho(); }

 private:
  using KhoPtr = std::shared_ptr<const std::vector<TVModel>>;
  // The store with each member's model, rebuilt when its files or the
  // rotation state change.
  KhoPtr kho();
  // The store files' change stamps, and the store read again when they moved.
  static std::string dauKho();
  void theoKhoLocked(const std::string& dau);
  std::vector<TVModel> tang(const std::string& loai, const std::string& nha);
  void ghiChon(const TVModel& m, const std::string& tang, const std::string& model);

  LayModels lay_;
  std::mutex mu_;
  std::string dau_;  // the change stamps the cached store was read at
  std::vector<ThanhVien> kho_;
  std::optional<std::map<std::string, std::string>> macDinh_;
  // The last list built and the rotation state it was built from.
  KhoPtr moi_;
  std::shared_ptr<const nlohmann::json> rotMoi_;
};

}  // namespace juv::cpa
