// Registry and artifact downloads against the scriptable file server of
// tests/fakes: resumes, validators, give-ups and the digest check. Waits are
// recorded, not slept.
#include "internal/auth/artifact.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/artifactsign/artifactsign.h"
#include "tests/fakes/fake_files_fixture.h"

namespace juv::auth {
namespace {

using std::chrono::milliseconds;

class ArtifactDownload : public testfakes::FakeFilesTest {
 protected:
  void SetUp() override {
    FakeFilesTest::SetUp();
    if (HasFatalFailure()) return;
    opt.base = files->url();
    opt.nghi = [this](milliseconds d) { waits.push_back(d); };
  }
  TaiTuyChon opt;
  std::vector<milliseconds> waits;
};

TEST_F(ArtifactDownload, ResumesWithRangeAndStrongValidator) {
  auto f = files->put({{"path", "/api/app/host/download"},
                       {"size", 1 << 20},
                       {"etag", "\"e1\""},
                       {"answers", {{{"cut_at", 300000}}, {{"cut_at", 600000}}}}});
  std::vector<std::pair<int64_t, int64_t>> seen;
  auto r = DownloadArtifactStream(
      "tok", "/api/app/host/download", [&](int64_t got, int64_t total) { seen.emplace_back(got, total); }, opt);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->size(), 1u << 20);
  EXPECT_EQ(artifactsign::Sha256Hex(*r), f["sha256"]);
  auto reqs = files->requestsTo("/api/app/host/download");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_FALSE(reqs[0]["headers"].contains("range"));
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_FALSE(reqs[0]["headers"].contains("x-device-id"));
  EXPECT_EQ(reqs[1]["headers"]["range"], "bytes=300000-");
  EXPECT_EQ(reqs[1]["headers"]["if-range"], "\"e1\"");
  EXPECT_EQ(reqs[2]["headers"]["range"], "bytes=600000-");
  EXPECT_EQ(reqs[2]["headers"]["if-range"], "\"e1\"");
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(int64_t{1 << 20}, int64_t{1 << 20}));
}

TEST_F(ArtifactDownload, ServerIgnoringRangeStillGivesExactlyTheFile) {
  auto f = files->put({{"path", "/a"},
                       {"size", 1 << 20},
                       {"etag", "\"e1\""},
                       {"answers", {{{"cut_at", 300000}}, {{"ignore_range", true}}}}});
  auto r = DownloadArtifactStream("", "/a", {}, opt);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->size(), 1u << 20);
  EXPECT_EQ(artifactsign::Sha256Hex(*r), f["sha256"]);
  auto reqs = files->requestsTo("/a");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1]["headers"]["range"], "bytes=300000-");
  EXPECT_FALSE(reqs[0]["headers"].contains("authorization")) << "no token, no header";
}

TEST_F(ArtifactDownload, RefusedResumeStartsOverAndWeakTagIsNoValidator) {
  const char* lm = "Tue, 01 Dec 2026 10:00:00 GMT";
  files->put({{"path", "/a"},
              {"size", 1 << 20},
              {"etag", "W/\"weak\""},
              {"last_modified", lm},
              {"answers", {{{"cut_at", 300000}}}}});
  TaiTrangThai st;
  std::optional<Loi> err;
  EXPECT_EQ(downloadArtifactOnce("", "/a", st, {}, opt, err), 300000);
  ASSERT_TRUE(err);
  EXPECT_EQ(st.validator, lm);
  // The server now holds a smaller copy: the resume lies past its end.
  files->put({{"path", "/a"}, {"size", 1000}, {"last_modified", lm}});
  downloadArtifactOnce("", "/a", st, {}, opt, err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, "HTTP 416");
  EXPECT_TRUE(st.held.empty());
  downloadArtifactOnce("", "/a", st, {}, opt, err);
  EXPECT_FALSE(err);
  EXPECT_EQ(st.held.size(), 1000u);
  auto reqs = files->requestsTo("/a");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["headers"]["if-range"], lm);
  EXPECT_FALSE(reqs[2]["headers"].contains("range"));
}

TEST_F(ArtifactDownload, StalledBodyIsCutByTheIdleLimitAndResumed) {
  opt.hanIm = milliseconds(1000);
  auto f = files->put(
      {{"path", "/s"}, {"size", 200000}, {"etag", "\"s\""}, {"answers", {{{"stall_at", 100000}, {"stall", 4}}}}});
  std::vector<std::string> errs;
  auto r = DownloadArtifactStream("", "/s", {}, opt);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(artifactsign::Sha256Hex(*r), f["sha256"]);
  EXPECT_EQ(files->requestsTo("/s")[1]["headers"]["range"], "bytes=100000-");

  TaiTrangThai st;
  std::optional<Loi> err;
  files->put({{"path", "/s"}, {"size", 200000}, {"answers", {{{"stall_at", 100000}, {"stall", 4}}}}});
  EXPECT_EQ(downloadArtifactOnce("", "/s", st, {}, opt, err), 100000);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->msg, "tải không trọn vẹn: đứng im 1s không nhận byte nào");
}

int closedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);  // nothing listens there now
  return ntohs(a.sin_port);
}

TEST_F(ArtifactDownload, GivesUpOnSilenceMismatchAndRefusals) {
  // A closed port: three empty attempts, waits of 2 s and 4 s.
  TaiTuyChon closed = opt;
  closed.base = "http://127.0.0.1:" + std::to_string(closedPort());
  auto r = DownloadArtifactStream("", "/x", {}, closed);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(2000), milliseconds(4000)}));

  // A digest that never matches: two whole downloads, then the text.
  files->put({{"path", "/d"}, {"size", 1000}});
  auto d = TaiArtifactKiemSha("", "/d", std::string(64, 'a'), {}, opt);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().msg, "sha256 không khớp — gói trên máy chủ vừa được thay, đợi 1 phút rồi bấm cập nhật lại");
  EXPECT_EQ(files->requestsTo("/d").size(), 2u);
  // A digest in capitals matches.
  auto want = files->put({{"path", "/d"}, {"size", 1000}})["sha256"].get<std::string>();
  for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(TaiArtifactKiemSha("", "/d", want, {}, opt).ok());

  // The registry: 404 is final at once, 503 is tried three times.
  waits.clear();
  auto reg = FetchRegistry("", opt);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().msg, "HTTP 404");
  EXPECT_EQ(files->requestsTo("/api/app/registry").size(), 1u);
  files->put({{"path", "/api/app/registry"},
              {"data_b64", "e30="},
              {"answers", {{{"status", 503}}, {{"status", 503}}, {{"status", 503}}}}});
  reg = FetchRegistry("", opt);
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(reg.error().msg, "HTTP 503");
  EXPECT_EQ(files->requestsTo("/api/app/registry").size(), 4u);
  EXPECT_EQ(waits, (std::vector<milliseconds>{milliseconds(1500), milliseconds(4000)}));
  // A 503 then success: the document arrives.
  files->put({{"path", "/api/app/registry"}, {"data_b64", "e30="}, {"answers", {{{"status", 503}}}}});
  reg = FetchRegistry("", opt);
  ASSERT_TRUE(reg.ok());
  EXPECT_EQ(*reg, "{}");
}

TEST(ArtifactRules, RetryAndBackOff) {
  const std::pair<Loi, bool> cases[] = {
      {HTTPLoi(503, "", "HTTP 503"), true},
      {HTTPLoi(500, "", "HTTP 500"), true},
      {HTTPLoi(429, "", "HTTP 429"), true},
      {HTTPLoi(404, "", "HTTP 404"), false},
      {HTTPLoi(401, "", "HTTP 401"), false},
      {LoiTruyen(httpc::Error(httpc::Kind::Connect, "GET \"x\": Connection refused")), true},
      {LoiKhac("tải không trọn vẹn: HTTP 404 ở giữa"), true},  // the text alone decides nothing
  };
  for (const auto& [err, want] : cases) EXPECT_EQ(retryable(err), want) << err.msg;
  std::vector<long long> s;
  for (int n = 1; n < kTaiSoLan; ++n) s.push_back(taiNghi(n).count() / 1000);
  EXPECT_EQ(s, (std::vector<long long>{2, 4, 8, 15, 15, 15, 15}));
  EXPECT_EQ(goDuration(milliseconds(60000)), "1m0s");
  EXPECT_EQ(goDuration(milliseconds(1500)), "1.5s");
}

}  // namespace
}  // namespace juv::auth
