#include "internal/agentspawn/wsmessage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace juv::agentspawn {
namespace {

TEST(WSMessage, OutputCarriesAnyBytesAsBase64) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  bytes += "\x1b[3";  // a split escape sequence
  for (const std::string& b : {std::string(), std::string("a"), std::string("ab"), bytes}) {
    auto j = EncodeOutput(b);
    ASSERT_TRUE(j.ok());
    auto parsed = nlohmann::ordered_json::parse(*j);
    if (b.empty()) {
      EXPECT_EQ(*j, R"({"type":"output"})");
      continue;
    }
    EXPECT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed["type"], "output");
    auto back = Base64Decode(parsed["data"].get<std::string>());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, b);
    auto m = DecodeWSMessage(*j);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->Data, b);
  }
  EXPECT_EQ(*EncodeSnapshot("hi"), R"({"type":"snapshot","data":"aGk="})");
}

TEST(WSMessage, EmptyValuesAreLeftOutAndOrderFollowsTheRecord) {
  WSMessage m;
  m.Type = "closed";
  EXPECT_EQ(*EncodeWSMessage(m), R"({"type":"closed"})");

  WSMessage r;
  r.Type = "ready";
  r.Nhay = true;
  r.Slash = 1;
  r.Screenflow = "gom";
  r.Rows = 40;
  r.Cols = 120;
  r.Mode = "gotmux";
  r.Proto = 1;
  EXPECT_EQ(
      *EncodeWSMessage(r),
      R"({"type":"ready","screenflow":"gom","cols":120,"rows":40,"mode":"gotmux","proto":1,"slash":1,"nhay":true})");

  WSMessage s;
  s.Type = "slash";
  s.V = 1;
  s.Cmd = "/x";
  s.Ok = false;  // present although false
  s.Banner = SlashBanner{"", ""};
  s.Meta = R"({"a":[1,2]})";
  s.X = 0;
  EXPECT_EQ(*EncodeWSMessage(s),
            R"({"type":"slash","x":0,"v":1,"cmd":"/x","ok":false,"banner":{"tone":"","text":""},"meta":{"a":[1,2]}})");
  s.Meta = "{không phải json";
  EXPECT_FALSE(EncodeWSMessage(s).ok());
}

TEST(WSMessage, DecodeReadsTheClientMessagesAndRefusesBadFrames) {
  auto m = DecodeWSMessage(
      R"({"type":"prompt","text":"chào","source":{"k":"v"},"caps":["slash","term"],"tu":-5,"cols":80,"extra":1})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->Type, "prompt");
  EXPECT_EQ(m->Text, "chào");
  EXPECT_EQ(m->Source, R"({"k":"v"})");
  EXPECT_EQ(m->Caps, (std::vector<std::string>{"slash", "term"}));
  EXPECT_EQ(m->Tu, -5);
  EXPECT_EQ(m->Cols, 80);
  EXPECT_FALSE(m->Truoc.has_value());

  for (const char* bad :
       {"not json", "[1,2]", R"({"cols":-1})", R"({"rows":70000})", R"({"text":5})", R"({"data":"@@@@"})"}) {
    EXPECT_FALSE(DecodeWSMessage(bad).ok()) << bad;
  }
}

// A number too large for its field is refused, never converted (a float
// beyond the range is undefined behaviour, a large integer wraps around).
TEST(WSMessage, NumbersBeyondTheirFieldAreRefused) {
  for (const char* bad : {R"({"from":1e300})", R"({"n":-1e19})", R"({"x":2147483648})", R"({"truoc":1e19})",
                          R"({"tu":18446744073709551615})", R"({"cols":1e300})", R"({"rows":18446744073709551615})",
                          R"({"slash":4294967297})"}) {
    EXPECT_FALSE(DecodeWSMessage(bad).ok()) << bad;
  }
  auto m = DecodeWSMessage(R"({"x":-2147483648,"y":12.7,"truoc":9223372036854775807,"cols":65535})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->X, -2147483648);
  EXPECT_EQ(m->Y, 12);
  EXPECT_EQ(m->Truoc, INT64_MAX);
  EXPECT_EQ(m->Cols, 65535);
}

}  // namespace
}  // namespace juv::agentspawn
