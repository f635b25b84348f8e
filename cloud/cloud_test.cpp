#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/artifacts.h"
#include "cloud/crypto.h"
#include "cloud/service.h"
#include "internal/artifactsign/artifactsign.h"
#include "internal/httpd/recorder.h"
#include "internal/updater/artifact.h"
#include "internal/updater/version.h"

namespace juv::cloud {
namespace {

using nlohmann::json;

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-cloud-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    svc_ = open();
  }
  void TearDown() override {
    svc_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)std::system(cmd.c_str());
  }
  std::unique_ptr<Service> open() {
    auto s = Service::Open(dir_ + "/cloud.db", [this] { return clock_; });
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().msg);
    return s.ok() ? std::move(*s) : nullptr;
  }

  // A code for the verifier's challenge, as the page's button issues it.
  std::string code(const std::string& verifier, const std::string& state = "st-1") {
    auto c = svc_->IssueCode({kRedirect, state, s256(verifier)});
    EXPECT_TRUE(c.ok());
    return c.ok() ? *c : "";
  }
  Answer redeem(const json& fields) {
    json body{{"grant_type", "authorization_code"}, {"client_id", "tbg-xljysrq"}, {"redirect_uri", kRedirect}};
    body.update(fields);
    return svc_->Token(body.dump());
  }

  static constexpr const char* kRedirect = "http://127.0.0.1:8765/callback";
  const std::string verifier_ = std::string(64, 'v');
  std::string dir_;
  int64_t clock_ = 1'800'000'000;
  std::unique_ptr<Service> svc_;
};

TEST(CloudCrypto, PKCEAndRedirects) {
  // The RFC 7636 appendix B example.
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  EXPECT_TRUE(
      pkceMatches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(
      pkceMatches("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXj", "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"));
  EXPECT_FALSE(pkceMatches("short", s256("short")));  // under 43 characters

  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"http://127.0.0.1:8765/callback", true},
      {"http://localhost:1/callback", true},
      {"http://127.0.0.1/callback", false},
      {"https://127.0.0.1:8765/callback", false},
      {"http://127.0.0.1:8765/callback?x", false},
      {"http://127.0.0.1:8765/other", false},
      {"http://127.0.0.1.evil.com:80/callback", false},
      {"http://localhost:99999/callback", false},
      {"http://user@127.0.0.1:8765/callback", false},
      {"http://127.0.0.1:0/callback", false},
  };
  for (const auto& c : cases) EXPECT_EQ(redirectAllowed(c.uri), c.ok) << c.uri;
}

TEST_F(CloudTest, CodeIsSingleUseAndNeedsTheVerifier) {
  std::string c = code(verifier_);
  Answer wrong = redeem({{"code", c}, {"code_verifier", std::string(64, 'w')}});
  EXPECT_EQ(wrong.status, 400);
  // A failed try spends the code: the right verifier comes too late.
  EXPECT_EQ(redeem({{"code", c}, {"code_verifier", verifier_}}).status, 400);

  std::string c2 = code(verifier_);
  Answer ok = redeem({{"code", c2}, {"code_verifier", verifier_}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = json::parse(ok.body);
  EXPECT_EQ(j["user"]["roles"], json::array({"owner"}));
  EXPECT_TRUE(svc_->TokenValid(j["access_token"].get<std::string>()));
  EXPECT_EQ(redeem({{"code", c2}, {"code_verifier", verifier_}}).status, 400);

  // Another return address than the page's is refused.
  std::string c3 = code(verifier_);
  EXPECT_EQ(
      redeem({{"code", c3}, {"code_verifier", verifier_}, {"redirect_uri", "http://localhost:8765/callback"}}).status,
      400);
}

TEST_F(CloudTest, CodeExpiresAfterTwoMinutes) {
  std::string c = code(verifier_);
  clock_ += kCodeTTL + 1;
  EXPECT_EQ(redeem({{"code", c}, {"code_verifier", verifier_}}).status, 400);
}

TEST_F(CloudTest, RedeemByState) {
  EXPECT_EQ(redeem({{"state", "nothing-yet"}, {"code_verifier", verifier_}}).status, 404);
  code(verifier_, "st-9");
  // Fresh codes are left for the browser to bring back.
  EXPECT_EQ(redeem({{"state", "st-9"}, {"code_verifier", verifier_}}).status, 404);
  clock_ += 11;
  EXPECT_EQ(redeem({{"state", "st-9"}, {"code_verifier", verifier_}}).status, 200);
  EXPECT_EQ(redeem({{"state", "st-9"}, {"code_verifier", verifier_}}).status, 400);
}

TEST_F(CloudTest, TokensExpireAndAreKeptOnlyAsHashes) {
  auto a = redeem({{"code", code(verifier_)}, {"code_verifier", verifier_}});
  ASSERT_EQ(a.status, 200);
  std::string token = json::parse(a.body)["access_token"];
  EXPECT_GE(token.size(), 43u);
  EXPECT_FALSE(svc_->TokenValid("unknown"));
  EXPECT_FALSE(svc_->TokenValid(""));
  svc_ = open();  // survives a restart
  EXPECT_TRUE(svc_->TokenValid(token));
  clock_ += kTokenTTL;
  EXPECT_FALSE(svc_->TokenValid(token));

  std::string bytes;
  for (const char* f : {"/cloud.db", "/cloud.db-wal"}) {
    std::ifstream in(dir_ + f, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_FALSE(bytes.empty());
  EXPECT_EQ(bytes.find(token), std::string::npos);
  EXPECT_NE(bytes.find(sha256Hex(token)), std::string::npos);
}

TEST_F(CloudTest, SettingsConflictRule) {
  auto first = svc_->GetSettings();
  EXPECT_EQ(json::parse(first.body)["updated_at"], 0);

  auto put = svc_->PutSettings(R"({"modules":{"a":1},"base_version":0})");
  ASSERT_EQ(put.status, 200) << put.body;
  int64_t v1 = json::parse(put.body)["updated_at"];
  EXPECT_GT(v1, 0);
  EXPECT_FALSE(json::parse(put.body).contains("base_version"));

  // A second write in the same second still gets a newer version.
  auto put2 = svc_->PutSettings(json{{"modules", {{"a", 2}}}, {"base_version", v1}}.dump());
  ASSERT_EQ(put2.status, 200);
  int64_t v2 = json::parse(put2.body)["updated_at"];
  EXPECT_GT(v2, v1);

  // A write from the older copy is refused with the current document.
  auto stale = svc_->PutSettings(json{{"modules", {{"a", 3}}}, {"base_version", v1}}.dump());
  ASSERT_EQ(stale.status, 409);
  auto j = json::parse(stale.body);
  EXPECT_EQ(j["error"], "settings_conflict");
  EXPECT_EQ(j["updated_at"], v2);
  EXPECT_EQ(j["settings"]["modules"]["a"], 2);

  // Without a base version the write is taken as it is.
  EXPECT_EQ(svc_->PutSettings(R"({"x":true})").status, 200);
  EXPECT_EQ(svc_->PutSettings("[1]").status, 400);
  svc_ = open();
  EXPECT_EQ(json::parse(svc_->GetSettings().body)["x"], true);
}

// Each device's chats report busy and free; only the last state is kept,
// and a record that is not one is refused without touching it.
TEST_F(CloudTest, AgentChatStatusKeepsTheLastStatePerChat) {
  const struct {
    std::string body;
    int status;
  } steps[] = {
      {R"({"conv_key":"dev-a:7","state":"busy","from":"input"})", 200},
      {R"({"conv_key":"dev-a:7","state":"free","from":"claude_stop_hook"})", 200},
      {R"({"conv_key":"dev-b:7","state":"busy","from":"start_hook"})", 200},
      {R"({"conv_key":"dev-a:7","state":"asleep","from":"x"})", 400},
      {R"({"state":"busy"})", 400},
      {"not json", 400},
  };
  for (const auto& s : steps) EXPECT_EQ(svc_->setAgentChatStatus(s.body).status, s.status) << s.body;
  auto a = svc_->AgentChatStatus("dev-a:7");
  ASSERT_TRUE(a.ok() && a->has_value());
  EXPECT_EQ(**a, (std::pair<std::string, std::string>{"free", "claude_stop_hook"}));
  EXPECT_EQ((*svc_->AgentChatStatus("dev-b:7"))->first, "busy");
  EXPECT_FALSE(svc_->AgentChatStatus("dev-a:8")->has_value());
}

}  // namespace
}  // namespace juv::cloud

namespace juv::cloud {
namespace {

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The published host and add-on as this build's cloud signs them: the host
// program accepts them with its built-in key, another build's key does not.
TEST(CloudArtifacts, SignedWithTheBuildsKeyAndServedWithRanges) {
  char tmpl[] = "/tmp/juv-cloud-art-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::filesystem::create_directories(dir + "/published/plugins/nhac");
  std::string host(100000, 'h');
  for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<char>(i * 31);
  std::ofstream(dir + "/published/host", std::ios::binary) << host;
  std::ofstream(dir + "/published/plugins/nhac/plugin.zip", std::ios::binary) << "PK zip";
  std::ofstream(dir + "/published/plugins/nhac/manifest.json") << R"({"name":"Nhạc","version":"1.2.0"})";
  ArtifactsConfig cfg;
  cfg.publishedDir = dir + "/published";
  cfg.keyPEM = readAll(JUV_RELEASE_SIGNING_KEY);
  cfg.version = updater::HostVersion;
  Artifacts arts(cfg);

  auto reg = arts.registryJSON();
  ASSERT_TRUE(reg.ok());
  auto cat = updater::ParseCatalog(*reg);
  ASSERT_TRUE(cat.ok());
  EXPECT_EQ(cat->Host.Version, updater::HostVersion);
  const updater::Artifact& a = cat->Host.Artifacts.at("linux/amd64");
  EXPECT_EQ(a.URL, "/api/app/host/download");
  EXPECT_FALSE(a.MetaSig.empty());
  EXPECT_EQ(updater::KiemGoiVaChongHaCap(updater::TrustedPubKey, host, a, "host", cat->Host.Version, "linux/amd64",
                                         updater::HostVersion),
            std::nullopt);
  const std::string otherPub =
      *artifactsign::PublicOfPEM(readAll(std::string(JUV_RELEASE_FIXTURES) + "/other_key.pem"));
  EXPECT_EQ(updater::KiemGoiVaChongHaCap(otherPub, host, a, "host", cat->Host.Version, "linux/amd64", ""),
            "chữ ký artifact không hợp lệ");
  ASSERT_EQ(cat->Plugins.size(), 1u);
  EXPECT_EQ(cat->Plugins[0].ID, "nhac");
  EXPECT_EQ(updater::KiemGoiVaChongHaCap(updater::TrustedPubKey, "PK zip", cat->Plugins[0].Artifacts.at("linux/amd64"),
                                         "nhac", "1.2.0", "linux/amd64", ""),
            std::nullopt);

  // Downloads need a live token and honour ranges with the strong tag.
  httpd::Mux mux;
  arts.Register(mux, [](const std::string& t) { return t == "tok"; });
  auto get = [&](const std::string& path, std::vector<std::pair<std::string, std::string>> hdr) {
    httpd::Request r = httpd::NewRequest("GET", path);
    for (auto& [k, v] : hdr) r.header.Set(k, v);
    auto w = std::make_unique<httpd::Recorder>();
    mux.Serve(*w, r);
    return w;
  };
  EXPECT_EQ(get("/api/app/host/download", {})->code(), 401);
  auto whole = get("/api/app/host/download", {{"Authorization", "Bearer tok"}});
  ASSERT_EQ(whole->code(), 200);
  EXPECT_EQ(whole->body, host);
  const std::string etag = whole->sent().Get("ETag");
  ASSERT_EQ(etag.front(), '"');
  auto part =
      get("/api/app/host/download", {{"Authorization", "Bearer tok"}, {"Range", "bytes=60000-"}, {"If-Range", etag}});
  EXPECT_EQ(part->code(), 206);
  EXPECT_EQ(part->body, host.substr(60000));
  auto stale = get("/api/app/host/download",
                   {{"Authorization", "Bearer tok"}, {"Range", "bytes=60000-"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale->code(), 200);
  EXPECT_EQ(get("/api/app/host/download", {{"Authorization", "Bearer tok"}, {"Range", "bytes=100000-"}})->code(), 416);
  EXPECT_EQ(get("/api/app/plugins/nhac/download", {{"Authorization", "Bearer tok"}})->body, "PK zip");
  EXPECT_EQ(get("/api/app/plugins/khong/download", {{"Authorization", "Bearer tok"}})->code(), 404);
  std::filesystem::remove_all(dir);
}

TEST(CloudArtifacts, PinnedReleaseArchivesAreServedAsACodeHostDoes) {
  char tmpl[] = "/tmp/juv-cloud-rel-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string rel = dir + "/published/releases/anomalyco/opencode/v1.19.3";
  std::filesystem::create_directories(rel);
  std::ofstream(rel + "/opencode-linux-x64.tar.gz", std::ios::binary) << "tgz";
  std::ofstream(dir + "/published/host", std::ios::binary) << "secret host";
  ArtifactsConfig cfg;
  cfg.publishedDir = dir + "/published";
  Artifacts arts(cfg);
  httpd::Mux mux;
  arts.Register(mux, [](const std::string&) { return false; });
  auto get = [&](const std::string& path) {
    httpd::Request r = httpd::NewRequest("GET", path);
    auto w = std::make_unique<httpd::Recorder>();
    mux.Serve(*w, r);
    return w;
  };
  // Public like a release page: no token.
  auto ok = get("/anomalyco/opencode/releases/download/v1.19.3/opencode-linux-x64.tar.gz");
  EXPECT_EQ(ok->code(), 200);
  EXPECT_EQ(ok->body, "tgz");
  for (const char* bad :
       {"/anomalyco/opencode/releases/download/v1.19.3/none.tar.gz",
        "/earendil-works/pi/releases/download/v1.3.0/pi-linux-x64.tar.gz",
        "/anomalyco/opencode/releases/download/../../../host", "/anomalyco/opencode/releases/download/.x/host"})
    EXPECT_NE(get(bad)->body, "secret host") << bad;
  EXPECT_EQ(get("/anomalyco/opencode/releases/download/v1.19.3/none.tar.gz")->code(), 404);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace juv::cloud
