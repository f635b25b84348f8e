// The silence rule and the start-banner hold, stepped by hand on a fake clock
// over a table of sessions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "internal/safego/manual_clock.h"
#include "internal/server/features/turnstate/turnstate.h"

namespace juv::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TP = std::chrono::steady_clock::time_point;

// Sessions as the tick sees them: byte counts, screens and agents.
struct FakeSessions final : SessionProbe {
  std::map<std::string, uint64_t> bytes;
  std::set<std::string> screens;
  std::map<int64_t, std::string> agents;
  std::function<void(const std::string&)> onRead;  // runs after a byte count is read
  std::vector<std::string> runningKeys() override {
    std::vector<std::string> out;
    for (auto& [k, _] : bytes) out.push_back(k);
    return out;
  }
  std::optional<uint64_t> outBytes(const std::string& key) override {
    auto it = bytes.find(key);
    if (it == bytes.end()) return std::nullopt;
    uint64_t n = it->second;
    if (onRead) onRead(key);
    return n;
  }
  bool hasScreen(const std::string& key) override { return screens.count(key) > 0; }
  uint64_t doiSeq(const std::string&) override { return 0; }
  std::optional<ManChu> chuMan(const std::string&) override { return std::nullopt; }
  std::optional<std::string> agentOf(int64_t conv) override {
    auto it = agents.find(conv);
    if (it == agents.end()) return std::nullopt;
    return it->second;
  }
  void add(int64_t conv, const std::string& agent) {
    bytes[std::to_string(conv)] = 100;
    screens.insert(std::to_string(conv));
    agents[conv] = agent;
  }
  void paint(int64_t conv) { bytes[std::to_string(conv)] += 7; }
};

struct FakeDecider final : ScreenDecider {
  bool owns = false, running = false;
  bool manChanHook(int64_t, const std::string&) override { return false; }
  void manGhiEnter(int64_t) override {}
  void manXaKhiDong(int64_t) override {}
  bool manChuQuyen(int64_t) override { return owns; }
  bool manManDangChay(int64_t) override { return running; }
};

struct Extractions final : AnswerExtraction {
  std::vector<std::string> reasons;
  void qaBocVi(int64_t, const std::string& reason, uint64_t) override { reasons.push_back(reason); }
};

class SilenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No stored login: the free reports stay home.
    home_ = std::filesystem::temp_directory_path() / ("juv-silence-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("JUV_QA");
    TurnSeams seams;
    seams.probe = &sessions;
    seams.decider = &decider;
    seams.answers = &answers;
    t = std::make_unique<Turnstate>(s, seams, TurnTiming{&clock, milliseconds(1200)});
  }
  void TearDown() override {
    t.reset();
    std::filesystem::remove_all(home_);
  }
  // The tick at at after the start, with the clock moved there.
  void tick(milliseconds at) {
    clock.Advance(std::chrono::duration_cast<milliseconds>(at - (clock.Now() - TP())));
    t->qaMotNhip(clock.Now());
  }

  std::filesystem::path home_;
  Services s;
  FakeSessions sessions;
  FakeDecider decider;
  Extractions answers;
  safego::ManualClock clock;
  std::unique_ptr<Turnstate> t;
};

// The hold ends at the third step of a run whose changes are at most 1.2 s
// apart and that has lasted 2 s; changes further apart start a new run each;
// after 5 s the hold ends without a release.
TEST(BannerStep, RunsOfChangesReleaseTheHoldWithinFiveSeconds) {
  struct Step {
    int ms;  // after the record was made
    bool changed, holding, released;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"changes at 0, 1.0 and 2.0 s",
       {{0, true, true, false}, {1000, true, true, false}, {2000, true, false, true}, {2500, true, false, false}}},
      {"changes 1.5 s apart",
       {{0, true, true, false}, {1500, true, true, false}, {3000, true, true, false}, {4500, true, true, false}}},
      {"gaps a little over 1.2 s",
       {{0, true, true, false}, {1201, true, true, false}, {2402, true, true, false}, {3603, true, true, false}}},
      {"gaps of exactly one tick", {{0, true, true, false}, {1200, true, true, false}, {2400, true, false, true}}},
      {"quiet ticks keep holding", {{0, false, true, false}, {1200, true, true, false}, {2400, false, true, false}}},
      {"a run that starts late", {{3500, true, true, false}, {4700, true, true, false}, {5000, false, true, false}}},
      {"any step after 5 s ends it",
       {{4000, true, true, false}, {5001, true, false, false}, {5100, true, false, false}}},
      {"a quiet step after 5 s ends it too", {{5200, false, false, false}, {5300, true, false, false}}},
  };
  for (const auto& [name, steps] : cases) {
    BannerTT r;
    r.dau = TP(seconds(50));
    r.giu = true;
    for (const Step& st : steps) {
      BannerBuocKQ kq = bannerBuoc(r, r.dau + milliseconds(st.ms), st.changed);
      EXPECT_EQ(kq.holding, st.holding) << name << " at " << st.ms << " ms";
      EXPECT_EQ(kq.released, st.released) << name << " at " << st.ms << " ms";
    }
  }
  BannerTT off;  // a record without a hold never holds
  EXPECT_FALSE(bannerBuoc(off, TP(seconds(1)), true).holding);
}

TEST(BannerStep, BannerAgentsAndSilenceStepsAndDurations) {
  for (const char* a : {"opencode", " OpenCode ", "keppo-mini", "KEPPO-MEDIUM\n"}) EXPECT_TRUE(bannerAgent(a)) << a;
  for (const char* a : {"claude", "codex", "opencode-x", "keppo", ""}) EXPECT_FALSE(bannerAgent(a)) << a;
  const std::pair<int, int> steps[] = {{0, 0}, {2999, 0}, {3000, 1}, {7999, 1}, {8000, 2}, {18000, 3}, {99000, 3}};
  for (auto [ms, n] : steps) EXPECT_EQ(qaBacDat(milliseconds(ms)), n) << ms;
  const std::pair<int, const char*> durs[] = {{0, "0s"},       {200, "200ms"},         {3600, "3.6s"},
                                              {60000, "1m0s"}, {60500, "1m0.5s"},      {3600000, "1h0m0s"},
                                              {5000, "5s"},    {1234567, "20m34.567s"}};
  for (auto [ms, s] : durs) EXPECT_EQ(thoiLuong(milliseconds(ms)), s) << ms;
}

// OpenCode is held idle from its first sighting and painting for 1.5 s
// keeps it there; painting that goes on for three ticks releases it, and a
// Claude chat gets a record but no hold.
TEST_F(SilenceTest, BannerHoldOfAFreshOpenCodeChat) {
  sessions.add(1, "opencode");
  sessions.add(2, "opencode");
  sessions.add(3, "claude");
  t->bannerKhoiTao(1);  // the pty.sync builder comes first
  EXPECT_TRUE(t->convIsIdle(1));
  tick(milliseconds(0));
  EXPECT_TRUE(t->convIsIdle(2)) << "the tick starts the hold too";
  EXPECT_FALSE(t->convIsIdle(3)) << "claude is not held";
  // A failed attempt is not retried while the record lives.
  sessions.agents[3] = "opencode";
  t->bannerKhoiTao(3);
  EXPECT_FALSE(t->convIsIdle(3));

  // 1: painted during the first tick only; 2: painted every tick.
  sessions.paint(1);
  sessions.paint(2);
  tick(milliseconds(1200));
  sessions.paint(2);
  tick(milliseconds(2400));
  EXPECT_TRUE(t->convIsIdle(1));
  EXPECT_TRUE(t->convIsIdle(2));
  sessions.paint(2);
  tick(milliseconds(3600));
  EXPECT_TRUE(t->convIsIdle(1));
  EXPECT_FALSE(t->convIsIdle(2)) << "three changed ticks in a row release the hold";
  // After the hold the silence rule keeps the quiet one idle.
  for (int ms = 4800; ms <= 30000; ms += 1200) tick(milliseconds(ms));
  EXPECT_TRUE(t->convIsIdle(1));
  EXPECT_TRUE(t->convIsIdle(2)) << "quiet after the release: idle by silence";
}

// An Enter during the hold ends it: the chat is busy at once and the ticks
// that see its output do not hold it any more.
TEST_F(SilenceTest, EnterDuringTheHoldEndsIt) {
  sessions.add(4, "keppo-mini");
  tick(milliseconds(0));
  ASSERT_TRUE(t->convIsIdle(4));
  t->markConvActive(4);
  EXPECT_FALSE(t->convIsIdle(4));
  sessions.paint(4);
  EXPECT_FALSE(t->bannerNhip(4, true));
  // Output keeps it busy; then silence makes it idle at the first step.
  tick(milliseconds(1200));
  EXPECT_FALSE(t->convIsIdle(4));
  tick(milliseconds(3600));
  EXPECT_FALSE(t->convIsIdle(4));
  tick(milliseconds(4800));
  EXPECT_TRUE(t->convIsIdle(4));
}

// A chat that reports turns by hook: silence makes it idle after 60 s, or
// after 600 s while a start hook holds the turn open.
TEST_F(SilenceTest, ChatsWithHooksWaitSixtyOrSixHundredSeconds) {
  sessions.add(5, "claude");
  tick(milliseconds(0));
  t->thucHienHookXong(5, "claude_stop_hook");
  t->markConvActive(5);
  ASSERT_FALSE(t->convIsIdle(5));
  sessions.paint(5);  // the echo of the Enter
  tick(seconds(1));
  tick(seconds(1) + seconds(59));
  EXPECT_FALSE(t->convIsIdle(5)) << "59 s of silence";
  tick(seconds(1) + seconds(60));
  EXPECT_TRUE(t->convIsIdle(5)) << "60 s of silence";

  EXPECT_TRUE(t->markConvStart(5, "start_hook"));
  sessions.paint(5);
  tick(seconds(100));
  tick(seconds(100) + seconds(599));
  EXPECT_FALSE(t->convIsIdle(5)) << "599 s with a start hook open";
  tick(seconds(100) + seconds(600));
  EXPECT_TRUE(t->convIsIdle(5)) << "600 s with a start hook open";
}

// A chat without hooks: busy at the first tick that sees new output, idle at
// 3 s of silence, an extraction at each step; while the screen decider owns
// the chat the rule is off, and when it hands the chat back the steps
// start again.
TEST_F(SilenceTest, ChatsWithoutHooksFollowOutputAndSilenceSteps) {
  sessions.add(6, "codex");
  tick(milliseconds(0));
  tick(milliseconds(2400));
  EXPECT_FALSE(t->convIsIdle(6));
  tick(milliseconds(3600));
  EXPECT_TRUE(t->convIsIdle(6)) << "3 s of silence";
  EXPECT_EQ(answers.reasons, std::vector<std::string>{"im-1"});
  for (int ms = 4800; ms <= 21600; ms += 1200) tick(milliseconds(ms));
  EXPECT_EQ(answers.reasons, (std::vector<std::string>{"im-1", "im-2", "im-3"}));

  sessions.paint(6);
  tick(milliseconds(22800));
  EXPECT_FALSE(t->convIsIdle(6)) << "new output: busy";

  // The decider owns it: silence does nothing, and while its screen reads
  // as working nothing is extracted.
  decider.owns = decider.running = true;
  for (int ms = 24000; ms <= 30000; ms += 1200) tick(milliseconds(ms));
  EXPECT_FALSE(t->convIsIdle(6));
  EXPECT_EQ(answers.reasons.size(), 3u);
  // Handed back: the steps restart from the silence already passed.
  decider.owns = decider.running = false;
  tick(milliseconds(31200));
  EXPECT_TRUE(t->convIsIdle(6));
  EXPECT_EQ(answers.reasons.back(), "im-2") << "8.4 s of silence passed two steps";
}

// A prompt recorded in the middle of a silence starts its steps again: the
// next extraction comes 3 s after the prompt, not at the silence's next step.
TEST_F(SilenceTest, APromptStartsTheSilenceStepsAgain) {
  sessions.add(6, "codex");
  tick(milliseconds(0));
  t->promptMoi(6);  // before the first sight: nothing to reset yet
  tick(milliseconds(3600));
  EXPECT_EQ(answers.reasons, std::vector<std::string>{"im-1"});
  clock.Advance(milliseconds(600));
  t->promptMoi(6);  // at 4.2 s
  for (int ms = 4800; ms <= 6000; ms += 1200) tick(milliseconds(ms));
  EXPECT_EQ(answers.reasons.size(), 1u) << "3 s have not passed since the prompt";
  tick(milliseconds(7200));
  EXPECT_EQ(answers.reasons, (std::vector<std::string>{"im-1", "im-1"})) << "3 s after the prompt: its first step";
  for (int ms = 8400; ms <= 12000; ms += 1200) tick(milliseconds(ms));
  EXPECT_EQ(answers.reasons.size(), 2u) << "8 s after the output, but not after the prompt";
  tick(milliseconds(13200));
  EXPECT_EQ(answers.reasons.back(), "im-2");
}

// A session that closes while the tick looks at it is left closed: no idle
// flag and no banner record are made for it, so a new session of the same
// chat is held again.
TEST_F(SilenceTest, ASessionClosedMidTickIsNotRevived) {
  sessions.add(7, "opencode");
  sessions.onRead = [this](const std::string& key) {
    sessions.onRead = nullptr;
    t->sessionClosed(std::stoll(key));
  };
  tick(milliseconds(0));
  EXPECT_FALSE(t->convIsIdle(7));
  tick(milliseconds(1200));
  EXPECT_TRUE(t->convIsIdle(7)) << "the next session is held as a fresh one";

  // Silence of a closed session: its record goes with it.
  sessions.add(8, "codex");
  tick(milliseconds(2400));
  sessions.onRead = [this](const std::string& key) {
    if (key == "8") t->sessionClosed(8);
  };
  tick(milliseconds(6000));
  EXPECT_FALSE(t->convIsIdle(8)) << "3 s of silence, but the session closed";
}

// The tick runs on its own schedule in the feature's task group, not at all
// with JUV_QA=0, and the feature's stop ends it.
TEST_F(SilenceTest, TheTickLoopRunsUntilStopUnlessSwitchedOff) {
  sessions.add(9, "codex");
  ::setenv("JUV_QA", " 0 ", 1);
  t->qaChayDo();
  ::unsetenv("JUV_QA");
  EXPECT_EQ(clock.Waiters(), 0u) << "no tick with JUV_QA=0";

  t->qaChayDo();
  t->qaChayDo();  // once per host
  // The baseline tick, then 3 s of silence on the loop's own schedule.
  for (int i = 0; i < 100 && !t->convIsIdle(9); ++i) {
    ASSERT_TRUE(clock.AwaitWaiters(1));
    clock.Advance(milliseconds(1200));
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_TRUE(t->convIsIdle(9));
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(clock.AwaitWaiters(2, milliseconds(200))) << "one loop only";
  t->stop();
  EXPECT_EQ(clock.Waiters(), 0u);
}

}  // namespace
}  // namespace juv::server
