#include "internal/pluginhost/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "internal/agents/catalog.h"
#include "internal/fsx/fsx.h"
#include "internal/installkit/giainen.h"
#include "internal/logx/log.h"

namespace juv::pluginhost {

namespace fs = std::filesystem;

Error ErrNotFound() { return Err(KindNotFound, kErrNotFound); }
Error ErrDisabled() { return Err(KindDisabled, kErrDisabled); }
Error ErrCoreModule() { return Err(KindCoreModule, kErrCoreModule); }

const std::vector<std::string>& BuiltinNghiHuu() {
  static const std::vector<std::string> ids{"bao-loi", "forum"};
  return ids;
}

namespace {

// Leftovers of an installation cut short.
constexpr std::string_view kInstallPrefix = ".install-";
constexpr std::string_view kOldMark = ".old-";

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The manifest's keys are matched without regard to letter case.
nlohmann::json keysLower(const nlohmann::json& j) {
  nlohmann::json out = nlohmann::json::object();
  for (auto it = j.begin(); it != j.end(); ++it) {
    std::string k = lower(it.key());
    if (!out.contains(k)) out[k] = it.value();
  }
  return out;
}

std::string str(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const nlohmann::json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}
std::vector<std::string> strs(const nlohmann::json& o, const char* k) {
  std::vector<std::string> out;
  auto it = o.find(k);
  if (it == o.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

agents::Extra extraOf(const std::string& addonID, const AgentKhai& a) {
  agents::Extra e;
  e.spec.ID = a.ID;
  e.spec.Name = a.Name;
  e.spec.Commands = a.Commands;
  e.spec.LoginGlobs = a.LoginGlobs;
  e.AddonID = addonID;
  e.Icon = a.Icon;
  e.SpawnMode = a.SpawnMode;
  e.Avatar = a.Avatar;
  e.Phien.NewArgs = a.NewArgs;
  e.Phien.ResumeArgs = a.ResumeArgs;
  e.Phien.BypassArgs = a.BypassArgs;
  e.Phien.NodeMin = a.NodeMin;
  return e;
}

std::string randomHex(size_t n) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) s += hex[rng() % 16];
  return s;
}

bool laThuMucCon(const std::string& parent, const std::string& child) {
  const std::string p = fsx::Clean(parent), c = fsx::Clean(child);
  return c.size() > p.size() + 1 && c.compare(0, p.size(), p) == 0 && c[p.size()] == '/' &&
         c.find('/', p.size() + 1) == std::string::npos;
}

}  // namespace

Result<Manifest> parseManifest(std::string_view text) {
  auto raw = nlohmann::json::parse(text, nullptr, false);
  if (raw.is_discarded() || !raw.is_object()) return Err("manifest.json không phải JSON object hợp lệ");
  const nlohmann::json j = keysLower(raw);
  Manifest m;
  m.ID = str(j, "id");
  m.Name = str(j, "name");
  m.Version = str(j, "version");
  m.Description = str(j, "description");
  m.Entry = str(j, "entry");
  m.Runtime = str(j, "runtime");
  m.UIScript = str(j, "ui_script");
  m.UIEntry = str(j, "ui_entry");
  m.UIMode = str(j, "ui_mode");
  m.AppPage = str(j, "app_page");
  m.AgentID = str(j, "agent_id");
  m.Core = flag(j, "core");
  m.Builtin = flag(j, "builtin");
  m.Ngoai = flag(j, "ngoai");
  if (auto it = j.find("agent"); it != j.end() && it->is_object()) {
    const nlohmann::json a = keysLower(*it);
    AgentKhai k;
    k.ID = str(a, "id");
    k.Name = str(a, "name");
    k.Icon = str(a, "icon");
    k.SpawnMode = str(a, "spawn_mode");
    k.Avatar = str(a, "avatar");
    k.Commands = strs(a, "commands");
    k.LoginGlobs = strs(a, "login_globs");
    k.NewArgs = strs(a, "new_args");
    k.ResumeArgs = strs(a, "resume_args");
    k.BypassArgs = strs(a, "bypass_args");
    if (auto n = a.find("node_min"); n != a.end()) {
      if (n->is_string()) k.NodeMin = n->get<std::string>();
      if (n->is_number()) k.NodeMin = n->dump();
    }
    m.Agent = std::move(k);
  }
  if (m.ID.empty()) return Err("manifest thiếu trường id");
  if (m.Entry.empty() && m.UIScript.empty()) return Err("manifest thiếu entry hoặc ui_script");
  m.raw = std::make_shared<const nlohmann::json>(std::move(raw));
  return m;
}

Result<Manifest> readManifest(const std::string& folder) {
  auto text = fsx::DocFile((fs::path(folder) / "manifest.json").string());
  if (!text.ok()) return text.error();
  return parseManifest(*text);
}

bool idHopLe(std::string_view id) {
  if (id.size() < 2 || id.size() > 32) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

Status kiemAgent(const Manifest& m) {
  if (!m.Agent) return Status::Ok();
  return agents::kiemExtra(extraOf(m.ID, *m.Agent));
}

Manager::Manager(std::string pluginsDir, std::string stateFile)
    : pluginsDir_(std::move(pluginsDir)), stateFile_(std::move(stateFile)) {}

std::map<std::string, bool> Manager::loadState() const {
  std::map<std::string, bool> out;
  auto text = fsx::DocFile(stateFile_);
  if (!text.ok()) return out;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end(); ++it)
    if (it->is_boolean()) out[it.key()] = it->get<bool>();
  return out;
}

Status Manager::saveStateLocked() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& id : order_) {
    const Entry& e = items_.at(id);
    j[id] = e.manifest.Core || e.manifest.Builtin || e.enabled;
  }
  return fsx::GhiJSONChac(stateFile_, j, 0600);
}

Status Manager::Discover() {
  std::error_code ec;
  std::vector<std::string> names;
  if (fs::exists(pluginsDir_, ec)) {
    fs::directory_iterator it(pluginsDir_, ec);
    if (ec) return Err("đọc thư mục plugin " + pluginsDir_ + ": " + ec.message());
    for (const auto& e : it) {
      std::error_code e2;
      if (e.is_directory(e2)) names.push_back(e.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  const auto state = loadState();

  std::map<std::string, Entry> items;
  std::vector<std::string> order;
  std::map<std::string, std::string> loi;
  for (const auto& name : names) {
    const std::string dir = (fs::path(pluginsDir_) / name).string();
    if (name.rfind(kInstallPrefix, 0) == 0 || name.find(kOldMark) != std::string::npos) {
      fs::remove_all(dir, ec);
      continue;
    }
    auto m = readManifest(dir);
    if (!m.ok()) continue;
    if (Status st = kiemAgent(*m); !st.ok()) {
      logx::Printf("bỏ qua plugin {}: {}", m->ID, st.error().msg);
      loi[m->ID] = st.error().msg;
      continue;
    }
    if (items.count(m->ID)) continue;
    Entry e;
    e.dir = dir;
    e.nguon = (m->Ngoai || fsx::CoFile((fs::path(dir) / ".ngoai").string())) ? 1 : 0;
    if (m->Core || m->Builtin) {
      e.enabled = true;
    } else if (auto s = state.find(m->ID); s != state.end()) {
      e.enabled = s->second;
    }
    std::string id = m->ID;
    e.manifest = std::move(*m);
    items.emplace(id, std::move(e));
    order.push_back(id);
  }
  {
    std::unique_lock l(mu_);
    items_ = std::move(items);
    order_ = std::move(order);
    loiNap_ = std::move(loi);
  }
  dongBoAgent();
  return Status::Ok();
}

// The agents of the switched-on add-ons go to the agent catalogue, which
// checks every declaration again before it keeps one.
void Manager::dongBoAgent() {
  std::vector<agents::Extra> list;
  {
    std::shared_lock l(mu_);
    for (const auto& id : order_) {
      const Entry& e = items_.at(id);
      if (!e.enabled || !e.manifest.Agent) continue;
      list.push_back(extraOf(id, *e.manifest.Agent));
    }
  }
  agents::SetExtra(list);
}

std::vector<Info> Manager::List() const {
  std::shared_lock l(mu_);
  std::vector<Info> out;
  for (const auto& id : order_) {
    const Entry& e = items_.at(id);
    Info i;
    i.manifest = e.manifest;
    i.dir = e.dir;
    i.Enabled = e.enabled;
    out.push_back(std::move(i));
  }
  return out;
}

bool Manager::Co(const std::string& id) const {
  std::shared_lock l(mu_);
  return items_.count(id) > 0;
}

std::optional<Info> Manager::Tim(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  Info i;
  i.manifest = it->second.manifest;
  i.dir = it->second.dir;
  i.Enabled = it->second.enabled;
  return i;
}

std::optional<std::string> Manager::PluginDir(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  return it->second.dir;
}

std::optional<std::pair<std::string, std::string>> Manager::UIDir(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return std::nullopt;
  const Manifest& m = it->second.manifest;
  return std::make_pair((fs::path(it->second.dir) / "ui").string(), m.UIScript.empty() ? m.UIEntry : m.UIScript);
}

bool Manager::CamUITinh(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = items_.find(id);
  if (it == items_.end()) return false;
  return it->second.nguon != 0 || it->second.manifest.UIMode == "khung";
}

bool Manager::Bat(const std::string& id) const {
  std::shared_lock l(mu_);
  auto it = items_.find(id);
  return it != items_.end() && it->second.enabled;
}

Status Manager::SetEnabled(const std::string& id, bool on) {
  Status st;
  {
    std::unique_lock l(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return ErrNotFound();
    if (!on && (it->second.manifest.Core || it->second.manifest.Builtin)) return ErrCoreModule();
    it->second.enabled = on;
    st = saveStateLocked();
  }
  dongBoAgent();
  return st;
}

Result<Manifest> Manager::InstallZip(std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(pluginsDir_, ec);
  const std::string staging = (fs::path(pluginsDir_) / (std::string(kInstallPrefix) + randomHex(12))).string();
  const std::string archive = staging + ".zip";
  struct Don {
    std::string a, b;
    ~Don() {
      std::error_code e;
      if (!a.empty()) fs::remove(a, e);
      if (!b.empty()) fs::remove_all(b, e);
    }
  } don{archive, staging};

  if (Status st = fsx::GhiChac(archive, bytes, 0600); !st.ok()) return st.error();
  fs::create_directory(staging, ec);
  if (ec) return Err("tạo thư mục cài " + staging + ": " + ec.message());
  if (Status st = installkit::extractZipFlat(archive, staging); !st.ok())
    return Err("artifact không phải zip hợp lệ: " + st.error().msg);
  auto m = readManifest(staging);
  if (!m.ok()) return Err("artifact thiếu manifest hợp lệ: " + m.error().msg);
  // The id becomes the folder's name: nothing but a plain name may pass.
  if (!idHopLe(m->ID)) return Err("artifact thiếu manifest hợp lệ: id " + logx::Quote(m->ID) + " không hợp lệ");
  if (Status st = kiemAgent(*m); !st.ok()) return st.error();

  const std::string target = (fs::path(pluginsDir_) / m->ID).string();
  const std::string old = target + std::string(kOldMark) + randomHex(8);
  const bool hadOld = fs::exists(fs::symlink_status(target, ec));
  if (hadOld) {
    fs::rename(target, old, ec);
    if (ec) return Err("đổi chỗ thư mục cũ " + target + ": " + ec.message());
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code e2;
    if (hadOld) fs::rename(old, target, e2);
    return Err("đặt thư mục mới " + target + ": " + ec.message());
  }
  don.b.clear();
  if (hadOld) fs::remove_all(old, ec);
  if (Status st = Discover(); !st.ok()) return st.error();
  return *m;
}

Status Manager::ForceUninstall(const std::string& id) {
  std::string dir;
  {
    std::shared_lock l(mu_);
    auto it = items_.find(id);
    if (it == items_.end()) return ErrNotFound();
    if (it->second.manifest.Core) return ErrCoreModule();
    dir = it->second.dir;
  }
  // Only a folder right inside the plug-ins folder goes; a link there is
  // removed as a link, never followed.
  if (!laThuMucCon(pluginsDir_, dir)) return Err("thư mục plugin nằm ngoài " + pluginsDir_ + ": " + dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return Err("xoá " + dir + ": " + ec.message());
  return Discover();
}

void Manager::BatBiDanhQOX(bool on) {
  std::unique_lock l(mu_);
  biDanhQOX_ = on;
}

bool Manager::BiDanhQOX() const {
  std::shared_lock l(mu_);
  return biDanhQOX_;
}

std::map<std::string, std::string> Manager::LoiNap() const {
  std::shared_lock l(mu_);
  return loiNap_;
}

void Manager::SetHostURL(const std::string& url) {
  std::unique_lock l(mu_);
  hostURL_ = url;
}

std::string Manager::HostURL() const {
  std::shared_lock l(mu_);
  return hostURL_;
}

void Manager::SetSuaEnv(std::function<std::vector<std::string>(std::vector<std::string>)> fn) {
  std::unique_lock l(mu_);
  suaEnv_ = std::move(fn);
}

std::vector<std::string> Manager::SuaEnv(std::vector<std::string> env) const {
  std::function<std::vector<std::string>(std::vector<std::string>)> fn;
  {
    std::shared_lock l(mu_);
    fn = suaEnv_;
  }
  return fn ? fn(std::move(env)) : env;
}

void Manager::StartHooks() {}
void Manager::Shutdown() {}

// Running add-ons belongs to the add-on host, which this build does not
// carry: no add-on answers a call yet.
Result<nlohmann::json> Manager::Invoke(const std::string&, const std::string&, const nlohmann::json&) {
  return ErrNotFound();
}

Result<nlohmann::json> Manager::InvokeSettings(const std::string&, const std::string&, const nlohmann::json&) {
  return ErrNotFound();
}

}  // namespace juv::pluginhost
