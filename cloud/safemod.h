// The cloud's side of chat safe mode: per-chat safe state with its counters,
// the owner's safe-mode password (kept as a salted hash), and the signed
// verdicts the host trusts only through the key compiled into it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cloud/db.h"
#include "internal/base/result.h"
#include "internal/httpd/mux.h"

namespace juv::cloud {

struct Answer;

// How long a signed state may be trusted.
constexpr int64_t kSafemodMaxAge = 24 * 3600;
constexpr int64_t kSafemodApprovedMaxAge = 72 * 3600;

class Safemod {
 public:
  using Route = std::function<Answer(httpd::Request&, const std::string& body)>;
  using Authed = std::function<httpd::Handler(Route)>;

  // keyPath: the Ed25519 private key (PEM) that signs, kid its key id; an
  // unreadable key leaves every signed answer failing with 500.
  Safemod(Db& db, std::function<int64_t()> now, const std::string& keyPath, std::string kid);
  ~Safemod();
  static const char* schema();
  void Register(httpd::Mux& m, const Authed& authed);

  // Signs "line + payload" as the {"payload","sig"} envelope; nullopt without a key.
  std::optional<std::string> envelope(std::string_view line, const std::string& payload) const;

 private:
  Answer getState(httpd::Request& r);
  Answer postState(const std::string& body);
  Answer otpStatus();
  Answer otpSet(const std::string& body, bool reset);
  Answer otpChange(const std::string& body);
  Answer verify(const std::string& body);
  Answer config(const std::string& method, const std::string& body);
  Answer approve(const std::string& body);
  Answer approvals(httpd::Request& r);
  Answer deleteApproval(httpd::Request& r);
  Answer hashes(httpd::Request& r, const std::string& body);
  bool otpDung(const std::string& otp);
  Status datOTP(const std::string& otp);
  std::string pattern();

  Db& db_;
  std::function<int64_t()> now_;
  std::string kid_;
  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace juv::cloud
