// The model proxy manager's routes: whether the proxy is installed and
// answers, its state snapshot, and starting, stopping and restarting it.
#pragma once
#include <string>

#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"
#include "pkg/cpa/manager.h"

namespace juv::server {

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
  // Joins a running install.
  void stop() { m_.stop(); }

  // The start-up hook, run once by the host in a guarded task.
  void tuLoLucKhoiDong() { m_.tuLoLucKhoiDong(); }
  cpa::Manager& manager() { return m_; }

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

 private:
  // Loopback callers are served; others only with the owner signed in.
  bool choVao(ResponseWriter& w, Request& r);

  Services& s_;
  cpa::Manager m_;
};

}  // namespace juv::server
