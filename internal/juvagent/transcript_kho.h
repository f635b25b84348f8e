// Read-only access to SQLite databases that another program keeps open.
#pragma once
#include <sqlite3.h>

#include <cstdint>
#include <string>

#include "internal/base/result.h"

namespace juv::juvagent {

// A read-only connection; closes itself and removes its temporary copy.
class KhoDoc {
 public:
  KhoDoc() = default;
  KhoDoc(sqlite3* db, std::string tmpDir) : db_(db), tmpDir_(std::move(tmpDir)) {}
  KhoDoc(KhoDoc&& o) noexcept : db_(o.db_), tmpDir_(std::move(o.tmpDir_)) {
    o.db_ = nullptr;
    o.tmpDir_.clear();
  }
  KhoDoc& operator=(KhoDoc&&) = delete;
  ~KhoDoc();
  sqlite3* db() const { return db_; }
  bool laBanSao() const { return !tmpDir_.empty(); }

 private:
  sqlite3* db_ = nullptr;
  std::string tmpDir_;
};

// Size of the database file plus its "-wal" file when there is one.
Result<int64_t> coKhoSQLite(const std::string& path);
// Opens read-only with a 2000 ms busy wait; when the file cannot be read in
// place (locked, or a journal that a reader cannot open), reads a copy made
// in a fresh temporary folder.
Result<KhoDoc> moKhoSQLite(const std::string& path);
// Opens read-only in place, with the same busy wait, and no copy.
Result<KhoDoc> moKhoTrucTiep(const std::string& path);

}  // namespace juv::juvagent
