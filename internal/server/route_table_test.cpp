#include "internal/server/route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpd/http.h"
#include "internal/httpd/mux.h"

namespace juv::server {
namespace {

std::string MethodOf(const std::string& pattern) {
  auto blank = pattern.find(' ');
  return blank == std::string::npos ? "" : pattern.substr(0, blank);
}

std::string PathOf(const std::string& pattern) {
  auto blank = pattern.find(' ');
  return blank == std::string::npos ? pattern : pattern.substr(blank + 1);
}

bool IsDirect(const RouteRow& row) { return std::string(row.group) == "routes"; }

TEST(RouteTable, EveryPatternOnce) {
  ASSERT_EQ(kRouteCount, 633u);
  std::set<std::string> seen;
  for (size_t i = 0; i < kRouteCount; ++i) {
    EXPECT_TRUE(seen.insert(kRouteTable[i].pattern).second) << "twice: " << kRouteTable[i].pattern;
  }
}

TEST(RouteTable, MethodCounts) {
  // "" is a pattern without a method (every method).
  const std::map<std::string, int> wantDirect = {{"GET", 194}, {"POST", 235},  {"PUT", 13},
                                                 {"PATCH", 0}, {"DELETE", 10}, {"", 5}};
  const std::map<std::string, int> wantAll = {{"GET", 269}, {"POST", 327},  {"PUT", 16},
                                              {"PATCH", 2}, {"DELETE", 14}, {"", 5}};
  std::map<std::string, int> direct, all;
  for (const auto& [m, n] : wantAll) direct[m] = all[m] = 0;
  for (size_t i = 0; i < kRouteCount; ++i) {
    const std::string m = MethodOf(kRouteTable[i].pattern);
    ASSERT_TRUE(all.count(m)) << "unknown method in " << kRouteTable[i].pattern;
    ++all[m];
    if (IsDirect(kRouteTable[i])) ++direct[m];
  }
  EXPECT_EQ(direct, wantDirect);
  EXPECT_EQ(all, wantAll);
}

// Groups are bound one after another, each as one block, in this order.
TEST(RouteTable, GroupsInBindingOrder) {
  const std::vector<std::pair<std::string, size_t>> want = {
      {"routes", 457},  // 456 patterns and the catch-all "/"
      {"dangKyJuvv", 56},       {"dangKyFormTheme", 13},  {"dangKyAPISafemod", 19}, {"dangKyHua", 21},
      {"dangKyCcFree", 20},  // 4 of them through dangKyOcFree
      {"registerDynskill", 10}, {"registerJobRoutes", 6}, {"dangKyGhepNoi", 6},     {"dangKyVavoHop", 12},
      {"dangKyVavoXa", 4},      {"routesCodeCanh", 2},    {"routesHarnessChat", 7},
  };
  std::vector<std::pair<std::string, size_t>> got;
  for (size_t i = 0; i < kRouteCount; ++i) {
    if (got.empty() || got.back().first != kRouteTable[i].group) got.emplace_back(kRouteTable[i].group, 0);
    ++got.back().second;
  }
  EXPECT_EQ(got, want);
}

TEST(RouteTable, CatchAllIsTheLastDirectRoute) {
  size_t lastDirect = 0;
  for (size_t i = 0; i < kRouteCount; ++i)
    if (IsDirect(kRouteTable[i])) lastDirect = i;
  EXPECT_STREQ(kRouteTable[lastDirect].pattern, "/");
  EXPECT_STREQ(kRouteTable[lastDirect].handler, "handleWebFiles");
}

// A row filed under the wrong area shows up here.
TEST(RouteTable, DirectRoutesPerSubsystem) {
  const std::map<int, int> want = {
      {2, 33}, {3, 14},  {5, 30}, {6, 3},  {7, 23},  {8, 47},  {9, 31}, {10, 17}, {12, 23}, {13, 25}, {14, 6},
      {16, 6}, {17, 40}, {18, 8}, {19, 9}, {21, 39}, {23, 17}, {24, 5}, {25, 6},  {27, 24}, {29, 3},  {30, 48},
  };
  std::map<int, int> got;
  for (size_t i = 0; i < kRouteCount; ++i)
    if (IsDirect(kRouteTable[i])) ++got[kRouteTable[i].subsystem];
  EXPECT_EQ(got, want);
}

TEST(RouteTable, WebSocketRoutes) {
  const std::set<std::string> want = {
      "GET /ws/events",     "GET /ws/agents/{id}", "GET /ws/conv/{id}", "GET /ws/remote/{dev}/conv/{id}",
      "GET /api/edge/hand",  // proxied through to the browser extension's hub
  };
  std::set<std::string> got;
  for (size_t i = 0; i < kRouteCount; ++i) {
    const std::string path = PathOf(kRouteTable[i].pattern);
    if (kRouteTable[i].websocket) got.insert(kRouteTable[i].pattern);
    if (path.rfind("/ws/", 0) == 0) {
      EXPECT_TRUE(kRouteTable[i].websocket) << kRouteTable[i].pattern;
    }
  }
  EXPECT_EQ(got, want);
}

// Mux::Handle throws on a malformed pattern, a duplicate, or two patterns that
// match some request alike with neither more specific: registering the whole
// table proves it unambiguous.
TEST(RouteTable, RegistersOnAFreshMuxWithoutConflict) {
  httpd::Mux mux;
  for (size_t i = 0; i < kRouteCount; ++i) {
    EXPECT_NO_THROW(mux.Handle(kRouteTable[i].pattern, [](httpd::ResponseWriter&, httpd::Request&) {}))
        << kRouteTable[i].pattern;
  }
  EXPECT_EQ(mux.size(), kRouteCount);
  // Binding any route a second time is a start-up error.
  for (size_t i = 0; i < kRouteCount; ++i) {
    EXPECT_THROW(mux.Handle(kRouteTable[i].pattern, [](httpd::ResponseWriter&, httpd::Request&) {}), std::logic_error)
        << kRouteTable[i].pattern;
  }
  EXPECT_EQ(mux.size(), kRouteCount);
}

class NullWriter : public httpd::ResponseWriter {
 public:
  httpd::Header& header() override { return h_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  size_t Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    return data.size();
  }
  bool Flush() override { return true; }
  int Status() const override { return status_; }

 private:
  httpd::Header h_;
  int status_ = 0;
};

// Built routes that change state and check their caller in the handler
// itself, each with its own answer, instead of declaring Needs.proof. A new
// state-changing route declares the proof, or joins this list with a reason;
// gate_test sends each of them the unproven callers.
const std::map<std::string, const char*>& ProofInHandler() {
  static const std::map<std::string, const char*> m = {
      // Sign-in itself: the page that reaches these has no login yet.
      {"POST /api/login", "starts a sign-in; foreign pages are refused by origin"},
      {"POST /api/logout", "own UI-or-agent check with its own 403"},
      {"POST /api/auth/recheck", "own UI-or-agent check with its own 403"},
      {"POST /api/sandbox-login", "own UI check, refusal texts of the sign-in page"},
      // The owner's UI only, with the route's own refusal text.
      {"POST /api/debug-upload", "UI nonce only"},
      {"POST /api/perms/open-settings", "UI nonce only"},
      {"PUT /api/settings", "UI nonce only"},
      {"POST /api/shutdown", "UI nonce only"},
      {"POST /api/tools/khoa", "login, then the UI nonce with its own 403"},
      {"POST /api/tools/khoa/bat", "login, then the UI nonce with its own 403"},
      {"POST /api/tools/khoa/playlist", "login, then the UI nonce with its own 403"},
      {"POST /api/tools/khoa/xoa", "login, then the UI nonce with its own 403"},
      {"POST /api/affix", "UI or agent, after the body is read"},
      // Agents' hooks: loopback, then the UI nonce or the agent's key, which
      // may speak only for its own chat once the chat is found.
      {"POST /api/agent-task/start", "loopback, then UI or the agent of that chat"},
      {"POST /api/agent-task/stop", "loopback, then UI or the agent of that chat"},
      // Task reports: loopback, then the UI nonce or the key of the chat the
      // task was handed to (read from the cloud after the body is checked).
      {"POST /api/tasks/{id}/log", "loopback, then UI or the agent of the task's chat"},
      {"POST /api/tasks/{id}/done", "loopback, then UI or the agent of the task's chat"},
      {"POST /api/tasks/{id}/fail", "loopback, then UI or the agent of the task's chat"},
      // The chat relay: loopback, then the sender is the chat of the caller's
      // key (the owner's nonce may name it), then the rights gate on the target.
      {"POST /api/chat", "loopback, the caller's chat as sender, then the rights gate"},
      // Group chats: the owner's page defines groups and writes composer
      // lines; say goes through the rights gate on the lead; send is loopback
      // only, an agent speaks only as its own chat and the rights gate guards
      // the chat it types into.
      {"POST /api/agent-chat/group/create", "login, then the UI nonce"},
      {"POST /api/agent-chat/log", "login, then the UI nonce"},
      {"POST /api/agent-chat/group/say", "login, then the rights gate on the lead"},
      {"POST /api/agent-chat/send", "loopback, the caller's chat as sender, then the rights gate"},
      {"POST /api/agent-chat/delegate", "loopback, UI or a key, then only the group's lead and the rights gate"},
      {"POST /api/agent-chat/done", "loopback, UI or a key, then only the group's lead"},
      {"POST /api/agent-chat/abort", "loopback, UI or a key, then the rights gate on every chat"},
      {"POST /api/agent-chat/group/kickoff", "login, UI or a key, then the rights gate on every chat"},
      {"POST /api/agent-chat/result", "loopback, UI or a key; reads the group's log only"},
      // The cloud relays decide per path which callers may go through.
      {"/api/booking/", "per-path caller rule of the relay"},
      {"/api/cloud/{path...}", "per-path caller rule of the relay"},
      // Agent and conversation control: the rights gate (UI, or an agent whose
      // team may act on that conversation) runs after the id is read.
      {"POST /api/agents/{id}/start", "UI, agent or tool key, with its own 403"},
      {"POST /api/agents/{id}/stop", "UI, agent or tool key, with its own 403"},
      {"POST /api/conversations/{id}/inject", "rights gate on the conversation"},
      {"POST /api/conversations/{id}/keys", "rights gate on the conversation"},
      {"PUT /api/conversations/{id}", "rights gate on the conversation"},
      {"DELETE /api/conversations/{id}", "rights gate on the conversation"},
      {"POST /api/conversations/{id}/start", "rights gate on the conversation"},
      {"POST /api/conversations/{id}/stop", "rights gate on the conversation"},
      {"PUT /api/projectman/tree", "caller check after the login and store checks"},
      {"PUT /api/projects/{id}", "caller check after the login and store checks"},
      {"DELETE /api/projects/{id}", "caller check after the login and store checks"},
      {"POST /api/projects/{pid}/prompt-history", "caller check after the login and store checks"},
      // Agent setup: login first where the route has one, then the UI, an
      // agent or a tool key, with its own 403.
      {"POST /api/agent-setup/bat", "login, then UI, agent or tool key"},
      {"POST /api/agent-setup/spawn-test", "login, then UI, agent or tool key"},
      {"POST /api/agent-setup/unregister", "login, then UI, agent or tool key"},
      {"POST /api/agents-scan/ack", "login, then UI, agent or tool key"},
      {"POST /api/agents-scan/reset", "login, then UI, agent or tool key"},
      {"POST /api/agents-scan/probe-stream", "login, then UI, agent or tool key"},
      {"POST /api/conv/json-oneshot", "loopback or login, then UI, agent or tool key"},
      // A scanning agent proves itself with the ingest token.
      {"POST /api/agents-scan/ingest", "loopback caller with the ingest token"},
      // Safe mode: only the host's own page (the nonce, X-JUV-UI and a
      // same-origin Origin), never a conversation key.
      {"POST /api/safemod/tat-tam", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/state", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/otp/set", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/otp/change", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/otp/reset/finish", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/verify", "the JUV page only, checked in the handler"},
      {"PUT /api/safemod/config", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/approve", "the JUV page only, checked in the handler"},
      {"DELETE /api/safemod/approvals/{id}", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/docs-xac-nhan", "the JUV page only, checked in the handler"},
      {"POST /api/safemod/docs-go-lienket", "the JUV page only, checked in the handler"},
      // Downloads and tool installs decide what the host fetches and runs:
      // the UI, an agent or a tool key, with their own plain 403.
      {"POST /api/taixuong", "UI, agent or tool key, then loopback or login"},
      {"POST /api/tools/duong", "UI, agent or tool key, then loopback or login"},
      {"POST /api/tools/install", "UI, agent or tool key, then login"},
      {"POST /api/tools/media/cai", "UI, agent or tool key, then loopback or login"},
      {"POST /api/tools/videodl/cai", "UI, agent or tool key, then loopback or login"},
      // The tool gateway places its caller itself (tool key, UI, agent key).
      {"POST /api/tool/{ma...}", "the gateway's own caller check"},
      // The model gateway: loopback, then the UI, an agent or an app's key.
      {"POST /api/llm/chat", "loopback, then UI, agent or tool key"},
      {"POST /v1/chat/completions", "loopback, then UI, agent or tool key"},
      // Static files: any method, but nothing is changed.
      {"/", "serves the page and its files"},
  };
  return m;
}

bool ChangesState(const std::string& pattern) {
  const std::string m = MethodOf(pattern);
  return m != "GET" && m != "HEAD";
}

TEST(RouteTable, StateChangingRoutesDeclareCallerProof) {
  std::set<std::string> listed;
  for (size_t i = 0; i < kRouteCount; ++i) {
    const RouteRow& row = kRouteTable[i];
    if (!row.bound || !ChangesState(row.pattern)) continue;
    const bool onList = ProofInHandler().count(row.pattern) > 0;
    if (onList) listed.insert(row.pattern);
    if (row.needs.proof) {
      EXPECT_FALSE(onList) << row.pattern << " declares the proof: take it off the list";
    } else {
      EXPECT_TRUE(onList) << row.pattern << " changes state: declare Needs.proof or list why its handler checks";
    }
  }
  // Every listed route is a built, state-changing one (no stale entries).
  for (const auto& [pattern, why] : ProofInHandler()) {
    EXPECT_TRUE(listed.count(pattern)) << pattern << " is listed but is not a built state-changing route";
  }
}

// The table bound on a mux whose handlers report their row.
class RouteTableServe : public ::testing::Test {
 protected:
  void SetUp() override {
    for (size_t i = 0; i < kRouteCount; ++i) {
      mux_.Handle(kRouteTable[i].pattern, [this, i](httpd::ResponseWriter&, httpd::Request& r) {
        reached_ = kRouteTable[i].handler;
        request_ = r;
      });
    }
  }
  // Handler that a request reaches, "" when none ran (a redirect).
  std::string Reach(const std::string& method, const std::string& target) {
    reached_.clear();
    httpd::Request r;
    r.method = method;
    EXPECT_TRUE(httpd::SetRequestTarget(r, target).ok()) << target;
    NullWriter w;
    mux_.Serve(w, r);
    return reached_;
  }

  httpd::Mux mux_;
  std::string reached_;
  httpd::Request request_;
};

TEST_F(RouteTableServe, RequestsReachTheirHandlers) {
  struct Case {
    const char* method;
    const char* target;
    const char* handler;
  };
  const Case cases[] = {
      // A literal segment beats a wildcard.
      {"GET", "/api/agents/keppo-medium/avatar", "handleKeppoOiAvatar"},
      {"GET", "/api/agents/codex/avatar", "handleAgentAvatar"},
      {"GET", "/api/agent-task/stop", "handleAgentTaskStop"},
      {"POST", "/api/agent-task/stop", "handleAgentTaskStop"},
      {"GET", "/api/agent-task/stop-status", "handleAgentTaskStopStatus"},
      {"HEAD", "/api/ping", "handlePing"},
      // No route answers 405: another method falls through to the web files.
      {"DELETE", "/api/status", "handleWebFiles"},
      {"GET", "/api/logout", "handleWebFiles"},
      {"POST", "/api/lan", "handleLan"},
      {"DELETE", "/api/lan", "handleLan"},
      {"GET", "/api/booking/a/b", "handleBookingProxy"},
      {"PUT", "/api/cloud/a/b", "handleCloudProxy"},
      {"POST", "/api/tool/x/y", "handleToolGoi"},
      {"POST", "/api/llm/playlist/xoa", "handleLLMPlaylistGhi"},
      {"POST", "/api/llm/playlist/khac", "handleWebFiles"},
      {"POST", "/api/tasks/5/done", "handleTaskFinish(done)"},
      {"POST", "/api/tasks/5/fail", "handleTaskFinish(failed)"},
      {"GET", "/ws/conv/12", "handleAgentWS"},
      {"GET", "/ws/agents/codex", "handleAgentWS"},
      {"POST", "/api/chupman/chuot/di", "reChuot(handleMayDi, handleChuotAoDi)"},
      // Registrars' literal paths beside their wildcards.
      {"GET", "/api/juvv/doc", "handleJuvvDoc"},
      {"PATCH", "/api/juvv/doc", "handleJuvvDocGhi"},
      {"PATCH", "/api/juvv/0123abcd", "handleJuvvPatch"},
      {"GET", "/api/juvv/ios/nguon", "handleIosNguonDoc"},
      {"GET", "/api/juvv/0123abcd/tep/mo-coi", "handleJuvvMoCoi"},
      {"GET", "/api/juvv/0123abcd/tep/ab12", "handleJuvvTep"},
      {"GET", "/app/xplayer/js/a.js", "handleXplayerTep"},
      {"GET", "/app/other/js/a.js", "handleAppAsset"},
      {"GET", "/api/dynskill/kiem-kws", "handleDynskillKiemKws"},
      {"GET", "/api/dynskill/42", "handleDynskillXem"},
      {"GET", "/api/job/status", "handleJobStatus"},
      {"GET", "/api/job/7", "handleJobGet"},
      {"POST", "/api/job/7/huy", "handleJobAct"},
      {"GET", "/api/opencode/free", "ccFreeTTCho"},
      {"DELETE", "/api/safemod/approvals/9", "safeChuyenTiep"},
      {"POST", "/api/code/canh/web/bat", "handleCodeCanhAct"},
      {"GET", "/api/harness/chat/tt", "handleHarnessChatTt"},
      {"GET", "/index.html", "handleWebFiles"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Reach(c.method, c.target), c.handler) << c.method << " " << c.target;
  }
}

TEST_F(RouteTableServe, RestWildcardsCarryTheRestOfThePath) {
  ASSERT_EQ(Reach("PUT", "/api/cloud/a/b"), "handleCloudProxy");
  EXPECT_EQ(request_.PathValue("path"), "a/b");
  ASSERT_EQ(Reach("POST", "/api/tool/x/y"), "handleToolGoi");
  EXPECT_EQ(request_.PathValue("ma"), "x/y");
}

}  // namespace
}  // namespace juv::server
