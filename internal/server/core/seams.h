// What one feature area offers another. Each seam is an interface with a
// null object that gives the documented default while its feature is not
// built; the assembly (features.cpp) hands the real one over when it is.
// A feature area never includes another area's headers: it reaches it only
// through a seam declared here.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/result.h"

namespace juv::server {

// ---------------------------------------------------------------------------
// Offered by signin, settings, cloudproxy, host

// ---------------------------------------------------------------------------
// Offered by projects and conversations

// ---------------------------------------------------------------------------
// Offered by terminal, transcript and prompt

// Caches that follow the owner's settings document: forgotten after each
// write the cloud accepted.
class SettingsCaches {
 public:
  virtual ~SettingsCaches() = default;
  // The prompt affixes' cached settings record.
  virtual void affixXoaNhoTam() = 0;
};
class NoSettingsCaches : public SettingsCaches {
 public:
  void affixXoaNhoTam() override {}
};

// ---------------------------------------------------------------------------
// Offered by agents and addons

// What follows a sign-in: the add-on self-install sync (force: even when one
// ran lately) and the first-run installs that wait for a login.
class LoginFollowUps {
 public:
  virtual ~LoginFollowUps() = default;
  virtual void dongBoTuCaiNen(bool force) = 0;
  virtual void onBootInstallLoggedIn() = 0;
};
// Until those features land nothing follows.
class NoLoginFollowUps : public LoginFollowUps {
 public:
  void dongBoTuCaiNen(bool) override {}
  void onBootInstallLoggedIn() override {}
};

// ---------------------------------------------------------------------------
// Features not built yet (safe mode, teams, relays, WebAssembly agents,
// skills and memory, terminal-view settings, model proxy, ...)

}  // namespace juv::server
