#include "platform/pty.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace juv::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Reads a terminal on its own thread until the end of the stream, so tests
// wait for output with a deadline instead of sleeping.
class Collector {
 public:
  explicit Collector(Pty& p) : p_(p), t_([this] { Run(); }) {}
  ~Collector() {
    if (t_.joinable()) t_.join();
  }
  // True once the output holds needle.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return out_.find(needle) != std::string::npos; });
  }
  bool WaitEnd(std::chrono::milliseconds limit = 5s) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, limit, [&] { return end_; });
  }
  std::string Out() {
    std::lock_guard l(mu_);
    return out_;
  }

 private:
  void Run() {
    char buf[4096];
    for (;;) {
      auto n = p_.Read(buf, sizeof buf);
      std::lock_guard l(mu_);
      if (!n.ok() || *n == 0) {
        end_ = true;
        cv_.notify_all();
        return;
      }
      out_.append(buf, *n);
      cv_.notify_all();
    }
  }
  Pty& p_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  bool end_ = false;
  std::thread t_;
};

std::unique_ptr<Pty> Sh(const std::string& script, std::optional<std::vector<std::string>> env = std::nullopt,
                        std::vector<std::string> extra = {}) {
  PtyCommand c;
  c.path = "sh";
  c.argv = {"sh", "-c", script, "sh"};
  c.argv.insert(c.argv.end(), extra.begin(), extra.end());
  c.env = std::move(env);
  auto p = Pty::Start(c, 40, 120);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  return p.ok() ? std::move(*p) : nullptr;
}

bool GoneWithin(const ProcID& p, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (ProcessIs(p)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Pty, StartsAtTheGivenSizeAndReportsExitCodes) {
  auto p = Sh("stty size; exit 3");
  ASSERT_TRUE(p);
  Collector c(*p);
  EXPECT_TRUE(c.WaitFor("40 120"));
  auto ex = p->Wait();
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex->code, 3);
  EXPECT_EQ(ex->signal, 0);
  EXPECT_TRUE(c.WaitEnd()) << "the end of the stream follows the program's end";
  // Wait and Close repeat their first answer.
  EXPECT_EQ(p->Wait()->code, 3);
  EXPECT_TRUE(p->Close().ok());
  EXPECT_TRUE(p->Close().ok());
}

TEST(Pty, ArgumentsArriveUnchangedIncludingEmptyAndQuoted) {
  auto p = Sh(R"(for a in "$@"; do printf '[%s]' "$a"; done; echo)", std::nullopt, {"", "a b", "q\"x", "$HOME"});
  ASSERT_TRUE(p);
  Collector c(*p);
  EXPECT_TRUE(c.WaitFor("[][a b][q\"x][$HOME]")) << c.Out();
  p->Wait().ok();
}

TEST(Pty, EnvironmentIsTheHostsWhenAbsentAndLastEntryWins) {
  setenv("JUV_PTY_TEST_VAR", "tu-host", 1);
  {
    auto p = Sh("echo \"v=$JUV_PTY_TEST_VAR\"");
    ASSERT_TRUE(p);
    Collector c(*p);
    EXPECT_TRUE(c.WaitFor("v=tu-host")) << c.Out();
    p->Wait().ok();
  }
  {
    auto p =
        Sh("echo \"v=$A;h=${JUV_PTY_TEST_VAR-none}\"", std::vector<std::string>{"PATH=/usr/bin:/bin", "A=1", "A=2"});
    ASSERT_TRUE(p);
    Collector c(*p);
    EXPECT_TRUE(c.WaitFor("v=2;h=none")) << c.Out();
    p->Wait().ok();
  }
  unsetenv("JUV_PTY_TEST_VAR");
}

TEST(Pty, ResizeReachesTheProgram) {
  auto p = Sh("read x; stty size");
  ASSERT_TRUE(p);
  Collector c(*p);
  ASSERT_TRUE(p->Resize(100, 30).ok());
  ASSERT_TRUE(p->Write("\n").ok());
  EXPECT_TRUE(c.WaitFor("30 100")) << c.Out();
  p->Wait().ok();
}

TEST(Pty, SizesStopAtTheHostsLimit) {
  PtyCommand c;
  c.path = "sh";
  c.argv = {"sh", "-c", "stty size; read x; stty size"};
  auto p = Pty::Start(c, 65535, 65535);
  ASSERT_TRUE(p.ok());
  Collector out(**p);
  EXPECT_TRUE(out.WaitFor("500 1000")) << out.Out();
  ASSERT_TRUE((*p)->Resize(4000, 60).ok());
  ASSERT_TRUE((*p)->Write("\n").ok());
  EXPECT_TRUE(out.WaitFor("60 1000")) << out.Out();
  (*p)->Wait().ok();
}

TEST(Pty, CloseWakesABlockedReaderAndWriter) {
  // cat never reads while stopped, so its input fills and a write blocks.
  auto p = Sh("stty raw -echo; kill -STOP $$");
  ASSERT_TRUE(p);
  Collector c(*p);
  std::atomic<bool> writeDone{false};
  std::thread w([&] {
    std::string big(1 << 20, 'x');
    p->Write(big).ok();
    writeDone = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(writeDone);
  auto t0 = Clock::now();
  EXPECT_TRUE(p->Close().ok());
  w.join();
  EXPECT_TRUE(c.WaitEnd(2s)) << "a reader blocked in Read is woken by Close";
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_FALSE(p->Write("x").ok());
  p->Kill().ok();
  p->Wait().ok();
}

TEST(Pty, TryWriteTakesWhatFitsAndWaitsForNothing) {
  // A program that stops reading: its input fills, and TryWrite returns the
  // part that went in instead of waiting; that part and the rest written
  // later arrive whole and in order once it reads again.
  auto p = Sh("stty raw -echo; printf ready; kill -STOP $$; exec cat");
  ASSERT_TRUE(p);
  Collector c(*p);
  ASSERT_TRUE(c.WaitFor("ready"));
  for (int i = 0; i < 500 && ProcessIs(p->Proc()); ++i) {
    // Stopped shows as "T" in the process's state; wait for it.
    auto st = std::string();
    if (FILE* f = std::fopen(("/proc/" + std::to_string(p->Pid()) + "/stat").c_str(), "r")) {
      char buf[512] = {0};
      size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      st.assign(buf, n);
    }
    auto close = st.rfind(')');
    if (close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'T') break;
    std::this_thread::sleep_for(10ms);
  }
  std::string sent;
  for (int i = 0; sent.size() < (1 << 20); ++i) sent += std::to_string(i) + ",";
  auto first = p->TryWrite(sent);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, sent.size()) << "a full terminal took everything";
  auto none = p->TryWrite(std::string_view(sent).substr(*first));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u) << "a full terminal took more";
  std::thread rest([&] { EXPECT_TRUE(p->Write(std::string_view(sent).substr(*first)).ok()); });
  ::kill(p->Pid(), SIGCONT);
  EXPECT_TRUE(c.WaitFor(sent.substr(sent.size() - 20), 10s));
  rest.join();
  EXPECT_EQ(c.Out(), "ready" + sent);
  p->Kill().ok();
  p->Wait().ok();
}

TEST(Pty, LastOutputBeforeExitIsNotLost) {
  auto p = Sh("i=0; while [ $i -lt 200 ]; do printf '%0100d\\n' $i; i=$((i+1)); done; printf END; exit 7");
  ASSERT_TRUE(p);
  Collector c(*p);
  EXPECT_TRUE(c.WaitEnd());
  EXPECT_NE(c.Out().find("END"), std::string::npos);
  EXPECT_EQ(p->Wait()->code, 7);
}

TEST(Pty, KillEndsTheWholeTreeAndHonoursStartTimes) {
  // A background grandchild, and one that left the session with setsid.
  auto p = Sh("sleep 300 & echo \"bg=$!\"; setsid sleep 301 & echo \"ss=$!\"; wait");
  ASSERT_TRUE(p);
  Collector c(*p);
  ASSERT_TRUE(c.WaitFor("ss="));
  ASSERT_TRUE(c.WaitFor("\n", 1s));
  auto num = [&](const std::string& tag) {
    auto out = c.Out();
    auto i = out.find(tag);
    return std::atoi(out.c_str() + i + tag.size());
  };
  int bg = num("bg="), ss = num("ss=");
  ASSERT_GT(bg, 0);
  ASSERT_GT(ss, 0);
  ProcID bgp{bg, ProcessStartTime(bg).value_or(0)};
  ProcID ssp{ss, ProcessStartTime(ss).value_or(0)};
  ASSERT_TRUE(ProcessIs(bgp));

  auto tree = Descendants(p->Pid());
  auto has = [&](int pid) {
    for (auto& q : tree) {
      if (q.pid == pid) return true;
    }
    return false;
  };
  EXPECT_TRUE(has(bg));
  EXPECT_TRUE(has(ss));

  // A remembered id with another start time names some other process: untouched.
  ProcID stale{p->Pid(), p->Proc().start + 1};
  EXPECT_FALSE(ProcessIs(stale));
  EXPECT_TRUE(KillTree(stale).ok());
  EXPECT_TRUE(ProcessIs(p->Proc()));
  EXPECT_TRUE(ProcessIs(bgp));

  EXPECT_TRUE(p->Kill().ok());
  EXPECT_TRUE(GoneWithin(bgp, 3s));
  EXPECT_TRUE(GoneWithin(ssp, 3s));
  auto ex = p->Wait();
  ASSERT_TRUE(ex.ok());
  EXPECT_EQ(ex->signal, SIGTERM);
  EXPECT_EQ(ex->code, 128 + SIGTERM);
}

// The number after tag in the output, once the line holding it is complete.
int PidAfter(Collector& c, const std::string& tag) {
  if (!c.WaitFor(tag) || !c.WaitFor(tag, 1s)) return 0;
  for (int i = 0; i < 50; ++i) {
    auto out = c.Out();
    auto at = out.find(tag);
    if (out.find('\n', at) != std::string::npos) return std::atoi(out.c_str() + at + tag.size());
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST(Pty, ProcessesThatLeftTheTreeEndWithIt) {
  // Deaf to the signals that end the agent, in a session of its own.
  const std::string deaf = "setsid sh -c 'trap \"\" TERM HUP; echo \"ss=$$\"; while :; do sleep 1; done'";
  const std::string mark =
      "JUV_PTY_TEST_MARK=" + std::to_string(getpid()) + "-" + std::to_string(Clock::now().time_since_epoch().count());
  struct Case {
    const char* name;
    std::string script;
    bool marked;
  } cases[] = {
      // The agent goes at the first SIGTERM; its child is handed to init then.
      {"child of an agent that dies first", deaf + " & wait", false},
      // Handed to init before the end begins: only the mark it inherited leads to it.
      {"double-forked daemon", "(" + deaf + " &); echo started; while :; do sleep 1; done", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PtyCommand cmd;
    cmd.path = "sh";
    cmd.argv = {"sh", "-c", tc.script};
    cmd.env = std::vector<std::string>{"PATH=/usr/bin:/bin", mark};
    if (tc.marked) cmd.treeMark = mark;
    auto started = Pty::Start(cmd, 24, 80);
    ASSERT_TRUE(started.ok());
    auto& p = *started;
    Collector c(*p);
    int ss = PidAfter(c, "ss=");
    ASSERT_GT(ss, 0) << c.Out();
    ProcID ssp{ss, ProcessStartTime(ss).value_or(0)};
    ASSERT_TRUE(ProcessIs(ssp));
    if (tc.marked) {
      // A process of this user with another value of the mark is no part of it.
      PtyCommand other = cmd;
      other.argv = {"sh", "-c", "echo ready; while :; do sleep 1; done"};
      other.env = std::vector<std::string>{"PATH=/usr/bin:/bin", mark + "-khac"};
      other.treeMark = mark + "-khac";
      auto o = Pty::Start(other, 24, 80);
      ASSERT_TRUE(o.ok());
      Collector oc(**o);
      ASSERT_TRUE(oc.WaitFor("ready"));
      EXPECT_TRUE(p->Kill().ok());
      EXPECT_TRUE(GoneWithin(ssp, 3s));
      EXPECT_TRUE(ProcessIs((*o)->Proc())) << "a process carrying another mark was ended";
      EXPECT_TRUE((*o)->Kill().ok());
      (*o)->Wait().ok();
      (*o)->Close().ok();
    } else {
      EXPECT_TRUE(p->Kill().ok());
      EXPECT_TRUE(GoneWithin(ssp, 3s));
    }
    p->Wait().ok();
    p->Close().ok();
    if (ProcessIs(ssp)) kill(ss, SIGKILL);
  }
}

TEST(Pty, ProgramsThatIgnoreTermAreKilledAfterTheGrace) {
  auto p = Sh("trap '' TERM; echo ready; while :; do :; done");
  ASSERT_TRUE(p);
  Collector c(*p);
  ASSERT_TRUE(c.WaitFor("ready"));
  auto t0 = Clock::now();
  EXPECT_TRUE(KillTree(p->Proc(), 300ms).ok());
  EXPECT_LT(Clock::now() - t0, 3s);
  EXPECT_EQ(p->Wait()->signal, SIGKILL);
}

TEST(Pty, HostSignalMaskDoesNotReachTheChild) {
  // The host blocks SIGTERM on every thread; a child inheriting that would
  // shrug off the tree end's SIGTERM. sleep runs without a shell, which
  // would reset the mask itself.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  PtyCommand c;
  c.path = "sleep";
  c.argv = {"sleep", "30"};
  auto p = Pty::Start(c, 24, 80);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(KillTree((*p)->Proc(), 1s).ok());
  EXPECT_EQ((*p)->Wait()->signal, SIGTERM);
}

TEST(Pty, StartFailuresAreErrors) {
  PtyCommand missing;
  missing.path = "juv-khong-co-chuong-trinh-nay";
  EXPECT_FALSE(Pty::Start(missing, 24, 80).ok());
  PtyCommand badDir;
  badDir.path = "sh";
  badDir.argv = {"sh", "-c", "true"};
  badDir.dir = "/khong/co/thu/muc";
  EXPECT_FALSE(Pty::Start(badDir, 24, 80).ok());
  EXPECT_TRUE(KillTree({0, 0}).ok());
  EXPECT_FALSE(ProcessIs({0, 0}));
}

}  // namespace
}  // namespace juv::platform
