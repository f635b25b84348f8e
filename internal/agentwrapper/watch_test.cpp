// The session switch watch: its text rules as tables, the watch through the
// wrapper with session discovery on a private home, and a /clear typed into
// a stand-in Claude running in a real pseudo terminal.
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/spawn_sessions.h"
#include "internal/agentwrapper/testenv.h"
#include "internal/base/text.h"
#include "internal/juvagent/sessions.h"
#include "internal/juvagent/trust.h"

namespace juv::agentwrapper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Pairs = std::vector<std::pair<std::string, std::string>>;

bool WatchWaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string watchReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// Standard error into a file while a test runs: the host log.
class StderrFile {
 public:
  explicit StderrFile(std::string path) : path_(std::move(path)) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrFile() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return watchReadAll(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST(WatchText, ResetCommands) {
  struct Case {
    std::string text;
    bool cmd, autocomplete;
  };
  const std::vector<Case> cases{
      {"/clear", true, false},     {"/CLEAR now", true, false},     {"  /New", true, false}, {"/reset\t", true, true},
      {"/clearall", false, false}, {"please /clear", false, false}, {"/cl\t", false, true},  {"/ne\tw", false, true},
      {"  /RE\t", false, true},    {"/c\t", false, false},          {"/clx", false, false},  {"hi\t/cl", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isSessionResetCmd(c.text), c.cmd) << c.text;
    EXPECT_EQ(isSessionResetAutocomplete(c.text), c.autocomplete) << c.text;
  }
}

TEST(WatchText, PromptMarkers) {
  EXPECT_EQ(extractPromptMarker("Fix the login page #a1b2c3 please"), "#a1b2c3");
  EXPECT_EQ(extractPromptMarker("ok"), "");
  EXPECT_EQ(extractPromptMarker("#12345x and more"), "#12345");
  EXPECT_EQ(extractPromptMarker("#abc then #0123456789abcdef then #BEEF"), "#BEEF");
  EXPECT_EQ(extractPromptMarker("  short   one "), "short one");
  std::string longText;
  for (int i = 0; i < 40; ++i) longText += "word  \t ";
  std::string want;
  for (int i = 0; i < 16; ++i) want += "word ";
  EXPECT_EQ(extractPromptMarker(longText), want.substr(0, 80));
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\xc3\xa9";  // é
  EXPECT_EQ(extractPromptMarker(accents).size(), 160u) << "80 characters, not bytes";
}

TEST(WatchText, TypedLineFollowsKeys) {
  auto r = applyRawLineBuf("", "/cl\x1b[A\x1b[200~ear\x1b[201~\x1b]0;title\x07\x1bOB\r");
  EXPECT_EQ(r.line, "");
  EXPECT_EQ(r.completed, std::vector<std::string>{"/clear"});

  r = applyRawLineBuf("ab", "c\xc3\xa9\x7f\x08x");  // é then two deletes
  EXPECT_EQ(r.line, "abx");
  EXPECT_TRUE(r.completed.empty());

  r = applyRawLineBuf("junk", "\x15/ne\t\n\n");
  EXPECT_EQ(r.completed, std::vector<std::string>{"/ne\t"});

  r = applyRawLineBuf("",
                      "a\x03"
                      "b\x01\xff");
  EXPECT_EQ(r.line, "b\xef\xbf\xbd") << "Ctrl-C empties, controls ignored, bad byte replaced";

  r = applyRawLineBuf("", std::string(300, 'x'));
  EXPECT_EQ(r.line, std::string(256, 'x'));
  r = applyRawLineBuf(r.line, "yz\r");
  EXPECT_EQ(r.completed, std::vector<std::string>{std::string(256, 'x')});
}

// The watch through the wrapper, sessions discovered on the test home.
class WatchTest : public testing::ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    sessions.running = {"7", "8"};
    w = std::make_unique<Wrapper>(nullptr, &sessions, nullptr);
    Links l;
    l.discoverSessions = [](const std::string& a, const std::string& c) {
      auto r = juvagent::ListSessions(a, c);
      std::vector<foundSession> out;
      for (const auto& s : r.sessions) out.push_back({s.ID, s.Mtime});
      return std::pair{out, r.listable};
    };
    l.sessionPath = juvagent::SessionPath;
    w->SetLinks(l);
    Wrapper::PollTimes pt;
    pt.switchWaits = std::vector<std::chrono::milliseconds>(30, 100ms);
    w->SetPollTimes(pt);
    cwd = root + "/my app";
    fs::create_directories(cwd);
    dir = juvagent::ClaudeSessionDir(cwd);
  }
  void TearDown() override {
    w.reset();
    ConfigDirTest::TearDown();
  }
  void session(const std::string& id, const std::string& text = "{}\n", int64_t ageSec = 0) {
    fs::create_directories(dir);
    std::string p = dir + "/" + id + ".jsonl";
    std::ofstream(p) << text;
    if (ageSec) {
      time_t t = time(nullptr) - ageSec;
      struct utimbuf u {
        t, t
      };
      ::utime(p.c_str(), &u);
    }
  }
  Wrapper::ResolveFn record(const std::string& key) {
    return [this, key](const std::string& sid, const std::string& c) {
      std::lock_guard lock(mu);
      got.emplace_back(key + ":" + sid, c);
    };
  }
  Pairs Got() {
    std::lock_guard lock(mu);
    return got;
  }
  testing::FakeSessions sessions;
  std::unique_ptr<Wrapper> w;
  std::string cwd, dir;
  std::mutex mu;
  Pairs got;
};

TEST_F(WatchTest, TypedClearFollowsTheNewSession) {
  session("old-a", "{}\n", 3600);
  session("other-b", "{}\n", 3600);
  w->SetPresetSid("7", "old-a");
  w->startWatch("7", "claude", cwd, "old-a", record("7"));

  StderrFile log(root + "/host.log");
  ASSERT_TRUE(w->WriteInput("7", "/cle").ok());
  EXPECT_EQ(w->PresetSid("7"), "old-a") << "nothing armed before Enter";
  ASSERT_TRUE(w->WriteInput("7", "ar\r").ok());
  EXPECT_EQ(w->PresetSid("7"), "") << "the pinned id is gone after a reset";
  EXPECT_NE(log.Text().find("[resolve-switch 7] armed claude cwd=" + cwd + " (before=2)"), std::string::npos)
      << log.Text();

  std::this_thread::sleep_for(250ms);
  EXPECT_TRUE(Got().empty());
  session("new-c");
  ASSERT_TRUE(WatchWaitUntil([&] { return !Got().empty(); })) << log.Text();
  EXPECT_EQ(Got(), (Pairs{{"7:new-c", cwd}}));
  EXPECT_NE(log.Text().find("[resolve-switch 7] old-a -> new-c (claude) cwd=" + cwd), std::string::npos);
  // Disarmed: a later session of the folder is not taken.
  session("later-d");
  EXPECT_EQ(w->tryResolveWatch("7"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(w->allSessionsInUse("claude", "8").at("new-c"), "7");
}

TEST_F(WatchTest, SecondResetReplacesTheFirstPoll) {
  session("old-a", "{}\n", 3600);
  w->startWatch("7", "claude", cwd, "old-a", record("7"));
  StderrFile log(root + "/host.log");
  w->notePromptInput("7", "/reset");
  w->notePromptInput("7", "  /new please");
  std::string text = log.Text();
  EXPECT_NE(text.find("armed claude"), std::string::npos);
  EXPECT_NE(text.find("armed claude", text.find("armed claude") + 1), std::string::npos) << "armed twice";
  session("new-c");
  ASSERT_TRUE(WatchWaitUntil([&] { return !Got().empty(); }));
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(Got(), (Pairs{{"7:new-c", cwd}})) << "only the second poll reports";
}

TEST_F(WatchTest, NewSessionHoldingTheLastPromptMarkerIsTakenWithoutReset) {
  session("old-a", "{}\n", 3600);
  w->startWatch("7", "claude", cwd, "old-a", record("7"));
  ASSERT_TRUE(w->SendPrompt("7", "Fix the login page #a1b2c3 please").ok());
  session("stray-x", "{\"text\":\"unrelated\"}\n");
  EXPECT_EQ(w->tryResolveWatch("7"), (std::pair<std::string, std::string>{"", ""}))
      << "a lone new session without the marker is not taken";
  session("mine-y", "{\"text\":\"Fix the login page #a1b2c3 please\"}\n");
  EXPECT_EQ(w->tryResolveWatch("7"), (std::pair<std::string, std::string>{"mine-y", cwd}));
  // TryResolve (no start-time resolution pending) asks the watch too.
  session("mine-z", "{\"text\":\"later\"}\n");
  EXPECT_EQ(w->TryResolve("7"), (std::pair<std::string, std::string>{"", ""})) << "z lacks the marker";
}

TEST_F(WatchTest, TwoChatsOfOneFolderDoNotTakeEachOthersSession) {
  session("a", "{}\n", 3600);
  session("b", "{}\n", 3600);
  w->startWatch("7", "claude", cwd, "a", record("7"));
  w->startWatch("8", "claude", cwd, "b", record("8"));
  w->notePromptInput("7", "/clear");
  w->notePromptInput("8", "/clear");
  session("n1");
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(Got().empty()) << "two armed chats: a lone new session is not guessed";
  w->notePromptInput("8", "write tests #beef01");
  w->notePromptInput("7", "/clear");
  session("n2", "{\"p\":\"write tests #beef01\"}\n");
  ASSERT_TRUE(WatchWaitUntil([&] { return !Got().empty(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Got(), (Pairs{{"8:n2", cwd}})) << "the marker decides; chat 7 takes nothing";
}

TEST_F(WatchTest, AgentsWithoutAWatch) {
  for (const char* id : {"keppo-medium", "agent-addon", "nope"}) {
    EXPECT_FALSE(Wrapper::supportsSessionWatch(id)) << id;
  }
  for (const char* id : {"claude", "codex", "cursor", "kiro", "opencode", "grok", "hermes"}) {
    EXPECT_TRUE(Wrapper::supportsSessionWatch(id)) << id;
  }
  w->SetPresetSid("7", "p");
  w->startWatch("7", "keppo-medium", cwd, "p", record("7"));
  ASSERT_TRUE(w->WriteInput("7", "/clear\r").ok());
  EXPECT_EQ(w->PresetSid("7"), "p");
  EXPECT_FALSE(w->canWatchResolveLocked("7"));
}

// A stand-in Claude in a real terminal: it records its pinned session at
// start and opens a fresh session file when it reads "/clear".
constexpr const char* kClaude = R"SH(#!/bin/sh
enc=$(printf '%s' "$PWD" | sed 's/[^a-zA-Z0-9]/-/g')
d="$HOME/.claude/projects/$enc"
mkdir -p "$d"
[ "$2" = "--session-id" ] && echo '{"type":"user"}' > "$d/$3.jsonl"
echo "$3" > "$STANDIN_DIR/first"
while IFS= read -r line; do
  case "$line" in
    /clear*) id=$(cat /proc/sys/kernel/random/uuid); echo '{}' > "$d/$id.jsonl"; echo "$id" > "$STANDIN_DIR/second.tmp"; mv "$STANDIN_DIR/second.tmp" "$STANDIN_DIR/second" ;;
  esac
done
)SH";

TEST_F(WatchTest, ClearTypedIntoARunningClaudeIsFollowed) {
  std::string standins = root + "/standins";
  fs::create_directories(standins);
  setenv("STANDIN_DIR", standins.c_str(), 1);
  std::string prog = root + "/bin/claude";
  fs::create_directories(root + "/bin");
  std::ofstream(prog) << kClaude;
  fs::permissions(prog, fs::perms::owner_all);
  auto st = agentstore::Store::OpenFile(root + "/agents.db");
  ASSERT_TRUE(st.ok());
  auto store = std::move(st.value());
  ASSERT_TRUE(store->SetRegistered("claude", "claude", prog).ok());

  auto mgr = std::make_unique<agentspawn::Manager>();
  SpawnSessions real(*mgr);
  auto rw = std::make_unique<Wrapper>(nullptr, &real, store.get());
  Links l;
  l.discoverSessions = [](const std::string& a, const std::string& c) {
    auto r = juvagent::ListSessions(a, c);
    std::vector<foundSession> out;
    for (const auto& s : r.sessions) out.push_back({s.ID, s.Mtime});
    return std::pair{out, r.listable};
  };
  l.sessionAlive = juvagent::SessionAlive;
  l.sessionPath = juvagent::SessionPath;
  l.runPreStart = [](const std::string& a, const std::string& wd) { juvagent::RunPreStart(a, wd); };
  rw->SetLinks(l);
  Wrapper::PollTimes pt;
  pt.switchWaits = std::vector<std::chrono::milliseconds>(40, 100ms);
  rw->SetPollTimes(pt);

  StderrFile log(root + "/host.log");
  ActRequest req;
  req.ConvKey = "21";
  req.Cwd = cwd;
  req.OnResolve = record("21");
  auto out = rw->Do("claude", kStart, &req);
  ASSERT_TRUE(out.err.ok()) << out.err.error().msg;
  ASSERT_TRUE(WatchWaitUntil([&] { return fs::exists(standins + "/first"); }));
  std::string first = TrimSpace(watchReadAll(standins + "/first"));
  ASSERT_EQ(out.res.SessionID, first);
  ASSERT_TRUE(WatchWaitUntil([&] { return !Got().empty(); }));  // the pinned id, reported at start
  std::this_thread::sleep_for(1100ms);                          // the new file must not look older than the arming

  ASSERT_TRUE(rw->WriteInput("21", "/clear\r").ok());
  ASSERT_TRUE(WatchWaitUntil([&] { return fs::exists(standins + "/second"); })) << log.Text();
  std::string second = TrimSpace(watchReadAll(standins + "/second"));
  ASSERT_TRUE(WatchWaitUntil([&] { return Got().size() == 2; })) << log.Text();
  EXPECT_EQ(Got()[1], (std::pair<std::string, std::string>{"21:" + second, cwd}));
  EXPECT_NE(log.Text().find("[resolve-switch 21] armed claude cwd=" + cwd + " (before=1)"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("[resolve-switch 21] " + first + " -> " + second + " (claude) cwd=" + cwd),
            std::string::npos)
      << log.Text();
  EXPECT_EQ(rw->PresetSid("21"), "");

  rw.reset();
  mgr->StopAll();
  unsetenv("STANDIN_DIR");
}

}  // namespace
}  // namespace juv::agentwrapper
