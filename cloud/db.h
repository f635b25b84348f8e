// A small SQLite handle: one connection in WAL mode, statements with bound
// values, rows as vectors of values. Calls are serialised by the handle.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/result.h"

namespace juv::cloud {

using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Value>;

int64_t asInt(const Value& v);
std::string asText(const Value& v);

class Db {
 public:
  static Result<std::unique_ptr<Db>> Open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Runs one statement; rows it returns are appended to out when given.
  Status Run(const std::string& sql, const std::vector<Value>& vals, std::vector<Row>* out = nullptr);
  Result<std::vector<Row>> Query(const std::string& sql, const std::vector<Value>& vals);
  // Rows changed and the last inserted id, of the latest Run on this thread's turn.
  int Changes() const { return changes_; }
  int64_t LastID() const { return lastID_; }
  // Holds the handle for a sequence of statements that belong together.
  std::unique_lock<std::recursive_mutex> Lock() { return std::unique_lock(mu_); }

 private:
  Db() = default;
  sqlite3* db_ = nullptr;
  std::recursive_mutex mu_;
  int changes_ = 0;
  int64_t lastID_ = 0;
};

}  // namespace juv::cloud
