#include "internal/server/features/addons/addons.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <filesystem>

#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/bundle/bundle.h"
#include "internal/pluginhost/manager.h"
#include "internal/server/core/json_reply.h"
#include "internal/server/core/web.h"
#include "internal/server/core/ws_origin.h"
#include "internal/updater/version.h"
#include "platform/platform.h"

namespace juv::server {

namespace {

// Serves the files of one UI folder under a URL prefix, so the static file
// server's relative redirects and folder pages work on the real address.
class UnderPrefix : public httpd::FileSystem {
 public:
  UnderPrefix(std::string prefix, std::shared_ptr<httpd::FileSystem> fs)
      : prefix_(std::move(prefix)), fs_(std::move(fs)) {}
  std::optional<httpd::FsNode> Open(const std::string& name) const override {
    if (name == prefix_) return fs_->Open(".");
    if (name.size() > prefix_.size() && name.compare(0, prefix_.size(), prefix_) == 0 && name[prefix_.size()] == '/') {
      return fs_->Open(name.substr(prefix_.size() + 1));
    }
    return std::nullopt;
  }

 private:
  std::string prefix_;  // clean, relative: "plugins/<id>/ui"
  std::shared_ptr<httpd::FileSystem> fs_;
};

// Serves "/" + file of the folder ui at the address base + "/" + file.
void serveUnder(ResponseWriter& w, Request& r, const std::string& base, const std::string& file,
                std::shared_ptr<httpd::FileSystem> ui) {
  std::string clean = httpd::CleanPath("/" + file);
  UnderPrefix fs(base.substr(1), std::move(ui));
  std::string saved = r.path;
  r.path = base + (clean == "/" ? "/" : clean);
  httpd::ServeFS(w, r, fs);
  r.path = saved;
}

std::string strOf(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The add-ons installed on disk, as the plug-in manager lists them.
class ManagerSource : public AddonSource {
 public:
  explicit ManagerSource(pluginhost::Manager& m) : m_(m) {}
  std::vector<AddonUI> list() const override {
    std::vector<AddonUI> out;
    for (const auto& i : m_.List()) {
      AddonUI a;
      a.id = i.manifest.ID;
      a.manifest = i.manifest.raw ? *i.manifest.raw : nlohmann::json::object();
      a.enabled = i.Enabled;
      // A switched-off add-on is not served.
      a.usable = i.Enabled;
      a.camUITinh = m_.CamUITinh(a.id);
      a.khung = i.manifest.UIMode == "khung";
      std::error_code ec;
      const std::filesystem::path ui = std::filesystem::path(i.dir) / "ui";
      if (std::filesystem::is_directory(ui, ec)) a.ui = httpd::DiskFS(ui.string());
      out.push_back(std::move(a));
    }
    return out;
  }

 private:
  pluginhost::Manager& m_;
};

}  // namespace

std::vector<AddonUI> addonUIKemSan() {
  std::vector<AddonUI> out;
  for (const auto& p : bundle::Packages()) {
    AddonUI a;
    a.id = p.id;
    a.manifest = p.manifest;
    a.ui = p.ui;
    a.khung = strOf(p.manifest, "ui_mode") == "khung";
    out.push_back(std::move(a));
  }
  return out;
}

std::string standaloneEntry(const std::string& appPage) {
  std::string p = TrimSpace(appPage);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (auto slash = p.rfind('/'); slash != std::string::npos) p = p.substr(slash + 1);
  if (p.empty() || p == "." || p == "..") return "app.html";
  return p;
}

bool taChePluginUI(const std::string& path, std::string* id, std::string* file) {
  constexpr std::string_view kPrefix = "/plugins/";
  if (path.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  std::string rest = path.substr(kPrefix.size());
  size_t a = rest.find('/');
  if (a == std::string::npos) return false;
  size_t b = rest.find('/', a + 1);
  if (b == std::string::npos) return false;
  std::string first = rest.substr(0, a), second = rest.substr(a + 1, b - a - 1), third = rest.substr(b + 1);
  if (second != "ui" || first.empty() || third.empty()) return false;
  if (id) *id = first;
  if (file) *file = third;
  return true;
}

std::string dauPluginUI(int64_t modTime, size_t size) {
  return Base36(static_cast<unsigned long long>(modTime < 0 ? 0 : modTime)) + "-" + Base36(size);
}

// A reference into an add-on's UI folder gets the add-on stamp; the built-in
// packages have no modification time, so their content digest stands in.
Addons::Addons(Services& s) : s_(s) {
  if (s.mgr) {
    src_ = std::make_unique<ManagerSource>(*s.mgr);
  } else {
    src_ = std::make_unique<AddonSource>();
  }
}

void Addons::useSource(std::unique_ptr<AddonSource> src) { src_ = std::move(src); }

std::optional<AddonUI> Addons::timAddon(const std::string& id) const {
  for (auto& a : src_->list()) {
    if (a.id == id) return a;
  }
  return std::nullopt;
}

std::optional<std::string> Addons::stamp(const std::string& path) const {
  std::string id, file;
  if (!taChePluginUI(path, &id, &file)) return std::nullopt;
  auto a = timAddon(id);
  if (!a || !a->ui) return "";
  std::string clean = httpd::CleanPath("/" + file);
  auto node = a->ui->Open(clean.substr(1));
  if (!node || node->dir) return "";
  if (node->modTime) return dauPluginUI(*node->modTime, node->data.size());
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(node->data.data()), node->data.size(), d);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", d[0], d[1], d[2], d[3]);
}

void Addons::handlePluginsList(ResponseWriter& w, Request&) {
  if (!s_.requireAuth(w)) return;
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& a : src_->list()) {
    nlohmann::json row = a.manifest.is_object() ? a.manifest : nlohmann::json::object();
    row["id"] = a.id;
    if (!row.contains("version")) row["version"] = "";
    if (!row.contains("ui_script")) row["ui_script"] = "";
    row["enabled"] = a.enabled;
    rows.push_back(std::move(row));
  }
  auto self = platform::SelfExePath();
  writeJSON(w, 200,
            nlohmann::ordered_json{{"host_version", updater::HostVersion},
                                   {"juv_bin", self.ok() ? *self : std::string("juv")},
                                   {"plugins", std::move(rows)}});
}

void Addons::handlePluginUI(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  auto a = timAddon(id);
  if (!a || a->camUITinh || a->khung || !a->ui) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  datCacheTinh(w, r);
  if (r.Query("v").empty()) w.header().Set("Pragma", "no-cache");
  serveUnder(w, r, "/plugins/" + id + "/ui", r.PathValue("file"), a->ui);
}

bool Addons::requireAppAuth(ResponseWriter& w, Request& r) {
  auto t = auth::LoadToken();
  if (t.ok()) return true;
  if (t.failedWith(auth::Kind::NoToken)) {
    httpd::Redirect(w, r, "/", 302);
  } else {
    writeError(w, 500, "không đọc được phiên đăng nhập");
  }
  return false;
}

void Addons::handleAppPage(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  auto a = timAddon(id);
  // Frame add-ons belong to the frame shell, which is not part of this host yet.
  if (!a || !a->usable || a->khung || strOf(a->manifest, "ui_mode") != "standalone" || a->camUITinh || !a->ui) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  if (!requireAppAuth(w, r)) return;
  std::string entry = standaloneEntry(strOf(a->manifest, "app_page"));
  w.header().Set("Cache-Control", "no-store, must-revalidate");
  auto node = a->ui->Open(entry);
  if ((id == "live" || id == "tivrel") && !s_.uiNonce.empty() && hostNhanNonce(r) && laDieuHuongTrang(r) && node &&
      !node->dir) {
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    w.Write(chenSauHead(node->data,
                        "<script>window.__JUV_UI_NONCE__=" + encodeJSON(nlohmann::json(s_.uiNonce)) + ";</script>"));
    return;
  }
  if (!node || node->dir) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  httpd::ServeContent(w, r, entry, *node);
}

void Addons::handleAppAsset(ResponseWriter& w, Request& r) {
  std::string id = r.PathValue("id");
  auto a = timAddon(id);
  if (!a || !a->usable || a->khung || strOf(a->manifest, "ui_mode") != "standalone" || a->camUITinh) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  if (!requireAppAuth(w, r)) return;
  if (!a->ui) {
    httpd::Error(w, "404 page not found", 404);
    return;
  }
  w.header().Set("Cache-Control", "no-store, must-revalidate");
  serveUnder(w, r, "/app/" + id, r.PathValue("file"), a->ui);
}

}  // namespace juv::server
