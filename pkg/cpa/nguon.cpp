// The manager's side of the sources: keys added and deleted with their
// effect on the default model and the proxy, accounts listed and deleted,
// and the prefixes that let the proxy route "tk-…/model" to one source.
#include <filesystem>

#include "internal/base/text.h"
#include "internal/fsx/fsx.h"
#include "pkg/cpa/khoa.h"
#include "pkg/cpa/manager.h"
#include "pkg/cpa/playlist.h"

namespace juv::cpa {

void Manager::goChay(std::function<void()> fn) {
  std::lock_guard lk(threadsMu_);
  threads_.emplace_back(std::move(fn));
}

Result<std::string> Manager::themKhoa(const std::string& nha, const std::string& khoa, const std::string& nhan,
                                      const std::string& base, const std::string& model) {
  auto r = addAPIKey(nha, khoa, nhan, base, model);
  if (!r.ok()) return r;
  // Claude keys fetched their catalogue already.
  if (TrimSpace(nha) != "claude") {
    for (const auto& k : loadAPIKeys())
      if (k.Provider == TrimSpace(nha) && k.Key == TrimSpace(khoa) && coDanhMuc(k))
        goChay([k] { (void)lamMoiKhoa(k, false); });
  }
  return r;
}

Status Manager::cpaThemKhoa(const std::string& nha, const std::string& khoa, const std::string& nhan,
                            const std::string& base, const std::string& model) {
  auto r = themKhoa(nha, khoa, nhan, base, model);
  if (!r.ok()) return r.error();
  if (!r->empty()) (void)datModel(*r);
  return Status::Ok();
}

Status Manager::cpaXoaKhoaDon(const std::string& idIn) {
  const std::string id = TrimSpace(idIn);
  std::string model;
  for (const auto& k : listAPIKeys())
    if (k.id == id) model = k.model;
  if (auto st = deleteAPIKey(id); !st.ok()) return st;
  BoKhoiMoiPlaylist("key:" + id);
  if (!model.empty() && model == modelHienTai()) {
    std::string next = firstCompatModel();
    (void)datModel(next.empty() ? kModelMacDinh : next);
  }
  return Status::Ok();
}

Status Manager::datModel(const std::string& model) { return applyModel(port_, model); }

Status Manager::datModelKhoa(const std::string& id, const std::string& model) {
  if (auto st = setKeyModel(id, model); !st.ok()) return st;
  bay.apModelKhoaMoi();
  return Status::Ok();
}

std::vector<ModelOwner> Manager::modelOwners() {
  std::vector<ModelOwner> out;
  for (const auto& e : fetchModelsRaw()) out.push_back({e.ID, e.Owner});
  return out;
}

std::vector<Account> Manager::danhSachTaiKhoan() { return decorateAccounts(listAccounts(), modelOwners()); }

Status Manager::xoaTaiKhoan(const std::string& tep) {
  if (tep.empty() || tep.find('/') != std::string::npos || tep.find('\\') != std::string::npos ||
      tep.find("..") != std::string::npos)
    return Err("tên file không hợp lệ");
  std::error_code ec;
  const std::string path = fsx::Join({cpaAuthDir(), tep});
  if (!std::filesystem::remove(path, ec)) return Err("xoá " + path + ": " + (ec ? ec.message() : "không có tệp"));
  BoKhoiMoiPlaylist(baseFileOf(tep));
  if (portAlive()) (void)startService();
  return Status::Ok();
}

bool Manager::damBaoTienTo(const std::vector<ThanhVien>& kho) {
  bool changed = false;
  {
    std::lock_guard lk(bay.muEngine);
    for (const auto& tv : kho)
      if (tv.Loai == "acc" && ganTienToTep(fsx::Join({cpaAuthDir(), tv.Ma}), tienToCua(tv))) changed = true;
    if (bay.soYeuCauBay() == 0) {
      KetQuaKhoi k = ghiKhoiKhoa(loadAPIKeys());
      if (k.changed && k.err.ok()) changed = true;
    }
  }
  if (changed) bay.reloadCPAKhiRanh();
  return changed;
}

std::vector<ThanhVien> Manager::moKho() {
  enableAllAccounts();
  auto kho = khoThanhVien();
  if (!kho.empty()) damBaoTienTo(kho);
  return kho;
}

std::pair<std::vector<ThanhVien>, RotateState> Manager::chuanBiKho() {
  auto kho = moKho();
  if (kho.empty()) return {};
  RotateState r = loadRotate();
  for (const auto& tv : kho)
    if (modelCuaTV(r, tv).empty()) {
      snapshotRotateModelsWait([this] { return modelOwners(); }, rotatableAccounts());
      r = loadRotate();
      break;
    }
  return {std::move(kho), std::move(r)};
}

}  // namespace juv::cpa
