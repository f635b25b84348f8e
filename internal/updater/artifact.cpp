#include "internal/updater/artifact.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "internal/artifactsign/artifactsign.h"
#include "internal/updater/version.h"

namespace juv::updater {

#ifndef JUV_TRUSTED_PUBKEY
#error "JUV_TRUSTED_PUBKEY must be set by the build"
#endif
const std::string TrustedPubKey = JUV_TRUSTED_PUBKEY;
const std::string ThuPhepPubKey = JUV_THUPHEP_PUBKEY;

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

std::string text(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}
bool flag(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
int64_t number(const json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
std::vector<std::string> texts(const json& j, const char* k) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

Artifact artifactOf(const json& j) {
  return Artifact{text(j, "url"), text(j, "sha256"), text(j, "sig"), text(j, "meta_sig")};
}

std::map<std::string, Artifact> artifactsOf(const json& j) {
  std::map<std::string, Artifact> out;
  auto it = j.find("artifacts");
  if (it == j.end() || !it->is_object()) return out;
  for (const auto& [k, v] : it->items())
    if (v.is_object()) out[k] = artifactOf(v);
  return out;
}

ojson artifactsJSON(const std::map<std::string, Artifact>& m) {
  ojson out = ojson::object();
  for (const auto& [k, a] : m) out[k] = artifactJSON(a);
  return out;
}

void putList(ojson& j, const char* k, const std::vector<std::string>& v) {
  if (!v.empty()) j[k] = v;
}

}  // namespace

Result<Catalog> ParseCatalog(std::string_view raw) {
  json j = json::parse(raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Err("catalog không đọc được");
  Catalog c;
  if (auto h = j.find("host"); h != j.end() && h->is_object()) {
    c.Host.Version = text(*h, "version");
    c.Host.Artifacts = artifactsOf(*h);
  }
  if (auto ps = j.find("plugins"); ps != j.end() && ps->is_array()) {
    for (const auto& p : *ps) {
      if (!p.is_object()) continue;
      CatalogPlugin cp;
      cp.ID = text(p, "id");
      cp.Name = text(p, "name");
      cp.Version = text(p, "version");
      cp.Description = text(p, "description");
      cp.DescriptionEn = text(p, "description_en");
      cp.Artifacts = artifactsOf(p);
      cp.UpdatedAt = number(p, "updated_at");
      cp.Hidden = flag(p, "hidden");
      cp.System = flag(p, "system");
      cp.Chay = text(p, "chay");
      cp.Caps = texts(p, "caps");
      cp.PhuThuoc = texts(p, "phu_thuoc");
      cp.Replaces = texts(p, "replaces");
      cp.Tag = text(p, "tag");
      cp.TuCai = flag(p, "tu_cai");
      c.Plugins.push_back(std::move(cp));
    }
  }
  c.Note = text(j, "note");
  return c;
}

ojson artifactJSON(const Artifact& a) {
  ojson j{{"url", a.URL}, {"sha256", a.SHA256}, {"sig", a.Sig}};
  if (!a.MetaSig.empty()) j["meta_sig"] = a.MetaSig;
  return j;
}

ojson catalogJSON(const Catalog& c) {
  ojson j;
  j["host"] = ojson{{"version", c.Host.Version}, {"artifacts", artifactsJSON(c.Host.Artifacts)}};
  ojson ps = ojson::array();
  for (const auto& p : c.Plugins) {
    ojson x{{"id", p.ID}, {"name", p.Name}, {"version", p.Version}, {"description", p.Description}};
    if (!p.DescriptionEn.empty()) x["description_en"] = p.DescriptionEn;
    x["artifacts"] = artifactsJSON(p.Artifacts);
    if (p.UpdatedAt != 0) x["updated_at"] = p.UpdatedAt;
    if (p.Hidden) x["hidden"] = true;
    if (p.System) x["system"] = true;
    if (!p.Chay.empty()) x["chay"] = p.Chay;
    putList(x, "caps", p.Caps);
    putList(x, "phu_thuoc", p.PhuThuoc);
    putList(x, "replaces", p.Replaces);
    if (!p.Tag.empty()) x["tag"] = p.Tag;
    if (p.TuCai) x["tu_cai"] = true;
    ps.push_back(std::move(x));
  }
  j["plugins"] = std::move(ps);
  if (!c.Note.empty()) j["note"] = c.Note;
  return j;
}

ojson reportJSON(const Report& r) {
  ojson j{
      {"host_version", r.HostVersion}, {"host_latest", r.HostLatest}, {"host_update_available", r.HostUpdateAvailable}};
  ojson ps = ojson::array();
  for (const auto& p : r.Plugins) {
    ojson x{{"id", p.ID}, {"name", p.Name}};
    if (!p.Description.empty()) x["description"] = p.Description;
    if (!p.Installed.empty()) x["installed"] = p.Installed;
    x["latest"] = p.Latest;
    if (!p.DescriptionEn.empty()) x["description_en"] = p.DescriptionEn;
    x["update_available"] = p.UpdateAvailable;
    x["installable"] = p.Installable;
    x["has_artifact"] = p.HasArtifact;
    x["in_registry"] = p.InRegistry;
    x["bundled"] = p.Bundled;
    if (!p.StoreNote.empty()) x["store_note"] = p.StoreNote;
    if (p.UpdatedAt != 0) x["updated_at"] = p.UpdatedAt;
    if (p.Hidden) x["hidden"] = true;
    if (p.System) x["system"] = true;
    if (!p.Tag.empty()) x["tag"] = p.Tag;
    putList(x, "caps", p.Caps);
    putList(x, "quyen_mo_ta", p.QuyenMoTa);
    if (p.Ngoai) x["ngoai"] = true;
    if (p.TuCai) x["tu_cai"] = true;
    ps.push_back(std::move(x));
  }
  j["plugins"] = std::move(ps);
  if (!r.RecentlyUpgraded.empty()) {
    ojson rs = ojson::array();
    for (const auto& u : r.RecentlyUpgraded) {
      ojson x{{"id", u.ID}};
      if (!u.Name.empty()) x["name"] = u.Name;
      if (!u.From.empty()) x["from"] = u.From;
      if (!u.To.empty()) x["to"] = u.To;
      rs.push_back(std::move(x));
    }
    j["recently_upgraded"] = std::move(rs);
  }
  if (!r.Note.empty()) j["note"] = r.Note;
  if (r.BangDoTat) j["bang_do_tat"] = true;
  if (!r.CheDo.empty()) j["che_do"] = r.CheDo;
  if (!r.Gio.empty()) j["gio"] = r.Gio;
  j["cho_ranh"] = r.ChoRanh;
  if (r.TuDong) j["tu_dong"] = ojson{{"luc_hen", r.TuDong->LucHen}, {"ly_do", r.TuDong->LyDo}};
  if (!r.TuDongGanNhat.empty()) j["tu_dong_gan_nhat"] = r.TuDongGanNhat;
  return j;
}

std::optional<std::string> KiemGoiVaChongHaCap(std::string_view pubKey, std::string_view pkg, const Artifact& art,
                                               std::string_view id, std::string_view catalogVersion,
                                               std::string_view platform, std::string_view installedVersion) {
  if (!artifactsign::Verify(pubKey, pkg, art.Sig)) return "chữ ký artifact không hợp lệ";
  if (!art.MetaSig.empty()) {
    artifactsign::Meta m =
        artifactsign::MetaFromData(std::string(id), std::string(catalogVersion), std::string(platform), pkg);
    // The catalogue writes lower-case hex: compared byte for byte.
    if (!art.SHA256.empty() && art.SHA256 != m.SHA256) return "sha256 catalog không khớp gói";
    if (!artifactsign::VerifyMeta(pubKey, m, art.MetaSig)) return "chữ ký meta (id/version/os) không hợp lệ";
  }
  if (!catalogVersion.empty() && !installedVersion.empty() && SemverCmp(catalogVersion, installedVersion) == -1)
    return fmt::format("từ chối hạ cấp {}: {} < đang cài {}", id, catalogVersion, installedVersion);
  return std::nullopt;
}

Report Compare(const std::vector<Installed>& installed, const Catalog& cat, std::string_view platform,
               const std::vector<BundledEntry>& bundled, std::string_view hostVersion) {
  std::map<std::string, std::string> inst;
  for (const auto& i : installed) inst[i.ID] = i.Version;
  auto installedOf = [&](const std::string& id) -> std::optional<std::string> {
    auto it = inst.find(id);
    if (it == inst.end()) return std::nullopt;
    return it->second;
  };

  std::vector<PluginUpdate> rows;
  std::map<std::string, size_t> at;  // id → row
  for (const auto& p : cat.Plugins) {
    PluginUpdate u;
    const bool has = p.Artifacts.count(std::string(platform)) > 0 || p.Artifacts.count(std::string(kAnyPlatform)) > 0;
    auto ver = installedOf(p.ID);
    u.ID = p.ID;
    u.Name = p.Name;
    u.Description = p.Description;
    u.DescriptionEn = p.DescriptionEn;
    u.Installed = ver.value_or("");
    u.Latest = p.Version;
    u.UpdateAvailable = ver && has && !p.Version.empty() && SemverCmp(*ver, p.Version) == -1;
    u.Installable = !ver && has;
    u.HasArtifact = has;
    u.InRegistry = true;
    u.Ngoai = !p.Tag.empty() && p.Tag != "system";
    u.UpdatedAt = p.UpdatedAt;
    u.Hidden = p.Hidden;
    u.System = p.System;
    u.Tag = p.Tag;
    u.Caps = p.Caps;
    u.TuCai = p.TuCai;
    if (auto it = at.find(p.ID); it != at.end()) {
      rows[it->second] = std::move(u);
    } else {
      at[p.ID] = rows.size();
      rows.push_back(std::move(u));
    }
  }
  for (const auto& b : bundled) {
    auto ver = installedOf(b.ID);
    if (auto it = at.find(b.ID); it != at.end()) {
      PluginUpdate& u = rows[it->second];
      if (u.Description.empty() && !b.Description.empty()) u.Description = b.Description;
      if (b.HasZip) {
        u.Bundled = true;
        if (!u.HasArtifact) {
          u.HasArtifact = true;
          u.Installable = !ver;
          // The lower of the two versions is what can be installed here.
          if (u.Latest.empty() || SemverCmp(b.Version, u.Latest) == -1) u.Latest = b.Version;
        }
      }
      continue;
    }
    PluginUpdate u;
    u.ID = b.ID;
    u.Name = b.Name;
    u.Description = b.Description;
    u.Installed = ver.value_or("");
    u.Latest = b.Version;
    u.Installable = !ver && b.HasZip;
    u.HasArtifact = b.HasZip;
    u.Bundled = b.HasZip;
    if (!b.HasZip) u.StoreNote = "Chưa có gói cài cho nền tảng này — cần publish lên chợ hoặc build lại host";
    at[b.ID] = rows.size();
    rows.push_back(std::move(u));
  }
  for (size_t i = 0; i < rows.size(); ++i)
    for (size_t j = i + 1; j < rows.size(); ++j)
      if (rows[j].Name < rows[i].Name) std::swap(rows[i], rows[j]);

  Report r;
  r.HostVersion = std::string(hostVersion);
  r.HostLatest = cat.Host.Version;
  r.HostUpdateAvailable = !cat.Host.Version.empty() && SemverCmp(hostVersion, cat.Host.Version) == -1;
  r.Plugins = std::move(rows);
  r.Note = cat.Note;
  return r;
}

Report Compare(const std::vector<Installed>& installed, const Catalog& cat, std::string_view platform,
               const std::vector<BundledEntry>& bundled) {
  return Compare(installed, cat, platform, bundled, HostVersion);
}

}  // namespace juv::updater
