// The persona chats' settings file keppo_conv.json, as far as playlists go:
// each chat's model (kept as it is) and the playlist it runs on. Read afresh
// under one lock by every operation; an unreadable file reads as empty.
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "internal/fsx/fsx.h"
#include "internal/server/features/cpa/cpa.h"
#include "pkg/cpa/caps.h"
#include "pkg/cpa/playlist.h"

namespace juv::server {

namespace {

std::mutex& kpCfgMu() {
  static std::mutex mu;
  return mu;
}

std::string kpCfgPath() {
  auto d = config::Dir();
  if (!d.ok() || d->empty()) return "";
  return fsx::Join({*d, "keppo_conv.json"});
}

nlohmann::json kpCfgDoc(const std::string& path) {
  auto raw = fsx::DocFile(path);
  if (!raw.ok()) return nlohmann::json::object();
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

std::string chuoiCua(const nlohmann::json& e, const char* k) {
  if (!e.is_object()) return "";
  auto it = e.find(k);
  return it != e.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void CpaPlaylists::kpCfgGhiPlaylist(int64_t conv, const std::string& playlist) {
  const std::string path = kpCfgPath();
  if (path.empty()) return;
  std::lock_guard l(kpCfgMu());
  nlohmann::json f = kpCfgDoc(path);
  const std::string key = std::to_string(conv);
  const std::string model = f.contains(key) ? chuoiCua(f[key], "model") : "";
  if (!model.empty() || !playlist.empty()) {
    nlohmann::json e{{"model", model}};
    if (!playlist.empty()) e["playlist"] = playlist;
    f[key] = std::move(e);
  } else {
    f.erase(key);
  }
  (void)fsx::GhiChac(path, f.dump(), 0644);
}

std::string CpaPlaylists::kpCfgPlaylist(int64_t conv) {
  const std::string path = kpCfgPath();
  if (path.empty()) return "";
  std::lock_guard l(kpCfgMu());
  nlohmann::json f = kpCfgDoc(path);
  auto it = f.find(std::to_string(conv));
  return it == f.end() ? "" : chuoiCua(*it, "playlist");
}

std::vector<std::string> CpaPlaylists::webCuaPL(const std::string& id) {
  return cpa::WebCuaPL(id).value_or(std::vector<std::string>{});
}

bool CpaPlaylists::nguonDocAnh(const std::string& id) { return cpa::NguonDocAnh(id); }

ModelPlaylists::CapsNgan CpaPlaylists::capsPlaylist(const std::string& id) {
  if (!cpa::timPL(id)) return {};
  cpa::CapsPL c = caps_.CapsPlaylist(id);
  return {c.Ctx, c.Anh, true};
}

}  // namespace juv::server
