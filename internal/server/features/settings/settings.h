// The owner's settings document as the UI reads and writes it, and the
// debug-log upload.
#pragma once
#include "internal/httpd/http.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

class Settings {
 public:
  // safe: turns the chats a save flags safe into local markers.
  Settings(Services& s, SettingsFollower& caches, SafeMode& safe = SafeMode::none());
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  void handleSettingsGet(ResponseWriter& w, Request& r);
  void handleSettingsPut(ResponseWriter& w, Request& r);
  void handleDebugUpload(ResponseWriter& w, Request& r);

 private:
  Services& s;
  SettingsFollower& caches_;
  SafeMode& safe_;
};

}  // namespace juv::server
