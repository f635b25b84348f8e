// The agent store: the SQLite file agents.db in the configuration directory.
// It remembers which agent programs are on the machine and where, whether each
// passed its test run and whether the user enabled it, the last session of
// each maintenance executor, app goals and the tool keys of outside apps.
// Several handles on one file are normal (WAL, busy time-out 5000 ms).
#pragma once
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "internal/agentscan/detect.h"
#include "internal/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace juv::agentstore {

using Time = std::chrono::sys_seconds;
// The zero time (0001-01-01T00:00:00Z), what an unreadable stamp reads as.
Time ZeroTime();
// UTC, whole seconds, zone "Z".
std::string FormatTime(Time t);
Result<Time> ParseTime(const std::string& s);
std::string nowText();

// The store's one "not found" answer, told apart by its kind (IsNotFound).
inline constexpr ErrorKind KindNotFound{"agent-store-not-found"};
inline constexpr const char* kErrNotFound = "agent không có trong DB";
Error ErrNotFound();
bool IsNotFound(const Error& e);

struct Record {
  std::string ID;
  std::string Name;
  bool Installed = false;
  std::string Path;
  std::string Version;
  std::string Login;
  bool Checked = false;
  std::string Status;
  bool Bat = false;
  Time ScannedAt = ZeroTime();

  nlohmann::ordered_json ToJSON() const;
};

struct MaintenanceSession {
  std::string Executor;
  std::string SessionID;
  std::string Cwd;
  std::string UpdatedAt;

  nlohmann::ordered_json ToJSON() const;
};

struct ToolKey {
  std::string ID;
  std::string Ten;
  // The full key only in the record ToolKeyThem returns; every record read
  // back holds the masked prefix (the store keeps a digest, never the key).
  std::string Khoa;
  std::vector<std::string> Tools;
  bool Bat = true;
  std::string Tao;
  std::string LanCuoi;
  int64_t SoLan = 0;
  std::string Playlist;

  // The permission rule.
  bool ChoPhep(const std::string& tool) const;
  nlohmann::ordered_json ToJSON() const;
};

// Product prefix of app tool keys.
inline constexpr const char* kToolKeyPrefix = "juvtool_";

class Store {
 public:
  // agents.db in the configuration directory.
  static Result<std::unique_ptr<Store>> Open();
  // The same on an explicit file (tests, tools).
  static Result<std::unique_ptr<Store>> OpenFile(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  void Close();

  juv::Status SetRegistered(const std::string& id, const std::string& name, const std::string& path);
  juv::Status SetStatus(const std::string& id, const std::string& status);
  juv::Status SetChecked(const std::string& id, bool ok);
  juv::Status SaveScan(const std::vector<agentscan::Result>& results);
  Result<std::vector<Record>> List();
  Result<std::vector<Record>> ListInstalled();
  Result<std::vector<Record>> ListInstalledInRegistryOrder();
  Result<Record> Get(const std::string& id);
  Result<Time> LastScanAt();
  juv::Status SetUnregistered(const std::string& id);
  juv::Status SetBat(const std::string& id, bool on);
  Result<MaintenanceSession> GetMaintenanceSession(const std::string& executor);
  juv::Status SaveMaintenanceSession(const std::string& executor, const std::string& sessionID, const std::string& cwd);

  // Tool keys of outside apps.
  Result<ToolKey> ToolKeyThem(const std::string& ten, const std::vector<std::string>& tools);
  Result<std::vector<ToolKey>> ToolKeyDanhSach();
  Result<ToolKey> ToolKeyTheoKhoa(const std::string& khoa);
  juv::Status ToolKeyPlaylist(const std::string& id, const std::string& playlist);
  juv::Status ToolKeyBat(const std::string& id, bool on);
  juv::Status ToolKeyXoa(const std::string& id);
  juv::Status ToolKeyDungRoi(const std::string& id, int64_t lan = 1);

  // The raw handle, for tests that shape a file by hand.
  sqlite3* db() { return db_; }

 private:
  Store() = default;
  juv::Status migrate();

  std::mutex mu_;  // one statement sequence at a time on this connection
  sqlite3* db_ = nullptr;
  // The key check runs on every gateway call: prepared once, under mu_.
  sqlite3_stmt* khoaTheoBam_ = nullptr;
};

// Tool key pieces.
std::vector<std::string> locTen(const std::vector<std::string>& names);
Result<std::string> chuoiNgauNhien(size_t n);
// What the khoa column holds for a key text: its masked prefix and SHA-256.
std::string khoaLuu(const std::string& key);
// The masked form lists show.
std::string khoaChe(const std::string& key);

}  // namespace juv::agentstore
