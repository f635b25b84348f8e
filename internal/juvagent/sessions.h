// What the host knows about the sessions that the outside agent programs
// keep on disk: list an agent's sessions for a working folder, tell whether
// a stored id still exists, find the file of a session, read an id from a
// file name. Also the small readers other features use on another program's
// data: a read-only opener for a SQLite store that survives its owner's
// locks, a change fingerprint of a session file, OpenCode's data folder and
// environment, and the steps run before an agent program starts.
//
// The agents' files are only read, never written. Nothing here reports an
// error except the three SQLite file functions; missing home folder, files or
// databases give empty results.
#pragma once
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/base/result.h"

struct sqlite3;

namespace juv::juvagent {

// One session found for an agent.
struct Session {
  std::string ID;     // the agent program's own id
  int64_t Mtime = 0;  // last change, whole seconds since 1970 UTC; 0 when unknown
  std::string Path;   // file it was found in; "" for a database row or command output (not serialised)
};
void to_json(nlohmann::json& j, const Session& s);  // {"id", "mtime"}

// Sessions of an agent and whether the agent can be listed here at all.
// Not listable: callers try the agent's command or its add-on, or take a
// session as existing. Listable with no sessions: listed, none found.
struct SessionList {
  std::vector<Session> sessions;
  bool listable = false;
};

// --- listing and lookup ---
SessionList ListSessions(const std::string& agentID, const std::string& cwd);
// False for a blank id; true when the agent is not listable; else whether
// some listed session has exactly that id.
bool SessionAlive(const std::string& agentID, const std::string& cwd, const std::string& sid);
// By the agent program's own listing command (kiro, opencode).
SessionList ListSessionsCLI(const std::string& agentID, const std::string& cwd, const std::string& programPath);
// The file that holds the session (the database for database agents), or "".
std::string SessionPath(const std::string& agentID, const std::string& cwd, const std::string& sid);
// The session id a session file's path names ("/" separators), or "".
std::string SidFromPath(const std::string& agentID, const std::string& path);
// ~/.claude/projects/{folder encoded}; "" for a blank folder or no home.
std::string ClaudeSessionDir(const std::string& cwd);

// --- pi's layout (also used by the persona agent) ---
std::string piSessionPath(const std::string& cwd, const std::string& sid);
std::string piSessionsRoot();
std::string piEncodeCwd(const std::string& cwd);
// Of the existing regular files, the one modified last (later in the list on a tie).
std::string piChonMoiNhat(const std::vector<std::string>& paths);
std::string sidFromPiStem(const std::string& stem);

// --- before an agent program starts in a folder ---
using PreStartFunc = std::function<void(const std::string& cwd)>;
// Trusts the folder for the agent (TrustDir), then runs step when there is one.
void RunPreStart(const std::string& agentID, const std::string& cwd, const PreStartFunc& step = nullptr);

// --- OpenCode ---
// $XDG_DATA_HOME/opencode, else ~/.local/share/opencode; "" without a home.
std::string OpencodeDataDir();
// The NAME=VALUE entries to add to an environment so OpenCode never updates itself.
std::vector<std::string> OpencodeEnv(const std::vector<std::string>& env);
// The OpenCode configuration only sessions the host starts read (through
// OPENCODE_CONFIG, set by OpencodeEnv once the file exists); "" without a
// configuration folder.
std::string OpencodeHostConfig();
// Sets OpencodeEnv's entries in the host's own environment; done once when
// the process starts (a static initialiser of this package).
void ApplyOpencodeEnv();
// One-line diagnosis of an OpenCode database: its table names, or the failure.
std::string BangOpencodeDB(const std::string& path);

// --- another program's SQLite store ---
// A read-only handle, closed (and its temporary copy removed) when destroyed.
class KhoSQLite {
 public:
  KhoSQLite() = default;
  KhoSQLite(sqlite3* db, std::string tmpDir) : db_(db), tmpDir_(std::move(tmpDir)) {}
  KhoSQLite(KhoSQLite&& o) noexcept;
  KhoSQLite& operator=(KhoSQLite&& o) noexcept;
  KhoSQLite(const KhoSQLite&) = delete;
  KhoSQLite& operator=(const KhoSQLite&) = delete;
  ~KhoSQLite();
  sqlite3* db() const { return db_; }
  // The temporary copy's folder; "" when the store was opened in place.
  const std::string& copyDir() const { return tmpDir_; }
  void close();

 private:
  sqlite3* db_ = nullptr;
  std::string tmpDir_;
};
// Size of the file plus its -wal file; error when the file can't be examined.
Result<int64_t> coKhoSQLite(const std::string& path);
// Opens in place read-only; when the store can't be read (locked, say),
// opens a private copy of it and its -wal/-shm files instead.
Result<KhoSQLite> moKhoSQLite(const std::string& path);
Status chepFile(const std::string& src, const std::string& dst);
// "file:{path}?mode=ro" with the path escaped, so "?" or "#" in a folder
// name stays part of the name.
std::string sqliteURIReadOnly(const std::string& path);

// Change fingerprint of a session file: "{size}.{mtime ns}-", and the same
// for {path}-wal when the path ends in ".db"; "" for a missing file.
std::string DauNhatKy(const std::string& path);

// --- pieces, exposed for tests and the neighbouring features ---
// Working-folder normal form: trimmed, "\" as "/", no trailing "/", lower case.
std::string chuanCwd(const std::string& cwd);
// The same after resolving symbolic links (when that succeeds).
std::string chuanCwdThat(const std::string& cwd);
// MD5 (hex) of the folder resolved and made absolute, as Cursor names its folders.
std::string hashCwdCursor(const std::string& cwd);
bool isUUID(const std::string& s);
// The folder with every character other than an ASCII letter or digit as "-".
std::string claudeEncodeCwd(const std::string& cwd);
// The folder escaped as a URL query component (grok's folder names).
std::string grokEncodeCwd(const std::string& cwd);
std::string stripAnsi(const std::string& s);

std::vector<Session> listClaudeSessions(const std::string& cwd);
std::vector<Session> listHermesSessions();
std::vector<Session> listGrokSessions(const std::string& cwd);
using KeepFn = std::function<bool(const std::string& path)>;
std::vector<Session> globSessionsKeep(const std::string& agentID, const std::string& pattern, const KeepFn& keep);
std::vector<Session> locCodexTheoCwd(const std::vector<Session>& in, const std::string& cwd);
// The working folder recorded in a Codex rollout file (cached per path).
std::string codexCwdCuaTep(const std::string& path);
// Whether a Cursor store belongs to the folder (its meta.json, else its digest folder).
bool cursorThuocCwd(const std::string& storePath, const std::string& want, const std::string& digest);
std::string hermesStateDB();
// The pattern resolved: "<state>/" and "~/" prefixes, "" when it can't be.
std::string resolveGlob(const std::string& pattern);
// Matches of a file pattern ("*", "?", "[…]" per path element), in name
// order at each folder level.
std::vector<std::string> globFiles(const std::string& pattern);
// Runs an agent's listing command (20 s limit, no input, plain output).
std::string runCLI(const std::string& program, const std::vector<std::string>& args, const std::string& dir);

}  // namespace juv::juvagent
