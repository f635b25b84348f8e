#include "internal/agentstore/store.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/agentstore/sql.h"
#include "internal/config/config.h"
#include "internal/logx/log.h"

namespace juv::agentstore {

using namespace std::chrono;

Time ZeroTime() { return sys_days{year{1} / January / 1}; }

std::string FormatTime(Time t) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<seconds> hms{t - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Result<Time> ParseTime(const std::string& s) {
  int Y, M, D, h, m, sec;
  int used = 0;
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &Y, &M, &D, &h, &m, &sec, &used) != 6 || used != 19) {
    return Err(fmt::format("parsing time {}: không đúng dạng RFC 3339", logx::Quote(s)));
  }
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    // UTC
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + i + 1, "%2d:%2d", &oh, &om) != 2) {
      return Err(fmt::format("parsing time {}: múi giờ sai", logx::Quote(s)));
    }
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
  } else {
    return Err(fmt::format("parsing time {}: không đúng dạng RFC 3339", logx::Quote(s)));
  }
  year_month_day ymd{year{Y}, month{static_cast<unsigned>(M)}, day{static_cast<unsigned>(D)}};
  if (!ymd.ok() || h > 23 || m > 59 || sec > 59) {
    return Err(fmt::format("parsing time {}: ngoài khoảng", logx::Quote(s)));
  }
  return Time{sys_days{ymd}} + hours{h} + minutes{m} + seconds{sec} - seconds{offset};
}

std::string nowText() { return FormatTime(floor<seconds>(system_clock::now())); }

Error ErrNotFound() { return Err(KindNotFound, kErrNotFound); }
bool IsNotFound(const Error& e) { return e.is(KindNotFound); }

nlohmann::ordered_json Record::ToJSON() const {
  nlohmann::ordered_json j{{"id", ID}, {"name", Name}, {"installed", Installed}};
  if (!Path.empty()) j["path"] = Path;
  if (!Version.empty()) j["version"] = Version;
  j["login"] = Login;
  j["checked"] = Checked;
  j["status"] = Status;
  j["bat"] = Bat;
  j["scanned_at"] = FormatTime(ScannedAt);
  return j;
}

nlohmann::ordered_json MaintenanceSession::ToJSON() const {
  return {{"executor", Executor}, {"session_id", SessionID}, {"cwd", Cwd}, {"updated_at", UpdatedAt}};
}

Result<std::unique_ptr<Store>> Store::Open() {
  auto dir = config::Dir();
  if (!dir.ok()) return dir.error();
  return OpenFile(dir.value() + "/agents.db");
}

Result<std::unique_ptr<Store>> Store::OpenFile(const std::string& path) {
  std::unique_ptr<Store> s(new Store());
  int rc = sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string why = s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc);
    return Err("mở sqlite: " + why);
  }
  sqlite3_busy_timeout(s->db_, 5000);
  auto mode = sql::scalarText(s->db_, "PRAGMA journal_mode=WAL");
  if (!mode.ok()) return Err("mở sqlite: " + mode.error().msg);
  if (*mode != "wal") return Err("mở sqlite: journal_mode " + *mode + " thay vì wal");
  if (juv::Status st = s->migrate(); !st.ok()) return st.error();
  return s;
}

Store::~Store() { Close(); }

void Store::Close() {
  std::lock_guard lock(mu_);
  sqlite3_finalize(khoaTheoBam_);
  khoaTheoBam_ = nullptr;
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

juv::Status Store::migrate() {
  // No schema version: every step is safe to repeat.
  static const char* const kCreate[] = {
      "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, "
      "installed INTEGER NOT NULL DEFAULT 0, path TEXT NOT NULL DEFAULT '', "
      "version TEXT NOT NULL DEFAULT '', login TEXT NOT NULL DEFAULT 'unknown', "
      "scanned_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS app_goals (conv_id INTEGER PRIMARY KEY, app_id TEXT NOT NULL, "
      "label TEXT NOT NULL, hint TEXT NOT NULL DEFAULT '', check_plugin TEXT NOT NULL DEFAULT '', "
      "check_action TEXT NOT NULL DEFAULT '', done INTEGER NOT NULL DEFAULT 0, "
      "created_at TEXT NOT NULL, done_at TEXT NOT NULL DEFAULT '')",
      "CREATE TABLE IF NOT EXISTS maintenance_sessions (executor TEXT PRIMARY KEY, "
      "session_id TEXT NOT NULL DEFAULT '', cwd TEXT NOT NULL DEFAULT '', updated_at TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
  };
  for (const char* q : kCreate) {
    if (auto st = sql::exec(db_, q); !st.ok()) return Err("migrate: " + st.error().msg);
  }
  // Adds a column a file from an older version lacks; asked of the schema,
  // not read from SQLite's message.
  auto addColumn = [&](const char* table, const char* col, const char* decl, const char* label,
                       bool* added) -> juv::Status {
    if (added) *added = false;
    auto has = sql::query<int64_t>(db_, "SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, col},
                                   [](sqlite3_stmt* r) { return sqlite3_column_int64(r, 0); });
    if (!has.ok()) return Err(std::string(label) + ": " + has.error().msg);
    if (!has->empty() && has->front() > 0) return juv::Status::Ok();
    auto st = sql::exec(db_, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, col, decl));
    if (!st.ok()) return Err(std::string(label) + ": " + st.error().msg);
    if (added) *added = true;
    return juv::Status::Ok();
  };
  if (auto st = addColumn("agents", "checked", "INTEGER NOT NULL DEFAULT 0", "migrate checked", nullptr); !st.ok()) {
    return st;
  }
  if (auto st = addColumn("agents", "status", "TEXT NOT NULL DEFAULT ''", "migrate status", nullptr); !st.ok()) {
    return st;
  }
  if (auto st = sql::exec(db_,
                          "CREATE TABLE IF NOT EXISTS tool_keys (id TEXT PRIMARY KEY, ten TEXT NOT NULL, "
                          "khoa TEXT NOT NULL UNIQUE, tools TEXT NOT NULL DEFAULT '', "
                          "bat INTEGER NOT NULL DEFAULT 1, tao TEXT NOT NULL DEFAULT '', "
                          "lan_cuoi TEXT NOT NULL DEFAULT '', so_lan INTEGER NOT NULL DEFAULT 0)");
      !st.ok()) {
    return Err("migrate tool_keys: " + st.error().msg);
  }
  if (auto st = addColumn("tool_keys", "playlist", "TEXT NOT NULL DEFAULT ''", "migrate tool_keys.playlist", nullptr);
      !st.ok()) {
    return st;
  }
  bool batAdded = false;
  if (auto st = addColumn("agents", "bat", "INTEGER NOT NULL DEFAULT 0", "migrate bat", &batAdded); !st.ok()) {
    return st;
  }
  if (!batAdded) return juv::Status::Ok();
  // Agents that had passed a test stay enabled on a file older than the column.
  if (auto st = sql::exec(db_, "UPDATE agents SET bat = 1 WHERE checked = 1 OR status = 'ok'"); !st.ok()) {
    return Err("migrate bat (rót giá trị cũ): " + st.error().msg);
  }
  return juv::Status::Ok();
}

juv::Status Store::SetRegistered(const std::string& id, const std::string& name, const std::string& path) {
  std::lock_guard lock(mu_);
  return sql::run(db_,
                  "INSERT INTO agents (id, name, installed, path, version, login, checked, scanned_at) "
                  "VALUES (?, ?, 1, ?, '', 'unknown', 0, ?) ON CONFLICT(id) DO UPDATE SET "
                  "name = excluded.name, installed = 1, path = excluded.path, scanned_at = excluded.scanned_at",
                  {id, name, path, nowText()});
}

juv::Status Store::SetStatus(const std::string& id, const std::string& status) {
  std::lock_guard lock(mu_);
  return sql::run(db_, "UPDATE agents SET status = ?, checked = ? WHERE id = ?",
                  {status, int64_t{status == "ok" ? 1 : 0}, id});
}

juv::Status Store::SetChecked(const std::string& id, bool ok) { return SetStatus(id, ok ? "ok" : "fail"); }

juv::Status Store::SaveScan(const std::vector<agentscan::Result>& results) {
  std::lock_guard lock(mu_);
  const std::string stamp = nowText();
  // IMMEDIATE takes the write lock up front, so a busy file waits on the time-out.
  if (auto st = sql::exec(db_, "BEGIN IMMEDIATE"); !st.ok()) return st;
  auto fail = [&](juv::Status st) {
    (void)sql::exec(db_, "ROLLBACK");
    return st;
  };
  auto stmt = sql::prepare(db_,
                           "INSERT INTO agents (id, name, installed, path, version, login, checked, scanned_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, 0, ?) ON CONFLICT(id) DO UPDATE SET "
                           "name = excluded.name, installed = excluded.installed, path = excluded.path, "
                           "version = excluded.version, login = excluded.login, scanned_at = excluded.scanned_at");
  if (!stmt.ok()) return fail(stmt.error());
  for (const auto& r : results) {
    auto st = stmt->runAgain(db_, {r.ID, r.Name, int64_t{r.Installed ? 1 : 0}, r.Path, r.Version, r.Login, stamp});
    if (!st.ok()) return fail(Err(fmt::format("lưu agent {}: {}", logx::Quote(r.ID), st.error().msg)));
  }
  if (auto st = sql::run(db_, "INSERT OR REPLACE INTO meta (key, value) VALUES ('last_scan_at', ?)", {stamp});
      !st.ok()) {
    return fail(Err("cập nhật meta: " + st.error().msg));
  }
  if (auto st = sql::exec(db_, "COMMIT"); !st.ok()) return fail(st);
  return juv::Status::Ok();
}

namespace {

constexpr const char* kRecordCols =
    "SELECT id, name, installed, path, version, login, checked, status, bat, scanned_at FROM agents";

Record readRecord(sqlite3_stmt* s) {
  Record r;
  r.ID = sql::colText(s, 0);
  r.Name = sql::colText(s, 1);
  r.Installed = sqlite3_column_int64(s, 2) == 1;
  r.Path = sql::colText(s, 3);
  r.Version = sql::colText(s, 4);
  r.Login = sql::colText(s, 5);
  r.Checked = sqlite3_column_int64(s, 6) == 1;
  r.Status = sql::colText(s, 7);
  r.Bat = sqlite3_column_int64(s, 8) == 1;
  r.ScannedAt = ParseTime(sql::colText(s, 9)).value_or(ZeroTime());
  return r;
}

}  // namespace

Result<std::vector<Record>> Store::List() {
  std::lock_guard lock(mu_);
  return sql::query<Record>(db_, std::string(kRecordCols) + " ORDER BY id", {}, readRecord);
}

Result<std::vector<Record>> Store::ListInstalled() {
  std::lock_guard lock(mu_);
  return sql::query<Record>(db_, std::string(kRecordCols) + " WHERE installed = 1 AND path != '' ORDER BY id", {},
                            readRecord);
}

Result<std::vector<Record>> Store::ListInstalledInRegistryOrder() {
  auto all = List();
  if (!all.ok()) return all.error();
  std::map<std::string, Record> kept;
  for (auto& r : *all) {
    if (r.Installed && !r.Path.empty()) kept.emplace(r.ID, std::move(r));
  }
  std::vector<Record> out;
  for (const auto& spec : agents::Registry()) {
    if (auto it = kept.find(spec.ID); it != kept.end()) out.push_back(it->second);
  }
  return out;
}

Result<Record> Store::Get(const std::string& id) {
  std::lock_guard lock(mu_);
  auto rows = sql::query<Record>(db_, std::string(kRecordCols) + " WHERE id = ?", {id}, readRecord);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ErrNotFound();
  return rows->front();
}

Result<Time> Store::LastScanAt() {
  std::lock_guard lock(mu_);
  auto rows = sql::query<std::string>(db_, "SELECT value FROM meta WHERE key = 'last_scan_at'", {},
                                      [](sqlite3_stmt* s) { return sql::colText(s, 0); });
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ZeroTime();
  return ParseTime(rows->front());
}

juv::Status Store::SetUnregistered(const std::string& id) {
  std::lock_guard lock(mu_);
  return sql::run(db_, "UPDATE agents SET checked = 0, status = '', bat = 0 WHERE id = ?", {id});
}

juv::Status Store::SetBat(const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  return sql::run(db_, "UPDATE agents SET bat = ? WHERE id = ?", {int64_t{on ? 1 : 0}, id});
}

Result<MaintenanceSession> Store::GetMaintenanceSession(const std::string& executor) {
  std::lock_guard lock(mu_);
  auto rows = sql::query<MaintenanceSession>(
      db_, "SELECT executor, session_id, cwd, updated_at FROM maintenance_sessions WHERE executor = ?", {executor},
      [](sqlite3_stmt* s) {
        return MaintenanceSession{sql::colText(s, 0), sql::colText(s, 1), sql::colText(s, 2), sql::colText(s, 3)};
      });
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return ErrNotFound();
  return rows->front();
}

juv::Status Store::SaveMaintenanceSession(const std::string& executor, const std::string& sessionID,
                                          const std::string& cwd) {
  std::lock_guard lock(mu_);
  return sql::run(db_,
                  "INSERT INTO maintenance_sessions (executor, session_id, cwd, updated_at) VALUES (?, ?, ?, ?) "
                  "ON CONFLICT(executor) DO UPDATE SET session_id = excluded.session_id, cwd = excluded.cwd, "
                  "updated_at = excluded.updated_at",
                  {executor, sessionID, cwd, nowText()});
}

}  // namespace juv::agentstore
