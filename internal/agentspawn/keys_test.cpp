#include "internal/agentspawn/keys.h"

#include <gtest/gtest.h>

#include "internal/gotmux/queries.h"

namespace juv::agentspawn {
namespace {

TEST(Keys, KeyBytesFollowsTheTableAndCursorMode) {
  struct Case {
    const char* name;
    bool app;
    std::optional<std::string> want;
  } cases[] = {
      {"Up", false, "\x1b[A"},      {"Up", true, "\x1bOA"},
      {"End", true, "\x1bOF"},      {"PageUp", true, "\x1b[5~"},
      {"Enter", true, "\r"},        {"BSpace", false, "\x7f"},
      {"C-u", false, "\x15"},       {"/", false, "/"},
      {"up", false, std::nullopt},  {"C-b", false, std::nullopt},
      {"C-n", false, std::nullopt}, {"b", false, std::nullopt},
      {"4", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyBytes(c.name, c.app), c.want) << c.name << " " << c.app;
  for (auto name : Keys) EXPECT_TRUE(KeyBytes(name, false)) << name;
}

TEST(Keys, TextBytes) {
  EXPECT_EQ(TextBytes("a\nb", false, false), "a\rb");
  EXPECT_EQ(TextBytes("a\nb", true, false), "a\nb");
  EXPECT_EQ(TextBytes("a\nb", false, true), "\x1b[200~a\nb\x1b[201~");
  // A paste can never carry its own end marker, not even one made of halves.
  EXPECT_EQ(TextBytes("x\x1b[201~y\x1b[20\x1b[201~1~z", false, true), "\x1b[200~xyz\x1b[201~");
}

TEST(Keys, DichPhim) {
  auto ok = DichPhim({" ESC ", "Return", "Backspace", "text:paste:x", "paste:a\x1b[201~", "up"}, true);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"\x1b", "\r", "\x7f", "paste:x", "\x1b[200~a\x1b[201~", "\x1bOA"}));

  EXPECT_EQ(DichPhim({}, false).error().message(), "danh sách phím rỗng");
  EXPECT_EQ(DichPhim(std::vector<std::string>(201, "y"), false).error().message(),
            "tối đa 200 phần tử một lần (được 201)");
  EXPECT_TRUE(DichPhim(std::vector<std::string>(200, "y"), false).ok());
  EXPECT_EQ(DichPhim({"y", "F5"}, false).error().message(), "phần tử 2: phím không cho phép \"F5\"");
  EXPECT_EQ(DichPhim({"a\"b"}, false).error().message(), "phần tử 1: phím không cho phép \"a\\\"b\"");
}

// The session manager answers with gotmux's function when it has no cell screen.
TEST(Keys, AnswerQueries) {
  using gotmux::AnswerQueries;
  std::string tail;
  EXPECT_EQ(AnswerQueries("\x1b[6n", tail, 4, 9), "\x1b[5;10R");
  tail.clear();
  EXPECT_EQ(AnswerQueries("x\x1b[c\x1b[5n", tail, 0, 0), "\x1b[?1;2c\x1b[0n");
  tail.clear();
  EXPECT_EQ(AnswerQueries("\x1b[0c", tail, 0, 0), "\x1b[?1;2c") << "ESC [ c does not match inside ESC [ 0 c";
  // Split across two writes: answered once, by the second.
  tail.clear();
  EXPECT_EQ(AnswerQueries("ab\x1b[?10", tail, 0, 0), "");
  EXPECT_EQ(AnswerQueries("04hzz", tail, 0, 0), "\x1b[O");
  EXPECT_EQ(AnswerQueries("more", tail, 0, 0), "") << "a request inside the old tail is not answered again";
  EXPECT_LE(tail.size(), 7u);
}

}  // namespace
}  // namespace juv::agentspawn
