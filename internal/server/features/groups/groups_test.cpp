// The report checks, the speaker header and the reply command lines.
#include <gtest/gtest.h>

#include "internal/server/features/groups/say.h"

namespace juv::server {
namespace {

TEST(ReportText, SubstanceTable) {
  struct Case {
    const char* text;
    bool substantive;
  } cases[] = {
      {"OK", false},
      {"Ok", false},
      {"  done  ", false},
      {"Xong", false},
      {"N/A", false},
      {"...", false},
      {"—", false},
      {"-", false},
      {"test report", false},
      {"test xong rồi đây nhé", false},
      {"Done.", false},
      {"ok ok ok ok", false},
      {"", false},
      {"   ", false},
      {"x", false},
      {"42", true},
      {"3 files", true},
      {"٣ ملفات", true},  // an Arabic-Indic digit counts
      {"Đã sửa xong 3 lỗi", true},
      {"sửa lỗi đăng nhập", true},
      {"hai chữ", false},
      {"Sửa\u00a0hết\u3000lỗi", true},  // Unicode spaces split words
      // Two words with a digit, longer than 80 characters.
      {"v1 aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSubstantiveReportResult(c.text), c.substantive) << "«" << c.text << "»";
  EXPECT_EQ(agentChatMeaningfulWordCount("Đã sửa xong 3 lỗi"), 4);
  EXPECT_EQ(agentChatMeaningfulWordCount("\"ok\", done! test? 'no'"), 0);
}

TEST(ReportText, GroupMessageChecks) {
  struct Case {
    const char* type;
    const char* from;
    const char* to;
    const char* job;
    const char* text;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"report", "dev-a:2", "admin", "", "ok", nullptr},
      {"report", "dev-a:2", "dev-a:1", "", "đã sửa ba lỗi", "report phải có job_id"},
      {"ping", "dev-a:2", "dev-a:1", "j1", "ok", "report nội dung không hợp lệ (tránh test/ok rỗng)"},
      {"Question ", "dev-a:2", "dev-a:1", "", "ok?", nullptr},
      {"status", "dev-a:2", "dev-b:7", "", "-", nullptr},
      {"report", "dev-a:2", "dev-a:1", "j1", "đã sửa ba lỗi", nullptr},
      {"report", "", "admin", "", "x", "thiếu from/source_key"},
      {"question", "__user__", "dev-a:1", "", "x", "source_key không hợp lệ (conv phải > 0)"},
      {"question", "dev-a:0", "dev-a:1", "", "x", "source_key không hợp lệ (conv phải > 0)"},
  };
  for (const auto& c : cases) {
    auto e = validateGroupSay(c.type, c.from, c.to, c.job, c.text);
    if (c.err)
      EXPECT_EQ(e.value_or("(none)"), c.err) << c.type << " " << c.to;
    else
      EXPECT_FALSE(e) << c.type << " " << c.to << ": " << *e;
  }
  EXPECT_EQ(normalizeSayType(" Question "), "question");
  EXPECT_EQ(normalizeSayType("ping"), "report");
  EXPECT_TRUE(isJobReportToLead("", " dev-a:1", "j1", "dev-a:1 "));
  EXPECT_FALSE(isJobReportToLead("status", "dev-a:1", "j1", "dev-a:1"));
  EXPECT_FALSE(isJobReportToLead("report", "dev-a:1", " ", "dev-a:1"));
  EXPECT_FALSE(isJobReportToLead("report", "__user__", "j1", "__user__"));
}

TEST(ReportText, DuplicateNeedsSameJobSourceAndSubstance) {
  auto entry = [](const char* job, const char* src, const char* dir, const char* status, const char* result) {
    CloudChatLogEntry e;
    e.jobID = job;
    e.sourceKey = src;
    e.direction = dir;
    e.status = status;
    e.result = result;
    return e;
  };
  std::vector<CloudChatLogEntry> log{entry("j1", "dev-a:3", "report", "report", "đã sửa ba lỗi"),
                                     entry("j2", "dev-a:2", "report", "report", "ok"),
                                     entry("j3", "dev-a:2", "question", "question", "câu hỏi dài đủ chữ"),
                                     entry(" j4 ", " dev-a:2 ", "status", "report", "đã xong phần việc")};
  EXPECT_FALSE(findExistingGroupReport(log, "j1", "dev-a:2"));  // another member's
  EXPECT_TRUE(findExistingGroupReport(log, "j1", "dev-a:3"));
  EXPECT_FALSE(findExistingGroupReport(log, "j2", "dev-a:2"));  // trivial earlier
  EXPECT_FALSE(findExistingGroupReport(log, "j3", "dev-a:2"));  // not a report
  EXPECT_TRUE(findExistingGroupReport(log, "j4", "dev-a:2"));
  EXPECT_FALSE(findExistingGroupReport(log, "", "dev-a:3"));
}

TEST(SayLines, HeaderAndCommandLines) {
  EXPECT_EQ(formatAgentChatPrompt("dev-1:42", "xong việc"), "[Từ conv 42]: xong việc");
  EXPECT_EQ(formatAgentChatPrompt("admin", "x"), "[Từ admin]: x");
  EXPECT_EQ(formatAgentChatPrompt("__user__", "tiếp"),
            "[Từ User]: tiếp\n\n(Nhắc: bạn là ĐIỀU PHỐI — hãy CHIA việc cho các agent slave qua tool delegate, "
            "ĐỪNG tự làm hết.)");
  EXPECT_EQ(sayJSONBody({{"b", "<a&b>"}, {"a", "it's"}}), R"({"a":"it'\''s","b":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(sayJSONBody({{"a", "\xff"}}), "{}");
  EXPECT_EQ(agentChatSayLocalURL("http://127.0.0.1:9123/"), "http://127.0.0.1:9123/api/agent-chat/send");
  EXPECT_EQ(agentChatSayLocalURL("http://localhost/"), "http://127.0.0.1:8765/api/agent-chat/send");
  EXPECT_EQ(buildLocalSayCurl("http://127.0.0.1:1/api/agent-chat/send", "g", "d:2", "d:1", "report", "s", "it's", ""),
            "juv api POST 'http://127.0.0.1:1/api/agent-chat/send' "
            R"('{"from":"d:2","full_report":"it'\''s","group_id":"g","short_report":"s","to":"d:1","type":"report"}')");
  EXPECT_EQ(buildCloudSayCurl("https://c.example//", "g", "d:2", "d:1", "report", "s", "f", "pw", "j"),
            "juv api POST 'https://c.example/api/app/agent-chat/say' "
            R"('{"from":"d:2","full_report":"f","group_id":"g","job_id":"j","password":"pw","short_report":"s",)"
            R"("to":"d:1","type":"report"}')");
}

}  // namespace
}  // namespace juv::server
