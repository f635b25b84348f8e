// Session-id resolution: which new session a conversation takes, and when it
// refuses to guess.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentwrapper/testenv.h"

namespace juv::agentwrapper {
namespace {

using namespace std::chrono_literals;
using testing::ConfigDirTest;
using testing::FakePlugins;
using testing::FakeSessions;

int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ResolveTest : public ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    Links l;
    l.listSessions = [this](const std::string& agent, const std::string& cwd) {
      std::lock_guard lock(mu);
      ++lists;
      return disk[agent + "|" + cwd];
    };
    l.sessionPath = [this](const std::string&, const std::string&, const std::string& sid) {
      std::lock_guard lock(mu);
      return paths[sid];
    };
    w.SetLinks(l);
  }
  void Put(const std::string& agent, const std::string& cwd, std::vector<sessionEntry> list) {
    std::lock_guard lock(mu);
    disk[agent + "|" + cwd] = std::move(list);
  }
  std::mutex mu;
  int lists = 0;
  std::map<std::string, std::vector<sessionEntry>> disk;
  std::map<std::string, std::string> paths;
  FakeSessions sessions;
  Wrapper w{nullptr, &sessions, nullptr};
};

using Answer = std::pair<std::string, std::string>;

TEST_F(ResolveTest, ALoneConversationTakesTheOneNewSession) {
  Put("codex", "/w", {{"old", 5}, {"older-than-start", 0}});
  w.setupResolve("1", "codex", "/w");
  EXPECT_TRUE(w.Resolving("1"));
  EXPECT_EQ(w.TryResolve("1"), (Answer{"", ""}));
  int64_t t = nowSec();
  Put("codex", "/w",
      {{"old", 5}, {"older-than-start", 0}, {"changed-before-start", t - 100}, {"held", t + 1}, {"new", t + 1}});
  w.SetSessionInUseQuery([](const std::string& agent, const std::string& except) {
    EXPECT_EQ(agent, "codex");
    EXPECT_EQ(except, "1");
    return std::map<std::string, std::string>{{"held", "2"}};
  });
  EXPECT_EQ(w.TryResolve("1"), (Answer{"new", "/w"}));
  EXPECT_FALSE(w.Resolving("1"));
  // Resolved once: later attempts have no pending context (and no watch).
  EXPECT_EQ(w.TryResolve("1"), (Answer{"", ""}));
}

TEST_F(ResolveTest, SessionsListedWithoutTimeAreNewOnlyWhenAbsentFromTheSnapshot) {
  Put("kiro", "/a", {{"k1", 0}});
  w.setupResolve("1", "kiro", "/a");
  Put("kiro", "/a", {{"k1", 0}, {"k2", 0}});
  EXPECT_EQ(w.TryResolve("1"), (Answer{"k2", "/a"}));
}

TEST_F(ResolveTest, TwoConversationsOfOneScopeNeverGuess) {
  w.setupResolve("1", "codex", "/w/");
  w.setupResolve("2", "codex", "/W");  // the same folder in normal form
  Put("codex", "/w/", {{"s1", nowSec() + 1}});
  Put("codex", "/W", {{"s1", nowSec() + 1}});
  EXPECT_EQ(w.TryResolve("1"), (Answer{"", ""}));
  EXPECT_EQ(w.TryResolve("2"), (Answer{"", ""}));
  // Another folder is another scope for codex.
  w.setupResolve("3", "codex", "/other");
  Put("codex", "/other", {{"s9", nowSec() + 1}});
  EXPECT_EQ(w.TryResolve("3"), (Answer{"s9", "/other"}));
  // Once the other resolution is gone the lone session is taken.
  w.ClearConv("2");
  EXPECT_EQ(w.TryResolve("1"), (Answer{"s1", "/w/"}));
}

TEST_F(ResolveTest, AgentsNotListedPerFolderShareOneScope) {
  w.setupResolve("1", "hermes", "/a");
  w.setupResolve("2", "hermes", "/b");
  Put("hermes", "/a", {{"h1", nowSec() + 1}});
  EXPECT_EQ(w.TryResolve("1"), (Answer{"", ""}));
  EXPECT_TRUE(w.hasOtherArmedInScope("hermes", "/zzz", "1"));
  EXPECT_FALSE(w.hasOtherArmedInScope("codex", "/a", "1"));
}

TEST_F(ResolveTest, PresetIdIsAnsweredWithoutListing) {
  w.SetPresetSid("4", "pinned");
  w.setupResolve("4", "codex", "/w");
  int before = lists;
  EXPECT_EQ(w.TryResolve("4"), (Answer{"pinned", ""}));
  EXPECT_EQ(lists, before);
}

TEST_F(ResolveTest, MarkerMatchingReadsTheStartOfSessionFiles) {
  std::string dir = root + "/s";
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/a.jsonl") << "{\"text\":\"Fix the login page #a1b2c3 please\"}\n";
  std::ofstream(dir + "/b.jsonl") << "{\"text\":\"something else\"}\n";
  std::ofstream(dir + "/c.db") << "#a1b2c3";
  {
    std::ofstream late(dir + "/late.jsonl");
    late << std::string(65536, 'x') << "#a1b2c3";
  }
  struct Case {
    std::string path;
    bool want;
  };
  for (const auto& c : std::vector<Case>{{dir + "/a.jsonl", true},
                                         {dir + "/b.jsonl", false},
                                         {dir + "/c.db", false},
                                         {dir + "/late.jsonl", false},
                                         {dir + "/missing.jsonl", false},
                                         {"", false}}) {
    EXPECT_EQ(fileContainsMarker(c.path, "#a1b2c3"), c.want) << c.path;
  }
  EXPECT_FALSE(fileContainsMarker(dir + "/a.jsonl", ""));

  paths = {{"A", dir + "/a.jsonl"}, {"B", dir + "/b.jsonl"}, {"C", dir + "/c.db"}};
  std::vector<sessionEntry> cands{{"B", 0}, {"A", 0}, {"C", 0}};
  EXPECT_EQ(w.matchCandidateByPrompt("1", "codex", "/w", "#a1b2c3", cands), "A");
  EXPECT_EQ(w.matchCandidateByPrompt("1", "codex", "/w", "", cands), "");
  // Two sessions holding the marker: no answer.
  std::ofstream(dir + "/b.jsonl") << "#a1b2c3";
  EXPECT_EQ(w.matchCandidateByPrompt("1", "codex", "/w", "#a1b2c3", cands), "");
}

TEST_F(ResolveTest, AddOnListingsInBothForms) {
  FakePlugins plugins;
  plugins.list = {{"agent-mine", "mine", true}};
  Wrapper aw(&plugins, nullptr, nullptr);
  auto reply = [](bool ok, nlohmann::json result) {
    InvokeReply r;
    r.ok = ok;
    r.result = std::move(result);
    return Result<InvokeReply>(r);
  };
  struct Case {
    Result<InvokeReply> r;
    std::vector<std::string> ids;
    std::vector<int64_t> mtimes;
  };
  std::vector<Case> cases;
  cases.push_back({reply(true, {{"sessions", {"a", "", "b"}}}), {"a", "b"}, {0, 0}});
  // Ids that could pass for a path or a flag never leave the listing.
  cases.push_back({reply(true, {{"sessions", {"../../etc", "ok-1", "--yolo", "a b"}}}), {"ok-1"}, {0}});
  cases.push_back({reply(true, {{"sessions", {{{"id", "a"}, {"mtime", 5}}}}}), {"a"}, {5}});
  cases.push_back({reply(false, {{"sessions", {"a"}}}), {}, {}});
  cases.push_back({reply(true, {{"sessions", 3}}), {}, {}});
  cases.push_back({Result<InvokeReply>(Err("hỏng")), {}, {}});
  for (size_t i = 0; i < cases.size(); ++i) {
    plugins.replies.erase("agent-mine");
    plugins.replies.emplace("agent-mine", cases[i].r);
    auto got = aw.listSessions("mine", "/w");
    std::vector<std::string> ids;
    std::vector<int64_t> mt;
    for (const auto& s : got) {
      ids.push_back(s.ID);
      mt.push_back(s.Mtime);
    }
    EXPECT_EQ(ids, cases[i].ids) << i;
    EXPECT_EQ(mt, cases[i].mtimes) << i;
  }
  EXPECT_EQ(plugins.calls.back(), "agent-mine:list_sessions");
  // The list_sessions action goes the same way.
  ActRequest req;
  req.Cwd = "/w";
  EXPECT_TRUE(aw.Do("mine", kListSessions, &req).err.ok());
}

TEST_F(ResolveTest, PollReportsOnceAndStopsWithTheSession) {
  Wrapper::PollTimes pt;
  pt.resolveFast = 20ms;
  pt.resolveSlow = 20ms;
  w.SetPollTimes(pt);
  sessions.running = {"5", "6"};
  w.setupResolve("5", "codex", "/p");
  std::atomic<int> calls{0};
  std::string got;
  std::mutex gotMu;
  w.pollResolve("5", [&](const std::string& sid, const std::string& cwd) {
    std::lock_guard lock(gotMu);
    got = sid + "@" + cwd;
    ++calls;
  });
  std::this_thread::sleep_for(100ms);
  Put("codex", "/p", {{"n1", nowSec() + 1}});
  for (int i = 0; i < 200 && calls == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 1);
  {
    std::lock_guard lock(gotMu);
    EXPECT_EQ(got, "n1@/p");
  }

  // A poll whose session ended stops within one wait, leaving its context.
  w.setupResolve("6", "codex", "/q");
  int before;
  {
    std::lock_guard lock(mu);
    before = lists;
  }
  w.pollResolve("6", nullptr);
  {
    std::lock_guard lock(sessions.mu);
    sessions.running.erase("6");
  }
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lock(mu);
    EXPECT_LE(lists, before + 1);
  }
  EXPECT_TRUE(w.Resolving("6"));
}

TEST_F(ResolveTest, AfterPromptAnswersAtOnceOrRetriesWhileResolving) {
  Wrapper::PollTimes pt;
  pt.afterPrompt = {20ms, 20ms, 20ms};
  w.SetPollTimes(pt);
  sessions.running = {"7"};
  std::atomic<int> calls{0};
  auto cb = [&](const std::string&, const std::string&) { ++calls; };
  w.SetPresetSid("7", "p");
  w.TryResolveAfterPrompt("7", cb);
  EXPECT_EQ(calls, 1);

  w.ClearConv("7");
  w.setupResolve("7", "codex", "/r");
  w.TryResolveAfterPrompt("7", cb);
  EXPECT_EQ(calls, 1);
  Put("codex", "/r", {{"r1", nowSec() + 1}});
  for (int i = 0; i < 100 && calls == 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls, 2);
}

TEST(ScopeTest, WatchNormalFormAndScopes) {
  EXPECT_EQ(normWatchCwd("  C:\\Work\\X\\ "), "c:/work/x");
  EXPECT_EQ(normWatchCwd(""), "");
  EXPECT_EQ(scopeKey("codex", "/A/"), std::string("codex") + '\0' + "/a");
  EXPECT_EQ(scopeKey("kiro", "/A/"), "kiro");
}

}  // namespace
}  // namespace juv::agentwrapper
