#include "internal/safego/tasks.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "internal/safego/manual_clock.h"

namespace juv::safego {
namespace {

using namespace std::chrono_literals;

// Threads of this process, from /proc. The first thread a test starts makes
// sanitizers start their own helper thread, so a baseline starts one first.
size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}
// A joined thread can linger in /proc for a moment while the kernel ends it.
size_t SettledThreads(size_t want) {
  auto deadline = std::chrono::steady_clock::now() + 2s;
  size_t n = ThreadCount();
  while (n > want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    n = ThreadCount();
  }
  return n;
}
size_t BaselineThreads() {
  std::thread([] {}).join();
  return SettledThreads(1);
}

// Elapsed real time of fn.
template <class F>
std::chrono::milliseconds Timed(F&& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

class TaskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tasks_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(TaskGroupTest, StopWakesEverySleeperAtOnceAndJoinsThem) {
  const size_t before = BaselineThreads();
  std::atomic<int> woke{0}, slept{0};
  {
    TaskGroup g;
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(g.Go("sleeper", [&](std::stop_token st) {
        if (g.Sleep(st, 1h)) ++slept;
        ++woke;
      }));
    }
    // A loop waiting on its own condition, woken by the token alone.
    ASSERT_TRUE(g.Go("waiter", [&](std::stop_token st) {
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock lk(mu);
      g.clock().WaitFor(cv, lk, st, 1h, [] { return false; });
      ++woke;
    }));
    EXPECT_EQ(g.Running(), 5u);
    auto took = Timed([&] { g.Stop(); });
    EXPECT_LT(took, 2s) << "Stop must cancel the waits, not sit them out";
    EXPECT_EQ(woke, 5);
    EXPECT_EQ(slept, 0) << "a sleep cut by stop reports false";
    EXPECT_EQ(g.Running(), 0u);
    EXPECT_EQ(SettledThreads(before), before) << "every task thread is joined by Stop";
    EXPECT_TRUE(g.Token().stop_requested());
  }
  EXPECT_EQ(SettledThreads(before), before);
}

TEST_F(TaskGroupTest, SleepAndAfterFollowTheInjectedClock) {
  ManualClock clock;
  TaskGroup g(clock);
  std::atomic<int> fired{0};
  std::promise<void> firedOnce;
  std::promise<bool> slept;
  ASSERT_TRUE(g.After("late", 500ms, [&] {
    ++fired;
    firedOnce.set_value();
  }));
  ASSERT_TRUE(g.Go("nap", [&](std::stop_token st) { slept.set_value(g.Sleep(st, 200ms)); }));
  ASSERT_TRUE(clock.AwaitWaiters(2));

  clock.Advance(199ms);
  EXPECT_EQ(clock.Waiters(), 2u);
  clock.Advance(1ms);
  EXPECT_TRUE(slept.get_future().get()) << "a full sleep reports true";
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(fired, 0);
  clock.Advance(299ms);
  EXPECT_EQ(fired, 0);
  clock.Advance(1ms);
  firedOnce.get_future().wait();
  g.Stop();
  EXPECT_EQ(fired, 1);
}

TEST_F(TaskGroupTest, StopCancelsPendingAfterAndRefusesNewTasks) {
  ManualClock clock;
  TaskGroup g(clock);
  std::atomic<bool> fired{false}, ranLate{false};
  std::atomic<int> refusedDuringStop{-1};
  ASSERT_TRUE(g.After("never", 1s, [&] { fired = true; }));
  // A task that tries to start another while the group is stopping.
  ASSERT_TRUE(g.Go("spawner", [&](std::stop_token st) {
    g.Sleep(st, 1h);
    refusedDuringStop = g.Go("child", [&] { ranLate = true; }) ? 0 : 1;
  }));
  ASSERT_TRUE(clock.AwaitWaiters(2));
  g.Stop();
  EXPECT_FALSE(fired) << "a timer cancelled by Stop never runs";
  EXPECT_EQ(refusedDuringStop, 1);
  EXPECT_FALSE(g.Go("after", [&] { ranLate = true; }));
  EXPECT_FALSE(g.After("after", 0ms, [&] { ranLate = true; }));
  g.Stop();  // idempotent
  EXPECT_FALSE(ranLate);
  EXPECT_FALSE(g.Sleep(std::stop_token(), 1h)) << "sleeping on a stopped group returns at once";
}

TEST_F(TaskGroupTest, CrashInTaskIsLoggedAndTheGroupStillStops) {
  testing::internal::CaptureStderr();
  TaskGroup g;
  std::promise<void> crashed;
  ASSERT_TRUE(g.Go("may/hong", [&] {
    struct Signal {
      std::promise<void>& p;
      ~Signal() { p.set_value(); }
    } s{crashed};
    throw std::runtime_error("boom");
  }));
  ASSERT_TRUE(g.Go("loop", [&](std::stop_token st) { g.Sleep(st, 1h); }));
  crashed.get_future().wait();
  g.Stop();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("PANIC thu hồi tại may/hong: boom\n"), std::string::npos) << err;
  EXPECT_TRUE(std::filesystem::exists(root_ + "/xdg/juv/logs/panic.log"));
  EXPECT_EQ(g.Running(), 0u);
}

TEST_F(TaskGroupTest, FinishedTasksAreReaped) {
  const size_t before = BaselineThreads();
  TaskGroup g;
  size_t most = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(g.Go("short", [] {}));
    while (g.Running() > 0) std::this_thread::yield();
    // Only the task that just finished may still await its join by the next Go.
    most = std::max(most, g.Held());
  }
  EXPECT_EQ(most, 1u) << "finished tasks were left unjoined";
  g.Stop();
  EXPECT_EQ(g.Held(), 0u);
  EXPECT_EQ(SettledThreads(before), before);
}

TEST_F(TaskGroupTest, SecondStopWaitsForTheFirstToJoin) {
  TaskGroup g;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(g.Go("slow-exit", [&](std::stop_token st) {
    g.Sleep(st, 1h);
    std::this_thread::sleep_for(100ms);  // a slow clean-up after the stop
    finished = true;
  }));
  std::thread first([&] { g.Stop(); });
  while (!g.Token().stop_requested()) std::this_thread::yield();
  g.Stop();
  EXPECT_TRUE(finished) << "Stop returned before the group's tasks were joined";
  first.join();
}

TEST_F(TaskGroupTest, TaskMayStopItsOwnGroup) {
  std::atomic<bool> otherDone{false};
  std::promise<void> stopped;
  {
    TaskGroup g;
    ASSERT_TRUE(g.Go("other", [&](std::stop_token st) {
      g.Sleep(st, 1h);
      otherDone = true;
    }));
    ASSERT_TRUE(g.Go("quitter", [&] {
      g.Stop();  // must not join itself
      EXPECT_TRUE(otherDone);
      stopped.set_value();
    }));
    stopped.get_future().wait();
  }  // the destructor joins the quitter
  EXPECT_TRUE(otherDone);
}

TEST_F(TaskGroupTest, OwnerMayDieWithItsLastReferenceInItsOwnTask) {
  // An object owning a group, kept alive only by a task of that group.
  struct Owner {
    TaskGroup tasks;
    std::atomic<bool>* gone;
    ~Owner() {
      tasks.Stop();
      *gone = true;
    }
  };
  std::atomic<bool> gone{false};
  std::promise<void> started;
  auto owner = std::make_shared<Owner>();
  owner->gone = &gone;
  ASSERT_TRUE(owner->tasks.Go("last-ref", [o = owner, &started]() mutable {
    started.set_value();
    o.reset();  // the group is destroyed here, on its own task
  }));
  owner.reset();
  started.get_future().wait();
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!gone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(gone);
}

TEST_F(TaskGroupTest, SleepEndsOnTheCallersOwnToken) {
  TaskGroup g;
  std::stop_source own;
  std::promise<bool> r;
  std::thread t([&] { r.set_value(g.Sleep(own.get_token(), 1h)); });
  std::this_thread::sleep_for(20ms);
  own.request_stop();
  auto f = r.get_future();
  ASSERT_EQ(f.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(f.get());
  EXPECT_FALSE(g.Token().stop_requested()) << "another token's stop leaves the group running";
  t.join();
}

TEST(ClockTest, WaitForReturnsThePredicateOnEveryEnd) {
  for (Clock* c : {&SystemClock(), static_cast<Clock*>(nullptr)}) {
    ManualClock manual;
    Clock& clock = c ? *c : manual;
    std::mutex mu;
    std::condition_variable_any cv;
    bool flag = false;
    std::stop_source src;
    std::unique_lock lk(mu);
    // Elapsed: false.
    if (c) {
      EXPECT_FALSE(clock.WaitFor(cv, lk, src.get_token(), 10ms, [&] { return flag; }));
    } else {
      std::thread adv([&] {
        manual.AwaitWaiters(1);
        manual.Advance(10ms);
      });
      EXPECT_FALSE(clock.WaitFor(cv, lk, src.get_token(), 10ms, [&] { return flag; }));
      adv.join();
    }
    // Notified with the condition true: true.
    std::thread set([&] {
      std::this_thread::sleep_for(10ms);
      std::lock_guard g(mu);
      flag = true;
      cv.notify_all();
    });
    EXPECT_TRUE(clock.WaitFor(cv, lk, src.get_token(), 1h, [&] { return flag; }));
    lk.unlock();
    set.join();
    lk.lock();
    // Stopped: the predicate as it stands.
    flag = false;
    src.request_stop();
    EXPECT_FALSE(clock.WaitFor(cv, lk, src.get_token(), 1h, [&] { return flag; }));
  }
}

}  // namespace
}  // namespace juv::safego
