// The engine's start rules, the background service of the primary host and
// the state files of the manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/fsx/fsx.h"
#include "pkg/cpa/cpa_testutil.h"

namespace juv::cpa {
namespace {

using testutil::modeOf;
using testutil::readAll;
using namespace std::chrono_literals;

TEST(CpaEngine, PortComesFromTheEnvironmentWithinItsRange) {
  struct {
    const char* v;
    int want;
  } cases[] = {{nullptr, 8317}, {"", 8317},     {"1024", 8317}, {"65536", 8317},  {"abc", 8317},
               {"83x", 8317},   {"1025", 1025}, {"8318", 8318}, {"65535", 65535}, {"8317", 8317}};
  for (const auto& c : cases) EXPECT_EQ(congTuMoiTruong(c.v), c.want) << (c.v ? c.v : "(unset)");
  EXPECT_FALSE(Manager(8317).hostPhu());
  EXPECT_TRUE(Manager(8318).hostPhu());
}

TEST(CpaEngine, VersionIsReadFromTheFirstVersionLine) {
  struct {
    const char* out;
    const char* want;
  } cases[] = {
      {"CLIProxyAPI Version: 8.0.56, commit: abc\nVersion: 9", "8.0.56"},
      {"x\nVersion: 8.0.55", "8.0.55"},
      {"Version: , commit: abc", ", commit: abc"},
      {"no version here", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(versionFromHelp(c.out), c.want) << c.out;
}

// The back-off between start attempts, on a clock moved by hand.
TEST(CpaEngine, FailedStartsBackOffDoublingUpToFiveMinutes) {
  Manager m(testutil::freePort());
  auto now = std::chrono::steady_clock::time_point{} + 1000h;
  bool up = false, ok = false;
  int spawns = 0;
  m.boNow = [&] { return now; };
  m.portNgheFn = [&] { return up; };
  m.startServiceFn = [] { return Status(Err("không có dịch vụ")); };
  m.spawnDetachedFn = [&]() -> Status {
    ++spawns;
    if (ok) return Status::Ok();
    return Err("CPA không lên được cổng");
  };
  auto attempt = [&](std::chrono::seconds later) {
    now += later;
    Status st = m.batEngine(false);
    return st.ok() ? std::string("ok") : st.error().msg;
  };
  const std::string fail = "CPA không lên được cổng";
  // 60 s after one failure, then 120 s, 240 s and at most 300 s.
  EXPECT_EQ(attempt(0s), fail);
  EXPECT_EQ(attempt(59s), kErrBackoff);
  EXPECT_EQ(attempt(1s), fail);
  EXPECT_EQ(attempt(119s), kErrBackoff);
  EXPECT_EQ(attempt(1s), fail);
  EXPECT_EQ(attempt(239s), kErrBackoff);
  EXPECT_EQ(attempt(1s), fail);
  EXPECT_EQ(attempt(299s), kErrBackoff);
  EXPECT_EQ(attempt(1s), fail);
  EXPECT_EQ(attempt(300s), fail);
  EXPECT_EQ(spawns, 6);
  // The skip flag of a restart passes the wait; a success resets the count
  // but still holds a new attempt back for 30 s.
  ok = true;
  EXPECT_TRUE(m.batEngine(true).ok());
  EXPECT_EQ(attempt(29s), kErrBackoff);
  up = true;
  EXPECT_EQ(attempt(0s), "ok") << "a listening port is the engine";
  up = false;
  ok = false;
  EXPECT_EQ(attempt(1s), fail);
  EXPECT_EQ(attempt(59s), kErrBackoff);
  EXPECT_EQ(spawns, 8);
}

class CpaService : public testutil::TempHome {
 protected:
  const char* homeName() const override { return "nhà có dấu cách"; }
  std::vector<std::string> calls;
  void recordRuns(Manager& mg, bool fail = false) {
    mg.run = [this, fail](const std::string& p, const std::vector<std::string>& a) -> Status {
      std::string line = p;
      for (const auto& x : a) line += " " + x;
      calls.push_back(line);
      if (fail) return Err(p + ": Failed to connect to bus: No medium found");
      return Status::Ok();
    };
  }
};

TEST_F(CpaService, PrimaryHostWritesTheUserUnitAndEnablesIt) {
  Manager& mg = manager(testutil::freePort());
  mg.setHostPhu(false);
  recordRuns(mg);
  ASSERT_TRUE(mg.installService().ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl --user daemon-reload", "systemctl --user enable keppo-cpa"}));
  EXPECT_EQ(unitPath(), home + "/.config/systemd/user/keppo-cpa.service");
  const std::string unit = readAll(unitPath());
  EXPECT_NE(unit.find("EnvironmentFile=" + home + "/.config/juv/keppo-mini/cpa-mgmt.env\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("ExecStart=\"" + home + "/.cliproxyapi/cli-proxy-api\" -config \"" + home +
                      "/.cliproxyapi/config.yaml\"\n"),
            std::string::npos)
      << unit;
  EXPECT_EQ(unit.find("MANAGEMENT_PASSWORD"), std::string::npos) << "the password stays in its own file";
  EXPECT_EQ(modeOf(mg.mgmtEnvPath()), 0600u);

  calls.clear();
  EXPECT_TRUE(mg.startService().ok());
  EXPECT_TRUE(mg.stopService().ok());
  EXPECT_TRUE(mg.removeService().ok());
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl --user start keppo-cpa", "systemctl --user stop keppo-cpa",
                                             "systemctl --user disable keppo-cpa", "systemctl --user daemon-reload"}));
  EXPECT_FALSE(fsx::CoFile(unitPath()));
}

TEST_F(CpaService, SecondaryHostOwnsNoServiceAndRunsNoServiceCommand) {
  Manager& mg = manager(testutil::freePort());
  ASSERT_TRUE(mg.hostPhu());
  recordRuns(mg);
  EXPECT_EQ(mg.installService().error().msg, "host phụ: không cài dịch vụ nền");
  EXPECT_EQ(mg.startService().error().msg, "host phụ: không có dịch vụ nền");
  EXPECT_TRUE(mg.stopService().ok());
  auto st = mg.serviceState();
  EXPECT_EQ(st.dump(), R"({"kind":"systemd","installed":false,"port_alive":false,"api_ok":false})");
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fsx::CoFile(unitPath()));
}

// Without a user bus every service command fails: the start goes on as a
// detached process.
TEST_F(CpaService, WithoutAUserBusTheDetachedStartIsUsed) {
  const int port = testutil::freePort();
  installStandin(port);
  Manager& mg = manager(port);
  mg.setHostPhu(false);
  recordRuns(mg, true);
  Status st = mg.ensureRunning();
  ASSERT_TRUE(st.ok()) << st.error().msg << "\n" << readAll(cpaLogPath());
  EXPECT_EQ(calls, (std::vector<std::string>{"systemctl --user start keppo-cpa"}));
  EXPECT_TRUE(mg.apiAlive());
  EXPECT_EQ(modeOf(cpaLogPath()), 0600u);
  auto state = nlohmann::json::parse(standin("/__standin/state"));
  const int pid = state.value("pid", 0);
  ASSERT_GT(pid, 0);
  // The stop ends the engine though the service command failed.
  EXPECT_TRUE(mg.stopService().ok());
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_FALSE(mg.portAlive());
}

TEST_F(CpaService, StopEndsOnlyThisEnginesProcesses) {
  const int port = testutil::freePort();
  installStandin(port);
  // Another program on the machine: a copy of the same script elsewhere.
  const std::string other = root + "/other/cli-proxy-api";
  testutil::writeAll(other, readAll(cpaBinTarget()));
  ::chmod(other.c_str(), 0755);
  const int otherPort = testutil::freePort();
  testutil::writeAll(root + "/other/config.yaml", "port: " + std::to_string(otherPort) + "\napi-keys:\n  - \"k\"\n");
  platform::DetachedSpec spec{other, {"-config", root + "/other/config.yaml"}, {"PATH=/usr/bin:/bin"}, "", ""};
  auto otherPid = platform::StartDetached(spec);
  ASSERT_TRUE(otherPid.ok());
  // The primary host ends every process of its engine, on any port.
  Manager& mg = manager(port);
  mg.setHostPhu(false);
  recordRuns(mg, true);
  ASSERT_TRUE(mg.ensureRunning().ok());
  ASSERT_TRUE(testutil::waitFor([&] { return !platform::ListeningOn({*otherPid}, otherPort).empty(); }));
  EXPECT_TRUE(mg.stopService().ok());
  EXPECT_FALSE(mg.portAlive());
  EXPECT_TRUE(platform::ProcessAlive(*otherPid)) << "a program of the same name elsewhere stays";
  platform::EndProcess(*otherPid, 2000);
}

class CpaPaths : public testutil::TempHome {};

TEST_F(CpaPaths, SettingsAndMarkerReadAsDefaultsAndWriteWhole) {
  EXPECT_EQ(stateDir(), home + "/.config/juv/keppo-mini");
  LocalCfg c = readCfg(8317);
  EXPECT_EQ(c.Model, "gemini-3.1-flash-lite");
  EXPECT_EQ(c.APIKey, "rv-tavu");
  testutil::writeAll(configPath(), R"({"model":"","port":1,"api_key":"k2"})");
  c = readCfg(8318);
  EXPECT_EQ(c.Model, "gemini-3.1-flash-lite");
  EXPECT_EQ(c.Port, 8318);
  EXPECT_EQ(c.APIKey, "k2");
  LocalCfg w;
  w.Model = "m1";
  ASSERT_TRUE(writeCfg(w, 8317).ok());
  EXPECT_EQ(readAll(envPath()), "QUVI_MODEL=m1\nQUVI_OMNI_PORT=8317\nOMNIROUTE_KEY=k2\nQUVI_CPA_DIR=" + home +
                                    "/.cliproxyapi\nQUVI_SESSION_DIR=" + home + "/.config/juv/keppo-mini/sessions\n");
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(envPath()), 0600u);

  // A marker that says not ok, or names a file that is gone, does not count.
  const std::string elsewhere = root + "/bin/cli-proxy-api";
  testutil::writeAll(elsewhere, "x");
  testutil::writeAll(root + "/bin/config.yaml", "port: 1\n");
  testutil::writeAll(markerPath(), R"({"cpa_bin":")" + elsewhere + R"(","ok":false})");
  EXPECT_FALSE(daCai());
  EXPECT_EQ(cpaBin(), cpaBinTarget());
  Marker mk;
  mk.CPABin = elsewhere;
  ASSERT_TRUE(writeMarker(mk).ok());
  EXPECT_TRUE(daCai());
  EXPECT_EQ(cpaBin(), elsewhere);
  EXPECT_EQ(cpaConfig(), root + "/bin/config.yaml");
  auto j = nlohmann::json::parse(readAll(markerPath()));
  EXPECT_TRUE(j.value("ok", false));
  EXPECT_FALSE(j.value("installed_at", "").empty());
  EXPECT_EQ(modeOf(markerPath()), 0600u);
  testutil::fs::remove(elsewhere);
  EXPECT_EQ(cpaBin(), cpaBinTarget());
  EXPECT_EQ(cpaConfig(), cpaConfigTarget());
}

}  // namespace
}  // namespace juv::cpa

namespace juv::cpa {
namespace {

TEST(CpaInstall, ConfigurationIsKeptOnlyWithTheKeyAndThisPort) {
  struct {
    const char* text;
    int port;
    bool keep;
  } cases[] = {
      {"port: 8317\napi-keys:\n  - \"rv-tavu\"\n", 8317, true},
      {"# c\nport: 8317 # x\n  - \"khac\"\n", 8317, false},
      {"port: 8317\n  - \"rv-tavu\"\n", 8318, false},
      {"routing:\n  \tport:8318\n  - \"rv-tavu\"\n", 8318, true},
      {"port: 83180\n  - \"rv-tavu\"\n", 8318, false},
  };
  for (const auto& c : cases) EXPECT_EQ(configGiuDuoc(c.text, c.port, "rv-tavu"), c.keep) << c.text;
  const std::string t = cpaConfigTemplate(8318, "rv-tavu");
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 15);
  EXPECT_TRUE(configGiuDuoc(t, 8318, "rv-tavu"));
}

TEST(CpaInstall, JobKeepsTheLastSixtyPhasesAndEndsWithItsVerdict) {
  InstallJob job;
  std::vector<std::thread> ts;
  auto go = [&](std::function<void()> fn) { ts.emplace_back(std::move(fn)); };
  job.start(
      [&]() -> Status {
        for (int i = 0; i < 70; ++i) job.set(i, "bước " + std::to_string(i));
        job.set(-1, "bước 69");  // the same phase again adds nothing
        return Err("hỏng");
      },
      go);
  for (auto& t : ts) t.join();
  auto s = job.snapshot();
  ASSERT_EQ(s["logs"].size(), 61u);
  EXPECT_EQ(s["logs"][0], "bước 10");
  EXPECT_EQ(s["logs"][60], "✕ hỏng");
  EXPECT_EQ(s["pct"], 69);
  EXPECT_EQ(s["done"], true);
  EXPECT_EQ(s["error"], "hỏng");
}

TEST(CpaInstall, ArchiveGivesOnlyTheProgramEntry) {
  char tmpl[] = "/tmp/juv-cpa-tar-XXXXXX";
  std::string d = mkdtemp(tmpl);
  const std::string src = d + "/src";
  testutil::writeAll(src + "/rel/cli-proxy-api", "#!/bin/sh\necho hi\n");
  testutil::writeAll(src + "/cli-proxy-api.exe", "win");
  ASSERT_EQ(std::system(("cd '" + src + "' && tar czf ../a.tar.gz cli-proxy-api.exe rel").c_str()), 0);
  ASSERT_EQ(std::system(("cd '" + src + "' && tar czf ../b.tar.gz cli-proxy-api.exe").c_str()), 0);
  testutil::writeAll(d + "/target", "old");
  ASSERT_TRUE(extractCPA(d + "/a.tar.gz", d + "/target").ok());
  EXPECT_EQ(readAll(d + "/target"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(modeOf(d + "/target"), 0755u);
  auto st = extractCPA(d + "/b.tar.gz", d + "/target2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, "không thấy cli-proxy-api trong tar.gz");
  EXPECT_FALSE(fsx::CoFile(d + "/target2"));
  testutil::fs::remove_all(d);
}

}  // namespace
}  // namespace juv::cpa

namespace juv::cpa {
namespace {

TEST(CpaUpgrade, OnlyAnOlderThreePartVersionIsUpgraded) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"8.0.55", "8.0.56", -1}, {"v8.0.55", "8.0.56", -1}, {" 8.0.55 ", "8.0.56", -1},
      {"8.0.56", "8.0.56", 0},  {"v8.1.0", "8.0.56", 1},   {"v9.0.0", "8.0.56", 1},
      {"", "8.0.56", 0},        {"8.0", "8.0.56", 0},      {"8.0.x", "8.0.56", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(soSanhBan(c.a, c.b), c.want) << c.a;
}

class CpaUpgradeRetry : public testutil::TempHome {};

// A rolled-back upgrade waits a day: the check stops before it asks for the
// release (which would fail here: no digest is pinned).
TEST_F(CpaUpgradeRetry, ARolledBackUpgradeWaitsADay) {
  Manager& mg = manager(testutil::freePort());
  testutil::writeAll(cpaBinTarget(), "x");
  auto now = std::chrono::system_clock::now();
  mg.bayGio = [&] { return now; };
  auto stamp = [&](std::chrono::hours ago) {
    std::time_t t = std::chrono::system_clock::to_time_t(now - ago);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    testutil::writeAll(stateDir() + "/nang-cpa-lui", buf);
  };
  stamp(std::chrono::hours(23));
  EXPECT_TRUE(mg.nangBinary(cpaBinTarget(), "8.0.55").ok());
  testutil::writeAll(stateDir() + "/nang-cpa-lui", "không phải giờ");
  EXPECT_TRUE(mg.nangBinary(cpaBinTarget(), "8.0.55").ok());
  stamp(std::chrono::hours(25));
  auto st = mg.nangBinary(cpaBinTarget(), "8.0.55");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg.rfind("tải CPA 8.0.56 lỗi (giữ bản 8.0.55): chưa có mã SHA-256 ghim", 0), 0u)
      << st.error().msg;
  EXPECT_FALSE(fsx::CoFile(cpaDir() + "/cpa-download.tmp"));
  EXPECT_TRUE(mg.nangBinary(cpaBinTarget(), "8.0.56").ok()) << "the pinned release is not upgraded";
}

}  // namespace
}  // namespace juv::cpa
