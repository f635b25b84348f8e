#include "internal/server/features/agents/agents.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

#include "internal/agentstore/store.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;

class FakeSessions : public agentwrapper::SessionManager {
 public:
  bool IsRunning(const std::string& k) override { return running.count(k) > 0; }
  Status Stop(const std::string& k) override {
    if (k == "boom") return Err(agentspawn::KindConSong, "tiến trình cũ chưa thoát (pid 12)");
    if (!running.erase(k)) return agentspawn::ErrNotRunning;
    return Status::Ok();
  }
  std::vector<std::string> RunningIDs() override { return {running.begin(), running.end()}; }
  Status WriteInput(const std::string&, std::string_view) override { return Status::Ok(); }
  Status SendPromptAgent(const std::string&, const std::string&, const std::string&) override { return Status::Ok(); }
  Status ResizeTu(const std::string&, const std::string&, uint16_t, uint16_t) override { return Status::Ok(); }
  std::set<std::string> running;
};

struct TestTools : ToolCatalog {
  bool has(const std::string& c) const override { return c == "tts" || c == "media"; }
};
struct TestPlaylists : ToolKeyPlaylists {
  PlaylistCheck check(const std::string& ref) const override {
    if (ref == "pl-abc123" || ref == "Nhanh") return PlaylistCheck{"pl-abc123", "Nhanh", ""};
    return PlaylistCheck{"", "", "không có playlist «" + ref + "» (hoặc đã bị xoá)"};
  }
  std::string usable() const override { return "pl-abc123 («Nhanh»)"; }
};
struct TestAddonKeys : AddonKeys {
  std::optional<std::string> owner(const std::string& k) const override {
    if (k == "juvmod_" + std::string(48, 'a')) return std::string("qox");
    return std::nullopt;
  }
};

// A private HOME and configuration folder, one server, the agent routes wired.
class AgentRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-agent-routes-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::create_directories(root + "/home");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    auto st = agentstore::Store::Open();
    ASSERT_TRUE(st.ok()) << st.error().msg;
    store = std::move(st.value());
    wrapper = std::make_unique<agentwrapper::Wrapper>(nullptr, &sessions, store.get());
    agents = std::make_unique<Agents>(srv->services(), wrapper.get(), tools, playlists, addonKeys);
    // These routes are the signed-in owner's.
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
  }
  void TearDown() override {
    agents.reset();
    wrapper.reset();
    store.reset();
    srv.reset();
    for (auto& [k, v] : saved) {
      if (v)
        setenv(k.c_str(), v->c_str(), 1);
      else
        unsetenv(k.c_str());
    }
    fs::remove_all(root);
  }

  struct Reply {
    int code;
    nlohmann::json body;
    std::string raw;  // as sent, members in their order
  };
  using Handler = void (Agents::*)(ResponseWriter&, Request&);
  Reply call(Handler h, const std::string& method, const std::string& target, const std::string& body = "",
             bool ui = true) {
    Request r = httpd::NewRequest(method, target);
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
    b->data = body;
    r.SetBody(b);
    auto q = target.find("/api/agents/");
    if (q == 0) {
      std::string rest = target.substr(12);
      r.SetPathValue("id", rest.substr(0, rest.find('/')));
    }
    httpd::Recorder w;
    ((*agents).*h)(w, r);
    std::string raw = w.body;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    return {w.code(), nlohmann::json::parse(w.body, nullptr, false), raw};
  }
  Request toolRequest(const std::string& key) {
    Request r = httpd::NewRequest("POST", "/api/tool/tts");
    r.header.Set("X-Juv-Tool-Key", "  " + key + " ");
    return r;
  }

  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::unique_ptr<Server> srv;
  TestTools tools;
  TestPlaylists playlists;
  TestAddonKeys addonKeys;
  std::unique_ptr<Agents> agents;
  std::unique_ptr<agentstore::Store> store;
  FakeSessions sessions;
  std::unique_ptr<agentwrapper::Wrapper> wrapper;
};

TEST_F(AgentRoutesTest, ListShowsStoreRowsPersonaAndCounts) {
  agentscan::Result a;
  a.ID = "claude";
  a.Name = "Claude Code";
  a.Installed = true;
  a.Path = "/usr/bin/claude";
  a.Login = "logged_in";
  agentscan::Result b;
  b.ID = "keppo-mini";
  b.Name = "Keppo Mini";
  b.Installed = true;
  b.Path = "/x";
  ASSERT_TRUE(store->SaveScan({a, b}).ok());
  sessions.running = {"42", "claude"};
  auto rep = call(&Agents::handleAgentsList, "GET", "/api/agents");
  ASSERT_EQ(rep.code, 200);
  EXPECT_EQ(rep.raw.rfind("{\"agents\":[{\"id\":\"claude\",\"name\":\"Claude Code\",\"installed\":true,", 0), 0u)
      << rep.raw;
  EXPECT_NE(rep.raw.find("],\"installed_count\":1,\"total_count\":2,\"running\":["), std::string::npos);
  EXPECT_EQ(rep.body["installed_count"], 1);
  EXPECT_EQ(rep.body["total_count"], 2);
  EXPECT_EQ(rep.body["running"], (nlohmann::json{"42", "claude"}));
  ASSERT_EQ(rep.body["agents"].size(), 2u);
  EXPECT_EQ(rep.body["agents"][0]["id"], "claude");
  EXPECT_EQ(rep.body["agents"][0]["icon"], "\u2733\uFE0F");
  EXPECT_EQ(rep.body["agents"][0]["plugin_id"], "agent-claude");
  EXPECT_EQ(rep.body["agents"][1]["id"], "keppo-medium");
  EXPECT_EQ(rep.body["agents"][1]["avatar_url"], "/api/agents/keppo-medium/avatar");
}

TEST_F(AgentRoutesTest, SignedOutOwnerGets401) {
  fs::remove(root + "/cfg/juv/token.json");
  for (auto [method, target] : {std::pair{"GET", "/api/agents"}, std::pair{"POST", "/api/agents/42/stop"},
                                std::pair{"POST", "/api/agents/claude/start"}}) {
    auto req = httpd::NewRequest(method, target);
    req.host = "127.0.0.1:1";
    req.header.Set("X-JUV-Caller", srv->services().uiNonce);
    httpd::Recorder w;
    srv->Handler()(w, req);
    EXPECT_EQ(w.code(), 401) << target;
    EXPECT_EQ(w.body, "{\"error\":\"cần đăng nhập\"}\n") << target;
  }
}

TEST_F(AgentRoutesTest, StopOfAConversationThatIsNotRunning) {
  auto rep = call(&Agents::handleAgentStop, "POST", "/api/agents/42/stop");
  EXPECT_EQ(rep.code, 200);
  EXPECT_EQ(rep.raw, "{\"id\":\"42\",\"running\":false}");
  std::ifstream f(root + "/cfg/juv/logs/juvagent.log");
  std::string line;
  ASSERT_TRUE(std::getline(f, line));
  auto rec = nlohmann::json::parse(line);
  EXPECT_EQ(rec["action"], "stop");
  EXPECT_EQ(rec["err"], "agent chưa chạy");
  EXPECT_TRUE(rec["ms"].is_number_integer());
  EXPECT_FALSE(std::getline(f, line));

  sessions.running = {"7"};
  rep = call(&Agents::handleAgentStop, "POST", "/api/agents/7/stop");
  EXPECT_EQ(rep.body.dump(), "{\"id\":\"7\",\"running\":false}");
  EXPECT_TRUE(sessions.running.empty());

  rep = call(&Agents::handleAgentStop, "POST", "/api/agents/7/stop", "", false);
  EXPECT_EQ(rep.code, 403);
  EXPECT_EQ(rep.body["error"], "nguồn gọi không được phép");

  rep = call(&Agents::handleAgentStop, "POST", "/api/agents/boom/stop");
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "tiến trình cũ chưa thoát (pid 12)");
}

TEST_F(AgentRoutesTest, StartMapsTheWrappersOutcomes) {
  std::vector<agentwrapper::ActRequest> asked;
  Error next;
  agentwrapper::Links links;
  links.startKeyless = [&](const agentwrapper::ActRequest& req) -> Status {
    asked.push_back(req);
    if (next.msg.empty()) return Status::Ok();
    return next;
  };
  wrapper->SetLinks(links);

  auto rep = call(&Agents::handleAgentStart, "POST", "/api/agents/claude/start",
                  R"({"cwd":"/tmp/proj","session_id":"abc-123","extra":1})");
  ASSERT_EQ(rep.code, 200) << rep.raw;
  EXPECT_EQ(rep.raw, R"({"id":"claude","running":true})");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].AgentID, "claude");
  EXPECT_EQ(asked[0].ConvKey, "") << "keyed by the agent id, not a conversation";
  EXPECT_EQ(asked[0].Cwd, "/tmp/proj");
  EXPECT_EQ(asked[0].SessionID, "abc-123");

  struct Case {
    std::string body;
    Error err;
    int code;
    std::string reply;
  };
  const Case cases[] = {
      {"", {}, 200, R"({"id":"codex","running":true})"},
      {"{not json", {}, 200, R"({"id":"codex","running":true})"},
      {"", agentspawn::ErrAlreadyRunning, 200, R"({"id":"codex","running":true})"},
      {"", Err(agentwrapper::KindNotInstalled, agentwrapper::kErrNotInstalled), 409,
       R"({"error":"CLI chưa cài — dùng nút Cài đặt trong sidebar"})"},
      {"", Err(agentwrapper::KindNodeCu, "node quá cũ cho agent (cần 20, có 16)"), 409,
       R"j({"error":"node quá cũ cho agent (cần 20, có 16)"})j"},
      {"", Err(agentspawn::KindLuiNhip, "tạm nghỉ 15s trước khi thử lại (x)"), 400,
       R"j({"error":"tạm nghỉ 15s trước khi thử lại (x)"})j"},
      // The text alone tells nothing: only the kind decides.
      {"", Err("agent đang chạy"), 400, R"j({"error":"agent đang chạy"})j"},
  };
  for (const auto& c : cases) {
    asked.clear();
    next = c.err;
    rep = call(&Agents::handleAgentStart, "POST", "/api/agents/codex/start", c.body);
    EXPECT_EQ(rep.code, c.code) << c.err.msg;
    EXPECT_EQ(rep.raw, c.reply) << c.err.msg;
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].Cwd, "") << "a missing or malformed body leaves both empty";
  }
  next = {};
  asked.clear();

  // A session id that could pass for a path or an option never reaches the start.
  rep = call(&Agents::handleAgentStart, "POST", "/api/agents/codex/start", R"({"session_id":"../x"})");
  EXPECT_EQ(rep.code, 400);
  EXPECT_TRUE(asked.empty());

  rep = call(&Agents::handleAgentStart, "POST", "/api/agents/keppo-medium/start", R"({"cwd":"/tmp"})");
  EXPECT_EQ(rep.code, 403);
  EXPECT_EQ(rep.raw, R"({"error":"Keppo ơi chỉ dành cho tài khoản admin hoặc đội IT/test được cấp quyền"})");
  rep = call(&Agents::handleAgentStart, "POST", "/api/agents/claude/start", "", false);
  EXPECT_EQ(rep.code, 403);
  EXPECT_EQ(rep.body["error"], "nguồn gọi không được phép");
  EXPECT_TRUE(asked.empty()) << "nothing started";
}

TEST_F(AgentRoutesTest, KeyRoutesOnlyFromTheUI) {
  for (Handler h : {&Agents::handleToolKhoaList, &Agents::handleToolKhoaThem, &Agents::handleToolKhoaSua,
                    &Agents::handleToolKhoaPlaylist}) {
    auto rep = call(h, "POST", "/api/tools/khoa", "{}", false);
    EXPECT_EQ(rep.code, 403);
    EXPECT_EQ(rep.body["error"], "chỉ cấp/thu khoá được từ giao diện JUV");
  }
}

TEST_F(AgentRoutesTest, IssueSwitchAndCheckKeys) {
  auto bad = call(&Agents::handleToolKhoaThem, "POST", "/api/tools/khoa", "{\"ten\": 5}");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body["error"], "thân yêu cầu không đọc được");
  bad = call(&Agents::handleToolKhoaThem, "POST", "/api/tools/khoa", "{\"ten\":\"A\",\"tools\":[\"tts\",\" nope \"]}");
  EXPECT_EQ(bad.body["error"], "không có tool nào tên \"nope\" — xem GET /api/tools");
  bad = call(&Agents::handleToolKhoaThem, "POST", "/api/tools/khoa", "{\"ten\":\"  \"}");
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.body["error"], "thiếu tên app");
  bad = call(&Agents::handleToolKhoaThem, "POST", "/api/tools/khoa", std::string(20000, ' '));
  EXPECT_EQ(bad.body["error"], "thân yêu cầu không đọc được");

  auto made =
      call(&Agents::handleToolKhoaThem, "POST", "/api/tools/khoa", "{\"ten\":\"Báo cáo\",\"tools\":[\"\",\" tts \"]}");
  ASSERT_EQ(made.code, 200);
  EXPECT_EQ(made.body["ok"], true);
  const std::string key = made.body["khoa"]["khoa"];
  const std::string id = made.body["khoa"]["id"];
  EXPECT_EQ(key.size(), 56u);
  EXPECT_EQ(made.body["khoa"]["tools"], nlohmann::json{"tts"});

  auto list = call(&Agents::handleToolKhoaList, "GET", "/api/tools/khoa");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.body["khoa"].size(), 1u);
  EXPECT_EQ(list.body["khoa"][0]["khoa"], key.substr(0, 12) + "\u2026");

  auto good = agents->kiemKhoaTool(toolRequest(key), "tts");
  EXPECT_TRUE(good.choPhep);
  EXPECT_TRUE(good.app);
  EXPECT_EQ(good.nhan, "app Báo cáo");
  auto notGranted = agents->kiemKhoaTool(toolRequest(key), "media");
  EXPECT_FALSE(notGranted.choPhep);
  EXPECT_EQ(notGranted.lyDo, "app \"Báo cáo\" không được cấp phép gọi tool \"media\"");
  auto wrong = agents->kiemKhoaTool(toolRequest("juvtool_" + std::string(48, '0')), "tts");
  EXPECT_EQ(wrong.lyDo, "khoá không đúng hoặc đã bị thu hồi");
  EXPECT_TRUE(wrong.app);
  agents->choGhiDung();
  EXPECT_EQ((*store->ToolKeyTheoKhoa(key)).SoLan, 1);

  auto off = call(&Agents::handleToolKhoaSua, "POST", "/api/tools/khoa/bat", "{\"id\":\"" + id + "\",\"bat\":false}");
  EXPECT_EQ(off.raw, "{\"ok\":true,\"id\":\"" + id + "\"}");
  auto disabled = agents->kiemKhoaTool(toolRequest(key), "tts");
  EXPECT_EQ(disabled.lyDo, "khoá của app \"Báo cáo\" đang bị tắt");
  call(&Agents::handleToolKhoaSua, "POST", "/api/tools/khoa/bat", "{\"id\":\"" + id + "\"}");
  // The record of a key that passes goes to the caller; a refused one leaves it alone.
  agentstore::ToolKey rec, none;
  EXPECT_TRUE(agents->kiemKhoaTool(toolRequest(key), "tts", &rec).choPhep);
  EXPECT_EQ(rec.ID, id);
  EXPECT_FALSE(agents->kiemKhoaTool(toolRequest(key), "media", &none).choPhep);
  EXPECT_TRUE(none.ID.empty());

  EXPECT_EQ(call(&Agents::handleToolKhoaSua, "POST", "/api/tools/khoa/bat", "{\"id\":\" \"}").body["error"],
            "thiếu mã khoá");
  EXPECT_EQ(
      call(&Agents::handleToolKhoaSua, "POST", "/api/tools/khoa/bat", "{\"id\":\"x\",\"bat\":\"no\"}").body["error"],
      "thiếu mã khoá");
  EXPECT_EQ(call(&Agents::handleToolKhoaSua, "POST", "/api/tools/khoa/xoa", "{\"id\":\"nobody\"}").code, 200);
  call(&Agents::handleToolKhoaSua, "POST", "/api/tools/khoa/xoa", "{\"id\":\"" + id + "\"}");
  EXPECT_EQ(agents->kiemKhoaTool(toolRequest(key), "tts").lyDo, "khoá không đúng hoặc đã bị thu hồi");
}

// Uses are written together after a while; the list route counts every
// check made before it, and the feature's end writes what is still waiting.
TEST_F(AgentRoutesTest, KeyUsesAreCountedByTheListAndAtTheEnd) {
  auto k = *store->ToolKeyThem("Đếm", {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(agents->kiemKhoaTool(toolRequest(k.Khoa), "tts").choPhep);
  auto list = call(&Agents::handleToolKhoaList, "GET", "/api/tools/khoa");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.body["khoa"].size(), 1u);
  EXPECT_EQ(list.body["khoa"][0]["so_lan"], 5);

  for (int i = 0; i < 3; ++i) ASSERT_TRUE(agents->kiemKhoaTool(toolRequest(k.Khoa), "tts").choPhep);
  agents.reset();
  EXPECT_EQ((*store->ToolKeyTheoKhoa(k.Khoa)).SoLan, 8);
}

TEST_F(AgentRoutesTest, HostAndAddonKeys) {
  auto own = agents->kiemKhoaTool(toolRequest(toolKhoaNoiBo()), "anything");
  EXPECT_TRUE(own.choPhep);
  EXPECT_EQ(own.nhan, "chính JUV");
  EXPECT_FALSE(own.app);
  EXPECT_EQ(toolKhoaNoiBo().size(), 57u);
  EXPECT_EQ(toolKhoaNoiBo(), toolKhoaNoiBo());
  auto addon = agents->kiemKhoaTool(toolRequest("juvmod_" + std::string(48, 'a')), "tts");
  EXPECT_TRUE(addon.choPhep);
  EXPECT_EQ(addon.nhan, "addon qox");
}

TEST_F(AgentRoutesTest, PlaylistBinding) {
  auto a = *store->ToolKeyThem("Trùng", {});
  auto b = *store->ToolKeyThem("trùng", {});
  auto c = *store->ToolKeyThem("Một", {});
  auto rep = call(&Agents::handleToolKhoaPlaylist, "POST", "/api/tools/khoa/playlist",
                  "{\"id\":\"TRÙNG\",\"playlist\":\"x\"}");
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "tên app trùng nhiều khoá — dùng mã khoá");
  rep = call(&Agents::handleToolKhoaPlaylist, "POST", "/api/tools/khoa/playlist", "{\"id\":\"không-có\"}");
  EXPECT_EQ(rep.code, 404);
  EXPECT_EQ(rep.body["error"], "không có khoá nào mã/tên \"không-có\"");
  rep =
      call(&Agents::handleToolKhoaPlaylist, "POST", "/api/tools/khoa/playlist", "{\"id\":\"một\",\"playlist\":\"zz\"}");
  EXPECT_EQ(rep.code, 400);
  EXPECT_EQ(rep.body["error"], "không có playlist «zz» (hoặc đã bị xoá). Playlist dùng được: pl-abc123 («Nhanh»)");
  rep = call(&Agents::handleToolKhoaPlaylist, "POST", "/api/tools/khoa/playlist",
             "{\"id\":\"" + a.ID + "\",\"playlist\":\" Nhanh \"}");
  ASSERT_EQ(rep.code, 200);
  EXPECT_EQ(rep.raw, "{\"ok\":true,\"id\":\"" + a.ID + "\",\"playlist\":\"pl-abc123\",\"ten_playlist\":\"Nhanh\"}");
  EXPECT_EQ((*store->ToolKeyTheoKhoa(a.Khoa)).Playlist, "pl-abc123");
  rep = call(&Agents::handleToolKhoaPlaylist, "POST", "/api/tools/khoa/playlist",
             "{\"id\":\"" + a.ID + "\",\"playlist\":\"-\"}");
  EXPECT_EQ(rep.body["playlist"], "");
  EXPECT_EQ(rep.body["ten_playlist"], "");
  EXPECT_EQ((*store->ToolKeyTheoKhoa(a.Khoa)).Playlist, "");
  (void)b;
  (void)c;
}

}  // namespace
}  // namespace juv::server
