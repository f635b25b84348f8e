#include "internal/vetkhoidong/vetkhoidong.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "internal/execx/execx.h"

namespace juv::vetkhoidong {
namespace {

namespace fs = std::filesystem;

TEST(CheMot, MasksSecretsTokensAndLength) {
  const std::string long100 = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "ab cd";  // runs of 2, never 24
    return s;
  }();
  struct Case {
    std::string in, want;
  } cases[] = {
      {"hello", "hello"},
      {"Authorization: BEARER abc", "***"},
      {"x bearer y", "***"},
      {"my password", "***"},
      {"api_key=1", "***"},
      {"token=1", "***"},
      {"SK-abc", "***"},
      {"top-SECRET", "***"},
      {std::string(23, 'a'), std::string(23, 'a')},
      {std::string(24, 'a'), "***"},
      {"ab_cd-ef.gh0123456789XYZ", "***"},  // 24 token characters
      {"ab_cd-ef.gh0123456789XY Z", "ab_cd-ef.gh0123456789XY Z"},
      {"dòng\nhai\tba\x7f", "dòng hai ba "},
      {long100, long100.substr(0, 79) + "…"},
      {std::string(80, ' '), std::string(80, ' ')},
      // Characters, not bytes: 81 letters "ệ" are cut to 79 of them.
      {[] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "ệ";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 79; ++i) s += "ệ";
         return s + "…";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(cheMot(c.in), c.want) << c.in;
}

TEST(CheArgs, BodyCommandsKeepTwoArguments) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"chat", "12", std::string(345, 'x')}, "chat 12 <345 byte>"},
      {{"CHAT", "12", "xin chào", "bạn"}, "CHAT 12 <14 byte>"},
      {{"inject", "7"}, "inject 7"},
      {{"inject", "7", "a"}, "inject 7 <1 byte>"},
      {{"api", "post", "api/x", "{}"}, "api post <7 byte>"},
      {{"mem", "save", "token=abc"}, "mem save ***"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheArgs(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(DungDong, FormatsAndCutsLines) {
  std::string line = DungDong(0, 11, 22, "cli", {"chat", "12", "hi there"});
  std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) pid=11 ppid=22 mode=cli args=chat 12 <8 byte>)");
  EXPECT_TRUE(std::regex_match(line, shape)) << line;

  std::vector<std::string> many(20, "abcdefghijklmnopq");  // 20 x 18 characters
  std::string cut = DungDong(0, 1, 1, "host", many);
  EXPECT_EQ(std::count(cut.begin(), cut.end(), '\n'), 0);
  ASSERT_GE(cut.size(), 3u);
  EXPECT_EQ(cut.substr(cut.size() - 3), "…");
  EXPECT_EQ(cut.size(), 299u + 3u);  // ASCII line: 299 bytes and the 3-byte ellipsis

  std::string ex = DungDongExec(0, 5, "adb", "/tmp", {"devices"}, "exec: \"adb\": not found");
  EXPECT_NE(ex.find(" pid=5 exec-loi ten=adb dir=/tmp args=devices err=exec: \"adb\": not found"), std::string::npos)
      << ex;
  EXPECT_EQ(ex.find("ppid"), std::string::npos);
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vetkhoidong-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    path_ = (dir_ / kTenTep).string();
    saved_ = duongTep;
    duongTep = [p = path_]() -> Result<std::string> { return p; };
  }
  void TearDown() override {
    duongTep = saved_;
    execx::DatGhiLoi(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<std::string> lines() const {
    std::ifstream f(path_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  fs::path dir_;
  std::string path_;
  std::function<Result<std::string>()> saved_;
};

TEST_F(LogFile, AppendsOneLinePerWriteWithMode0600) {
  Ghi("cli", {"chat", "1", "secret stuff"});
  Ghi("host", {"--no-browser"});
  auto l = lines();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_NE(l[0].find(" mode=cli args=chat 1 <12 byte>"), std::string::npos);
  EXPECT_NE(l[1].find(" mode=host args=--no-browser"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LogFile, TrimKeepsNewest200Lines) {
  {
    std::ofstream f(path_);
    for (int i = 0; i < 700; ++i) f << "old line " << i << " " << std::string(60, 'x').replace(10, 1, " ") << "\n";
  }
  ASSERT_GT(fs::file_size(path_), kNguongCat);
  Ghi("cli", {"version"});
  auto l = lines();
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l[0].rfind("old line 501 ", 0), 0u);
  EXPECT_NE(l.back().find("args=version"), std::string::npos);
  EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(LogFile, TrimOfShortFileKeepsAll) {
  std::ofstream(path_) << "a\nb\n\n\n";
  catQuayVong(path_);
  std::ifstream f(path_);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), "a\nb\n");
}

TEST_F(LogFile, ExecHookAddsLines) {
  CaiHookExec();
  (void)execx::Ra("juv-no-such-program-x", {"--flag"});
  auto l = lines();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("exec-loi ten=juv-no-such-program-x dir= args=--flag err=exec: "), std::string::npos) << l[0];
}

TEST_F(LogFile, NoPathMeansNoWrite) {
  duongTep = []() -> Result<std::string> { return Err("không có thư mục cấu hình"); };
  Ghi("cli", {"x"});
  EXPECT_FALSE(fs::exists(path_));
}

}  // namespace
}  // namespace juv::vetkhoidong
