#include "internal/fsx/fsx.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

namespace juv::fsx {
namespace {

namespace fs = std::filesystem;

class FsxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/fsx_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  static void Write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Names in the folder that look like a left-over temporary.
  std::vector<std::string> Temporaries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string n = e.path().filename();
      if (n.find(".juv-tmp") != std::string::npos) out.push_back(n);
    }
    return out;
  }

  std::string dir_;
};

TEST_F(FsxTest, CoFileIsTrueOnlyForExistingNonDirectories) {
  Write(Path("f"), "x");
  EXPECT_TRUE(CoFile(Path("f")));
  EXPECT_FALSE(CoFile(dir_));
  EXPECT_FALSE(CoFile(Path("missing")));
}

TEST_F(FsxTest, DocFileReportsDirectoriesAndMissingFilesAsErrors) {
  Write(Path("f"), std::string(40000, 'q'));
  auto f = DocFile(Path("f"));
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f.value(), std::string(40000, 'q'));
  EXPECT_FALSE(DocFile(dir_).ok());
  EXPECT_FALSE(DocFile(Path("missing")).ok());
}

TEST_F(FsxTest, GhiChacReplacesContentAndSetsMode) {
  Write(Path("state.json"), "old content that is longer");
  ASSERT_TRUE(GhiChac(Path("state.json"), "new", 0640).ok());
  EXPECT_EQ(Read(Path("state.json")), "new");
  struct stat st {};
  ASSERT_EQ(stat(Path("state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(FsxTest, GhiChacFailedWriteKeepsOldFileAndLeavesNoTemporary) {
  Write(Path("state.json"), "old");
  // A file-size limit makes the write itself fail half-way, after the temporary exists.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Status st = GhiChac(Path("state.json"), std::string(100, 'x'), 0644);
  setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("write"), std::string::npos) << st.error().message();
  EXPECT_EQ(Read(Path("state.json")), "old");
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(FsxTest, GhiChacFailedRenameLeavesNoTemporary) {
  // Renaming a file over a non-empty directory fails after the data was written.
  fs::create_directory(Path("busy"));
  Write(Path("busy/inner"), "keep");
  EXPECT_FALSE(GhiChac(Path("busy"), "data", 0644).ok());
  EXPECT_EQ(Read(Path("busy/inner")), "keep");
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(FsxTest, GhiNheReplacesWholeOrNotAtAll) {
  Write(Path("rotate.json"), "old content that is longer");
  ASSERT_TRUE(GhiNhe(Path("rotate.json"), "new", 0640).ok());
  EXPECT_EQ(Read(Path("rotate.json")), "new");
  struct stat st {};
  ASSERT_EQ(stat(Path("rotate.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A rename that fails leaves the target and no temporary behind.
  fs::create_directory(Path("busy"));
  Write(Path("busy/inner"), "keep");
  EXPECT_FALSE(GhiNhe(Path("busy"), "data", 0644).ok());
  EXPECT_EQ(Read(Path("busy/inner")), "keep");
  EXPECT_FALSE(GhiNhe(Path("no/such/file"), "x", 0644).ok());
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(FsxTest, GhiQuaBanDoiSwapsWithTheKeptCopy) {
  const std::string p = Path("rotate.json"), spare = Path("rotate.json.prev");
  // No file yet: the first write becomes it.
  ASSERT_TRUE(GhiQuaBanDoi(p, spare, "first, the longest text", 0644).ok());
  EXPECT_EQ(Read(p), "first, the longest text");
  ASSERT_TRUE(GhiQuaBanDoi(p, spare, "second", 0644).ok());
  EXPECT_EQ(Read(p), "second");
  EXPECT_EQ(Read(spare), "first, the longest text");
  // The third write reuses the first file, cut to its own length.
  ASSERT_TRUE(GhiQuaBanDoi(p, spare, "third", 0600).ok());
  EXPECT_EQ(Read(p), "third");
  EXPECT_EQ(Read(spare), "second");
  struct stat st {};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(Temporaries().empty());

  // A spare that is a link is not written through, nor a folder swapped away.
  Write(Path("elsewhere"), "keep");
  fs::remove(spare);
  fs::create_symlink(Path("elsewhere"), spare);
  ASSERT_TRUE(GhiQuaBanDoi(p, spare, "fourth", 0644).ok());
  EXPECT_EQ(Read(p), "fourth");
  EXPECT_EQ(Read(Path("elsewhere")), "keep");
  fs::remove(spare);
  fs::create_directory(Path("busy"));
  Write(Path("busy/inner"), "keep");
  EXPECT_FALSE(GhiQuaBanDoi(Path("busy"), spare, "data", 0644).ok());
  EXPECT_EQ(Read(Path("busy/inner")), "keep");
  EXPECT_TRUE(fs::is_directory(Path("busy")));
}

TEST_F(FsxTest, GhiChacIntoMissingFolderFails) { EXPECT_FALSE(GhiChac(Path("no/such/file"), "x", 0644).ok()); }

TEST_F(FsxTest, ConcurrentWritersOfOnePathNeverMixContent) {
  // Each writer has its own temporary, so the survivor is one writer's text whole.
  std::vector<std::thread> ts;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      std::string text(4096, static_cast<char>('a' + i));
      for (int k = 0; k < 20; ++k) {
        if (!GhiChac(Path("shared"), text, 0644).ok()) ++failures;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  std::string got = Read(Path("shared"));
  ASSERT_EQ(got.size(), 4096u);
  EXPECT_EQ(got, std::string(4096, got[0]));
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(FsxTest, GhiJSONChacIndentsTwoSpacesWithoutTrailingLineEnd) {
  nlohmann::ordered_json v;
  v["b"] = 1;
  v["a"] = {1, "x"};
  v["e"] = nlohmann::ordered_json::object();
  ASSERT_TRUE(GhiJSONChac(Path("s.json"), v, 0600).ok());
  EXPECT_EQ(Read(Path("s.json")), "{\n  \"b\": 1,\n  \"a\": [\n    1,\n    \"x\"\n  ],\n  \"e\": {}\n}");
}

TEST_F(FsxTest, GhiJSONChacEncodingErrorLeavesFileUntouched) {
  Write(Path("s.json"), "{\"old\":true}");
  nlohmann::json v = {{"name", std::string("\xff\xfe")}};
  Status st = GhiJSONChac(Path("s.json"), v, 0600);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().message().find("UTF-8"), std::string::npos) << st.error().message();
  EXPECT_EQ(Read(Path("s.json")), "{\"old\":true}");
  EXPECT_TRUE(Temporaries().empty());
}

TEST_F(FsxTest, DonTepTamRemovesOnlyWhatEndedWritersLeft) {
  // A process that has ended: its id names no writer now.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string hex = "-00000000deadbeef";
  auto tmp = [&](const std::string& name, int pid) { return name + ".juv-tmp." + std::to_string(pid) + hex; };
  fs::create_directories(Path("a/b/c"));
  const std::string outside = dir_ + "-other";
  fs::create_directories(outside);
  fs::create_symlink(outside, Path("a/link"));
  struct Case {
    std::string name;
    bool goes;
  } cases[] = {
      {tmp("state.json", dead), true},
      {"a/" + tmp("x.json", dead), true},
      {"a/b/" + tmp("y.json", dead), true},
      {"a/b/c/" + tmp("too-deep.json", dead), false},  // below the depth asked for
      {"a/link/" + tmp("behind-a-link.json", dead), false},
      {tmp("live.json", getpid()), false},  // a writer may be about to rename it
      {"state.json", false},
      {"notes.juv-tmp.txt", false},
      {"state.json.juv-tmp." + std::to_string(dead), false},
      {"state.json.juv-tmp." + std::to_string(dead) + "-xyz", false},
  };
  for (const auto& tc : cases) Write(Path(tc.name), "x");
  EXPECT_EQ(DonTepTam(dir_, 2), 3);
  for (const auto& tc : cases) EXPECT_EQ(fs::exists(Path(tc.name)), !tc.goes) << tc.name;
  fs::remove_all(outside);
}

TEST(GhepAnToan, AcceptsNamesInsideAndRefusesEscapes) {
  struct Case {
    std::string folder, name;
    bool ok;
    std::string want;
  };
  const Case cases[] = {
      {"/dest", "a/./b", true, "/dest/a/b"},
      {"/dest/", "", true, "/dest"},
      {"/dest//sub/..", "", true, "/dest"},
      {"/dest", ".", true, "/dest"},
      {"/dest", "a/..", true, "/dest"},
      {"/dest", "a\\b\\c.txt", true, "/dest/a/b/c.txt"},
      {"/dest", "/etc/passwd", true, "/dest/etc/passwd"},
      {"/dest", "a//b", true, "/dest/a/b"},
      {"/dest", "../x", false, ""},
      {"/dest", "a/../../x", false, ""},
      {"/dest", "a\\..\\..\\x", false, ""},
      {"/dest", "..", false, ""},
      {"/dest", "../dest2/x", false, ""},  // a sibling sharing the prefix
      {"/dest", "../dest", true, "/dest"},
      {"/", "../etc", true, "/etc"},
      {"rel", "a", true, "rel/a"},
      {"rel", "../rel2", false, ""},
      {"", "a/b", true, "a/b"},
      {"", "../a", false, ""},
      {"", "", true, "."},
      // A folder of ".." segments: what climbs above it still shares its prefix.
      {"../..", "../x", false, ""},
      {"..", "..", false, ""},
      {"..a/../..//..a/..", "../../e./..//..", false, ""},
      {"../..", "x/..", true, "../.."},
      {"../..", "x", true, "../../x"},
  };
  for (const Case& c : cases) {
    auto r = GhepAnToan(c.folder, c.name);
    ASSERT_EQ(r.ok(), c.ok) << c.folder << " + " << c.name;
    if (c.ok) {
      EXPECT_EQ(r.value(), c.want) << c.folder << " + " << c.name;
    } else {
      EXPECT_EQ(r.error().message(), "đường dẫn thoát ra ngoài thư mục đích: " + c.name);
    }
  }
}

TEST(Clean, FollowsSlashRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "."},       {"/", "/"},        {"//a//b/", "/a/b"}, {"a/./b/../c", "a/c"}, {"../../a", "../../a"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << in;
}

TEST(Join, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(Join({"/a", "", "b/", "c.json"}), "/a/b/c.json");
  EXPECT_EQ(Join({"/a"}), "/a");
  EXPECT_EQ(Join({"", ""}), "");
}

}  // namespace
}  // namespace juv::fsx
