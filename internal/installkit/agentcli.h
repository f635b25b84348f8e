// The agent programs the host keeps in its own bin/ folder, pinned to one
// release each and accepted only when the archive matches its pinned digest:
// OpenCode (the installer agent) and pi (the persona's harness), their side
// files and repairs, the background decision whether to install, skip or
// respect a deletion, and the bash given to agents.
#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/installkit/giainen.h"

namespace juv::installkit {

inline constexpr std::string_view kOpencodeGhim = "v1.19.3";
inline constexpr std::string_view kPiGhim = "v1.3.0";
inline constexpr std::string_view kOpencodeArchive = "opencode-linux-x64.tar.gz";
inline constexpr std::string_view kPiArchive = "pi-linux-x64.tar.gz";  // piTarget

// The one install lock of the pinned programs (OpenCode, pi, bash).
std::mutex& muCai();

// The build's pinned digest of an archive ("" when this build has none).
std::string ghimSHA(std::string_view archive);
// Where release archives are fetched: JUV_CODE_HOST_URL, else the makers' cloud.
std::string codeHostBase();
// The waits between download attempts; the host makes them end at its stop.
void datNghiTai(std::function<void(std::chrono::milliseconds)> nghi);

// --- OpenCode ---
inline constexpr ErrorKind KindOpencodeBusy{"opencode-busy"};
inline constexpr ErrorKind KindDBDangGiu{"opencode-db-held"};
Error ErrOpencodeBusy();  // "opencode đang chạy — hoãn đổi bản tới lần khởi động kế"
Error ErrDBDangGiu();     // "còn tiến trình OpenCode đang chạy"

std::string OpencodeBinDir();  // JUV_OPENCODE_DIR, else <juvDir>/bin
std::string OpencodeBinPath();
std::pair<std::string, bool> OpencodeReady();
std::pair<std::string, bool> OpencodeReadyPinned();
Result<std::string> OpencodeVersionOf(const std::string& path);
std::pair<std::string, bool> OpencodeVersionCached(const std::string& path);
bool SoKhopVersion(std::string_view a, std::string_view b);
int SoSanhVersion(std::string_view a, std::string_view b);
struct Semver3 {
  long long a = 0, b = 0, c = 0;
};
Semver3 bocSemver(std::string_view s);

// Replaceable: whether the program is in use (default: any OpenCode process
// runs), and the version probe (stdout of "--version", 8 s).
extern std::function<bool(const std::string& path)> OpencodeBusyFn;
extern std::function<Result<std::string>(const std::string& path)> opencodeVerExecFn;
void quenCacheVersionOpencode();  // tests: forget the in-memory entry

Result<std::string> caiOpencode(const Progress& progress, bool force);
// A busy program comes back as its path with ErrOpencodeBusy.
struct CaiKQ {
  std::string path;
  Status status;
};
CaiKQ caiOpencodeKQ(const Progress& progress, bool force);

// Moves opencode.db (and its -wal, -shm) aside; "" with an error when not done.
std::pair<std::string, Status> CatDBOpencode(const std::string& dataDir, const std::function<bool()>& dangGiu,
                                             std::time_t at);
bool CoTienTrinhOpencode();
bool coTenOpencode(std::string_view listing);
std::pair<std::string, Status> TaoCacheOpencode(const std::string& home);

// --- pi ---
std::string PiBinPath();
std::pair<std::string, bool> PiReady();
std::string PiPhotonWasmPath(const std::string& pi);
bool PiPhotonReady(const std::string& pi);
bool PiThemeReady(const std::string& pi);
Status EnsurePiPhoton(const std::string& pi);
Status WritePiLicenseBeside(const std::string& pi);
Result<std::string> caiPi(const Progress& progress, bool force);
Result<std::string> downloadExtractPi(const Progress& progress);
Status buPiPhotonFromRelease(const std::string& target, const Progress& progress);
Status copyPiSidecars(const std::string& unpacked, const std::string& target);
std::string findPiBinary(const std::string& folder);
// JUV_PI_BIN, the host's own, pi on PATH, then the usual per-user places.
std::string PiBin();
extern const std::string_view licensePiMIT;
extern std::function<Result<std::string>(const Progress&)> downloadExtractPiFn;
void quenLanBuTheme();  // tests: no theme repair pending

// --- background installs ---
std::string markerPath(const std::string& name);
struct Marker {
  std::string version, sha256;
  bool valid = false;
};
Marker docMarker(const std::string& name);
Status ghiMarker(const std::string& name, const std::string& version, const std::string& sha256);
using ReadyFn = std::function<std::pair<std::string, bool>()>;
using CaiFn = std::function<CaiKQ(const Progress&)>;
CaiKQ damBao(const std::string& name, const std::string& path, const ReadyFn& ready, std::string_view pinVersion,
             const std::string& pinSHA, const CaiFn& install, const Progress& progress);
Result<std::pair<std::string, std::string>> opencodeGhim();
Result<std::string> DamBaoOpencode(const Progress& progress);
Result<std::string> DamBaoPi(const Progress& progress);
// Background installs are allowed unless JUV_NO_UPDATE, JUV_DEV_PLUGINS or
// JUV_TAT_TU_CAI_CLI is exactly "1".
extern std::function<bool()> quyetTuCaiAgentCLI;
bool chayThuBin(const std::string& path, const std::string& arg);
struct SanSang {
  std::string path, source;
  bool ready = false;
};
SanSang opencodeSanSang();
std::pair<std::string, bool> piSanSang();

// The bash agents run their shell commands through: the system's; nothing
// is downloaded on this platform.
Result<std::string> EnsureGitBash(const Progress& progress);

}  // namespace juv::installkit
