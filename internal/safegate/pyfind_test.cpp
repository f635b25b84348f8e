#include "internal/safegate/pyfind.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace juv::safegate {
namespace {

namespace fs = std::filesystem;

void taoPython(const std::string& p) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
  chmod(p.c_str(), 0755);
}

// Restores one environment variable at the end of a test.
class EnvGiu {
 public:
  explicit EnvGiu(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGiu() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class PythonDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/safegate-pyXXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base_ = t;
    h_ = base_ + "/home";
    w_ = base_ + "/work";
    taoPython(h_ + "/.pyenv/shims/python3");  // a pyenv shim under HOME
    taoPython(w_ + "/bin/python3");           // planted by the agent
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string base_, h_, w_;
};

TEST_F(PythonDiscovery, PassesOverHomeAndWorkingFolder) {
  const std::string shims = h_ + "/.pyenv/shims";
  struct C {
    std::vector<std::string> sys;
    std::string path, want, warn, err;
  };
  const std::string none =
      "không tìm thấy python3/python an toàn trên máy (ngoài cwd) — cài python3 hệ thống rồi thử lại";
  const std::vector<C> cases = {
      {dirsHeThong("linux"), shims + ":" + w_ + "/bin", "/usr/bin/python3.11", "", ""},
      {{}, shims + ":" + w_ + "/bin:/usr/bin", "/usr/bin/python3.11", "", ""},
      {{}, shims + ":" + w_ + "/bin", shims + "/python3", kCanhBaoHome, ""},
      {{}, w_ + "/bin", "", "", none},
      {{}, "bin::usr/bin", "", "", none},  // relative elements are skipped
      {{""}, "", "", "", none},
  };
  for (const auto& c : cases) {
    auto r = timPythonOS("linux", w_, h_, c.sys, c.path);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().msg;
    EXPECT_EQ(r->path, c.want) << c.path;
    EXPECT_EQ(r->canhBao, c.warn) << c.path;
  }
}

TEST_F(PythonDiscovery, LinksCountWhereTheyLead) {
  // A "system" folder whose python3 is a link into the working folder, and
  // one whose python3 is a link into HOME.
  const std::string sysW = base_ + "/sysw", sysH = base_ + "/sysh";
  fs::create_directories(sysW);
  fs::create_directories(sysH);
  ASSERT_EQ(symlink((w_ + "/bin/python3").c_str(), (sysW + "/python3").c_str()), 0);
  ASSERT_EQ(symlink((h_ + "/.pyenv/shims/python3").c_str(), (sysH + "/python3").c_str()), 0);
  auto r = timPythonOS("linux", w_, h_, {sysW, sysH}, "/usr/bin");
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->path, "/usr/bin/python3.11");
  auto onlyHome = timPythonOS("linux", w_, h_, {sysW, sysH}, "");
  ASSERT_TRUE(onlyHome.ok());
  EXPECT_EQ(onlyHome->path, h_ + "/.pyenv/shims/python3");  // the real path, not the link
  EXPECT_EQ(onlyHome->canhBao, kCanhBaoHome);
  // The working folder reached through a link is still the working folder.
  const std::string via = base_ + "/via";
  ASSERT_EQ(symlink(w_.c_str(), via.c_str()), 0);
  EXPECT_FALSE(timPythonOS("linux", via, h_, {}, w_ + "/bin").ok());
  // A file without an execute bit is no interpreter.
  const std::string noexec = base_ + "/noexec";
  fs::create_directories(noexec);
  std::ofstream(noexec + "/python3") << "x";
  chmod((noexec + "/python3").c_str(), 0644);
  EXPECT_FALSE(timPythonOS("linux", w_, h_, {noexec}, "").ok());
}

TEST_F(PythonDiscovery, PythonFoldersNewestFirst) {
  for (std::string n : {"Python311", "Python313", "Python39", "Python27", "notpython"}) {
    fs::create_directories(base_ + "/pf/" + n);
  }
  std::ofstream(base_ + "/pf/Python314") << "a file, not a folder";
  auto dirs = dirsPythonTrongGoc({base_ + "/pf", base_ + "/pf/", "", base_ + "/missing"});
  EXPECT_EQ(dirs, (std::vector<std::string>{base_ + "/pf/Python313", base_ + "/pf/Python311", base_ + "/pf/Python39"}));

  struct V {
    std::string dir;
    int want;
  };
  for (const auto& v : std::vector<V>{{"Python312", 12},
                                      {"python3.11", 11},
                                      {"Python3", 0},
                                      {"python3.x", 0},
                                      {"Python27", -1},
                                      {"C:\\Program Files\\Python313\\", 13},
                                      {"/opt/python3.99999999999", 0},
                                      {"py3", -1}}) {
    EXPECT_EQ(pyDirVersion(v.dir), v.want) << v.dir;
  }
  EXPECT_EQ(sortPyDirsDesc({"a/Python3", "b/Python39", "c/Python311", "d/Python3"}),
            (std::vector<std::string>{"c/Python311", "b/Python39", "a/Python3", "d/Python3"}));
}

TEST(ScriptEnvironment, FixedEntriesInOrder) {
  EnvGiu lang("LANG"), home("HOME"), sr("SystemRoot");
  setenv("LANG", "vi_VN.UTF-8", 1);
  EXPECT_EQ(envScript("linux", "/h", "/t"), (std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/h",
                                                                      "LANG=vi_VN.UTF-8", "TMPDIR=/t"}));
  for (std::string bad : std::vector<std::string>{"vi VN.UTF-8", std::string(33, 'a'), "", "x;y"}) {
    setenv("LANG", bad.c_str(), 1);
    EXPECT_EQ(langScript(), "C.UTF-8") << bad;
  }
  setenv("LANG", std::string(32, 'a').c_str(), 1);
  EXPECT_EQ(langScript(), std::string(32, 'a'));

  setenv("HOME", "relative/home", 1);
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(homeScript(), pw->pw_dir);
  setenv("HOME", "/abs/home", 1);
  EXPECT_EQ(homeScript(), "/abs/home");

  setenv("SystemRoot", " D:\\Win\\ ", 1);
  setenv("LANG", "C.UTF-8", 1);
  EXPECT_EQ(
      envScript("windows", "C:\\u", "C:\\t"),
      (std::vector<std::string>{"PATH=D:\\Win\\System32;D:\\Win", "HOME=C:\\u", "USERPROFILE=C:\\u", "LANG=C.UTF-8",
                                "TMPDIR=C:\\t", "TEMP=C:\\t", "TMP=C:\\t", "SYSTEMROOT=D:\\Win\\"}));
  EXPECT_EQ(pathScript("darwin"), "/usr/bin:/bin:/usr/local/bin:/opt/homebrew/bin");
}

TEST(WindowsPathRules, PureFunctions) {
  EXPECT_TRUE(isAbsPath("windows", "C:\\x"));
  EXPECT_TRUE(isAbsPath("windows", "c:/x"));
  EXPECT_TRUE(isAbsPath("windows", "\\\\srv\\share"));
  EXPECT_FALSE(isAbsPath("windows", "bin"));
  EXPECT_FALSE(isAbsPath("windows", "C:"));
  EXPECT_FALSE(isAbsPath("linux", "C:\\x"));
  EXPECT_EQ(tachPathOS("windows", "a;;b"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(tachPathOS("linux", "/a::/b"), (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_TRUE(tachPathOS("linux", "").empty());
  EXPECT_TRUE(laWindowsApps("C:\\Users\\u\\AppData\\Local\\Microsoft\\WindowsApps\\python.exe"));
  EXPECT_TRUE(laWindowsApps("c:/users/u/appdata/local/microsoft/windowsapps"));
  EXPECT_FALSE(laWindowsApps("C:\\Python312\\python.exe"));
  EXPECT_TRUE(trongThuMucOS("windows", "C:\\Users\\U", "c:/users/u/x/../y"));
  EXPECT_FALSE(trongThuMucOS("windows", "C:\\Users\\U", "C:\\Users\\Uother"));
  EXPECT_FALSE(trongThuMucOS("windows", "", "C:\\x"));
  EXPECT_TRUE(trongThuMuc("/a/b", "/a/b"));
  EXPECT_TRUE(trongThuMuc("/a/b", "/a/b/c"));
  EXPECT_FALSE(trongThuMuc("/a/b", "/a/bc"));
  EXPECT_FALSE(trongThuMuc("/a/b", "/a"));
  EXPECT_EQ(normWinPath("C:\\A\\.\\b\\..\\C"), "c:/a/c");
}

}  // namespace
}  // namespace juv::safegate
