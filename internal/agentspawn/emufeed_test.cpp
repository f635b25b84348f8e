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
  EXPECT_EQ(f.feed.Skipped(), 0u);
}

TEST(EmuFeed, FarBehindItSkipsToTheNewestBytesAndStillAnswers) {
  FeedFixture f;
  // Everything arrives before the task runs: far more than it keeps.
  std::string old;
  while (old.size() < 3 * EmuFeed::kGiuKhiTre) old += "old line\r\n";
  f.feed.Put("\x1b[?2004h\x1b[5n");
  for (size_t i = 0; i < old.size(); i += 65536) f.feed.Put(std::string_view(old).substr(i, 65536));
  f.feed.Put("newest line\r\n");
  EXPECT_LE(f.feed.Waiting(), EmuFeed::kHangToiDa);
  f.run();
  ASSERT_TRUE(f.feed.Sync(10s));
  EXPECT_GT(f.feed.Skipped(), 0u);
  EXPECT_TRUE(f.emu->ChuaChu("newest line"));
  auto t = f.emu->Chu(0);
  EXPECT_EQ(t.Lines[3], "newest line") << "the screen is that of the newest output";
  EXPECT_TRUE(f.emu->CheDo().first) << "a mode switched in the skipped bytes still holds";
  std::lock_guard l(f.mu);
  EXPECT_EQ(f.answers, "\x1b[0n") << "a query in the skipped bytes is still answered";
}

TEST(EmuFeed, PutNeverWaitsAndOnceEndedWritesDirectly) {
  FeedFixture f;
  // No task yet: a flood is held within the cap, the newest bytes kept.
  std::string block(65536, 'x');
  for (int i = 0; i < 200; ++i) f.feed.Put(block);
  EXPECT_LE(f.feed.Waiting(), EmuFeed::kHangToiDa + EmuFeed::kGopToiDa);
  f.feed.Put("\r\ntail");
  f.run();
  f.feed.Close();
  ASSERT_TRUE(f.feed.WaitDone(10s));
  EXPECT_TRUE(f.emu->ChuaChu("tail"));
  f.feed.Put("\r\nafter the end");
  f.feed.Resize(30, 4);
  EXPECT_TRUE(f.emu->ChuaChu("after the end"));
  EXPECT_EQ(f.emu->Size(), (std::pair<int, int>{30, 4}));
  EXPECT_TRUE(f.feed.Sync(0ms));
}

}  // namespace
}  // namespace juv::agentspawn
