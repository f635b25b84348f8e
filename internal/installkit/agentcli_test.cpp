// The pinned OpenCode and pi: versions and their cache, the database and
// cache repairs, the side-file repair of pi and the install decision, with
// the fixture archives of tests/fixtures/agents served on loopback.
#include "internal/installkit/agentcli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/fakes/fake_files_fixture.h"

namespace juv::installkit {
namespace {

namespace fs = std::filesystem;

std::string docTep(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ghiTep(const std::string& p, const std::string& data, mode_t mode = 0644) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

std::string fixture(const std::string& name) { return std::string(JUV_SOURCE_DIR) + "/tests/fixtures/agents/" + name; }

std::string opencodeScript(const std::string& version, const std::string& runs) {
  return "#!/bin/sh\necho run >> '" + runs + "'\necho \"opencode " + version + "\"\n";
}

class AgentCLITest : public testfakes::FakeFilesTest {
 protected:
  void SetUp() override {
    FakeFilesTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/juv-agentcli-test-XXXXXX";
    t = mkdtemp(tmpl);
    bin = t + "/bin";
    setenv("JUV_OPENCODE_DIR", bin.c_str(), 1);
    setenv("JUV_CODE_HOST_URL", files->url().c_str(), 1);
    fs::create_directories(t + "/tmp");
    setenv("TMPDIR", (t + "/tmp").c_str(), 1);
    quenCacheVersionOpencode();
    quenLanBuTheme();
    OpencodeBusyFn = [](const std::string&) { return false; };
  }
  void TearDown() override {
    unsetenv("JUV_OPENCODE_DIR");
    unsetenv("JUV_CODE_HOST_URL");
    unsetenv("TMPDIR");
    downloadExtractPiFn = downloadExtractPi;
    OpencodeBusyFn = [](const std::string&) { return CoTienTrinhOpencode(); };
    quenCacheVersionOpencode();
    fs::remove_all(t);
  }
  void servePi(const std::string& file) {
    files->put({{"path", "/earendil-works/pi/releases/download/v1.3.0/pi-linux-x64.tar.gz"}, {"file", file}});
  }
  void serveOpencode() {
    files->put({{"path", "/anomalyco/opencode/releases/download/v1.19.3/opencode-linux-x64.tar.gz"},
                {"file", fixture("opencode-linux-x64.tar.gz")}});
  }
  size_t gets() {
    size_t n = 0;
    for (const auto& e : files->log())
      if (e["method"] == "GET" && e["path"].get<std::string>().find("/releases/download/") != std::string::npos) ++n;
    return n;
  }
  size_t leftInTmp(const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(t + "/tmp"))
      if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
    return n;
  }

  std::string t, bin;
};

TEST(AgentCLIVersion, ComparesAndMatchesReleases) {
  struct Case {
    const char *a, *b;
    int cmp;
    bool same;
  } cases[] = {
      {"opencode 1.20.0", "v1.19.3", 1, false}, {"1.19.2", "v1.19.3", -1, false},
      {"v1.19.3", "1.19.3", 0, true},           {" 1.19.3\n", "v1.19.3", 0, true},
      {"no version", "none", 0, false},         {"2.0.0-beta 9.9.9", "1.0.0", 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SoSanhVersion(c.a, c.b), c.cmp) << c.a << " vs " << c.b;
    EXPECT_EQ(SoKhopVersion(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(AgentCLIVersion, OnlyExactlyOneSwitchesInstallsOff) {
  for (const char* name : {"JUV_NO_UPDATE", "JUV_DEV_PLUGINS", "JUV_TAT_TU_CAI_CLI"}) {
    for (auto [value, allowed] : {std::pair{"1", false}, std::pair{"yes", true}, std::pair{"0", true},
                                  std::pair{" 1", true}, std::pair{"", true}}) {
      setenv(name, value, 1);
      EXPECT_EQ(quyetTuCaiAgentCLI(), allowed) << name << "=" << value;
    }
    unsetenv(name);
  }
}

TEST(AgentCLIVersion, TaskListingNamesOpencode) {
  EXPECT_TRUE(coTenOpencode("\"OpenCode.exe\",\"1234\",\"Console\"\n"));
  EXPECT_TRUE(coTenOpencode("bash\n/home/u/.config/juv/bin/opencode\n"));
  EXPECT_TRUE(coTenOpencode("C:\\Tools\\opencode-cli.exe"));
  EXPECT_FALSE(coTenOpencode("\"node.exe\",\"1\"\nsh\n/usr/bin/notopencode\n"));
  EXPECT_FALSE(coTenOpencode(""));
}

TEST_F(AgentCLITest, VersionIsProbedOnceAndCachedByFileIdentity) {
  const std::string runs = t + "/runs", p = OpencodeBinPath();
  ghiTep(p, opencodeScript("1.19.3", runs), 0755);
  auto v = OpencodeVersionOf(p);
  ASSERT_TRUE(v.ok()) << v.error().msg;
  EXPECT_EQ(*v, "1.19.3");
  auto cache = nlohmann::json::parse(docTep(bin + "/.juv-opencode-version.json"));
  EXPECT_EQ(cache["path"], p);
  EXPECT_EQ(cache["version"], "1.19.3");
  EXPECT_EQ(cache["size"].get<int64_t>(), static_cast<int64_t>(fs::file_size(p)));
  // The in-memory entry, then the file alone, answer without a run.
  EXPECT_TRUE(OpencodeReadyPinned().second);
  quenCacheVersionOpencode();
  EXPECT_TRUE(OpencodeReadyPinned().second);
  EXPECT_EQ(docTep(runs), "run\n");

  // A cache entry of another file is ignored and replaced.
  ghiTep(p, opencodeScript("1.19.2", runs), 0755);
  EXPECT_FALSE(OpencodeReadyPinned().second);
  EXPECT_EQ(nlohmann::json::parse(docTep(bin + "/.juv-opencode-version.json"))["version"], "1.19.2");

  // No x.y.z: ready, not pinned-ready, nothing cached.
  ghiTep(p, "#!/bin/sh\necho nothing\n", 0755);
  fs::remove(bin + "/.juv-opencode-version.json");
  quenCacheVersionOpencode();
  EXPECT_TRUE(OpencodeReady().second);
  EXPECT_FALSE(OpencodeReadyPinned().second);
  EXPECT_FALSE(fs::exists(bin + "/.juv-opencode-version.json"));
  // A failing probe is not ready.
  ghiTep(p, "#!/bin/sh\necho 1.19.3\nexit 3\n", 0755);
  EXPECT_FALSE(OpencodeReady().second);
}

TEST_F(AgentCLITest, DatabaseMovesAsideWithItsCompanions) {
  const std::string d = t + "/data";
  ghiTep(d + "/opencode.db", "db");
  ghiTep(d + "/opencode.db-wal", "wal");
  setenv("TZ", "UTC", 1);
  tzset();
  std::tm tm{};
  tm.tm_year = 126;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  const std::time_t at = timegm(&tm);
  auto [held, e0] = CatDBOpencode(
      d, [] { return true; }, at);
  EXPECT_TRUE(held.empty());
  EXPECT_TRUE(e0.error().is(KindDBDangGiu));
  auto [bak, st] = CatDBOpencode(d, nullptr, at);
  EXPECT_TRUE(st.ok()) << st.error().msg;
  EXPECT_EQ(bak, d + "/opencode.db.bak-20260102-030405");
  EXPECT_EQ(docTep(bak), "db");
  EXPECT_EQ(docTep(d + "/opencode.db-wal.bak-20260102-030405"), "wal");
  EXPECT_FALSE(fs::exists(d + "/opencode.db-shm.bak-20260102-030405"));
  auto [none, e1] = CatDBOpencode(d, nullptr, at);
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(e1.ok());
  unsetenv("TZ");
  tzset();
}

TEST_F(AgentCLITest, CacheFolderFallsBackToAPrivateOne) {
  const std::string home = t + "/home";
  fs::create_directories(home);
  auto [none, ok] = TaoCacheOpencode(home);
  EXPECT_EQ(none, "");
  EXPECT_TRUE(ok.ok());
  EXPECT_TRUE(fs::is_directory(home + "/.cache/opencode/bin"));

  const std::string home2 = t + "/home2";
  ghiTep(home2 + "/.cache", "a file");
  setenv("XDG_CACHE_HOME", (t + "/xc").c_str(), 1);
  auto [env, note] = TaoCacheOpencode(home2);
  unsetenv("XDG_CACHE_HOME");
  EXPECT_EQ(env, "XDG_CACHE_HOME=" + t + "/xc/juv/opencode-cache");
  EXPECT_FALSE(note.ok());
  EXPECT_TRUE(fs::is_directory(t + "/xc/juv/opencode-cache/opencode/bin"));
}

TEST_F(AgentCLITest, PiInstallsWithSideFilesAndRepairsThemOnly) {
  servePi(fixture("pi-linux-x64.tar.gz"));
  auto p = caiPi(nullptr, true);
  ASSERT_TRUE(p.ok()) << p.error().msg;
  EXPECT_EQ(*p, bin + "/pi");
  EXPECT_GT(fs::file_size(*p), 1000000u);
  for (const char* f :
       {"photon_rs_bg.wasm", "theme/dark.json", "theme/light.json", "export-html/vendor/a.js", "photon_rs.js"})
    EXPECT_TRUE(fs::exists(bin + "/" + f)) << f;
  EXPECT_EQ(fs::file_size(bin + "/LICENSE-pi.txt"), 1069u);
  EXPECT_EQ(gets(), 1u);
  const std::string piBytes = docTep(*p);

  // Without force a working pi downloads nothing and gets its licence back.
  ghiTep(bin + "/LICENSE-pi.txt", "changed");
  ASSERT_TRUE(caiPi(nullptr, false).ok());
  EXPECT_EQ(gets(), 1u);
  EXPECT_EQ(docTep(bin + "/LICENSE-pi.txt"), std::string(licensePiMIT));

  // A missing light theme comes back from the release; pi is not touched.
  fs::remove(bin + "/theme/light.json");
  ASSERT_TRUE(EnsurePiPhoton(*p).ok());
  EXPECT_TRUE(fs::exists(bin + "/theme/light.json"));
  EXPECT_EQ(docTep(*p), piBytes);
  EXPECT_EQ(gets(), 2u);

  // A failed theme repair is not tried again within 30 minutes.
  fs::remove(bin + "/theme/light.json");
  int tries = 0;
  downloadExtractPiFn = [&](const Progress&) -> Result<std::string> {
    ++tries;
    return Err("mạng hỏng");
  };
  EXPECT_TRUE(EnsurePiPhoton(*p).ok());
  EXPECT_TRUE(EnsurePiPhoton(*p).ok());
  EXPECT_EQ(tries, 1);
  // A missing module is repaired at once, and its failure is reported.
  fs::remove(bin + "/photon_rs_bg.wasm");
  EXPECT_FALSE(EnsurePiPhoton(*p).ok());
  EXPECT_EQ(tries, 2);
}

TEST_F(AgentCLITest, TamperedPiArchiveLeavesEverythingAsItWas) {
  servePi(fixture("pi-linux-x64.tar.gz"));
  ASSERT_TRUE(caiPi(nullptr, true).ok());
  const std::string before = docTep(bin + "/pi");
  const std::string bad = t + "/bad.tar.gz";
  ghiTep(bad, docTep(fixture("pi-linux-x64.tar.gz")) + "x");
  servePi(bad);
  auto r = caiPi(nullptr, true);
  ASSERT_FALSE(r.ok());
  const std::string got = files->put({{"path", "/x"}, {"file", bad}})["sha256"];
  EXPECT_EQ(r.error().msg,
            "SHA pi-linux-x64.tar.gz không khớp (got " + got + " want " + ghimSHA("pi-linux-x64.tar.gz") + ")");
  EXPECT_EQ(docTep(bin + "/pi"), before);
  EXPECT_EQ(leftInTmp("pi-dl-") + leftInTmp("pi-extract-"), 0u);
}

TEST_F(AgentCLITest, PiBinaryIsTheLargeOneDeepInTheTree) {
  const std::string d = t + "/unpacked";
  ghiTep(d + "/pi", std::string(2048, 'x'));
  ghiTep(d + "/b/pi", std::string(1000001, 'y'));
  ghiTep(d + "/a/pi", std::string(1000000, 'z'));
  EXPECT_EQ(findPiBinary(d), d + "/b/pi");
  EXPECT_EQ(findPiBinary(t + "/none"), "");
}

TEST_F(AgentCLITest, DecisionRespectsDeletionNewerAndBusyPrograms) {
  serveOpencode();
  const std::string runs = t + "/runs";
  // Fresh: installed at the pin, marker written.
  auto p = DamBaoOpencode(nullptr);
  ASSERT_TRUE(p.ok()) << p.error().msg;
  EXPECT_EQ(*p, OpencodeBinPath());
  auto m = docMarker("opencode");
  EXPECT_EQ(m.version, "v1.19.3");
  EXPECT_EQ(m.sha256, ghimSHA("opencode-linux-x64.tar.gz"));
  EXPECT_EQ(gets(), 1u);
  // At the pin with its marker: nothing more.
  ASSERT_TRUE(DamBaoOpencode(nullptr).ok());
  EXPECT_EQ(gets(), 1u);

  // Newer is kept, marker or not.
  ghiTep(OpencodeBinPath(), opencodeScript("1.20.0", runs), 0755);
  fs::remove(markerPath("opencode"));
  EXPECT_EQ(DamBaoOpencode(nullptr).value_or(""), OpencodeBinPath());
  EXPECT_EQ(gets(), 1u);
  EXPECT_NE(docTep(OpencodeBinPath()).find("1.20.0"), std::string::npos);

  // Older while an OpenCode runs: the old program stays, its path comes back.
  ghiTep(OpencodeBinPath(), opencodeScript("1.18.0", runs), 0755);
  OpencodeBusyFn = [](const std::string&) { return true; };
  EXPECT_EQ(DamBaoOpencode(nullptr).value_or("err"), OpencodeBinPath());
  EXPECT_NE(docTep(OpencodeBinPath()).find("1.18.0"), std::string::npos);
  // and once it is free, replaced by the pin.
  OpencodeBusyFn = [](const std::string&) { return false; };
  ASSERT_TRUE(DamBaoOpencode(nullptr).ok());
  EXPECT_NE(docTep(OpencodeBinPath()).find("Stand-in OpenCode"), std::string::npos);
  EXPECT_EQ(OpencodeVersionOf(OpencodeBinPath()).value_or(""), "1.19.3");

  // Deleted with its marker left: not downloaded again.
  const size_t before = gets();
  fs::remove(OpencodeBinPath());
  EXPECT_EQ(DamBaoOpencode(nullptr).value_or("err"), "");
  EXPECT_EQ(gets(), before);
  // A marker without a version is no marker.
  ghiTep(markerPath("opencode"), R"({"version":"","sha256":"x"})");
  EXPECT_EQ(DamBaoOpencode(nullptr).value_or(""), OpencodeBinPath());
  EXPECT_EQ(gets(), before + 1);
}

TEST_F(AgentCLITest, AgentsGetTheSystemBashWithoutARequest) {
  auto bash = EnsureGitBash(nullptr);
  ASSERT_TRUE(bash.ok());
  EXPECT_EQ(::access(bash->c_str(), X_OK), 0);
  EXPECT_NE(bash->find("bash"), std::string::npos);
  files->clearLog();
  (void)EnsureGitBash(nullptr);
  EXPECT_EQ(gets(), 0u);
}

}  // namespace
}  // namespace juv::installkit
