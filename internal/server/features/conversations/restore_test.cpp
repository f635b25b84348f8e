// The revival limits of the restore and the start-failure report's key,
// body and five-minute memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "internal/agentspawn/records.h"
#include "internal/server/core/services.h"
#include "internal/server/features/conversations/conversations.h"

namespace juv::server {
namespace {

using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

TEST(Restore, RevivalLimitsTable) {
  const auto now = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  const int64_t t = 1'800'000'000;
  struct Case {
    int64_t chetLuc;
    int soLan;
    bool want;
  } cases[] = {
      {0, 0, true},
      {0, 7, true},              // never marked
      {t - 23 * 3600, 2, true},  // 23 h back, 2 deaths
      {t - 86400, 2, true},      // exactly 24 h: inclusive
      {t - 86401, 2, false},     // a second more
      {t - 100, 3, false},       // the third death
  };
  for (const auto& c : cases) {
    RunEntry e;
    e.ConvID = 1;
    e.Agent = "keppo-medium";
    e.ChetLuc = c.chetLuc;
    e.SoLanChet = c.soLan;
    EXPECT_EQ(RunState::duocHoiSinh(now, e), c.want) << c.chetLuc << " " << c.soLan;
  }
}

// A safe-mode decision that cannot be made skips the chat this time only,
// and the task resume still gets the (empty) set of restored chats.
TEST(Restore, FailingSafeModeKeepsTheEntryAndResumeStillRuns) {
  struct FailingSafe final : SafeMode {
    Result<SafeDecision> forConv(int64_t) override { return Err("không đọc được trạng thái an toàn"); }
    Result<std::string> juvBin() override { return Err("x"); }
    bool laSafeError(const Error&) override { return false; }
    bool laErrKhongXacNhan(const Error&) override { return false; }
  } safe;
  struct Resume final : TaskResume {
    int calls = 0;
    std::map<int64_t, bool> got{{-1, true}};
    void sauKhoiPhuc(const std::map<int64_t, bool>& r) override {
      ++calls;
      got = r;
    }
  } resume;
  const std::string home = std::filesystem::temp_directory_path() / ("restore-" + std::to_string(::getpid()));
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(home + "/.config/juv");
  std::ofstream(home + "/.config/juv/running.json")
      << R"([{"conv_id":7,"agent":"claude","cwd":")" << home << R"(/w","sid":"s7"}])";
  {
    Services s;
    ConvSeams seams;
    seams.safe = &safe;
    seams.resume = &resume;
    Conversations conv(s, seams);
    conv.restoreRunningNow();
    auto list = conv.runstate().loadList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].ConvID, 7);
  }
  EXPECT_EQ(resume.calls, 1);
  EXPECT_TRUE(resume.got.empty());
  setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

// The feature's background runs end before its stop returns, and none
// starts once the stop has begun: none outlives the server.
TEST(Restore, StopJoinsTheBackgroundRunsAndStartsNoMore) {
  struct Resume final : TaskResume {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    std::atomic<int> calls{0}, finished{0};
    void sauKhoiPhuc(const std::map<int64_t, bool>&) override {
      ++calls;
      std::unique_lock l(mu);
      entered = true;
      cv.notify_all();
      cv.wait(l, [this] { return released; });
      ++finished;
    }
  } resume;
  const std::string home = std::filesystem::temp_directory_path() / ("restore-stop-" + std::to_string(::getpid()));
  const char* old = std::getenv("HOME");
  const std::string saved = old ? old : "";
  setenv("HOME", home.c_str(), 1);
  unsetenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(home + "/.config/juv");
  {
    Services s;
    ConvSeams seams;
    seams.resume = &resume;
    Conversations conv(s, seams);
    conv.restoreRunning();
    {
      std::unique_lock l(resume.mu);
      resume.cv.wait(l, [&] { return resume.entered; });
    }
    std::thread release([&] {
      std::lock_guard l(resume.mu);
      resume.released = true;
      resume.cv.notify_all();
    });
    conv.stop();
    EXPECT_EQ(resume.finished.load(), 1);  // the run was joined, not left behind
    conv.restoreRunning();                 // after the stop: not started
    release.join();
  }
  EXPECT_EQ(resume.calls.load(), 1);
  setenv("HOME", saved.c_str(), 1);
  std::filesystem::remove_all(home);
}

TEST(SpawnFailReport, KeyCutsOnWholeCharactersAndIgnoresFigures) {
  // 45 two-byte letters: 90 bytes, differing only in the last one.
  std::string a, b;
  for (int i = 0; i < 45; ++i) a += "ư", b += "ư";
  a.replace(a.size() - 2, 2, "ơ");
  agentspawn::SpawnFailure fa, fb;
  fa.Name = fb.Name = "claude";
  fa.Err = " " + a + " ";
  fb.Err = b;
  EXPECT_EQ(spawnFailKey(fa), spawnFailKey(fb));
  const std::string k = spawnFailKey(fa);
  EXPECT_EQ(k, "claude|" + a.substr(0, 80) + "…");
  // An odd cut falls back to the character's start.
  EXPECT_EQ(catUTF8("a" + a, 80), "a" + a.substr(0, 78) + "…");
  EXPECT_EQ(catUTF8("ngắn", 80), "ngắn");
  fa.Err = "agent thoát ngay sau 12ms (chỉ 10 byte output): exit status 3";
  fb.Err = "agent thoát ngay sau 907ms (chỉ 10 byte output): exit status 3";
  EXPECT_EQ(spawnFailKey(fa), spawnFailKey(fb));
  fb.Name = "codex";
  EXPECT_NE(spawnFailKey(fa), spawnFailKey(fb));
}

TEST(SpawnFailReport, FiveMinuteMemory) {
  SpawnFailMemory m;
  const auto t0 = SysClock::time_point(std::chrono::seconds(1'800'000'000));
  EXPECT_TRUE(m.ghiNeuMoi("claude|x", t0));
  EXPECT_FALSE(m.ghiNeuMoi("claude|x", t0 + 299s));
  EXPECT_TRUE(m.ghiNeuMoi("claude|y", t0 + 299s));
  // A dropped repeat does not move the recorded time.
  EXPECT_TRUE(m.ghiNeuMoi("claude|x", t0 + 301s));
  EXPECT_FALSE(m.ghiNeuMoi("claude|x", t0 + 400s));
}

TEST(SpawnFailReport, BodyMasksSecretsAndHome) {
  agentspawn::SpawnFailure f;
  f.Key = "7";
  f.Name = "claude";
  f.Path = "/usr/bin/claude";
  f.Args = {"--session-id", "s1", "--token=abc123def456", "Authorization: Bearer eyJabc.def.ghi"};
  const char* home = std::getenv("HOME");
  f.Cwd = std::string(home ? home : "/root") + "/w/p";
  std::string err, out;
  while (err.size() < 500) err += "ab ";
  while (out.size() < 5000) out += " o";
  f.Err = err;
  f.Output = out;
  auto j = spawnFailBody(f);
  EXPECT_EQ(j["type"], "start_failure");
  EXPECT_EQ(j["os"], "linux");
  EXPECT_EQ(j["conv"], "7");
  EXPECT_EQ(j["args"][2], "--token=***REDACTED***");
  EXPECT_EQ(j.dump().find("abc123def456"), std::string::npos);
  EXPECT_EQ(j.dump().find("eyJabc"), std::string::npos);
  EXPECT_EQ(j["cwd"], "~/w/p");
  EXPECT_EQ(j["err"], err.substr(0, 400) + "…");
  EXPECT_EQ(j["output"], "…" + out.substr(out.size() - 1200));
  EXPECT_FALSE(j["host_version"].get<std::string>().empty());
}

}  // namespace
}  // namespace juv::server
