// The management channel against the live stand-in proxy: the password's
// files, the plain-copy scrub, the listing's two path generations and the
// channel check.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "pkg/cpa/cpa_testutil.h"

namespace juv::cpa {
namespace {

using testutil::modeOf;
using testutil::readAll;

class CpaMgmt : public testutil::TempHome {};

TEST_F(CpaMgmt, PasswordIsMadeOnceKeptOwnerOnlyAndReachesOnlyTheLaunchFiles) {
  Manager& mg = manager(testutil::freePort());
  auto pw = mg.mgmtPassword();
  ASSERT_TRUE(pw.ok()) << pw.error().msg;
  EXPECT_TRUE(std::regex_match(*pw, std::regex("juv-[0-9a-f]{32}"))) << *pw;
  EXPECT_EQ(readAll(mg.mgmtKeyPath()), *pw + "\n");
  EXPECT_EQ(readAll(mg.mgmtEnvPath()), "MANAGEMENT_PASSWORD=" + *pw + "\n");
  EXPECT_EQ(modeOf(mg.mgmtKeyPath()), 0600u);
  EXPECT_EQ(modeOf(mg.mgmtEnvPath()), 0600u);
  EXPECT_EQ(*mg.mgmtPassword(), *pw) << "a second use keeps the password";

  // A key file of white space only counts as none.
  testutil::writeAll(mg.mgmtKeyPath(), " \n\t\n");
  auto again = mg.mgmtPassword();
  ASSERT_TRUE(again.ok());
  EXPECT_NE(*again, *pw);
  EXPECT_EQ(readAll(mg.mgmtKeyPath()), *again + "\n");

  mg.ensureMgmtLaunch();
  EXPECT_EQ(modeOf(mg.mgmtRunPath()), 0700u);
  EXPECT_EQ(std::system(("sh -n '" + mg.mgmtRunPath() + "'").c_str()), 0) << readAll(mg.mgmtRunPath());
  EXPECT_EQ(std::getenv("MANAGEMENT_PASSWORD"), nullptr) << "the host's own environment never holds it";
}

TEST_F(CpaMgmt, ScrubRemovesOnlyThePlainSectionOfTheCurrentPassword) {
  const std::string pw = "juv-0123456789abcdef0123456789abcdef";
  const std::string section = "# JUV: bật Management API\nremote-management:\n  secret-key: \"" + pw + "\"\n\n";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"port: 1\n" + section + "x: 1\n", "port: 1\nx: 1\n"},
      {section + "x: 1", "x: 1"},
      // Another password: the file stays as it is.
      {"# JUV: bật Management API\nremote-management:\n  secret-key: \"juv-other\"\n\nx: 1\n",
       "# JUV: bật Management API\nremote-management:\n  secret-key: \"juv-other\"\n\nx: 1\n"},
  };
  Manager& mg = manager(testutil::freePort());
  testutil::writeAll(mg.mgmtKeyPath(), pw + "\n");
  for (const auto& c : cases) {
    testutil::writeAll(cpaConfigTarget(), c.in);
    mg.scrubMgmtPlaintextConfig(pw);
    EXPECT_EQ(readAll(cpaConfigTarget()), c.want) << c.in;
  }
  EXPECT_EQ(modeOf(cpaConfigTarget()), 0600u) << "a scrubbed file is owner-only";
}

TEST_F(CpaMgmt, ListingFindsAccountIndexesOnEitherGenerationAndResetsQuota) {
  const int port = testutil::freePort();
  installStandin(port);
  account("abc.json", R"({"type":"gemini","email":"a@x.test"})");
  account("zed.json", R"({"type":"claude"})");
  Manager& mg = manager(port);
  ASSERT_TRUE(mg.ensureRunning().ok()) << readAll(cpaLogPath());
  auto state = nlohmann::json::parse(standin("/__standin/state"));
  EXPECT_EQ(state.value("password", ""), *mg.mgmtPassword()) << "the engine got the password";

  for (const char* gen : {"v8", "v0"}) {
    scenario(std::string(R"({"mgmt":")") + gen + "\"}");
    auto idx = mg.mgmtAuthIndexCuaTep("  /somewhere/abc.json.off ");
    ASSERT_TRUE(idx.ok()) << gen << ": " << idx.error().msg;
    EXPECT_EQ(*idx, "idx-0") << gen;
    EXPECT_TRUE(mg.mgmtResetQuota(*idx).ok()) << gen;
    auto none = mg.mgmtAuthIndexCuaTep("khac.json");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().msg, "không thấy auth_index cho khac.json");
  }
  // The older generation answered only after the newer one's 404.
  auto calls = nlohmann::json::parse(standin("/__standin/calls"));
  bool v8Then404 = false;
  for (size_t i = 0; i + 1 < calls.size(); ++i)
    if (calls[i]["path"] == "/v8/management/credentials" && calls[i + 1]["path"] == "/v0/management/auth-files")
      v8Then404 = true;
  EXPECT_TRUE(v8Then404);

  scenario(R"({"mgmt":"v8","mgmt_status":500})");
  auto bad = mg.mgmtListCreds();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().msg, "management /v8/management/credentials → HTTP 500");
  EXPECT_EQ(mg.mgmtResetQuota("idx-0").error().msg, "reset-quota HTTP 500: {\"error\": \"scripted failure\"}");
  EXPECT_EQ(mg.mgmtResetQuota("  ").error().msg, "thiếu auth_index");

  scenario(R"({"mgmt":"none"})");
  EXPECT_EQ(mg.mgmtResetQuota("idx-0").error().msg, kErrMgmtTat);
  int restarts = 0;
  mg.reload = [&] { ++restarts; };
  auto t0 = std::chrono::steady_clock::now();
  Status st = mg.damBaoMgmt();
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().msg, kErrMgmtTat);
  EXPECT_EQ(restarts, 1);
  EXPECT_GE(took, std::chrono::milliseconds(7900));
  EXPECT_LT(took, std::chrono::seconds(12));

  scenario(R"({"mgmt":"v8"})");
  EXPECT_TRUE(mg.damBaoMgmt().ok());
  EXPECT_EQ(restarts, 1) << "a working channel needs no restart";
}

}  // namespace
}  // namespace juv::cpa

namespace juv::cpa {
namespace {

TEST(CpaTrace, TraceIdsAndAccountNamesReadAsTheLogWritesThem) {
  EXPECT_EQ(traceShort(" req-1a2b3c4d "), "1a2b3c4d");
  EXPECT_EQ(traceShort("1a2b3c4d"), "1a2b3c4d");
  EXPECT_EQ(traceShort("req-"), "req-");
  EXPECT_EQ(emailOf("codex-a@x.test"), "a@x.test");
  EXPECT_EQ(emailOf("antigravity-0a1B2c3D-b@x.test-free"), "b@x.test");
  EXPECT_EQ(emailOf("-x@y"), "-x@y");
  EXPECT_EQ(emailOfFile("gemini-c@x.test.json"), "c@x.test");
}

class CpaTraceLive : public testutil::TempHome {};

TEST_F(CpaTraceLive, TheServingAccountIsFoundInTheLogThenInTheJournal) {
  const int port = testutil::freePort();
  installStandin(port, "", "debug: false\n");
  account("codex-a@x.test.json", R"({"type":"codex"})");
  account("gemini-b@x.test.json", R"({"type":"gemini"})");
  Manager& mg = manager(port);
  EXPECT_TRUE(mg.ensureCPADebug());
  EXPECT_NE(readAll(cpaConfig()).find("debug: true # Keppo cần log này để biết acc nào vừa trả lời\n"),
            std::string::npos);
  EXPECT_FALSE(mg.ensureCPADebug()) << "already on";
  ASSERT_TRUE(mg.ensureRunning().ok()) << readAll(cpaLogPath());

  httpc::Request rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  rq.headers = {{"Authorization", "Bearer rv-tavu"}, {"Content-Type", "application/json"}};
  rq.body = R"({"model":"gpt-5","messages":[{"role":"user","content":"hi"}]})";
  rq.timeout = std::chrono::seconds(5);
  auto r = httpc::Perform(rq);
  ASSERT_TRUE(r.ok());
  const std::string id = r->Header("X-Cpa-Trace-Id");
  ASSERT_EQ(id.size(), 8u);
  ASSERT_TRUE(testutil::waitFor([&] { return readAll(cpaLogPath()).find("[" + id + "]") != std::string::npos; }));
  EXPECT_EQ(servedAccount("req-" + id), "a@x.test");
  EXPECT_EQ(servedAccount("req-00000000"), "");

  // The log gone (a service writes to its journal): the journal answers.
  testutil::writeAll(cpaLogPath(), "");
  testutil::writeAll(root + "/journal", "[t] [" + id + "] Use OAuth provider=gemini auth_file=gemini-b@x.test.json\n");
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (std::string(JUV_SOURCE_DIR) + "/tests/fakes/stubs:" + oldPath).c_str(), 1);
  setenv("JUV_STUB_JOURNAL", (root + "/journal").c_str(), 1);
  EXPECT_EQ(servedAccount("req-" + id), "b@x.test");
  setenv("PATH", oldPath.c_str(), 1);
  unsetenv("JUV_STUB_JOURNAL");
}

TEST_F(CpaTraceLive, OnlyTheLogsLastQuarterMebibyteIsRead) {
  std::string big = "[abc12345] auth_file=old-a@x.test.json\n";
  big += std::string(300 * 1024, 'x') + "\n";
  // The newest line of the call names no account file: the one before does.
  big += "[def67890] auth_file=codex-y@x.test.json\n[def67890] auth_file=codex-z@x.test\n";
  testutil::writeAll(cpaLogPath(), big);
  auto lines = tailFile(cpaLogPath(), 400);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[def67890] auth_file=codex-z@x.test");
  EXPECT_EQ(servedAccount("abc12345"), "") << "scrolled out of the tail";
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (std::string(JUV_SOURCE_DIR) + "/tests/fakes/stubs:" + oldPath).c_str(), 1);
  EXPECT_EQ(servedAccount("x-def67890"), "y@x.test");
  setenv("PATH", oldPath.c_str(), 1);
}

}  // namespace
}  // namespace juv::cpa
