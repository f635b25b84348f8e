#include "internal/juvagent/transcript.h"

#include <sys/stat.h>

#include "internal/juvagent/testutil_test.h"

namespace juv::juvagent {
namespace {

using testing::B;
using testing::Db;
using testing::I;
using testing::T;
using testing::U;

constexpr bool kUser = true;
constexpr bool kBot = false;

// Field 1 of a Protocol Buffers message holding payload.
std::string pb(const std::string& payload) {
  std::string out = "\x0A";
  size_t n = payload.size();
  do {
    unsigned char c = n & 0x7F;
    n >>= 7;
    if (n) c |= 0x80;
    out += static_cast<char>(c);
  } while (n);
  return out + payload;
}

TEST(Transcript, ClaudeSessionGivesOnlyPromptsAndAnswers) {
  // Thinking, tool calls and results, reminders and slash-command echoes
  // leave no turn; an unclosed reminder is cut off the answer.
  auto r = ReadTranscriptLuot("claude", testing::testdata("claude.jsonl"), "", 0);
  ASSERT_TRUE(r.ok()) << r.loi->msg;
  EXPECT_EQ(r.size, static_cast<int64_t>(std::filesystem::file_size(testing::testdata("claude.jsonl"))));
  EXPECT_EQ(r.luot,
            U({
                {kUser, "Sửa lỗi đăng nhập trong app/login.py"},
                {kBot, "Tôi sẽ đọc file trước."},
                {kBot, "Hàm so sánh tên với mật khẩu. Đã sửa để kiểm tra mật khẩu băm."},
                {kUser, "Xem ảnh này [Đã upload /tmp/juv/up/man-hinh.PNG - nếu cần base64 thì gọi juv file b64]"},
                {kBot, "Ảnh cho thấy nút Đăng nhập bị mờ.\nNút bị tắt khi ô mật khẩu trống."},
            }));
}

TEST(Transcript, CodexRolloutLeavesOutInjectedContext) {
  auto r = ReadTranscriptLuot("codex", testing::testdata("codex.jsonl"), "ignored", 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.luot, U({{kUser, "Chạy thử bộ test"}, {kBot, "Cả 3 test đều qua."}}));
}

TEST(Transcript, RecordShapes) {
  struct Case {
    const char* name;
    std::string line;
    std::string vai;
    std::string noi;
  };
  const std::string u(kVaiNguoiDung), a(kVaiTroLy);
  const std::vector<Case> cases = {
      {"cursor user query", R"({"type":"user","message":{"role":"user","content":"<user_query>\nhi\n</user_query>"}})",
       u, "hi"},
      {"two user queries", R"({"role":"user","content":"<user_query>a</user_query> x <user_query> b </user_query>"})",
       u, "a\n\nb"},
      {"wrappers only",
       R"({"type":"user","message":{"role":"user","content":"<timestamp>now</timestamp><rules>r</rules>"}})", "", ""},
      {"wrappers then words",
       R"({"type":"user","message":{"role":"user","content":"<timestamp>now</timestamp><rules>r</rules>please fix"}})",
       u, "please fix"},
      {"unknown leading tag kept", R"({"role":"user","content":"<b>bold</b> text"})", u, "<b>bold</b> text"},
      {"unclosed reminder", R"({"type":"assistant","message":{"role":"assistant","content":"done<system-reminder>x"}})",
       a, "done"},
      {"timestamp and notification",
       R"({"role":"assistant","content":"<timestamp a=\"1\">t</timestamp>ok<system_notification>n</system_notification>"})",
       a, "ok"},
      {"tool use and text",
       R"({"message":{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"x"},{"type":"text","text":"only"}]}})",
       a, "only"},
      {"two text blocks",
       R"({"message":{"role":"assistant","content":[{"type":"text","text":" one "},{"type":"output_text","text":"two"}]}})",
       a, "one\ntwo"},
      {"developer payload",
       R"({"payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"x"}]}})", "", ""},
      {"user payload", R"({"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"hỏi"}]}})",
       u, "hỏi"},
      {"payload of another type", R"({"payload":{"type":"reasoning","role":"user","content":"x"}})", "", ""},
      {"role from type", R"({"type":"assistant","message":{"content":"đáp"}})", a, "đáp"},
      {"plain user record", R"({"type":"user","content":"<timestamp>t</timestamp> câu hỏi "})", u, "câu hỏi"},
      {"plain assistant record", R"({"type":"assistant","content":[{"type":"text","text":"đáp"}]})", a, "đáp"},
      {"planner", R"({"type":"PLANNER_RESPONSE","content":"kế hoạch<system-reminder>x</system-reminder>"})", a,
       "kế hoạch"},
      {"user input", R"({"type":"USER_INPUT","content":"  làm đi  "})", u, "làm đi"},
      {"blank user input", R"({"type":"USER_INPUT","content":"   "})", "", ""},
      {"system role", R"({"role":"system","content":"x"})", "", ""},
      {"not an object", R"(["user"])", "", ""},
      {"broken json", R"({"type":"user",)", "", ""},
      {"agents md heading",
       "{\"role\":\"user\",\"content\":\"# AGENTS.md instructions for /w\\n<INSTRUCTIONS>x</INSTRUCTIONS>\\nthật\"}", u,
       "thật"},
  };
  for (const auto& c : cases) {
    auto [vai, noi] = bocDongNhatKy(c.line);
    EXPECT_EQ(vai, c.vai) << c.name;
    EXPECT_EQ(noi, c.noi) << c.name;
  }
}

TEST(Transcript, MachineBlocksAndCursorWrappers) {
  EXPECT_EQ(goKhoiMay("no tags at all  "), "no tags at all  ");
  EXPECT_EQ(goKhoiMay("a<command-name>x</command-name>b<command-name>y</command-name>c"), "abc");
  EXPECT_EQ(goKhoiMay("keep <function_calls>x</function_calls> then <task-notification>cut"), "keep  then");
  // A closing tag before the opening one does not close it.
  EXPECT_EQ(goKhoiMay("x</INSTRUCTIONS> y <INSTRUCTIONS>z"), "x</INSTRUCTIONS> y");
  EXPECT_EQ(goVoCursor("<my_tag>x</my_tag>  "), "");
  EXPECT_EQ(goVoCursor("  "), "  ");
  EXPECT_EQ(goVoCursor("<rules>never closed"), "<rules>never closed");
}

TEST(Transcript, ReadableTextOfPackedRecords) {
  EXPECT_EQ(bocGoiNhiPhan(pb(pb("xin chào các bạn"))), "xin chào các bạn");
  EXPECT_EQ(bocGoiNhiPhan(pb("  outer readable text  ")), "outer readable text");
  // Inner payload of fewer than 8 readable bytes: the outer one is tried.
  EXPECT_EQ(bocGoiNhiPhan(pb(pb("short"))), "");
  EXPECT_EQ(bocGoiNhiPhan(pb("1234567890 12")), "");  // digits are not letters
  EXPECT_EQ(bocGoiNhiPhan(pb("abc\x01"
                             "defghij")),
            "");  // control character
  EXPECT_EQ(bocGoiNhiPhan(pb("abcd\xff\xfe"
                             "efgh")),
            "");  // not UTF-8
  EXPECT_EQ(bocGoiNhiPhan("\x12\x03"
                          "abc"),
            "");
  EXPECT_EQ(bocGoiNhiPhan(std::string("\x0A\x00", 2)), "");
  EXPECT_EQ(bocGoiNhiPhan("\x0A\x7F"
                          "too short for its length"),
            "");
  EXPECT_TRUE(laChuDocDuoc("dòng một\nvà\tdòng hai"));
}

class Stores : public testing::TmpDir {};

TEST_F(Stores, CursorBlobStore) {
  const std::string path = at("store.db");
  {
    Db db(path);
    db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB)");
    db.exec("CREATE TABLE meta (key TEXT, value TEXT)");
    const std::string ins = "INSERT INTO blobs (id, data) VALUES (?, ?)";
    db.row(ins, {T("1"), B(R"({"role":"system","content":"You are an agent"})")});
    db.row(
        ins,
        {T("2"),
         B(R"({"role":"user","content":[{"type":"text","text":"<user_info>os</user_info>\n<user_query>Thêm nút xoá</user_query>"}]})")});
    db.row(ins, {T("3"), B(pb(pb("Thêm nút xoá")))});  // already a JSON turn
    db.row(
        ins,
        {T("4"),
         B(R"({"role":"assistant","content":[{"type":"reasoning","text":"nghĩ"},{"type":"text","text":"Đã thêm nút xoá vào thanh công cụ."}]})")});
    db.row(ins, {T("5"), B(pb(pb("# Kế hoạch: sửa thanh công cụ")))});
    db.row(ins, {T("6"), B(pb("Ghi chú riêng của agent về tệp"))});
    db.row(ins, {T("7"), B(std::string("\x0A\x04\x01\x02\x03\x04", 6))});
    db.row(ins, {T("8"), B("")});
    db.row(ins, {T("9"), B(R"({"role":"tool","content":"ls output"})")});
  }
  const std::string before = testing::docHet(path);
  const auto namesBefore = names();
  // Upper-case suffix: still a database.
  std::filesystem::rename(path, at("store.DB"));
  auto r = ReadTranscriptLuot("cursor", at("store.DB"), "", 0);
  ASSERT_TRUE(r.ok()) << r.loi->msg;
  EXPECT_EQ(r.size, static_cast<int64_t>(before.size()));
  EXPECT_EQ(r.luot, U({
                        {kUser, "Thêm nút xoá"},
                        {kBot, "Đã thêm nút xoá vào thanh công cụ."},
                        {kUser, "# Kế hoạch: sửa thanh công cụ"},
                        {kBot, "Ghi chú riêng của agent về tệp"},
                    }));
  // Read, never written: same bytes, no journal left beside it.
  EXPECT_EQ(testing::docHet(at("store.DB")), before);
  EXPECT_EQ(names().size(), namesBefore.size());

  auto again = ReadTranscriptLuot("cursor", at("store.DB"), "", r.size);
  EXPECT_TRUE(again.ok());
  EXPECT_TRUE(again.luot.empty());
  EXPECT_EQ(again.size, r.size);

  auto missing = ReadTranscriptLuot("cursor", at("none.db"), "", 0);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.size, 0);
}

TEST_F(Stores, OpencodeStore) {
  const std::string path = at("opencode.db");
  {
    Db db(path);
    db.exec("CREATE TABLE message (id TEXT PRIMARY KEY, session_id TEXT, time_created INTEGER, data TEXT)");
    db.exec(
        "CREATE TABLE part (id TEXT PRIMARY KEY, message_id TEXT, session_id TEXT, time_created INTEGER, data TEXT)");
    const std::string msg = "INSERT INTO message VALUES (?, ?, ?, ?)";
    db.row(msg, {T("m1"), T("ses_a"), I(1), T(R"({"role":"user"})")});
    db.row(msg, {T("m2"), T("ses_a"), I(2), T(R"({"role":"assistant","modelID":"x"})")});
    db.row(msg, {T("m3"), T("ses_b"), I(3), T(R"({"role":"user"})")});
    const std::string part = "INSERT INTO part VALUES (?, ?, ?, ?, ?)";
    // Inserted out of order: the reader orders by time.
    db.row(part, {T("p4"), T("m2"), T("ses_a"), I(40), T(R"({"type":"text","text":" Xong rồi. "})")});
    db.row(part, {T("p1"), T("m1"), T("ses_a"), I(10), T(R"({"type":"text","text":"Dọn thư mục build"})")});
    db.row(part, {T("p2"), T("m2"), T("ses_a"), I(20), T(R"({"type":"reasoning","text":"nghĩ đã"})")});
    db.row(part,
           {T("p3"), T("m2"), T("ses_a"), I(30), T(R"({"type":"tool","tool":"bash","state":{"status":"completed"}})")});
    db.row(part, {T("p5"), T("m2"), T("ses_a"), I(50), T("not json")});
    db.row(part, {T("p6"), T("m3"), T("ses_b"), I(60), T(R"({"type":"text","text":"phiên khác"})")});
  }
  const std::string before = testing::docHet(path);
  auto r = ReadTranscriptLuot("opencode", path, "ses_a", 0);
  ASSERT_TRUE(r.ok()) << r.loi->msg;
  EXPECT_EQ(r.size, static_cast<int64_t>(before.size()));
  EXPECT_EQ(r.luot, U({{kUser, "Dọn thư mục build"}, {kBot, "Xong rồi."}}));
  EXPECT_EQ(testing::docHet(path), before);

  for (int64_t from : {r.size, r.size + 10}) {
    auto same = ReadTranscriptLuot("opencode", path, "ses_a", from);
    EXPECT_TRUE(same.ok());
    EXPECT_TRUE(same.luot.empty());
    EXPECT_EQ(same.size, r.size);
  }
  EXPECT_TRUE(ReadTranscriptLuot("opencode", path, " ", 0).luot.empty());
  EXPECT_EQ(ReadTranscriptLuot("opencode", path, "ses_b", 0).luot, U({{kUser, "phiên khác"}}));
}

TEST_F(Stores, HermesStore) {
  const std::string path = at("state.db");
  {
    Db db(path);
    db.exec(
        "CREATE TABLE messages (id INTEGER PRIMARY KEY, session_id TEXT, role TEXT, content TEXT, "
        "active INTEGER, compacted INTEGER)");
    const std::string ins =
        "INSERT INTO messages (session_id, role, content, active, compacted) VALUES (?, ?, ?, ?, ?)";
    db.row(ins, {T("s1"), T("user"), T("câu đã nén"), I(1), I(1)});
    db.row(ins, {T("s1"), T("user"), T("câu bị gỡ"), I(0), I(0)});
    db.row(ins, {T("s1"), T("system"), T("hệ thống"), I(1), I(0)});
    db.row(ins, {T("s1"), T("user"), T(" Hỏi thật "), I(1), I(0)});
    db.row(ins, {T("s1"), T("assistant"), T("<timestamp>t</timestamp>Đáp"), I(1), I(0)});
    db.row(ins, {T("s1"), T("assistant"), T("  "), I(1), I(0)});
    db.exec("INSERT INTO messages (session_id, role, content, active, compacted) VALUES ('s1','assistant',NULL,1,0)");
    db.row(ins, {T("s2"), T("user"), T("khác"), I(1), I(0)});
  }
  auto r = ReadTranscriptLuot("hermes", path, "s1", 0);
  ASSERT_TRUE(r.ok()) << r.loi->msg;
  // No cleaning for this store: the text is the agent's own.
  EXPECT_EQ(r.luot, U({{kUser, "Hỏi thật"}, {kBot, "<timestamp>t</timestamp>Đáp"}}));
  auto same = ReadTranscriptLuot("hermes", path, "s1", r.size);
  EXPECT_TRUE(same.ok());
  EXPECT_TRUE(same.luot.empty());
  EXPECT_EQ(same.size, r.size);
}

TEST_F(Stores, JSONLinesFromByteAndBadLines) {
  const std::string path = at("s.jsonl");
  const std::string first = R"({"type":"user","message":{"role":"user","content":"một"}})"
                            "\n";
  testing::ghi(path, first +
                         "not json\n\n   {\n"
                         R"(  {"type":"assistant","message":{"role":"assistant","content":"hai"}}  )");
  auto all = ReadTranscriptLuot("claude", path, "", 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.luot, U({{kUser, "một"}, {kBot, "hai"}}));
  auto later = ReadTranscriptLuot("claude", path, "", static_cast<int64_t>(first.size()));
  EXPECT_EQ(later.luot, U({{kBot, "hai"}}));
  // A position at or past the end reads from the start again.
  EXPECT_EQ(ReadTranscriptLuot("claude", path, "", all.size).luot.size(), 2u);
  auto missing = ReadTranscriptLuot("claude", at("nope.jsonl"), "", 0);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.size, 0);
}

TEST_F(Stores, OverlongLineEndsTheRead) {
  const std::string path = at("big.jsonl");
  const std::string one = R"({"type":"user","message":{"role":"user","content":"trước"}})"
                          "\n";
  const std::string huge =
      R"({"type":"user","message":{"role":"user","content":")" + std::string(17 << 20, 'x') + "\"}}\n";
  const std::string after = R"({"type":"user","message":{"role":"user","content":"sau"}})"
                            "\n";
  testing::ghi(path, one + huge + after);
  auto r = ReadTranscriptLuot("claude", path, "", 0);
  EXPECT_TRUE(r.ok());  // the turns read so far, without the error
  EXPECT_EQ(r.luot, U({{kUser, "trước"}}));
  testing::ghi(path, huge + after);
  auto bad = ReadTranscriptLuot("claude", path, "", 0);
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(bad.luot.empty());
  EXPECT_GT(bad.size, 0);
}

}  // namespace
}  // namespace juv::juvagent
