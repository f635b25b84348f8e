// Reading another program's SQLite store, session-file fingerprints and
// OpenCode's folder and environment.
#include <fcntl.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/juvagent/sessions.h"
#include "platform/platform.h"

extern char** environ;

namespace juv::juvagent {

namespace fs = std::filesystem;

namespace {

Error sysErr(const char* op, const std::string& path, int e) {
  return Err(fmt::format("{} {}: {}", op, path, std::strerror(e)));
}

// "{size}.{mtime ns}-" of the file; "" when it can't be examined.
std::string dauTep(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return fmt::format("{}.{}-", static_cast<int64_t>(st.st_size), ns);
}

// Opens read-only and reads the schema, which is what fails on a store its
// owner holds locked.
Result<sqlite3*> openReadable(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(sqliteURIReadOnly(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return db;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  sqlite3_close_v2(db);
  return Err(msg);
}

}  // namespace

std::string sqliteURIReadOnly(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out + "?mode=ro";
}

KhoSQLite::KhoSQLite(KhoSQLite&& o) noexcept : db_(o.db_), tmpDir_(std::move(o.tmpDir_)) {
  o.db_ = nullptr;
  o.tmpDir_.clear();
}

KhoSQLite& KhoSQLite::operator=(KhoSQLite&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    tmpDir_ = std::move(o.tmpDir_);
    o.db_ = nullptr;
    o.tmpDir_.clear();
  }
  return *this;
}

KhoSQLite::~KhoSQLite() { close(); }

void KhoSQLite::close() {
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
  if (!tmpDir_.empty()) {
    std::error_code ec;
    fs::remove_all(tmpDir_, ec);
    tmpDir_.clear();
  }
}

Result<int64_t> coKhoSQLite(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysErr("stat", path, errno);
  int64_t n = static_cast<int64_t>(st.st_size);
  struct stat wal {};
  if (::stat((path + "-wal").c_str(), &wal) == 0) n += static_cast<int64_t>(wal.st_size);
  return n;
}

Status chepFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return sysErr("open", src, errno);
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return sysErr("open", dst, e);
  }
  Status st;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = sysErr("read", src, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = sysErr("write", dst, errno);
        break;
      }
      off += w;
    }
    if (!st.ok()) break;
  }
  ::close(in);
  if (::close(out) != 0 && st.ok()) st = sysErr("close", dst, errno);
  return st;
}

Result<KhoSQLite> moKhoSQLite(const std::string& path) {
  if (auto db = openReadable(path); db.ok()) return KhoSQLite(*db, "");
  std::string tmpl = (fs::temp_directory_path() / "juv-kho-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return sysErr("mkdtemp", tmpl, errno);
  std::string copy = tmpl + "/kho.db";
  if (Status st = chepFile(path, copy); !st.ok()) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return st.error();
  }
  for (const char* side : {"-wal", "-shm"}) {
    if (fs::exists(path + side)) (void)chepFile(path + side, copy + side);
  }
  auto db = openReadable(copy);
  if (!db.ok()) {
    std::error_code ec;
    fs::remove_all(tmpl, ec);
    return db.error();
  }
  return KhoSQLite(*db, tmpl);
}

std::string DauNhatKy(const std::string& path) {
  std::string out = dauTep(path);
  if (ToLower(path).size() >= 3 && ToLower(path).compare(path.size() - 3, 3, ".db") == 0) out += dauTep(path + "-wal");
  return out;
}

std::string OpencodeHostConfig() {
  auto dir = config::Dir();
  if (!dir.ok() || dir->empty()) return "";
  return (fs::path(*dir) / "opencode" / "opencode.json").string();
}

std::string OpencodeDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) return (fs::path(xdg) / "opencode").string();
  auto home = platform::HomeDir();
  if (!home || home->empty()) return "";
  return (fs::path(*home) / ".local" / "share" / "opencode").string();
}

std::vector<std::string> OpencodeEnv(const std::vector<std::string>& env) {
  std::set<std::string> names;
  for (const auto& e : env) names.insert(e.substr(0, e.find('=')));
  std::vector<std::string> add;
  if (!names.count("OPENCODE_DISABLE_AUTOUPDATE")) add.emplace_back("OPENCODE_DISABLE_AUTOUPDATE=1");
  if (!names.count("OPENCODE_CONFIG_CONTENT")) add.emplace_back("OPENCODE_CONFIG_CONTENT={\"autoupdate\":false}");
  if (std::string own = OpencodeHostConfig(); !names.count("OPENCODE_CONFIG") && !own.empty() && fs::exists(own))
    add.emplace_back("OPENCODE_CONFIG=" + own);
  return add;
}

void ApplyOpencodeEnv() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& entry : OpencodeEnv(env)) {
    size_t eq = entry.find('=');
    ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
}

namespace {
// Applied when the process starts, before any thread or agent program: every
// program the host starts inherits OpenCode's no-self-update switches
// unless the user set them.
const bool opencodeEnvApplied = (ApplyOpencodeEnv(), true);
}  // namespace

std::string BangOpencodeDB(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(sqliteURIReadOnly(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return fmt::format("(không mở được: {})", msg);
  }
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name", -1, &st, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close_v2(db);
    return fmt::format("(không đọc được: {})", msg);
  }
  std::string out;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(st, 0);
    if (!name) continue;
    if (!out.empty()) out += ",";
    out += reinterpret_cast<const char*>(name);
  }
  std::string msg = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  if (!msg.empty()) return fmt::format("(không đọc được: {})", msg);
  return out;
}

}  // namespace juv::juvagent
