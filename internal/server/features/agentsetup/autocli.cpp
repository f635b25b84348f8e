// The pinned agent programs the host installs by itself at start.
#include "internal/agentscan/config.h"
#include "internal/agentstore/store.h"
#include "internal/agentwrapper/wrapper.h"
#include "internal/installkit/agentcli.h"
#include "internal/logx/log.h"
#include "internal/server/features/agentsetup/agentsetup.h"
#include "internal/server/features/agentsetup/spawn.h"

namespace juv::server {

void AgentSetup::regAgentIntoJUV(const std::string& id, const std::string& path, const std::string& status) {
  {
    // A scan saving its rows at the same time would undo the registration.
    std::lock_guard lock(scanMu_);
    StoreRef st = openStore();
    if (!st) return;
    (void)st->SetRegistered(id, agentDisplayName(id), path);
    (void)agentscan::MergeAgentConfig(id, path);
    seams_.addons->batModuleAgent(id);
    if (!status.empty()) (void)st->SetStatus(id, status);
  }
  if (s_.agentParts.agents) (void)s_.agentParts.agents->RefreshEnabled();
}

void AgentSetup::tuCaiAgentCLI() {
  auto oc = installkit::DamBaoOpencode(nullptr);
  if (!oc.ok()) {
    logx::Printf("tự cài opencode chưa được, thử lại lần mở sau: {}", oc.error().msg);
  } else if (!oc->empty() && *oc == installkit::OpencodeBinPath()) {
    if (auto [p, ok] = installkit::OpencodeReady(); ok) regAgentIntoJUV("opencode", p, "ok");
  }
  if (stopping_.stop_requested()) return;
  auto pi = installkit::DamBaoPi(nullptr);
  if (!pi.ok()) logx::Printf("tự cài pi chưa được (mạng?), thử lại lần mở sau: {}", pi.error().msg);
  logx::Printf("tự cài agent CLI xong (opencode: {}, pi: {})", oc.ok() ? *oc : "lỗi", pi.ok() ? *pi : "lỗi");
}

}  // namespace juv::server
