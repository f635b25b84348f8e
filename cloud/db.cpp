#include "cloud/db.h"

namespace juv::cloud {

int64_t asInt(const Value& v) { return std::holds_alternative<int64_t>(v) ? std::get<int64_t>(v) : 0; }
std::string asText(const Value& v) { return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : ""; }

Result<std::unique_ptr<Db>> Db::Open(const std::string& path) {
  std::unique_ptr<Db> d(new Db());
  int rc = sqlite3_open_v2(path.c_str(), &d->db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) return Err("mở sqlite: " + std::string(d->db_ ? sqlite3_errmsg(d->db_) : sqlite3_errstr(rc)));
  sqlite3_busy_timeout(d->db_, 5000);
  auto mode = d->Query("PRAGMA journal_mode=WAL", {});
  if (!mode.ok()) return mode.error();
  if (mode->empty() || asText((*mode)[0][0]) != "wal") return Err("mở sqlite: không bật được WAL");
  return d;
}

Db::~Db() {
  if (db_) sqlite3_close_v2(db_);
}

Status Db::Run(const std::string& sql, const std::vector<Value>& vals, std::vector<Row>* out) {
  std::lock_guard l(mu_);
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return Err(sqlite3_errmsg(db_));
  for (size_t i = 0; i < vals.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    if (std::holds_alternative<int64_t>(vals[i])) {
      sqlite3_bind_int64(s, idx, std::get<int64_t>(vals[i]));
    } else if (std::holds_alternative<std::string>(vals[i])) {
      const auto& t = std::get<std::string>(vals[i]);
      sqlite3_bind_text(s, idx, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(s, idx);
    }
  }
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      std::string why = sqlite3_errmsg(db_);
      sqlite3_finalize(s);
      return Err(why);
    }
    if (!out) continue;
    Row row;
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      switch (sqlite3_column_type(s, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(s, c)));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        default: {
          const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
          row.emplace_back(t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(s, c))) : std::string());
        }
      }
    }
    out->push_back(std::move(row));
  }
  sqlite3_finalize(s);
  changes_ = sqlite3_changes(db_);
  lastID_ = sqlite3_last_insert_rowid(db_);
  return Status::Ok();
}

Result<std::vector<Row>> Db::Query(const std::string& sql, const std::vector<Value>& vals) {
  std::vector<Row> rows;
  if (Status st = Run(sql, vals, &rows); !st.ok()) return st.error();
  return rows;
}

}  // namespace juv::cloud
