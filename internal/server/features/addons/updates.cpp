#include "internal/server/features/addons/updates.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/auth/artifact.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/bundle/bundle.h"
#include "internal/logx/log.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/features/addons/addons.h"
#include "internal/updater/version.h"

namespace juv::server {

namespace {

// The add-ons whose work the suite add-on took over.
const std::vector<std::string>& suiteAbsorbedIDs() {
  static const std::vector<std::string> ids = {"zidori",         "pretty-prompt", "prompt-saver",  "redraw-screen",
                                               "agents-manager", "remote-relay",  "screen-master", "ram-manager",
                                               "file-manager",   "update-banner", "agent-chat"};
  return ids;
}

bool laSuiteAbsorbed(const std::string& id) {
  const auto& ids = suiteAbsorbedIDs();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::mutex recentMu;
std::vector<updater::RecentUpgrade>& recentList() {
  static std::vector<updater::RecentUpgrade> list;  // guarded by recentMu
  return list;
}

// The catalogue entry's package for this host: this platform's, else any/any's.
const updater::Artifact* artifactFor(const updater::CatalogPlugin& p) {
  for (std::string_view key : {updater::kPlatform, updater::kAnyPlatform}) {
    auto it = p.Artifacts.find(std::string(key));
    if (it != p.Artifacts.end()) return &it->second;
  }
  return nullptr;
}

const updater::CatalogPlugin* catalogEntry(const updater::Catalog& cat, const std::string& id) {
  for (const auto& p : cat.Plugins)
    if (p.ID == id && artifactFor(p)) return &p;
  return nullptr;
}

// The mode fields of the report. The owner's update mode lives in the cloud
// settings; until that read lands the report carries its defaults.
void ganCheDo(updater::Report& r) {
  r.CheDo = "nhac";
  r.Gio = "03:00";
  r.ChoRanh = true;
  r.BangDoTat = r.CheDo != "nhac";
}

}  // namespace

bool noUpdateMode() {
  const char* v = std::getenv("JUV_NO_UPDATE");
  return v && TrimSpace(v) == "1";
}

std::vector<updater::RecentUpgrade> recentlyUpgraded() {
  std::lock_guard<std::mutex> l(recentMu);
  return recentList();
}

void setRecentUpgrades(std::vector<updater::RecentUpgrade> list) {
  std::lock_guard<std::mutex> l(recentMu);
  recentList() = std::move(list);
}

void ackRecentUpgrades() { setRecentUpgrades({}); }

namespace {
std::vector<updater::Installed> pairsOf(const std::vector<pluginhost::Info>& list) {
  std::vector<updater::Installed> out;
  for (const auto& i : list) {
    const std::string& v = i.VersionCho();
    if (!v.empty()) out.push_back({i.manifest.ID, v});
  }
  return out;
}
}  // namespace

std::vector<updater::Installed> installedPairs(const pluginhost::Manager& m) { return pairsOf(m.List()); }

std::vector<updater::BundledEntry> bundledEntries() {
  std::vector<updater::BundledEntry> out;
  for (const auto& e : bundle::Entries())
    out.push_back({e.id, e.name, e.version, e.description, bundle::Zip(e.id).has_value()});
  return out;
}

std::set<std::string> storeHiddenPluginIDs(const pluginhost::Manager* m) {
  std::set<std::string> ids;
  if (m)
    for (const auto& i : m->List())
      if (i.manifest.Core) ids.insert(i.manifest.ID);
  for (const auto& e : bundle::Entries())
    if (auto zm = bundle::readZipManifest(e.id); zm && zm->builtin) ids.insert(e.id);
  ids.insert({"screenshot", "xem-man", "browser-control"});
  ids.insert(suiteAbsorbedIDs().begin(), suiteAbsorbedIDs().end());
  ids.insert(pluginhost::BuiltinNghiHuu().begin(), pluginhost::BuiltinNghiHuu().end());
  ids.erase("juv-suite");
  return ids;
}

std::optional<std::string> kiemGoiNangCap(std::string_view pkg, const updater::Artifact& art, const std::string& id,
                                          const std::string& latest, const std::string& installed) {
  if (!art.MetaSig.empty())
    return updater::KiemGoiVaChongHaCap(updater::TrustedPubKey, pkg, art, id, latest, updater::kPlatform, installed);
  // Without a signed record nothing binds the signed bytes to this entry: an
  // older signed package, or another add-on's, could be offered under it.
  auto zm = bundle::readZipManifestBytes(std::string(pkg));
  const std::string own = zm ? zm->version : std::string();
  if (auto e = updater::KiemGoiVaChongHaCap(updater::TrustedPubKey, pkg, art, id, own.empty() ? latest : own,
                                            updater::kPlatform, installed))
    return e;
  if (!zm || zm->id != id || zm->version != latest)
    return "gói không ghi đúng id/version của catalog (" + id + " " + latest + ")";
  return std::nullopt;
}

int AutoUpgradePlugins(pluginhost::Manager& m) {
  if (noUpdateMode()) {
    logx::Line("JUV_NO_UPDATE=1 → bỏ qua tự nâng plugin theo registry (máy dev)");
    return 0;
  }
  auto tok = auth::LoadToken();
  if (!tok.ok() || tok->AccessToken.empty()) return 0;
  const std::string& token = tok->AccessToken;
  auto raw = auth::FetchRegistry(token);
  if (!raw.ok()) {
    logx::Printf("auto-update: không lấy được registry: {}", raw.error().msg);
    return 0;
  }
  auto cat = updater::ParseCatalog(*raw);
  if (!cat.ok()) return 0;

  // One snapshot for the report and for the rows' checks.
  const auto list = m.List();
  std::map<std::string, const pluginhost::Info*> snap;
  for (const auto& i : list) snap.emplace(i.manifest.ID, &i);
  const auto rep = updater::Compare(pairsOf(list), *cat, updater::kPlatform, {});

  std::vector<updater::RecentUpgrade> upgraded;
  for (const auto& row : rep.Plugins) {
    if (!row.UpdateAvailable || !row.InRegistry) continue;
    auto it = snap.find(row.ID);
    if (it == snap.end() || it->second->manifest.Core || row.ID == "qox") continue;
    const auto* entry = catalogEntry(*cat, row.ID);
    if (!entry) continue;
    const updater::Artifact& art = *artifactFor(*entry);
    // An empty digest would let any bytes through the download check.
    if (art.SHA256.empty()) {
      logx::Printf("auto-update {}: tải lỗi: {} — bỏ qua", row.ID, "catalog không ghi sha256");
      continue;
    }
    auto pkg = auth::TaiArtifactKiemSha(token, art.URL, art.SHA256);
    if (!pkg.ok()) {
      logx::Printf("auto-update {}: tải lỗi: {} — bỏ qua", row.ID, pkg.error().msg);
      continue;
    }
    if (auto e = kiemGoiNangCap(*pkg, art, row.ID, row.Latest, row.Installed)) {
      logx::Printf("auto-update {}: {} — bỏ qua", row.ID, *e);
      continue;
    }
    auto man = m.InstallZip(*pkg);
    if (!man.ok()) {
      logx::Printf("auto-update {}: cài lỗi: {}", row.ID, man.error().msg);
      continue;
    }
    logx::Printf("auto-update: đã nâng {} {}→{} từ registry", row.ID, row.Installed, man->Version);
    upgraded.push_back({row.ID, row.Name, row.Installed, man->Version});
  }
  const int n = static_cast<int>(upgraded.size());
  if (n > 0) setRecentUpgrades(std::move(upgraded));
  return n;
}

void Addons::handleUpdates(ResponseWriter& w, Request&) {
  if (!s_.requireAuth(w)) return;
  auto tok = auth::LoadToken();
  auto raw = auth::FetchRegistry(tok.ok() ? tok->AccessToken : std::string());
  Result<updater::Catalog> cat =
      raw.ok() ? updater::ParseCatalog(*raw) : Result<updater::Catalog>(Err(raw.error().msg));
  if (!cat.ok()) {
    updater::Report r;
    r.HostVersion = updater::HostVersion;
    r.Note = "Không kết nối được registry: " + cat.error().msg;
    ganCheDo(r);
    auto j = updater::reportJSON(r);
    j["plugins"] = nullptr;
    writeJSON(w, 200, j);
    return;
  }
  std::vector<updater::Installed> installed;
  if (s_.mgr) installed = installedPairs(*s_.mgr);
  updater::Report r = updater::Compare(installed, *cat, updater::kPlatform, bundledEntries());
  const auto hidden = storeHiddenPluginIDs(s_.mgr);
  std::erase_if(r.Plugins, [&](const updater::PluginUpdate& p) { return hidden.count(p.ID) > 0; });
  for (auto& u : recentlyUpgraded())
    if (u.ID != "core" && u.ID.rfind("agent-", 0) != 0 && !laSuiteAbsorbed(u.ID))
      r.RecentlyUpgraded.push_back(std::move(u));
  ganCheDo(r);
  writeJSON(w, 200, updater::reportJSON(r));
}

void Addons::handleUpdatesSeen(ResponseWriter& w, Request&) {
  if (!s_.requireAuth(w)) return;
  ackRecentUpgrades();
  writeJSON(w, 200, nlohmann::json{{"ok", true}});
}

}  // namespace juv::server
