#include "internal/agents/phien.h"

#include <gtest/gtest.h>

namespace juv::agents {
namespace {

std::string errOf(const PhienKhai& p) {
  Status st = KiemPhien(p);
  return st.ok() ? "" : st.error().msg;
}

TEST(KiemPhien, TableOfDeclarations) {
  struct Case {
    const char* name;
    PhienKhai p;
    std::string want;  // "" = passes
  };
  const std::string s41(41, 'a');
  const std::string v40 = std::string(40, 'v');
  std::vector<Case> cases{
      {"resume with SID", {{}, {"--resume", "{{SID}}"}, {}, ""}, ""},
      {"resume without placeholder",
       {{}, {"--resume", "abc"}, {}, ""},
       "resume_args phải chứa {{SID}} (hoặc {{CONV}})"},
      {"resume with CONV", {{}, {"--conv", "{{CONV}}"}, {}, ""}, ""},
      {"equals sign in flag",
       {{"--model=x"}, {}, {}, ""},
       "new_args[0]: cờ \"--model=x\" sai dạng (-x một chữ cái hoặc --tên-dài ≥3 ký tự, không '=')"},
      {"lone value first",
       {{"chat"}, {}, {}, ""},
       "new_args[0]: từ \"chat\" đứng rời — chỉ nhận placeholder hoặc giá trị ngay sau một cờ (không lệnh con)"},
      {"two values after a flag",
       {{"--model", "a", "b"}, {}, {}, ""},
       "new_args[2]: từ \"b\" đứng rời — chỉ nhận placeholder hoặc giá trị ngay sau một cờ (không lệnh con)"},
      {"mcp-config banned",
       {{"--mcp-config"}, {}, {}, ""},
       "new_args[0]: cờ \"--mcp-config\" bị cấm (chạy mã/đọc cấu hình ngoài)"},
      {"config-dir banned",
       {{"--config-dir"}, {}, {}, ""},
       "new_args[0]: cờ \"--config-dir\" bị cấm (chạy mã/đọc cấu hình ngoài)"},
      {"Add-Dir banned",
       {{"--Add-Dir"}, {}, {}, ""},
       "new_args[0]: cờ \"--Add-Dir\" bị cấm (chạy mã/đọc cấu hình ngoài)"},
      {"-c banned", {{"-c"}, {}, {}, ""}, "new_args[0]: cờ \"-c\" bị cấm (chạy mã/đọc cấu hình ngoài)"},
      {"eval banned", {{"--eval"}, {}, {}, ""}, "new_args[0]: cờ \"--eval\" bị cấm (chạy mã/đọc cấu hình ngoài)"},
      {"conf is a prefix of config",
       {{"--conf"}, {}, {}, ""},
       "new_args[0]: cờ \"--conf\" bị cấm (chạy mã/đọc cấu hình ngoài)"},
      {"-v and --verbose pass", {{"-v", "--verbose"}, {}, {}, ""}, ""},
      {"PS1 suffix", {{"--file", "x.PS1"}, {}, {}, ""}, "new_args[1]: giá trị \"x.PS1\" có đuôi tệp chạy được"},
      {"value starting with a dot",
       {{"--file", ".hidden"}, {}, {}, ""},
       "new_args[1]: giá trị \".hidden\" không hợp lệ/bị cấm"},
      {"banned value name", {{"--mode", "runner"}, {}, {}, ""}, "new_args[1]: giá trị \"runner\" không hợp lệ/bị cấm"},
      {"value of 40 passes", {{"--name", v40}, {}, {}, ""}, ""},
      {"element of 41 fails length first", {{s41}, {}, {}, ""}, "new_args[0]: rỗng hoặc dài quá 40 ký tự"},
      {"empty element", {{""}, {}, {}, ""}, "new_args[0]: rỗng hoặc dài quá 40 ký tự"},
      {"placeholder inside text",
       {{"--xyz", "a{{SID}}"}, {}, {}, ""},
       "new_args[1]: placeholder \"a{{SID}}\" không hợp lệ (chỉ nhận {{SID}}, {{CONV}} là cả phần tử)"},
      {"placeholder takes a flag's value", {{"--session", "{{SID}}", "--fast"}, {}, {}, ""}, ""},
      {"value after placeholder is lone",
       {{"--session", "{{SID}}", "x"}, {}, {}, ""},
       "new_args[2]: từ \"x\" đứng rời — chỉ nhận placeholder hoặc giá trị ngay sau một cờ (không lệnh con)"},
      {"thirteen new args", {std::vector<std::string>(13, "-v"), {}, {}, ""}, "new_args: tối đa 12 phần tử"},
      {"bypass five", {{}, {}, {"-y", "-y", "-y", "-y", "-y"}, ""}, "bypass_args: tối đa 4 phần tử"},
      {"bypass with SID", {{}, {}, {"--yes", "{{SID}}"}, ""}, "bypass_args[1]: không được dùng placeholder"},
      {"bypass ok", {{}, {}, {"--yolo"}, ""}, ""},
      {"node min ok", {{}, {}, {}, "22.13"}, ""},
      {"node min out of range", {{}, {}, {}, "15"}, "node_min \"15\" ngoài khoảng 16–30"},
      {"resume checked before bypass",
       {{}, {"x"}, {"--yolo"}, ""},
       "resume_args[0]: từ \"x\" đứng rời — chỉ nhận placeholder hoặc giá trị ngay sau một cờ (không lệnh con)"},
  };
  for (const auto& c : cases) EXPECT_EQ(errOf(c.p), c.want) << c.name;
}

TEST(KiemPhien, CoAndCoPhien) {
  PhienKhai empty;
  EXPECT_FALSE(empty.Co());
  EXPECT_FALSE(empty.CoPhien());
  PhienKhai node{{}, {}, {}, "22"};
  EXPECT_TRUE(node.Co());
  EXPECT_FALSE(node.CoPhien());
  PhienKhai bypass{{}, {}, {"--yolo"}, ""};
  EXPECT_TRUE(bypass.Co());
  EXPECT_FALSE(bypass.CoPhien());
}

TEST(PhanTichNodeMin, FormsAndRange) {
  auto v = PhanTichNodeMin("22");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->major, 22);
  EXPECT_EQ(v->minor, 0);
  v = PhanTichNodeMin("22.13");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->minor, 13);
  EXPECT_EQ(PhanTichNodeMin("31").error().msg, "node_min \"31\" ngoài khoảng 16–30");
  EXPECT_TRUE(PhanTichNodeMin("16").ok());
  EXPECT_TRUE(PhanTichNodeMin("30.999").ok());
  for (const char* bad : {"8", "22.1234", "v22", "22.", "", "2a"}) {
    EXPECT_EQ(PhanTichNodeMin(bad).error().msg,
              "node_min \"" + std::string(bad) + "\" sai dạng (\"22\" hoặc \"22.13\")")
        << bad;
  }
}

TEST(LocGiaTri, KeepsOnlySafeASCII) {
  EXPECT_EQ(LocGiaTri("phiên mới 12_a.b-c"), "phinmi12_a.b-c");
  EXPECT_EQ(LocGiaTri("-rf"), "");
  EXPECT_EQ(LocGiaTri(".hidden"), "");
  EXPECT_EQ(LocGiaTri("../../etc"), "");
  EXPECT_EQ(LocGiaTri(std::string(100, 'a')), std::string(64, 'a'));
  EXPECT_EQ(LocGiaTri("   "), "");
}

TEST(DungArgs, ReplacesWholePlaceholdersOnly) {
  std::vector<std::string> tmpl{"--resume", "{{SID}}", "--chat", "{{CONV}}", "x{{SID}}"};
  auto r = DungArgs(tmpl, "ab c", "42");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (std::vector<std::string>{"--resume", "abc", "--chat", "42", "x{{SID}}"}));
  EXPECT_EQ(tmpl[1], "{{SID}}");
  EXPECT_EQ(DungArgs({"{{SID}}"}, "", "1").error().msg, "sid phiên không hợp lệ");
  EXPECT_EQ(DungArgs({"{{CONV}}"}, "s", "--").error().msg, "mã chat không hợp lệ");
  auto plain = DungArgs({"--yolo", "x"}, "", "");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, (std::vector<std::string>{"--yolo", "x"}));
}

TEST(Names, ChuanTenAndCamTen) {
  EXPECT_EQ(chuanTen("--Add-Dir"), "adddir");
  EXPECT_TRUE(camTen("configfile"));
  EXPECT_TRUE(camTen("conf"));
  EXPECT_TRUE(camTen("mcpconfigpath"));
  EXPECT_TRUE(camTen("c"));
  EXPECT_FALSE(camTen("co"));  // short names are banned only as exact words
  EXPECT_FALSE(camTen("verbose"));
}

}  // namespace
}  // namespace juv::agents
