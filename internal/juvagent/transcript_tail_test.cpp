#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/juvagent/testutil_test.h"
#include "internal/juvagent/transcript.h"

namespace juv::juvagent {
namespace {

std::string userLine(const std::string& text) {
  return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}
std::string botLine(const std::string& text) {
  return nlohmann::json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", text}}}}.dump() + "\n";
}
std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += userLine("q" + std::to_string(i));
  return s;
}

// Moves the file's modification time, as a later write by the agent would.
void touchLater(const std::string& path, int secs) {
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  struct timespec ts[2] = {st.st_atim, st.st_mtim};
  ts[1].tv_sec += secs;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class Tail : public testing::TmpDir {};

TEST_F(Tail, TurnLimits) {
  // n defaults to 100 (keeps 400), is capped at 2000 (keeps 4000); 300 keeps 600.
  const std::string path = at("many.jsonl");
  testing::ghi(path, lines(0, 4500));
  struct Case {
    int n;
    size_t kept;
  };
  for (Case c : {Case{0, 400}, Case{-3, 400}, Case{300, 600}, Case{5000, 4000}, Case{150, 400}}) {
    // A fresh path each time: the entry of one request does not serve another.
    const std::string p = at("many-" + std::to_string(c.n) + ".jsonl");
    std::filesystem::copy_file(path, p);
    auto r = ReadTranscriptDuoi("claude", p, "", c.n);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.luot.size(), c.kept) << c.n;
    EXPECT_EQ(r.luot.back().Noi, "q4499");
    EXPECT_EQ(r.luot.front().Noi, "q" + std::to_string(4500 - c.kept));
  }
}

TEST_F(Tail, PollReadsOnlyWhatWasAppended) {
  const std::string path = at("s.jsonl");
  testing::ghi(path, userLine("hỏi") + botLine("đáp"));
  auto first = ReadTranscriptDuoi("claude", path, "", 10);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ(first.luot.size(), 2u);
  auto [reads, bytes] = duoiThongKe(path);
  EXPECT_EQ(reads, 1);

  // Unchanged: no read at all.
  auto same = ReadTranscriptDuoi("claude", path, "", 10);
  EXPECT_EQ(same.luot, first.luot);
  EXPECT_EQ(duoiThongKe(path).first, reads);

  // One appended record: one read of exactly its bytes, one turn more.
  const std::string more = botLine("thêm");
  testing::ghi(path, more, true);
  auto grown = ReadTranscriptDuoi("claude", path, "", 10);
  ASSERT_EQ(grown.luot.size(), 3u);
  EXPECT_EQ(grown.luot.back().Noi, "thêm");
  EXPECT_EQ(grown.size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(duoiThongKe(path), std::make_pair(reads + 1, bytes + static_cast<int64_t>(more.size())));

  // Rewritten to the same length with a new time: not read again.
  touchLater(path, 5);
  EXPECT_EQ(ReadTranscriptDuoi("claude", path, "", 10).luot.size(), 3u);
  EXPECT_EQ(duoiThongKe(path).first, reads + 1);
}

TEST_F(Tail, UnfinishedLastLineWaitsUntilComplete) {
  const std::string path = at("s.jsonl");
  const std::string line = botLine("trả lời đầy đủ");
  testing::ghi(path, userLine("hỏi") + line.substr(0, 20));
  auto r = ReadTranscriptDuoi("claude", path, "", 10);
  EXPECT_EQ(r.luot.size(), 1u);
  // Still unfinished on the next poll.
  testing::ghi(path, line.substr(20, 10), true);
  EXPECT_EQ(ReadTranscriptDuoi("claude", path, "", 10).luot.size(), 1u);
  // Finished: counted once.
  testing::ghi(path, line.substr(30), true);
  auto done = ReadTranscriptDuoi("claude", path, "", 10);
  ASSERT_EQ(done.luot.size(), 2u);
  EXPECT_EQ(done.luot.back().Noi, "trả lời đầy đủ");
  testing::ghi(path, userLine("tiếp"), true);
  auto next = ReadTranscriptDuoi("claude", path, "", 10);
  ASSERT_EQ(next.luot.size(), 3u);
  EXPECT_EQ(next.luot[1].Noi, "trả lời đầy đủ");

  // A last line that is already a whole object without its line feed counts.
  const std::string p2 = at("t.jsonl");
  std::string whole = userLine("không xuống dòng");
  whole.pop_back();
  testing::ghi(p2, whole);
  EXPECT_EQ(ReadTranscriptDuoi("claude", p2, "", 10).luot.size(), 1u);
  testing::ghi(p2, "\n" + userLine("sau"), true);
  EXPECT_EQ(ReadTranscriptDuoi("claude", p2, "", 10).luot.size(), 2u);
}

TEST_F(Tail, LargeFileWindows) {
  // 3 MiB with few turns: the 2 MiB window is too small, the next reaches the start.
  const std::string path = at("big.jsonl");
  const std::string pad = userLine(std::string(3 << 20, 'p'));
  testing::ghi(path, userLine("đầu") + pad + userLine("cuối"));
  auto r = ReadTranscriptDuoi("claude", path, "", 5);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.luot.size(), 3u);
  EXPECT_EQ(r.luot.front().Noi, "đầu");
  EXPECT_EQ(duoiThongKe(path).first, 2);
  // The whole file is held: the same request reuses it.
  (void)ReadTranscriptDuoi("claude", path, "", 5);
  EXPECT_EQ(duoiThongKe(path).first, 2);

  // The 2 MiB window starts inside a long line: that line is not read.
  const std::string p2 = at("mid.jsonl");
  const std::string longLine = userLine("DÀI" + std::string(3 << 20, 'x'));
  testing::ghi(p2, longLine + lines(0, 10));
  auto mid = ReadTranscriptDuoi("claude", p2, "", 5);
  ASSERT_EQ(mid.luot.size(), 10u);
  EXPECT_EQ(mid.luot.front().Noi, "q0");
  EXPECT_EQ(duoiThongKe(p2).first, 1);

  // The window starts exactly at a line's first byte: that line is whole and kept.
  const std::string p3 = at("edge.jsonl");
  const std::string rest = lines(0, 10);
  const size_t want = (2u << 20) - rest.size() - userLine("").size();
  const std::string window = userLine(std::string(want, 'h')) + rest;
  ASSERT_EQ(window.size(), 2u << 20);
  testing::ghi(p3, userLine("đầu") + window);
  auto edge = ReadTranscriptDuoi("claude", p3, "", 5);
  ASSERT_EQ(edge.luot.size(), 11u);
  EXPECT_EQ(edge.luot.front().Noi.size(), want);
}

TEST_F(Tail, ShrunkFileIsReloaded) {
  const std::string path = at("s.jsonl");
  testing::ghi(path, lines(0, 20));
  ASSERT_EQ(ReadTranscriptDuoi("claude", path, "", 5).luot.size(), 20u);
  testing::ghi(path, userLine("mới"));
  auto r = ReadTranscriptDuoi("claude", path, "", 5);
  ASSERT_EQ(r.luot.size(), 1u);
  EXPECT_EQ(r.luot[0].Noi, "mới");
}

TEST_F(Tail, MoreTurnsThanHeldReloads) {
  // An entry cut to its cap no longer starts at the file's start: asking for
  // more than it holds reads again, with the larger limit.
  const std::string path = at("s.jsonl");
  testing::ghi(path, lines(0, 1000));
  ASSERT_EQ(ReadTranscriptDuoi("claude", path, "", 10).luot.size(), 400u);
  auto more = ReadTranscriptDuoi("claude", path, "", 450);
  EXPECT_EQ(more.luot.size(), 900u);
  EXPECT_EQ(duoiThongKe(path).first, 2);
}

TEST_F(Tail, LeastRecentlyUsedEntryMakesRoom) {
  std::vector<std::string> paths;
  for (int i = 0; i < 49; ++i) {
    paths.push_back(at("f" + std::to_string(i) + ".jsonl"));
    testing::ghi(paths.back(), userLine("x"));
  }
  for (int i = 0; i < 48; ++i) ASSERT_EQ(ReadTranscriptDuoi("claude", paths[i], "", 1).luot.size(), 1u);
  // Other tests' entries may share the cache: make ours the newest ones.
  for (int i = 0; i < 48; ++i) (void)ReadTranscriptDuoi("claude", paths[i], "", 1);
  (void)ReadTranscriptDuoi("claude", paths[0], "", 1);
  (void)ReadTranscriptDuoi("claude", paths[48], "", 1);
  EXPECT_EQ(duoiThongKe(paths[1]).first, -1);
  EXPECT_GE(duoiThongKe(paths[0]).first, 1);
  EXPECT_GE(duoiThongKe(paths[48]).first, 1);
}

TEST_F(Tail, DatabasesBypassTheCache) {
  const std::string path = at("store.db");
  {
    testing::Db db(path);
    db.exec("CREATE TABLE blobs (id TEXT, data BLOB)");
    db.row("INSERT INTO blobs VALUES ('a', ?)", {testing::B(R"({"role":"user","content":"hỏi db"})")});
  }
  for (int i = 0; i < 2; ++i) {
    auto r = ReadTranscriptDuoi("cursor", path, "", 10);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.luot.size(), 1u);
  }
  EXPECT_EQ(duoiThongKe(path).first, -1);
  EXPECT_FALSE(ReadTranscriptDuoi("claude", at("missing.jsonl"), "", 10).ok());
}

}  // namespace
}  // namespace juv::juvagent
