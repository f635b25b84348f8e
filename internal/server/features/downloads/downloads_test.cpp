// POST /api/taixuong against the file server of tests/fakes: what is kept,
// what is removed, and who may ask.
#include "internal/server/features/downloads/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/artifactsign/artifactsign.h"
#include "internal/httpd/recorder.h"
#include "internal/server/server.h"
#include "tests/fakes/fake_files_fixture.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(JUV_RELEASE_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TaiXuongTest : public testfakes::FakeFilesTest {
 protected:
  void SetUp() override {
    FakeFilesTest::SetUp();
    if (HasFatalFailure()) return;
    char tmpl[] = "/tmp/juv-taixuong-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/home");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    cfg = root + "/cfg/juv";
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    dl = std::make_unique<Downloads>(srv->services());
  }
  void TearDown() override {
    dl.reset();
    srv.reset();
    fs::remove_all(root);
  }

  struct Reply {
    int code;
    nlohmann::json body;
  };
  Reply post(const nlohmann::json& body, bool ui = true) {
    Request r = httpd::NewRequest("POST", "/api/taixuong");
    r.remoteAddr = "127.0.0.1:5000";
    if (ui) r.header.Set("X-JUV-Caller", srv->services().uiNonce);
    struct Body : httpd::BodySource {
      std::string data;
      size_t off = 0;
      Result<size_t> Read(std::string& out, size_t n) override {
        size_t k = std::min(n, data.size() - off);
        out.append(data, off, k);
        off += k;
        return k;
      }
    };
    auto b = std::make_shared<Body>();
    b->data = body.dump();
    r.SetBody(b);
    httpd::Recorder w;
    dl->handleTaiXuong(w, r);
    return {w.code(), nlohmann::json::parse(w.body, nullptr, false)};
  }
  // Nothing in the download folder but the named files.
  std::vector<std::string> folder() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(cfg + "/downloads", ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root, cfg;
  std::unique_ptr<Server> srv;
  std::unique_ptr<Downloads> dl;
};

TEST_F(TaiXuongTest, DigestCheckedFileIsKeptAndMismatchLeavesNothing) {
  auto f = files->put({{"path", "/f.bin"}, {"size", 300000}});
  std::string sha = f["sha256"];
  std::string upper = sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto rep = post({{"url", " " + files->url("/f.bin") + " "}, {"sha256", upper}});
  ASSERT_EQ(rep.code, 200) << rep.body.dump();
  EXPECT_EQ(rep.body["path"], cfg + "/downloads/f.bin");
  EXPECT_EQ(rep.body["sha256"], sha);
  EXPECT_EQ(rep.body["bytes"], 300000);
  EXPECT_EQ(rep.body["da_kiem"], true);
  struct stat st {};
  ASSERT_EQ(stat((cfg + "/downloads/f.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  struct stat d {};
  ASSERT_EQ(stat((cfg + "/downloads").c_str(), &d), 0);
  EXPECT_EQ(d.st_mode & 0777, 0755u);

  // A wrong digest: the kept copy stays as it was, nothing else is left.
  fs::remove(cfg + "/downloads/f.bin");
  const std::string wrong(64, 'b');
  rep = post({{"url", files->url("/f.bin")}, {"sha256", wrong}});
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "DẤU KHÔNG KHỚP nên đã xoá tệp — cần " + wrong + ", tải về lại ra " + sha);
  EXPECT_EQ(folder(), std::vector<std::string>{});

  // Without a check the file is kept and says so; a name is confined.
  rep = post({{"url", files->url("/f.bin")}, {"ten", "..\\..\\x"}});
  ASSERT_EQ(rep.code, 200);
  EXPECT_EQ(rep.body["da_kiem"], false);
  EXPECT_EQ(rep.body["path"], cfg + "/downloads/x");
}

TEST_F(TaiXuongTest, SignatureChecksAndRefusals) {
  const std::string content = "nội dung được ký";
  auto f = files->put({{"path", "/s.txt"}, {"data_b64", artifactsign::EncodeBase64(content)}});
  const std::string key = *artifactsign::PublicOfPEM(fixture("test_key.pem"));
  const std::string sig = *artifactsign::SignPEM(fixture("test_key.pem"), content);
  auto rep = post({{"url", files->url("/s.txt")}, {"chu_ky", sig}, {"khoa", key}});
  ASSERT_EQ(rep.code, 200) << rep.body.dump();
  EXPECT_EQ(rep.body["da_kiem"], true);

  // An existing file is replaced only after every check passed.
  const std::string other = *artifactsign::SignPEM(fixture("other_key.pem"), content);
  rep = post({{"url", files->url("/s.txt")}, {"chu_ky", other}, {"khoa", key}});
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "CHỮ KÝ KHÔNG HỢP LỆ nên đã xoá tệp");
  EXPECT_EQ(folder(), std::vector<std::string>{"s.txt"});

  struct Case {
    const char* what;
    nlohmann::json body;
    int code;
    std::string error;
  } cases[] = {
      {"signature alone",
       {{"url", files->url("/s.txt")}, {"chu_ky", sig}},
       400,
       "chữ ký và khoá công khai phải đi cùng nhau"},
      {"key alone", {{"url", files->url("/s.txt")}, {"khoa", key}}, 400, "chữ ký và khoá công khai phải đi cùng nhau"},
      {"ftp", {{"url", "ftp://127.0.0.1/x"}}, 400, "url phải là http hoặc https"},
      {"no host", {{"url", "https:///x"}}, 400, "url phải là http hoặc https"},
      {"not json object", nlohmann::json::array(), 400, "thân yêu cầu không đọc được"},
      {"source 404", {{"url", files->url("/missing")}}, 404, "nơi phát trả mã 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto got = post(c.body);
    EXPECT_EQ(got.code, c.code) << c.what;
    EXPECT_EQ(got.body["error"], c.error) << c.what;
  }
  EXPECT_EQ(folder(), std::vector<std::string>{"s.txt"});

  // No proof of who calls: refused before anything is fetched.
  files->clearLog();
  rep = post({{"url", files->url("/s.txt")}}, false);
  EXPECT_EQ(rep.code, 403);
  EXPECT_EQ(rep.body["error"], "nguồn gọi không được phép");
  EXPECT_TRUE(files->log().empty());
}

TEST_F(TaiXuongTest, BrokenTransferLeavesNoTemporaryFile) {
  files->put({{"path", "/c.bin"}, {"size", 500000}, {"answers", {{{"cut_at", 200000}}}}});
  auto rep = post({{"url", files->url("/c.bin")}});
  EXPECT_EQ(rep.code, 502);
  EXPECT_EQ(rep.body["error"].get<std::string>().rfind("đứt giữa đường: ", 0), 0u) << rep.body.dump();
  EXPECT_EQ(folder(), std::vector<std::string>{});
}

}  // namespace
}  // namespace juv::server
