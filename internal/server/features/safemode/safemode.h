// The host side of chat safe mode: the per-chat decision before every agent
// start (the cloud's signed verdict, the local traces, failing closed), the
// markers a settings save writes, the agent wrapper's safe-mode switch and
// fence, and the hooks through which all of it reaches the cloud.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/auth/settings.h"
#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/juvafe/juvafe.h"
#include "internal/safegate/ctx.h"
#include "internal/safegate/signed.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::safegate {
struct Ctx;
struct LenhAn;
}  // namespace juv::safegate

namespace juv::server {

// A refusal of safe mode at an agent start (the start answers 409).
inline constexpr ErrorKind KindSafeError{"safe-mode-refused"};
// The cloud's flag could not be read.
inline constexpr const char* kErrSafeCloud = "không đọc được cờ chế độ an toàn từ cloud";

// One call of the cloud's app API: body, status, error (none when answered).
struct SafeCloudReply {
  std::string body;
  int status = 0;
  std::optional<std::string> err;
};

// The replaceable hooks of safe mode, set to their defaults at construction.
struct SafeHooks {
  std::function<SafeCloudReply(const std::string& method, const std::string& path,
                               const std::optional<std::string>& body)>
      appAPI;
  std::function<std::string()> nguoiDung;
  std::function<Result<bool>()> otpDaDat;
  std::function<safegate::KeySet()> khoa;
  std::function<Status(const std::string& conv, const std::string& agent, const std::string& cwd)> canaryPhien;
  std::function<std::string(int64_t conv)> convCwd;
  std::function<auth::SafemodStateAnswer(const std::string& conv)> stateCloud;
  std::function<Result<bool>(int64_t conv)> coSettings;
  std::function<Result<std::string>()> configDir;
  // Registers a safe agent's process with the gate (pid, conv, agent, cwd, user).
  std::function<Status(int pid, const std::string& conv, const std::string& agent, const std::string& cwd,
                       const std::string& user)>
      dangKyPhien;
  // Writes the registration beside the chat's folder.
  std::function<Status(const std::string& cfg, const std::string& conv, const std::string& agent,
                       const std::string& convDir, int pid)>
      ghiPhienBen;
  // The chat's title and agent from the conversation store ("" when unknown).
  std::function<std::string(int64_t conv)> tieuDeChat;
  std::function<std::string(int64_t conv)> agentChat;
  // The verified versions: the clock, the cloud's list, one agent's version.
  std::function<std::chrono::system_clock::time_point()> verifiedNow;
  std::function<SafeCloudReply()> fetchVerified;
  std::function<std::string(const std::string& agent)> doVersionCLI;
  // The running safe chats and one chat's fence check (the wrapper's by default).
  std::function<std::vector<std::string>()> dangChay;
  std::function<std::pair<bool, bool>(const std::string& key, bool ep)> kiemRao;
  // Opens the gate's host socket; the handle closes when the result goes.
  std::function<Result<std::shared_ptr<void>>(const std::string& cfg)> ngheSock;
};

// The cloud's answer for one chat.
struct SafeTTCloud {
  bool safe = false;
  bool ever = false;
  std::string blob;
  std::optional<std::string> err;
};

// The in-memory recorder of a request served in process.
class SafeGhiTam final : public httpd::ResponseWriter {
 public:
  httpd::Header& header() override { return h; }
  void WriteHeader(int status) override { code = status; }
  size_t Write(std::string_view data) override {
    b.append(data);
    return data.size();
  }
  bool Flush() override { return true; }
  int Status() const override { return code; }
  int code = 200;
  httpd::Header h;
  std::string b;
};

// What the WebAssembly persona agent gets for a safe chat.
struct AgentSafe {
  std::string StateDir;
  std::function<Result<safegate::Ctx>()> Nap;
  std::function<Status(const safegate::Ctx&, const safegate::LenhAn&, const std::function<Status(std::string_view)>&)>
      Mem;
};

class Safemode final : public SafeMode {
 public:
  // Fills the agent wrapper's safe-mode links when the wrapper is there.
  // spawnCwd: the folder a chat's agent was last started in ("" when none).
  Safemode(Services& s, std::function<std::string(int64_t conv)> spawnCwd);
  ~Safemode() override;
  Safemode(const Safemode&) = delete;
  Safemode& operator=(const Safemode&) = delete;

  SafeHooks& hooks() { return hooks_; }
  // The server's route table, for the in-process memory calls.
  void datBangRoute(httpd::Handler h) { routes_ = std::move(h); }

  // --- the seam ---
  Result<SafeDecision> forConv(int64_t conv) override;
  Result<std::string> juvBin() override;
  bool laSafeError(const Error& e) override;
  bool laErrKhongXacNhan(const Error& e) override;
  std::string canhBaoCua(int64_t conv) override;
  std::vector<std::string> thongBaoScript(int64_t conv) override;
  void ghiTuSettings(const std::string& body) override;

  // --- decision and markers ---
  Result<SafeDecision, Error> safeModeForConv(int64_t conv);
  void safeDatCanhBao(int64_t conv, const std::string& text);
  bool safeCoDauVetCucBo(int64_t conv);
  Result<AgentSafe> safeWasmCauHinh(const std::string& conv, const std::string& cwd);
  decltype(AgentSafe::Mem) safeMemKeppoX(const std::string& conv);

  // --- the safe-mode page ---
  // True when the request was refused (it is not the host's own UI).
  bool safemodChanUI(httpd::ResponseWriter& w, const httpd::Request& r);
  void handleSafemodTatTam(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeChats(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeDocs(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeGoLienKet(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeVerified(httpd::ResponseWriter& w, httpd::Request& r);
  struct ConvCuaToi {
    int64_t id = 0;
    std::string cwd;
  };
  std::optional<ConvCuaToi> safeConvCuaToi(httpd::ResponseWriter& w, const std::string& conv);
  bool safeChoXoaCo(httpd::ResponseWriter& w, const std::string& conv, const std::string& otp);
  safegate::BangVerified safeBangVerified();
  std::map<std::string, std::string> safeInstalledRaw();

  // --- refresh and relay ---
  using SauDoi = std::function<void(const std::string& body, int64_t conv)>;
  Status safeLamTuoi(int64_t conv);
  void safeSauThayDoi(const std::string& body, int64_t conv);
  void safeLamTuoiTatCaDangChay();
  void safeMotVongLamTuoi();
  void safeDongBoSoHash(const std::string& conv);
  // Starts the 30 s refresh loop on the feature's task group.
  void safeVongLamTuoi();
  // The gate's callbacks: after a script run, and a tampered host socket.
  void sauRunXong(const std::string& conv);
  void khiSockBiDoi();
  // Opens the host socket at host start and keeps it until the feature goes;
  // none when it cannot be opened.
  void MoSockAnToan();
  void stop();
  void safeChuyenTiep(httpd::ResponseWriter& w, httpd::Request& r, const std::string& method, const std::string& sub,
                      const SauDoi& sau, const std::optional<std::string>& daDoc = std::nullopt);
  std::string safeMauTaiKhoan();
  void safeXoaMoiBanDuyetCu();
  void handleSafeState(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeOtpStatus(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeOtpSet(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeOtpChange(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeOtpResetFinish(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeVerify(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeConfigGet(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeConfigPut(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafePending(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeApprove(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeApprovals(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeApprovalDelete(httpd::ResponseWriter& w, httpd::Request& r);
  void handleSafeXacNhanDocs(httpd::ResponseWriter& w, httpd::Request& r);

  // --- hooks and cloud calls ---
  SafeTTCloud safeTrangThaiCloud(int64_t conv);
  Result<bool> safeCoCloud(int64_t conv);
  void safeBatTrenMayChu(const std::string& conv);

  // --- the wrapper's switch ---
  Status safeCheck(const std::string& agent, const std::string& cwd, bool wasm);
  Status chuyenCheDo(const std::string& key, bool safe, bool wasm);
  void dangKyAgentAnToan(const std::string& key, const std::string& agent, const std::string& cwd, bool safe);
  std::vector<std::string> SafeDangChay();
  std::pair<bool, bool> SafeKiemRao(
      const std::string& key, std::chrono::system_clock::time_point now, bool ep,
      const std::function<Status(const std::string&, const std::string&, const std::string&)>& canary);
  void SafeDungPhien(const std::string& key, const std::string& reason);
  int SafeDungTatCa(const std::string& reason);
  Result<std::string> CLIVersion(const std::string& agent);

 private:
  SauDoi lamTuoiChat();
  SauDoi lamTuoiTatCa(bool xoaDuyet);
  std::map<std::string, std::string> duyetCua(const std::string& conv, const std::string& cwd);

  Services& s_;
  SafeHooks hooks_;
  httpd::Handler routes_;
  std::mutex canhBaoMu_;
  std::map<int64_t, std::string> canhBao_;
  std::mutex raoMu_;
  std::map<std::string, std::chrono::system_clock::time_point> raoLanCuoi_;
  // The verified versions and the installed ones, kept 300 s each.
  std::mutex verifiedMu_;
  safegate::BangVerified verifiedCache_;
  std::chrono::system_clock::time_point verifiedAt_{};
  std::mutex installedMu_;
  std::optional<std::map<std::string, std::string>> installedCache_;
  std::chrono::system_clock::time_point installedAt_{};
  // One refresh pass at a time; the loop runs on the feature's own tasks.
  std::mutex vongMu_;
  safego::TaskGroup tasks_;
  std::shared_ptr<void> sock_;
};

// The chat a relayed request is about: its "conv" query, else its body's.
int64_t safeConvTuYeuCau(const httpd::Request& r, const std::string& body);

// The body's "conv" and "otp", read within 8192 bytes.
struct ConvOTP {
  std::string conv, otp;
};
std::optional<ConvOTP> docConvOTP(httpd::Request& r);
// The two flag files of a chat: docs_dirty and the changed-by-script flag.
std::pair<std::string, std::string> safeDuongCo(const std::string& cfg, const std::string& conv);

// The arguments of a safe start without the permission-bypass flags,
// followed by the fence's; and the fence's environment.
struct SafeArgs {
  std::vector<std::string> args, env;
};
Result<SafeArgs> apDungSafe(const std::string& agent, const std::string& key, const std::string& cwd,
                            const std::string& program, const std::vector<std::string>& args, const juvafe::Opts& o);
std::vector<std::string> boCoVuotQuyen(const std::vector<std::string>& args);
// "--version" of a program, at most 5 s.
Result<std::string> cliVersion(const std::string& path);
// Whether a request to the safe-mode API comes from the host's own UI.
bool safemodNguonUIHopLe(const httpd::Request& r, bool callerIsUI);
std::string cutStr(const std::string& s, size_t n);
// The memory command's in-process call and its answer.
Status safeMemGoi(const httpd::Handler& routes, const safegate::LenhAn& l, const std::string& conv,
                  const std::function<Status(std::string_view)>& out);

}  // namespace juv::server
