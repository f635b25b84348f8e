#include "internal/server/features/turnstate/turnstate.h"

#include <gtest/gtest.h>

namespace juv::server {
namespace {

// Hooks of one agent process carry increasing sequence numbers; a late start
// must not reopen a turn its own stop ended, and a stop older than the newest
// start must not end it.
TEST(HookSequence, LateStartsAndOldStopsAreDropped) {
  struct Step {
    const char* kind;
    int64_t seq;
    bool taken;
  };
  const std::vector<std::pair<const char*, std::vector<Step>>> cases = {
      {"stop older than the newest start", {{"start", 200, true}, {"stop", 100, false}, {"stop", 200, true}}},
      {"start equal to the last stop", {{"stop", 150, true}, {"start", 150, false}, {"start", 151, true}}},
      {"no sequence is always taken",
       {{"stop", 500, true}, {"start", 0, true}, {"stop", 0, true}, {"start", -3, true}}},
      {"a stop never lowers the stop mark", {{"stop", 300, true}, {"stop", 100, true}, {"start", 200, false}}},
  };
  for (const auto& [name, steps] : cases) {
    Services s;
    Turnstate t(s, {});
    for (const Step& st : steps) {
      bool got = std::string(st.kind) == "start" ? t.hookSeqNhanStart(7, st.seq) : t.hookSeqNhanStop(7, st.seq);
      EXPECT_EQ(got, st.taken) << name << ": " << st.kind << " seq=" << st.seq;
    }
    // A closed session forgets the record: the same start is taken again.
    t.hookSeqQuen(7);
    EXPECT_TRUE(t.hookSeqNhanStart(7, 1)) << name;
  }
}

// The idle flag: undecided until a stop, an Enter or a start turns idle into
// busy only, a close forgets it while the hook mark stays.
TEST(TurnMarks, IdleFlagFollowsStopsEntersStartsAndCloses) {
  Services s;
  Turnstate t(s, {});
  EXPECT_EQ(s.turn.load(), &t);
  EXPECT_FALSE(t.markConvStart(3, "start_hook")) << "an undecided chat stays undecided";
  EXPECT_FALSE(t.convIsIdle(3));
  EXPECT_TRUE(t.convStartDangMo(3));
  t.thucHienHookXong(3, "claude_stop_hook");
  EXPECT_TRUE(t.convIsIdle(3));
  EXPECT_FALSE(t.convStartDangMo(3));
  EXPECT_TRUE(t.convCoHook(3));
  t.markConvActiveKey("3");
  EXPECT_FALSE(t.convIsIdle(3));
  t.markConvStop(3, "input");
  EXPECT_TRUE(t.convIsIdle(3));
  EXPECT_TRUE(t.markConvStart(3, "opencode_start_hook")) << "idle became busy";
  t.markConvStop(4, "input");
  EXPECT_FALSE(t.convCoHook(4)) << "an origin without stop_hook does not mark hook reporting";
  t.sessionClosed(3);
  EXPECT_FALSE(t.convIsIdle(3));
  EXPECT_TRUE(t.convCoHook(3));
  t.markConvActiveKey("x3");  // not a number: nothing
  t.stop();
  EXPECT_EQ(s.turn.load(), &TurnState::none());
}

}  // namespace
}  // namespace juv::server
