// A member's report file, as any program in its folder may write it: parsed
// without a crash, no value holds the separator or surrounding spaces, a
// complete file has its end mark, and the file name made of a job id stays
// one plain name.
#include <string>

#include "internal/base/text.h"
#include "internal/server/features/groups/reports.h"
#include "tests/fuzz/fuzz_util.h"

using namespace juv::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = juv::fuzz::View(data, size);
  const ReportFileContent c = parseReportFileContent(in);
  for (const std::string* v : {&c.groupID, &c.taskID, &c.shortText, &c.fullText}) {
    FUZZ_CHECK(v->find("[~~]") == std::string::npos, in);
    FUZZ_CHECK(*v == juv::TrimSpace(*v), in);
  }
  if (isReportFileComplete(in)) FUZZ_CHECK(c.ended, in);
  const std::string name = agentChatReportFileRelName(in);
  for (char ch : agentChatReportFileSafeID(in)) {
    const bool plain =
        (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    FUZZ_CHECK(plain, in);
  }
  FUZZ_CHECK(name.find('/') == std::string::npos, in);
  return 0;
}
