// A thin layer over the SQLite C interface: statements with bound values,
// errors as values carrying SQLite's own message.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/result.h"

namespace juv::agentstore::sql {

using Value = std::variant<std::string, int64_t>;

inline Error lastError(sqlite3* db) { return Err(sqlite3_errmsg(db)); }

inline Status exec(sqlite3* db, const std::string& q) {
  char* msg = nullptr;
  if (sqlite3_exec(db, q.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return Status::Ok();
  std::string why = msg ? msg : sqlite3_errmsg(db);
  sqlite3_free(msg);
  return Err(why);
}

inline std::string colText(sqlite3_stmt* s, int i) {
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s, i))) : "";
}

class Stmt {
 public:
  Stmt() = default;
  explicit Stmt(sqlite3_stmt* s) : s_(s) {}
  Stmt(Stmt&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
  Stmt& operator=(Stmt&& o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  sqlite3_stmt* get() const { return s_; }

  Status bind(sqlite3* db, const std::vector<Value>& vals) {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    for (size_t i = 0; i < vals.size(); ++i) {
      int idx = static_cast<int>(i + 1);
      int rc = std::holds_alternative<int64_t>(vals[i])
                   ? sqlite3_bind_int64(s_, idx, std::get<int64_t>(vals[i]))
                   : sqlite3_bind_text(s_, idx, std::get<std::string>(vals[i]).c_str(),
                                       static_cast<int>(std::get<std::string>(vals[i]).size()), SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return lastError(db);
    }
    return Status::Ok();
  }
  // Binds and runs a statement that returns no rows.
  Status runAgain(sqlite3* db, const std::vector<Value>& vals) {
    if (Status st = bind(db, vals); !st.ok()) return st;
    int rc = sqlite3_step(s_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
      Error e = lastError(db);
      sqlite3_reset(s_);
      return e;
    }
    sqlite3_reset(s_);
    return Status::Ok();
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

inline Result<Stmt> prepare(sqlite3* db, const std::string& q) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, q.c_str(), -1, &s, nullptr) != SQLITE_OK) return lastError(db);
  return Stmt(s);
}

inline Status run(sqlite3* db, const std::string& q, const std::vector<Value>& vals) {
  auto st = prepare(db, q);
  if (!st.ok()) return st.error();
  return st->runAgain(db, vals);
}

template <class T>
Result<std::vector<T>> query(sqlite3* db, const std::string& q, const std::vector<Value>& vals,
                             const std::function<T(sqlite3_stmt*)>& row) {
  auto st = prepare(db, q);
  if (!st.ok()) return st.error();
  if (Status b = st->bind(db, vals); !b.ok()) return b.error();
  std::vector<T> out;
  for (;;) {
    int rc = sqlite3_step(st->get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return lastError(db);
    out.push_back(row(st->get()));
  }
  return out;
}

inline Result<std::string> scalarText(sqlite3* db, const std::string& q) {
  auto rows = query<std::string>(db, q, {}, [](sqlite3_stmt* s) { return colText(s, 0); });
  if (!rows.ok()) return rows.error();
  return rows->empty() ? std::string() : rows->front();
}

}  // namespace juv::agentstore::sql
