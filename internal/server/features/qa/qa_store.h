// The answer-capture store: one SQLite file qa.db with one row per prompt
// (its question, the agent's answer, where the answer came from and how
// sure it is, whether it is final, its memory distillation state), the
// one-time clean-ups and the hook told when a row's answer becomes final.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"

struct sqlite3;

namespace juv::server {

// One captured turn, as every reader gets it.
struct QABanGhi {
  int64_t PromptID = 0;
  int64_t ConvID = 0;
  std::string Agent;
  std::string CauHoi;
  std::string TraLoi;
  int64_t Luc = 0;    // Unix seconds
  int DoTin = 0;      // 0 none, 1 screen, 2 near match, 3 exact match
  std::string Nguon;  // "", "dung", "gan" or "man-hinh"
  int ChungCat = 0;
  int Chot = 0;
  std::string ChotBoi;  // never serialised
};
// The record's JSON form (ChotBoi left out).
nlohmann::ordered_json qaJSON(const QABanGhi& r);

// Distillation states of chung_cat.
inline constexpr int kQAChuaChung = 0;
inline constexpr int kQADaChung = 1;
inline constexpr int kQAMatNgu = 2;
inline constexpr int kQATamBoManHinh = 3;
inline constexpr int kQANhac1 = -1;
inline constexpr int kQANhac2 = -2;

class QAStore {
 public:
  // dir gives the folder of qa.db (asked once, at the first use).
  explicit QAStore(std::function<Result<std::string>()> dir);
  ~QAStore();
  QAStore(const QAStore&) = delete;
  QAStore& operator=(const QAStore&) = delete;

  // Opens and migrates the store once; later calls give the same handle or
  // the same error.
  Result<sqlite3*> mo();
  // The file's path once an open was tried ("" before).
  std::string path();

  Status ghiCauHoi(int64_t promptID, int64_t conv, const std::string& agent, const std::string& question);
  Status ghi(QABanGhi r);
  std::optional<QABanGhi> lay(int64_t promptID);
  std::vector<QABanGhi> layTheoConv(int64_t conv, int limit);
  std::vector<int64_t> thieuDap(int64_t conv, int limit);
  std::vector<int64_t> tamManHinh(int64_t conv, int limit);
  std::vector<QABanGhi> chuaChungCat(int64_t conv, int limit);
  Result<std::vector<QABanGhi>> layTheoKhoang(int64_t from, int64_t to, int limit);
  bool daChot(int64_t promptID);
  bool tuNhatKy(int64_t promptID);
  Status danhDauChung(const std::vector<int64_t>& ids, int state);
  Status moLaiTamBo(int64_t promptID);
  void ghiDauDaNhac(const std::vector<int64_t>& ids);
  std::vector<int64_t> loMotLan(const std::vector<int64_t>& ids);

  // Duplicate-answer clean-up (conv 0: every chat), and its once-per-file run.
  Result<int> donKhoaSai(int64_t conv);
  void donKhoaSaiMotLan();
  // Junk clean-up of stored answers, and its once-per-file run.
  Result<int> donRacCu(int64_t conv);
  void donRacCuMotLan();

  // Called outside the write lock, on the writer's thread, when an answer
  // write makes a row newly final or changes a final row's answer. Set
  // before concurrent use.
  std::function<void(const QABanGhi&)> sauGhi;
  // Told before distillation marks change (the memory store's cached counts).
  std::function<void(const std::vector<int64_t>&)> quenSoNo;

 private:
  // Runs fn once per file under the qa_meta key.
  void motLan(const char* key, const std::function<Result<int>()>& fn, const char* failLine, const char* doneLine);

  std::function<Result<std::string>()> dir_;
  std::once_flag once_;
  sqlite3* db_ = nullptr;
  std::optional<Error> moLoi_;
  std::mutex pathMu_;
  std::string path_;
  // Serialises answer writes: the old row read and the upsert.
  std::mutex ghiMu_;
};

// Whether an answer write makes the row newly final (or changes a final answer).
bool qaVuaChot(bool coCu, const QABanGhi& cu, const QABanGhi& moi);

}  // namespace juv::server
