#include "internal/server/features/transcript/conv_transcript.h"

#include <gtest/gtest.h>

namespace juv::server {
namespace {

using juvagent::Luot;

Luot hoi(std::string t) { return {std::string(juvagent::kVaiNguoiDung), std::move(t)}; }
Luot dap(std::string t) { return {std::string(juvagent::kVaiTroLy), std::move(t)}; }

TEST(ConvTranscript, Pairs) {
  auto caps = transcriptGhepCap(
      {dap("chào trước"), hoi(" một "), hoi("hai"), dap("đáp a"), dap("  "), dap(" đáp b "), hoi("ba")});
  ASSERT_EQ(caps.size(), 4u);
  // Output before the first question: a pair without a question.
  EXPECT_EQ(caps[0].hoi, "");
  EXPECT_EQ(caps[0].dap, "chào trước");
  // Two questions in a row: the first has no answer.
  EXPECT_EQ(caps[1].hoi, "một");
  EXPECT_EQ(caps[1].dap, "");
  EXPECT_EQ(caps[2].hoi, "hai");
  EXPECT_EQ(caps[2].dap, "đáp a\n\nđáp b");
  EXPECT_EQ(caps[3].hoi, "ba");
  EXPECT_EQ(caps[3].dap, "");
  EXPECT_EQ(capJSON(caps[2]).dump(), R"({"hoi":"hai","dap":"đáp a\n\nđáp b"})");
  EXPECT_TRUE(transcriptGhepCap({}).empty());
}

TEST(ConvTranscript, CutAtTheNthQuestionFromTheEnd) {
  std::vector<Luot> l{dap("0"), hoi("1"), dap("1a"), hoi("2"), dap("2a"), hoi("3")};
  EXPECT_EQ(catTuCauThuN(l, 1), (std::vector<Luot>{hoi("3")}));
  EXPECT_EQ(catTuCauThuN(l, 2), (std::vector<Luot>{hoi("2"), dap("2a"), hoi("3")}));
  EXPECT_EQ(catTuCauThuN(l, 3).size(), 5u);
  EXPECT_EQ(catTuCauThuN(l, 4), l);
}

TEST(ConvTranscript, Attachments) {
  auto t = tepTrongCau(
      "xem [Đã upload /tmp/a/y.PNG] và [Đã upload  C:\\Users\\u\\ghi am.M4A - nếu cần base64 thì chạy juv b64 ] "
      "[Đã upload rel/x.png] [Đã upload /v/clip.mov - nếu cần base64 thì x] [Đã upload /d/notes.v1/README] "
      "[Đã upload ] [Đã upload /no/close");
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], (TepDinhKem{"y.PNG", "/tmp/a/y.PNG", "image"}));
  EXPECT_EQ(t[1], (TepDinhKem{"ghi am.M4A", "C:\\Users\\u\\ghi am.M4A", "audio"}));
  EXPECT_EQ(t[2], (TepDinhKem{"clip.mov", "/v/clip.mov", "video"}));
  EXPECT_EQ(t[3], (TepDinhKem{"README", "/d/notes.v1/README", "file"}));
  auto j = capJSON(transcriptGhepCap({hoi("[Đã upload /tmp/a/y.PNG]")})[0]);
  EXPECT_EQ(j["tep"][0].dump(), R"({"name":"y.PNG","path":"/tmp/a/y.PNG","kind":"image"})");
}

}  // namespace
}  // namespace juv::server
