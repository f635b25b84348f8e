#include "internal/server/server.h"
#include "internal/updater/version.h"

namespace juv::server {

namespace {

bool endsWith(const std::string& s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

}  // namespace

bool Server::serveIndexWithNonce(ResponseWriter& w, Request&) {
  if (uiNonce.empty() || !web) return false;
  auto node = web->Open("index.html");
  if (!node || node->dir) return false;
  std::string page = danDauAsset(node->data);
  page = chenSauHead(page, "<script>window.__JUV_UI_NONCE__=" + encodeJSON(nlohmann::json(uiNonce)) +
                               ";</script>");
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.header().Set("Cache-Control", "no-store, must-revalidate");
  w.WriteHeader(200);
  w.Write(page);
  return true;
}

void Server::handleWebFiles(ResponseWriter& w, Request& r) {
  const std::string& p = r.path;
  if (endsWith(p, ".js") || endsWith(p, ".css")) {
    datCacheTinh(w, r);
  } else if (p == "/" || endsWith(p, ".html")) {
    w.header().Set("Cache-Control", "no-store, must-revalidate");
  } else {
    w.header().Set("Cache-Control", "no-cache");
  }
  if ((p == "/" || p == "/index.html") && laDieuHuongTrang(r) && serveIndexWithNonce(w, r)) return;
  if (!web) {
    httpd::NotFound(w, r);
    return;
  }
  httpd::ServeFS(w, r, *web);
}

void Server::handlePing(ResponseWriter& w, Request&) {
  writeJSON(w, 200, nlohmann::json{{"juv", true}, {"boot_id", bootID}, {"version", updater::HostVersion}});
}

void Server::handleOpenFilesFolders(ResponseWriter& w, Request&) {
  writeError(w, 400, "chỉ hỗ trợ macOS");
}

}  // namespace juv::server
