// Projects and conversations over the real route table, against the fake
// cloud, with agents as real programs in real pseudo terminals (a stand-in
// shell script started by a test start link of the wrapper).
#include "internal/server/features/conversations/conversations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/testrecipes_test.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/features/projects/projects.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
namespace fc = auth::fakecloud;
using namespace std::chrono_literals;

std::string docTep(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

template <class F>
bool choDen(F pred, std::chrono::milliseconds max = 10s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

class ConvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fc::control("POST", "reset");
    char tmpl[] = "/tmp/juv-convs-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/work");
    oldHome = std::getenv("HOME");
    setenv("HOME", (root + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    oldCwd = fs::current_path();
    fs::current_path(root + "/work");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());

    // The stand-in agent: logs its arguments, then every input line.
    script = root + "/standin.sh";
    std::ofstream(script) << "#!/bin/sh\n"
                             "printf '%s\\n' \"$@\" > \"$PWD/argv.txt\"\n"
                             "echo 'standin san sang'\n"
                             "while IFS= read -r line; do printf '%s\\n' \"$line\" >> \"$PWD/input.txt\"; done\n";
    fs::permissions(script, fs::perms::owner_all);
    exiter = root + "/exiter.sh";
    std::ofstream(exiter) << "#!/bin/sh\necho 'het roi'\nexit 3\n";
    fs::permissions(exiter, fs::perms::owner_all);

    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    TiemCho& t = conv().tiemCho();
    t.warmup = 300ms;
    t.settleMin = 300ms;
    t.settleQuiet = 300ms;
    t.settleMax = 3s;
    t.poll = 50ms;
    t.settleTick = 100ms;
    t.settleDeadline = 3s;
    agentwrapper::Links l;
    Server* s = srv.get();
    l.startConv = [this, s](const agentwrapper::ActRequest& req) {
      agentwrapper::StartOutcome o;
      agentspawn::Cmd cmd;
      cmd.Path = req.AgentID == "kiro" ? exiter : script;
      cmd.Args = {cmd.Path};
      for (const auto& a : req.ExtraArgs) cmd.Args.push_back(a);
      cmd.Dir = req.Cwd;
      o.err = s->services().agentParts.spawn->StartCmd(req.ConvKey, "Stand-in", req.AgentID, cmd);
      if (o.err.ok()) o.pinnedSID = "sid-" + req.ConvKey;
      lastReq = req;
      return o;
    };
    srv->services().agentParts.agents->SetLinks(l);
  }
  void TearDown() override {
    if (srv && srv->services().agentParts.spawn) srv->services().agentParts.spawn->StopAll();
    srv.reset();
    fs::current_path(oldCwd);
    if (oldHome) setenv("HOME", oldHome, 1);
    fs::remove_all(root);
  }

  struct Reply {
    int code;
    nlohmann::json body;
    httpd::Header header;
  };
  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::map<std::string, std::string>& headers = {{"ui", "1"}}) {
    Request r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:5000";
    for (const auto& [k, v] : headers) {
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
    b->data = body;
    r.SetBody(b);
    httpd::Recorder w;
    srv->mux().Serve(w, r);
    return {w.code(), nlohmann::json::parse(w.body, nullptr, false), w.header()};
  }
  int64_t taoDuAn(const std::string& name = "Dự án Đầu tiên!") {
    auto r = call("POST", "/api/projects", nlohmann::json{{"name", name}}.dump());
    EXPECT_EQ(r.code, 200) << r.body;
    return r.body.value("id", int64_t{0});
  }
  nlohmann::json taoChat(int64_t project, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json b{{"project_id", project}, {"agent_id", "claude"}};
    b.update(extra);
    auto r = call("POST", "/api/conversations", b.dump());
    EXPECT_EQ(r.code, 200) << r.body;
    return r.body;
  }
  std::string cwdCua(int64_t project) {
    auto r = call("GET", "/api/projects");
    EXPECT_EQ(r.code, 200) << r.body;
    for (const auto& p : r.body["projects"])
      if (p["id"] == project) return p["cwd"];
    return "";
  }

  Conversations& conv() { return srv->feature<Conversations>(); }
  RunState& runs() { return conv().runstate(); }

  // Test stand-ins of the team check and of safe mode.
  struct Teams : NoTeamRights {
    std::function<std::optional<nlohmann::ordered_json>(int64_t, int64_t, const QuyenDoi&)> f;
    std::optional<nlohmann::ordered_json> quyenDoiAgent(int64_t c, int64_t t, const QuyenDoi& hd) override {
      return f(c, t, hd);
    }
  };
  struct Safe : NoSafeMode {
    std::function<Result<SafeDecision>(int64_t)> forConvF;
    std::function<Result<std::string>()> juvBinF;
    Result<SafeDecision> forConv(int64_t c) override { return forConvF ? forConvF(c) : NoSafeMode::forConv(c); }
    Result<std::string> juvBin() override { return juvBinF ? juvBinF() : NoSafeMode::juvBin(); }
  };
  Teams teams;
  Safe safe;

  std::string root, script, exiter;
  const char* oldHome = nullptr;
  fs::path oldCwd;
  std::unique_ptr<Server> srv;
  agentwrapper::ActRequest lastReq;
};

TEST(ConvHelpers, SlugsFoldersAndIDs) {
  struct {
    const char* name;
    const char* slug;
  } slugs[] = {{"Dự án Đầu tiên!", "du_an_dau_tien"},
               {"Ứng dụng Việt", "ung_dung_viet"},
               {"ABC  123", "abc_123"},
               {"?!... ---", "du_an"},
               {"  _x_ ", "x"},
               {"Ngôn ngữ\xff\xfe"
                "C++",
                "ngon_ngu_c"}};
  for (const auto& c : slugs) EXPECT_EQ(projectSlug(c.name), c.slug) << c.name;
  // A long name still gives a folder name that fits in 255 bytes.
  EXPECT_EQ(projectSlug(std::string(300, 'x')), std::string(kSlugToiDa, 'x'));
  EXPECT_EQ(projectSlug(std::string(kSlugToiDa - 1, 'a') + " bcd"), std::string(kSlugToiDa - 1, 'a'));
  EXPECT_EQ(projectSlug(std::string(kSlugToiDa, 'a')), std::string(kSlugToiDa, 'a'));

  for (auto [in, ok, v] : {std::tuple{"-5", true, -5LL},
                           {"12", true, 12LL},
                           {"12a", false, 0LL},
                           {"", false, 0LL},
                           {"9223372036854775808", false, 0LL},
                           {"9223372036854775807", true, 9223372036854775807LL}}) {
    auto got = soNguyen64(in);
    EXPECT_EQ(got.has_value(), ok) << in;
    if (ok) {
      EXPECT_EQ(*got, v);
    }
  }

  // A wrapped not-found answers with the fixed text.
  httpd::Recorder w;
  auth::Loi nf = auth::ErrNotFound();
  nf.msg = "GET x: không tìm thấy";
  writeCoreErr(w, nf);
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(nlohmann::json::parse(w.body)["error"], "không tìm thấy");
}

TEST(ConvHelpers, SpawnFolderRules) {
  char tmpl[] = "/tmp/juv-spawncwd-XXXXXX";
  std::string d = mkdtemp(tmpl);
  fs::create_directories(d + "/proj/conv_7");
  // Session and session folder known: that folder, unchanged.
  EXPECT_EQ(spawnCwdForConv(d + "/proj", "s1", d + "/elsewhere", 7), d + "/elsewhere");
  // A session without its folder, and a legacy per-chat folder: the legacy folder.
  EXPECT_EQ(spawnCwdForConv(d + "/proj", "s1", " ", 7), d + "/proj/conv_7");
  // No session: always the project folder.
  EXPECT_EQ(spawnCwdForConv(" " + d + "/proj ", "", "", 7), d + "/proj");
  // A project folder inside a system folder moves under the base folder
  // (the working folder), created on demand.
  fs::create_directories(d + "/base");
  const fs::path cwd = fs::current_path();
  fs::current_path(d + "/base");
  setenv("WINDIR", (d + "/Windows").c_str(), 1);
  EXPECT_TRUE(trongThuMucHeThong(d + "/windows/System32"));
  EXPECT_FALSE(trongThuMucHeThong(d + "/WindowsX"));
  EXPECT_EQ(diKhoiHeThong(d + "/Windows/app"), d + "/base/app");
  EXPECT_TRUE(fs::is_directory(d + "/base/app"));
  // The host started inside the system folder bases projects in the home folder.
  fs::create_directories(d + "/Windows/x");
  fs::current_path(d + "/Windows/x");
  EXPECT_EQ(appBaseDir(), std::getenv("HOME"));
  unsetenv("WINDIR");
  fs::current_path(cwd);
  fs::remove_all(d);
}

TEST(ConvHelpers, PreviewsTitlesAndPins) {
  EXPECT_EQ(promptPreview("  \n\n  hai   từ  \nba"), "hai từ");
  EXPECT_EQ(promptPreview("   "), "");
  std::string dai(200, 'a');
  EXPECT_EQ(promptPreview(dai), std::string(160, 'a') + "…");
  std::string viet;
  for (int i = 0; i < 170; ++i) viet += "ệ";
  std::string want;
  for (int i = 0; i < 160; ++i) want += "ệ";
  EXPECT_EQ(promptPreview(viet), want + "…");

  EXPECT_EQ(convTenTuDat("  ", 42), "JUV #42");
  EXPECT_EQ(convTenTuDat(" Việc ", 42), "Việc");
  EXPECT_NE(convNhacGom("[P] Làm web").find("--ten \"Làm web\""), std::string::npos);
  EXPECT_EQ(convNhacGom("[X] Làm web"), "");
  EXPECT_EQ(convNhacGom("[P]"), "");

  auto none = boGhimConv(nlohmann::json{{"conv", {{"3", 1}}}, {"khac", true}}, 4);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(none.error().is(KindKhongCoGiDoi)) << none.error().msg;
  // The kind outlives the plain error the settings edit may turn it into.
  EXPECT_TRUE(Error(none.error()).is(KindKhongCoGiDoi));
  EXPECT_TRUE(boGhimConv(std::nullopt, 4).error().is(KindKhongCoGiDoi));
  auto done = boGhimConv(nlohmann::json{{"conv", {{"3", 1}, {"4", {{"x", 1}}}}}, {"khac", true}}, 4);
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(**done, (nlohmann::json{{"conv", {{"3", 1}}}, {"khac", true}}));

  EXPECT_TRUE(laLenhGach("  /model x"));
  EXPECT_TRUE(laLenhGach("/Z"));
  for (const char* no : {"/", "/ x", "//x", "/1", "x/y"}) EXPECT_FALSE(laLenhGach(no)) << no;
  EXPECT_EQ(modelGachKeppo("/model\tauto"), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(modelGachKeppo("/model"), (std::pair<std::string, bool>{"", true}));
  EXPECT_FALSE(modelGachKeppo("/models").second);

  const std::string table = R"({"codex":{"nhanh":["-m","gpt-mini"]},"claude":{"manh":["--model","opus"]}})";
  EXPECT_EQ(modelTierArgs(table, "codex", " nhanh "), (std::vector<std::string>{"-m", "gpt-mini"}));
  EXPECT_FALSE(modelTierArgs(table, "claude", "nhanh"));
  EXPECT_FALSE(modelTierArgs("not json", "codex", "nhanh"));
  // A list from the cloud is taken whole or not at all.
  const std::string tooMany = nlohmann::json(std::vector<std::string>(kTierThamSoToiDa + 1, "-v")).dump();
  const std::string justSo = nlohmann::json(std::vector<std::string>(kTierThamSoToiDa, "-v")).dump();
  const std::string longArg = nlohmann::json(std::vector<std::string>{std::string(kTierThamSoDai + 1, 'x')}).dump();
  for (auto [list, ok] : {std::pair{std::string(R"(["--model","opus 4"])"), true},
                          {justSo, true},
                          {tooMany, false},
                          {longArg, false},
                          {std::string(R"(["--model","opus\n--dangerously-skip-permissions"])"), false},
                          {std::string(R"(["a\u0000b"])"), false},
                          {std::string(R"(["-m",3])"), false},
                          {std::string(R"("-m opus")"), false}}) {
    const std::string t = R"({"claude":{"manh":)" + list + "}}";
    EXPECT_EQ(modelTierArgs(t, "claude", "manh").has_value(), ok) << list;
    EXPECT_EQ(modelTierBangHienThi(t).contains("claude"), ok) << "shown exactly when used: " << list;
  }
  EXPECT_EQ(modelTierBangHienThi(table).dump(),
            R"({"claude":{"manh":["--model","opus"]},"codex":{"nhanh":["-m","gpt-mini"]}})");
  EXPECT_EQ(modelTierBangHienThi("[]").dump(), "{}");
  for (auto [tier, ok] : {std::pair{"", true},
                          {"abc", true},
                          {"Abc", false},
                          {"ab1", false},
                          {"aaaaaaaaaaaaaaaaaaaa", true},
                          {"aaaaaaaaaaaaaaaaaaaaa", false}})
    EXPECT_EQ(tierHopLe(tier), ok) << tier;
}

TEST_F(ConvTest, ProjectsCreateListUpdateDelete) {
  auto blank = call("POST", "/api/projects", R"({"name":"  "})");
  EXPECT_EQ(blank.code, 400);
  EXPECT_EQ(blank.body["error"], "tên dự án không được trống");
  EXPECT_EQ(call("POST", "/api/projects", "{").body["error"], "dữ liệu không hợp lệ");
  // Neither the UI nonce nor an agent's key: refused before anything is made.
  EXPECT_EQ(call("POST", "/api/projects", R"({"name":"x"})", {}).code, 403);

  auto made = call("POST", "/api/projects", R"({"name":"Dự án Đầu tiên!"})");
  ASSERT_EQ(made.code, 200) << made.body;
  const int64_t id = made.body["id"];
  const std::string want = root + "/work/du_an_dau_tien___" + std::to_string(id);
  EXPECT_EQ(made.body["cwd"], want);
  EXPECT_TRUE(fs::is_directory(want));
  EXPECT_EQ(cwdCua(id), want);

  EXPECT_EQ(call("PUT", "/api/projects/x", R"({"name":"a"})").body["error"], "id không hợp lệ");
  EXPECT_EQ(call("PUT", "/api/projects/" + std::to_string(id), R"({"name":"a","cwd":"rel/x"})").body["error"],
            "đường dẫn thư mục phải tuyệt đối");
  std::ofstream(root + "/tep") << "x";
  EXPECT_EQ(call("PUT", "/api/projects/" + std::to_string(id), R"({"name":"a","cwd":")" + root + R"(/tep"})").code,
            400);
  // Control bytes would be typed into terminals with the folder; a NUL
  // would create a folder other than the one stored.
  for (const std::string& bad : {std::string("\\n"), std::string("\\u0000"), std::string("\\u001b[2J")}) {
    auto r =
        call("PUT", "/api/projects/" + std::to_string(id), R"({"name":"a","cwd":")" + root + "/x" + bad + R"(y"})");
    EXPECT_EQ(r.code, 400) << bad;
    EXPECT_EQ(r.body["error"], "đường dẫn thư mục có ký tự không hợp lệ") << bad;
  }
  EXPECT_FALSE(fs::exists(root + "/x"));
  EXPECT_EQ(cwdCua(id), want);
  auto moved =
      call("PUT", "/api/projects/" + std::to_string(id), R"({"name":"Mới","cwd":")" + root + R"(/a/../moi/./sau"})");
  ASSERT_EQ(moved.code, 200) << moved.body;
  EXPECT_EQ(moved.body["cwd"], root + "/moi/sau");
  EXPECT_TRUE(fs::is_directory(root + "/moi/sau"));
  EXPECT_EQ(call("PUT", "/api/projects/999", R"({"name":"a"})").code, 404);

  auto c = taoChat(id);
  srv->feature<Projects>().quenDemConv();  // counts are cached for 15 s
  auto list = call("GET", "/api/projects");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.body["projects"][0]["conv_count"], 1);
  EXPECT_FALSE(list.body["projects"][0].contains("started_count"));

  auto busy = call("DELETE", "/api/projects/" + std::to_string(id));
  EXPECT_EQ(busy.code, 409);
  EXPECT_EQ(busy.body["error"], "Không xoá được: dự án còn cuộc chat. Xoá hết cuộc chat trước.");
  ASSERT_EQ(call("DELETE", "/api/conversations/" + std::to_string(c["id"].get<int64_t>())).code, 200);
  auto gone = call("DELETE", "/api/projects/" + std::to_string(id));
  EXPECT_EQ(gone.code, 200);
  EXPECT_EQ(gone.body, (nlohmann::json{{"id", id}, {"ok", true}}));
  // The folder stays on disk.
  EXPECT_TRUE(fs::is_directory(root + "/moi/sau"));
  EXPECT_TRUE(fs::is_directory(want));
}

TEST_F(ConvTest, FolderBrowserAndTree) {
  fs::create_directories(root + "/b/src");
  fs::create_directories(root + "/b/.git");
  std::ofstream(root + "/b/file.txt") << "x";
  fs::create_directory_symlink(root + "/b/src", root + "/b/lien");
  auto r = call("GET", "/api/fs/dirs?path=" + root + "/b/khong/co");
  ASSERT_EQ(r.code, 200);
  EXPECT_EQ(r.body["path"], root + "/b");
  EXPECT_EQ(r.body["dirs"], (nlohmann::json::array({{{"name", "src"}, {"path", root + "/b/src"}}})));
  EXPECT_EQ(call("GET", "/api/fs/dirs?path=/").body["parent"], "::drives");
  EXPECT_EQ(call("GET", "/api/fs/dirs?path=rel").body["error"], "đường dẫn phải tuyệt đối");
  EXPECT_EQ(call("GET", "/api/fs/dirs?path=" + root + "/b%00/src").body["error"], "đường dẫn có ký tự không hợp lệ");
  EXPECT_EQ(call("GET", "/api/fs/dirs?path=" + root + "/b/src/../..").body["path"], root);
  EXPECT_EQ(call("GET", "/api/fs/dirs?path=::drives").body["dirs"], nlohmann::json::array());

  auto bad = call("GET", "/api/projectman/tree?device=a/b");
  EXPECT_EQ(bad.body["code"], "bad_device");
  EXPECT_EQ(call("GET", "/api/projectman/tree?device=d1", "", {{"Sec-Fetch-Site", "cross-site"}}).code, 403);
  EXPECT_EQ(call("PUT", "/api/projectman/tree?device=d1", "[1]").body["code"], "bad_json");
  EXPECT_EQ(call("PUT", "/api/projectman/tree?device=d1", std::string(262145, ' ')).body["code"], "too_large");
  auto put = call("PUT", "/api/projectman/tree?device=d1", R"({"nodes":[1],"device_id":"khac"})");
  EXPECT_EQ(put.code, 200) << put.body;
  auto got = call("GET", "/api/projectman/tree?device=d1");
  EXPECT_EQ(got.body["nodes"], nlohmann::json::array({1}));
  EXPECT_EQ(got.body["device_id"], "d1");
  fc::script({{"method", "GET"}, {"path", "/api/app/project-tree"}, {"status", 404}, {"times", 1}});
  EXPECT_EQ(call("GET", "/api/projectman/tree?device=d1").body["code"], "cloud_unavailable");
}

TEST_F(ConvTest, CreateGetUpdateReorderDelete) {
  int64_t p = taoDuAn();
  auto bad = [&](const nlohmann::json& b) { return call("POST", "/api/conversations", b.dump()); };
  EXPECT_EQ(bad({{"project_id", p}, {"agent_id", "claude"}, {"model_tier", "Fast"}}).body["error"],
            "model_tier không hợp lệ");
  EXPECT_EQ(bad({{"project_id", p}, {"agent_id", "khong-co"}}).body["error"], "agent_id không hợp lệ");
  EXPECT_EQ(bad({{"agent_id", "claude"}}).body["error"], "thiếu project_id");
  EXPECT_EQ(bad({{"project_id", p}, {"agent_id", "keppo-mini"}}).code, 403);
  EXPECT_EQ(bad({{"project_id", 999}, {"agent_id", "claude"}}).code, 404);

  auto c = taoChat(p, {{"model_tier", "nhanh"}});
  const int64_t id = c["id"];
  EXPECT_EQ(c["title"], "JUV #" + std::to_string(id));
  EXPECT_EQ(c["model_tier"], "nhanh");
  auto team = taoChat(p, {{"title", "[P] Làm web"}});
  EXPECT_NE(team["nhac"].get<std::string>().find("Làm web"), std::string::npos);

  auto got = call("GET", "/api/conversations/" + std::to_string(id));
  EXPECT_EQ(got.body["is_group"], false);
  EXPECT_EQ(got.body.size(), 8u);

  const std::string path = "/api/conversations/" + std::to_string(id);
  EXPECT_EQ(call("PUT", path, "{}").body["error"], "thiếu title, model_tier hoặc session_id");
  EXPECT_EQ(call("PUT", path, R"({"title":"  "})").body["error"], "tiêu đề không được trống");
  for (const std::string& sid : std::vector<std::string>{"../x", "a b", std::string(129, 'a'), "a..b"})
    EXPECT_EQ(call("PUT", path, nlohmann::json{{"session_id", sid}}.dump()).body["error"], "session_id không hợp lệ")
        << sid;
  EXPECT_EQ(call("PUT", path, R"({"title":"x"})", {}).code, 403);
  auto ren = call("PUT", path, R"({"title":" Tên mới ","model_tier":""})");
  EXPECT_EQ(ren.body, (nlohmann::json{{"id", id}, {"ok", true}}));
  // Claude keeps its sessions under ~/.claude/projects/<folder with every
  // other character as "-">/<id>.jsonl.
  const std::string sid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string enc = cwdCua(p);
  for (char& ch : enc)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '-';
  const std::string sdir = std::string(std::getenv("HOME")) + "/.claude/projects/" + enc;
  auto missing = call("PUT", path, nlohmann::json{{"session_id", sid}}.dump());
  EXPECT_EQ(missing.code, 400);
  EXPECT_EQ(missing.body["error"], "không tìm thấy phiên " + sid + " của claude trên đĩa");
  fs::create_directories(sdir);
  std::ofstream(sdir + "/" + sid + ".jsonl") << R"({"type":"user","sessionId":")" << sid << "\"}\n";
  auto rebind = call("PUT", path, nlohmann::json{{"session_id", "  " + sid + " "}}.dump());
  EXPECT_EQ(rebind.body, (nlohmann::json{{"id", id}, {"ok", true}, {"session_id", sid}}));
  auto store = fc::control("GET", "store");
  auto rec = nlohmann::json::parse(store.body)["conversations"];
  for (const auto& x : rec)
    if (x["id"] == id) {
      EXPECT_EQ(x["title"], "Tên mới");
      EXPECT_EQ(x["model_tier"], "");
      EXPECT_EQ(x["session_id"], sid);
    }

  EXPECT_EQ(call("PUT", "/api/conversations/reorder", R"({"ids":[]})").body["error"], "thiếu ids");
  auto ro = call("PUT", "/api/conversations/reorder", nlohmann::json{{"ids", {team["id"], id}}}.dump());
  EXPECT_EQ(ro.body, (nlohmann::json{{"ok", true}, {"n", 2}}));
  auto list = call("GET", "/api/conversations?project=" + std::to_string(p));
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(list.body["conversations"][0]["id"], team["id"]);
  EXPECT_EQ(call("GET", "/api/conversations?project=x").body["error"], "thiếu/không hợp lệ tham số project");

  EXPECT_EQ(call("DELETE", path, "", {}).code, 403);
  EXPECT_EQ(call("DELETE", path).body, (nlohmann::json{{"id", id}, {"ok", true}}));
  EXPECT_EQ(call("DELETE", path).code, 404);
}

TEST_F(ConvTest, ListPreviewsFromTheNewestPrompt) {
  int64_t p = taoDuAn();
  const int64_t id = taoChat(p)["id"];
  const std::string hist = "/api/projects/0/prompt-history";
  EXPECT_EQ(call("POST", hist, nlohmann::json{{"content", "  "}, {"conversation_id", id}}.dump()).code, 200);
  ASSERT_EQ(call("POST", hist, nlohmann::json{{"content", "cũ"}, {"conversation_id", id}}.dump()).code, 200);
  ASSERT_EQ(call("POST", hist, nlohmann::json{{"content", "\n mới   nhất \nx"}, {"conversation_id", id}}.dump()).code,
            200);
  EXPECT_EQ(call("POST", "/api/projects/x/prompt-history", "{}").body["error"], "project id không hợp lệ");
  EXPECT_EQ(call("POST", hist, "nope").body["error"], "json không hợp lệ");
  auto saved = fc::log();
  int posts = 0;
  for (const auto& e : saved)
    if (e["path"] == "/api/app/prompts" && e["method"] == "POST") {
      ++posts;
      auto b = nlohmann::json::parse(e["body"].get<std::string>());
      EXPECT_EQ(b["project_id"], p);  // the conversation's own project, not the path's 0
      EXPECT_EQ(b["agent_id"], "claude");
      EXPECT_FALSE(b.contains("source"));
      EXPECT_FALSE(b.contains("voice_chat"));
    }
  EXPECT_EQ(posts, 2);
  auto list = call("GET", "/api/conversations?project=" + std::to_string(p));
  EXPECT_EQ(list.body["conversations"][0]["last_prompt"], "mới nhất");
  EXPECT_EQ(list.body["running"], nlohmann::json::array());

  // The voice mode and the source go out only when given.
  ASSERT_TRUE(savePromptHistoryVoice(srv->services(), id, "claude", "v", "updates").ok());
  ASSERT_TRUE(savePromptHistoryVoice(srv->services(), id, "claude", "w", "khac").ok());
  auto id0 = savePromptHistory(srv->services(), id, "claude", " \t ");
  ASSERT_TRUE(id0.ok());
  EXPECT_EQ(*id0, 0);
  std::vector<nlohmann::json> bodies;
  for (const auto& e : fc::log())
    if (e["path"] == "/api/app/prompts" && e["method"] == "POST")
      bodies.push_back(nlohmann::json::parse(e["body"].get<std::string>()));
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[2]["voice_chat"], (nlohmann::json{{"v", 1}, {"listen", "updates"}}));
  EXPECT_FALSE(bodies[3].contains("voice_chat"));
}

TEST_F(ConvTest, StartStatsInjectStop) {
  int64_t p = taoDuAn();
  fc::script({{"method", "GET"},
              {"path", "/api/app/prompts/juv_model_tier"},
              {"body", R"({"claude":{"nhanh":["--model","haiku"]}})"}});
  auto c = taoChat(p, {{"model_tier", "nhanh"}, {"start", true}});
  const int64_t id = c["id"];
  ASSERT_EQ(c["running"], true) << c;
  EXPECT_EQ(c["session_id"], "sid-" + std::to_string(id));
  const std::string cwd = cwdCua(p);
  ASSERT_TRUE(choDen([&] { return fs::exists(cwd + "/argv.txt"); }));
  EXPECT_EQ(docTep(cwd + "/argv.txt"), "--model\nhaiku\n");

  auto running = call("GET", "/api/conversations/running");
  EXPECT_EQ(running.body["running"], nlohmann::json::array({std::to_string(id)}));
  EXPECT_EQ(running.body["conversations"][0]["session_id"], "sid-" + std::to_string(id));
  const std::string base = "/api/conversations/" + std::to_string(id);
  auto st = call("GET", base + "/stats");
  EXPECT_EQ(st.body["running"], true);
  ASSERT_TRUE(st.body.contains("pid"));
  EXPECT_EQ(::kill(st.body["pid"].get<int>(), 0), 0);
  EXPECT_GT(st.body.value("ram_kb", 0), 0);

  // A second start finds it running.
  auto again = call("POST", base + "/start");
  EXPECT_EQ(again.code, 200);
  EXPECT_EQ(again.body, (nlohmann::json{{"id", id}, {"running", true}}));

  // The run state names it, with the session id the start reported.
  auto list = runs().loadList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ConvID, id);
  EXPECT_EQ(list[0].Sid, "sid-" + std::to_string(id));
  auto file = nlohmann::json::parse(docTep(runstatePath()));
  EXPECT_EQ(file[0]["agent"], "claude");
  EXPECT_EQ(file[0]["cwd"], cwd);

  EXPECT_EQ(call("POST", base + "/inject", R"({"text":"  "})").body["error"], "thiếu text");
  EXPECT_EQ(call("POST", "/api/conversations/0/inject", R"({"text":"x"})").body["error"],
            "id conversation không hợp lệ");
  EXPECT_EQ(call("POST", base + "/inject", R"({"text":"x"})", {}).code, 403);
  auto inj = call("POST", base + "/inject", R"({"text":"hello","wait_for":"san sang"})");
  EXPECT_EQ(inj.code, 200) << inj.body;
  EXPECT_EQ(inj.body, (nlohmann::json{{"ok", true}}));
  EXPECT_TRUE(choDen([&] { return docTep(cwd + "/input.txt").find("hello\n") != std::string::npos; }));

  EXPECT_EQ(call("POST", base + "/stop", "", {}).code, 403);
  auto stop = call("POST", base + "/stop");
  EXPECT_EQ(stop.body, (nlohmann::json{{"id", id}, {"running", false}}));
  EXPECT_EQ(call("POST", base + "/stop").body, stop.body);
  EXPECT_EQ(call("GET", base + "/stats").body, (nlohmann::json{{"id", id}, {"running", false}}));
  // A stop by hand takes the conversation out of the run state.
  EXPECT_TRUE(choDen([&] { return runs().loadList().empty(); }));
}

TEST_F(ConvTest, AgentKeyCallerAndTeamCheck) {
  int64_t p = taoDuAn();
  auto a = taoChat(p, {{"start", true}});
  auto b = taoChat(p);
  ASSERT_EQ(a["running"], true) << a;
  const std::string pass = srv->services().agentParts.spawn->Giay().CapGiay(std::to_string(a["id"].get<int64_t>()));
  ASSERT_FALSE(pass.empty());
  std::vector<std::pair<int64_t, int64_t>> asked;
  conv().seams().teams = &teams;
  teams.f = [&](int64_t caller, int64_t target, const QuyenDoi& hd) -> std::optional<nlohmann::ordered_json> {
    asked.emplace_back(caller, target);
    if (std::string(hd.ten) == "xoa") return nlohmann::ordered_json{{"ok", false}, {"code", "khong_phai_truong"}};
    return std::nullopt;
  };
  const std::string bpath = "/api/conversations/" + std::to_string(b["id"].get<int64_t>());
  auto ren = call("PUT", bpath, R"({"title":"đổi"})", {{"X-JUV-Conv-Key", pass}});
  EXPECT_EQ(ren.code, 200) << ren.body;
  auto del = call("DELETE", bpath, "", {{"X-JUV-Conv-Key", pass}});
  EXPECT_EQ(del.code, 403);
  EXPECT_EQ(del.body["code"], "khong_phai_truong");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].first, a["id"].get<int64_t>());
  EXPECT_EQ(asked[0].second, b["id"].get<int64_t>());
  // A made-up key is no key at all.
  EXPECT_EQ(call("PUT", bpath, R"({"title":"x"})", {{"X-JUV-Conv-Key", std::string(48, 'a')}}).code, 403);
}

// An agent's key goes through the team gate for another conversation: with
// no job board to read (this cloud keeps none) it fails open, except for
// delete, which needs the board and is refused to every agent.
TEST_F(ConvTest, AgentKeyWithoutABoardFailsOpenButForDelete) {
  int64_t p = taoDuAn();
  auto a = taoChat(p, {{"start", true}});
  auto b = taoChat(p, {{"start", true}, {"title", "của B"}});
  ASSERT_EQ(a["running"], true) << a;
  ASSERT_EQ(b["running"], true) << b;
  const std::string pass = srv->services().agentParts.spawn->Giay().CapGiay(std::to_string(a["id"].get<int64_t>()));
  ASSERT_FALSE(pass.empty());
  const std::string pa = "/api/conversations/" + std::to_string(a["id"].get<int64_t>());
  const std::string pb = "/api/conversations/" + std::to_string(b["id"].get<int64_t>());
  struct {
    std::string method, target, body;
    int code;
    std::string refusal;
  } cases[] = {
      {"DELETE", pb, "", 403, "khong_kiem_duoc"}, {"DELETE", pa, "", 403, "khong_kiem_duoc"},
      {"PUT", pb, R"({"title":"lạ"})", 200, ""},  {"PUT", pa, R"({"title":"của A"})", 200, ""},
      {"POST", pb + "/stop", "", 200, ""},
  };
  for (const auto& c : cases) {
    auto got = call(c.method, c.target, c.body, {{"X-JUV-Conv-Key", pass}});
    EXPECT_EQ(got.code, c.code) << c.method << " " << c.target << " " << got.body;
    if (!c.refusal.empty()) {
      EXPECT_EQ(got.body.value("code", ""), c.refusal) << c.method << " " << c.target;
    }
  }
  EXPECT_EQ(call("GET", pb).body.value("title", ""), "lạ");
  EXPECT_EQ(call("GET", pa).body.value("title", ""), "của A");
  EXPECT_EQ(call("POST", pa + "/stop", "", {{"X-JUV-Conv-Key", pass}}).code, 200) << "an agent may stop itself";
  // The owner's UI does what the agent could not.
  EXPECT_EQ(call("DELETE", pb).code, 200);
}

TEST_F(ConvTest, EarlyExitsBackOff) {
  // The back-off applies to agents the session manager is told to watch.
  struct WatchKiro : agentspawn::testing::ForwardingRecipes {
    using ForwardingRecipes::ForwardingRecipes;
    std::vector<agentspawn::Extra> ExtraSao() override { return {{"kiro", "Kiro", ""}}; }
  };
  srv->services().agentParts.spawn->SetRecipes(
      std::make_shared<WatchKiro>(srv->services().agentParts.spawn->Recipes()));
  int64_t p = taoDuAn();
  auto c = taoChat(p, {{"agent_id", "kiro"}});
  const std::string base = "/api/conversations/" + std::to_string(c["id"].get<int64_t>());
  Reply last{};
  for (int i = 0; i < 6; ++i) {
    last = call("POST", base + "/start");
    if (last.code == 429) break;
    ASSERT_EQ(last.code, 200) << last.body;
    ASSERT_TRUE(
        choDen([&] { return !srv->services().agentParts.spawn->IsRunning(std::to_string(c["id"].get<int64_t>())); }));
  }
  ASSERT_EQ(last.code, 429) << last.body;
  EXPECT_EQ(last.body["reason"], "lui_nhip");
  EXPECT_EQ(last.body["thu_lai_sau"], 15);
  EXPECT_EQ(last.body["lan"], 3);
  EXPECT_EQ(last.body["ma_thoat"], 3);
  EXPECT_EQ(last.header.Get("Retry-After"), "15");
  EXPECT_NE(last.body["error"].get<std::string>().find("tạm nghỉ 15s"), std::string::npos);
  // The query form "true" does not clear it; "1" does.
  EXPECT_EQ(call("POST", base + "/start?force=true").code, 429);
  EXPECT_EQ(call("POST", base + "/start?force=1").code, 200);
}

TEST_F(ConvTest, SafeModeRefusalsAndNotice) {
  int64_t p = taoDuAn();
  conv().seams().safe = &safe;
  safe.forConvF = [](int64_t) -> Result<SafeDecision> {
    return Err("không xác nhận được trạng thái an toàn của cuộc chat");
  };
  auto c = taoChat(p, {{"start", true}});
  EXPECT_EQ(c["running"], false);
  EXPECT_EQ(c["start_error_reason"], "safe_mode");
  auto r = call("POST", "/api/conversations/" + std::to_string(c["id"].get<int64_t>()) + "/start");
  EXPECT_EQ(r.code, 503);
  EXPECT_EQ(r.body["reason"], "safe_mode");

  safe.forConvF = [](int64_t) -> Result<SafeDecision> { return SafeDecision{true, "cẩn thận"}; };
  safe.juvBinF = []() -> Result<std::string> { return std::string("/opt/juv/juv"); };
  auto ok = call("POST", "/api/conversations/" + std::to_string(c["id"].get<int64_t>()) + "/start");
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(ok.body["canh_bao_safe"], "cẩn thận");
  const std::string cwd = cwdCua(p);
  ASSERT_TRUE(
      choDen([&] { return docTep(cwd + "/input.txt").find("/opt/juv/juv safemod ls") != std::string::npos; }, 15s));
  EXPECT_TRUE(choDen([&] { return docTep(cwd + "/input.txt").find("/opt/juv/juv safemod run") != std::string::npos; }));
}

TEST_F(ConvTest, NewSessionStartClearsTheStoredSession) {
  int64_t p = taoDuAn();
  const int64_t id = taoChat(p)["id"];
  ASSERT_TRUE(srv->services().core->SetSessionID(id, "cu-1").ok());
  ASSERT_TRUE(srv->services().core->SetSessionCwd(id, root + "/cu").ok());
  const std::string base = "/api/conversations/" + std::to_string(id);
  // Not running: the stop step's refusal is ignored.
  auto r = call("POST", base + "/start", R"({"phien_moi":true})");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(lastReq.SessionID, "");
  EXPECT_EQ(lastReq.Cwd, cwdCua(p));
  auto c = srv->services().core->GetConversation(id);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->SessionID, "sid-" + std::to_string(id));  // bound again by the start
  EXPECT_EQ(c->SessionCwd, cwdCua(p));
  // A plain start of the running chat resumes nothing new.
  EXPECT_EQ(call("POST", base + "/start", "not json").body, (nlohmann::json{{"id", id}, {"running", true}}));
  // Running: the old agent is stopped first, then started again.
  auto again = call("POST", base + "/start", R"({"phien_moi":true})");
  EXPECT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(again.body["session_id"], "sid-" + std::to_string(id));
}

TEST_F(ConvTest, RunStateEndRuleAndFile) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point(seconds(1'800'000'000));
  agentspawn::SessionEnd byUser, own, keppo;
  byUser.ByUser = true;
  byUser.AgentID = "claude";
  own.AgentID = "claude";
  keppo.AgentID = " keppo-medium ";

  RunState& rs = runs();
  EXPECT_EQ(rs.xuLyDong(5, false, t0, own), "khong");
  rs.add(5, "claude", "/d/5", "s5");
  rs.add(6, "keppo-medium", "/d/6", "");
  rs.add(0, "claude", "/x", "");  // ignored
  rs.add(7, "", "/x", "");        // ignored
  // While the host shuts down every entry stays.
  EXPECT_EQ(rs.xuLyDong(5, true, t0, byUser), "giu");
  EXPECT_EQ(rs.loadList().size(), 2u);
  // The persona's medium agent dying by itself is marked, not forgotten.
  EXPECT_EQ(rs.xuLyDong(6, false, t0, keppo), "danh_dau");
  // An agent that ends by itself, or is stopped by hand, leaves.
  EXPECT_EQ(rs.xuLyDong(5, false, t0, own), "xoa");
  rs.updateSid(6, "moi");
  rs.updateSid(6, "  ");

  // The file holds the table; a fresh process reads it back.
  RunState fresh;
  auto list = fresh.loadList();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].ConvID, 6);
  EXPECT_EQ(list[0].Sid, "moi");
  EXPECT_EQ(list[0].SoLanChet, 1);
  EXPECT_EQ(list[0].ChetLuc, 1'800'000'000);
  auto file = nlohmann::json::parse(docTep(runstatePath()));
  EXPECT_EQ(file, nlohmann::json::parse(R"([{"conv_id":6,"agent":"keppo-medium","cwd":"/d/6","sid":"moi",)"
                                        R"("chet_luc":1800000000,"so_lan_chet":1}])"));
  // A shutdown clears the marks and keeps the entry.
  EXPECT_EQ(fresh.xuLyDong(6, true, t0, keppo), "giu");
  EXPECT_EQ(fresh.loadList()[0].SoLanChet, 0);
  fresh.remove(6);
  EXPECT_TRUE(fresh.loadList().empty());
}

TEST_F(ConvTest, TierTableAndHistoryAreCached) {
  auto calls = [](const std::string& path) {
    int n = 0;
    for (const auto& e : fc::log())
      if (e["path"] == path && e["method"] == "GET") ++n;
    return n;
  };
  // A failed load is cached as an empty table: no retry within 60 s.
  EXPECT_FALSE(conv().modelTierArgsChoConv("claude", "nhanh"));
  fc::script(
      {{"method", "GET"}, {"path", "/api/app/prompts/juv_model_tier"}, {"body", R"({"claude":{"nhanh":["x"]}})"}});
  EXPECT_FALSE(conv().modelTierArgsChoConv("claude", "nhanh"));
  EXPECT_FALSE(conv().modelTierArgsChoConv("claude", " "));  // a blank tier asks nothing
  EXPECT_EQ(calls("/api/app/prompts/juv_model_tier"), 1);
  conv().quenModelTier();
  EXPECT_EQ(conv().modelTierArgsChoConv("claude", "nhanh"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(conv().modelTierArgsChoConv("codex", "nhanh"), std::nullopt);
  EXPECT_EQ(calls("/api/app/prompts/juv_model_tier"), 2);

  ASSERT_TRUE(conv().listPrompts().ok());
  ASSERT_TRUE(conv().listPrompts().ok());
  EXPECT_EQ(calls("/api/app/prompts"), 1);
}

}  // namespace
}  // namespace juv::server
