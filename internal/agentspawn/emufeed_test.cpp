#include "internal/agentspawn/emufeed.h"

#include <gtest/gtest.h>

#include <thread>

namespace juv::agentspawn {
namespace {

using namespace std::chrono_literals;

struct FeedFixture {
  std::shared_ptr<EmuScreen> emu = manhinh::ManHinhAo::Moi(40, 5);
  std::mutex mu;
  std::string answers;
  EmuFeed feed{emu, [this](std::string a) {
                 std::lock_guard l(mu);
                 answers += a;
               }};
  std::thread task;
  void run() {
    task = std::thread([this] { feed.Run(); });
  }
  ~FeedFixture() {
    feed.Close();
    if (task.joinable()) task.join();
  }
};

TEST(EmuFeed, FeedsEveryByteAndSizeInOrder) {
  FeedFixture f;
  f.run();
  // Bytes at 40 columns, then a resize, then bytes that need the new width.
  f.feed.Put("first\r\n");
  f.feed.Resize(60, 5);
  f.feed.Put(std::string(55, 'w') + "\r\nasked\x1b[6n");
  ASSERT_TRUE(f.feed.Sync(5s));
  EXPECT_EQ(f.emu->Size(), (std::pair<int, int>{60, 5}));
  EXPECT_EQ(f.emu->VanBan(), "first\n" + std::string(55, 'w') + "\nasked\n\n\n");
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.answers, "\x1b[3;6R") << "the query is answered from where the emulator's cursor is";
}

TEST(EmuFeed, FarBehindItSkipsToTheNewestBytesKeepingModesAndAnswers) {
  FeedFixture f;
  // Everything arrives before the task runs: far more than the cap. The
  // first bytes switch a mode and ask a question; a resize comes between.
  std::string lines;
  for (int i = 0; lines.size() < 3 * EmuFeed::kHangToiDa; ++i) lines += "line " + std::to_string(i) + "\r\n";
  const int last = std::stoi(lines.substr(lines.rfind("line ", lines.size() - 3) + 5));
  // The last sequence ends in the next record (a size change comes between).
  const std::string asks = "\x1b[?2004h\x1b[5n\x1b[?1";
  f.feed.Put(asks);
  f.feed.Resize(40, 5);
  f.feed.Put("h");
  const size_t half = lines.size() / 2;
  for (size_t i = 0; i < half; i += 65536)
    f.feed.Put(std::string_view(lines).substr(i, std::min<size_t>(65536, half - i)));
  f.feed.Resize(30, 5);
  for (size_t i = half; i < lines.size(); i += 65536) f.feed.Put(std::string_view(lines).substr(i, 65536));
  EXPECT_EQ(f.feed.Waiting(), lines.size() + asks.size() + 1) << "skipped bytes still wait to be read";
  EXPECT_GT(f.feed.Skipped(), 0u);
  EXPECT_TRUE(f.feed.WaitRoom(0ms)) << "the pipeline does not wait for the emulator";
  f.run();
  ASSERT_TRUE(f.feed.Sync(60s));
  EXPECT_EQ(f.feed.Waiting(), 0u);
  EXPECT_EQ(f.emu->Size(), (std::pair<int, int>{30, 5}));
  // The kept bytes hold more than a scroll-back of lines: the newest 5000
  // are all there, in order, and the screen shows the very last ones.
  auto hist = f.emu->DongLichSu(5000);
  ASSERT_EQ(hist.size(), 5000u);
  for (size_t k = 0; k < hist.size(); ++k) {
    ASSERT_EQ(hist[k], "line " + std::to_string(last - 4 - 4999 + static_cast<int>(k))) << k;
  }
  EXPECT_EQ(f.emu->Chu(0).Lines[3], "line " + std::to_string(last));
  EXPECT_EQ(f.emu->CheDo(), (std::pair<bool, bool>{true, true})) << "modes switched in skipped bytes hold";
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.answers, "\x1b[0n") << "a query in skipped bytes is answered";
}

TEST(EmuFeed, TheWriterWaitsOnlyForSkippedBytesPastTheirCap) {
  FeedFixture f;
  std::string block(65536, 'x');
  size_t put = 0;
  while (put <= EmuFeed::kBoToiDa + EmuFeed::kHangToiDa) {
    f.feed.Put(block);
    put += block.size();
  }
  f.feed.Put("\r\nnewest");
  EXPECT_FALSE(f.feed.WaitRoom(0ms)) << "past the cap of skipped bytes the pipeline waits";
  std::thread waiter([&] { EXPECT_TRUE(f.feed.WaitRoom(60s)); });
  f.run();
  waiter.join();
  ASSERT_TRUE(f.feed.Sync(60s));
  EXPECT_TRUE(f.emu->ChuaChu("newest"));
}

TEST(EmuFeed, PutNeverWaitsAndOnceEndedWritesDirectly) {
  FeedFixture f;
  // No task yet: Put returns at once however much waits.
  std::string block(65536, 'x');
  for (int i = 0; i < 200; ++i) f.feed.Put(block);
  EXPECT_EQ(f.feed.Waiting(), 200u * 65536);
  f.feed.Put("\r\ntail");
  f.run();
  f.feed.Close();
  ASSERT_TRUE(f.feed.WaitDone(60s));
  EXPECT_TRUE(f.emu->ChuaChu("tail"));
  EXPECT_TRUE(f.feed.WaitRoom(0ms));
  f.feed.Put("\r\nafter the end");
  f.feed.Resize(30, 4);
  EXPECT_TRUE(f.emu->ChuaChu("after the end"));
  EXPECT_EQ(f.emu->Size(), (std::pair<int, int>{30, 4}));
  EXPECT_TRUE(f.feed.Sync(0ms));
}

}  // namespace
}  // namespace juv::agentspawn
