// Signing the host in to the cloud: status, login start and callback,
// logout, recheck, the sandbox profiles, the 7-minute session heartbeat and
// the confirmation of the cloud's token refusals.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::auth {
struct Token;
}

namespace juv::server {

class Signin {
 public:
  // Registers the token-refusal, revocation, update-notice and logout-trace
  // hooks of the cloud client and starts the heartbeat.
  Signin(Services& s, LoginFollowUps& sauDangNhap);
  ~Signin();
  Signin(const Signin&) = delete;
  Signin& operator=(const Signin&) = delete;
  // Unregisters the hooks and joins every background wait; idempotent.
  void stop();

  void handleStatus(ResponseWriter& w, Request& r);
  void handleLogin(ResponseWriter& w, Request& r);
  void handleCallback(ResponseWriter& w, Request& r);
  void handleLogout(ResponseWriter& w, Request& r);
  void handleAuthRecheck(ResponseWriter& w, Request& r);
  void handleSandboxLoginOptions(ResponseWriter& w, Request& r);
  void handleSandboxLogin(ResponseWriter& w, Request& r);

  // Asks the cloud's "me" and copies it into the token; the HTTP status, 0
  // when the cloud did not answer.
  int refreshRoles(auth::Token& t);
  // Ends the stored session and tells the tabs.
  void thuHoiPhien(int status, const std::string& nguon, const std::string& lyDo);
  // A cloud call was refused with 401: confirm with "me" in the background,
  // coalescing refusals that arrive during a confirmation into one more.
  void baoTuChoi(const std::string& nguon);
  // One beat of the heartbeat.
  void nhipTimMot();
  // One confirmation of a refusal.
  void xacNhanTuChoi(const std::string& nguon);

  // Pause after each refusal confirmation.
  std::chrono::milliseconds tuChoiCuaSo = std::chrono::seconds(30);

 private:
  struct Pending;
  // Sleeps up to d; false when stop was asked.
  bool nghi(const std::stop_token& st, std::chrono::milliseconds d);
  void hoiTokenTheoState(const std::stop_token& st, const std::string& state);
  void dangNhapXong();

  Services& s;
  LoginFollowUps& sauDangNhap_;
  std::unique_ptr<Pending> pending_;

  // Every background wait of the feature sleeps on this; stop wakes them.
  std::mutex lifeMu_;
  std::condition_variable_any lifeCv_;

  std::jthread heartbeat_;

  // Logins whose browser may never bring the code back: one asker per login.
  struct Asker {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex askMu_;
  std::vector<Asker> askers_;
  bool askStopped_ = false;

  // Token refusals: the latest source, a confirmation running, another due.
  std::mutex tuChoiMu;
  std::string tuChoiNguon;
  bool tuChoiDangChay = false;
  bool tuChoiCho = false;
  bool stopped_ = false;
  std::jthread tuChoiThread_;
};

// "%s %s ua=%q referer=%q từ=%s" of a request, for logs.
std::string nguonHTTP(const Request& r);
// The callback address of a login started by this request.
std::string duongQuayVe(const Request& r);
// Copies a cloud "me" reply into the token.
void applyMeToToken(auth::Token& t, const std::string& body);
std::string lyDoTuChoi(const auth::Token& t, int status);

}  // namespace juv::server
