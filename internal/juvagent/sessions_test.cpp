#include "internal/juvagent/sessions.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "internal/juvagent/testhome.h"

namespace juv::juvagent {
namespace {

namespace fs = std::filesystem;

const std::string kU1 = "11111111-2222-3333-4444-555555555555";
const std::string kU2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
const std::string kU3 = "01234567-89ab-cdef-0123-456789abcdef";

std::vector<std::string> ids(const std::vector<Session>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.ID);
  return out;
}

void setMtime(const std::string& path, int64_t sec) {
  struct utimbuf t {
    static_cast<time_t>(sec), static_cast<time_t>(sec)
  };
  ::utime(path.c_str(), &t);
}

void sql(sqlite3* db, const std::string& q) {
  char* err = nullptr;
  ASSERT_EQ(sqlite3_exec(db, q.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
}

class SessionsTest : public testing::HomeTest {};

TEST_F(SessionsTest, NotListableAgents) {
  for (const char* id : {"keppo-medium", "opencode", "kiro", "agent-from-addon"}) {
    EXPECT_FALSE(ListSessions(id, "/w").listable) << id;
    EXPECT_TRUE(SessionAlive(id, "/w", "any-id")) << id;
    EXPECT_FALSE(SessionAlive(id, "/w", "  ")) << id;
  }
  SessionList l = ListSessions("claude", "/nowhere");
  EXPECT_TRUE(l.listable);
  EXPECT_TRUE(l.sessions.empty());
  EXPECT_FALSE(SessionAlive("claude", "/nowhere", "x"));
}

TEST_F(SessionsTest, ClaudeFolderEncodingAndListing) {
  EXPECT_EQ(claudeEncodeCwd("C:\\work\\my app"), "C--work-my-app");
  EXPECT_EQ(claudeEncodeCwd("/w/caf\xc3\xa9/x"), "-w-caf--x");
  EXPECT_EQ(ClaudeSessionDir("/work/my app"), home + "/.claude/projects/-work-my-app");
  EXPECT_EQ(ClaudeSessionDir("  "), "");

  std::string dir = ClaudeSessionDir("/work/my app");
  put(dir + "/" + kU2 + ".jsonl", "{}\n");
  put(dir + "/" + kU1 + ".jsonl", "{}\n");
  put(dir + "/notes.txt", "");
  put(dir + "/.jsonl", "");
  put(dir + "/-rf.jsonl", "");  // could pass for a switch
  fs::create_directories(dir + "/folder.jsonl");
  setMtime(dir + "/" + kU1 + ".jsonl", 1700000000);

  SessionList l = ListSessions("claude", "/work/my app");
  ASSERT_TRUE(l.listable);
  EXPECT_EQ(ids(l.sessions), (std::vector<std::string>{kU1, kU2}));
  EXPECT_EQ(l.sessions[0].Mtime, 1700000000);
  EXPECT_EQ(l.sessions[0].Path, "");
  EXPECT_TRUE(SessionAlive("claude", "/work/my app", kU2));
  EXPECT_EQ(SessionPath("claude", "/work/my app", " " + kU1 + " "), dir + "/" + kU1 + ".jsonl");
  EXPECT_EQ(SessionPath("claude", "/work/my app", "../" + kU1), "");
  EXPECT_EQ(SessionPath("claude", "/work/my app", "missing"), "");
  nlohmann::json j = l.sessions[0];
  EXPECT_EQ(j, nlohmann::json::parse(R"({"id":")" + kU1 + R"(","mtime":1700000000})"));
}

TEST(SessionNames, SidFromPath) {
  struct Case {
    const char* agent;
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases{
      {"codex", "/h/.codex/sessions/2025/01/02/rollout-2025-01-02T03-04-05-" + kU1 + ".jsonl", kU1},
      {"codex", "/h/x/" + kU1 + ".jsonl", ""},
      {"codex", "/h/x/rollout-2025-01-02T03-04-05-abc.jsonl", ""},
      {"codex", "/h/x/rollout-short-" + kU1 + ".jsonl", ""},
      {"cursor", "/h/.cursor/chats/d1/chat9/store.db", "chat9"},
      {"cursor", "/h/.cursor/chats/d1/chat9/", "chat9"},
      {"antigravity", "/h/c/" + kU2 + ".db", kU2},
      {"antigravity", "/h/c/notes.db", ""},
      {"keppo-medium", "/p/--w--/2025-01-02T03-04-05-000Z_" + kU3 + ".jsonl", kU3},
      {"keppo-medium", "/p/--w--/old_abc.jsonl", "abc"},
      {"keppo-medium", "/p/--w--/plain.jsonl", ""},
      {"kiro", "/h/.kiro/sessions/cli/s1.json", "s1"},
      {"keppo-mini", "/s/keppo-mini/sessions/c7.db", "c7"},
  };
  for (const auto& c : cases) EXPECT_EQ(SidFromPath(c.agent, c.path), c.want) << c.agent << " " << c.path;
  EXPECT_TRUE(isUUID("a-b-c-d-e") == false);
  EXPECT_TRUE(isUUID("zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz"));
}

TEST_F(SessionsTest, CodexListingFilteredByRecordedFolder) {
  std::string day = home + "/.codex/sessions/2025/01/02/";
  std::string f1 = day + "rollout-2025-01-02T03-04-05-" + kU1 + ".jsonl";
  std::string f2 = day + "rollout-2025-01-02T09-00-00-" + kU2 + ".jsonl";
  std::string f3 = day + "rollout-2025-01-02T10-00-00-" + kU3 + ".jsonl";
  put(f1, R"({"type":"session_meta","payload":{"id":"x","cwd": "C:\\Work\\App\\","x":1}})"
          "\n");
  put(f2, R"({"payload":{"cwd":"/other"}})"
          "\n");
  put(f3, std::string(17000, ' ') + R"({"cwd":"c:/work/app"})");  // too far in
  put(day + "notes.jsonl", "");

  EXPECT_EQ(ids(ListSessions("codex", "c:/work/app").sessions), (std::vector<std::string>{kU1}));
  EXPECT_EQ(ids(ListSessions("codex", "  ").sessions), (std::vector<std::string>{kU1, kU2, kU3}));
  EXPECT_EQ(codexCwdCuaTep(f1), "C:\\Work\\App\\");
  EXPECT_EQ(SessionPath("codex", "", kU2), f2);
  EXPECT_EQ(ListSessions("codex", "").sessions[0].Path, f1);
}

TEST_F(SessionsTest, CodexUnderXdgConfigHomeComesAfterAndOnce) {
  std::string xdg = root + "/xdg";
  setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  std::string a = home + "/.codex/sessions/2025/01/02/rollout-2025-01-02T03-04-05-" + kU2 + ".jsonl";
  std::string b = xdg + "/codex/sessions/2025/01/01/rollout-2025-01-01T03-04-05-" + kU1 + ".jsonl";
  std::string c = xdg + "/codex/sessions/2025/01/03/rollout-2025-01-03T03-04-05-" + kU2 + ".jsonl";
  for (const auto& f : {a, b, c}) put(f, R"({"cwd":"/w"})");
  SessionList l = ListSessions("codex", "/w");
  EXPECT_EQ(ids(l.sessions), (std::vector<std::string>{kU2, kU1}));
  EXPECT_EQ(l.sessions[0].Path, a);
  EXPECT_EQ(SessionPath("codex", "/w", kU1), "") << "lookups stay under ~/.codex";
}

TEST_F(SessionsTest, CursorStoresByMetaThenDigest) {
  std::string work = root + "/work";
  fs::create_directories(work);
  std::string digest = hashCwdCursor(work);
  ASSERT_EQ(digest.size(), 32u);
  std::string chats = home + "/.cursor/chats/";
  put(chats + digest + "/c1/store.db", "");
  put(chats + digest + "/c2/store.db", "");
  put(chats + digest + "/c2/meta.json", R"({"cwd":"/elsewhere"})");
  put(chats + "ffff/c3/store.db", "");
  put(chats + "ffff/c3/meta.json", R"({"cwd":")" + work + R"(/"})");
  put(chats + "eeee/c4/store.db", "");

  ::testing::internal::CaptureStderr();
  SessionList l = ListSessions("cursor", work);
  ListSessions("cursor", work);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(l.sessions), (std::vector<std::string>{"c1", "c3"}));
  std::string line = "[cursor] bỏ store " + chats + digest + "/c2/store.db khỏi danh sách dò: thuộc \"/elsewhere\"";
  size_t at = log.find(line);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(log.find(line, at + 1), std::string::npos) << "logged once per store";
  EXPECT_EQ(ListSessions("cursor", " ").sessions.size(), 4u) << "a blank folder keeps every store";
  EXPECT_EQ(SessionPath("cursor", work, "c3"), chats + "ffff/c3/store.db");
  EXPECT_EQ(SessionPath("cursor", work, "c2"), "");
  EXPECT_EQ(SessionPath("cursor", "", "c2"), chats + digest + "/c2/store.db");
}

TEST_F(SessionsTest, GrokFolderOrEveryFolder) {
  EXPECT_EQ(grokEncodeCwd("/w/my app&x"), "%2Fw%2Fmy+app%26x");
  std::string store = home + "/.grok/sessions/";
  put(store + grokEncodeCwd("/w/a") + "/g1/chat_history.jsonl", "");
  put(store + grokEncodeCwd("/w/b") + "/g2/chat_history.jsonl", "");
  EXPECT_EQ(ids(ListSessions("grok", "/w/a").sessions), (std::vector<std::string>{"g1"}));
  EXPECT_EQ(ids(ListSessions("grok", "/w/none").sessions), (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(SessionPath("grok", "/w/none", "g2"), store + grokEncodeCwd("/w/b") + "/g2/chat_history.jsonl");
}

TEST_F(SessionsTest, HermesOpenSessionsNewestFirst) {
  std::string dir = root + "/hermes";
  fs::create_directories(dir);
  setenv("HERMES_HOME", (" " + dir + " ").c_str(), 1);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir + "/state.db").c_str(), &db), SQLITE_OK);
  sql(db, "CREATE TABLE sessions (id TEXT, started_at REAL, ended_at REAL)");
  sql(db,
      "INSERT INTO sessions VALUES ('old', 1600000000, NULL), ('new', 1700000000.9, NULL), "
      "('done', 1800000000, 1800000100), ('  ', 1750000000, NULL), ('nul', NULL, NULL)");
  for (int i = 0; i < 60; ++i) sql(db, "INSERT INTO sessions VALUES ('bulk" + std::to_string(i) + "', 1000, NULL)");
  sqlite3_close(db);
  SessionList l = ListSessions("hermes", "/ignored");
  ASSERT_TRUE(l.listable);
  ASSERT_EQ(l.sessions.size(), 49u) << "50 rows, the blank id skipped";
  EXPECT_EQ(l.sessions[0].ID, "new");
  EXPECT_EQ(l.sessions[0].Mtime, 1700000000);
  EXPECT_EQ(l.sessions[1].ID, "old");
  EXPECT_EQ(SessionPath("hermes", "", "new"), dir + "/state.db");
  unsetenv("HERMES_HOME");
  EXPECT_TRUE(ListSessions("hermes", "").sessions.empty());
}

TEST_F(SessionsTest, ListingByTheAgentsOwnCommand) {
  std::string bin = root + "/bin/";
  script(bin + "opencode",
         "echo \"$PWD|$CI|$NO_COLOR|$TERM|$*\" > '" + root +
             "/oc.args'\n"
             "printf 'Loading\\033[32m...\\033[0m\\n[{\"id\":\"ses_abc1\",\"updated\":1700000000999,\"directory\":\"" +
             root +
             "/proj/\"},\\n{\"id\":\"ses_x\",\"updated\":5},{\"id\":\"other_1234\"},\\033[1m{\"id\":\"ses_def2\","
             "\"updated\":1600000000000,\"directory\":\"/else\"}]\\033[0m done\\n'\n");
  script(bin + "kiro", "echo 'Chat SessionId: " + kU1 +
                           " (2 messages)'\necho 'Chat SessionId: short'\n"
                           "echo '  Chat SessionId:   " +
                           kU2 + "'\n");
  fs::create_directories(root + "/proj");

  SessionList oc = ListSessionsCLI("opencode", root + "/proj", bin + "opencode");
  ASSERT_TRUE(oc.listable);
  EXPECT_EQ(ids(oc.sessions), (std::vector<std::string>{"ses_abc1"}));
  EXPECT_EQ(oc.sessions[0].Mtime, 1700000000);
  EXPECT_EQ(get(root + "/oc.args"), root + "/proj|1|1|dumb|session list --format json -n 200\n");
  EXPECT_EQ(ids(ListSessionsCLI("opencode", "/", bin + "opencode").sessions),
            (std::vector<std::string>{"ses_abc1", "ses_def2"}))
      << "no session of the folder: all of them";

  SessionList k = ListSessionsCLI("kiro", "", bin + "kiro");
  EXPECT_EQ(ids(k.sessions), (std::vector<std::string>{kU1, kU2}));
  EXPECT_EQ(k.sessions[0].Mtime, 0);

  EXPECT_FALSE(ListSessionsCLI("claude", "", bin + "kiro").listable);
  EXPECT_FALSE(ListSessionsCLI("kiro", "", " ").listable);
  SessionList gone = ListSessionsCLI("kiro", "", bin + "missing");
  EXPECT_TRUE(gone.listable);
  EXPECT_TRUE(gone.sessions.empty());
}

TEST_F(SessionsTest, PiSessionFiles) {
  EXPECT_EQ(piEncodeCwd(" /w/my app/ "), "--w-my app--");
  EXPECT_EQ(piEncodeCwd("///"), "");
  std::string r = piSessionsRoot();
  std::string own = r + "/--w-a--/2025-01-01T00-00-00-000Z_" + kU1 + ".jsonl";
  std::string other = r + "/--w-b--/2025-01-02T00-00-00-000Z_" + kU1 + ".jsonl";
  put(own, "");
  put(other, "");
  setMtime(own, 1000);
  setMtime(other, 2000);
  EXPECT_EQ(piSessionPath("/w/a", kU1), own) << "the folder's own file first";
  EXPECT_EQ(SessionPath("keppo-medium", "/w/zzz", kU1), other) << "elsewhere: the newest";
  setMtime(own, 2000);
  EXPECT_EQ(piChonMoiNhat({own, other}), other) << "a tie goes to the later match";
  EXPECT_EQ(piChonMoiNhat({other, own}), own);
  EXPECT_EQ(piChonMoiNhat({r + "/missing"}), "");
}

TEST_F(SessionsTest, StateFolderAndUUIDOnlyStores) {
  put(home + "/.config/juv/keppo-mini/sessions/c1.db", "");
  put(home + "/.gemini/antigravity-cli/conversations/" + kU2 + ".db", "");
  put(home + "/.gemini/antigravity-cli/conversations/index.db", "");
  EXPECT_EQ(ids(ListSessions("keppo-mini", "/w").sessions), (std::vector<std::string>{"c1"}));
  EXPECT_EQ(ids(ListSessions("antigravity", "/w").sessions), (std::vector<std::string>{kU2}));
  std::string brain = home + "/.gemini/antigravity-cli/brain/" + kU2 + "/.system_generated/logs/transcript.jsonl";
  put(brain, "");
  EXPECT_EQ(SessionPath("antigravity", "", kU2), brain);
  EXPECT_EQ(SessionPath("keppo-mini", "", "c1"), home + "/.config/juv/keppo-mini/sessions/c1.db");
  EXPECT_EQ(SessionPath("keppo-mini", "", "c*"), "") << "pattern characters of an id match only themselves";
}

TEST_F(SessionsTest, FingerprintAndStoreSize) {
  std::string db = root + "/x.DB";
  put(db, "12345");
  put(db + "-wal", "ab");
  std::string fp = DauNhatKy(db);
  EXPECT_EQ(std::count(fp.begin(), fp.end(), '-'), 2) << fp;
  EXPECT_EQ(fp.rfind("5.", 0), 0u);
  EXPECT_EQ(DauNhatKy(root + "/missing.jsonl"), "");
  EXPECT_EQ(DauNhatKy(root + "/missing.db"), "");
  auto n = coKhoSQLite(db);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 7);
  EXPECT_FALSE(coKhoSQLite(root + "/missing.db").ok());
}

TEST_F(SessionsTest, LockedStoreIsReadFromACopy) {
  std::string path = root + "/we?ird #dir/kho.sqlite";
  fs::create_directories(fs::path(path).parent_path());
  sqlite3* owner = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &owner), SQLITE_OK);
  sql(owner, "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('hello')");
  {
    auto k = moKhoSQLite(path);
    ASSERT_TRUE(k.ok()) << k.error().msg;
    EXPECT_EQ(k->copyDir(), "") << "unlocked: opened in place";
  }
  sql(owner, "BEGIN EXCLUSIVE; INSERT INTO t VALUES ('pending')");
  std::string copyDir;
  {
    auto k = moKhoSQLite(path);
    ASSERT_TRUE(k.ok()) << k.error().msg;
    copyDir = k->copyDir();
    EXPECT_NE(copyDir.find("juv-kho-"), std::string::npos);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(k->db(), "SELECT v FROM t", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "hello");
    sqlite3_finalize(st);
    EXPECT_TRUE(fs::exists(copyDir));
  }
  EXPECT_FALSE(fs::exists(copyDir)) << "the copy is removed with the handle";
  sql(owner, "COMMIT");
  sqlite3_close(owner);
  EXPECT_EQ(BangOpencodeDB(path), "t");
  EXPECT_EQ(BangOpencodeDB(root + "/none.db").rfind("(không mở được: ", 0), 0u);
  EXPECT_FALSE(moKhoSQLite(root + "/none.db").ok());
}

TEST_F(SessionsTest, OpencodeFolderAndEnvironment) {
  EXPECT_EQ(OpencodeDataDir(), home + "/.local/share/opencode");
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  EXPECT_EQ(OpencodeDataDir(), root + "/data/opencode");
  EXPECT_EQ(OpencodeEnv({"PATH=/bin", "OPENCODE_DISABLE_AUTOUPDATE=0"}),
            (std::vector<std::string>{"OPENCODE_CONFIG_CONTENT={\"autoupdate\":false}"}));
  EXPECT_EQ(OpencodeEnv({"OPENCODE_CONFIG_CONTENT", "OPENCODE_DISABLE_AUTOUPDATE="}).size(), 0u);
  EXPECT_EQ(OpencodeEnv({}).size(), 2u);
  EXPECT_NE(std::getenv("OPENCODE_DISABLE_AUTOUPDATE"), nullptr) << "applied to the process at start";
  EXPECT_NE(std::getenv("OPENCODE_CONFIG_CONTENT"), nullptr);
  put(root + "/data/opencode/opencode.db", "");
  EXPECT_EQ(SessionPath("opencode", "/w", "ses_1"), root + "/data/opencode/opencode.db");
}

TEST_F(SessionsTest, PreStartTrustsThenRunsTheStep) {
  std::vector<std::string> ran;
  RunPreStart("opencode", "/w/a", [&](const std::string& cwd) { ran.push_back(cwd); });
  RunPreStart("claude", "/w/b");
  EXPECT_EQ(ran, (std::vector<std::string>{"/w/a"}));
  EXPECT_NE(get(home + "/.claude.json").find("\"/w/b\""), std::string::npos);
}

TEST(SessionNames, FolderNormalForms) {
  EXPECT_EQ(chuanCwd("  C:\\Work\\App\\\\ "), "c:/work/app");
  EXPECT_EQ(chuanCwd("/W/\xc3\x89t\xc3\xa9/"), "/w/\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(chuanCwdThat(""), "");
  EXPECT_EQ(hashCwdCursor("  "), "");
  EXPECT_EQ(stripAnsi("a\x1b[1;32mb\x1b[0mc\x1b[?25l"), "abc\x1b[?25l");
}

}  // namespace
}  // namespace juv::juvagent
