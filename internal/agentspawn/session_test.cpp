// Sessions of real programs (small shell scripts) in real pseudo terminals.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/testpty_test.h"
#include "platform/pty.h"

namespace juv::agentspawn {
namespace {

using namespace std::chrono_literals;
using testing::Collect;
using testing::WaitUntil;

// Agents declared by add-ons, as a test sets them.
class SessionAddonAgents : public AgentRecipes {
 public:
  std::vector<Extra> ExtraSao() override {
    std::lock_guard l(mu_);
    return extra_;
  }
  void Set(std::vector<Extra> extra) {
    std::lock_guard l(mu_);
    extra_ = std::move(extra);
  }

 private:
  std::mutex mu_;
  std::vector<Extra> extra_;
};

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.SetOnSessionEnd([this](const SessionEnd& e) {
      std::lock_guard l(mu_);
      ends_.push_back(e);
      order_.push_back("end");
    });
    m_.SetOnClose([this](const std::string& k) {
      std::lock_guard l(mu_);
      order_.push_back("close " + k);
    });
    m_.SetOnCloseEx([this](const std::string& k, const SessionEnd&) {
      std::lock_guard l(mu_);
      order_.push_back("closeEx " + k);
      ++closed_;
    });
    m_.SetOnSpawnFail([this](const SpawnFailure& f) {
      std::lock_guard l(mu_);
      fails_.push_back(f);
    });
    m_.SetOnLuiNhip([this](const LuiNhipInfo& i) {
      std::lock_guard l(mu_);
      lui_.push_back(i);
    });
  }

  static Cmd Sh(const std::string& script) { return BuildCmd("/bin/sh", {"-c", script}, "/tmp"); }
  bool TailHas(const std::string& key, const std::string& needle, std::chrono::milliseconds limit = 5s) {
    return WaitUntil([&] { return m_.ScreenTail(key, 1 << 20).find(needle) != std::string::npos; }, limit);
  }
  int Closed() {
    std::lock_guard l(mu_);
    return closed_;
  }
  // Starts a script and waits for its end.
  void RunToEnd(const std::string& key, const std::string& agent, const std::string& script) {
    int before = Closed();
    ASSERT_TRUE(m_.StartCmd(key, "Trợ lý", agent, Sh(script)).ok());
    ASSERT_TRUE(WaitUntil([&] { return Closed() == before + 1; }));
  }

  std::mutex mu_;
  std::vector<SessionEnd> ends_;
  std::vector<std::string> order_;
  std::vector<SpawnFailure> fails_;
  std::vector<LuiNhipInfo> lui_;
  int closed_ = 0;
  std::shared_ptr<SessionAddonAgents> addons_ = std::make_shared<SessionAddonAgents>();
  Manager m_{addons_};  // last: its sessions end (and call back) before the records go
};

TEST_F(Sessions, StartsAt120By40WithTheConversationEnvironment) {
  m_.SetHostURL("http://127.0.0.1:43210");
  m_.SetStopURL("http://127.0.0.1:43210/api/agent-task/stop");
  ASSERT_TRUE(m_.StartCmd("42", "Thử", "sh",
                          Sh("stty size; printf 'id=%s key=%s host=%s port=%s stop=%s term=%s bin=%s;\\n' "
                             "\"$JUV_CONV_ID\" \"$JUV_CONV_KEY\" \"$JUV_HOST_URL\" \"$JUV_PORT\" \"$JUV_STOP_URL\" "
                             "\"$TERM\" \"${JUV_BIN:+co}\"; read x"))
                  .ok());
  ASSERT_TRUE(TailHas("42", "bin="));
  std::string out = m_.ScreenTail("42", 1 << 20);
  EXPECT_NE(out.find("40 120"), std::string::npos) << out;
  std::smatch mt;
  ASSERT_TRUE(std::regex_search(out, mt, std::regex("key=([0-9a-f]{48}) ")));
  const std::string pass = mt[1];
  EXPECT_EQ(m_.Giay().ConvTheoGiay(pass), "42");
  EXPECT_NE(out.find("id=42 key="), std::string::npos);
  EXPECT_NE(out.find("host=http://127.0.0.1:43210 port=43210 stop=http://127.0.0.1:43210/api/agent-task/stop "
                     "term=xterm-256color bin=co;"),
            std::string::npos)
      << out;

  EXPECT_TRUE(m_.IsRunning("42"));
  EXPECT_EQ(m_.RunningIDs(), std::vector<std::string>{"42"});
  EXPECT_TRUE(m_.PID("42").second);
  EXPECT_TRUE(WaitUntil([&] { return m_.OutBytes("42").first == m_.ScreenTail("42", 1 << 20).size(); }));
  EXPECT_TRUE(Is(m_.StartCmd("42", "Thử", "sh", Sh("true")), ErrAlreadyRunning));

  auto env = m_.EnvPhien("42", "abc");
  EXPECT_EQ(env[0], "JUV_CONV_ID=42");
  EXPECT_EQ(env[1], "JUV_CONV_KEY=abc");
  EXPECT_EQ(env[2], "JUV_HOST_URL=http://127.0.0.1:43210");
  EXPECT_EQ(env[3], "JUV_PORT=43210");
  for (const auto& e : env) EXPECT_NE(e.rfind("JUV_STOP_URL=", 0), 0u);

  ASSERT_TRUE(m_.Stop("42").ok());
  ASSERT_TRUE(WaitUntil([&] { return Closed() == 1; }));
  EXPECT_EQ(m_.Giay().ConvTheoGiay(pass), "") << "the pass ends with its session";

  // A host URL without a port gives no JUV_PORT.
  m_.SetHostURL("http://localhost/");
  ASSERT_TRUE(m_.StartCmd("43", "Thử", "sh", Sh("echo \"port=${JUV_PORT-none};\"; read x")).ok());
  EXPECT_TRUE(TailHas("43", "port=none;"));
}

TEST_F(Sessions, StopEndsTheWholeTreeIncludingABackgroundGrandchild) {
  ASSERT_TRUE(m_.StartCmd("5", "Thử", "sh", Sh("sleep 300 & echo \"bg=$!;\"; sleep 301")).ok());
  ASSERT_TRUE(TailHas("5", ";"));
  std::smatch mt;
  std::string out = m_.ScreenTail("5", 4096);
  ASSERT_TRUE(std::regex_search(out, mt, std::regex("bg=([0-9]+);")));
  int bg = std::stoi(mt[1]);
  platform::ProcID bgp{bg, platform::ProcessStartTime(bg).value_or(0)};
  ASSERT_TRUE(platform::ProcessIs(bgp));

  ASSERT_TRUE(m_.Stop("5").ok());
  EXPECT_FALSE(platform::ProcessIs(bgp)) << "the grandchild went with the session";
  EXPECT_FALSE(m_.IsRunning("5"));
  EXPECT_TRUE(Is(m_.Stop("5"), ErrNotRunning));
  EXPECT_TRUE(m_.DungTheoLenh("5"));
  ASSERT_TRUE(WaitUntil([&] { return Closed() == 1; }));
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_TRUE(ends_[0].ByUser);
    EXPECT_FALSE(ends_[0].ChetSom);
    EXPECT_EQ(ends_[0].ExitCode, 128 + 15);
    EXPECT_EQ(order_, (std::vector<std::string>{"end", "close 5", "closeEx 5"}));
    EXPECT_TRUE(fails_.empty()) << "a stop is never an early exit";
  }
  EXPECT_TRUE(Is(m_.Stop("khong-co"), ErrNotRunning));
  EXPECT_TRUE(m_.DungTheoLenh("khong-co"));
  EXPECT_FALSE(m_.DungTheoLenh("6"));
}

TEST_F(Sessions, AProgramThatDiesLeavesItsLastWordsAndExitStatus) {
  ASSERT_TRUE(m_.StartCmd("9", "Trợ lý", "sh", Sh("read x; echo 'oops: thieu cau hinh token=abc'; exit 3")).ok());
  auto v = m_.Attach("9");
  ASSERT_TRUE(v.ok());
  Collect c(v->queue);
  ASSERT_TRUE(m_.WriteInput("9", "\r").ok());
  ASSERT_TRUE(WaitUntil([&] { return c.Closed(); }));
  std::string all = c.All();
  auto words = all.find("oops: thieu cau hinh");
  ASSERT_NE(words, std::string::npos) << "the last output reaches the viewer before the end";
  EXPECT_LT(words, all.find("[JUV] Trợ lý không khởi động được (thoát sau "));
  EXPECT_NE(all.find("exit status 3)."), std::string::npos);
  EXPECT_NE(all.find("Agent báo: "), std::string::npos);

  ASSERT_TRUE(WaitUntil([&] { return Closed() == 1; }));
  std::lock_guard l(mu_);
  ASSERT_EQ(fails_.size(), 1u);
  EXPECT_TRUE(std::regex_match(fails_[0].Err,
                               std::regex("agent thoát ngay sau [0-9]+ms \\(chỉ [0-9]+ byte output\\): exit status 3")))
      << fails_[0].Err;
  EXPECT_NE(fails_[0].Output.find("oops: thieu cau hinh token=***REDACTED***"), std::string::npos) << fails_[0].Output;
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].ExitCode, 3);
  EXPECT_EQ(ends_[0].ExitErr, "exit status 3");
  EXPECT_TRUE(ends_[0].ChetSom);
  EXPECT_FALSE(ends_[0].ByUser);
  EXPECT_TRUE(ends_[0].BinTonTai);
  EXPECT_NE(ends_[0].Tail.find("oops"), std::string::npos);
}

TEST_F(Sessions, ProgramsThatDieAtOnceAreRefusedOnTheBackOffScheduleUntilAHealthyRun) {
  addons_->Set({{"addon-cli", "Trợ lý", ""}});
  Manager::SysTime t = Manager::SysTime{} + std::chrono::hours(500000);
  std::mutex tm;
  m_.SetClock([&] {
    std::lock_guard l(tm);
    return t;
  });
  auto advance = [&](std::chrono::seconds d) {
    std::lock_guard l(tm);
    t += d;
  };
  const std::string boom = "echo boom; exit 2";
  for (int i = 0; i < 3; ++i) RunToEnd("7", "addon-cli", boom);
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(lui_.size(), 1u);
    EXPECT_EQ(lui_[0].SoLan, 3);
    EXPECT_EQ(lui_[0].ThuLaiSauS, 15);
    EXPECT_EQ(lui_[0].LyDo, "boom");
    EXPECT_EQ(lui_[0].MaThoat, 2);
  }
  Status refused = m_.StartCmd("7", "Trợ lý", "addon-cli", Sh(boom));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "tạm nghỉ 15s trước khi thử lại (agent đã thoát sớm 3 lần: boom)");
  EXPECT_TRUE(m_.StartCmd("8", "Khác", "addon-cli", Sh("read x")).ok()) << "other conversations are not held back";
  EXPECT_TRUE(m_.StartCmd("7", "Codex", "codex", Sh("read x")).ok()) << "built-in agents get no back-off";
  ASSERT_TRUE(m_.Stop("7").ok());
  ASSERT_TRUE(WaitUntil([&] { return Closed() == 4; }));

  advance(15s);
  RunToEnd("7", "addon-cli", boom);
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(lui_.size(), 2u);
    EXPECT_EQ(lui_[1].ThuLaiSauS, 30);
    EXPECT_EQ(lui_[1].SoLan, 4);
  }

  // A run that stays up past the healthy delay clears the count.
  advance(30s);
  m_.SetKhoeSau(200ms);
  std::atomic<int> khoe{0};
  m_.SetOnKhoe([&](const std::string& k) {
    if (k == "7") ++khoe;
  });
  ASSERT_TRUE(m_.StartCmd("7", "Trợ lý", "addon-cli", Sh("read x")).ok());
  ASSERT_TRUE(WaitUntil([&] { return khoe == 1; }));
  EXPECT_FALSE(m_.LuiNhipCuaConv("7"));
  // Only that run is healthy: the deaths below count however slowly the
  // machine starts them.
  m_.SetKhoeSau(0ms);
  int before = Closed();
  ASSERT_TRUE(m_.Stop("7").ok());
  ASSERT_TRUE(WaitUntil([&] { return Closed() == before + 1; }));
  RunToEnd("7", "addon-cli", boom);
  RunToEnd("7", "addon-cli", boom);
  EXPECT_TRUE(m_.StartCmd("7", "Trợ lý", "addon-cli", Sh(boom)).ok()) << "two deaths since the healthy run";
  ASSERT_TRUE(WaitUntil([&] { return Closed() == before + 4; }));
  std::lock_guard l(mu_);
  ASSERT_EQ(lui_.size(), 3u);
  EXPECT_EQ(lui_[2].SoLan, 3);
  EXPECT_EQ(lui_[2].ThuLaiSauS, 15) << "a new episode starts at the first pause";
}

TEST_F(Sessions, KeysPastesPromptsAndQueryAnswersReachTheProgramExactly) {
  const char* script =
      "stty raw -echo; "
      "printf '\\033[6n'; r=$(dd bs=1 count=6 2>/dev/null | od -An -tx1 | tr -d ' \\n'); printf 'cpr=[%s]' \"$r\"; "
      "printf '\\033[c'; r=$(dd bs=1 count=7 2>/dev/null | od -An -tx1 | tr -d ' \\n'); printf 'da=[%s]' \"$r\"; "
      "printf '\\033[?2004hready;'; "
      "while :; do b=$(dd bs=1 count=1 2>/dev/null | od -An -tx1); printf '<%s>' $b; done";
  ASSERT_TRUE(m_.StartCmd("3", "Thử", "sh", Sh(script)).ok());
  ASSERT_TRUE(TailHas("3", "ready;")) << m_.ScreenTail("3", 2000);
  std::string out = m_.ScreenTail("3", 2000);
  EXPECT_NE(out.find("cpr=[1b5b313b3152]"), std::string::npos) << out;
  EXPECT_NE(out.find("da=[1b5b3f313b3263]"), std::string::npos) << out;

  ASSERT_TRUE(m_.SendKeyName("3", "Up").ok());
  ASSERT_TRUE(m_.SendKeyName("3", "C-c").ok());
  ASSERT_TRUE(TailHas("3", "ready;<1b><5b><41><03>"));
  ASSERT_TRUE(m_.PasteText("3", "x\r\ny\x1b[201~").ok());
  ASSERT_TRUE(TailHas("3", "<03><1b><5b><32><30><30><7e><78><0d><79><1b><5b><32><30><31><7e>"))
      << m_.ScreenTail("3", 300);
  ASSERT_TRUE(m_.SendPrompt("3", "hi").ok());
  ASSERT_TRUE(TailHas("3", "<31><7e><68><69><0d>")) << m_.ScreenTail("3", 300);
  std::this_thread::sleep_for(800ms);
  std::string end = m_.ScreenTail("3", 300);
  EXPECT_EQ(end.substr(end.size() - 16), "<7e><68><69><0d>") << "one Enter: the program took it";
}

TEST_F(Sessions, StartNeedsAnInstalledRecord) {
  Record r{"codex", "Codex", "", true};
  EXPECT_EQ(m_.Start("/tmp", "", r).error().message(), "agent chưa cài hoặc thiếu đường dẫn binary");
  r.Path = "/bin/sh";
  r.Installed = false;
  EXPECT_EQ(m_.Start("/tmp", "", r).error().message(), "agent chưa cài hoặc thiếu đường dẫn binary");
  EXPECT_TRUE(m_.RunningIDs().empty());
}

// A persona agent whose program is /bin/sh: the recipes record what the start
// prepared, hand out a per-chat folder and numbered tool keys.
class PersonaRecipes : public AgentRecipes {
 public:
  std::string PiBin() override { return "/bin/sh"; }
  Status EnsurePiModelsJSON(int port) override { return Note("models " + std::to_string(port)); }
  Result<std::string> EnsurePiModelsJSONFor(int port, const std::string& key) override {
    Log("models-chat " + std::to_string(port) + " " + key);
    return std::string("/chat/dir");
  }
  Status EnsurePiSettings() override { return Note("settings"); }
  Status EnsurePiHeaderExtension() override { return Err("đĩa đầy"); }
  Result<std::string> EnsureGitBash() override { return std::string("/bin/bash"); }
  Status EnsurePiShellPath(const std::string& bash) override { return Note("shell " + bash); }
  void ChuanBiTepPhienPi(const std::string& dir, std::vector<std::string>&, const std::vector<std::string>&) override {
    Log("files " + dir);
  }
  std::string CapKhoaToolChu(const std::string& owner, const std::string& detail) override {
    std::lock_guard l(mu_);
    std::string k = " tk-" + std::to_string(++keys_) + " ";  // trimmed by the session code
    calls_.push_back("key " + owner + " " + detail);
    return k;
  }
  void ThuKhoaTool(const std::string& key) override { Log("back " + key); }

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  Status Note(const std::string& what) {
    std::lock_guard l(mu_);
    calls_.push_back(what);
    return Status::Ok();
  }
  void Log(const std::string& what) { Note(what).ok(); }
  std::mutex mu_;
  std::vector<std::string> calls_;
  int keys_ = 0;
};

TEST_F(Sessions, APersonaStartPreparesItsFilesAndAnEarlyExitRunsOnceMoreInSafeMode) {
  auto persona = std::make_shared<PersonaRecipes>();
  m_.SetRecipes(persona);
  m_.SetHostURL("http://127.0.0.1:43210");
  // The per-chat run dies at once; the safe-mode run (no per-chat folder) stays.
  ASSERT_TRUE(m_.StartCmd("77", "Keppo ơi", "keppo-medium",
                          Sh("echo \"dir=$PI_CODING_AGENT_DIR tool=$JUV_TOOL_KEY;\"; "
                             "[ -n \"$PI_CODING_AGENT_DIR\" ] && exit 1; read x"))
                  .ok());
  ASSERT_TRUE(TailHas("77", "CHẾ ĐỘ AN TOÀN"));
  ASSERT_TRUE(TailHas("77", "dir= tool=tk-2;")) << "the second run has the shared models and a new key";
  {
    std::lock_guard l(mu_);
    ASSERT_EQ(fails_.size(), 1u);
    EXPECT_NE(fails_[0].Output.find("dir=/chat/dir tool=tk-1;"), std::string::npos) << fails_[0].Output;
    ASSERT_EQ(ends_.size(), 1u);
    EXPECT_FALSE(ends_[0].LuiAnToan);
  }
  ASSERT_TRUE(m_.Stop("77").ok());
  ASSERT_TRUE(WaitUntil([&] { return persona->Calls().size() == 11; })) << persona->Calls().size();
  EXPECT_EQ(persona->Calls(), (std::vector<std::string>{"settings", "shell /bin/bash", "models-chat 43210 77",
                                                        "files /tmp", "key keppo-mini-pi 77", "back tk-1",
                                                        // the safe-mode run
                                                        "models 43210", "settings", "shell /bin/bash",
                                                        "key keppo-mini-pi 77", "back tk-2"}))
      << "files prepared in order, each key given back";
}

}  // namespace
}  // namespace juv::agentspawn
