#include "internal/gomlog/gomlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace juv::gomlog {
namespace {

namespace fs = std::filesystem;

class GomlogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/gomlog_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/logs/rodivaz-co.log";
    DatDuong(path_);
    DatBat([this] { return on_; });
  }
  void TearDown() override {
    DatBat(nullptr);
    DatDuong("");
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::string dir_, path_;
  bool on_ = true;
};

TEST_F(GomlogTest, LinesCarryTheLocalTimeAndTheSizeChangeFormat) {
  Co("42", "ep-ve-lai", 120, 40, 100, 30, "x");
  Dong("nguon=xv-chet lan=1");
  std::string s = Read(path_);
  ASSERT_EQ(s.size(), 19 + 1 + std::string("conv=42 nguon=ep-ve-lai 120x40→100x30 x").size() + 1 + 19 + 1 +
                          std::string("nguon=xv-chet lan=1").size() + 1);
  EXPECT_EQ(s[4], '-');
  EXPECT_EQ(s[10], 'T');
  EXPECT_EQ(s.substr(20, s.find('\n') - 20), "conv=42 nguon=ep-ve-lai 120x40→100x30 x");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(GomlogTest, SwitchedOffCreatesAndWritesNothing) {
  on_ = false;
  Dong("x");
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
  DatBat(nullptr);
  Dong("x");
  EXPECT_FALSE(fs::exists(dir_ + "/logs"));
}

TEST_F(GomlogTest, RotatesAfterTheWriteThatReachesTwoMiB) {
  fs::create_directories(dir_ + "/logs");
  // A file left by an earlier run: counting continues from its size.
  std::ofstream(path_, std::ios::binary) << std::string(kXoay - 10, 'a');
  std::ofstream(path_ + ".1", std::ios::binary) << "old one";
  DatDuong(path_);
  Dong("push it over");
  EXPECT_EQ(fs::file_size(path_ + ".1"), static_cast<uintmax_t>(kXoay - 10 + 20 + 12 + 1));
  EXPECT_EQ(Read(path_ + ".2"), "old one");
  EXPECT_EQ(fs::file_size(path_), 0u);
  Dong("next");
  EXPECT_EQ(Read(path_).substr(20), "next\n");
}

TEST_F(GomlogTest, UnopenableFileDropsLinesAndRetriesAtTheNextLine) {
  // A plain file where the logs folder should be: nothing can be opened.
  std::ofstream(dir_ + "/logs", std::ios::binary) << "in the way";
  Dong("lost");
  fs::remove(dir_ + "/logs");
  Dong("kept");
  EXPECT_EQ(Read(path_).substr(20), "kept\n");
}

}  // namespace
}  // namespace juv::gomlog
