// A conversation's agent session id over the real routes, against the fake
// cloud, with stand-in agents as real programs in real pseudo terminals: the
// id found after the first prompt typed into the terminal socket, and the id
// an add-on recipe invented for a session that died at once, forgotten so the
// next start opens a fresh one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/agents/catalog.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/testrecipes_test.h"
#include "internal/agentspawn/wsmessage.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/base/text.h"
#include "internal/httpd/recorder.h"
#include "internal/httpd/server.h"
#include "internal/manhinh/phien.h"
#include "internal/server/features/conversations/conversations.h"
#include "internal/server/server.h"
#include "internal/server/sessions_wiring.h"
#include "internal/server/wsclient_testutil.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

std::string docTepPhien(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> dong(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

template <class F>
bool choDenPhien(F pred, std::chrono::milliseconds max = 10s) {
  auto end = std::chrono::steady_clock::now() + max;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return pred();
}

// Codex writes its rollout file only once it read the first prompt line.
const char* kCodex = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "codex-cli 0.50.0"; exit 0; fi
o="$HOME/standin"
mkdir -p "$o"
printf '%s\n' "$@" > "$o/codex.$JUV_CONV_ID.argv"
echo "codex san sang"
IFS= read -r line
id=$(cat /proc/sys/kernel/random/uuid)
d="$HOME/.codex/sessions/2026/12/17"
mkdir -p "$d"
printf '{"type":"session_meta","payload":{"id":"%s","cwd":"%s"}}\n' "$id" "$PWD" > "$d/.tmp-$id"
mv "$d/.tmp-$id" "$d/rollout-2026-12-17T01-02-03-$id.jsonl"
echo "$id" > "$o/codex.$JUV_CONV_ID.sid"
exec sleep 60
)SH";

// An add-on agent that fails at once: each start's arguments on one line.
// A held one fails only once the test lets it (the file mine.<conv>.go), so
// that it dies after its start has bound the id and told the tabs, however
// slow the machine.
std::string addonProgram(bool held) {
  return std::string(R"SH(#!/bin/sh
o="$HOME/standin"
mkdir -p "$o"
echo "$*" >> "$o/mine.$JUV_CONV_ID.argv"
echo "mine: không có khoá API"
)SH") + (held ? "while [ ! -e \"$o/mine.$JUV_CONV_ID.go\" ]; do sleep 0.02; done\n" : "") +
         "exit 2\n";
}

// A program that gives up at once.
const char* kQuitter = "#!/bin/sh\necho 'phiên hỏng'\nexit 1\n";

class ConvSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No reset of the fake cloud: ids keep growing, so a prompt of a repeated
    // run is never taken for one already delivered.
    char tmpl[] = "/tmp/juv-convsid-XXXXXX";
    root = mkdtemp(tmpl);
    home = root + "/home";
    fs::create_directories(home + "/.local/bin");
    fs::create_directories(root + "/work");
    oldHome = std::getenv("HOME");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    oldCwd = fs::current_path();
    fs::current_path(root + "/work");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());

    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    srv->services().agentParts.spawn->SetManHinhResolver([] {
      return std::pair<std::string, std::string>{"term", "test"};
    });
    manhinh::DatCoRodivaz([] { return true; });
    http = std::make_unique<httpd::HttpServer>(srv->Handler());
    auto l = httpd::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().msg;
    listener = *l;
    serving = std::thread([this] { (void)http->Serve(listener); });
  }
  void TearDown() override {
    if (srv && srv->services().agentParts.spawn) srv->services().agentParts.spawn->StopAll();
    if (http) {
      http->Shutdown(3s);
      serving.join();
    }
    srv.reset();
    agents::SetExtra({});
    manhinh::DatCoRodivaz([] { return rodivazBat(nullptr); });
    fs::current_path(oldCwd);
    if (oldHome) setenv("HOME", oldHome, 1);
    fs::remove_all(root);
  }

  struct Reply {
    int code;
    json body;
  };
  Reply call(const std::string& method, const std::string& target, const std::string& body = "") {
    Request r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:5000";
    r.header.Set("X-JUV-Caller", srv->services().uiNonce);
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
    return {w.code(), json::parse(w.body, nullptr, false)};
  }
  std::string program(const std::string& path, const char* text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  // A conversation of agent in a new project, started through the routes.
  json startNew(const std::string& agent) {
    auto p = call("POST", "/api/projects", json{{"name", "Dự án " + agent}}.dump());
    EXPECT_EQ(p.code, 200) << p.body;
    auto c = call("POST", "/api/conversations",
                  json{{"project_id", p.body.value("id", 0)}, {"agent_id", agent}, {"start", true}}.dump());
    EXPECT_EQ(c.code, 200) << c.body;
    EXPECT_EQ(c.body.value("running", false), true) << c.body;
    return c.body;
  }
  std::string storedSid(int64_t id) {
    auto r = call("GET", "/api/conversations/" + std::to_string(id));
    EXPECT_EQ(r.code, 200) << r.body;
    return r.body.value("session_id", std::string("?"));
  }
  // Messages until pred holds for one (returned) or the time is up (null).
  static json until(testing::WSClient& c, const std::function<bool(const json&)>& pred,
                    std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto m = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (m.opcode != 1) return json();
      auto j = json::parse(m.data, nullptr, false);
      if (pred(j)) return j;
    }
    return json();
  }

  std::string root, home;
  const char* oldHome = nullptr;
  fs::path oldCwd;
  std::unique_ptr<Server> srv;
  std::unique_ptr<httpd::HttpServer> http;
  std::shared_ptr<httpd::Listener> listener;
  std::thread serving;
};

TEST_F(ConvSessionTest, FirstLineTypedOrPromptSentOverTheSocketRecordsTheSessionAndTellsTheSocket) {
  ASSERT_TRUE(srv->services().agentParts.astore);
  std::string codex = program(root + "/codex", kCodex);
  ASSERT_TRUE(srv->services().agentParts.astore->SetRegistered("codex", "codex", codex).ok());
  // The start's own search stays out of the way: only what the socket sends finds it.
  agentwrapper::Wrapper::PollTimes pt;
  pt.resolveFast = pt.resolveSlow = 60s;
  pt.afterPrompt = {300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms, 300ms};
  srv->services().agentParts.agents->SetPollTimes(pt);

  // Raw input with a line break, and a prompt submission.
  const std::string messages[] = {R"({"type":"input","data":")" + agentspawn::Base64Encode("hi\r") + "\"}",
                                  R"({"type":"prompt","text":"xin chào"})"};
  size_t n = 0;
  for (const auto& msg : messages) {
    SCOPED_TRACE(msg);
    json c = startNew("codex");
    const int64_t id = c.value("id", int64_t{0});
    const std::string out = home + "/standin/codex." + std::to_string(id);
    EXPECT_EQ(c.value("session_id", std::string("?")), "");
    ASSERT_TRUE(choDenPhien([&] { return fs::exists(out + ".argv"); })) << "the stand-in never ran";
    EXPECT_EQ(storedSid(id), "");

    testing::WSClient ws(listener->Port());
    auto h = ws.Open("/ws/conv/" + std::to_string(id),
                     "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n");
    ASSERT_EQ(h.status, 101) << h.raw;
    ws.SendText(R"({"type":"hello","caps":["slash"]})");
    ASSERT_FALSE(until(
                     ws, [](const json& j) { return j["type"] == "ready"; }, 8s)
                     .is_null());
    ws.SendText(msg);

    json got = until(
        ws, [](const json& j) { return j["type"] == "session_id"; }, 10s);
    ASSERT_FALSE(got.is_null()) << "no session_id message";
    ASSERT_TRUE(choDenPhien([&] { return fs::exists(out + ".sid"); }));
    const std::string sid = TrimSpace(docTepPhien(out + ".sid"));
    EXPECT_EQ(got, (json{{"type", "session_id"}, {"text", sid}}));
    EXPECT_EQ(storedSid(id), sid);
    // The run state follows the bound session.
    ++n;
    auto runs = srv->feature<Conversations>().runstate().loadList();
    ASSERT_EQ(runs.size(), n);
    auto it = std::find_if(runs.begin(), runs.end(), [&](const RunEntry& e) { return e.ConvID == id; });
    ASSERT_NE(it, runs.end());
    EXPECT_EQ(it->Sid, sid);
  }
}

TEST_F(ConvSessionTest, InventedAddOnSessionThatDiesAtOnceIsForgottenAndTheNextStartIsFresh) {
  agents::Extra ex;
  ex.spec = {"mine", "Mine", {"mine"}, {}, {}};
  ex.AddonID = "mine";
  ex.Phien.NewArgs = {"--session", "{{SID}}"};
  ex.Phien.ResumeArgs = {"--resume", "{{SID}}"};
  agents::SetExtra({ex});
  ASSERT_TRUE(agents::ExtraByID("mine"));
  testing::WSClient tabs(listener->Port());
  auto h = tabs.Open("/ws/events", "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n");
  ASSERT_EQ(h.status, 101) << h.raw;

  // Dying before the start has bound the id (or while it binds), and after.
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held until bound" : "at once");
    // Written while no start runs it (the environment is not changed under running threads).
    program(home + "/.local/bin/mine", addonProgram(held).c_str());
    json c = startNew("mine");
    const int64_t id = c.value("id", int64_t{0});
    const std::string key = std::to_string(id);
    const std::string invented = c.value("session_id", std::string());
    EXPECT_TRUE(invented.rfind("juv-" + key + "-", 0) == 0) << c;
    // The start has answered: the id is bound and the tabs were told it runs.
    if (held) std::ofstream(home + "/standin/mine." + key + ".go").put('\n');

    // The program dies within 3 s on its own: its invented id goes, and the
    // close hooks still run (the run state forgets the chat).
    ASSERT_TRUE(choDenPhien([&] { return !srv->services().agentParts.spawn->IsRunning(key); }));
    ASSERT_TRUE(choDenPhien([&] { return storedSid(id).empty(); })) << storedSid(id);
    EXPECT_TRUE(choDenPhien([&] { return srv->feature<Conversations>().runstate().loadList().empty(); }));
    EXPECT_EQ(srv->services().agentParts.agents->SidMoi(key), "");
    auto ptySync = [&](bool running) {
      return [&, running](const json& j) {
        if (j["type"] != "pty.sync") return false;
        const auto& r = j["pty_running"];
        return (std::find(r.begin(), r.end(), key) != r.end()) == running;
      };
    };
    if (held) {  // one that dies at once may never be seen running
      EXPECT_FALSE(until(tabs, ptySync(true), 5s).is_null());
      EXPECT_FALSE(until(tabs, ptySync(false), 5s).is_null()) << "the tabs never heard that it ended";
    }
    std::string actlog = docTepPhien(home + "/.config/juv/logs/juvagent.log");
    json exitRec;
    for (const auto& l : dong(actlog)) {
      auto j = json::parse(l, nullptr, false);
      if (j.is_object() && j.value("action", "") == "exit" && j.value("conv_key", "") == key) exitRec = j;
    }
    ASSERT_FALSE(exitRec.is_null()) << actlog;
    EXPECT_EQ(exitRec["agent_id"], "mine");
    EXPECT_EQ(exitRec["exit_code"], 2);
    EXPECT_EQ(exitRec["by_user"], false);
    EXPECT_EQ(exitRec["chet_som"], true);
    EXPECT_FALSE(exitRec.contains("resume_chet_lai"));

    // The next start does not resume a session the agent never made.
    auto again = call("POST", "/api/conversations/" + key + "/start");
    ASSERT_EQ(again.code, 200) << again.body;
    ASSERT_TRUE(choDenPhien([&] { return dong(docTepPhien(home + "/standin/mine." + key + ".argv")).size() == 2; }));
    auto starts = dong(docTepPhien(home + "/standin/mine." + key + ".argv"));
    EXPECT_EQ(starts[0], "--session " + invented);
    EXPECT_TRUE(starts[1].rfind("--session juv-" + key + "-", 0) == 0) << starts[1];
    EXPECT_NE(starts[1], starts[0]);
    EXPECT_EQ(starts[1].find("--resume"), std::string::npos);
    ASSERT_TRUE(choDenPhien([&] { return !srv->services().agentParts.spawn->IsRunning(key); }));
  }
}

TEST_F(ConvSessionTest, SelfRepairThatDroppedTheSessionClearsTheStoredOne) {
  std::string quitter = program(root + "/codex", kQuitter);
  ASSERT_TRUE(srv->services().agentParts.astore->SetRegistered("codex", "codex", quitter).ok());
  // The host's recipes, with a diagnosis that reports the repair the test names.
  struct SelfRepair : agentspawn::testing::ForwardingRecipes {
    using ForwardingRecipes::ForwardingRecipes;
    agentspawn::KetQuaChanDoan ChanDoanThoatSom(agentspawn::Manager&, const std::string&, const std::string&,
                                                const std::string&, const std::vector<std::string>&, const std::string&,
                                                bool, const std::string&, const std::string&) override {
      std::lock_guard l(mu);
      return agentspawn::KetQuaChanDoan{"phiên cũ hỏng", tuChua, ""};
    }
    std::mutex mu;
    std::string tuChua;
  };
  auto repair = std::make_shared<SelfRepair>(srv->services().agentParts.spawn->Recipes());
  srv->services().agentParts.spawn->SetRecipes(repair);
  testing::WSClient tabs(listener->Port());
  ASSERT_EQ(tabs.Open("/ws/events", "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n").status,
            101);

  auto p = call("POST", "/api/projects", json{{"name", "Hỏng"}}.dump());
  auto c =
      call("POST", "/api/conversations", json{{"project_id", p.body.value("id", 0)}, {"agent_id", "codex"}}.dump());
  ASSERT_EQ(c.code, 200) << c.body;
  const int64_t id = c.body.value("id", int64_t{0});
  const std::string key = std::to_string(id);
  // A session of that folder on disk, bound to the chat.
  const std::string old = "11111111-1111-4111-8111-111111111111";
  fs::create_directories(home + "/.codex/sessions/2026/12/16");
  std::ofstream(home + "/.codex/sessions/2026/12/16/rollout-2026-12-16T09-00-00-" + old + ".jsonl")
      << json{{"type", "session_meta"}, {"payload", {{"id", old}, {"cwd", p.body.value("cwd", "")}}}}.dump() << "\n";
  auto bind = call("PUT", "/api/conversations/" + key, json{{"session_id", old}}.dump());
  ASSERT_EQ(bind.code, 200) << bind.body;

  // Any other repair leaves the stored session; one that dropped it clears it.
  for (const char* what : {"xoa_cache", "bo_co_phien"}) {
    SCOPED_TRACE(what);
    {
      std::lock_guard l(repair->mu);
      repair->tuChua = what;
    }
    ASSERT_TRUE(choDenPhien([&] { return !srv->services().agentParts.spawn->IsRunning(key); }));
    auto st = call("POST", "/api/conversations/" + key + "/start");
    ASSERT_EQ(st.code, 200) << st.body;
    json ev = until(
        tabs, [](const json& j) { return j["type"] == "agent.spawn_fail"; }, 10s);
    ASSERT_FALSE(ev.is_null());
    EXPECT_EQ(ev["failure"]["key"], key);
    EXPECT_EQ(ev["failure"]["tu_chua"], what);
    if (std::string(what) == "bo_co_phien") {
      EXPECT_TRUE(choDenPhien([&] { return storedSid(id).empty(); })) << storedSid(id);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(storedSid(id), old);
    }
  }
}

TEST(RunStateMarks, HealthyClearsDeathMarksAndRecentRevivalsAreTold) {
  fs::remove(runstatePath());
  RunState rs;
  const auto now = std::chrono::system_clock::now();
  const int64_t t = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  rs.add(5, "keppo-medium", "/tmp", "s5");
  agentspawn::SessionEnd end;
  end.Key = "5";
  end.AgentID = "keppo-medium";
  ASSERT_EQ(rs.xuLyDong(5, false, now, end), "danh_dau");
  ASSERT_EQ(rs.loadList().at(0).SoLanChet, 1);
  rs.xoaDau(5);
  rs.xoaDau(6);  // no entry: nothing
  auto e = rs.loadList().at(0);
  EXPECT_EQ(e.ChetLuc, 0);
  EXPECT_EQ(e.SoLanChet, 0);
  EXPECT_EQ(e.HoiSinhLuc, 0);

  // Revival times as a restarted host reads them from running.json.
  std::ofstream(runstatePath()) << json::array({{{"conv_id", 1}, {"agent", "a"}, {"hoi_sinh_luc", t - 30}},
                                                {{"conv_id", 2}, {"agent", "a"}, {"hoi_sinh_luc", t - 90}},
                                                {{"conv_id", 3}, {"agent", "a"}}})
                                       .dump();
  RunState restarted;
  EXPECT_TRUE(restarted.vuaHoiSinh(1, now));
  EXPECT_FALSE(restarted.vuaHoiSinh(2, now));
  EXPECT_FALSE(restarted.vuaHoiSinh(3, now));
  EXPECT_FALSE(restarted.vuaHoiSinh(4, now));
  fs::remove(runstatePath());
}

}  // namespace
}  // namespace juv::server
