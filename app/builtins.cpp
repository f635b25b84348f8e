#include "app/builtins.h"

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "internal/base/text.h"
#include "internal/bundle/bundle.h"
#include "internal/logx/log.h"
#include "internal/updater/version.h"

namespace juv::app {

namespace {

bool envIs1(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string(v) == "1";
}

// The manifest version of the first listed add-on of that id; "" when none.
std::string installedVersion(pluginhost::Manager& m, const std::string& id) {
  for (const auto& i : m.List())
    if (i.manifest.ID == id) return i.manifest.Version;
  return "";
}

bool installed(pluginhost::Manager& m, const std::string& id) {
  for (const auto& i : m.List())
    if (i.manifest.ID == id) return true;
  return false;
}

std::string zipVersion(const std::string& id) {
  auto z = bundle::readZipManifest(id);
  return z ? z->version : std::string();
}

Status installBundled(pluginhost::Manager& m, const std::string& id) {
  auto zip = bundle::Zip(id);
  if (!zip) return Err("thiếu gói nhúng " + id);
  auto r = m.InstallZip(*zip);
  if (!r.ok()) return r.error();
  return Status::Ok();
}

void goDanhSach(pluginhost::Manager& m, const std::vector<std::string>& ids, const char* okFmt, const char* loiFmt) {
  for (const auto& id : ids) {
    if (!installed(m, id)) continue;
    if (Status st = m.ForceUninstall(id); st.ok()) {
      logx::Printf(fmt::runtime(okFmt), id);
    } else {
      logx::Printf(fmt::runtime(loiFmt), id, st.error().msg);
    }
  }
}

}  // namespace

void ensureNghiHuu(pluginhost::Manager& m) {
  goDanhSach(m, pluginhost::BuiltinNghiHuu(), "đã gỡ module {} — đã nghỉ hưu (thay bằng app mới)",
             "cảnh báo: gỡ module nghỉ hưu {} lỗi: {}");
}

void ensureGoXemManScreenshot(pluginhost::Manager& m) {
  goDanhSach(m, {"screenshot", "xem-man"}, "đã gỡ module {} — đã bỏ khỏi Chợ (Live/QOX thay thế)",
             "cảnh báo: gỡ module {} (đã bỏ khỏi Chợ) lỗi: {}");
}

void ensureCore(pluginhost::Manager& m) {
  if (!bundle::Zip("core")) {
    logx::Printf("cảnh báo: thiếu core nhúng — giao diện chính sẽ trống");
    return;
  }
  const std::string pkg = zipVersion("core");
  const std::string cur = installedVersion(m, "core");
  if (installed(m, "core") && !cur.empty() && (pkg.empty() || updater::SemverCmp(cur, pkg) >= 0)) return;
  if (Status st = installBundled(m, "core"); st.ok()) {
    logx::Printf("đã cài core {} từ gói nhúng (trước: {})", pkg, logx::Quote(cur));
  } else {
    logx::Printf("cảnh báo: cài core nhúng lỗi: {}", st.error().msg);
  }
}

void ensureBuiltins(pluginhost::Manager& m, const std::string& cfgDir) {
  for (const auto& row : bundle::Entries()) {
    auto zm = bundle::readZipManifest(row.id);
    if (!zm || !zm->builtin) continue;
    if (row.id == "qox" && a3ThayQOX(cfgDir)) continue;
    if (zm->version.empty()) {
      logx::Printf("cảnh báo: thiếu gói nhúng builtin {}", row.id);
      continue;
    }
    const bool co = installed(m, row.id);
    const std::string cur = installedVersion(m, row.id);
    if (co && updater::SemverCmp(cur, zm->version) >= 0) continue;
    if (Status st = installBundled(m, row.id); st.ok()) {
      logx::Printf("đã cài builtin {} {} từ gói nhúng (trước: {})", row.id, zm->version, logx::Quote(cur));
    } else {
      logx::Printf("cảnh báo: cài builtin {} lỗi: {}", row.id, st.error().msg);
    }
  }
}

bool a3ThayQOX(const std::string& cfgDir) {
  if (envIs1("JUV_QOX_LEGACY")) return false;
  if (envIs1("JUV_A3_THAY_QOX")) return true;
  if (cfgDir.empty()) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(cfgDir) / "a3-thay-qox", ec));
}

void ensureA3ThayQOX(pluginhost::Manager& m, const std::string& cfgDir) {
  if (!a3ThayQOX(cfgDir)) return;
  m.BatBiDanhQOX(true);
  if (!installed(m, "qox") || !installed(m, "a3")) return;
  if (Status st = m.ForceUninstall("qox"); !st.ok()) {
    logx::Printf("cảnh báo: gỡ plugin qox (A3 thay thế) lỗi: {}", st.error().msg);
    return;
  }
  logx::Printf(
      "đã gỡ plugin qox — a3 thay thế (công tắc a3-thay-qox); lệnh `juv qox` giờ là bí danh; muốn quay lại: bỏ "
      "JUV_A3_THAY_QOX hoặc xoá {}/a3-thay-qox rồi cài lại qox",
      cfgDir);
}

void ensureSuiteAbsorbed(pluginhost::Manager& m) {
  static const std::vector<std::string> absorbed{"zidori",         "pretty-prompt", "prompt-saver",  "share-chat",
                                                 "agents-manager", "remote-relay",  "screen-master", "ram-manager",
                                                 "file-manager",   "update-banner", "agent-chat"};
  if (!installed(m, "juv-suite")) return;
  goDanhSach(m, absorbed, "đã gỡ plugin lẻ {} (gộp vào juv-suite)", "cảnh báo: gỡ plugin đã-gộp {} lỗi: {}");
}

void ensureKeppoTrongLoi(pluginhost::Manager& m) {
  if (!installed(m, "keppo-mini")) return;
  if (Status st = m.ForceUninstall("keppo-mini"); st.ok()) {
    logx::Printf("đã gỡ module keppo-mini — Keppo nay nằm trong chính binary juv");
  } else {
    logx::Printf("cảnh báo: gỡ module keppo-mini (đã vào lõi) lỗi: {}", st.error().msg);
  }
}

void ensureBundledUpgrades(pluginhost::Manager& m) {
  for (const auto& i : m.List()) {
    const std::string& id = i.manifest.ID;
    if (i.manifest.Core || !bundle::Zip(id)) continue;
    const std::string cur = i.VersionCho();
    const std::string pkg = zipVersion(id);
    if (cur.empty() || pkg.empty() || !verLess(cur, pkg)) continue;
    if (Status st = installBundled(m, id); st.ok()) {
      logx::Printf("đã nâng {} {}→{} từ gói nhúng", id, cur, pkg);
    } else {
      logx::Printf("nâng cấp {} từ gói nhúng lỗi: {}", id, st.error().msg);
    }
  }
}

bool verLess(const std::string& a, const std::string& b) {
  auto part = [](const std::vector<std::string>& parts, size_t i) -> long long {
    if (i >= parts.size()) return 0;
    std::string p = TrimSpace(parts[i]);
    if (p.empty() || p.size() > 18) return 0;
    for (char c : p)
      if (c < '0' || c > '9') return 0;
    return std::stoll(p);
  };
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
      size_t dot = s.find('.', start);
      out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return out;
  };
  const auto pa = split(a), pb = split(b);
  for (size_t i = 0; i < 3; ++i) {
    long long x = part(pa, i), y = part(pb, i);
    if (x != y) return x < y;
  }
  return false;
}

void donAddonKhoiDong(pluginhost::Manager& m, const std::string& cfgDir) {
  ensureNghiHuu(m);
  ensureGoXemManScreenshot(m);
  if (envIs1("JUV_DEV_PLUGINS")) {
    logx::Printf("[dev] JUV_DEV_PLUGINS=1 — không cài/nâng plugin từ gói nhúng, dùng nguyên thư mục {}",
                 m.PluginsDir());
    return;
  }
  ensureCore(m);
  ensureBuiltins(m, cfgDir);
  ensureA3ThayQOX(m, cfgDir);
  ensureSuiteAbsorbed(m);
  ensureKeppoTrongLoi(m);
  ensureBundledUpgrades(m);
}

}  // namespace juv::app
