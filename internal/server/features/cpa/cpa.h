// The model proxy manager's routes: whether the proxy is installed and
// answers, its state snapshot, and starting, stopping and restarting it.
#pragma once
#include <string>

#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "pkg/cpa/caidat.h"
#include "pkg/cpa/caps.h"
#include "pkg/cpa/luot.h"
#include "pkg/cpa/manager.h"

namespace juv::server {

// The playlist store as other features look playlists up.
class CpaPlaylists final : public NoModelPlaylists {
 public:
  // caps: the capability refresh a playlist's capabilities start first.
  explicit CpaPlaylists(cpa::CapsNen& caps) : caps_(caps) {}
  std::string playlistHoatDong() override;
  bool timPL(const std::string& id) override;
  std::vector<PLTom> dsPlaylist() override;
  bool choLuiPL(const std::string& id) override;
  std::string tenPL(const std::string& id) override;
  std::set<std::string> tienToTamDungPL(const std::string& id) override;
  // The persona chats' playlists live in keppo_conv.json.
  void kpCfgGhiPlaylist(int64_t conv, const std::string& playlist) override;
  std::string kpCfgPlaylist(int64_t conv) override;
  std::vector<std::string> webCuaPL(const std::string& id) override;
  bool nguonDocAnh(const std::string& id) override;
  CapsNgan capsPlaylist(const std::string& id) override;

 private:
  cpa::CapsNen& caps_;
};

// The manager's own tasks (joined at its stop), for the refreshes built with them.
class NenCPA final : public cpa::ChayNen {
 public:
  explicit NenCPA(cpa::Manager& m) : m_(m) {}
  void chay(std::function<void()> fn) override { m_.goChay(std::move(fn)); }

 private:
  cpa::Manager& m_;
};

class Cpa final : public ModelProxy {
 public:
  explicit Cpa(Services& s);

  void handleCPANao(ResponseWriter& w, Request& r);
  void handleCPAAnh(ResponseWriter& w, Request& r);
  void handleCPABat(ResponseWriter& w, Request& r);
  void handleCPADichVu(ResponseWriter& w, Request& r);
  void handleCPACai(ResponseWriter& w, Request& r);
  void handleCPAGo(ResponseWriter& w, Request& r);
  // Keys, accounts, the key-use mode and per-source models.
  void handleCPAKhoa(ResponseWriter& w, Request& r);
  void handleCPAModelThanhVien(ResponseWriter& w, Request& r);
  void handleCPACheDo(ResponseWriter& w, Request& r);
  void handleCPATaiKhoan(ResponseWriter& w, Request& r);
  void handleCPATaiKhoanSua(ResponseWriter& w, Request& r);
  void handleCPADangNhap(ResponseWriter& w, Request& r);
  void handleCPAMoLink(ResponseWriter& w, Request& r);
  // Playlists: the view, and create, edit, delete, choose, swap a member.
  void handleLLMPlaylist(ResponseWriter& w, Request& r);
  void handleLLMPlaylistGhi(ResponseWriter& w, Request& r);
  // A model's hand-set capabilities (context, images).
  void handleLLMModelCaps(ResponseWriter& w, Request& r);
  // Joins a running install and the background refreshes.
  void stop();

  // The start-up hook, run once by the host in a guarded task.
  void tuLoLucKhoiDong() { m_.tuLoLucKhoiDong(); }
  cpa::Manager& manager() { return m_; }
  ModelPlaylists& playlists() { return playlists_; }

  bool daCai() override { return cpa::daCai(); }
  bool apiAlive() override { return m_.apiAlive(); }
  int port() override { return m_.port(); }
  std::string clientKey() override { return m_.clientKey(); }
  std::string modelHienTai() override { return m_.modelHienTai(); }
  std::string taiKhoanPhucVu(const std::string& trace) override { return cpa::servedAccount(trace); }
  Status cpaThemKhoa(const std::string& nha, const std::string& khoa, const std::string& nhan, const std::string& base,
                     const std::string& model) override {
    Status st = m_.cpaThemKhoa(nha, khoa, nhan, base, model);
    if (st.ok()) m_.napLai();
    return st;
  }
  Status cpaXoaKhoaDon(const std::string& id) override {
    Status st = m_.cpaXoaKhoaDon(id);
    if (st.ok()) m_.napLai();
    return st;
  }
  std::function<void()> batDauYeuCau() override { return m_.bay.BatDauYeuCau(); }
  bool dangApModel() override { return m_.bay.DangApModel(); }
  Status xoaTaiKhoan(const std::string& tep) override { return m_.xoaTaiKhoan(tep); }
  std::vector<std::string> models() override { return m_.Models(); }
  TapSong tapTienTo() override { return m_.TapTienTo(); }
  std::vector<std::string> chuoiDuPhong(const std::string& model) override { return m_.ChuoiDuPhong(model); }
  Status datModel(const std::string& model) override { return m_.DatModel(model); }
  NguonChon xoay(const std::string& loai, const std::string& nha, const std::string& model, const TapSong* song,
                 const LuotHoi& luot) override {
    auto c = luot_.XoayChoLuotLoaiModel(loai, nha, model, song, luot.chat, luot.tiepLuot);
    return {c.nhan, c.model};
  }
  NguonChon nhayBoQua(const std::string& loai, const std::string& nha, const std::set<std::string>& boQua,
                      const std::string& chat) override {
    auto c = luot_.NhayBoQua(loai, nha, boQua, chat);
    return {c.nhan, c.model};
  }
  void danhDauNghiPL(const std::string& plID, const std::string& tienTo, int giay) override;
  TrangThaiPL trangThaiPL(const std::string& id) override;
  int soThanhVien(const std::string& loai, const std::string& nha, const std::string& model,
                  const TapSong* song) override {
    return luot_.SoThanhVienLoaiModel(loai, nha, model, song);
  }
  void ghiLanCuoi(const std::string& model, int status) override { m_.lanCuoi.GhiLanCuoi(model, status); }
  std::string emailTheoTienTo(const std::string& prefix) override { return luot_.EmailTheoTienTo(prefix); }
  std::string moTaNguon(const std::string& prefix) override;
  std::string moTaNguonKePL(const std::string& id) override;
  std::pair<std::string, std::string> nhanTheoTienTo(const std::string& prefix) override {
    return cpa::NhanTheoTienTo(prefix);
  }
  ThongTinNguon thongTinNguon(const std::string& prefix) override;
  CaiDatNguon caiDatNguon(const std::string& prefix) override;
  std::string thinkingThamSo(const std::string& nha, const std::string& model, const std::string& base,
                             const std::string& muc) override {
    return cpa::ThinkingThamSo(nha, model, base, muc);
  }
  bool hocGioiHanNguon(const std::string& prefix, int64_t n) override { return cpa::HocGioiHanNguon(prefix, n); }
  std::vector<TaiKhoan> danhSachTaiKhoan() override;
  std::vector<KhoaAPI> listAPIKeys() override;

 private:
  // Loopback callers are served; others only with the owner signed in.
  bool choVao(ResponseWriter& w, Request& r);

  Services& s_;
  cpa::Manager m_;
  NenCPA nen_{m_};
  // The capability catalogue refreshes in the manager's tasks.
  cpa::CapsNen caps_{nen_};
  cpa::LuotKho luot_;
  CpaPlaylists playlists_{caps_};
};

}  // namespace juv::server
