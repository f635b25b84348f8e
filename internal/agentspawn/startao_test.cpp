// WebAssembly agent sessions over a scripted virtual terminal.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/testpty_test.h"

namespace juv::agentspawn {
namespace {

using namespace std::chrono_literals;
using testing::Collect;
using testing::FakePty;
using testing::WaitUntil;

class AoSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetOnSessionEnd([this](const SessionEnd& e) {
      std::lock_guard l(mu_);
      ends_.push_back(e);
    });
  }
  std::vector<SessionEnd> Ends() {
    std::lock_guard l(mu_);
    return ends_;
  }

  std::mutex mu_;
  std::vector<SessionEnd> ends_;
  Manager m_;
};

TEST_F(AoSessions, AVirtualTerminalIsASessionWithoutAProcess) {
  auto vt = std::make_shared<FakePty>();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(m_.StartAo("7", "Keppo X", "keppo-x", vt).ok());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find("screenflow"), std::string::npos) << "no chooser: no start line\n" << log;
  EXPECT_TRUE(m_.IsRunning("7"));
  EXPECT_EQ(m_.PID("7"), (std::pair<int, bool>{0, false}));
  auto s = m_.phien("7");
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->ao);
  EXPECT_EQ(s->manHinh, "term");
  EXPECT_EQ(s->cols.load(), 120u);
  EXPECT_EQ(s->rows.load(), 40u);

  auto v = m_.Attach("7");
  ASSERT_TRUE(v.ok());
  Collect c(v->queue);
  vt->Push("xin chào từ wasm");
  EXPECT_TRUE(c.Has("xin chào từ wasm"));

  // Starting the key again while it runs, also from several threads at once.
  std::vector<std::thread> ts;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&] {
      Status st = m_.StartAo("7", "Keppo X", "keppo-x", std::make_shared<FakePty>());
      if (!st.ok() && st.error().msg == "agent đang chạy") ++refused;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(refused.load(), 4);
  EXPECT_EQ(m_.phien("7"), s) << "the running session is untouched";
}

TEST_F(AoSessions, AnAgentThatFailsOnItsOwnLeavesTheRedNotice) {
  auto vt = std::make_shared<FakePty>();
  ASSERT_TRUE(m_.StartAo("8", "Keppo X", "keppo-x", vt).ok());
  auto v = m_.Attach("8");
  ASSERT_TRUE(v.ok());
  Collect c(v->queue);
  vt->Push("đang chạy\r\n");
  ASSERT_TRUE(c.Has("đang chạy"));
  vt->End(WaitError{"\x1b[1mmodule hỏng\x1b[0m\r: trap", std::nullopt});
  const std::string notice = "\r\n\x1b[31m[JUV] Agent Keppo X dừng bất ngờ: module hỏng: trap\x1b[0m\r\n";
  EXPECT_TRUE(c.Has(notice)) << c.All();
  ASSERT_TRUE(WaitUntil([&] { return Ends().size() == 1; }));
  EXPECT_FALSE(Ends()[0].ByUser);
  EXPECT_EQ(Ends()[0].AgentID, "keppo-x");
  EXPECT_NE(Ends()[0].Tail.find("đang chạy"), std::string::npos);
  ASSERT_TRUE(WaitUntil([&] { return !m_.IsRunning("8") && !m_.phien("8"); }));
  EXPECT_TRUE(c.Closed() || WaitUntil([&] { return c.Closed(); }));
  EXPECT_EQ(c.All().find("dừng bất ngờ"), c.All().rfind("dừng bất ngờ")) << "one notice";

  // The key is free again for a new start.
  auto vt2 = std::make_shared<FakePty>();
  ASSERT_TRUE(m_.StartAo("8", "Keppo X", "keppo-x", vt2).ok());
  vt2->End();
  ASSERT_TRUE(WaitUntil([&] { return Ends().size() == 2; }));
  EXPECT_FALSE(Ends()[1].ByUser);
}

TEST_F(AoSessions, AStopByRequestEndsWithoutANotice) {
  auto vt = std::make_shared<FakePty>();
  ASSERT_TRUE(m_.StartAo("9", "Keppo X", "keppo-x", vt).ok());
  auto v = m_.Attach("9");
  ASSERT_TRUE(v.ok());
  Collect c(v->queue);
  ASSERT_TRUE(m_.Stop("9").ok());
  ASSERT_TRUE(WaitUntil([&] { return Ends().size() == 1; }));
  EXPECT_TRUE(Ends()[0].ByUser);
  ASSERT_TRUE(WaitUntil([&] { return c.Closed(); }));
  EXPECT_EQ(c.All().find("dừng bất ngờ"), std::string::npos) << c.All();
}

TEST_F(AoSessions, AClosedSessionStillRegisteredIsReplaced) {
  auto vt = std::make_shared<FakePty>();
  ASSERT_TRUE(m_.StartAo("10", "A", "a", vt).ok());
  auto old = m_.phien("10");
  ASSERT_TRUE(old);
  old->closed = true;  // ended, its waiter not done yet
  auto vt2 = std::make_shared<FakePty>();
  ASSERT_TRUE(m_.StartAo("10", "A", "a", vt2).ok());
  EXPECT_NE(m_.phien("10"), old);
  vt->End();
  vt2->End();
  ASSERT_TRUE(WaitUntil([&] { return Ends().size() == 2; }));
}

}  // namespace
}  // namespace juv::agentspawn
