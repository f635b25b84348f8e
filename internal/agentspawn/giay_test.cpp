#include "internal/agentspawn/giay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

namespace juv::agentspawn {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Giay : public ::testing::Test {
 protected:
  void SetUp() override {
    XoaHetGiayChoTest();
    dir_ = fs::temp_directory_path() /
           ("giay-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = dir_ / "giay.json";
  }
  void TearDown() override {
    XoaHetGiayChoTest();
    fs::remove_all(dir_);
  }
  fs::path dir_, file_;
};

TEST_F(Giay, IssueReplaceAndRevoke) {
  EXPECT_EQ(CapGiay(""), "");
  std::string a = CapGiay("7");
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ConvTheoGiay(a), "7");
  EXPECT_TRUE(CoGiay(7));
  EXPECT_FALSE(CoGiay(0));
  EXPECT_FALSE(CoGiay(-7));
  std::string b = CapGiay("7");
  EXPECT_EQ(ConvTheoGiay(a), "") << "the first pass stops resolving";
  EXPECT_EQ(ConvTheoGiay(b), "7");
  ThuGiayNeuLa("7", a);  // an old pass: the newer one stays
  EXPECT_EQ(ConvTheoGiay(b), "7");
  ThuGiayNeuLa("7", b);
  EXPECT_EQ(ConvTheoGiay(b), "");
  EXPECT_EQ(ConvTheoGiay(""), "");

  std::string h = CapGiay("hen-gio:9");
  DatConvHenGio("hen-gio:9", 42);
  EXPECT_EQ(ConvCuaHenGio("hen-gio:9"), 42);
  EXPECT_EQ(ConvCuaHenGio("hen-gio:1"), 0);
  ThuGiay("hen-gio:9");
  EXPECT_EQ(ConvTheoGiay(h), "");
  EXPECT_EQ(ConvCuaHenGio("hen-gio:9"), 0);
}

TEST_F(Giay, PassesSurviveARestartThroughThePrivateFile) {
  NapGiay(file_.string());
  std::string p5 = CapGiay("5");
  std::string p6 = CapGiay("6");
  std::string ph = CapGiay("hen-gio:1");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nlohmann::json::parse(Read(file_));
  EXPECT_EQ(j.size(), 2u) << "scheduler keys are never written";
  EXPECT_EQ(j[p5], "5");
  EXPECT_EQ(Read(file_).find('\n'), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "giay.json");

  XoaHetGiayChoTest();  // the host restarts
  EXPECT_EQ(ConvTheoGiay(p5), "");
  NapGiay(file_.string());
  EXPECT_EQ(ConvTheoGiay(p5), "5");
  EXPECT_EQ(ConvTheoGiay(p6), "6");
  EXPECT_EQ(ConvTheoGiay(ph), "");

  // 120 s after start the server keeps only running conversations' passes.
  int calls = 0;
  EXPECT_EQ(DonGiayMoCoi([&](const std::string& k) {
              ++calls;
              return k == "6";
            }),
            1);
  EXPECT_EQ(ConvTheoGiay(p5), "");
  EXPECT_EQ(ConvTheoGiay(p6), "6");
  EXPECT_EQ(nlohmann::json::parse(Read(file_)).size(), 1u);
  auto before = fs::last_write_time(file_);
  EXPECT_EQ(DonGiayMoCoi([](const std::string&) { return true; }), 0);
  EXPECT_EQ(fs::last_write_time(file_), before) << "nothing removed, nothing written";
}

TEST_F(Giay, LoadingSkipsBadMembersAndKeepsPassesOfThisRun) {
  std::string mine = CapGiay("3");
  std::ofstream(file_) << nlohmann::json{
      {"", "1"},
      {"p-empty-key", ""},
      {"p-hen", "hen-gio:2"},
      {"p-three", "3"},
      {"p-four", "4"}}.dump();
  NapGiay(file_.string());
  EXPECT_EQ(ConvTheoGiay("p-four"), "4");
  EXPECT_EQ(ConvTheoGiay("p-three"), "") << "the key already had a pass in this run";
  EXPECT_EQ(ConvTheoGiay(mine), "3");
  auto j = nlohmann::json::parse(Read(file_));
  EXPECT_EQ(j.size(), 2u);
  EXPECT_FALSE(j.contains("p-hen"));
  EXPECT_FALSE(j.contains("p-empty-key"));
}

TEST_F(Giay, ABrokenFileIsKeptAsideNotOverwritten) {
  std::ofstream(file_) << "{hỏng";
  NapGiay(file_.string());
  EXPECT_EQ(Read(fs::path(file_.string() + ".hong")), "{hỏng");
  std::string p = CapGiay("8");
  EXPECT_EQ(nlohmann::json::parse(Read(file_))[p], "8");
}

TEST_F(Giay, WithoutAFileEverythingWorksInMemory) {
  NapGiay("");
  std::string p = CapGiay("1");
  EXPECT_EQ(ConvTheoGiay(p), "1");
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace juv::agentspawn
