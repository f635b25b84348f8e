// The tools table, the registered paths, the media installs from loopback
// mirrors and the tool gateway, through the real server's routes.
#include "internal/server/features/tools/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/agentstore/store.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/server.h"
#include "tests/fakes/fake_files.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string readAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& p, const std::string& data, mode_t mode = 0755) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << data;
  ::chmod(p.c_str(), mode);
}

const std::string kFix = std::string(JUV_SOURCE_DIR) + "/tests/fixtures/media";

class ToolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bad = new testfakes::FakeFiles();
    good = new testfakes::FakeFiles();
  }
  static void TearDownTestSuite() {
    delete bad;
    delete good;
  }
  void SetUp() override {
    ASSERT_GT(good->port(), 0);
    good->reset();
    bad->reset();
    char tmpl[] = "/tmp/juv-tools-XXXXXX";
    t = mkdtemp(tmpl);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    fs::create_directories(t + "/home");
    fs::create_directories(t + "/bin");
    setenv("HOME", (t + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (t + "/cfg").c_str(), 1);
    setenv("PATH", (t + "/bin").c_str(), 1);
    c = t + "/cfg/juv";
    setenv("JUV_FFMPEG_HOSTS", (bad->url() + "," + good->url()).c_str(), 1);
    setenv("JUV_YTDLP_HOSTS", good->url().c_str(), 1);
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
  }
  void TearDown() override {
    srv.reset();
    setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(t);
  }
  void standIns() {
    writeFile(t + "/bin/ffmpeg", "#!/bin/sh\necho ffmpeg\n");
    writeFile(t + "/bin/ffprobe", "#!/bin/sh\necho ffprobe\n");
  }
  void mirrors() {
    for (const char* f : {"ffmpeg.zip", "ffprobe.zip"})
      good->put({{"path", std::string("/download/linux/amd64/1789931100_9.0.2/") + f}, {"file", kFix + "/" + f}});
    good->put({{"path", "/yt-dlp/yt-dlp/releases/download/2026.12.06/yt-dlp_linux"}, {"file", kFix + "/yt-dlp_linux"}});
  }

  struct Reply {
    int code;
    json body;
    std::string raw;
  };
  // Through the server's route table, as a client on loopback reaches it.
  Reply call(const std::string& method, const std::string& target, const json& body = nullptr,
             std::map<std::string, std::string> hdr = {{"ui", ""}}) {
    Request r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:5000";
    for (auto& [k, v] : hdr) {
      if (k == "ui")
        r.header.Set("X-JUV-Caller", srv->services().uiNonce);
      else
        r.header.Set(k, v);
    }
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
    if (!body.is_null()) b->data = body.dump();
    r.SetBody(b);
    r.contentLength = static_cast<int64_t>(b->data.size());
    httpd::Recorder w;
    srv->services().phucVuRoute(w, r);
    std::string raw = w.body;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    return {w.code(), json::parse(w.body, nullptr, false), raw};
  }

  static inline testfakes::FakeFiles* bad = nullptr;
  static inline testfakes::FakeFiles* good = nullptr;
  std::string t, c, oldPath;
  std::unique_ptr<Server> srv;
};

TEST_F(ToolsTest, ListAndInstallGuidance) {
  standIns();
  auto rep = call("GET", "/api/tools", nullptr, {});
  ASSERT_EQ(rep.code, 200) << rep.raw;
  std::vector<std::string> codes;
  for (const auto& m : rep.body["tools"]) {
    codes.push_back(m["ma"]);
    EXPECT_TRUE(m.contains("san_sang"));
    EXPECT_EQ(m["anh"], m["ma"] == "llm" ? "/img/tool-llm.png" : "/img/tool-mac-dinh.png");
    if (m["ma"] == "media") {
      EXPECT_EQ(m["san_sang"], true);
    }
    if (m["ma"] == "fetchweb") {
      EXPECT_EQ(m["san_sang"], false);
    }
  }
  EXPECT_EQ(codes,
            (std::vector<std::string>{"tts", "audio_clone", "fetchweb", "media", "videodl", "llm", "chupman",
                                      "taixuong", "codemap", "qox-mem-ghi", "qox-mem-tim", "qox-mem-huong-dan"}));

  rep = call("POST", "/api/tools/install", json{{"ma", " media "}});
  ASSERT_EQ(rep.code, 200) << rep.raw;
  EXPECT_EQ(rep.body["cai_bang"], "cua");
  EXPECT_EQ(rep.body["duong"], "/api/tools/media/cai");
  EXPECT_EQ(rep.body["loi_cai"].get<std::string>().rfind(
                "BƯỚC 1 — QUÉT TÌM TRƯỚC, ĐỪNG CÀI VỘI: máy có thể đã có ffmpeg mà JUV không thấy vì nó nằm ngoài "
                "đường dẫn của khung (nvm, pipx, brew, asdf, cargo…).",
                0),
            0u);
  EXPECT_NE(rep.body["loi_cai"].get<std::string>().find(
                "  juv api POST /api/tools/duong '{\"ma\":\"media\",\"duong\":\"<đường dẫn đầy đủ>\"}'\n"),
            std::string::npos);
  rep = call("POST", "/api/tools/install", json{{"ma", "nope"}});
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "không có món nào mã \"nope\" — xem GET /api/tools");
}

TEST_F(ToolsTest, RegisteredPathsAndPluginEnvironment) {
  auto rep = call("POST", "/api/tools/duong", json{{"ma", "media"}, {"duong", t}});
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "đường dẫn không chạy được: " + t);
  EXPECT_EQ(call("POST", "/api/tools/duong", json{{"ma", "nope"}, {"duong", t}}).body["error"],
            "không có món nào mã \"nope\" — xem GET /api/tools");
  EXPECT_EQ(call("POST", "/api/tools/duong", json{{"ma", "media"}, {"duong", t + "/x"}}, {}).code, 403);

  writeFile(t + "/opt/ff/ffmpeg", "#!/bin/sh\n");
  writeFile(t + "/opt/ff/ffprobe", "#!/bin/sh\n");
  writeFile(t + "/opt/ff/yt-dlp", "#!/bin/sh\n");
  rep = call("POST", "/api/tools/duong", json{{"ma", "media"}, {"duong", " " + t + "/opt/ff/ffmpeg "}});
  ASSERT_EQ(rep.code, 200) << rep.raw;
  ASSERT_EQ(call("POST", "/api/tools/duong", json{{"ma", "videodl"}, {"duong", t + "/opt/ff/yt-dlp"}}).code, 200);
  struct stat st {};
  ASSERT_EQ(stat((c + "/tools-path.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readAll(c + "/tools-path.json"),
            "{\n  \"media\": \"" + t + "/opt/ff/ffmpeg\",\n  \"videodl\": \"" + t + "/opt/ff/yt-dlp\"\n}");

  auto env = toolsEnvMoDun({"HOME=/h", "Path=/usr/bin"});
  EXPECT_EQ(env,
            (std::vector<std::string>{"HOME=/h", "Path=" + t + "/opt/ff:/usr/bin", "JUV_FFMPEG=" + t + "/opt/ff/ffmpeg",
                                      "JUV_FFPROBE=" + t + "/opt/ff/ffprobe"}));
  // A registered program that went away: PATH is searched instead.
  fs::remove(t + "/opt/ff/ffmpeg");
  EXPECT_FALSE(timLenh("media", "ffmpeg"));
  standIns();
  EXPECT_EQ(timLenh("media", "ffmpeg"), t + "/bin/ffmpeg");
}

TEST_F(ToolsTest, MediaInstallsFromPinnedMirrors) {
  standIns();
  auto rep = call("POST", "/api/tools/media/cai");
  ASSERT_EQ(rep.code, 200) << rep.raw;
  EXPECT_EQ(rep.raw, "{\"da_tai\":false,\"ffmpeg\":\"" + t + "/bin/ffmpeg\",\"ffprobe\":\"" + t +
                         "/bin/ffprobe\",\"ma\":\"media\",\"ok\":true}");
  const auto before = fs::last_write_time(c + "/tools-path.json");
  ASSERT_EQ(call("POST", "/api/tools/media/cai").code, 200);
  EXPECT_EQ(fs::last_write_time(c + "/tools-path.json"), before) << "nothing is written again";

  // Without ffmpeg: the first mirror answers 404, the second serves the pins.
  fs::remove(t + "/bin/ffmpeg");
  fs::remove(t + "/bin/ffprobe");
  fs::remove(c + "/tools-path.json");
  rep = call("POST", "/api/tools/media/cai");
  EXPECT_EQ(rep.code, 502) << "no mirror has the files yet";
  EXPECT_EQ(rep.body["error"].get<std::string>().rfind("tải không được — " + bad->url(), 0), 0u) << rep.raw;
  EXPECT_NE(rep.body["error"].get<std::string>().find(" · " + good->url()), std::string::npos);
  mirrors();
  rep = call("POST", "/api/tools/media/cai");
  ASSERT_EQ(rep.code, 200) << rep.raw;
  EXPECT_EQ(rep.body["da_tai"], true);
  EXPECT_EQ(rep.body["ffmpeg"], c + "/tools/ffmpeg/ffmpeg");
  EXPECT_EQ(rep.body["ffprobe"], c + "/tools/ffmpeg/ffprobe");
  EXPECT_FALSE(fs::exists(c + "/tools/ffmpeg.dang-cai"));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(c + "/tools/ffmpeg")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"ffmpeg", "ffprobe"}));

  rep = call("POST", "/api/tools/videodl/cai");
  ASSERT_EQ(rep.code, 200) << rep.raw;
  EXPECT_EQ(rep.body, (json{{"ok", true},
                            {"ma", "videodl"},
                            {"san_sang", true},
                            {"yt_dlp", c + "/tools/videodl/yt-dlp"},
                            {"da_tai", true}}));
  EXPECT_EQ(call("POST", "/api/tools/videodl/cai", nullptr, {}).code, 403);
}

TEST_F(ToolsTest, GatewayPlacesItsCaller) {
  auto st = agentstore::Store::Open();
  ASSERT_TRUE(st.ok());
  auto key = (*st)->ToolKeyThem("A", {"media"});
  ASSERT_TRUE(key.ok());
  auto withKey = std::map<std::string, std::string>{{"X-Juv-Tool-Key", key->Khoa}};
  auto rep = call("POST", "/api/tool/tts", nullptr, withKey);
  EXPECT_EQ(rep.code, 403);
  EXPECT_EQ(rep.body["error"], "app \"A\" không được cấp phép gọi tool \"tts\"");
  // An allowed call counts one use; "media/" is the code media, which is
  // installed only and has no call route.
  rep = call("POST", "/api/tool/media/", nullptr, withKey);
  EXPECT_EQ(rep.code, 501);
  EXPECT_EQ(rep.body["error"], "món \"Cắt ghép media\" chưa có cửa gọi, hiện chỉ cài được");
  // Uses are written to the store in the background.
  for (int i = 0; i < 500 && (*st)->ToolKeyTheoKhoa(key->Khoa)->SoLan < 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ((*st)->ToolKeyTheoKhoa(key->Khoa)->SoLan, 1);
  ASSERT_TRUE((*st)->ToolKeyBat(key->ID, false).ok());
  EXPECT_EQ(call("POST", "/api/tool/media", nullptr, withKey).body["error"], "khoá của app \"A\" đang bị tắt");
  // A wrong key decides alone, the UI nonce notwithstanding.
  EXPECT_EQ(call("POST", "/api/tool/media", nullptr, {{"ui", ""}, {"X-Juv-Tool-Key", "juvtool_x"}}).body["error"],
            "khoá không đúng hoặc đã bị thu hồi");

  rep = call("POST", "/api/tool/codemap");
  EXPECT_EQ(rep.code, 501);
  EXPECT_EQ(rep.body["error"], "món \"Bản đồ mã nguồn\" chưa có cửa gọi, hiện chỉ cài được");
  rep = call("POST", "/api/tool/fetchweb");
  EXPECT_EQ(rep.code, 409);
  EXPECT_EQ(rep.body["san_sang"], false);
  EXPECT_EQ(rep.body["cai"], "/api/tools/install");
  // A stranger is refused before the tool is looked up; a bare chat id is no proof.
  EXPECT_EQ(call("POST", "/api/tool/nope", nullptr, {}).code, 403);
  rep = call("POST", "/api/tool/media", nullptr, {{"X-Juv-Conv", "12abc"}});
  EXPECT_EQ(rep.body["error"], "cuộc chat #12abc không phải cuộc chat JUV đang chạy");
  // The gateway forwards to the tool's own route.
  EXPECT_EQ(call("POST", "/api/tool/taixuong", json{{"url", "ftp://x/y"}}).body["error"],
            "url phải là http hoặc https");
}

}  // namespace
}  // namespace juv::server
