// The leader-rights gate: an agent may steer a chat of a coding team's active
// job only as the team's job board allows. The Leader ("dp") manages its
// members, members talk to each other, anyone talks to a Leader. The gate
// also keeps the host's copy of the boards (per project, with a file).
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/result.h"
#include "internal/server/core/rights.h"
#include "internal/server/core/seams.h"
#include "internal/server/core/services.h"

namespace juv::server {

// One job of a team's board.
struct ViecQD {
  std::string slug;
  std::string ten;
  std::string hienTrang;
  std::map<std::string, int64_t> vai;  // role key -> chat id
  int64_t logCuoi = 0;
  bool hoatDong() const { return hienTrang != "xong" && hienTrang != "cu"; }
  int64_t role(const std::string& k) const;
};

enum class LoaiBen { Nguoi = 0, Agent = 1, La = 2 };
struct BenGoi {
  LoaiBen loai = LoaiBen::Nguoi;
  int64_t conv = 0;
};

struct KetQuaQD {
  bool cho = false;
  std::string ma;  // "", "an-han", "giay_la", "chat_thuoc_doi", "khong_kiem_duoc"
  std::optional<ViecQD> viec;
  std::string loi;
};

// The decision, a pure function of its inputs.
KetQuaQD quyetDinh(const QuyenDoi& hd, BenGoi bg, int64_t dich, bool anHan, const std::vector<ViecQD>& viec);
// At most five words of a title, without quotes or backquotes.
std::string tenNgan(const std::string& s);
// The refusal text; bin is the program path an agent runs to message the Leader.
std::string loiTu403(const QuyenDoi& hd, int64_t dich, const KetQuaQD& kq, const std::string& bin);
// A board answer decoded strictly: {"viec": [job, ...]}.
Result<std::vector<ViecQD>> giaiBangViec(const std::string& body);

class TeamGate final : public TeamRights {
 public:
  using Clock = std::chrono::system_clock;
  // cacheFile "" keeps no file; bin is the running program's path.
  TeamGate(Services& s, std::string cacheFile, std::string bin);
  ~TeamGate() override;
  TeamGate(const TeamGate&) = delete;
  TeamGate& operator=(const TeamGate&) = delete;
  // Waits for the cloud calls still running.
  void stop();

  std::optional<nlohmann::ordered_json> quyenDoiAgent(int64_t callerConv, int64_t target, const QuyenDoi& hd) override;

  // The target's active jobs in which it holds a role.
  Result<std::vector<ViecQD>> viecCuaConv(int64_t dich);
  Result<int64_t> projectCuaConv(int64_t conv, bool goiCloud);
  // A project's board, cached; at most one fetch per project in flight.
  Result<std::vector<ViecQD>> bangViec(int64_t pid);
  // Forgets every board after a change went through the cloud proxy.
  void quenBangViec();

 private:
  struct CacheQD {
    Clock::time_point at;
    bool quen = false;
    std::vector<ViecQD> viec;
  };
  struct GoiQD {
    bool xong = false;
    std::optional<std::vector<ViecQD>> viec;
    std::string loi;
  };
  struct ProjQD {
    int64_t pid = 0;
    Clock::time_point at;
  };

  Result<std::vector<ViecQD>> taiCloud(int64_t pid);
  // Runs fn on a thread owned here; the result reaches the caller only
  // within the cloud deadline.
  void chay(std::function<void()> fn);
  void docTep();
  void ghiTep();  // under mu_
  void logMoLoi(const QuyenDoi& hd, int64_t dich, const std::string& err);
  std::optional<std::vector<ViecQD>> duPhong(const std::optional<CacheQD>& c) const;

  Services& s_;
  const std::string tep_;
  const std::string bin_;

  std::mutex mu_;
  std::condition_variable cv_;  // fetches settled
  std::map<int64_t, CacheQD> cache_;
  std::map<int64_t, std::shared_ptr<GoiQD>> bay_;
  std::map<int64_t, Clock::time_point> loiLuc_;
  uint64_t gen_ = 0;
  std::optional<Clock::time_point> logMo_;
  std::map<int64_t, ProjQD> proj_;
  std::atomic<int64_t> demMoLoi_{0};

  std::mutex tasksMu_;
  struct Task {
    std::jthread t;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace juv::server
