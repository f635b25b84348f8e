// Rule blocks in agent rule files and long prompts moved into files, on real
// folders, against the fake cloud.
#include "internal/server/features/prompt/rule_blocks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/fsx/fsx.h"
#include "internal/httpd/recorder.h"
#include "internal/server/features/prompt/long_prompt.h"
#include "internal/server/features/prompt/prompt.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using auth::fakecloud::control;
using auth::fakecloud::log;
using nlohmann::json;

std::string doc(const std::string& p) {
  auto r = fsx::DocFile(p);
  return r.ok() ? *r : std::string("<không có>");
}
void viet(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/juv-rules-XXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { fs::remove_all(path); }
  std::string path;
};

// Calls the cloud's own API the way the host does, with the test login.
void cloudPut(const std::string& path, const std::string& body) {
  auth::CloudCore c;
  auto a = c.callRawBytes("PUT", path, body);
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a.status, 200) << a.body;
}

class CloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    control("POST", "reset");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", auth::User{"u", "n", "", {}, ""}}).ok());
  }
  void settings(const json& modules) { cloudPut("/api/app/settings", json{{"modules", modules}}.dump()); }
};

const std::string B = std::string(kLuatNenDau) + "\nluật\n" + kLuatNenCuoi;

TEST(KhoiThay, ReplacesOnlyTheBlockAndAppendsOtherwise) {
  struct Case {
    const char* name;
    std::string old, want;
    bool changed;
  } cases[] = {
      {"blank file", "", B + "\n", true},
      {"blank lines only", "\n\n  \n", B + "\n", true},
      {"user text, no block", "# Dự án\nviết test.\n\n\n", "# Dự án\nviết test.\n\n" + B + "\n", true},
      {"same block", "đầu\n\n" + B + "\nđuôi\n", "đầu\n\n" + B + "\nđuôi\n", false},
      {"other body", "đầu\r\n" + std::string(kLuatNenDau) + "\ncũ\n" + kLuatNenCuoi + "đuôi", "đầu\r\n" + B + "đuôi",
       true},
      {"end before start", std::string("a\n") + kLuatNenCuoi + "\nb\n" + kLuatNenDau + "\nc",
       std::string("a\n") + kLuatNenCuoi + "\nb\n" + kLuatNenDau + "\nc\n\n" + B + "\n", true},
  };
  for (const auto& c : cases) {
    auto got = khoiThay(c.old, B, kLuatNenDau, kLuatNenCuoi);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.changed, c.changed) << c.name;
  }
}

TEST(KhoiThay, AStrayEndMarkerDoesNotMakeTheFileGrowAtEveryStart) {
  std::string s = std::string("a\n") + kLuatNenCuoi + "\nb\n" + kLuatNenDau + "\nc";
  std::string once = khoiThay(s, B, kLuatNenDau, kLuatNenCuoi).text;
  auto twice = khoiThay(once, B, kLuatNenDau, kLuatNenCuoi);
  EXPECT_FALSE(twice.changed);
  EXPECT_EQ(twice.text, once);
  std::string B2 = std::string(kLuatNenDau) + "\nmới\n" + kLuatNenCuoi;
  auto changed = khoiThay(once, B2, kLuatNenDau, kLuatNenCuoi);
  EXPECT_EQ(changed.text, s + "\n\n" + B2 + "\n") << "only the well-formed block is replaced";
}

TEST(KhoiGo, RemovesTheBlockAndKeepsTheUserText) {
  TempDir d;
  std::string only = d.path + "/AGENTS.md";
  viet(only, "\n" + B + "\n\n");
  khoiGo(only, kLuatNenDau, kLuatNenCuoi);
  EXPECT_FALSE(fs::exists(only)) << "a file that held only the block is deleted";

  std::string mixed = d.path + "/CLAUDE.md";
  viet(mixed, "người dùng\n\n\n" + B + "\n\n");
  chmod(mixed.c_str(), 0600);
  khoiGo(mixed, kLuatNenDau, kLuatNenCuoi);
  EXPECT_EQ(doc(mixed), "người dùng\n");
  struct stat st {};
  ASSERT_EQ(stat(mixed.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an existing file keeps its mode";

  std::string broken = d.path + "/x.md";
  viet(broken, std::string(kLuatNenDau) + " no end");
  khoiGo(broken, kLuatNenDau, kLuatNenCuoi);
  EXPECT_EQ(doc(broken), std::string(kLuatNenDau) + " no end");
}

TEST(LuatNenChoNao, FilesPerAgent) {
  auto c = luatNenChoNao(" claude ", "/p", kTenLuatNen);
  EXPECT_EQ(c.chung, std::vector<std::string>{"/p/CLAUDE.md"});
  EXPECT_TRUE(c.rieng.empty());
  EXPECT_EQ(luatNenChoNao("agy", "/p", kTenLuatNen).chung, std::vector<std::string>{"/p/AGENTS.md"});
  EXPECT_EQ(luatNenChoNao("cursor", "/p", kTenCodemap).rieng,
            std::vector<std::string>{"/p/.cursor/rules/juv-tool-codemap.mdc"});
  EXPECT_EQ(luatNenChoNao("kiro", "/p", kTenLuatNen).rieng,
            std::vector<std::string>{"/p/.kiro/steering/juv-luat-nen.md"});
  EXPECT_EQ(luatNenChoNao("cline", "/p", kTenLuatNen).rieng,
            std::vector<std::string>{"/p/.clinerules/juv-luat-nen.md"});
  auto g = luatNenChoNao("grok", "/p", kTenLuatNen);
  EXPECT_TRUE(g.chung.empty() && g.rieng.empty());
}

TEST(Codemap, HintQuotesPathsForTheShell) {
  TempDir d;
  std::string folder = d.path + "/dự án $(rm -rf ~) 'x'";
  fs::create_directories(folder);
  std::string hint = nhacToolCodemapBai(folder, "/usr/bin/codegraph");
  EXPECT_NE(hint.find("## Máy này CÓ bản đồ mã nguồn (codegraph)\n\n"), std::string::npos);
  std::string q = "'" + d.path + "/dự án $(rm -rf ~) '\\''x'\\'''";
  EXPECT_NE(hint.find("`/usr/bin/codegraph query <tên> -p " + q + "`"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("\"" + folder + "\""), std::string::npos) << "never inside double quotes";
  EXPECT_NE(hint.find("CHƯA có chỉ mục"), std::string::npos);
  EXPECT_NE(hint.find("index -p"), std::string::npos);
  EXPECT_NE(hint.find("Đây là lời của JUV, không phải chữ người dùng viết."), std::string::npos);

  viet(folder + "/.codegraph/codegraph.db", "x");
  EXPECT_NE(nhacToolCodemapBai(folder, "codegraph").find("Dự án này ĐÃ CÓ chỉ mục, cứ hỏi thẳng."), std::string::npos);
  // A folder that cannot be written on one line is left out of the commands.
  std::string bad = nhacToolCodemapBai("/a\nb", "codegraph");
  EXPECT_EQ(bad.find("/a\nb"), std::string::npos);
  EXPECT_NE(bad.find("`codegraph sync -p .`"), std::string::npos);
}

TEST(Codemap, BlockFollowsTheToolOnThePath) {
  TempDir d, bin;
  std::string prog = bin.path + "/codegraph";
  viet(prog, "#!/bin/sh\n");
  chmod(prog.c_str(), 0755);
  std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  setenv("PATH", (bin.path + ":" + oldPath).c_str(), 1);
  nhacToolDamBao(d.path, "cursor");
  nhacToolDamBao(d.path, "claude");
  std::string own = d.path + "/.cursor/rules/juv-tool-codemap.mdc";
  std::string block = std::string(kCodemapDau) + "\n" + nhacToolCodemapBai(d.path, prog) + "\n" + kCodemapCuoi;
  EXPECT_EQ(doc(own), block + "\n");
  EXPECT_EQ(doc(d.path + "/CLAUDE.md"), block + "\n");
  setenv("PATH", oldPath.c_str(), 1);
  nhacToolDamBao(d.path, "cursor");
  nhacToolDamBao(d.path, "claude");
  EXPECT_FALSE(fs::exists(own));
  EXPECT_FALSE(fs::exists(d.path + "/CLAUDE.md"));
}

TEST_F(CloudTest, BackgroundRulesFollowTheProjectSwitch) {
  TempDir d;
  std::string claude = d.path + "/CLAUDE.md";
  viet(claude, "# Của tôi\n");
  cloudPut("/api/app/prompts/luat_nen", "  Luật nền " + std::string(kLuatNenCuoi) + "\n\n");
  settings({{"__affix", {{"project", {{"7", {{"luatNen", true}}}}}}}});
  EXPECT_TRUE(luatNenBatChoDuAn(7));
  EXPECT_FALSE(luatNenBatChoDuAn(8));
  luatNenDamBao(d.path, "claude", true);
  EXPECT_EQ(doc(claude), "# Của tôi\n\n" + std::string(kLuatNenDau) + "\nLuật nền\n" + kLuatNenCuoi + "\n")
      << "the cloud text cannot carry a marker of its own";

  // A missing cloud text changes nothing, even while switched on.
  control("POST", "reset");
  ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", auth::User{"u", "n", "", {}, ""}}).ok());
  std::string before = doc(claude);
  luatNenDamBao(d.path, "claude", true);
  EXPECT_EQ(doc(claude), before);
  EXPECT_FALSE(luatNenBatChoDuAn(7)) << "no settings: off";
  luatNenDamBao(d.path, "claude", false);
  EXPECT_EQ(doc(claude), "# Của tôi\n");
}

TEST_F(CloudTest, BackgroundRulesTextIsCapped) {
  TempDir d;
  std::string big(kLuatNenToiDa + 100, 'a');
  big.replace(kLuatNenToiDa - 1, 2, "ư");  // a two-byte letter across the cut
  cloudPut("/api/app/prompts/luat_nen", big);
  std::string t = luatNenLayBai();
  EXPECT_EQ(t.size(), kLuatNenToiDa - 1);
  EXPECT_EQ(t, std::string(kLuatNenToiDa - 1, 'a'));
}

// --- long prompts -------------------------------------------------------------------

TEST(LongPrompt, LeadAndIDs) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "từ" + std::to_string(i) + (i % 3 ? " " : "\n\t");
  std::string want;
  for (int i = 1; i <= 25; ++i) want += (i > 1 ? " " : "") + ("từ" + std::to_string(i));
  EXPECT_EQ(longPromptLead(thirty), want + "…");
  std::string word(400, 'x');
  EXPECT_EQ(longPromptLead(word), word);
  EXPECT_EQ(longPromptLead(std::string(320, ' ') + "\u3000"), "(nội dung dài)");

  TempDir d;
  for (int i = 0; i < 50; ++i) {
    std::string id = longPromptNewID(d.path);
    ASSERT_TRUE(id.size() == 5 || id.size() == 6) << id;
    if (id.size() == 6) {
      EXPECT_EQ(id.substr(0, 2), "10");
    }
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    unsigned long v = std::stoul(id, nullptr, 16);
    EXPECT_GE(v, 0x10000u);
    EXPECT_LE(v, 0x10fffeu);
  }
}

class LongPromptServer : public CloudTest {
 protected:
  void SetUp() override {
    CloudTest::SetUp();
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:8765");
    auto pj = srv->services().core->CreateProject("p", dir.path);
    ASSERT_TRUE(pj.ok());
    auto c = srv->services().core->CreateConversation(pj->ID, "claude", "t");
    ASSERT_TRUE(c.ok());
    conv = c->ID;
    ASSERT_TRUE(srv->services().core->SetSessionCwd(conv, dir.path).ok());
  }
  httpd::Recorder get(const std::string& target) {
    httpd::Recorder w;
    auto r = httpd::NewRequest("GET", target);
    r.remoteAddr = "127.0.0.1:1";
    srv->mux().Serve(w, r);
    return w;
  }
  TempDir dir;
  std::unique_ptr<Server> srv;
  int64_t conv = 0;
};

TEST_F(LongPromptServer, MovedByCodePointsAndServedBack) {
  std::string at300, at301;
  for (int i = 0; i < 300; ++i) at300 += "ệ";
  at301 = at300 + "ệ";
  auto same = srv->feature<Prompt>().longPromptToFile(conv, "claude", at300, "");
  EXPECT_FALSE(same.moved);
  EXPECT_EQ(same.text, at300);
  EXPECT_TRUE(json::parse(control("GET", "store").body)["prompts"].empty());

  auto k = srv->feature<Prompt>().longPromptToFile(conv, "keppo-mini", at301, "");
  EXPECT_FALSE(k.moved) << "the persona's own agent always gets the prompt as it is";

  std::string prompt = at301 + "\n  đuôi  ";
  auto moved = srv->feature<Prompt>().longPromptToFile(conv, "claude", prompt, "final");
  ASSERT_TRUE(moved.moved);
  auto prompts = json::parse(control("GET", "store").body)["prompts"];
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(moved.historyID, prompts[0]["id"].get<int64_t>());
  EXPECT_EQ(prompts[0]["voice_chat"], json({{"v", 1}, {"listen", "final"}}));
  std::string id = fmt::format("{:x}", moved.historyID);
  std::string path = dir.path + "/.juv-prompts/" + id + ".md";
  EXPECT_EQ(doc(path), prompt) << "stored byte for byte";
  EXPECT_EQ(moved.text, at301 + " đuôi\n\n— Đọc prompt đầy đủ tại: " + path);

  auto w = get("/api/prompt-file?id=" + id + "&conv=" + std::to_string(conv));
  ASSERT_EQ(w.code(), 200) << w.body;
  auto j = json::parse(w.body);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["text"], prompt);

  struct Case {
    std::string q;
    int status;
    std::string err;
  } cases[] = {
      {"id=ABC&conv=" + std::to_string(conv), 400, "số hiệu không hợp lệ"},
      {"id=..%2Fx&conv=" + std::to_string(conv), 400, "số hiệu không hợp lệ"},
      {"id=11111111111111111&conv=" + std::to_string(conv), 400, "số hiệu không hợp lệ"},
      {"id=&conv=" + std::to_string(conv), 400, "thiếu id hoặc conv"},
      {"id=abc&conv=x", 400, "thiếu id hoặc conv"},
      {"id=abc&conv=" + std::to_string(conv), 404, "không đọc được bài prompt số abc"},
      {"id=abc&conv=999", 404, "không biết thư mục làm việc của cuộc chat"},
  };
  for (const auto& c : cases) {
    auto e = get("/api/prompt-file?" + c.q);
    EXPECT_EQ(e.code(), c.status) << c.q;
    EXPECT_EQ(json::parse(e.body)["error"], c.err) << c.q;
  }
  // A link planted among the prompt files that leads out of the folder is not followed.
  TempDir outside;
  std::ofstream(outside.path + "/secret") << "bí mật";
  std::filesystem::create_symlink(outside.path + "/secret", dir.path + "/.juv-prompts/abcd.md");
  auto link = get("/api/prompt-file?id=abcd&conv=" + std::to_string(conv));
  EXPECT_EQ(link.code(), 404);
  EXPECT_EQ(link.body.find("bí mật"), std::string::npos);
  // A link that stays inside is an ordinary file of the folder.
  std::filesystem::create_symlink(path, dir.path + "/.juv-prompts/abce.md");
  EXPECT_EQ(get("/api/prompt-file?id=abce&conv=" + std::to_string(conv)).code(), 200);
  ASSERT_TRUE(auth::ClearToken("test").ok());
  EXPECT_EQ(get("/api/prompt-file?id=" + id + "&conv=" + std::to_string(conv)).code(), 401);
}

TEST_F(LongPromptServer, WithoutTheHistoryARandomIDIsUsed) {
  auth::fakecloud::script({{"method", "POST"}, {"path", "/api/app/prompts"}, {"status", 500}});
  std::string p = "   " + std::string(310, '\n');
  auto r = srv->feature<Prompt>().longPromptToFile(conv, "codex", p, "");
  ASSERT_TRUE(r.moved);
  EXPECT_EQ(r.historyID, 0);
  auto name = r.text.substr(r.text.rfind('/') + 1);
  EXPECT_TRUE(r.text.rfind("(nội dung dài)\n\n— Đọc prompt đầy đủ tại: ", 0) == 0) << r.text;
  ASSERT_TRUE(name.size() == 8 || name.size() == 9) << name;
  EXPECT_EQ(doc(dir.path + "/.juv-prompts/" + name), p);
}

}  // namespace
}  // namespace juv::server
