#include "internal/nhacadmin/nhacadmin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace juv::nhacadmin {
namespace {

namespace fs = std::filesystem;

TEST(Loc, RemovesWhatCouldSteerATerminal) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[31;1mđỏ\x1b[0m", "đỏ"},
      {"a\tb\rc", "abc"},
      {"dòng 1\ndòng 2", "dòng 1\ndòng 2"},
      {"\xe2\x80\xae"
       "evil\xe2\x81\xa6"
       "x\xe2\x81\xa9",
       "evilx"},                               // RLO, LRI, PDI
      {"\x1b]0;title\x07ok", "ok"},            // OSC ended by BEL
      {"\x1b]8;;http://x\x1b\\link", "link"},  // OSC ended by ESC backslash
      {"\x1b]open\x1b[2Jrest", "rest"},        // OSC cut by the next sequence
      {"\x1b"
       "Mup",
       "up"},                // single character
      {"\x1b[12", "12"},     // incomplete CSI: ESC [ go
      {"a\x1b\nb", "a\nb"},  // ESC before a line feed
      {"\xc2\x9b"
       "31m"
       "x\x7f",
       "31mx"},  // C1 CSI and DEL
      {"  \n trimmed \t\n", "trimmed"},
      {"\xff"
       "bad",
       "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Loc(c.in), c.want) << c.in;
}

TEST(Chu, KeepsCleanUnexpiredNotices) {
  std::vector<Muc> in = {
      {"một", 0},
      {"\x1b[1m  \x1b[0m", 0},  // empty after cleaning
      {"hết hạn đúng lúc này", 1000},
      {"đã hết hạn", 999},
      {"còn hạn", 1001},
  };
  EXPECT_EQ(Chu(in, 1000), "[Thông báo của Admin JUV] một\n[Thông báo của Admin JUV] còn hạn");
  EXPECT_EQ(Chu({}, 1000), "");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("nhacadmin-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    const char* old = std::getenv("XDG_CONFIG_HOME");
    if (old) oldXDG_ = old, hadXDG_ = true;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    if (hadXDG_)
      ::setenv("XDG_CONFIG_HOME", oldXDG_.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path file() const { return root_ / "juv" / kTepNhac; }
  std::string read() const {
    std::ifstream f(file());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::string printed(const std::vector<std::string>& args) {
    std::FILE* f = std::tmpfile();
    In(f, args);
    std::rewind(f);
    std::string s;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
  }

  fs::path root_;
  std::string oldXDG_;
  bool hadXDG_ = false;
};

TEST_F(StoreTest, GhiNhacWritesCompactRemovesWhenEmptyAndSkipsSameBytes) {
  GhiNhac({{"a", 0}, {"b", 5}});
  EXPECT_EQ(read(), R"([{"het_luc":0,"noi_dung":"a"},{"het_luc":5,"noi_dung":"b"}])");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Same list: the file is not rewritten (its inode stays).
  ino_t before = st.st_ino;
  GhiNhac({{"a", 0}, {"b", 5}});
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, before);

  EXPECT_EQ(DocNhac(), (std::vector<Muc>{{"a", 0}, {"b", 5}}));
  GhiNhac({});
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, DocLeavesValueOnBadFile) {
  nlohmann::json v = "keep";
  Doc("missing.json", v);
  EXPECT_EQ(v, "keep");
  fs::create_directories(file().parent_path());
  std::ofstream(file()) << "[{\"noi_dung\": ";
  Doc(kTepNhac, v);
  EXPECT_EQ(v, "keep");
  EXPECT_TRUE(DocNhac().empty());
  // Wrong types read as empty fields instead of failing the whole list.
  std::ofstream(file(), std::ios::trunc) << R"([{"noi_dung": 3, "het_luc": "x"}, {"noi_dung": "ok"}])";
  EXPECT_EQ(DocNhac(), (std::vector<Muc>{{"", 0}, {"ok", 0}}));
}

TEST_F(StoreTest, InPrintsOnlyForRunsThatShowNotices) {
  GhiNhac({{"\x1b[31mnhắc\x1b[0m", 0}, {"hai", 0}, {"cũ", 1}});
  const std::string shown = "[Thông báo của Admin JUV] nhắc\n[Thông báo của Admin JUV] hai\n";
  struct Case {
    std::vector<std::string> args;
    bool shows;
  } cases[] = {
      {{"chat", "1", "hi"}, true},   {{"mem"}, true},
      {{"mem", "xem"}, true},        {{"safemod"}, true},
      {{"safemod", "mem"}, true},    {{}, false},
      {{"version"}, false},          {{"-v"}, false},
      {{"--version", "x"}, false},   {{"statusline"}, false},
      {{"keppo-agent", "x"}, false}, {{"mem", "cuoi-phien"}, false},
      {{"safemod", "hook"}, false},  {{"task", "done", "--hook"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(c.args), c.shows ? shown : "") << ::testing::PrintToString(c.args);
  }
  GhiNhac({{"cũ", 1}});
  EXPECT_EQ(printed({"chat"}), "");
}

}  // namespace
}  // namespace juv::nhacadmin
