// The agent versions the fence was tested against (the cloud's list, else
// the gate's built-in one) beside the versions installed here.
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/server/core/json_reply.h"
#include "internal/server/features/safemode/safemode.h"

namespace juv::server {

namespace {

constexpr std::chrono::seconds kVerifiedTTL{300};

}  // namespace

safegate::BangVerified Safemode::safeBangVerified() {
  const auto now = hooks_.verifiedNow();
  {
    std::lock_guard l(verifiedMu_);
    if (!verifiedCache_.empty() && now - verifiedAt_ < kVerifiedTTL) return verifiedCache_;
  }
  auto a = hooks_.fetchVerified();
  if (a.err || a.status < 200 || a.status > 299) return safegate::Verified();
  auto bang = safegate::PhanTichVerified(a.body);
  if (bang.empty()) return safegate::Verified();
  std::lock_guard l(verifiedMu_);
  verifiedCache_ = bang;
  verifiedAt_ = now;
  return bang;
}

std::map<std::string, std::string> Safemode::safeInstalledRaw() {
  const auto now = hooks_.verifiedNow();
  {
    std::lock_guard l(installedMu_);
    if (installedCache_ && now - installedAt_ < kVerifiedTTL) return *installedCache_;
  }
  std::mutex mu;
  std::map<std::string, std::string> out;
  {
    // The four probes run at once; each is capped at 5 s.
    std::vector<std::jthread> probes;
    for (const auto& agent : safegate::cliHoTro()) {
      probes.emplace_back([this, agent, &mu, &out] {
        std::string v = hooks_.doVersionCLI(agent);
        if (v.empty()) return;
        std::lock_guard l(mu);
        out[agent] = v;
      });
    }
  }
  std::lock_guard l(installedMu_);
  installedCache_ = out;
  installedAt_ = now;
  return out;
}

void Safemode::handleSafeVerified(httpd::ResponseWriter& w, httpd::Request&) {
  if (!s_.requireAuth(w)) return;
  const auto bang = safeBangVerified();
  const auto installed = safeInstalledRaw();
  nlohmann::ordered_json inst = nlohmann::ordered_json::object();
  for (const auto& agent : safegate::cliHoTro()) {
    auto it = installed.find(agent);
    if (it == installed.end() || it->second.empty()) continue;
    bool ok = false;
    if (auto v = bang.find(agent); v != bang.end())
      ok = std::find(v->second.begin(), v->second.end(), it->second) != v->second.end();
    inst[agent] = {{"name", safegate::TenHienThiAgent(agent)},
                   {"raw", it->second},
                   {"display", safegate::RutGonPhienBan(agent, it->second)},
                   {"verified", ok}};
  }
  nlohmann::ordered_json ver = nlohmann::ordered_json::object();
  for (const auto& [k, v] : bang) ver[k] = v;
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200,
            nlohmann::ordered_json{{"ok", true},
                                   {"verified", std::move(ver)},
                                   {"verified_text", safegate::ChuoiBanDaKiemChung(bang)},
                                   {"installed", std::move(inst)}});
}

}  // namespace juv::server
