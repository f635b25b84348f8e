// The screen decider stepped beat by beat on a fake clock over screens drawn
// the way Claude Code lays them out.
#include "internal/server/features/turnstate/decider.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <set>

#include "internal/safego/manual_clock.h"
#include "internal/server/features/turnstate/turnstate.h"

namespace juv::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using TP = std::chrono::steady_clock::time_point;

std::string rule() {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "─";
  return r;
}
std::string busy(const std::string& line) { return "> hi\n" + line + "\n\n" + rule() + "\n❯ "; }
std::string idle() { return "> hi\n● xong: hi\n\n" + rule() + "\n❯ "; }

// Screens as the decider reads them: a text per session and its counter.
struct Screens final : SessionProbe {
  std::map<std::string, std::string> text;
  std::map<std::string, uint64_t> seq;
  std::map<int64_t, std::string> agents;
  std::vector<std::string> runningKeys() override {
    std::vector<std::string> out;
    for (auto& [k, _] : text) out.push_back(k);
    return out;
  }
  std::optional<uint64_t> outBytes(const std::string& key) override {
    if (!text.count(key)) return std::nullopt;
    return seq[key];
  }
  bool hasScreen(const std::string& key) override { return text.count(key) > 0; }
  std::optional<std::string> agentOf(int64_t conv) override {
    auto it = agents.find(conv);
    if (it == agents.end()) return std::nullopt;
    return it->second;
  }
  uint64_t doiSeq(const std::string& key) override { return seq[key]; }
  std::optional<ManChu> chuMan(const std::string& key) override {
    auto it = text.find(key);
    if (it == text.end()) return std::nullopt;
    return ManChu{it->second, 24};
  }
  void show(int64_t conv, const std::string& s) {
    const std::string k = std::to_string(conv);
    if (text[k] != s) ++seq[k];
    text[k] = s;
  }
  void add(int64_t conv, const std::string& agent, const std::string& s) {
    agents[conv] = agent;
    show(conv, s);
  }
};

class DeciderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::filesystem::temp_directory_path() / ("juv-decider-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("JUV_HOOKSTOP_MAN");
    clock.Advance(seconds(100));
    TurnSeams seams;
    seams.probe = &screens;
    t = std::make_unique<Turnstate>(s, seams, TurnTiming{&clock, milliseconds(1200)});
    d = t->decider();
  }
  void TearDown() override {
    t.reset();
    std::filesystem::remove_all(home_);
  }
  // Moves the clock by ms and runs one beat of conv.
  bool beat(int64_t conv, int ms = 400) {
    clock.Advance(milliseconds(ms));
    return d->quyetManMotNhip(conv);
  }
  void later(int ms) { clock.Advance(milliseconds(ms)); }

  std::filesystem::path home_;
  Services s;
  Screens screens;
  safego::ManualClock clock;
  std::unique_ptr<Turnstate> t;
  ManDecider* d = nullptr;
};

// A stop that arrives while the spinner moves waits; the prompt coming back
// runs it in that beat.
TEST_F(DeciderTest, AStopDuringWorkWaitsForThePrompt) {
  screens.add(1, "claude", idle());
  t->markConvActive(1);
  for (int i = 0; i < 3; ++i) {
    screens.show(1, busy("✻ Thinking… (" + std::to_string(i) + "s)"));
    EXPECT_TRUE(beat(1));
  }
  EXPECT_FALSE(t->convIsIdle(1));
  later(100);
  EXPECT_TRUE(d->manHookDen(1, "claude_stop_hook")) << "queued while the spinner moves";
  EXPECT_TRUE(d->manManDangChay(1));
  screens.show(1, busy("✻ Thinking… (3s)"));
  beat(1);
  EXPECT_FALSE(t->convIsIdle(1));
  screens.show(1, idle());
  EXPECT_TRUE(beat(1));
  EXPECT_TRUE(t->convIsIdle(1)) << "the prompt runs the queued stop at once";
  EXPECT_TRUE(t->convCoHook(1));
  EXPECT_TRUE(d->manChuQuyen(1));
  EXPECT_FALSE(d->manManDangChay(1));

  // Switched off, a stop never waits.
  t->markConvActive(1);
  screens.show(1, busy("✻ Thinking… (9s)"));
  beat(1);
  ::setenv("JUV_HOOKSTOP_MAN", "0", 1);
  EXPECT_FALSE(d->manHookDen(1, "claude_stop_hook"));
  EXPECT_FALSE(d->manPhienCoBang(1));
}

// A spinner frozen after the stop: the stop runs once the line has stood
// 2.4 s; after 20 s the decider confirms on a fresh read that the line is
// frozen and hands the chat back, with one log line.
TEST_F(DeciderTest, AFrozenSpinnerReleasesTheStopThenBreaksTheDecider) {
  screens.add(2, "claude", idle());
  t->markConvActive(2);
  screens.show(2, busy("✻ Thinking… (0s)"));
  beat(2);  // the marker changed at this beat
  later(400);
  ASSERT_TRUE(d->manHookDen(2, "claude_stop_hook"));
  int since = 400;
  while (since + 400 < 2400) {
    beat(2);
    since += 400;
    EXPECT_FALSE(t->convIsIdle(2)) << since << " ms after the last change";
  }
  beat(2);
  EXPECT_TRUE(t->convIsIdle(2)) << "2.4 s still: the stop ran";
  testing::internal::CaptureStderr();
  for (int ms = 2800; ms <= 45000; ms += 400) {
    beat(2);
    EXPECT_TRUE(t->convIsIdle(2)) << ms;
  }
  const std::string log = testing::internal::GetCapturedStderr();
  const std::string line = "hookstop: conv 2 (claude) marker CHAY đứng yên ≥20s ⇒ bảng hỏng, về luật cũ";
  ASSERT_NE(log.find(line), std::string::npos) << log;
  EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << "logged more than once";
  EXPECT_FALSE(d->manChuQuyen(2)) << "the silence rule governs again";

  // Work with a new line makes the decider whole again.
  testing::internal::CaptureStderr();
  screens.show(2, busy("✻ Pondering… (1s)"));
  EXPECT_TRUE(beat(2, 5000));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "hookstop: conv 2 (claude) thấy CHAY với marker ĐỔI ⇒ nhả canary, bộ quyết lấy lại quyền"),
            std::string::npos);
  EXPECT_FALSE(t->convIsIdle(2));
}

// After an Enter an idle screen gives no verdict for 4 s; an idle screen
// must last 1 s before it counts.
TEST_F(DeciderTest, EnterGraceAndIdleConfirmation) {
  screens.add(3, "claude", idle());
  t->thucHienHookXong(3, "claude_stop_hook");
  t->markConvActive(3);
  ASSERT_FALSE(t->convIsIdle(3));
  for (int ms = 400; ms < 4000; ms += 400) {
    beat(3);
    EXPECT_FALSE(t->convIsIdle(3)) << ms << " ms after Enter";
  }
  beat(3);
  EXPECT_TRUE(t->convIsIdle(3)) << "4 s after Enter";

  t->markConvActive(3);
  screens.show(3, busy("✻ Thinking… (0s)"));
  for (int ms = 400; ms <= 4400; ms += 400) {
    screens.show(3, busy("✻ Thinking… (" + std::to_string(ms) + ")"));
    beat(3);
  }
  // The beat after the last read of a busy screen does not read again
  // (busy screens are read 600 ms apart): the prompt is read at +0.8 s, and
  // from then on the idle class must last a second.
  screens.show(3, idle());
  for (int ms = 400; ms <= 1600; ms += 400) {
    beat(3);
    EXPECT_FALSE(t->convIsIdle(3)) << ms << " ms after the prompt came back";
  }
  beat(3);
  EXPECT_TRUE(t->convIsIdle(3)) << "2 s after the prompt came back, 1.2 s after it was read";
}

// Beats over a screen that did not move are skipped, yet decide as a full
// beat would: a flag changed by someone else is put right again, and a beat
// with the screen switched off gives authority up, and takes it back after.
TEST_F(DeciderTest, BeatsOverAnUnchangedScreenDecideAsFullOnes) {
  screens.add(9, "claude", idle());
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(beat(9));
  ASSERT_TRUE(t->convIsIdle(9));
  t->markConvStart(9, "thu");
  ASSERT_FALSE(t->convIsIdle(9));
  beat(9);
  EXPECT_TRUE(t->convIsIdle(9)) << "the prompt still shows: idle again";

  ::setenv("JUV_HOOKSTOP_MAN", "0", 1);
  EXPECT_FALSE(beat(9));
  EXPECT_FALSE(d->manChuQuyen(9));
  ::unsetenv("JUV_HOOKSTOP_MAN");
  EXPECT_TRUE(beat(9));
  EXPECT_TRUE(d->manChuQuyen(9));
}

// Rounds over every running session: one that appears later is decided by
// the next round, and so is one whose decider went while its key stays.
TEST_F(DeciderTest, RoundsFollowSessionsAndDecidersThatComeAndGo) {
  auto round = [&] {
    later(400);
    d->manMotVong();
  };
  screens.add(11, "claude", idle());
  for (int i = 0; i < 3; ++i) round();
  EXPECT_TRUE(d->manChuQuyen(11));
  EXPECT_FALSE(d->manChuQuyen(12));
  screens.add(12, "claude", idle());
  round();
  EXPECT_TRUE(d->manChuQuyen(12)) << "a session that came since the last round";
  // Still screens: the rounds that follow skip the look.
  for (int i = 0; i < 5; ++i) round();
  std::weak_ptr<QuyetMan> gone = d->manLay(12);
  d->manXoa(12);
  EXPECT_TRUE(gone.expired()) << "a removed decider leaves memory at once, not at the next round";
  ASSERT_FALSE(d->manChuQuyen(12));
  round();
  EXPECT_TRUE(d->manChuQuyen(12)) << "a new decider for the key, not the one that went";
  EXPECT_TRUE(d->manChuQuyen(11));
  screens.text.erase("11");
  t->sessionClosed(11);
  for (int i = 0; i < 2; ++i) round();
  EXPECT_FALSE(d->manChuQuyen(11)) << "a session no longer running is not decided";
  EXPECT_TRUE(d->manChuQuyen(12));
}

// Beats 5 s apart (the host asleep) restart the line's still time: no queued
// stop is released and no canary fires because of the gaps.
TEST_F(DeciderTest, AClockJumpIsNoStillTime) {
  screens.add(4, "claude", idle());
  t->markConvActive(4);
  screens.show(4, busy("✻ Thinking… (0s)"));
  beat(4);
  later(100);
  ASSERT_TRUE(d->manHookDen(4, "claude_stop_hook"));
  testing::internal::CaptureStderr();
  for (int i = 0; i < 12; ++i) {
    beat(4, 5000);
    EXPECT_FALSE(t->convIsIdle(4)) << "beat " << i;
    EXPECT_TRUE(d->manChuQuyen(4));
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("đứng yên"), std::string::npos);
  // Regular beats again: 2.4 s later the stop runs.
  for (int ms = 400; ms < 2400; ms += 400) beat(4);
  EXPECT_FALSE(t->convIsIdle(4));
  beat(4);
  EXPECT_TRUE(t->convIsIdle(4));
}

// Turns that end by hook without the screen ever showing work break the
// decider at the second; three broken Claude chats within the hour switch
// the screen off for every Claude chat until the first entry is an hour old.
TEST_F(DeciderTest, TurnsNeverSeenBusyBreakTheDeciderAndThreeSwitchTheAgentOff) {
  auto brokenTwice = [&](int64_t conv) {
    screens.add(conv, "claude", idle());
    for (int turn = 0; turn < 2; ++turn) {
      t->markConvActive(conv);
      for (int i = 0; i < 15; ++i) beat(conv);
      EXPECT_FALSE(d->manHookDen(conv, "claude_stop_hook"));
      later(1000);
    }
  };
  testing::internal::CaptureStderr();
  brokenTwice(10);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("hookstop: conv 10 (claude) hook 2 lượt liền mà màn không bao giờ CHAY ⇒ bảng hỏng, về luật cũ"),
            std::string::npos)
      << log;
  EXPECT_FALSE(d->manPhienCoBang(10));
  EXPECT_FALSE(beat(10));

  testing::internal::CaptureStderr();
  brokenTwice(11);
  brokenTwice(12);
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("hookstop: 3 conv claude bị canary trong 1h0m0s ⇒ TẮT bảng màn hình của agent này (luật cũ); "
                     "tự bật lại khi hết cửa sổ"),
            std::string::npos)
      << log;
  screens.add(13, "claude", idle());
  screens.add(14, "codex", "x\n› ");
  EXPECT_TRUE(d->manAgentBiTat("claude"));
  EXPECT_FALSE(d->manPhienCoBang(13)) << "no Claude chat is read while switched off";
  EXPECT_TRUE(d->manPhienCoBang(14)) << "other agents still are";
  later(3600 * 1000 - 60 * 1000);
  EXPECT_FALSE(d->manPhienCoBang(13));
  later(60 * 1000);
  EXPECT_TRUE(d->manPhienCoBang(13)) << "the first entry is an hour old";
}

// A close with a stop still queued runs it before the decider goes; an
// unrecognised screen before any Enter keeps authority without a verdict.
TEST_F(DeciderTest, CloseRunsAQueuedStopAndTheFirstDecisionIsIdle) {
  screens.add(5, "claude", idle());
  t->manKhoiTao(5);
  EXPECT_TRUE(t->convIsIdle(5)) << "a fresh Claude chat is idle at once";
  t->markConvActive(5);
  screens.show(5, busy("✻ Thinking… (0s)"));
  beat(5);
  later(100);
  ASSERT_TRUE(d->manHookDen(5, "claude_stop_hook"));
  t->sessionClosed(5);
  EXPECT_TRUE(t->convCoHook(5)) << "the queued stop ran";
  EXPECT_FALSE(d->manChuQuyen(5)) << "the decider went with the session";

  screens.add(6, "claude", "Loading…");
  t->manKhoiTao(6);
  EXPECT_TRUE(t->convIsIdle(6));
  EXPECT_TRUE(beat(6)) << "authority before an Enter";
  EXPECT_TRUE(t->convIsIdle(6));
  t->markConvActive(6);
  EXPECT_FALSE(beat(6)) << "unrecognised after an Enter: no authority";

  screens.add(7, "opencode", idle());
  t->manKhoiTao(7);
  EXPECT_FALSE(t->convIsIdle(7)) << "opencode's screen is not read";
  EXPECT_EQ(fnv1a64(""), 14695981039346656037ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
}

}  // namespace
}  // namespace juv::server
