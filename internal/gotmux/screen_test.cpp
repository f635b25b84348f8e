#include "internal/gotmux/screen.h"

#include <gtest/gtest.h>

#include <thread>

namespace juv::gotmux {
namespace {

using namespace std::chrono_literals;

// A terminal that records what it is asked and holds a fixed screen.
class FakeVT : public VT, public VTDatBao, public VTWriteHost {
 public:
  bool Alt() override { return false; }
  bool AppCursor() override { return false; }
  bool BracketedPaste() override { return true; }
  bool ChuaChu(std::string_view) override { return false; }
  void Close() override {}
  CursorPos Cursor() override { return {2, 1, true}; }
  Lines History() override { return {}; }
  std::pair<int, int64_t> HistoryBase() override { return {3, 40}; }
  int HistoryLen() override { return 3; }
  Lines HistoryRange(int, int) override { return {}; }
  RangeAbs HistoryRangeAbs(int64_t absFrom, int n) override {
    lastAbs = absFrom;
    lastN = n;
    return {{{Cell{"h"}}}, {false}, 1, 3, 40};
  }
  RangeState HistoryRangeState(int from, int n) override {
    lastFrom = from;
    lastN = n;
    return {{{Cell{"h"}}}, {true}, 3, 40};
  }
  std::pair<Lines, std::vector<bool>> HistoryRangeWrap(int from, int n) override {
    lastFrom = from;
    lastN = n;
    return {{{Cell{"a"}}, {Cell{"b"}}, {Cell{"c"}}}, {false, false, false}};
  }
  void OnOSC(int number, std::function<void(std::string)> cb) override {
    if (number == 777) osc = std::move(cb);
  }
  void Resize(int, int) override {}
  std::pair<int, int> Size() override { return {10, 2}; }
  std::string VanBan() override { return ""; }
  Lines View() override { return {{Cell{"x"}}, {}}; }
  std::vector<bool> ViewWrap() override { return {true, false}; }
  void Write(std::string_view b) override { written += b; }
  void DatBao(std::function<void()> cb) override { bao = std::move(cb); }
  bool WriteHost(std::string_view b) override {
    host += b;
    return true;
  }

  std::string written, host;
  std::function<void(std::string)> osc;
  std::function<void()> bao;
  int lastFrom = -99, lastN = -99;
  int64_t lastAbs = -99;
};

struct Fixture {
  std::shared_ptr<FakeVT> vt = std::make_shared<FakeVT>();
  std::shared_ptr<Screen> s = Screen::NewScreenVT(vt, 10, 2);
};

TEST(Screen, BumpQueuesAtMostOneSignalPerSubscriber) {
  Fixture f;
  f.s->Resize(1, 1);  // no subscriber: only the counter moves
  EXPECT_EQ(f.s->Seq(), 1u);
  auto [q, unsub] = f.s->Notify();
  f.s->Write("a");
  f.s->Write("b");
  EXPECT_EQ(q->Size(), 1u);
  EXPECT_EQ(f.s->Seq(), 3u);
  unsub();
  q->TryTake();
  f.s->Write("c");
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_FALSE(q->Closed());
  EXPECT_EQ(f.vt->host, "abc");  // host text goes through WriteHost
  f.vt->bao();                   // a replay counts as a change
  EXPECT_EQ(f.s->Seq(), 5u);
}

TEST(Screen, FeedReturnsOnlyFocusOutReports) {
  Fixture f;
  EXPECT_EQ(f.s->Feed("\x1b[?10"), "");
  EXPECT_EQ(f.s->Feed("04h"), "\x1b[O");
  EXPECT_EQ(f.s->Feed("\x1b[6n\x1b[c"), "");
  EXPECT_EQ(f.vt->written, "\x1b[?1004h\x1b[6n\x1b[c");
  EXPECT_EQ(f.s->Seq(), 3u);
  f.s->Write("");
  EXPECT_EQ(f.s->Seq(), 3u);
}

TEST(Screen, WatchMergesABurstIntoOneNumber) {
  Fixture f;
  std::stop_source stop;
  auto q = f.s->Watch(30ms, stop.get_token());
  std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 100; ++i) f.s->Write("x");
  auto first = q->TakeFor(500ms);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 100u);
  EXPECT_FALSE(q->TakeFor(80ms).has_value());  // nothing more without changes
  stop.request_stop();
  EXPECT_FALSE(q->Take().has_value());  // closed
}

TEST(Screen, DroppingTheScreenEndsItsWatches) {
  Fixture f;
  auto q = f.s->Watch(30ms, {});
  auto pending = f.s->Watch(30ms, {});
  f.s->Write("x");  // one watch may sit in its gap or on a full channel
  std::weak_ptr<Screen> weak = f.s;
  f.s.reset();
  EXPECT_TRUE(weak.expired()) << "a watch must not keep its screen alive";
  EXPECT_TRUE(q->Closed());
  EXPECT_TRUE(pending->Closed());
}

TEST(Screen, FinishFiresOnceAndEndsWatchersWithALastNumber) {
  Fixture f;
  auto q = f.s->Watch(30ms, {});
  std::this_thread::sleep_for(5ms);
  f.s->Finish();
  f.s->Finish();
  EXPECT_TRUE(f.s->Dead());
  EXPECT_TRUE(f.s->Done()->Fired());
  std::vector<uint64_t> got;
  while (auto v = q->TakeFor(1s)) got.push_back(*v);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), f.s->Seq());
  EXPECT_TRUE(q->Closed());
  EXPECT_TRUE(f.s->Snapshot().Dead);
}

TEST(Screen, OSCKeepsTheLastNoticePerKey) {
  Fixture f;
  ASSERT_TRUE(f.vt->osc);
  f.vt->osc("st;1");
  f.vt->osc("b;x");
  f.vt->osc("st;0");
  f.vt->osc("plain");
  auto sub = f.s->SubscribeOSC();
  EXPECT_EQ(sub.replay, (std::vector<std::string>{"b;x", "plain", "st;0"}));
  f.vt->osc("st;2");
  EXPECT_EQ(sub.queue->TryTake(), std::optional<std::string>("st;2"));
  sub.cancel();
  f.vt->osc("st;3");
  EXPECT_FALSE(sub.queue->TryTake().has_value());
}

TEST(Screen, SnapshotAndHistoryFromTheTerminal) {
  Fixture f;
  f.s->Write("z");
  auto snap = f.s->Snapshot();
  EXPECT_EQ(snap.Proto, 1);
  EXPECT_EQ(snap.Seq, 1u);
  EXPECT_EQ(snap.Cols, 10);
  EXPECT_EQ(snap.CX, 2);
  EXPECT_EQ(snap.CY, 1);
  EXPECT_TRUE(snap.Hidden);
  EXPECT_EQ(snap.Hist, 3);
  EXPECT_EQ(snap.HBase, 40);
  EXPECT_EQ(snap.Wrap, (std::vector<bool>{true, false}));

  auto h = f.s->HistoryRange(0, 10000);
  EXPECT_EQ(f.vt->lastN, 500);
  EXPECT_EQ(h.From, 0);
  EXPECT_EQ(h.Total, 3);
  EXPECT_EQ(h.HBase, 40);
  auto ha = f.s->HistoryRangeAbs(41, 9000);
  EXPECT_EQ(f.vt->lastN, 500);
  EXPECT_EQ(ha.From, 1);
  auto all = f.s->History();
  EXPECT_EQ(f.vt->lastFrom, 0);
  EXPECT_EQ(f.vt->lastN, 3);
  EXPECT_EQ(all.Lines.size(), 3u);
  EXPECT_EQ(all.From, 0);
  EXPECT_EQ(all.Total, 0);
}

}  // namespace
}  // namespace juv::gotmux
