// The forced-update gate: once the cloud says this version is too old, cloud
// app calls stop, except the few needed to identify the owner, receive
// commands and fetch the update, until a new login clears the notice. The
// notice lives in memory only.
#pragma once
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/auth/loi.h"

namespace juv::auth {

class CloudGateT {
 public:
  // The error when the gate refuses, or none.
  std::optional<Loi> Chan(std::string_view method, std::string_view relURL);
  // Reads a cloud answer for update demands and revoked logins. Never fails.
  void GhiPhanHoi(std::string_view relURL, int status, std::string_view body);
  std::optional<CanCapNhatInfo> CanCapNhat();
  void DatCanCapNhat(const CanCapNhatInfo& info);
  void XoaCanCapNhat();

  // Hooks set once at server start; called after the lock is released.
  void SetOnRevoked(std::function<void(int)> f);
  void SetOnNeedUpdate(std::function<void(const CanCapNhatInfo&)> f);

 private:
  std::mutex mu_;
  std::optional<CanCapNhatInfo> canCapNhat_;
  std::function<void(int)> onRevoked_;
  std::function<void(const CanCapNhatInfo&)> onNeedUpdate_;
};

// The one gate of the process.
extern CloudGateT CloudGate;

// The cloud app path of a request ("/api/app/..."), "" when it is not one.
std::string duongSach(std::string_view relURL);
// True when the call may go while a notice is pending.
bool TrongWhitelist(std::string_view method, std::string_view relURL);
// For the token exchange, which has no access token and skips GhiPhanHoi:
// every 426, and any status with an update code, stores a notice.
std::optional<Loi> kiemPhanHoiCanCapNhat(int status, std::string_view body);

// The notice as the web UI receives it (empty keys left out).
nlohmann::ordered_json canCapNhatJSON(const CanCapNhatInfo& info);

}  // namespace juv::auth
