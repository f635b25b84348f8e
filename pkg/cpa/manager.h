// The model proxy manager: keeps one proxy engine listening on a loopback
// port (the user's background service first, then a detached process, with
// a back-off between failed starts), hands it a management password that no
// other program gets, and reads its model list and management API.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "pkg/cpa/bay.h"
#include "pkg/cpa/dangnhap.h"
#include "pkg/cpa/kho.h"
#include "pkg/cpa/nguon.h"
#include "pkg/cpa/paths.h"
#include "pkg/cpa/xoay.h"

namespace juv::cpa {

inline constexpr const char* kErrBackoff = "engine CPA đang chờ bật lại (backoff)";
inline constexpr const char* kErrMgmtTat = "cửa management CPA chưa bật (thiếu secret)";
// The user's service unit of the primary host.
inline constexpr const char* kUnitName = "keppo-cpa";

// One row of the proxy's model list.
struct ModelData {
  std::string id;
  std::string ownedBy;
};
// One offered model (only ID and Owner until sources are known).
struct ModelEntry {
  std::string ID;
  std::string Owner;
  std::string Source;
  std::string From;
  bool Dead = false;
  std::string Err;
};
// One credential of the management listing.
struct MgmtCred {
  std::string Name;
  std::string AuthIndex;
  std::string Provider;
  std::string Status;
  bool Disabled = false;
  bool Unavail = false;
};

struct HttpReply {
  int status = 0;
  std::string body;
};
// One prepared request: method, URL, bearer value, JSON body (none for GET).
using MgmtDoFn = std::function<Result<HttpReply>(const std::string& method, const std::string& url,
                                                 const std::string& bearer, const std::optional<std::string>& body)>;
// A system command run to its end; the error carries its trimmed output.
using RunFn = std::function<Status(const std::string& program, const std::vector<std::string>& args)>;

// The account file name of any form of it: last path element, no ".off".
std::string baseFileOfName(const std::string& name);
// The version in a program's "--help" output ("" without a "Version: " line).
std::string versionFromHelp(const std::string& out);
// The configuration without its plain management section, when it holds
// secret-key "<pw>"; nullopt when there is nothing to remove.
std::optional<std::string> scrubbedConfig(const std::string& text, const std::string& pw);
// Text in single quotes for a POSIX shell.
std::string shQuote(const std::string& s);
// The primary host's service unit.
std::string unitText(const std::string& bin, const std::string& config, const std::string& envFile);
std::string unitPath();

// The pinned release of the proxy program.
inline constexpr const char* kCPAVersion = "8.0.56";

// The install job's progress, one run at a time.
class InstallJob {
 public:
  // Starts fn unless a run is going on (then nothing: that run goes on).
  void start(std::function<Status()> fn, std::function<void(std::function<void()>)> go);
  void set(int pct, const std::string& phase);
  nlohmann::ordered_json snapshot();

 private:
  std::mutex mu_;
  bool running_ = false;
  std::string phase_;
  int pct_ = 0;
  bool done_ = false;
  std::string err_;
  std::vector<std::string> logs_;
};

// The release asset of this machine, its location under base and its pinned
// SHA-256 ("" when none is known).
struct CPAAsset {
  std::string name;
  std::string url;
  std::string sha256;
};
Result<CPAAsset> resolveCPAAsset();
// May the configuration text be kept for this port and client key?
bool configGiuDuoc(const std::string& text, int port, const std::string& clientKey);
// The configuration the install writes.
std::string cpaConfigTemplate(int port, const std::string& clientKey);
// The executable out of a gzip-compressed tar archive, put in place by rename.
Status extractCPA(const std::string& archive, const std::string& target);
// The asset fetched to target once its SHA-256 matches the pinned one.
// progress gets each new percentage of a download whose length is announced.
Status downloadVerified(const CPAAsset& asset, const std::string& target,
                        const std::function<void(int)>& progress = {});
// A copy put in place by rename (0755).
Status chepFile(const std::string& from, const std::string& to);
// Three dot-separated numbers, optionally after "v"; -1, 0 or 1 (0 when
// either does not parse).
int soSanhBan(const std::string& a, const std::string& b);

// The account label of an account file name (without ".json") and of a file name.
std::string emailOf(const std::string& name);
std::string emailOfFile(const std::string& file);
// The part of a trace id the proxy's log carries (after its last "-").
std::string traceShort(const std::string& trace);
// The last n lines of a text file (of its last 256 KiB), newest first.
std::vector<std::string> tailFile(const std::string& path, size_t n);
// The proxy service's recent journal lines, newest first.
std::vector<std::string> journalLines();
// The label of the account that served the call with this trace id; "" when unknown.
std::string servedAccount(const std::string& trace);

class Manager {
 public:
  explicit Manager(int port);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Replaceable parts, set before concurrent use.
  std::function<bool()> portNgheFn;
  std::function<Status()> startServiceFn;
  std::function<Status()> spawnDetachedFn;
  std::function<std::chrono::steady_clock::time_point()> boNow;
  int soLanChoBat = 20;
  std::chrono::milliseconds nghiChoBat{300};
  RunFn run;
  // The restart asked for when the management API does not answer.
  std::function<void()> reload;
  std::function<std::string()> mgmtBaseURL;
  MgmtDoFn mgmtHTTPDo;
  // Filled by the features that own them; unset: nothing happens.
  std::function<void()> quotaLoop;
  // Opens the source store once the proxy is installed.
  std::function<void()> applyKeyMode;

  int port() const { return port_; }
  // A host whose proxy port is not the default one owns no service.
  bool hostPhu() const { return hostPhu_; }
  void setHostPhu(bool v) { hostPhu_ = v; }
  std::string clientKey() const;
  std::string modelHienTai() const;

  // Engine.
  bool portAlive();
  bool portNghe();
  bool apiAlive();
  Status ensureRunning();
  Status batEngine(bool boQuaBackoff);
  Status batEngineThat();
  Status spawnDetached();
  std::string cpaVersionOf(const std::string& bin);
  void tuLoLucKhoiDong();
  void reloadCPA();
  void khoiDongLaiEngine();

  // Background service.
  Status installService();
  Status startService();
  Status stopService();
  Status removeService();
  nlohmann::ordered_json serviceState();
  // Ends this user's processes running the engine (on a secondary host only
  // those listening on its port).
  void killOurCPA(bool onlyOnPort);

  // Management channel.
  std::string mgmtKeyPath() const;
  std::string mgmtEnvPath() const;
  std::string mgmtRunPath() const;
  Result<std::string> mgmtPassword();
  std::string mustMgmtPW();
  Status ensureMgmtEnvFile(const std::string& pw);
  Status ensureMgmtRunScript();
  void ensureMgmtLaunch();
  void scrubMgmtPlaintextConfig(const std::string& pw);
  Result<HttpReply> mgmtGet(const std::string& path);
  Result<HttpReply> mgmtPost(const std::string& path, const nlohmann::json& body);
  Result<std::vector<MgmtCred>> mgmtListCreds();
  Result<std::string> mgmtAuthIndexCuaTep(const std::string& file);
  Status mgmtResetQuota(const std::string& authIndex);
  Status damBaoMgmt();

  // Model list.
  std::vector<ModelData> fetchModelData();
  // The ids the proxy offers and, per source prefix, the models it serves.
  std::vector<std::string> Models();
  TapSong TapTienTo();
  std::vector<std::string> ChuoiDuPhong(const std::string& model);
  // Makes the model the default in the local settings and the install marker.
  Status DatModel(const std::string& model);
  // Each source's last outcome (the calls in flight are bay's).
  LanCuoi lanCuoi;
  std::vector<ModelEntry> fetchModelsRaw();

  // Installation.
  void startInstall(bool force);
  nlohmann::ordered_json installSnapshot();
  Status runInstall(bool force);
  Status ensureCPAConfig(const std::string& path, bool force);
  void healShim();
  Status installShim(const std::string& harness);
  Status uninstallBrain(bool purge);
  // Upgrade of an older executable at start, with rollback.
  std::function<void()> restart;
  std::function<bool()> choModels;
  std::function<std::chrono::system_clock::time_point()> bayGio;
  void nangBinaryCPA();
  Status nangBinary(const std::string& bin, const std::string& current);
  bool choModelsLen();
  void ghiLogCPA(const std::string& text);

  // Switches the proxy's debug log on; whether the configuration changed.
  bool ensureCPADebug();

  // Sources: keys, accounts, prefixes (the calls in flight hold back restarts).
  Bay bay;
  DangNhap dangNhap;
  // Runs fn as a background task joined at stop.
  void goChay(std::function<void()> fn);
  Result<std::string> themKhoa(const std::string& nha, const std::string& khoa, const std::string& nhan,
                               const std::string& base, const std::string& model);
  // A key added (its model made the default) or deleted (the default moved
  // off its model), then the proxy restarted once idle.
  Status cpaThemKhoa(const std::string& nha, const std::string& khoa, const std::string& nhan, const std::string& base,
                     const std::string& model);
  Status cpaXoaKhoaDon(const std::string& id);
  // The restart after a key change: in the background and once idle, so
  // a burst of changes restarts the proxy once, never under a stream.
  void napLai() { bay.yeuCauApKhiRanh(false, true); }
  Status datModel(const std::string& model);
  Status datModelKhoa(const std::string& id, const std::string& model);
  std::vector<ModelOwner> modelOwners();
  std::vector<Account> danhSachTaiKhoan();
  Status xoaTaiKhoan(const std::string& tep);
  // Every account's prefix in its file and the key block, a restart once
  // idle when anything changed; whether anything did.
  bool damBaoTienTo(const std::vector<ThanhVien>& kho);
  // Accounts back from pause, then every source routable.
  std::vector<ThanhVien> moKho();
  // The store prepared for a turn, with the rotation state.
  std::pair<std::vector<ThanhVien>, RotateState> chuanBiKho();

  // Joins a running install (the host is stopping).
  void stop();

  // The state snapshot of the web UI.
  nlohmann::ordered_json anhChup();

 private:
  int port_;
  bool hostPhu_;
  std::mutex boMu_;
  std::chrono::steady_clock::time_point lanCuoi_{};
  bool coLanCuoi_ = false;
  int thatBai_ = 0;
  std::once_flag quotaOnce_;
  std::mutex mgmtDamBaoMu_;
  bool mgmtDamBaoXong_ = false;
  InstallJob job_;
  // Install and upgrade replace the one executable in turn.
  std::mutex binMu_;
  std::atomic<bool> dangNangCPA_{false};
  std::mutex threadsMu_;
  std::vector<std::thread> threads_;
};

}  // namespace juv::cpa
