#include "internal/juvagent/transcript_kho.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace juv::juvagent {

namespace fs = std::filesystem;

namespace {

constexpr int kBusyMs = 2000;

Result<sqlite3*> openRO(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    std::string why = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return Err("mở " + path + ": " + why);
  }
  sqlite3_busy_timeout(db, kBusyMs);
  return db;
}

// A query that reads the schema: fails when the file cannot be read in place.
bool docDuoc(sqlite3* db) {
  return sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace

KhoDoc::~KhoDoc() {
  if (db_) sqlite3_close(db_);
  if (!tmpDir_.empty()) {
    std::error_code ec;
    fs::remove_all(tmpDir_, ec);
  }
}

Result<int64_t> coKhoSQLite(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Err("stat " + path + ": " + std::strerror(errno));
  int64_t n = static_cast<int64_t>(st.st_size);
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0) n += static_cast<int64_t>(wal.st_size);
  return n;
}

Result<KhoDoc> moKhoTrucTiep(const std::string& path) {
  auto db = openRO(path);
  if (!db.ok()) return db.error();
  return KhoDoc(*db, "");
}

Result<KhoDoc> moKhoSQLite(const std::string& path) {
  {
    auto db = openRO(path);
    if (db.ok()) {
      if (docDuoc(*db)) return KhoDoc(*db, "");
      sqlite3_close(*db);
    }
  }
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "juv-kho-XXXXXX").string();
  if (ec || !::mkdtemp(tmpl.data())) return Err("tạo thư mục tạm: " + std::string(std::strerror(errno)));
  const std::string copy = tmpl + "/kho.db";
  if (!fs::copy_file(path, copy, ec)) {
    fs::remove_all(tmpl, ec);
    return Err("chép " + path + ": " + ec.message());
  }
  // The journal files may be absent or vanish meanwhile: the copy still opens.
  for (const char* ext : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (fs::exists(path + ext, ignored)) fs::copy_file(path + ext, copy + ext, ignored);
  }
  auto db = openRO(copy);
  if (!db.ok()) {
    fs::remove_all(tmpl, ec);
    return db.error();
  }
  return KhoDoc(*db, tmpl);
}

}  // namespace juv::juvagent
