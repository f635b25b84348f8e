#include "internal/config/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "platform/platform.h"

namespace juv::config {
namespace {

namespace fs = std::filesystem;

const std::regex kUUID4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

// Every test gets its own HOME and XDG_CONFIG_HOME under a fresh folder.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("HOME", (root_ + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ + "/xdg").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string DeviceFile() const { return root_ + "/xdg/juv/device_id"; }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static unsigned Mode(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }

  std::string root_;
};

TEST_F(ConfigTest, DirCreatesMissingParentsPrivately) {
  setenv("XDG_CONFIG_HOME", (root_ + "/a/b").c_str(), 1);
  auto dir = Dir();
  ASSERT_TRUE(dir.ok()) << dir.error().message();
  EXPECT_EQ(dir.value(), root_ + "/a/b/juv");
  EXPECT_EQ(Mode(root_ + "/a"), 0700u);
  EXPECT_EQ(Mode(root_ + "/a/b"), 0700u);
  EXPECT_EQ(Mode(root_ + "/a/b/juv"), 0700u);
}

TEST_F(ConfigTest, DirKeepsModeOfExistingFolderAndRecreatesRemovedOne) {
  fs::create_directories(root_ + "/xdg/juv");
  chmod((root_ + "/xdg/juv").c_str(), 0755);
  ASSERT_TRUE(Dir().ok());
  EXPECT_EQ(Mode(root_ + "/xdg/juv"), 0755u);
  fs::remove_all(root_ + "/xdg");
  ASSERT_TRUE(Dir().ok());
  EXPECT_TRUE(fs::is_directory(root_ + "/xdg/juv"));
}

TEST_F(ConfigTest, DirFallsBackToHomeAndReportsMissingFolders) {
  setenv("XDG_CONFIG_HOME", "", 1);
  auto dir = Dir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(dir.value(), root_ + "/home/.config/juv");

  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  ASSERT_FALSE(Dir().ok());
  EXPECT_EQ(DeviceID(), "");
  EXPECT_FALSE(fs::exists("relative"));

  // A file where the folder should be.
  setenv("XDG_CONFIG_HOME", (root_ + "/file").c_str(), 1);
  std::ofstream(root_ + "/file") << "x";
  EXPECT_FALSE(Dir().ok());
  EXPECT_EQ(DeviceID(), "");
}

TEST_F(ConfigTest, DeviceIDIsTrimmedAndFileNotRewritten) {
  ASSERT_TRUE(Dir().ok());
  std::ofstream(DeviceFile()) << "  abc  \n";
  chmod(DeviceFile().c_str(), 0644);
  EXPECT_EQ(DeviceID(), "abc");
  EXPECT_EQ(Read(DeviceFile()), "  abc  \n");
  EXPECT_EQ(Mode(DeviceFile()), 0644u);
}

TEST_F(ConfigTest, DeviceIDReplacesBlankFileAndPersists) {
  ASSERT_TRUE(Dir().ok());
  std::ofstream(DeviceFile()) << " \t\n ";
  std::string id = DeviceID();
  EXPECT_TRUE(std::regex_match(id, kUUID4)) << id;
  EXPECT_EQ(Read(DeviceFile()), id);
  EXPECT_EQ(Mode(DeviceFile()), 0600u);
  EXPECT_EQ(DeviceID(), id);

  // On a machine with an id, deleting the file gives the same id back.
  std::string derived = StableMachineID(platform::RawMachineID());
  if (!derived.empty()) {
    EXPECT_EQ(id, derived);
    fs::remove(DeviceFile());
    EXPECT_EQ(DeviceID(), id);
  }
}

TEST_F(ConfigTest, DeviceIDIsStillReturnedWhenItCannotBeSaved) {
  ASSERT_TRUE(Dir().ok());
  // A non-empty folder in the way makes the write fail.
  fs::create_directories(DeviceFile() + "/x");
  std::string id = DeviceID();
  EXPECT_TRUE(std::regex_match(id, kUUID4)) << id;
}

TEST(StableMachineID, HashesPrefixedTrimmedGuid) {
  // Reference values computed separately: sha256("juv-device-v1:" + guid), bits set.
  EXPECT_EQ(StableMachineID("3d1219c7c4c5404aaa1f6d2a48adfda4"), "256e7d86-545d-4172-b52a-d6195b563ce7");
  EXPECT_EQ(StableMachineID("  abc-GUID-1234 \r\n"), "c41b8eb8-939d-4e53-b51d-4b2a8d635053");
  EXPECT_EQ(StableMachineID(" \n"), "");
  EXPECT_EQ(StableMachineID(""), "");
}

TEST(StableMachineID, AlwaysHasVersionAndVariantDigits) {
  for (int i = 0; i < 300; ++i) {
    std::string id = StableMachineID("guid-" + std::to_string(i));
    ASSERT_TRUE(std::regex_match(id, kUUID4)) << id;
  }
}

TEST(NewUUID, IsRandomVersion4) {
  std::string a = NewUUID(), b = NewUUID();
  EXPECT_TRUE(std::regex_match(a, kUUID4)) << a;
  EXPECT_TRUE(std::regex_match(b, kUUID4)) << b;
  EXPECT_NE(a, b);
}

TEST_F(ConfigTest, PluginStateDirUsesHomeAndIsNeverCreated) {
  EXPECT_EQ(PluginStateDir(), root_ + "/home/.config/juv");
  EXPECT_FALSE(fs::exists(root_ + "/home"));
  EXPECT_EQ(PluginStateFile({"a", "b.json"}), root_ + "/home/.config/juv/a/b.json");
  EXPECT_EQ(PluginStateFile({}), root_ + "/home/.config/juv");
}

}  // namespace
}  // namespace juv::config
