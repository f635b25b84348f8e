// One terminal size per agent session, shared by every viewer of it: the
// browser tabs, phones and the owner's other machines. The arbiter decides
// the size from three rules, in order: the owner's pinned machine ("may📌"),
// a viewer's size pin ("ghim⟳"), else the smallest size of all viewers
// ("min"). It is pure in-memory work and testable without any socket: a
// viewer is just the number Join hands out.
//
// Lock order: the arbiter's lock before the pinned-machine record's lock;
// no cloud call under either.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/agentspawn/wsmessage.h"
#include "internal/auth/loi.h"

namespace juv::server {

// The arbiter's clock: durations only, never shown.
using CoClock = std::chrono::steady_clock;
using CoTime = CoClock::time_point;

// Rows that differ by 1 or 2 at the same width wait this long.
inline constexpr std::chrono::milliseconds kCoRowCho{400};
// A departed viewer's size still counts this long.
inline constexpr std::chrono::seconds kCoMaCon{90};
// A released pin outlives its holder's connection this long.
inline constexpr std::chrono::seconds kCoGhimCon{8};
// The terminal socket re-applies the size this long after the pin holder left.
inline constexpr std::chrono::milliseconds kCoGhimHetSau{8200};
// The pinned-machine record is reloaded from the cloud at most this often.
inline constexpr std::chrono::seconds kGhimMayNapMoi{30};
// Longest pin owner identifier, in bytes; longest machine display name, in characters.
inline constexpr size_t kGhimOwnerMax = 64;
inline constexpr size_t kGhimTenMax = 60;

// A size; (0, 0) means nothing is known and callers leave the session alone.
struct CoKichThuoc {
  uint16_t cols = 0;
  uint16_t rows = 0;
  bool du() const { return cols != 0 && rows != 0; }
  bool operator==(const CoKichThuoc&) const = default;
};

// What one viewer reported.
struct coXem {
  uint16_t cols = 0, rows = 0;  // in effect for this viewer (0 = none reported)
  uint16_t rowCho = 0;          // a row count waiting to take effect (0 = none)
  CoTime rowChoLuc{};
  std::string may;  // the machine the viewer runs on
  CoTime luc{};     // last report
};

// A departed viewer still counted until den.
struct coMa {
  uint16_t cols = 0, rows = 0;
  CoTime den{};
};

// A size pin of one conversation.
struct coGhim {
  std::string owner;  // the claimant's own identifier, kept across reconnections
  uint64_t seq = 0;   // viewer holding the pin; 0 once it has left
  uint16_t cols = 0, rows = 0;
  uint64_t ver = 0;
  CoTime den{};  // when a released pin expires
};

class doCoChung {
 public:
  // The pinned machine as (machine, ok); called under the arbiter's lock.
  using GhimMayFn = std::function<std::pair<std::string, bool>()>;
  void SetGhimMay(GhimMayFn fn);

  // The terminal socket's calls. key is the session key (the conversation's
  // id in decimal); viewer numbers start at 1 and are never reused. Reports,
  // claims and resumes of a viewer that is not joined (any more) change nothing.
  uint64_t Join(const std::string& key);
  CoKichThuoc ReportMay(const std::string& key, uint64_t viewer, const std::string& may, uint16_t cols, uint16_t rows,
                        CoTime now);
  struct RoiDi {
    bool laGhim = false;  // the viewer held the pin: re-apply after kCoGhimHetSau
    bool laMay = false;   // the viewer was on the pinned machine: re-apply at once
    CoTime maDen{};       // when the size it left behind stops counting (zero: none left)
  };
  RoiDi LeaveMay(const std::string& key, uint64_t viewer, CoTime now);
  CoKichThuoc EffNow(const std::string& key, CoTime now);
  // The soonest time a departed viewer's size of the session stops counting,
  // after now; nullopt when none counts any more.
  std::optional<CoTime> MaDenSom(const std::string& key, CoTime now);
  // How long a departed viewer's size counts (kCoMaCon unless set).
  void SetMaCon(std::chrono::milliseconds d);

  // Size pins.
  struct KetQuaGhim {
    CoKichThuoc co;
    uint64_t ver = 0;
  };
  KetQuaGhim Ghim(const std::string& key, uint64_t viewer, const std::string& owner, uint16_t cols, uint16_t rows,
                  CoTime now);
  struct KetQuaBo {
    bool bo = false;  // the pin was removed
    CoKichThuoc co;
  };
  KetQuaBo BoGhim(const std::string& key, const std::string& owner, CoTime now);
  struct KetQuaResume {
    bool resumed = false;
    CoKichThuoc co;
  };
  KetQuaResume Resume(const std::string& key, uint64_t viewer, const std::string& owner, uint16_t cols, uint16_t rows,
                      CoTime now);

  // "may📌", "ghim⟳" or "min".
  std::string Luat(const std::string& key, CoTime now);
  // Viewers currently joined to the session.
  int SoXem(const std::string& key);

  // Drops every table; for tests.
  void XoaHetChoTest();

 private:
  std::pair<std::string, bool> mayGhim();
  CoKichThuoc eff(const std::string& key, CoTime now);
  coGhim* ghimSong(const std::string& key, CoTime now);
  bool coXemTrenMay(const std::string& key, const std::string& may);
  // The joined viewer's report; nullptr when it never joined this session or has left.
  coXem* viewerCo(const std::string& key, uint64_t viewer);

  std::mutex mu_;
  uint64_t seq_ = 0;
  std::map<std::string, std::map<uint64_t, coXem>> xem_;
  std::map<std::string, std::vector<coMa>> ma_;
  std::map<std::string, coGhim> ghim_;
  uint64_t ver_ = 0;
  GhimMayFn ghimMay_;
  std::chrono::milliseconds maCon_{kCoMaCon};
};

// Label of a resize caused by a viewer's report:
// "xem:%d/%s luat=%s nguoi_xem=%d". soNguoiXem < 0 counts the arbiter's viewers.
std::string nguonXem(doCoChung& coChung, const std::string& key, uint64_t viewer, const std::string& may,
                     int soNguoiXem = -1);

// ---------------------------------------------------------------------------
// The pinned machine: one record for the owner, kept in the owner's cloud
// settings (module "__rodivaz_ghim") so that all the owner's hosts share it.

struct ghimMayGT {
  std::string may;
  std::string ten;
  uint16_t cols = 0, rows = 0;
  int64_t luc = 0;  // Unix seconds of the pinning
  bool operator==(const ghimMayGT&) const = default;
};
// JSON keys in the order may, ten, cols, rows, luc; empty/zero ones omitted (but may).
nlohmann::ordered_json ghimMayJSON(const ghimMayGT& gt);

// A valid machine identifier: 3 to 128 bytes, "w:" or "i:" first, no control characters.
bool kiemMay(const std::string& may);

struct KetQuaApGhimMay {
  std::optional<ghimMayGT> gt;
  bool doi = false;
  std::string loi;  // "rodivaz_ghim sai" when the message is invalid
};
// What a "rodivaz_ghim" message asks, applied to the held record. nowUnix
// is the time in Unix seconds.
KetQuaApGhimMay apGhimMay(const std::optional<ghimMayGT>& cur, const agentspawn::WSMessage& msg, int64_t nowUnix);

// The host's copy of the record.
class khoGhimMay {
 public:
  // Cloud access: the stored JSON ("" when none) and its write (nullopt removes).
  using DocFn = std::function<auth::KetQua<std::string>()>;
  using GhiFn = std::function<auth::TrangThai(const std::optional<std::string>&)>;
  void SetCloud(DocFn doc, GhiFn ghi);

  std::optional<ghimMayGT> Lay();
  // Reloads unless a load or save happened less than kGhimMayNapMoi ago
  // (force: always); true when the pinned machine changed.
  bool NapNeu(CoTime now, bool force);
  // Stores the record in the cloud, then in memory.
  auth::TrangThai Dat(const std::optional<ghimMayGT>& gt, CoTime now);

  void XoaHetChoTest();

 private:
  std::mutex mu_;
  std::optional<ghimMayGT> gt_;
  CoTime luc_{};  // zero before the first load or save
  DocFn doc_;
  GhiFn ghi_;
};

// ---------------------------------------------------------------------------
// The terminal feature's side (cochung_server.cpp; the rest are methods of
// Terminal).

// The pinned machine's cloud read: the module's stored JSON ("" when absent).
auth::KetQua<std::string> ghimDocCloud();

// A "resize_claim" message: the size to apply (when du()) and whether the
// answer is "on".
struct KetQuaXuLyGhim {
  CoKichThuoc co;
  bool on = false;
};

// The socket's answers to a claim: {"type":"ghim","code":"on"|"off","cols","rows","req_id"}
// (cols and rows left out when zero) and, in cell modes, {"type":"resize_ok",
// "proto":1,"cols","rows","req_id"} when the size is known.
agentspawn::WSMessage tinGhim(const KetQuaXuLyGhim& kq, const std::string& reqID);
agentspawn::WSMessage tinResizeOk(CoKichThuoc co, const std::string& reqID);

// Sends an error packet (code, text) through a connection's gate.
using GuiLoiGoi = std::function<void(const std::string& code, const std::string& text)>;

}  // namespace juv::server
