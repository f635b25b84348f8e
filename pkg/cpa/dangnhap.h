// Signing provider accounts in through the proxy program's login mode: one
// job per login that runs the program in its own process group, catches its
// sign-in link, and ends when an account file appears, the program fails or
// time runs out; plus the relay of a callback address pasted from another
// device, and opening an https link in the owner's browser.
#pragma once
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "internal/base/result.h"

namespace juv::cpa {

struct LoginView {
  std::string provider;
  std::string url;
  std::string state;
  std::string error;
  std::vector<std::string> log;
  long long secondsLeft = 0;
  std::string tepMoi;
};

class LoginJob {
 public:
  std::string Provider;
  bool QuickAuth = false;
  std::string ModelOnSuccess;

  LoginView snapshot();
  void addLog(const std::string& line);
  void setState(const std::string& state, const std::string& err = "");
  std::string viSaoHong();
  void cancel();
  bool active();
  // cancel, then wait for the end handling (2 s at most).
  void cancelAndWait();
  // The login program's process id (0 before it started or after it ended).
  int pid();
  bool xong();

 private:
  friend class DangNhap;
  std::mutex mu_;
  std::string url_, state_ = "starting", err_, tepMoi_;
  std::vector<std::string> log_;
  std::chrono::steady_clock::time_point deadline_;
  std::set<std::string> before_;
  std::chrono::system_clock::time_point batLuc_;
  std::stop_source stop_;
  int pid_ = 0;
  bool done_ = false;
  std::condition_variable doneCv_;
};

// The login registry: jobs "login-1", "login-2", … kept for the host's life.
class DangNhap {
 public:
  // Replaceable parts, set before concurrent use.
  std::function<void(std::function<void()>)> go;
  std::chrono::milliseconds han{std::chrono::seconds(240)};
  std::chrono::milliseconds them{std::chrono::seconds(15)};
  // Applies the model of a quick login (the manager's default model).
  std::function<Status(const std::string&)> apModel;
  // After a saved account: the engine made to run.
  std::function<void()> sauKhiLuu;

  Result<std::pair<std::shared_ptr<LoginJob>, std::string>> BatDau(const std::string& nha, bool nhanh);
  Result<std::shared_ptr<LoginJob>> Phien(const std::string& ma);
  // The loopback ports the login programs of active jobs listen on.
  std::set<int> congDangCho();

 private:
  Result<std::shared_ptr<LoginJob>> startLogin(const std::string& nha, bool nhanh);
  void run(const std::shared_ptr<LoginJob>& job, std::vector<std::string> args);
  std::string newAccount(LoginJob& job);
  void finishLogin(LoginJob& job, const std::string& text);

  std::mutex loginMu_;
  std::map<std::string, std::shared_ptr<LoginJob>> loginDS_;
  int loginSeq_ = 0;
};

std::vector<std::string> loginArgs(const std::string& provider);
std::string modelOnLogin(const std::string& provider, bool quick);
// The pasted callback address checked and rebuilt for the call.
Result<std::string> soiCallback(const std::string& pasted);
// Relays the pasted address to the waiting listener; only a port in allowed
// is called.
Status NopCallback(const std::string& pasted, const std::set<int>& allowed);
// The loopback ports the process group led by pid listens on.
std::set<int> congNgheCuaNhom(int pid);
Status openURL(const std::string& url);

}  // namespace juv::cpa
