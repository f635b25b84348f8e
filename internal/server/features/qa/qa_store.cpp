#include "internal/server/features/qa/qa_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>

#include "internal/agentstore/sql.h"
#include "internal/base/text.h"
#include "internal/juvagent/transcript.h"
#include "internal/logx/log.h"
#include "internal/server/features/qa/qa_text.h"

namespace juv::server {

namespace sql = agentstore::sql;

namespace {

constexpr const char* kCot =
    "prompt_id, conv_id, agent, cau_hoi, tra_loi, luc, do_tin, nguon, chung_cat, chot, chot_boi";

int64_t bayGio() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

QABanGhi dongBanGhi(sqlite3_stmt* st) {
  QABanGhi r;
  r.PromptID = sqlite3_column_int64(st, 0);
  r.ConvID = sqlite3_column_int64(st, 1);
  r.Agent = sql::colText(st, 2);
  r.CauHoi = sql::colText(st, 3);
  r.TraLoi = sql::colText(st, 4);
  r.Luc = sqlite3_column_int64(st, 5);
  r.DoTin = sqlite3_column_int(st, 6);
  r.Nguon = sql::colText(st, 7);
  r.ChungCat = sqlite3_column_int(st, 8);
  r.Chot = sqlite3_column_int(st, 9);
  r.ChotBoi = sql::colText(st, 10);
  return r;
}

int64_t dongSo(sqlite3_stmt* st) { return sqlite3_column_int64(st, 0); }

// Local time in RFC 3339 with seconds and the zone offset.
std::string gioRFC3339() {
  std::time_t t = std::time(nullptr);
  std::tm lt{};
  localtime_r(&t, &lt);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &lt);
  std::string s = buf;
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// The file exists with mode 0600 before SQLite opens it (its -wal and -shm
// take the database's mode); an older file of ours is narrowed.
Status tepRieng(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Err(fmt::format("mở {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 077) != 0) (void)fchmod(fd, 0600);
  ::close(fd);
  return Status::Ok();
}

void hepPhu(const std::string& path) {
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string p = path + suffix;
    struct stat st {};
    if (lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) != 0)
      (void)chmod(p.c_str(), 0600);
  }
}

}  // namespace

nlohmann::ordered_json qaJSON(const QABanGhi& r) {
  return nlohmann::ordered_json{{"prompt_id", r.PromptID}, {"conv_id", r.ConvID}, {"agent", r.Agent},
                                {"cau_hoi", r.CauHoi},     {"tra_loi", r.TraLoi}, {"luc", r.Luc},
                                {"do_tin", r.DoTin},       {"nguon", r.Nguon},    {"chung_cat", r.ChungCat},
                                {"chot", r.Chot}};
}

bool qaVuaChot(bool coCu, const QABanGhi& cu, const QABanGhi& moi) {
  if (moi.Chot <= 0 && (!coCu || cu.Chot <= 0)) return false;
  if (coCu && cu.Chot > 0) return TrimSpace(cu.TraLoi) != moi.TraLoi;
  return true;
}

QAStore::QAStore(std::function<Result<std::string>()> dir) : dir_(std::move(dir)) {}

QAStore::~QAStore() {
  if (db_) sqlite3_close_v2(db_);
}

std::string QAStore::path() {
  std::lock_guard l(pathMu_);
  return path_;
}

Result<sqlite3*> QAStore::mo() {
  std::call_once(once_, [this] {
    auto fail = [this](std::string why) { moLoi_ = Err(std::move(why)); };
    auto dir = dir_ ? dir_() : Result<std::string>(Err("không có thư mục cấu hình"));
    if (!dir.ok()) return fail(dir.error().msg);
    const std::string p = *dir + "/qa.db";
    {
      std::lock_guard l(pathMu_);
      path_ = p;
    }
    if (Status st = tepRieng(p); !st.ok()) return fail(st.error().msg);
    sqlite3* db = nullptr;
    int rc =
        sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
      if (db) sqlite3_close_v2(db);
      return fail("mở qa.db: " + why);
    }
    sqlite3_busy_timeout(db, 5000);
    auto mode = sql::scalarText(db, "PRAGMA journal_mode=WAL");
    if (!mode.ok()) {
      sqlite3_close_v2(db);
      return fail("mở qa.db: " + mode.error().msg);
    }
    Status tao = sql::exec(db,
                           "CREATE TABLE IF NOT EXISTS qa (prompt_id INTEGER PRIMARY KEY, conv_id INTEGER NOT NULL, "
                           "agent TEXT NOT NULL DEFAULT '', cau_hoi TEXT NOT NULL DEFAULT '', "
                           "tra_loi TEXT NOT NULL DEFAULT '', luc INTEGER NOT NULL, do_tin INTEGER NOT NULL DEFAULT 0, "
                           "nguon TEXT NOT NULL DEFAULT '')");
    if (tao.ok()) tao = sql::exec(db, "CREATE INDEX IF NOT EXISTS ix_qa_conv ON qa(conv_id, prompt_id DESC)");
    if (!tao.ok()) {
      sqlite3_close_v2(db);
      return fail("tạo bảng qa: " + tao.error().msg);
    }
    // Each added column fails harmlessly when it is there already. Answers
    // stored before the final flag existed count as final.
    (void)sql::exec(db, "ALTER TABLE qa ADD COLUMN cau_hoi TEXT NOT NULL DEFAULT ''");
    (void)sql::exec(db, "ALTER TABLE qa ADD COLUMN chung_cat INTEGER NOT NULL DEFAULT 0");
    if (sql::exec(db, "ALTER TABLE qa ADD COLUMN chot INTEGER NOT NULL DEFAULT 0").ok())
      (void)sql::exec(db, "UPDATE qa SET chot = 1 WHERE tra_loi <> ''");
    (void)sql::exec(db, "ALTER TABLE qa ADD COLUMN chot_boi TEXT NOT NULL DEFAULT ''");
    (void)sql::exec(db, "CREATE TABLE IF NOT EXISTS qa_meta (k TEXT PRIMARY KEY, v TEXT NOT NULL DEFAULT '')");
    hepPhu(p);
    db_ = db;
  });
  if (moLoi_) return *moLoi_;
  return db_;
}

Status QAStore::ghiCauHoi(int64_t promptID, int64_t conv, const std::string& agent, const std::string& question) {
  std::string q = TrimSpace(question);
  if (promptID <= 0 || conv <= 0 || q.empty()) return Status::Ok();
  auto db = mo();
  if (!db.ok()) return db.error();
  return sql::run(*db,
                  "INSERT INTO qa(prompt_id, conv_id, agent, cau_hoi, tra_loi, luc, do_tin, nguon) "
                  "VALUES(?, ?, ?, ?, '', ?, 0, '') "
                  "ON CONFLICT(prompt_id) DO UPDATE SET cau_hoi = excluded.cau_hoi, agent = excluded.agent",
                  {promptID, conv, agent, q, bayGio()});
}

Status QAStore::ghi(QABanGhi r) {
  r.TraLoi = juvagent::LocLoiTroLy(r.TraLoi);
  r.CauHoi = TrimSpace(r.CauHoi);
  if (r.Nguon == "man-hinh") r.Chot = 0;
  if (r.PromptID <= 0 || r.TraLoi.empty()) return Status::Ok();
  auto db = mo();
  if (!db.ok()) return db.error();
  if (r.Luc == 0) r.Luc = bayGio();
  std::optional<QABanGhi> cu;
  {
    std::lock_guard l(ghiMu_);
    cu = lay(r.PromptID);
    Status st =
        sql::run(*db,
                 "INSERT INTO qa(prompt_id, conv_id, agent, cau_hoi, tra_loi, luc, do_tin, nguon, chot, chot_boi) "
                 "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                 "ON CONFLICT(prompt_id) DO UPDATE SET tra_loi = excluded.tra_loi, luc = excluded.luc, "
                 "do_tin = excluded.do_tin, nguon = excluded.nguon, chot = MAX(qa.chot, excluded.chot), "
                 "chot_boi = CASE WHEN excluded.chot = 1 THEN excluded.chot_boi ELSE qa.chot_boi END",
                 {r.PromptID, r.ConvID, r.Agent, r.CauHoi, r.TraLoi, r.Luc, int64_t{r.DoTin}, r.Nguon, int64_t{r.Chot},
                  r.ChotBoi});
    if (!st.ok()) return st;
  }
  if (sauGhi && qaVuaChot(cu.has_value(), cu.value_or(QABanGhi{}), r)) {
    if (cu && r.ConvID <= 0) r.ConvID = cu->ConvID;
    r.Chot = 1;
    sauGhi(r);
  }
  return Status::Ok();
}

std::optional<QABanGhi> QAStore::lay(int64_t promptID) {
  if (promptID <= 0) return std::nullopt;
  auto db = mo();
  if (!db.ok()) return std::nullopt;
  auto rows =
      sql::query<QABanGhi>(*db, fmt::format("SELECT {} FROM qa WHERE prompt_id = ?", kCot), {promptID}, dongBanGhi);
  if (!rows.ok() || rows->empty()) return std::nullopt;
  return rows->front();
}

std::vector<QABanGhi> QAStore::layTheoConv(int64_t conv, int limit) {
  if (limit < 1 || limit > 500) limit = 50;
  if (conv <= 0) return {};
  auto db = mo();
  if (!db.ok()) return {};
  auto rows = sql::query<QABanGhi>(
      *db, fmt::format("SELECT {} FROM qa WHERE conv_id = ? ORDER BY prompt_id DESC LIMIT ?", kCot),
      {conv, int64_t{limit}}, dongBanGhi);
  if (!rows.ok()) return {};
  for (auto& r : *rows) r.ChotBoi.clear();
  return std::move(*rows);
}

std::vector<int64_t> QAStore::thieuDap(int64_t conv, int limit) {
  if (limit < 1 || limit > 100) limit = 10;
  if (conv <= 0) return {};
  auto db = mo();
  if (!db.ok()) return {};
  auto rows = sql::query<int64_t>(*db,
                                  "SELECT prompt_id FROM qa WHERE conv_id = ? AND tra_loi = '' AND cau_hoi <> '' "
                                  "AND prompt_id > 0 ORDER BY prompt_id DESC LIMIT ?",
                                  {conv, int64_t{limit}}, dongSo);
  return rows.ok() ? std::move(*rows) : std::vector<int64_t>{};
}

std::vector<int64_t> QAStore::tamManHinh(int64_t conv, int limit) {
  if (conv <= 0) return {};
  auto db = mo();
  if (!db.ok()) return {};
  auto rows = sql::query<int64_t>(*db,
                                  "SELECT prompt_id FROM qa WHERE conv_id = ? AND nguon = 'man-hinh' AND chot = 0 "
                                  "AND tra_loi <> '' AND cau_hoi <> '' AND prompt_id > 0 "
                                  "ORDER BY prompt_id DESC LIMIT ?",
                                  {conv, int64_t{limit}}, dongSo);
  return rows.ok() ? std::move(*rows) : std::vector<int64_t>{};
}

std::vector<QABanGhi> QAStore::chuaChungCat(int64_t conv, int limit) {
  if (limit <= 0) limit = 50;
  if (limit > 10000) limit = 10000;
  if (conv <= 0) return {};
  auto db = mo();
  if (!db.ok()) return {};
  auto rows =
      sql::query<QABanGhi>(*db,
                           fmt::format("SELECT {} FROM qa WHERE conv_id = ? AND chung_cat <= 0 AND cau_hoi <> '' "
                                       "ORDER BY prompt_id ASC LIMIT ?",
                                       kCot),
                           {conv, int64_t{limit}}, dongBanGhi);
  if (!rows.ok()) return {};
  for (auto& r : *rows) r.ChotBoi.clear();
  return std::move(*rows);
}

Result<std::vector<QABanGhi>> QAStore::layTheoKhoang(int64_t from, int64_t to, int limit) {
  if (limit < 1 || limit > 5000) limit = 5000;
  auto db = mo();
  if (!db.ok()) return db.error();
  auto rows = sql::query<QABanGhi>(
      *db, fmt::format("SELECT {} FROM qa WHERE luc >= ? AND luc < ? ORDER BY luc, prompt_id LIMIT ?", kCot),
      {from, to, int64_t{limit}}, dongBanGhi);
  if (!rows.ok()) return rows.error();
  for (auto& r : *rows) r.ChotBoi.clear();
  return std::move(*rows);
}

bool QAStore::daChot(int64_t promptID) {
  auto r = lay(promptID);
  return r && r->Chot > 0 && !TrimSpace(r->TraLoi).empty();
}

bool QAStore::tuNhatKy(int64_t promptID) {
  auto r = lay(promptID);
  return r && !TrimSpace(r->TraLoi).empty() && (r->Nguon == "dung" || r->Nguon == "gan");
}

Status QAStore::danhDauChung(const std::vector<int64_t>& ids, int state) {
  if (ids.empty()) return Status::Ok();
  auto db = mo();
  if (!db.ok()) return db.error();
  if (quenSoNo) quenSoNo(ids);
  for (int64_t id : ids) {
    if (id <= 0) continue;
    if (Status st = sql::run(*db, "UPDATE qa SET chung_cat = ? WHERE prompt_id = ?", {int64_t{state}, id}); !st.ok())
      return st;
  }
  return Status::Ok();
}

Status QAStore::moLaiTamBo(int64_t promptID) {
  auto db = mo();
  if (!db.ok()) return db.error();
  Status st = sql::run(*db, "UPDATE qa SET chung_cat = 0 WHERE prompt_id = ? AND chung_cat = 3", {promptID});
  if (!st.ok()) return st;
  if (sqlite3_changes(*db) > 0 && quenSoNo) quenSoNo({promptID});
  return Status::Ok();
}

void QAStore::ghiDauDaNhac(const std::vector<int64_t>& ids) {
  auto db = mo();
  if (!db.ok()) return;
  for (int64_t id : ids) {
    if (id <= 0) continue;
    if (Status st = sql::run(*db, "UPDATE qa SET chung_cat = -1 WHERE prompt_id = ? AND chung_cat = 0", {id}); !st.ok())
      logx::Printf("qa: ghi dấu đã nhắc #{:x} hụt — {}", id, st.error().msg);
  }
}

std::vector<int64_t> QAStore::loMotLan(const std::vector<int64_t>& ids) {
  std::vector<int64_t> out;
  auto db = mo();
  if (!db.ok()) return out;
  for (int64_t id : ids) {
    if (id <= 0) continue;
    auto r = lay(id);
    if (!r) continue;
    int moi = r->ChungCat == kQANhac1 ? kQANhac2 : r->ChungCat == kQANhac2 ? kQAMatNgu : r->ChungCat;
    if (Status st = sql::run(*db, "UPDATE qa SET chung_cat = ? WHERE prompt_id = ?", {int64_t{moi}, id}); !st.ok()) {
      logx::Printf("qa: hạ bậc #{:x} hụt — {}", id, st.error().msg);
      continue;
    }
    if (moi == kQAMatNgu && r->ChungCat == kQANhac2) out.push_back(id);
  }
  return out;
}

Result<int> QAStore::donKhoaSai(int64_t conv) {
  auto db = mo();
  if (!db.ok()) return db.error();
  // The rows are picked before any is cleared, so every row of a group goes.
  std::string q =
      "SELECT a.prompt_id FROM qa a WHERE a.chot = 1 AND a.tra_loi <> '' AND EXISTS (SELECT 1 FROM qa b "
      "WHERE b.conv_id = a.conv_id AND b.prompt_id <> a.prompt_id AND b.tra_loi = a.tra_loi)";
  std::vector<sql::Value> vals;
  if (conv > 0) {
    q += " AND a.conv_id = ?";
    vals.emplace_back(conv);
  }
  auto ids = sql::query<int64_t>(*db, q, vals, dongSo);
  if (!ids.ok()) return ids.error();
  int n = 0;
  for (int64_t id : *ids) {
    if (Status st = sql::run(*db, "UPDATE qa SET chot = 0, chot_boi = '', tra_loi = '' WHERE prompt_id = ?", {id});
        !st.ok())
      return st.error();
    ++n;
  }
  return n;
}

Result<int> QAStore::donRacCu(int64_t conv) {
  auto db = mo();
  if (!db.ok()) return db.error();
  std::string q =
      "SELECT prompt_id, tra_loi, nguon, chot FROM qa WHERE tra_loi <> '' AND (tra_loi LIKE '%<timestamp%' "
      "OR tra_loi LIKE '%<system_notification%' OR tra_loi LIKE '%<system-notification%' "
      "OR (nguon = 'man-hinh' AND do_tin <= 1 AND chot = 1))";
  std::vector<sql::Value> vals;
  if (conv > 0) {
    q += " AND conv_id = ?";
    vals.emplace_back(conv);
  }
  struct Dong {
    int64_t id;
    std::string traLoi, nguon;
    int chot;
  };
  auto rows = sql::query<Dong>(*db, q, vals, [](sqlite3_stmt* st) {
    return Dong{sqlite3_column_int64(st, 0), sql::colText(st, 1), sql::colText(st, 2), sqlite3_column_int(st, 3)};
  });
  if (!rows.ok()) return rows.error();
  int n = 0;
  for (const auto& d : *rows) {
    std::string moi = juvagent::LocLoiTroLy(d.traLoi);
    int chot = d.chot;
    if (d.nguon == "man-hinh") {
      chot = 0;
      if (qaGoDongTrang(qaTachDong(moi)).empty()) moi.clear();
    }
    Status st =
        moi.empty()
            ? sql::run(*db, "UPDATE qa SET tra_loi = '', chot = 0, chot_boi = '' WHERE prompt_id = ?", {d.id})
            : sql::run(*db, "UPDATE qa SET tra_loi = ?, chot = ? WHERE prompt_id = ?", {moi, int64_t{chot}, d.id});
    if (!st.ok()) return Err(st.error().msg);
    ++n;
  }
  return n;
}

void QAStore::motLan(const char* key, const std::function<Result<int>()>& fn, const char* failLine,
                     const char* doneLine) {
  auto db = mo();
  if (!db.ok()) return;
  auto have = sql::query<int64_t>(*db, "SELECT 1 FROM qa_meta WHERE k = ?", {std::string(key)}, dongSo);
  if (have.ok() && !have->empty()) return;
  auto n = fn();
  if (!n.ok()) {
    logx::Line(fmt::format(fmt::runtime(failLine), n.error().msg));
    return;
  }
  (void)sql::run(*db, "INSERT OR REPLACE INTO qa_meta(k, v) VALUES(?, ?)", {std::string(key), gioRFC3339()});
  logx::Line(fmt::format(fmt::runtime(doneLine), *n));
}

void QAStore::donKhoaSaiMotLan() {
  motLan(
      "don_khoa_sai_the_hex", [this] { return donKhoaSai(0); }, "qa: dọn lượt khoá sai hụt — {}",
      "qa: dọn {} lượt khoá sai (trả lời trùng nhau giữa nhiều prompt) → bóc lại theo thẻ #hex");
}

void QAStore::donRacCuMotLan() {
  motLan(
      "don_rac_cu_cf9c2", [this] { return donRacCu(0); }, "qa: dọn rác cũ hụt — {}",
      "qa: dọn {} bản ghi dính rác (timestamp/system_notification/màn hình) → bóc lại");
}

}  // namespace juv::server
