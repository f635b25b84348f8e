// The ranked model lists of the host's own LLM jobs: memory work ("zidori")
// and image reading ("doc-hinh"). For each store source they pick the
// cheapest acceptable model it offers; a source with none drops out of the
// job's preset playlist. Layers: the owner's private file, a registry text
// another part of the host supplies, the list shipped here.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pkg/cpa/kho.h"
#include "pkg/cpa/nen.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

struct ZidoriModels {
  int V = 1;
  std::vector<std::string> UuTien;
  std::vector<std::string> ChoPhep;
  std::vector<std::string> Loai;
  // Lower is better; -1: not acceptable.
  int HangUuTien(const std::string& model) const;
  std::pair<std::string, bool> ModelReNhat(const std::vector<std::string>& models) const;
};

std::optional<ZidoriModels> phanTichZidoriModels(const std::string& bytes);
bool khopMau(const std::string& pattern, const std::string& name);
std::vector<std::string> dangTen(const std::string& model);
bool khopBatKy(const std::vector<std::string>& patterns, const std::string& model);
std::vector<std::string> lamSachMau(const std::vector<std::string>& patterns);

std::string ZidoriModelsNhung();
std::string DocHinhModelsNhung();
std::string zidoriModelsTepRieng();
std::string docHinhModelsTepRieng();
ZidoriModels DanhSachZidori();
ZidoriModels DanhSachDocHinh();
// The supplied registry texts (none: no such layer), installed by the part of
// the host that supplies them for as long as this lives, with the host's
// tasks their background refreshes run in. Its owner joins those tasks
// before the starter ends.
class RegistryCaiDat {
 public:
  RegistryCaiDat(ChayNen& nen, std::function<std::string()> zidori, std::function<std::string()> docHinh);
  ~RegistryCaiDat();
  RegistryCaiDat(const RegistryCaiDat&) = delete;
  RegistryCaiDat& operator=(const RegistryCaiDat&) = delete;
};

// A source's models as the store knows them, without repeats.
std::vector<std::string> danhMucCuaTV(const RotateState& r, const ThanhVien& tv);
std::optional<std::string> modelZidoriCuaTV(const ZidoriModels& reg, const RotateState& r, const ThanhVien& tv);
std::optional<std::string> modelDocHinhCuaTV(const ZidoriModels& reg, const RotateState& r, const ThanhVien& tv);

}  // namespace juv::cpa
