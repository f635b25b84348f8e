// Report files as members write them, taken from a real folder, and the
// delegation's lines.
#include "internal/server/features/groups/reports.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "internal/server/features/groups/delegate.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(ReportFile, ParseTable) {
  struct Case {
    const char* text;
    const char* group;
    const char* task;
    const char* shortText;
    const char* full;
    int64_t lead;
    bool ended;
  } cases[] = {
      {"Groupid=g\n[~~]\nTaskid=j\n[~~]\nShort=s\n[~~]\nFull=f\n[~~]\nEnd", "g", "j", "s", "f", 0, true},
      // Any case, spaces and blank lines around.
      {"\n  GROUPID = g \n[~~]\n\n taskID=j\n[~~]\n full=  a\nb  \n[~~]\n  END \n", "g", "j", "", "a\nb", 0, true},
      // No separator before End: it belongs to Full, and there is no end mark.
      {"Taskid=j\n[~~]\nFull=viết xong\nEnd", "", "j", "", "viết xong\nEnd", 0, false},
      // "=" inside a value stays; the separator cuts.
      {"Full=a=b=c [~~] rest", "", "", "", "a=b=c", 0, false},
      // The last of a key wins; unknown keys and "=x" are ignored.
      {"Short=a[~~]Short=b[~~]=x[~~]Color=red", "", "", "b", "", 0, false},
      {"RequireLeadAnswer=1", "", "", "", "", 1, false},
      {"require_lead_answer=2[~~]require_lead_answer=có", "", "", "", "", 2, false},
      {"require_lead_answer=x", "", "", "", "", 0, false},
  };
  for (const auto& c : cases) {
    ReportFileContent r = parseReportFileContent(c.text);
    EXPECT_EQ(r.groupID, c.group) << c.text;
    EXPECT_EQ(r.taskID, c.task) << c.text;
    EXPECT_EQ(r.shortText, c.shortText) << c.text;
    EXPECT_EQ(r.fullText, c.full) << c.text;
    EXPECT_EQ(r.requireLeadAnswer, c.lead) << c.text;
    EXPECT_EQ(r.ended, c.ended) << c.text;
  }
  EXPECT_TRUE(isReportFileComplete("Full=Đã viết hàm cộng hai số\n[~~]\nEnd"));
  EXPECT_TRUE(isReportFileComplete("Short=đã sửa ba lỗi\n[~~]\nFull=ok\n[~~]\nend"));
  EXPECT_FALSE(isReportFileComplete("Full=done\n[~~]\nEnd"));
  EXPECT_FALSE(isReportFileComplete("Full=Đã viết hàm cộng hai số"));
  EXPECT_FALSE(isReportFileComplete("  \n"));
}

TEST(ReportFile, NamesAndPaths) {
  EXPECT_EQ(agentChatReportFileSafeID(" job-1_a "), "job-1_a");
  EXPECT_EQ(agentChatReportFileSafeID("a/b.c đ😀"), "a_b_c___");  // one per code point
  EXPECT_EQ(agentChatReportFileRelName("../x"), ".juv-report-___x.txt");
  EXPECT_EQ(agentChatReportFilePath("j", " /w/m ", "/cfg/r"), "/w/m/.juv-report-j.txt");
  EXPECT_EQ(agentChatReportFilePath("j", "", "/cfg/r"), "/cfg/r/juv-report-j.txt");
}

class IngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-report-test-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/.juv-report-j1.txt";
    job.groupID = "g";
    job.jobID = "j1";
    job.now = steady_clock::now();
    job.stableFor = milliseconds(2000);
    job.logReport = [this](const ReportFileContent& c, const std::string& s) {
      logged.push_back(s + "|" + c.fullText);
    };
  }
  void TearDown() override { fs::remove_all(dir); }
  void write(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  std::optional<DelegateReport> poll(int afterMs = 0) {
    job.now += milliseconds(afterMs);
    return tryIngestReportFile(path, mem, job);
  }

  std::string dir, path;
  ReportIngestJob job;
  ReportPollMemory mem;
  std::vector<std::string> logged;
};

TEST_F(IngestTest, CompleteFileIsTakenLoggedAndRemoved) {
  write(path, "Groupid=g\n[~~]\nTaskid=j1\n[~~]\nShort=xong hàm\n[~~]\nFull=Đã viết hàm cộng hai số\n[~~]\nEnd");
  auto r = poll();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->shortReport, "xong hàm");
  EXPECT_EQ(r->fullReport, "Đã viết hàm cộng hai số");
  EXPECT_EQ(logged, std::vector<std::string>{"xong hàm|Đã viết hàm cộng hai số"});
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(IngestTest, FilesThatAreNeverTaken) {
  for (const char* text : {
           "Groupid=g\n[~~]\nTaskid=j1\n[~~]\nShort=đã xong việc\n[~~]\nFull=done\n[~~]\nEnd",  // trivial Full
           "Groupid=other\n[~~]\nTaskid=j1\n[~~]\nFull=Đã viết hàm cộng\n[~~]\nEnd",            // another group
           "Taskid=j2\n[~~]\nFull=Đã viết hàm cộng\n[~~]\nEnd",                                 // another job
       }) {
    write(path, text);
    mem = {};
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(poll(2500)) << text;
    EXPECT_TRUE(fs::exists(path)) << text;
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(IngestTest, UnfinishedFileWaitsForStableSize) {
  write(path, "Taskid=j1\n[~~]\nFull=Đã viết hàm cộng hai số\nEnd");  // no group: accepted; no end mark
  EXPECT_FALSE(poll());
  EXPECT_FALSE(poll(1500));  // same size, not 2 s yet
  write(path, "Taskid=j1\n[~~]\nFull=Đã viết hàm cộng hai số và test\nEnd");
  EXPECT_FALSE(poll(1000));  // grew: measured again
  EXPECT_FALSE(poll(1999));
  auto r = poll(1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fullReport, "Đã viết hàm cộng hai số và test\nEnd");
  EXPECT_EQ(r->shortReport, "Đã viết hàm cộng hai số và test End");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(IngestTest, VanishedFileIsMeasuredAgain) {
  write(path, "Taskid=j1\n[~~]\nFull=Đã viết hàm cộng hai số");
  EXPECT_FALSE(poll());
  fs::remove(path);
  EXPECT_FALSE(poll(1000));
  EXPECT_EQ(mem.lastSize, -1);
  write(path, "Taskid=j1\n[~~]\nFull=Đã viết hàm cộng hai số");
  EXPECT_FALSE(poll(1500));
  EXPECT_FALSE(poll(1500));
  EXPECT_TRUE(poll(1000));
}

TEST_F(IngestTest, LinksAndLargeFilesAreNeitherReadNorRemoved) {
  const std::string outside = dir + "/outside.txt";
  write(outside, "Groupid=g\n[~~]\nTaskid=j1\n[~~]\nFull=Đã viết hàm cộng hai số\n[~~]\nEnd");
  ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll(2500));
  EXPECT_TRUE(fs::is_symlink(path));
  EXPECT_TRUE(fs::exists(outside));
  fs::remove(path);

  std::string big = "Taskid=j1\n[~~]\nFull=Đã viết hàm cộng hai số " + std::string(kReportFileMax, 'x') + "\n[~~]\nEnd";
  write(path, big);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(poll(2500));
  EXPECT_TRUE(fs::exists(path));
  fs::remove(path);

  fs::create_directory(path);  // not a plain file
  EXPECT_FALSE(poll(2500));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_TRUE(logged.empty());
}

CloudChatLogEntry entry(int64_t id, const char* job, const char* src, const char* dir, const char* status,
                        const char* prompt, const char* result, int64_t at) {
  CloudChatLogEntry e;
  e.id = id;
  e.jobID = job;
  e.sourceKey = src;
  e.direction = dir;
  e.status = status;
  e.prompt = prompt;
  e.result = result;
  e.createdAt = at;
  return e;
}

TEST(ReportLog, FindByMemberAndLatest) {
  std::vector<CloudChatLogEntry> log{
      entry(1, "j1", "dev-b:9", "task", "task", "hàm cộng", "viết hàm cộng", 10),
      entry(2, "j1", "dev-b:9", "report", "report", "", "ok", 11),  // trivial
      entry(3, " j1 ", " dev-b:9 ", "say", "report", "", " Đã viết hàm cộng hai số ", 12),
      entry(4, "j1", "dev-a:5", "report", "report", "khác", "một báo cáo khác nữa", 12),
      entry(5, "j1", "dev-b:9", "report", "report", "sau", "báo cáo viết sau cùng", 11),
  };
  auto r = findDelegateReport(log, "j1", "dev-b:9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fullReport, "Đã viết hàm cộng hai số");
  EXPECT_EQ(r->shortReport, "Đã viết hàm cộng hai số");
  EXPECT_FALSE(findDelegateReport(log, "j1", "admin"));
  EXPECT_FALSE(findDelegateReport(log, "j2", "dev-b:9"));
  // Equal created_at: the greater id; the source is not compared.
  auto latest = findLatestJobReport(log, "j1");
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->id, 4);
  EXPECT_FALSE(findLatestJobReport(log, "j9"));
}

TEST(DelegateLines, PromptsAndOutcomes) {
  const std::string local = buildDelegateSlaveInjectPrompt("J", " viết hàm cộng ", "G", "d:1", 30, "d:2", true, "u");
  EXPECT_EQ(local,
            "[Việc từ lead — job J] viết hàm cộng\n\nLàm xong, GHI báo cáo vào file .juv-report-J.txt trong thư mục "
            "làm việc của bạn.\nTheo ĐÚNG mẫu (dễ hơn JSON); chỉ thay Short và Full, giữ Groupid/Taskid, kết thúc bằng "
            "End:\n\nGroupid=G\n[~~]\nTaskid=J\n[~~]\nShort=<tóm tắt ≤30 chữ, 1 dòng>\n[~~]\nFull=<báo cáo đầy đủ, "
            "nhiều dòng OK>\n[~~]\nEnd\n\nỞ terminal chỉ in TỐI ĐA 30 chữ.");
  const std::string remote = buildDelegateSlaveInjectPrompt("J", "it's", "G", "d:1", 12, "e:9", false,
                                                            "http://127.0.0.1:7/api/agent-chat/send");
  EXPECT_EQ(remote,
            "[Việc từ lead — job J] it's\n\nXong báo cáo qua:\njuv api POST "
            "'http://127.0.0.1:7/api/agent-chat/send' "
            R"('{"from":"e:9","full_report":"báo cáo đầy đủ","group_id":"G","job_id":"J","require_lead_answer":"0",)"
            R"("short_report":"≤12 chữ","to":"d:1","type":"report"}')"
            "\n\nỞ terminal chỉ in TỐI ĐA 12 chữ.");
  EXPECT_EQ(delegateResultSuccessLine("J", "M", "một hai ba bốn", 7), "[✓ job J · M] một hai… (full: /result job J)");
  EXPECT_EQ(delegateResultSuccessLine("J", "M", std::string(31, 'a'), 0),
            "[✓ job J · M] " + std::string(30, 'a') + "… (full: /result job J)");
  EXPECT_EQ(
      delegatePendingNudgeLine(agentChatPingLocalURL("http://127.0.0.1:5/"), " d:2 "),
      "Xong chưa? Slave nào TREO thì restart nó: GET http://127.0.0.1:5/api/agent-chat/ping?slaveid=d:2. Đừng chờ "
      "vô hạn — restart hoặc giao con khác.");
  EXPECT_EQ(agentChatDelegateLocalURL("http://localhost/"), "http://127.0.0.1:8765/api/agent-chat/delegate");
  EXPECT_EQ(buildDelegateSlavePingPrompt(""), "Xong chưa?");
  EXPECT_EQ(buildDelegateSlavePingPrompt("J"), "Xong chưa? (job J) — tiếp tục và báo cáo khi xong.");
  EXPECT_NE(genAgentChatJobID(), genAgentChatJobID());
  EXPECT_TRUE(std::regex_match(genAgentChatJobID(), std::regex(R"(^job-\d+-[0-9a-f]{12}$)")));
}

TEST(DelegateJobsTable, AbortedSetAndPending) {
  DelegateJobs t;
  t.markAborted("  ");
  t.markAborted(" g ");
  EXPECT_TRUE(t.isAborted("g"));
  t.clearAborted("g ");
  EXPECT_FALSE(t.isAborted("g"));
  t.put({"g", "j1", "d:1", "d:2", "x", "", 30, {}});
  t.put({"h", "j2", "d:1", "d:2", "x", "", 30, {}});
  EXPECT_EQ(t.pendingFor("g", "d:2"), "j1");
  EXPECT_EQ(t.pendingFor("g", "d:3"), "");
  EXPECT_EQ(t.ofGroup("h").size(), 1u);
  t.remove("j1");
  EXPECT_FALSE(t.get("j1"));
}

}  // namespace
}  // namespace juv::server
