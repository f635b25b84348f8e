#include "internal/safegate/safeopen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace juv::safegate {
namespace {

std::string taoTmp(const char* tag) {
  std::string t = std::string("/tmp/safegate-") + tag + "XXXXXX";
  if (mkdtemp(t.data()) == nullptr) return "";
  return t;
}

void viet(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

class RootedOpen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    r_ = taoTmp("root");
    ASSERT_FALSE(r_.empty());
    namespace fs = std::filesystem;
    fs::create_directories(r_ + "/a/real");
    fs::create_directories(r_ + "/d");
    viet(r_ + "/a/real/c", "c");
    viet(r_ + "/f", "ff");
    ASSERT_EQ(link((r_ + "/f").c_str(), (r_ + "/f2").c_str()), 0);
    viet(r_ + "/g", "g");
    ASSERT_EQ(symlink((r_ + "/a/real").c_str(), (r_ + "/a/b").c_str()), 0);  // points inside R
    ASSERT_EQ(symlink("g", (r_ + "/fl").c_str()), 0);
    ASSERT_EQ(symlink("/proc/self/cwd", (r_ + "/m").c_str()), 0);
    ASSERT_EQ(mkfifo((r_ + "/p").c_str(), 0600), 0);
    viet(r_ + "/../safegate-outside-x", "x");
  }
  void TearDown() override {
    std::filesystem::remove_all(r_);
    unlink((r_ + "/../safegate-outside-x").c_str());
  }
  GocKin goc(const std::string& dir) {
    auto g = GocKin::Mo(dir);
    EXPECT_TRUE(g.ok());
    g->walkOnly = GetParam();
    return std::move(*g);
  }
  std::string r_;
};

std::string msgOf(const Result<TepMo, LoiMo>& r) { return r.ok() ? "" : r.error().msg; }

TEST_P(RootedOpen, ChainOfLstat) {
  GocKin g = goc(r_);
  struct C {
    std::string rel, want;
  };
  const std::vector<C> cases = {
      {"a/b/c", "a/b là liên kết (symlink) — không được dùng"},
      {"fl", "fl là liên kết (symlink) — không được dùng"},
      {"f/x", "f không phải thư mục"},
      {"a/real/c", ""},
  };
  for (const auto& c : cases) {
    auto r = lstatChuoi(g, c.rel);
    EXPECT_EQ(r.ok() ? "" : r.error().msg, c.want) << c.rel;
  }
  for (std::string rel : {"../safegate-outside-x", "/etc/passwd", "a/../../x", ""}) {
    EXPECT_FALSE(lstatChuoi(g, rel).ok()) << rel;
  }
}

TEST_P(RootedOpen, OpensRefuseLinksAndEscapes) {
  GocKin g = goc(r_);
  for (std::string rel : {"a/b/c", "fl", "../safegate-outside-x", "/etc/passwd", "m", "f/x", "missing"}) {
    auto r = moAnToan(g, rel, 0, false);
    EXPECT_FALSE(r.ok()) << rel;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().msg.empty());
    }
  }
  // Magic links of /proc, opened beneath /proc/self itself.
  GocKin proc = goc("/proc/self");
  EXPECT_FALSE(moAnToan(proc, "cwd", 1, false).ok());
  EXPECT_FALSE(moAnToan(proc, "root/etc/passwd", 0, false).ok());
  EXPECT_FALSE(moAnToan(proc, "exe", 0, false).ok());

  EXPECT_EQ(msgOf(moAnToan(g, "f", 1, false)), "f không phải thư mục");
  EXPECT_EQ(msgOf(moAnToan(g, "d", 0, false)), "d không phải tệp thường");
  EXPECT_EQ(msgOf(moAnToan(g, "p", 0, false)), "p không phải tệp thường");  // a FIFO never blocks the open
  EXPECT_EQ(msgOf(moAnToan(g, "d", 1, false)), "");
  EXPECT_EQ(msgOf(moAnToan(g, "a/real/c", 0, true)), "");

  // Two hard links: refused only with the one-link flag, as ErrDocsLa.
  EXPECT_EQ(msgOf(moAnToan(g, "f", 0, false)), "");
  auto hard = moAnToan(g, "f", 0, true);
  ASSERT_FALSE(hard.ok());
  ASSERT_TRUE(hard.error().docsLa.has_value());
  EXPECT_EQ(hard.error().docsLa->Path, "f");
  EXPECT_EQ(hard.error().docsLa->Why, "tệp có nlink≠1 (hardlink)");
}

TEST_P(RootedOpen, ReadCapsAndValidatedEntry) {
  const size_t max = 1000;
  viet(r_ + "/exact", std::string(max, 'e'));
  viet(r_ + "/over", std::string(max + 1, 'o'));
  GocKin g = goc(r_);
  auto ok = docTepTrongRoot(g, "exact", max, true);
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  EXPECT_EQ(ok->size(), max);
  auto over = docTepTrongRoot(g, "over", max, true);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().msg, "over lớn hơn 1000 byte");
  EXPECT_FALSE(docTepTrongRoot(g, "f", max, true).ok());
  EXPECT_EQ(docTepTrongRoot(g, "f", max, false).value(), "ff");

  for (std::string rel : {"a/..b", "/etc/passwd", ""}) {
    auto r = DocTepAnToan(r_, rel, max);
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().msg, "đường dẫn không hợp lệ") << rel;
  }
  EXPECT_EQ(DocTepAnToan(r_, "exact", max).value().size(), max);
  EXPECT_FALSE(DocTepAnToan(r_, "fl", max).ok());
}

// A file swapped between a regular file and a link to a secret while it is
// read: the secret's bytes never come back.
TEST_P(RootedOpen, SwapRaceNeverReadsThroughLink) {
  const std::string c = taoTmp("cfg");
  ASSERT_FALSE(c.empty());
  const std::string secret = "{\"token\":\"SECRET-TOKEN\"}";
  viet(c + "/token.json", secret);
  viet(r_ + "/plain", "plain");
  ASSERT_EQ(rename((r_ + "/plain").c_str(), (r_ + "/s").c_str()), 0);
  viet(r_ + "/base", "plain");

  std::atomic<bool> done{false};
  std::thread swapper([&] {
    const std::string s = r_ + "/s", tl = r_ + "/tl", tf = r_ + "/tf";
    for (int i = 0; i < 10000; ++i) {
      if (i % 2 == 0) {
        symlink((c + "/token.json").c_str(), tl.c_str());
        rename(tl.c_str(), s.c_str());
      } else {
        link((r_ + "/base").c_str(), tf.c_str());
        rename(tf.c_str(), s.c_str());
      }
    }
    done = true;
  });
  GocKin g = goc(r_);
  int reads = 0, leaks = 0;
  while (!done) {
    auto r = docTepTrongRoot(g, "s", 4096, false);
    ++reads;
    if (r.ok() && r->find("SECRET") != std::string::npos) ++leaks;
  }
  swapper.join();
  std::filesystem::remove_all(c);
  EXPECT_EQ(leaks, 0) << "the token was read through a link in " << leaks << " of " << reads << " reads";
  EXPECT_GT(reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, RootedOpen, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "walk" : "openat2"; });

}  // namespace
}  // namespace juv::safegate
