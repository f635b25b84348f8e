#include <fmt/format.h>
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "internal/httpd/fileserver.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/web.h"
#include "internal/server/core/ws_origin.h"
#include "internal/server/features/host/host.h"
#include "internal/server/tables.h"
#include "internal/updater/version.h"

namespace juv::server {

namespace {

bool endsWith(const std::string& s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

bool Host::serveIndexWithNonce(ResponseWriter& w, Request& r) {
  if (s_.uiNonce.empty() || !s_.web || !hostNhanNonce(r)) return false;
  auto node = s_.web->Open("index.html");
  if (!node || node->dir) return false;
  std::string page = danDauAsset(node->data);
  page = chenSauHead(page, "<script>window.__JUV_UI_NONCE__=" + encodeJSON(nlohmann::json(s_.uiNonce)) + ";</script>");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store, must-revalidate");
  w.WriteHeader(200);
  w.Write(page);
  return true;
}

void Host::handleWebFiles(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (endsWith(p, ".js") || endsWith(p, ".css")) {
    datCacheTinh(w, r);
  } else if (p == "/" || endsWith(p, ".html")) {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
  } else {
    w.header().Set("Cache-Control", "no-cache");
  }
  if ((p == "/" || p == "/index.html") && laDieuHuongTrang(r) && serveIndexWithNonce(w, r)) return;
  if (!s_.web) {
    httpd::NotFound(w, r);
    return;
  }
  httpd::ServeFS(w, r, *s_.web);
}

// Web files are stamped with the start of their content digest; the stamp is
// remembered for the life of the process.
std::string Host::dauBam(const std::string& path) {
  if (!s_.web) return updater::HostVersion;
  {
    std::lock_guard<std::mutex> lk(bamMu_);
    if (auto it = bamAsset_.find(path); it != bamAsset_.end()) return it->second;
  }
  std::string name = path;
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  auto node = s_.web->Open(name);
  if (!node || node->dir) return updater::HostVersion;
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(node->data.data()), node->data.size(), d);
  std::string stamp = fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
  std::lock_guard<std::mutex> lk(bamMu_);
  bamAsset_.emplace(path, stamp);
  return stamp;
}

std::string Host::danDauAsset(const std::string& html) {
  const RE2& re = reAssetTinh();
  std::string out;
  re2::StringPiece input(html);
  re2::StringPiece m[3];
  size_t pos = 0;
  while (pos <= html.size() && re.Match(input, pos, html.size(), RE2::UNANCHORED, m, 3)) {
    size_t start = static_cast<size_t>(m[0].data() - html.data());
    size_t end = start + m[0].size();
    out.append(html, pos, start - pos);
    const std::string ref(m[2]);
    auto addon = addonStamps_.stamp(ref);
    std::string stamp = addon ? *addon : dauBam(ref);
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

}  // namespace juv::server
