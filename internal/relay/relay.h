// The relay tunnel: the host dials the cloud over a WebSocket, runs the
// server side of yamux over it and pipes every stream the cloud opens, as
// raw bytes, to its own loopback port, following login changes. One relay
// per process.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/result.h"

namespace juv::relay {

// The tunnel key: 48 lower-case hex characters from the system's random
// source, made once per process ("" when the source failed). Never stored.
const std::string& KhoaTunnel();

// What Status shows (the status map).
struct TrangThai {
  bool running = false;
  bool connected = false;
  std::string url;
  std::string supportURL;
  std::string error;
  bool coTaiKhoan = false;  // "account" present
  std::string accountID, accountName;
};
// {"running","connected","url","support_url","error"[,"account":{"id","name"}]}
std::string trangThaiJSON(const TrangThai& t);

inline constexpr const char* kErrChuaDangNhap = "chưa đăng nhập — chờ đăng nhập để nối";
inline constexpr const char* kErrDoiTaiKhoan = "tài khoản đăng nhập đã đổi — nối lại";
// The ends of a session the loop follows at once, without the pause.
inline constexpr ErrorKind KindChuaDangNhap{"relay-not-logged-in"};
inline constexpr ErrorKind KindDoiTaiKhoan{"relay-account-changed"};

// Every "?…" query in s replaced by "?…" (the tunnel URL carries the key).
std::string boQuery(std::string_view s);
// "" when the server's host is BaseURL's or listed in JUV_RELAY_SERVER_ALLOW.
Status serverChoPhep(const std::string& server);
std::string toWS(std::string base);
// 127.0.0.1 with the port of HostURL (when set) or of the local URL.
Result<std::string> diaChiNoi(const std::string& localURL);
// Account key of a login: its user id, else "tok:" and 8 hex of the token's SHA-256.
std::string khoaTK(const std::string& userID, const std::string& accessToken);

struct Settings {
  std::chrono::milliseconds nhipCanh{10000};  // account check period
  std::chrono::milliseconds pause{3000};      // after a failed session
  std::chrono::milliseconds keepAlive{10000};
  std::chrono::milliseconds writeTimeout{20000};
};

class Service {
 public:
  Service();
  ~Service();

  TrangThai Status();
  Result<TrangThai> Start(const std::string& localURL, const std::string& server);
  TrangThai Stop();
  // Starts from the on-state file, when it can be read.
  void Resume();
  void ClearResume();
  Result<TrangThai> supportLink(const std::string& mucDich);
  Result<TrangThai> SupportLinkBaoLoi() { return supportLink("baoloi"); }
  // The login changed (the token store's hook).
  void baoDoi();
  // Ends the loop and joins every task, leaving the on-state file: the host stops.
  void Shutdown();

  void SetHostURL(std::string u);
  void SetOnConnected(std::function<void()> f);
  void SetSettings(Settings s);

 private:
  struct Loop;
  void loop(std::stop_token stop, std::string tunnelURL, std::string local);
  juv::Status serveOnce(std::stop_token stop, const std::string& tunnelURL, const std::string& local, bool* doiTK);
  TrangThai snapshot();
  std::string stateFile();

  std::mutex mu_;
  bool running_ = false, connected_ = false;
  std::string base_, url_, supportURL_, lastErr_, uid_, ten_;
  std::string hostURL_;
  std::function<void()> onConnected_;
  Settings settings_;
  std::unique_ptr<Loop> loop_;  // the running loop's task
  std::vector<std::unique_ptr<Loop>> old_;

  std::mutex doiMu_;
  std::condition_variable_any doiCv_;
  bool doi_ = false;  // one pending login-change signal
};

// The process's one relay; installs its login-change hook on first use.
Service& svc();

}  // namespace juv::relay
