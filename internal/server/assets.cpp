#include <openssl/sha.h>

#include <fmt/format.h>

#include "internal/server/tables.h"
#include "internal/server/features.h"
#include "internal/server/server.h"
#include "internal/updater/version.h"

namespace juv::server {

// Web files are stamped with the start of their content digest; the stamp is
// remembered for the life of the process.
std::string Server::dauBam(const std::string& path) {
  if (!web) return updater::HostVersion;
  {
    std::lock_guard<std::mutex> lk(bamMu_);
    if (auto it = bamAsset_.find(path); it != bamAsset_.end()) return it->second;
  }
  std::string name = path;
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  auto node = web->Open(name);
  if (!node || node->dir) return updater::HostVersion;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(node->data.data()), node->data.size(), d);
  std::string stamp = fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
  std::lock_guard<std::mutex> lk(bamMu_);
  bamAsset_.emplace(path, stamp);
  return stamp;
}

std::string Server::danDauAsset(const std::string& html) {
  const RE2& re = reAssetTinh();
  std::string out;
  re2::StringPiece input(html);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= html.size() &&
         re.Match(input, pos, html.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - html.data());
    size_t end = start + m[0].size();
    out.append(html, pos, start - pos);
    const std::string ref(m[2]);
    std::string stamp = features_->get<Addons>().stamp(ref).value_or(dauBam(ref));
    if (stamp.empty()) {
      out.append(m[0].data(), m[0].size());
    } else {
      out += std::string(m[1]) + "=\"" + std::string(m[2]) + "?v=" + stamp + "\"";
    }
    pos = end > start ? end : end + 1;
  }
  if (pos < html.size()) out.append(html, pos, std::string::npos);
  return out;
}

void datCacheTinh(ResponseWriter& w, const Request& r) {
  if (!r.Query("v").empty()) {
    w.header().Set("Cache-Control", "public, max-age=31536000, immutable");
  } else {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
  }
}

}  // namespace juv::server
