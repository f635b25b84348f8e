#include "internal/agentspawn/giay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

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
    dir_ = fs::temp_directory_path() /
           ("giay-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = dir_ / "giay.json";
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_, file_;
  // The sessions running in this host.
  std::set<std::string> running_;
  SoGiay g_{[this](const std::string& key) { return running_.count(key) > 0; }};
};

TEST_F(Giay, IssueReplaceAndRevoke) {
  EXPECT_EQ(g_.CapGiay(""), "");
  std::string a = g_.CapGiay("7");
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(g_.ConvTheoGiay(a), "7");
  EXPECT_TRUE(g_.CoGiay(7));
  EXPECT_FALSE(g_.CoGiay(0));
  EXPECT_FALSE(g_.CoGiay(-7));
  std::string b = g_.CapGiay("7");
  EXPECT_EQ(g_.ConvTheoGiay(a), "") << "the first pass stops resolving";
  EXPECT_EQ(g_.ConvTheoGiay(b), "7");
  g_.ThuGiayNeuLa("7", a);  // an old pass: the newer one stays
  EXPECT_EQ(g_.ConvTheoGiay(b), "7");
  g_.ThuGiayNeuLa("7", b);
  EXPECT_EQ(g_.ConvTheoGiay(b), "");
  EXPECT_EQ(g_.ConvTheoGiay(""), "");

  std::string h = g_.CapGiay("hen-gio:9");
  g_.DatConvHenGio("hen-gio:9", 42);
  EXPECT_EQ(g_.ConvCuaHenGio("hen-gio:9"), 42);
  EXPECT_EQ(g_.ConvCuaHenGio("hen-gio:1"), 0);
  g_.ThuGiay("hen-gio:9");
  EXPECT_EQ(g_.ConvTheoGiay(h), "");
  EXPECT_EQ(g_.ConvCuaHenGio("hen-gio:9"), 0);
}

TEST_F(Giay, PassesSurviveARestartThroughThePrivateFile) {
  g_.NapGiay(file_.string());
  std::string p5 = g_.CapGiay("5");
  std::string p6 = g_.CapGiay("6");
  std::string ph = g_.CapGiay("hen-gio:1");
  struct stat st {};
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto j = nlohmann::json::parse(Read(file_));
  EXPECT_EQ(j.size(), 2u) << "scheduler keys are never written";
  EXPECT_EQ(j[p5], "5");
  EXPECT_EQ(Read(file_).find('\n'), std::string::npos);
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_EQ(e.path().filename(), "giay.json");

  // The host restarts: a new book reads the file back. A pass of the last
  // run stands for its conversation only while that session runs again;
  // the program that held it ended with the old host.
  std::set<std::string> running;
  SoGiay again([&](const std::string& key) { return running.count(key) > 0; });
  again.NapGiay(file_.string());
  EXPECT_EQ(again.ConvTheoGiay(p5), "") << "a dead agent's pass";
  EXPECT_EQ(again.ConvTheoGiay(p6), "");
  EXPECT_EQ(again.ConvTheoGiay(ph), "");
  EXPECT_TRUE(again.CoGiay(5)) << "held until it is dropped";
  running.insert("6");
  EXPECT_EQ(again.ConvTheoGiay(p6), "6");
  EXPECT_EQ(again.ConvTheoGiay(p5), "");
  running.clear();
  EXPECT_EQ(again.ConvTheoGiay(p6), "") << "the session ended again";
  const std::string fresh = again.CapGiay("5");
  EXPECT_EQ(again.ConvTheoGiay(fresh), "5") << "a pass of this run needs no session check";
  EXPECT_EQ(again.ConvTheoGiay(p5), "");
  running.insert("6");

  // 120 s after start the server keeps only running conversations' passes.
  int calls = 0;
  EXPECT_EQ(again.DonGiayMoCoi([&](const std::string& k) {
    ++calls;
    return k == "6";
  }),
            1);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(again.ConvTheoGiay(fresh), "");
  EXPECT_EQ(again.ConvTheoGiay(p6), "6");
  EXPECT_EQ(nlohmann::json::parse(Read(file_)).size(), 1u);
  auto before = fs::last_write_time(file_);
  EXPECT_EQ(again.DonGiayMoCoi([](const std::string&) { return true; }), 0);
  EXPECT_EQ(fs::last_write_time(file_), before) << "nothing removed, nothing written";
}

TEST_F(Giay, LoadingSkipsBadMembersAndKeepsPassesOfThisRun) {
  std::string mine = g_.CapGiay("3");
  std::ofstream(file_) << nlohmann::json{
      {"", "1"},
      {"p-empty-key", ""},
      {"p-hen", "hen-gio:2"},
      {"p-three", "3"},
      {"p-four", "4"}}.dump();
  running_ = {"3", "4"};
  g_.NapGiay(file_.string());
  EXPECT_EQ(g_.ConvTheoGiay("p-four"), "4");
  EXPECT_EQ(g_.ConvTheoGiay("p-three"), "") << "the key already had a pass in this run";
  EXPECT_EQ(g_.ConvTheoGiay(mine), "3");
  auto j = nlohmann::json::parse(Read(file_));
  EXPECT_EQ(j.size(), 2u);
  EXPECT_FALSE(j.contains("p-hen"));
  EXPECT_FALSE(j.contains("p-empty-key"));
}

TEST_F(Giay, ABrokenFileIsKeptAsideNotOverwritten) {
  std::ofstream(file_) << "{hỏng";
  g_.NapGiay(file_.string());
  EXPECT_EQ(Read(fs::path(file_.string() + ".hong")), "{hỏng");
  std::string p = g_.CapGiay("8");
  EXPECT_EQ(nlohmann::json::parse(Read(file_))[p], "8");
}

TEST_F(Giay, WithoutAFileEverythingWorksInMemory) {
  g_.NapGiay("");
  std::string p = g_.CapGiay("1");
  EXPECT_EQ(g_.ConvTheoGiay(p), "1");
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace juv::agentspawn
