// The owner's settings document in the cloud (/api/app/settings), written
// with optimistic concurrency, and the two small safe-mode reads.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "internal/auth/loi.h"

namespace juv::auth {

constexpr size_t kSettingsMax = 16 * 1024 * 1024;

// One call of /api/app/settings: 200 gives the body, another status
// "settings HTTP %d".
KetQua<std::string> settingsCall(const std::string& method, const std::string& accessToken,
                                 const std::optional<std::string>& body);
KetQua<std::string> GetSettings(const std::string& accessToken);

struct SettingsDoc {
  std::string ban;      // the document as the cloud sent it
  int64_t version = 0;  // its updated_at
};
KetQua<SettingsDoc> GetSettingsV(const std::string& accessToken);
// The document's updated_at, 0 when absent or unreadable.
int64_t versionTuThan(const std::string& doc);
// Sets base_version in a JSON object body (v > 0); the body as it is otherwise.
KetQua<std::string> ganBaseVersion(const std::string& body, int64_t v);

struct SettingsAnswer {
  std::string body;
  int status = 0;
};
// PUT /api/app/settings, sent once; any status comes back.
KetQua<SettingsAnswer> settingsPut(const std::string& accessToken, const std::string& body);
// The optimistic write; a 409 with a readable document is XungDotSettings.
KetQua<SettingsDoc> PutSettingsV(const std::string& accessToken, const std::string& body, int64_t baseVersion);

// Whether the owner has set a safe-mode one-time password.
KetQua<bool> SafemodOTPDaDat(const std::string& accessToken);
KetQua<bool> SafemodOTPDaDatThat();

struct SafemodTrangThai {
  bool OK = false;
  bool Safe = false;
  bool EverSafe = false;
  std::string State;  // raw JSON
};
struct SafemodStateAnswer {
  SafemodTrangThai tt;
  int status = 0;
  std::optional<Loi> err;
};
SafemodStateAnswer SafemodState(const std::string& accessToken, const std::string& conv);
SafemodStateAnswer SafemodStateThat(const std::string& conv);

}  // namespace juv::auth
