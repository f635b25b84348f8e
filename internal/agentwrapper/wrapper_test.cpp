#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "internal/agents/catalog.h"
#include "internal/agentwrapper/testenv.h"
#include "platform/platform.h"

namespace juv::agentwrapper {
namespace {

using testing::ConfigDirTest;
using testing::FakePlugins;
using testing::FakeSessions;

using WrapperTest = ConfigDirTest;

std::string errOf(const ActOutcome& o) { return o.err.ok() ? "" : o.err.error().msg; }

TEST_F(WrapperTest, StopOfAConversationThatIsNotRunning) {
  FakeSessions sessions;
  Wrapper w(nullptr, &sessions, nullptr);
  ActRequest req;
  req.ConvKey = "42";
  auto out = w.Do("", kStop, &req);
  EXPECT_EQ(errOf(out), "agent chưa chạy");
  EXPECT_TRUE(IsNotRunning(out.err.error()));
  EXPECT_FALSE(IsNotRunning(Err("agent chưa chạy"))) << "the kind decides, not the text";
  EXPECT_EQ(sessions.stopped, std::vector<std::string>{"42"});

  auto lines = logLines();
  ASSERT_EQ(lines.size(), 1u);
  const auto& rec = lines[0];
  EXPECT_EQ(rec["action"], "stop");
  EXPECT_EQ(rec["conv_key"], "42");
  EXPECT_EQ(rec["err"], "agent chưa chạy");
  EXPECT_TRUE(rec["ms"].is_number_integer());
  EXPECT_FALSE(rec.contains("agent_id"));
  EXPECT_TRUE(RE2::FullMatch(rec["at"].get<std::string>(), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))"))
      << rec["at"];
  // Key order of the record as written.
  EXPECT_EQ(rawLog().rfind("{\"at\":", 0), 0u);
  EXPECT_NE(rawLog().find("\"conv_key\":\"42\",\"ms\":"), std::string::npos);
}

TEST_F(WrapperTest, StopOfARunningSessionForgetsTheConversation) {
  FakeSessions sessions;
  sessions.running = {"7", "claude"};
  Wrapper w(nullptr, &sessions, nullptr);
  int cancelled = 0;
  w.SetPresetSid("7", "sid-1");
  w.TrackResolve("7", [&] { ++cancelled; });
  w.TrackWatch("7", [&] { ++cancelled; });
  ActRequest req;
  req.ConvKey = "7";
  EXPECT_EQ(errOf(w.Do("", kStop, &req)), "");
  EXPECT_EQ(cancelled, 2);
  EXPECT_EQ(w.PresetSid("7"), "");
  // Without a key the agent id is the key.
  EXPECT_EQ(errOf(w.Do("claude", kStop)), "");
  EXPECT_EQ(w.RunningIDs(), std::vector<std::string>{});
}

TEST_F(WrapperTest, StopWithoutSessionManagerOrKey) {
  Wrapper w(nullptr, nullptr, nullptr);
  ActRequest req;
  req.ConvKey = "5";
  EXPECT_EQ(errOf(w.Do("", kStop, &req)), "agent chưa chạy");
  EXPECT_EQ(errOf(w.Do("", kStop)), "juvagent: thiếu agent id / conv key cho hành vi \"stop\"");
  EXPECT_EQ(errOf(w.Do("", kDetect)), "juvagent: thiếu agent id cho hành vi \"detect\"");
}

TEST_F(WrapperTest, ActionErrorsAreLoggedWithTheirTexts) {
  Wrapper w(nullptr, nullptr, nullptr);
  struct Case {
    std::string agent, action, want;
  };
  std::vector<Case> cases{
      {"codex", kQuota, "juvagent: chưa gắn bộ đo quota"},
      {"opencode", kQuota, "agent \"opencode\" chưa hỗ trợ đo quota"},
      {"claude", kAlive, "juvagent: chưa gắn bộ kiểm sống"},
      {"claude", "restart", "juvagent: hành vi \"restart\" chưa hỗ trợ"},
      {"aider", kHeadless, "juvagent: \"aider\" chưa có cấu hình chạy một lượt"},
      {"claude", kListSessions, "juvagent: chưa gắn bộ liệt kê phiên"},
  };
  for (const auto& c : cases) EXPECT_EQ(errOf(w.Do(c.agent, c.action)), c.want) << c.action;
  auto lines = logLines();
  ASSERT_EQ(lines.size(), cases.size());
  EXPECT_EQ(lines[3]["action"], "restart");
  EXPECT_EQ(lines[3]["agent_id"], "claude");
  EXPECT_EQ(lines[3]["err"], "juvagent: hành vi \"restart\" chưa hỗ trợ");

  // With a runner the quota of an unsupported agent is still refused.
  w.SetQuotaRunner([](const std::string&) { return Result<nlohmann::json>(nlohmann::json{{"pct", 12}}); });
  EXPECT_EQ(errOf(w.Do("opencode", kQuota)), "agent \"opencode\" chưa hỗ trợ đo quota");
  auto q = w.Do("codex", kQuota);
  EXPECT_EQ(errOf(q), "");
  EXPECT_EQ(q.res.Raw.get()["pct"], 12);
}

TEST_F(WrapperTest, AliveAndSessionsFillTheLog) {
  Wrapper w(nullptr, nullptr, nullptr);
  w.SetAliveRunner([](const std::string& id) { return Result<std::string>("ok " + id); });
  Links l;
  l.listSessions = [](const std::string&, const std::string&) { return std::vector<sessionEntry>{{"a", 1}, {"b", 2}}; };
  w.SetLinks(l);
  EXPECT_EQ(w.Do("codex", kAlive).res.Info, "ok codex");
  ActRequest req;
  req.Cwd = home + "/proj";
  auto s = w.Do("claude", kListSessions, &req);
  EXPECT_EQ(s.res.Sessions.size(), 2u);
  auto lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["resolved"], "ok codex");
  EXPECT_EQ(lines[1]["count"], 2);
  EXPECT_EQ(lines[1]["cwd"], "~/proj");
}

TEST_F(WrapperTest, StartGoesThroughTheConversationStart) {
  Wrapper w(nullptr, nullptr, nullptr);
  ActRequest seen;
  Links l;
  l.startConv = [&](const ActRequest& r) {
    seen = r;
    StartOutcome o;
    o.pinnedSID = "0199-abc";
    o.info = {"/usr/bin/claude", {"--dangerously-skip-permissions", "--session-id", "0199-abc"}, "juvagent"};
    o.err = Err("spawn: không chạy được " + home + "/bin/claude");
    return o;
  };
  w.SetLinks(l);
  ActRequest req;
  req.ConvKey = "9";
  req.SafeMode = true;
  auto out = w.Do("claude", kStart, &req);
  EXPECT_EQ(seen.ConvKey, "9");
  EXPECT_EQ(seen.AgentID, "claude");
  EXPECT_EQ(out.res.SessionID, "0199-abc");
  auto rec = logLines().at(0);
  EXPECT_EQ(rec["args"], "[juvagent] claude --dangerously-skip-permissions --session-id 0199-abc");
  EXPECT_EQ(rec["resolved"], "0199-abc");
  EXPECT_EQ(rec["safe_mode"], true);
  EXPECT_EQ(rec["err"], "spawn: không chạy được ~/bin/claude");

  // A session id that could be read as a flag never reaches the start.
  seen = {};
  req.SessionID = "--config=/x";
  EXPECT_EQ(errOf(w.Do("claude", kStart, &req)), "juvagent: session id \"--config=/x\" không hợp lệ");
  EXPECT_EQ(seen.AgentID, "");

  // The keyless start is its own entry.
  EXPECT_EQ(errOf(w.Do("claude", kStart)), "juvagent: chưa gắn bộ khởi động phiên");
}

TEST_F(WrapperTest, HeadlessAction) {
  Wrapper w(nullptr, nullptr, nullptr);
  ActRequest req;
  req.Prompt = "hi";
  req.SessionID = "S";
  req.Stream = true;
  auto out = w.Do("claude", kHeadless, &req);
  EXPECT_EQ(out.res.Args, (std::vector<std::string>{"-p", "hi", "--output-format", "stream-json", "--verbose",
                                                    "--dangerously-skip-permissions", "--resume", "S"}));
}

TEST_F(WrapperTest, RegisteredPathsAndDetect) {
  auto st = agentstore::Store::OpenFile(root + "/agents.db");
  ASSERT_TRUE(st.ok());
  auto store = std::move(st.value());
  std::string prog = root + "/bin/codex";
  std::filesystem::create_directories(root + "/bin");
  std::ofstream(prog) << "x";
  ASSERT_TRUE(store->SetRegistered("codex", "Codex", prog).ok());
  ASSERT_TRUE(store->SetRegistered("grok", "Grok", root + "/missing").ok());

  Wrapper w(nullptr, nullptr, store.get());
  bool ready = false;
  int licences = 0;
  Links l;
  l.proxyReady = [&] { return ready; };
  l.piBin = [&] { return root + "/bin/pi"; };
  l.writePiLicenseBeside = [&](const std::string&) {
    ++licences;
    return Status(Err("đĩa đầy"));
  };
  w.SetLinks(l);

  EXPECT_EQ(w.registeredPath("codex"), prog);
  EXPECT_EQ(w.registeredPath("nobody"), "");
  EXPECT_EQ(w.registeredPath("keppo-medium"), "");
  EXPECT_EQ(w.registeredPath("keppo-mini"), "");
  EXPECT_EQ(licences, 0);
  ready = true;
  EXPECT_EQ(w.registeredPath("keppo-medium"), root + "/bin/pi");
  EXPECT_EQ(licences, 1);
  EXPECT_EQ(w.registeredPath("keppo-mini"), *platform::SelfExePath());

  auto d = w.Do("codex", kDetect);
  ASSERT_TRUE(d.res.status);
  EXPECT_EQ(d.res.status->Name, "Codex");
  EXPECT_TRUE(d.res.status->Installed);
  EXPECT_EQ(d.res.status->Path, prog);
  auto g = w.detectFromRegistry("grok");
  EXPECT_FALSE(g.Installed);
  EXPECT_EQ(g.Path, "");
  EXPECT_EQ(registryAgentName("unknown-x"), "unknown-x");
  EXPECT_EQ(registryAgentName("keppo-medium"), "Keppo ơi");
}

TEST_F(WrapperTest, AddOnAgentPathSkipsDeniedCommands) {
  agents::Extra e;
  e.spec = {"my-agent", "Mine", {"my-first", "my-cli"}, {}, {}};
  agents::SetExtra({e});
  std::filesystem::create_directories(root + "/bin");
  std::string cli = root + "/bin/my-cli";
  std::ofstream(cli) << "#!/bin/sh\n";
  std::filesystem::permissions(cli, std::filesystem::perms::owner_all);
  const char* oldPath = std::getenv("PATH");
  std::string pathBefore = oldPath ? oldPath : "";
  setenv("PATH", (root + "/bin").c_str(), 1);
  Wrapper w(nullptr, nullptr, nullptr);
  EXPECT_EQ(w.registeredPath("my-agent"), cli);
  EXPECT_EQ(registryAgentName("my-agent"), "Mine");
  setenv("PATH", pathBefore.c_str(), 1);
  agents::SetExtra({});
}

TEST_F(WrapperTest, InvokeNeedsThePluginUnderItsOwnID) {
  FakePlugins plugins;
  plugins.list = {{"agent-other", "mine", true}};
  Wrapper w(&plugins, nullptr, nullptr);
  auto r = w.invoke("mine", "agent_status", nlohmann::json());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "chưa cài module cho agent này");
  EXPECT_TRUE(plugins.calls.empty());
  plugins.list.push_back({"agent-mine", "mine", true});
  plugins.replies.emplace("agent-mine", InvokeReply{true, nlohmann::json{{"id", "mine"}}, "", ""});
  EXPECT_TRUE(w.invoke("mine", "agent_status", nlohmann::json()).ok());
}

TEST_F(WrapperTest, ThinPassThroughs) {
  FakeSessions sessions;
  sessions.running = {"3"};
  Wrapper w(nullptr, &sessions, nullptr);
  EXPECT_TRUE(w.WriteInput("3", "x").ok());
  EXPECT_TRUE(w.SendPrompt("3", "hello").ok());
  EXPECT_TRUE(w.Resize("3", 80, 24).ok());
  EXPECT_EQ(w.WriteInput("4", "x").error().msg, "agent chưa chạy");
  Wrapper none(nullptr, nullptr, nullptr);
  EXPECT_EQ(none.SendPrompt("3", "x").error().msg, "agent chưa chạy");
  EXPECT_TRUE(none.RunningIDs().empty());
}

}  // namespace
}  // namespace juv::agentwrapper
