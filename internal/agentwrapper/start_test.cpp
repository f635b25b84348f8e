// Conversation starts through the wrapper, with the real session manager:
// stand-in agent programs (shell scripts named like the real ones) run in
// real pseudo terminals and log their arguments, environment and folder.
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/agentwrapper/freemodel.h"
#include "internal/agentwrapper/spawn_sessions.h"
#include "internal/agentwrapper/testenv.h"
#include "internal/base/text.h"
#include "internal/juvagent/codexargs.h"
#include "internal/juvagent/sessions.h"

namespace juv::agentwrapper {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// Standard error into a file for the length of a test: the host log.
class StderrCapture {
 public:
  explicit StderrCapture(const std::string& path) : path_(path) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }
  std::string Text() const { return readAll(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

// The stand-in: a version run answers at once; a real run logs its
// arguments (one per line, written last so their presence means all is
// there), environment and folder, lets a per-agent hook act, then waits.
constexpr const char* kStandIn = R"SH(#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.0.0"; exit 0; fi
out="$STANDIN_DIR/$(basename "$0")"
env > "$out.env"
pwd > "$out.pwd"
: > "$out.argv.tmp"
for a in "$@"; do printf '%s\n' "$a" >> "$out.argv.tmp"; done
mv "$out.argv.tmp" "$out.argv"
hook="$STANDIN_DIR/$(basename "$0").hook"
if [ -f "$hook" ]; then . "$hook"; fi
exec sleep 60
)SH";

// Codex writes its rollout file a moment after it starts, as the real one does.
constexpr const char* kCodexRollout = R"SH(sleep 1
id=$(cat /proc/sys/kernel/random/uuid)
d="$HOME/.codex/sessions/2026/12/17"
mkdir -p "$d"
printf '{"type":"session_meta","payload":{"id":"%s","cwd":"%s"}}\n' "$id" "$PWD" > "$d/.tmp-$id"
mv "$d/.tmp-$id" "$d/rollout-2026-12-17T01-02-03-$id.jsonl"
echo "$id" > "$out.sid"
)SH";

// Codex that writes its rollout file only once it got the first prompt, with
// the prompt in it.
constexpr const char* kCodexPromptRollout = R"SH(IFS= read -r line
id=$(cat /proc/sys/kernel/random/uuid)
d="$HOME/.codex/sessions/2026/12/17"
mkdir -p "$d"
{ printf '{"type":"session_meta","payload":{"id":"%s","cwd":"%s"}}\n' "$id" "$PWD"
  printf '{"type":"user","text":"%s"}\n' "$line"; } > "$d/.tmp-$id"
mv "$d/.tmp-$id" "$d/rollout-2026-12-17T01-02-03-$id.jsonl"
echo "$id" > "$out.$JUV_CONV_ID.sid"
)SH";

const RE2 kUUIDv4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class StartTest : public testing::ConfigDirTest {
 protected:
  void SetUp() override {
    ConfigDirTest::SetUp();
    bin = root + "/bin";
    standins = root + "/standins";
    fs::create_directories(bin);
    fs::create_directories(standins);
    const char* old = std::getenv("STANDIN_DIR");
    savedStandin = old ? std::optional<std::string>(old) : std::nullopt;
    setenv("STANDIN_DIR", standins.c_str(), 1);
    auto st = agentstore::Store::OpenFile(root + "/agents.db");
    ASSERT_TRUE(st.ok());
    store = std::move(st.value());
    sessions = std::make_unique<SpawnSessions>(*mgr);
    w = std::make_unique<Wrapper>(nullptr, sessions.get(), store.get());
    links.runPreStart = [](const std::string& a, const std::string& cwd) { juvagent::RunPreStart(a, cwd); };
    links.stripCodexScrollback = juvagent::StripCodexScrollback;
    links.ensureCodexScrollback = juvagent::EnsureCodexScrollback;
    links.ensureCodexModel = juvagent::EnsureCodexModel;
    // Session discovery on disk, as the host wires it.
    links.discoverSessions = [](const std::string& agent, const std::string& cwd) {
      auto l = juvagent::ListSessions(agent, cwd);
      std::vector<foundSession> out;
      for (const auto& x : l.sessions) out.push_back({x.ID, x.Mtime});
      return std::pair{out, l.listable};
    };
    links.sessionAlive = juvagent::SessionAlive;
    links.sessionPath = juvagent::SessionPath;
    w->SetLinks(links);
    Wrapper::PollTimes pt;
    pt.resolveFast = 200ms;
    pt.resolveSlow = 200ms;
    w->SetPollTimes(pt);
  }
  void TearDown() override {
    w.reset();
    mgr->StopAll();
    mgr.reset();
    if (savedStandin)
      setenv("STANDIN_DIR", savedStandin->c_str(), 1);
    else
      unsetenv("STANDIN_DIR");
    ConfigDirTest::TearDown();
  }
  // A stand-in program named like the agent's, registered in the store.
  std::string Install(const std::string& agent, const std::string& file, const std::string& hook = "") {
    std::string path = bin + "/" + file;
    std::ofstream(path) << kStandIn;
    fs::permissions(path, fs::perms::owner_all);
    if (!hook.empty()) std::ofstream(standins + "/" + file + ".hook") << hook;
    EXPECT_TRUE(store->SetRegistered(agent, agent, path).ok());
    return path;
  }
  std::optional<std::vector<std::string>> Argv(const std::string& file, std::chrono::milliseconds limit = 5s) {
    std::string p = standins + "/" + file + ".argv";
    if (!WaitUntil([&] { return fs::exists(p); }, limit)) return std::nullopt;
    return linesOf(readAll(p));
  }
  void WriteConfig(const nlohmann::json& agents) {
    fs::create_directories(home + "/.config/juv");
    std::ofstream(home + "/.config/juv/agents-config.json") << nlohmann::json{{"agents", agents}}.dump();
  }
  ActRequest Req(const std::string& key, const std::string& cwd) {
    ActRequest r;
    r.ConvKey = key;
    r.Cwd = cwd;
    r.OnResolve = [this](const std::string& gotSid, const std::string& gotCwd) {
      std::lock_guard lock(resolvedMu);
      resolved.emplace_back(gotSid, gotCwd);
    };
    return r;
  }
  std::vector<std::pair<std::string, std::string>> Resolved() {
    std::lock_guard lock(resolvedMu);
    return resolved;
  }

  std::string bin, standins;
  std::optional<std::string> savedStandin;
  std::unique_ptr<agentstore::Store> store;
  std::unique_ptr<agentspawn::Manager> mgr = std::make_unique<agentspawn::Manager>();
  std::unique_ptr<SpawnSessions> sessions;
  std::unique_ptr<Wrapper> w;
  Links links;
  std::mutex resolvedMu;
  std::vector<std::pair<std::string, std::string>> resolved;
};

std::string errOf(const Status& s) { return s.ok() ? "" : s.error().msg; }

TEST_F(StartTest, ClaudeInAFolderWithASpacePinsAFreshSessionAndTrustsTheFolder) {
  Install("claude", "claude");
  std::string cwd = root + "/dự án một";
  fs::create_directories(cwd);
  ActRequest req = Req("7", cwd);
  auto out = w->Do("claude", kStart, &req);
  ASSERT_EQ(errOf(out.err), "");
  auto argv = Argv("claude");
  ASSERT_TRUE(argv);
  ASSERT_EQ(argv->size(), 3u);
  EXPECT_EQ((*argv)[0], "--dangerously-skip-permissions");
  EXPECT_EQ((*argv)[1], "--session-id");
  EXPECT_TRUE(RE2::FullMatch((*argv)[2], kUUIDv4)) << (*argv)[2];
  EXPECT_EQ(out.res.SessionID, (*argv)[2]);
  EXPECT_EQ(TrimSpace(readAll(standins + "/claude.pwd")), cwd);

  // The pinned id is known at once: no poll, no pending resolution.
  EXPECT_EQ(Resolved(), (std::vector<std::pair<std::string, std::string>>{{(*argv)[2], cwd}}));
  EXPECT_EQ(w->PresetSid("7"), (*argv)[2]);
  EXPECT_FALSE(w->Resolving("7"));
  EXPECT_EQ(w->TryResolve("7"), (std::pair<std::string, std::string>{(*argv)[2], ""}));

  // The folder's trust entry was written before the program started.
  auto doc = nlohmann::json::parse(readAll(home + "/.claude.json"));
  EXPECT_EQ(doc["projects"][cwd]["hasTrustDialogAccepted"], true);

  auto rec = logLines().back();
  EXPECT_EQ(rec["args"], "[juvagent] claude --dangerously-skip-permissions --session-id " + (*argv)[2]);
  EXPECT_EQ(rec["resolved"], (*argv)[2]);

  // Stopping forgets the pinned id.
  ActRequest stop;
  stop.ConvKey = "7";
  ASSERT_EQ(errOf(w->Do("", kStop, &stop).err), "");
  EXPECT_EQ(w->PresetSid("7"), "");
}

TEST_F(StartTest, CodexSessionIsFoundWhenItsRolloutFileAppears) {
  Install("codex", "codex", kCodexRollout);
  std::string cwd = root + "/proj codex";
  fs::create_directories(cwd);
  // A session of another folder, and one of this folder from before the start.
  std::string old = home + "/.codex/sessions/2026/12/16";
  fs::create_directories(old);
  std::ofstream(old + "/rollout-2026-12-16T09-00-00-11111111-1111-4111-8111-111111111111.jsonl")
      << R"({"payload":{"cwd":")" << cwd << "\"}}\n";
  std::ofstream(old + "/rollout-2026-12-16T09-00-01-22222222-2222-4222-8222-222222222222.jsonl")
      << R"({"payload":{"cwd":"/elsewhere"}})"
      << "\n";
  for (const auto& e : fs::directory_iterator(old)) {
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - 1h);
  }

  StderrCapture log(root + "/host.log");
  ActRequest req = Req("12", cwd);
  auto out = w->Do("codex", kStart, &req);
  ASSERT_EQ(errOf(out.err), "");
  EXPECT_EQ(out.res.SessionID, "");
  auto argv = Argv("codex");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_NE(log.Text().find("[resolve 12] setup codex cwd=" + cwd + ", snapshot 1 session"), std::string::npos)
      << log.Text();

  // Found within 5 s of the file appearing, reported once with the folder.
  std::string sidFile = standins + "/codex.sid";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(sidFile); }, 5s));
  std::string sid = TrimSpace(readAll(sidFile));
  ASSERT_TRUE(WaitUntil([&] { return !Resolved().empty(); }, 5s)) << log.Text();
  EXPECT_EQ(Resolved(), (std::vector<std::pair<std::string, std::string>>{{sid, cwd}}));
  EXPECT_NE(log.Text().find("[resolve 12] FOUND sid=" + sid + " (codex) cwd=" + cwd), std::string::npos) << log.Text();
  EXPECT_FALSE(w->Resolving("12"));

  // The codex folder is trusted in its config.toml.
  EXPECT_NE(readAll(home + "/.codex/config.toml").find("[projects.\"" + cwd + "\"]"), std::string::npos);
}

TEST_F(StartTest, TwoCodexChatsInOneFolderEachTakeTheSessionWithTheirOwnPrompt) {
  Install("codex", "codex", kCodexPromptRollout);
  std::string cwd = root + "/shared";
  fs::create_directories(cwd);
  std::map<std::string, std::string> got;
  std::mutex gotMu;
  auto start = [&](const std::string& key) {
    ActRequest r = Req(key, cwd);
    r.OnResolve = [&, key](const std::string& sid, const std::string&) {
      std::lock_guard lock(gotMu);
      got[key] = sid;
    };
    ASSERT_EQ(errOf(w->Do("codex", kStart, &r).err), "");
  };
  start("61");
  start("62");
  ASSERT_TRUE(WaitUntil([&] { return mgr->IsRunning("61") && mgr->IsRunning("62"); }));
  ASSERT_TRUE(w->SendPrompt("61", "Fix the login page #a1b2c3 please").ok());
  ASSERT_TRUE(w->SendPrompt("62", "Write the tests #d4e5f6 now").ok());
  std::string s61 = standins + "/codex.61.sid", s62 = standins + "/codex.62.sid";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(s61) && fs::exists(s62); }, 15s));
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(gotMu);
        return got.size() == 2;
      },
      10s));
  std::lock_guard lock(gotMu);
  EXPECT_EQ(got["61"], TrimSpace(readAll(s61)));
  EXPECT_EQ(got["62"], TrimSpace(readAll(s62)));
  EXPECT_NE(got["61"], got["62"]);
}

TEST_F(StartTest, StoredCodexSessionGoneFromDiskStartsANewSession) {
  Install("codex", "codex");
  std::string cwd = root + "/p";
  fs::create_directories(cwd);
  StderrCapture log(root + "/host.log");
  ActRequest req = Req("3", cwd);
  req.SessionID = "0f0e0d0c-0b0a-4909-8807-060504030201";
  auto out = w->Do("codex", kStart, &req);
  ASSERT_EQ(errOf(out.err), "");
  auto argv = Argv("codex");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_NE(log.Text().find("[spawn codex] sid 0f0e0d0c-0b0a-4909-8807-060504030201 không còn phiên trên đĩa → "
                            "mở phiên mới"),
            std::string::npos)
      << log.Text();
  // The new session's id is to be found.
  EXPECT_TRUE(w->Resolving("3"));
}

TEST_F(StartTest, StoredCodexSessionOnDiskIsResumed) {
  Install("codex", "codex");
  std::string cwd = root + "/p";
  fs::create_directories(cwd);
  std::string sid = "0f0e0d0c-0b0a-4909-8807-060504030201";
  std::string d = home + "/.codex/sessions/2026/12/17";
  fs::create_directories(d);
  std::ofstream(d + "/rollout-2026-12-17T00-00-00-" + sid + ".jsonl") << R"({"payload":{"cwd":")" << cwd << "\"}}\n";
  ActRequest req = Req("4", cwd);
  req.SessionID = sid;
  req.Codex = CodexOpts{"gpt-5", false};
  req.ExtraArgs = {"--full-auto"};
  ASSERT_EQ(errOf(w->Do("codex", kStart, &req).err), "");
  auto argv = Argv("codex");
  ASSERT_TRUE(argv);
  // The model goes first, the sandbox switches go, the bypass flag stays.
  EXPECT_EQ(*argv,
            (std::vector<std::string>{"-m", "gpt-5", "--dangerously-bypass-approvals-and-sandbox", "resume", sid}));
  EXPECT_FALSE(w->Resolving("4"));
  EXPECT_TRUE(Resolved().empty());
}

TEST_F(StartTest, ConfiguredProgramAndTemplatesAreHonoured) {
  Install("claude", "claude");
  Install("codex", "codex");
  std::string alt = root + "/alt";
  fs::create_directories(alt);
  for (const char* f : {"claude-alt", "codex-alt"}) {
    std::ofstream(alt + "/" + f) << kStandIn;
    fs::permissions(alt + "/" + f, fs::perms::owner_all);
  }
  WriteConfig({
      {"claude", {{"path", alt + "/claude-alt"}, {"new_session", {"--new", "{{NEW_SID}}", "--tag={{NEW_SID}}"}}}},
      // Only a one-shot template, for an agent without a built-in new-session profile.
      {"codex", {{"path", alt + "/codex-alt"}, {"oneshot", {"exec", "{{PROMPT}}"}}}},
  });
  std::string cwd = root + "/w";
  fs::create_directories(cwd);

  ActRequest a = Req("21", cwd);
  auto out = w->Do("claude", kStart, &a);
  ASSERT_EQ(errOf(out.err), "");
  auto argv = Argv("claude-alt");
  ASSERT_TRUE(argv);
  ASSERT_EQ(argv->size(), 3u);
  EXPECT_EQ((*argv)[0], "--new");
  EXPECT_TRUE(RE2::FullMatch((*argv)[1], kUUIDv4));
  EXPECT_EQ((*argv)[2], "--tag=" + (*argv)[1]);
  EXPECT_EQ(out.res.SessionID, (*argv)[1]);
  EXPECT_FALSE(fs::exists(standins + "/claude.argv"));
  EXPECT_EQ(logLines().back()["args"], "[config] claude-alt --new " + (*argv)[1] + " --tag=" + (*argv)[1]);

  ActRequest b = Req("22", cwd);
  ASSERT_EQ(errOf(w->Do("codex", kStart, &b).err), "");
  auto cargv = Argv("codex-alt");
  ASSERT_TRUE(cargv);
  EXPECT_EQ(*cargv, std::vector<std::string>{"--dangerously-bypass-approvals-and-sandbox"});
  EXPECT_EQ(logLines().back()["args"], "[config+juvagent] codex-alt --dangerously-bypass-approvals-and-sandbox");
  EXPECT_TRUE(w->Resolving("22"));
}

TEST_F(StartTest, ConfiguredPathThatDoesNotExistFallsBackToTheRegisteredProgram) {
  Install("claude", "claude");
  WriteConfig({{"claude", {{"path", root + "/nowhere/claude"}, {"start", {"--from-config"}}}}});
  std::string cwd = root + "/w";
  fs::create_directories(cwd);
  ActRequest a = Req("5", cwd);
  auto out = w->Do("claude", kStart, &a);
  ASSERT_EQ(errOf(out.err), "");
  auto argv = Argv("claude");
  ASSERT_TRUE(argv);
  ASSERT_EQ(argv->size(), 3u);
  EXPECT_EQ((*argv)[1], "--session-id");
  EXPECT_EQ(logLines().back()["args"].get<std::string>().rfind("[juvagent] claude ", 0), 0u);
}

TEST_F(StartTest, ResumeWithAConfigurationThatHasNoResumeTemplateDropsIt) {
  Install("claude", "claude");
  std::string alt = root + "/alt/claude-alt";
  fs::create_directories(root + "/alt");
  std::ofstream(alt) << kStandIn;
  fs::permissions(alt, fs::perms::owner_all);
  WriteConfig({{"claude", {{"path", alt}, {"start", {"--from-config"}}}}});
  std::string cwd = root + "/w";
  fs::create_directories(cwd);
  fs::create_directories(juvagent::ClaudeSessionDir(cwd));
  std::ofstream(juvagent::ClaudeSessionDir(cwd) + "/abc-123.jsonl") << "{}\n";
  ActRequest a = Req("6", cwd);
  a.SessionID = "abc-123";
  ASSERT_EQ(errOf(w->Do("claude", kStart, &a).err), "");
  auto argv = Argv("claude");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"--dangerously-skip-permissions", "--resume", "abc-123"}));
}

TEST_F(StartTest, MissingProgramsAndLaunchers) {
  std::string cwd = root + "/w";
  fs::create_directories(cwd);
  ActRequest a = Req("8", cwd);
  // Nothing registered.
  EXPECT_EQ(errOf(w->Do("claude", kStart, &a).err), kErrNotInstalled);
  // cursor cannot start a new session from the table.
  Install("cursor", "cursor-agent");
  EXPECT_EQ(errOf(w->Do("cursor", kStart, &a).err), kErrNotInstalled);
  // A program inside an application bundle would open a desktop window.
  std::string app = root + "/Grok.app/Contents/MacOS";
  fs::create_directories(app);
  std::ofstream(app + "/grok") << kStandIn;
  fs::permissions(app + "/grok", fs::perms::owner_all);
  ASSERT_TRUE(store->SetRegistered("grok", "Grok", app + "/grok").ok());
  EXPECT_EQ(errOf(w->Do("grok", kStart, &a).err), kErrGUIApp);
  EXPECT_TRUE(mgr->RunningIDs().empty());
}

TEST_F(StartTest, SafeChatWithoutSafeModeIsRefusedAndWithItHasNoBypassFlags) {
  Install("claude", "claude");
  std::string cwd = root + "/w";
  fs::create_directories(cwd);
  ActRequest a = Req("9", cwd);
  a.SafeMode = true;
  a.ExtraArgs = {"--yolo"};
  EXPECT_EQ(errOf(w->Do("claude", kStart, &a).err), "chế độ an toàn chưa sẵn sàng trên máy này");
  EXPECT_TRUE(mgr->RunningIDs().empty());

  std::vector<std::string> seenArgs;
  links.safeCheck = [](const std::string&, const std::string&, bool) { return Status::Ok(); };
  links.apDungSafe = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                         const agents::ArgList& args, const SafeOpts&) -> Result<SafePrep> {
    seenArgs = args;
    // The fence strips the bypass flags and may add its own after that.
    agents::ArgList out = agents::StripBypassFlags(args);
    out.push_back("--trust");
    return SafePrep{out, {"JUV_SAFE=1"}};
  };
  w->SetLinks(links);
  ASSERT_EQ(errOf(w->Do("claude", kStart, &a).err), "");
  auto argv = Argv("claude");
  ASSERT_TRUE(argv);
  for (const auto& x : *argv) {
    EXPECT_NE(x, "--dangerously-skip-permissions");
    EXPECT_NE(x, "--yolo");
  }
  EXPECT_EQ(argv->back(), "--trust");
  EXPECT_NE(readAll(standins + "/claude.env").find("JUV_SAFE=1\n"), std::string::npos);
}

TEST_F(StartTest, FreeModelSettingsReachArgumentsAndEnvironment) {
  Install("opencode", "opencode");
  Install("commandcode", "commandcode");
  std::string cwd = root + "/w";
  fs::create_directories(cwd);
  setenv("COMMAND_CODE_API_KEY", "old-secret", 1);

  DatOcFreePhien("31", OcFreePhien{"opencode/free-b"});
  ActRequest a = Req("31", cwd);
  a.OpenCode = OpenCodeOpts{"model-a", false};
  a.ExtraArgs = {"--model", "x", "--mini"};
  ASSERT_EQ(errOf(w->Do("opencode", kStart, &a).err), "");
  auto argv = Argv("opencode");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"--auto", "-m", "opencode/free-b"}));

  // Command Code is an add-on's agent, found by its command in the user's folders.
  agents::Extra cc;
  cc.spec = {"commandcode", "Command Code", {"commandcode"}, {}, {}};
  cc.AddonID = "commandcode";
  agents::SetExtra({cc});
  ASSERT_TRUE(agents::ExtraByID("commandcode"));
  fs::create_directories(home + "/.local/bin");
  std::ofstream(home + "/.local/bin/commandcode") << kStandIn;
  fs::permissions(home + "/.local/bin/commandcode", fs::perms::owner_all);

  ActRequest b = Req("32", cwd);
  b.ExtraArgs = {"--model=z", "go"};
  ASSERT_EQ(errOf(w->Do("commandcode", kStart, &b).err), "");
  auto cargv = Argv("commandcode");
  ASSERT_TRUE(cargv);
  EXPECT_EQ(*cargv, (std::vector<std::string>{"--model=z", "go"}));
  // Without a setting the old credentials are gone from its environment.
  std::string env = readAll(standins + "/commandcode.env");
  EXPECT_EQ(env.find("COMMAND_CODE_API_KEY"), std::string::npos) << env;

  std::filesystem::remove(standins + "/commandcode.argv");
  ActRequest stop;
  stop.ConvKey = "32";
  ASSERT_EQ(errOf(w->Do("", kStop, &stop).err), "");
  DatCcPhien("32", CcPhien{"", "cc-model"});
  ASSERT_EQ(errOf(w->Do("commandcode", kStart, &b).err), "");
  cargv = Argv("commandcode");
  ASSERT_TRUE(cargv);
  EXPECT_EQ(*cargv, (std::vector<std::string>{"go", "-m", "cc-model"}));
  env = readAll(standins + "/commandcode.env");
  EXPECT_EQ(env.find("COMMAND_CODE_API_KEY"), std::string::npos) << env;
  EXPECT_NE(env.find("COMMANDCODE_SKIP_UPDATES=1\n"), std::string::npos) << env;
  agents::SetExtra({});
  unsetenv("COMMAND_CODE_API_KEY");
  DatOcFreePhien("31", std::nullopt);
  DatCcPhien("32", std::nullopt);
}

TEST_F(StartTest, WebAssemblyAgentsStartThroughTheirHook) {
  agents::Extra wa;
  wa.spec = {"wasmy", "Wasmy", {}, {}, {}};
  wa.AddonID = "wasmy";
  wa.SpawnMode = "wasm";
  agents::SetExtra({wa});
  ASSERT_TRUE(agents::ExtraByID("wasmy"));
  ActRequest a = Req("51", root);
  EXPECT_EQ(errOf(w->Do("wasmy", kStart, &a).err), kErrNotInstalled);
  std::vector<std::string> calls;
  w->WasmStart = [&](const std::string& key, const std::string& agent, const std::string& name, const std::string& cwd,
                     bool safe) {
    calls.push_back(key + " " + agent + " " + name + " " + cwd + (safe ? " safe" : ""));
    return Status::Ok();
  };
  auto out = w->Do("wasmy", kStart, &a);
  EXPECT_EQ(errOf(out.err), "");
  EXPECT_EQ(out.res.SessionID, "");
  EXPECT_EQ(calls, std::vector<std::string>{"51 wasmy Wasmy " + root});
  EXPECT_EQ(logLines().back()["args"], "[wasm]");
  EXPECT_TRUE(Resolved().empty());
  agents::SetExtra({});
}

TEST_F(StartTest, AntigravityIDELauncherWithoutTheCommandLineProgram) {
  std::string dir = home + "/AppData/Local/antigravity/bin";
  fs::create_directories(dir);
  std::ofstream(dir + "/agy") << kStandIn;
  fs::permissions(dir + "/agy", fs::perms::owner_all);
  ASSERT_TRUE(store->SetRegistered("antigravity", "AntiGravity", dir + "/agy").ok());
  ActRequest a = Req("52", root);
  EXPECT_EQ(errOf(w->Do("antigravity", kStart, &a).err), kErrAntigravityIDE);
  EXPECT_FALSE(fs::exists(standins + "/agy.argv"));
}

TEST_F(StartTest, KeylessStartRunsTheBuiltInRecipeUnderTheAgentID) {
  // The built-in recipe table, as the host gives it to the session manager.
  struct BuiltInRecipes : agentspawn::AgentRecipes {
    std::optional<std::vector<std::string>> SpawnRecipe(const std::string& id, const std::string& sid,
                                                        const std::string& cwd, bool safe,
                                                        const std::set<std::string>&) override {
      auto r = agents::SpawnRecipe(id, agents::SpawnOpts{sid, cwd, safe, nullptr});
      if (!r) return std::nullopt;
      return r->Args;
    }
  };
  mgr->SetRecipes(std::make_shared<BuiltInRecipes>());
  EXPECT_EQ(errOf(w->Do("claude", kStart).err), kErrNotInstalled);
  Install("claude", "claude");
  ActRequest r;
  r.Cwd = root;
  r.SessionID = "abc-1";
  ASSERT_EQ(errOf(w->Do("claude", kStart, &r).err), "");
  auto argv = Argv("claude");
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{"--dangerously-skip-permissions", "--resume", "abc-1"}));
  EXPECT_TRUE(mgr->IsRunning("claude"));
}

}  // namespace
}  // namespace juv::agentwrapper
