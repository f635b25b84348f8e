#include "internal/server/features.h"

#include "internal/server/affix.h"

namespace juv::server {

namespace {

// What follows a sign-in, through today's free functions of the add-on and
// first-run install features.
class LegacyLoginFollowUps : public LoginFollowUps {
 public:
  void dongBoTuCaiNen(bool force) override { server::dongBoTuCaiNen(force); }
  void onBootInstallLoggedIn() override { server::onBootInstallLoggedIn(); }
};
LegacyLoginFollowUps loginFollowUps;

// The prompt affixes' cache, through its free function.
class LegacySettingsCaches : public SettingsCaches {
 public:
  void affixXoaNhoTam() override { server::affixXoaNhoTam(); }
};
LegacySettingsCaches settingsCaches;

}  // namespace

// Seams of the add-on and first-run install features; they do nothing until
// those features land.
void dongBoTuCaiNen(bool /*force*/) {}
void onBootInstallLoggedIn() {}

Features::Features(Services& s, Server& legacy) : legacy_(legacy) {
  std::get<std::unique_ptr<Signin>>(all_) = std::make_unique<Signin>(s, loginFollowUps);
  std::get<std::unique_ptr<Settings>>(all_) = std::make_unique<Settings>(s, settingsCaches);
  std::get<std::unique_ptr<CloudProxy>>(all_) = std::make_unique<CloudProxy>(s);
}

// Features stop in the reverse order of their construction.
Features::~Features() {
  std::get<std::unique_ptr<CloudProxy>>(all_)->stop();
  std::get<std::unique_ptr<Signin>>(all_)->stop();
}

}  // namespace juv::server
