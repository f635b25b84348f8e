#include "internal/agentstore/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace juv::agentstore {
namespace {

namespace fs = std::filesystem;

// Runs SQL on a file through a connection of its own, as another process would.
void rawExec(const std::string& file, const std::string& q) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, q.c_str(), nullptr, nullptr, &msg);
  EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
  sqlite3_free(msg);
  sqlite3_close(db);
}

std::vector<std::string> rawRows(const std::string& file, const std::string& q) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  std::vector<std::string> out;
  sqlite3_exec(
      db, q.c_str(),
      [](void* o, int n, char** vals, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(vals[i] ? vals[i] : "NULL");
        static_cast<std::vector<std::string>*>(o)->push_back(row);
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

agentscan::Result res(std::string id, bool installed, std::string path = "", std::string version = "") {
  agentscan::Result r;
  r.ID = id;
  r.Name = "N-" + id;
  r.Installed = installed;
  r.Path = std::move(path);
  r.Version = std::move(version);
  r.Login = installed ? "logged_in" : "unknown";
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-store-XXXXXX";
    dir = mkdtemp(tmpl);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    oldXDG = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    file = dir + "/juv/agents.db";
  }
  void TearDown() override {
    if (oldXDG)
      setenv("XDG_CONFIG_HOME", oldXDG->c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(dir);
  }
  std::unique_ptr<Store> open() {
    auto s = Store::Open();
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().msg);
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  std::string dir, file;
  std::optional<std::string> oldXDG;
};

TEST_F(StoreTest, FreshFileHasExactlyTheTablesAndColumnsInWAL) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(rawRows(file, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(rawRows(file, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"agents", "app_goals", "maintenance_sessions", "meta", "tool_keys"}));
  EXPECT_EQ(rawRows(file, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL"),
            std::vector<std::string>{});
  auto cols = [&](const std::string& t) {
    return rawRows(file,
                   "SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || ifnull(dflt_value,'-') || ' ' "
                   "|| pk FROM pragma_table_info('" +
                       t + "')");
  };
  EXPECT_EQ(cols("agents"),
            (std::vector<std::string>{"id TEXT 0 - 1", "name TEXT 1 - 0", "installed INTEGER 1 0 0", "path TEXT 1 '' 0",
                                      "version TEXT 1 '' 0", "login TEXT 1 'unknown' 0", "scanned_at TEXT 1 - 0",
                                      "checked INTEGER 1 0 0", "status TEXT 1 '' 0", "bat INTEGER 1 0 0"}));
  EXPECT_EQ(cols("meta"), (std::vector<std::string>{"key TEXT 0 - 1", "value TEXT 1 - 0"}));
  EXPECT_EQ(cols("app_goals"),
            (std::vector<std::string>{"conv_id INTEGER 0 - 1", "app_id TEXT 1 - 0", "label TEXT 1 - 0",
                                      "hint TEXT 1 '' 0", "check_plugin TEXT 1 '' 0", "check_action TEXT 1 '' 0",
                                      "done INTEGER 1 0 0", "created_at TEXT 1 - 0", "done_at TEXT 1 '' 0"}));
  EXPECT_EQ(cols("maintenance_sessions"), (std::vector<std::string>{"executor TEXT 0 - 1", "session_id TEXT 1 '' 0",
                                                                    "cwd TEXT 1 '' 0", "updated_at TEXT 1 - 0"}));
  EXPECT_EQ(cols("tool_keys"),
            (std::vector<std::string>{"id TEXT 0 - 1", "ten TEXT 1 - 0", "khoa TEXT 1 - 0", "tools TEXT 1 '' 0",
                                      "bat INTEGER 1 1 0", "tao TEXT 1 '' 0", "lan_cuoi TEXT 1 '' 0",
                                      "so_lan INTEGER 1 0 0", "playlist TEXT 1 '' 0"}));
  EXPECT_EQ(rawRows(file, "SELECT \"unique\" FROM pragma_index_list('tool_keys') WHERE origin='u'"),
            std::vector<std::string>{"1"});
  // Busy time-out on the store's own connection.
  int timeout = -1;
  sqlite3_exec(
      s->db(), "PRAGMA busy_timeout",
      [](void* o, int, char** v, char**) {
        *static_cast<int*>(o) = std::atoi(v[0]);
        return 0;
      },
      &timeout, nullptr);
  EXPECT_EQ(timeout, 5000);
  auto t = s->LastScanAt();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, ZeroTime());
}

TEST_F(StoreTest, OldFileGainsColumnsAndBatOnceOnly) {
  fs::create_directories(dir + "/juv");
  rawExec(file,
          "CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, installed INTEGER NOT NULL DEFAULT 0, "
          "path TEXT NOT NULL DEFAULT '', version TEXT NOT NULL DEFAULT '', login TEXT NOT NULL DEFAULT 'unknown', "
          "scanned_at TEXT NOT NULL);"
          "CREATE TABLE tool_keys (id TEXT PRIMARY KEY, ten TEXT NOT NULL, khoa TEXT NOT NULL UNIQUE, "
          "tools TEXT NOT NULL DEFAULT '', bat INTEGER NOT NULL DEFAULT 1, tao TEXT NOT NULL DEFAULT '', "
          "lan_cuoi TEXT NOT NULL DEFAULT '', so_lan INTEGER NOT NULL DEFAULT 0);"
          "INSERT INTO agents (id, name, scanned_at) VALUES ('a', 'A', 'x'), ('b', 'B', 'x'), ('c', 'C', 'x');"
          "ALTER TABLE agents ADD COLUMN checked INTEGER NOT NULL DEFAULT 0;"
          "ALTER TABLE agents ADD COLUMN status TEXT NOT NULL DEFAULT '';"
          "UPDATE agents SET checked = 1 WHERE id = 'a'; UPDATE agents SET status = 'ok' WHERE id = 'b';"
          "UPDATE agents SET status = 'unauth' WHERE id = 'c';");
  {
    auto s = open();
    ASSERT_TRUE(s);
    auto rows = s->List();
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_TRUE((*rows)[0].Bat);
    EXPECT_TRUE((*rows)[1].Bat);
    EXPECT_FALSE((*rows)[2].Bat);
    EXPECT_EQ((*rows)[0].ScannedAt, ZeroTime());  // "x" does not parse
    ASSERT_TRUE(s->SetBat("a", false).ok());
  }
  EXPECT_EQ(rawRows(file, "SELECT count(*) FROM pragma_table_info('tool_keys') WHERE name='playlist'"),
            std::vector<std::string>{"1"});
  // A restart does not derive bat again: the owner's change survives.
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->Get("a")->Bat);
  EXPECT_TRUE(s->Get("b")->Bat);
}

TEST_F(StoreTest, RegistrationStatusAndScan) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SaveScan({res("codex", true, "/bin/codex", "0.5")}).ok());
  ASSERT_TRUE(s->SetStatus("codex", "unauth").ok());
  ASSERT_TRUE(s->SetRegistered("codex", "Codex!", "/opt/codex").ok());
  auto r = s->Get("codex");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Name, "Codex!");
  EXPECT_EQ(r->Path, "/opt/codex");
  EXPECT_EQ(r->Version, "0.5");
  EXPECT_EQ(r->Login, "logged_in");
  EXPECT_EQ(r->Status, "unauth");
  EXPECT_FALSE(r->Checked);

  ASSERT_TRUE(s->SetRegistered("newone", "New", "/x").ok());
  EXPECT_EQ(s->Get("newone")->Login, "unknown");
  EXPECT_TRUE(s->Get("newone")->Installed);

  ASSERT_TRUE(s->SetStatus("codex", "ok").ok());
  EXPECT_TRUE(s->Get("codex")->Checked);
  ASSERT_TRUE(s->SetChecked("codex", false).ok());
  EXPECT_EQ(s->Get("codex")->Status, "fail");
  EXPECT_TRUE(s->SetStatus("nobody", "ok").ok());
  EXPECT_TRUE(IsNotFound(s->Get("nobody").error()));
  EXPECT_EQ(s->Get("nobody").error().msg, "agent không có trong DB");

  ASSERT_TRUE(s->SetBat("codex", true).ok());
  ASSERT_TRUE(s->SetStatus("codex", "ok").ok());
  // A later scan keeps checked, status and bat.
  ASSERT_TRUE(s->SaveScan({res("codex", false)}).ok());
  r = s->Get("codex");
  EXPECT_FALSE(r->Installed);
  EXPECT_EQ(r->Path, "");
  EXPECT_TRUE(r->Checked);
  EXPECT_EQ(r->Status, "ok");
  EXPECT_TRUE(r->Bat);

  ASSERT_TRUE(s->SetUnregistered("newone").ok());
  auto inst = s->ListInstalled();
  ASSERT_TRUE(inst.ok());
  ASSERT_EQ(inst->size(), 1u);
  EXPECT_EQ((*inst)[0].ID, "newone");
  EXPECT_FALSE((*inst)[0].Bat);
}

TEST_F(StoreTest, FailedScanStoresNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SaveScan({res("claude", true, "/c")}).ok());
  auto first = *s->LastScanAt();
  rawExec(file,
          "CREATE TRIGGER refuse BEFORE INSERT ON agents WHEN NEW.id = 'bad' "
          "BEGIN SELECT RAISE(ABORT, 'bị từ chối'); END");
  sleep(1);  // a new stamp would differ by at least a second
  juv::Status st = s->SaveScan({res("aider", true, "/a"), res("bad", true, "/b"), res("codex", true, "/x")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "lưu agent \"bad\": bị từ chối");
  EXPECT_TRUE(IsNotFound(s->Get("aider").error()));
  EXPECT_EQ(*s->LastScanAt(), first);

  // An empty scan only moves the stamp.
  ASSERT_TRUE(s->SaveScan({}).ok());
  EXPECT_GT(*s->LastScanAt(), first);
  EXPECT_EQ(s->List()->size(), 1u);
}

TEST_F(StoreTest, OrdersAndFlags) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SaveScan({res("claude", true, "/c"), res("aider", true, "/a"), res("my-addon", true, "/m"),
                           res("codex", true, "")})
                  .ok());
  std::vector<std::string> byID, byReg;
  auto all = s->List();
  auto reg = s->ListInstalledInRegistryOrder();
  ASSERT_TRUE(all.ok() && reg.ok());
  for (const auto& r : *all) byID.push_back(r.ID);
  for (const auto& r : *reg) byReg.push_back(r.ID);
  EXPECT_EQ(byID, (std::vector<std::string>{"aider", "claude", "codex", "my-addon"}));
  EXPECT_EQ(byReg, (std::vector<std::string>{"claude", "aider"}));

  rawExec(file, "UPDATE agents SET bat = 2, checked = 2 WHERE id = 'aider'");
  EXPECT_FALSE(s->Get("aider")->Bat);
  EXPECT_FALSE(s->Get("aider")->Checked);

  auto j = s->Get("codex")->ToJSON();
  EXPECT_FALSE(j.contains("path"));
  EXPECT_EQ(j["scanned_at"].get<std::string>().size(), 20u);
  EXPECT_EQ(j.begin().key(), "id");
}

TEST_F(StoreTest, MaintenanceSessions) {
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_TRUE(IsNotFound(s->GetMaintenanceSession("opencode").error()));
  ASSERT_TRUE(s->SaveMaintenanceSession("opencode", "ses_1", "/w").ok());
  ASSERT_TRUE(s->SaveMaintenanceSession("opencode", "ses_2", "/w2").ok());
  auto m = s->GetMaintenanceSession("opencode");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->SessionID, "ses_2");
  EXPECT_EQ(m->Cwd, "/w2");
  EXPECT_TRUE(ParseTime(m->UpdatedAt).ok());
}

TEST_F(StoreTest, TwoHandlesOnOneFile) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->SetRegistered("claude", "C", "/c").ok());
  EXPECT_EQ(b->Get("claude")->Path, "/c");
  b->Close();
  b->Close();
}

TEST_F(StoreTest, DetectionOfAStandInIsRecordedAsAScan) {
  fs::create_directories(dir + "/bin");
  std::string prog = dir + "/bin/kiro-cli";
  {
    std::ofstream f(prog);
    f << "#!/bin/sh\necho kiro-cli 1.4.2\n";
  }
  fs::permissions(prog, fs::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  const char* oldHome = std::getenv("HOME");
  std::string savedPath = oldPath ? oldPath : "", savedHome = oldHome ? oldHome : "";
  setenv("PATH", (dir + "/bin").c_str(), 1);
  setenv("HOME", dir.c_str(), 1);
  auto results = agentscan::DetectAll();
  setenv("PATH", savedPath.c_str(), 1);
  setenv("HOME", savedHome.c_str(), 1);

  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->SaveScan(results).ok());
  auto kiro = s->Get("kiro");
  ASSERT_TRUE(kiro.ok());
  EXPECT_TRUE(kiro->Installed);
  EXPECT_EQ(kiro->Path, prog);
  EXPECT_EQ(kiro->Version, "kiro-cli 1.4.2");
  EXPECT_EQ(s->List()->size(), agents::Registry().size());
  auto at = s->LastScanAt();
  ASSERT_TRUE(at.ok());
  EXPECT_GT(*at, ZeroTime());
  EXPECT_EQ(*at, kiro->ScannedAt);
}

TEST(Times, FormatAndParse) {
  auto t = ParseTime("2025-03-09T08:30:00+07:00");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(FormatTime(*t), "2025-03-09T01:30:00Z");
  EXPECT_EQ(FormatTime(*ParseTime("2025-03-09T01:30:00.250Z")), "2025-03-09T01:30:00Z");
  EXPECT_EQ(FormatTime(ZeroTime()), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(ParseTime("2025-03-09 01:30:00").ok());
  EXPECT_FALSE(ParseTime("2025-02-30T00:00:00Z").ok());
  EXPECT_EQ(nowText().size(), 20u);
}

}  // namespace
}  // namespace juv::agentstore
