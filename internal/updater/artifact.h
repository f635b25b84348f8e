// The release keys, the check every downloaded package passes before it is
// installed (signature, catalogue digest, signed metadata, no downgrade) and
// the update report built from the installed add-ons, the cloud catalogue and
// the packages embedded in the program.
#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace juv::updater {

// The makers' release key (base64 of 32 bytes) and the developer try-permit
// key, fixed when the program is built. An empty key fails every check.
extern const std::string TrustedPubKey;
extern const std::string ThuPhepPubKey;

// The platform key of this build and the one that serves every platform.
inline constexpr std::string_view kPlatform = "linux/amd64";
inline constexpr std::string_view kAnyPlatform = "any/any";

struct Artifact {
  std::string URL;      // "url"
  std::string SHA256;   // "sha256"
  std::string Sig;      // "sig"
  std::string MetaSig;  // "meta_sig", left out when empty
};

struct CatalogHost {
  std::string Version;
  std::map<std::string, Artifact> Artifacts;
};

struct CatalogPlugin {
  std::string ID, Name, Version, Description, DescriptionEn;
  std::map<std::string, Artifact> Artifacts;
  int64_t UpdatedAt = 0;
  bool Hidden = false, System = false;
  std::string Chay;
  std::vector<std::string> Caps, PhuThuoc, Replaces;
  std::string Tag;
  bool TuCai = false;
};

struct Catalog {
  CatalogHost Host;
  std::vector<CatalogPlugin> Plugins;
  std::string Note;
};

// The catalogue from its JSON text; missing keys keep their zero values.
Result<Catalog> ParseCatalog(std::string_view text);
nlohmann::ordered_json catalogJSON(const Catalog& c);
nlohmann::ordered_json artifactJSON(const Artifact& a);

struct Installed {
  std::string ID, Version;
};

struct BundledEntry {
  std::string ID, Name, Version, Description;
  bool HasZip = false;
};

struct PluginUpdate {
  std::string ID, Name, Description, Installed, Latest, DescriptionEn;
  bool UpdateAvailable = false, Installable = false, HasArtifact = false, InRegistry = false, Bundled = false;
  std::string StoreNote;
  int64_t UpdatedAt = 0;
  bool Hidden = false, System = false;
  std::string Tag;
  std::vector<std::string> Caps, QuyenMoTa;
  bool Ngoai = false, TuCai = false;
};

struct RecentUpgrade {
  std::string ID, Name, From, To;
};

struct TuDongHen {
  int64_t LucHen = 0;
  std::string LyDo;
};

struct Report {
  std::string HostVersion, HostLatest;
  bool HostUpdateAvailable = false;
  std::vector<PluginUpdate> Plugins;
  std::vector<RecentUpgrade> RecentlyUpgraded;
  std::string Note;
  bool BangDoTat = false;
  std::string CheDo, Gio;
  bool ChoRanh = false;
  std::optional<TuDongHen> TuDong;
  std::string TuDongGanNhat;
};

nlohmann::ordered_json reportJSON(const Report& r);

// None when the package may be installed; else the first failing step's text.
std::optional<std::string> KiemGoiVaChongHaCap(std::string_view pubKey, std::string_view pkg, const Artifact& art,
                                               std::string_view id, std::string_view catalogVersion,
                                               std::string_view platform, std::string_view installedVersion);

// The update report; hostVersion is the running program's (HostVersion).
Report Compare(const std::vector<Installed>& installed, const Catalog& cat, std::string_view platform,
               const std::vector<BundledEntry>& bundled, std::string_view hostVersion);
Report Compare(const std::vector<Installed>& installed, const Catalog& cat, std::string_view platform,
               const std::vector<BundledEntry>& bundled);

}  // namespace juv::updater
