// The code watch: each active job of the coding teams' boards whose
// coordinator ("dp") runs on this machine is looked at every minute; the
// "[canh] " warnings of the decision are typed into the coordinator as one
// prompt, or shown as a banner. Two routes show and switch a job's watch.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/httpd/http.h"
#include "internal/safego/tasks.h"
#include "internal/server/core/seams.h"
#include "internal/server/features/codewatch/decide.h"

namespace juv::server {

class Services;

namespace codewatch {

// One job of a team's board, as the watch reads it.
struct ViecCanh {
  std::string slug;
  std::string hienTrang;
  std::map<std::string, int64_t> vai;  // role key -> chat id
  int64_t logCuoi = 0;
  bool hoatDong() const { return hienTrang != "xong" && hienTrang != "cu"; }
  int64_t role(const std::string& k) const {
    auto it = vai.find(k);
    return it == vai.end() ? 0 : it->second;
  }
};

// The boards, through the leader-rights gate's cache.
class CodeBoards {
 public:
  virtual ~CodeBoards() = default;
  virtual Result<std::vector<ViecCanh>> bangViec(int64_t pid) = 0;
  virtual Result<int64_t> projectCuaConv(int64_t conv) = 0;
};

// What the watch reads of one role's chat; replaceable for tests.
struct DocVai {
  std::function<bool(int64_t)> chay;
  std::function<bool(int64_t)> dungLenh;
  std::function<bool(int64_t)> ranh;
  std::function<ThoiDiem(int64_t)> dungLuc;
  // The visible rows; nullopt when unreadable, an empty list without a screen.
  std::function<std::optional<std::vector<std::string>>(int64_t)> man;
  std::function<std::vector<int64_t>()> dangChay;
};

inline constexpr const char* kTepTat = "code-canh-tat.json";
inline constexpr std::chrono::seconds kNhip{60};

struct CodeWatchSeams {
  CodeBoards* boards = nullptr;
  ConvInjector* inject = nullptr;
  std::string thuMucCauHinh;  // where the switch file lives ("" : the temporary folder)
};

class CodeCanh final : public CodeWatch {
 public:
  CodeCanh(Services& s, CodeWatchSeams seams, safego::Clock& clock = safego::SystemClock());
  ~CodeCanh() override;
  CodeCanh(const CodeCanh&) = delete;
  CodeCanh& operator=(const CodeCanh&) = delete;
  void stop();

  // Starts the loop once.
  void khoiDongCodeCanh();
  // Reads the boards and resyncs the watched jobs.
  void codeCanhTheoBang();
  // A resync in the background (after a board change through the cloud proxy).
  void codeCanhTheoBangNen();
  void codeCanhNhip(ThoiDiem now);

  void canhGhiGiao(int64_t from, int64_t to, int64_t at) override;
  void canhGhiTra(int64_t from, int64_t to, int64_t at) override;
  void canhGhiBomLoi(int64_t from, int64_t to, int64_t task, const std::string& reason, int64_t at) override;
  void canhXoaBomLoi(int64_t task) override;

  void handleCodeCanhTT(httpd::ResponseWriter& w, httpd::Request& r);
  void handleCodeCanhAct(httpd::ResponseWriter& w, httpd::Request& r);

  // --- for tests and the assembly ---
  void datDocVai(DocVai d);
  void datMay(std::function<std::tuple<int, bool, double>()> f);
  // The pattern fetch: (answered, status, body); the cloud by default.
  using GoiMau = std::function<std::tuple<bool, int, std::string>()>;
  void datGoiMau(GoiMau f);
  std::string canhTatPath() const;
  std::pair<bool, std::string> canhMoTa(const std::string& slug);
  size_t soViec();

 private:
  struct canhViec {
    int64_t pid = 0;
    std::string slug;
    ViecCanh viec;
    canhTT tt;
  };
  struct Nguon {
    int64_t pid = 0;
    ViecCanh v;
  };

  static std::string khoa(int64_t pid, const std::string& slug);
  std::pair<std::vector<Nguon>, std::set<int64_t>> codeCanhBangMay();
  void codeCanhDongBo(const std::vector<Nguon>& rows, const std::set<int64_t>& tot, ThoiDiem now);
  std::optional<Nguon> canhTim(const std::string& slug);
  void canhTatDoc();
  void canhTatGhiLocked();
  void canhMauNap();
  std::tuple<int, bool, double> codeCanhMay(ThoiDiem now);
  canhIn canhDung(const canhViec& v, ThoiDiem now, int pin, bool sac, double ogb);
  std::string canhAgent(int64_t conv);
  void canhGui(int64_t dp, const std::vector<canhBao>& bao);
  void canhGo(const canhViec& v, const std::string& lyDo);
  bool chay(int64_t conv);
  ThoiDiem bayGio() const;

  Services& s_;
  CodeWatchSeams seams_;
  DocVai doc_;
  std::function<std::tuple<int, bool, double>()> may_;
  GoiMau canhMauGoi_;

  std::mutex mu_;
  std::map<std::string, canhViec> viec_;
  std::set<std::string> tatTay_;
  BangLuot luotGiao_, luotTra_;
  std::map<int64_t, canhBomLoi> bomLoi_;
  ThoiDiem pinAt_{};
  int pin_ = -1;
  bool sac_ = false;
  DanhSachMau mau_;
  std::map<int64_t, std::string> agent_;
  std::atomic<bool> daChay_{false};
  safego::TaskGroup tasks_;
};

// The free space of the disk holding path, in bytes; nullopt when unknown.
std::optional<uint64_t> conTrong(const std::string& path);
// The battery: percentage and charging, -1 without a battery.
std::pair<int, bool> docPin(const std::string& root = "/sys/class/power_supply");

}  // namespace codewatch

using codewatch::CodeCanh;

}  // namespace juv::server
