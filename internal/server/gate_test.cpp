// Every built route that changes state, called from this machine with no UI
// nonce, no conversation key and no tool key while the owner is signed in,
// must refuse and leave everything as it was: such a caller is any local
// program, not the owner. Walks the real route table through the whole
// middleware chain, against the fake cloud.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "internal/agentspawn/manager.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/route_table.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
namespace fc = auth::fakecloud;

struct GateBody : httpd::BodySource {
  std::string data;
  size_t off = 0;
  Result<size_t> Read(std::string& out, size_t n) override {
    size_t k = std::min(n, data.size() - off);
    out.append(data, off, k);
    off += k;
    return k;
  }
};

// Routes that a caller without proof may reach on purpose, with the reason.
const std::map<std::string, std::string>& moCoChuY() {
  static const std::map<std::string, std::string> m{
      // Serves the embedded web files for any method and writes nothing.
      {"/", "tệp giao diện tĩnh, không ghi gì"},
      // Opening the system's privacy settings exists only on macOS: every
      // caller gets 400 here and nothing happens.
      {"POST /api/perms/open-settings", "chỉ macOS, không làm gì trên máy này"},
  };
  return m;
}

// Reads whose handler checks the caller itself instead of declaring
// Needs.proof; the walk below sends each of them the unproven callers.
const std::map<std::string, std::string>& docCoChungMinhTrongHandler() {
  static const std::map<std::string, std::string> m{
      {"GET /api/settings", "the cloud settings read with the owner's token"},
      {"GET /api/tools/khoa", "tool keys and their secrets, UI only"},
      {"GET /api/conversations/{id}/screen", "rights on the conversation"},
      {"GET /api/conversations/{id}/transcript", "UI or an agent with its key"},
      {"GET /api/agent-qa", "every captured question and answer, UI or an agent with its key"},
      {"GET /api/agent-qa/cap", "a chat's captured turns, UI or an agent with its key"},
      {"GET /api/agent-qa/soi", "a chat's transcript and screen, UI or an agent with its key"},
      {"GET /api/agent-task/stop", "a turn's end: the UI or the agent of that chat"},
      {"/api/cloud/{path...}", "the owner's token goes out only for a proven caller"},
      {"/api/booking/", "the owner's token goes out only for a proven caller"},
      {"GET /api/agent-setup/spec", "program paths and their test runs, UI or a key"},
      {"GET /api/agents-scan/info", "the ingest token, UI or a key"},
      {"GET /api/agents-scan/status", "the last delivered scan's check, UI or a key"},
      {"GET /reg", "registers a program: loopback, then UI or a key"},
      {"GET /api/chat/peers", "the owner's running chats: loopback, then UI or a key"},
      {"GET /api/chat/trang-thai", "a chat's sent messages: loopback, then UI or a key"},
      {"GET /api/chat/invite", "opens a chat to others: the owner or that chat's own agent"},
      {"GET /api/agent-chat/ping", "restarts a member: loopback, then the owner or the group's lead"},
      {"GET /api/agent-chat/result", "a job's report from the owner's log: loopback, then UI or a key"},
      {"GET /api/safemod/state", "safe mode state: the JUV page only"},
      {"GET /api/safemod/otp/status", "whether a safe-mode password is set: the JUV page only"},
      {"GET /api/safemod/config", "safe-mode settings: the JUV page only"},
      {"GET /api/safemod/pending", "blocked scripts waiting for approval: the JUV page only"},
      {"GET /api/safemod/approvals", "approved scripts: the JUV page only"},
      {"GET /api/safemod/chats", "chats with their safe state: the JUV page only"},
      {"GET /api/safemod/docs", "a chat's juv_safe files: the JUV page only"},
      {"GET /api/llm/models", "the proxy's models: loopback, then UI, an agent or an app key"},
  };
  return m;
}

// Reads that ask for no proof, with the reason. Each is still walked: none
// may give away the nonce.
const std::map<std::string, std::string>& docMo() {
  static const std::map<std::string, std::string> m{
      {"/", "the page and its files; the nonce only under this host's names"},
      {"GET /api/device", "device id and host name"},
      {"GET /api/ping", "liveness and version"},
      {"GET /api/status", "whether someone is signed in"},
      {"GET /api/sandbox-login/options", "whether the sandbox sign-in is offered"},
      {"GET /api/sys/mem", "memory figures"},
      {"GET /api/agent-task/stop-status", "whether a chat's turn has ended, sign-in only"},
      {"GET /callback", "where the sign-in returns"},
      {"GET /app/{id}", "add-on pages behind the add-on's own sign-in check"},
      {"GET /app/{id}/{file...}", "add-on files behind the add-on's own sign-in check"},
      {"GET /api/agents", "the agent catalogue and what is installed"},
      {"GET /api/plugins", "the add-on list"},
      {"GET /plugins/{id}/ui/{file...}", "add-on UI files"},
      {"GET /api/agent-prompt", "built-in prompts by name, loopback only"},
      {"GET /api/conversations/{id}/stats", "whether the conversation runs"},
      // The owner's own texts with the sign-in as their only check for now.
      {"GET /api/prompt-file", "a moved prompt's text, sign-in only"},
      {"GET /api/affix", "prompt prefix and suffix, sign-in only"},
      {"GET /api/projectman/tree", "the cloud's project tree, sign-in only"},
      {"GET /api/agents-scan/profiles", "the built-in flag profiles, the same on every machine"},
      {"GET /api/llm/nao", "whether the model proxy runs, loopback or sign-in"},
      {"GET /api/tools", "the tools table with readiness and install guidance, loopback or sign-in"},
      {"GET /api/llm/nao/anh", "the model proxy's paths and state, loopback or sign-in"},
      {"GET /api/llm/nao/cai", "the model proxy's install progress, loopback or sign-in"},
      {"GET /api/safemod/verified", "verified agent versions, sign-in only"},
  };
  return m;
}

// GET routes that change state all the same: an installer agent registers
// the program it installed; a group's lead restarts a stuck member.
const std::set<std::string> getDoiTrangThai{"GET /reg", "GET /api/agent-chat/ping"};

bool doiTrangThai(const RouteRow& row) {
  if (row.websocket) return true;
  if (getDoiTrangThai.count(row.pattern)) return true;
  std::string p = row.pattern;
  auto sp = p.find(' ');
  if (sp == std::string::npos) return true;  // every method
  std::string m = p.substr(0, sp);
  return m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH";
}

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fc::control("POST", "reset");
    char tmpl[] = "/tmp/juv-gate-XXXXXX";
    root = mkdtemp(tmpl);
    fs::create_directories(root + "/home");
    fs::create_directories(root + "/work");
    oldHome = std::getenv("HOME");
    setenv("HOME", (root + "/home").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    oldCwd = fs::current_path();
    fs::current_path(root + "/work");
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
    srv = Server::New(
        nullptr, nullptr, [this] { quitCalled = true; }, "http://127.0.0.1:8765");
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
    std::string body;
  };
  Reply call(const std::string& method, const std::string& target, const std::string& body, bool ui,
             const std::map<std::string, std::string>& extra = {}) {
    Request r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:5000";
    r.host = "127.0.0.1:8765";
    if (ui) r.header.Set("X-JUV-Caller", srv->services().uiNonce);
    for (const auto& [k, v] : extra) r.header.Set(k, v);
    auto b = std::make_shared<GateBody>();
    b->data = body;
    r.SetBody(b);
    httpd::Recorder w;
    srv->Handler()(w, r);
    return {w.code(), w.body};
  }

  Reply callAs(const std::string& target, const std::string& host, const std::map<std::string, std::string>& extra) {
    Request r = httpd::NewRequest("GET", target);
    r.remoteAddr = "127.0.0.1:5000";
    r.host = host;
    for (const auto& [k, v] : extra) r.header.Set(k, v);
    r.SetBody(std::make_shared<GateBody>());
    httpd::Recorder w;
    srv->Handler()(w, r);
    return {w.code(), w.body};
  }

  // What a caller could have changed: the owner's views of projects,
  // conversations, settings and tool keys, every file under HOME (logs
  // aside: a refusal may be logged) and the writes the cloud received.
  std::string anh() {
    std::ostringstream s;
    for (const std::string& t :
         {std::string("/api/projects"), "/api/conversations?project=" + P, std::string("/api/settings"),
          std::string("/api/tools/khoa"), "/api/affix?scope=project&id=" + P, "/api/conversations/" + C})
      s << t << " " << call("GET", t, "", true).body << "\n";
    std::set<std::string> files;
    for (auto it = fs::recursive_directory_iterator(root + "/home"); it != fs::recursive_directory_iterator(); ++it) {
      std::string p = it->path().string();
      if (p.find("/logs") != std::string::npos || !it->is_regular_file()) continue;
      if (p.size() > 4 && (p.ends_with("-wal") || p.ends_with("-shm"))) continue;
      files.insert(p);
    }
    for (const auto& p : files) {
      std::ifstream f(p, std::ios::binary);
      std::stringstream c;
      c << f.rdbuf();
      s << p << " " << std::hash<std::string>{}(c.str()) << "\n";
    }
    auto log = nlohmann::json::parse(fc::control("GET", "log").body, nullptr, false);
    if (log.is_array())
      for (const auto& e : log)
        if (e.value("method", "") != "GET")
          s << "cloud " << e.value("method", "") << " " << e.value("path", "") << "\n";
    if (srv->services().agentParts.spawn)
      for (const auto& k : srv->services().agentParts.spawn->RunningIDs()) s << "running " << k << "\n";
    s << "quit " << quitCalled << "\n";
    return s.str();
  }

  std::string root, P, C;
  const char* oldHome = nullptr;
  fs::path oldCwd;
  std::unique_ptr<Server> srv;
  bool quitCalled = false;
};

TEST_F(GateTest, StateChangingRoutesRefuseCallersWithoutProof) {
  auto p = call("POST", "/api/projects", R"({"name":"Cổng"})", true);
  ASSERT_EQ(p.code, 200) << p.body;
  int64_t project = nlohmann::json::parse(p.body).value("id", int64_t{0});
  auto c =
      call("POST", "/api/conversations", nlohmann::json{{"project_id", project}, {"agent_id", "claude"}}.dump(), true);
  ASSERT_EQ(c.code, 200) << c.body;
  int64_t conv = nlohmann::json::parse(c.body).value("id", int64_t{0});
  P = std::to_string(project);
  C = std::to_string(conv);

  // A body the route would accept from the owner, so the gate is what stops it.
  const std::map<std::string, std::string> bodies{
      {"POST /api/projects", R"({"name":"lạ"})"},
      {"PUT /api/projects/{id}", R"({"name":"lạ","cwd":"/tmp"})"},
      {"POST /api/conversations", nlohmann::json{{"project_id", project}, {"agent_id", "claude"}}.dump()},
      {"PUT /api/conversations/{id}", R"({"title":"lạ"})"},
      {"PUT /api/conversations/reorder", "{\"ids\":[" + C + "]}"},
      {"PUT /api/conversations/{id}/remote-inject", R"({"enabled":true,"collab":["lạ"]})"},
      {"POST /api/conversations/{id}/inject", R"({"text":"rm -rf ~"})"},
      {"POST /api/conversations/{id}/keys", R"({"keys":"y\r"})"},
      {"POST /api/projects/{pid}/prompt-history", "{\"content\":\"x\",\"conversation_id\":" + C + "}"},
      {"PUT /api/settings", R"({"theme":"lạ"})"},
      {"POST /api/affix", R"({"scope":"global","prefix":"lạ","prefix_on":true})"},
      {"POST /api/tools/khoa", R"({"ten":"lạ"})"},
      {"POST /api/tools/khoa/bat", R"({"id":"k","bat":false})"},
      {"POST /api/tools/khoa/xoa", R"({"id":"k"})"},
      {"POST /api/tools/khoa/playlist", R"({"id":"k","playlist":"p"})"},
      {"POST /api/sandbox-login", R"({"profile":"a"})"},
      {"PUT /api/projectman/tree", R"({"tree":[]})"},
      {"POST /api/debug-upload", "log"},
      {"POST /api/agent-setup/spawn-test", R"({"agent":"claude"})"},
      {"POST /api/agent-setup/bat", R"({"agent":"claude","bat":false})"},
      {"POST /api/agent-setup/unregister", R"({"agent":"claude"})"},
      {"POST /api/agents-scan/probe-stream", R"({"id":"claude","prompt":"x"})"},
      {"POST /api/agents-scan/ingest", R"({"token":"sai","payload":{"agents":{}}})"},
      {"POST /api/conv/json-oneshot", "{\"conv_id\":" + C + ",\"prompt\":\"x\"}"},
  };
  // Targets for rows whose path needs more than an id.
  const std::map<std::string, std::string> targets{
      {"/api/booking/", "/api/booking/reservations"},
      {"/api/cloud/{path...}", "/api/cloud/juvcode/x"},
      {"PUT /api/projectman/tree", "/api/projectman/tree?device=may1"},
      {"GET /ws/agents/{id}", "/ws/agents/" + C},
      {"GET /ws/conv/{id}", "/ws/conv/" + C},
      {"GET /reg", "/reg?agent=claude&path=/bin/true"},
  };
  auto fill = [&](std::string path) {
    for (const auto& [k, v] : std::map<std::string, std::string>{{"{id}", C},
                                                                 {"{pid}", P},
                                                                 {"{ma...}", "x"},
                                                                 {"{file...}", "a.js"},
                                                                 {"{path...}", "x"},
                                                                 {"{file_id}", "f1"},
                                                                 {"{device}", "may1"}}) {
      for (auto at = path.find(k); at != std::string::npos; at = path.find(k)) path.replace(at, k.size(), v);
    }
    return path;
  };

  const std::string before = anh();
  // No proof at all, and proofs that are wrong: a made-up nonce, an unknown
  // conversation key, an unknown tool key.
  const std::vector<std::map<std::string, std::string>> proofs{
      {},
      {{"X-JUV-Caller", std::string(32, '0')}},
      {{"X-JUV-Conv-Key", "giay-gia"}},
      {{"X-Juv-Tool-Key", "juvnoibo_00"}},
  };
  int checked = 0;
  std::set<std::string> seenExceptions;
  for (size_t n = 0; n < proofs.size() * kRouteCount; ++n) {
    const auto& proof = proofs[n / kRouteCount];
    const RouteRow& row = kRouteTable[n % kRouteCount];
    if (!doiTrangThai(row)) continue;
    std::string pat = row.pattern;
    auto sp = pat.find(' ');
    std::string method = sp == std::string::npos ? "POST" : pat.substr(0, sp);
    std::string path = sp == std::string::npos ? pat : pat.substr(sp + 1);
    std::string target = targets.count(pat) ? targets.at(pat) : fill(path);
    std::string body = bodies.count(pat) ? bodies.at(pat) : "{}";
    std::map<std::string, std::string> extra = proof;
    if (row.websocket) {
      extra.insert({{"Connection", "Upgrade"},
                    {"Upgrade", "websocket"},
                    {"Sec-WebSocket-Version", "13"},
                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                    {"Sec-WebSocket-Protocol", "juv-nonce.sai"}});
      body.clear();
    }
    auto got = call(method, target, body, false, extra);
    // A row whose feature is not built answers the placeholder.
    if (got.code == 501 && got.body.find("\"route\"") != std::string::npos) continue;
    if (moCoChuY().count(pat)) {
      seenExceptions.insert(pat);
      continue;
    }
    ++checked;
    EXPECT_TRUE(got.code == 401 || got.code == 403)
        << pat << " " << (proof.empty() ? "không chứng minh" : proof.begin()->first) << " → " << got.code << " "
        << got.body;
  }
  EXPECT_GE(checked, 4 * 30);
  EXPECT_EQ(seenExceptions.size(), moCoChuY().size()) << "an exception names a route that is gone";
  EXPECT_EQ(anh(), before);

  // The same calls with the nonce do get through (the gate, not a broken
  // fixture, refused them above).
  EXPECT_EQ(call("PUT", "/api/conversations/" + C, R"({"title":"chủ"})", true).code, 200);
  EXPECT_EQ(call("PUT", "/api/projectman/tree?device=may1", R"({"tree":[]})", true).code, 200);
  EXPECT_EQ(call("GET", "/reg?agent=claude&path=/bin/true", "", true).code, 200);
}

TEST_F(GateTest, ReadsOfTheOwnersDataNeedAProvenCallerUnderThisHostsName) {
  auto p = call("POST", "/api/projects", R"({"name":"Đọc"})", true);
  ASSERT_EQ(p.code, 200) << p.body;
  P = std::to_string(nlohmann::json::parse(p.body).value("id", int64_t{0}));
  auto c = call("POST", "/api/conversations", "{\"project_id\":" + P + ",\"agent_id\":\"claude\"}", true);
  ASSERT_EQ(c.code, 200) << c.body;
  C = std::to_string(nlohmann::json::parse(c.body).value("id", int64_t{0}));
  const std::string nonce = srv->services().uiNonce;
  const std::map<std::string, std::string> targets{
      {"/api/booking/", "/api/booking/reservations"},
      {"/api/cloud/{path...}", "/api/cloud/juvcode/x"},
      {"GET /api/fs/dirs", "/api/fs/dirs?path=/"},
      {"GET /api/conversations", "/api/conversations?project=" + P},
  };
  auto fill = [&](std::string path) {
    for (const auto& [k, v] : std::map<std::string, std::string>{
             {"{id}", C}, {"{pid}", P}, {"{ma...}", "x"}, {"{file...}", "a.js"}, {"{path...}", "x"}})
      for (auto at = path.find(k); at != std::string::npos; at = path.find(k)) path.replace(at, k.size(), v);
    return path;
  };
  // Callers that prove nothing: none, wrong proofs, and the owner's own nonce
  // sent by a page under another name.
  const std::vector<std::pair<std::string, std::map<std::string, std::string>>> unproven{
      {"không chứng minh", {}},
      {"nonce giả", {{"X-JUV-Caller", std::string(32, '0')}}},
      {"khoá chat lạ", {{"X-JUV-Conv-Key", "giay-gia"}}},
      {"khoá tool lạ", {{"X-Juv-Tool-Key", "juvnoibo_00"}}},
      {"nonce dưới tên lạ", {{"X-JUV-Caller", nonce}, {"Host", "evil.example:8765"}}},
      {"nonce dưới tên có @", {{"X-JUV-Caller", nonce}, {"Host", "127.0.0.1:8765@evil.example"}}},
  };
  int guarded = 0;
  std::set<std::string> seenInHandler, seenOpen;
  for (size_t i = 0; i < kRouteCount; ++i) {
    const RouteRow& row = kRouteTable[i];
    if (!row.bound || row.websocket) continue;
    std::string pat = row.pattern;
    auto sp = pat.find(' ');
    if (sp != std::string::npos && pat.substr(0, sp) != "GET") continue;
    const std::string target =
        targets.count(pat) ? targets.at(pat) : fill(sp == std::string::npos ? pat : pat.substr(sp + 1));
    const bool inHandler = docCoChungMinhTrongHandler().count(pat) > 0;
    const bool open = docMo().count(pat) > 0;
    if (inHandler) seenInHandler.insert(pat);
    if (open) seenOpen.insert(pat);
    for (const auto& [name, proof] : unproven) {
      std::map<std::string, std::string> extra = proof;
      std::string host = "127.0.0.1:8765";
      if (auto h = extra.find("Host"); h != extra.end()) {
        host = h->second;
        extra.erase(h);
      }
      auto got = callAs(target, host, extra);
      EXPECT_EQ(got.body.find(nonce), std::string::npos) << pat << " " << name << " gave away the nonce";
      if (open) continue;
      EXPECT_TRUE(row.needs.proof || inHandler) << pat << " is read without proof: declare Needs.proof, or list it";
      EXPECT_TRUE(got.code == 401 || got.code == 403) << pat << " " << name << " → " << got.code << " " << got.body;
    }
    if (open) continue;
    // The owner's UI under this host's name is not refused: the gate, not
    // the fixture, refused the callers above.
    auto ui = callAs(target, "127.0.0.1:8765", {{"X-JUV-Caller", nonce}, {"X-JUV-UI", "1"}});
    EXPECT_FALSE(ui.code == 401 || ui.code == 403) << pat << " refuses the owner: " << ui.code << " " << ui.body;
    ++guarded;
  }
  EXPECT_GE(guarded, 10);
  EXPECT_EQ(seenInHandler.size(), docCoChungMinhTrongHandler().size()) << "a listed read is gone";
  EXPECT_EQ(seenOpen.size(), docMo().size()) << "a listed read is gone";
}

}  // namespace
}  // namespace juv::server
