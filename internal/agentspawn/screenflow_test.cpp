// Sessions in a real terminal with each screen flow: what the program prints
// reaches the session's screen engine, and a "gom" session whose Node
// emulator keeps dying falls back to "term" with its screen intact.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "internal/agentspawn/manager.h"
#include "internal/agentspawn/testpty_test.h"
#include "internal/execx/execx.h"
#include "internal/fsx/fsx.h"
#include "internal/gomlog/gomlog.h"
#include "internal/manhinh/phien.h"
#include "internal/manhinh/resolver.h"
#include "internal/xv/script.h"
#include "internal/xv/xv.h"

namespace juv::agentspawn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WaitUntil;

// Prints a plain line and a red word, then stays alive.
const Cmd kChuongTrinh{
    "/bin/sh", {"/bin/sh", "-c", "printf 'xin chao\\n\\033[31mdo\\033[0m ok\\n'; exec sleep 30"}, "/", std::nullopt};

class ScreenFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/screenflow_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    xv::DatThuMucGoc([this] { return Result<std::string>(dir_ + "/xv"); });
    gomlog::DatDuong(dir_ + "/gom.log");
    manhinh::DatBaoRoiTerm([this](const std::string& r) {
      std::lock_guard l(mu_);
      reported_.push_back(r);
    });
    resolver_ = manhinh::NewHost({[] { return std::optional<manhinh::Login>(); }, nullptr});
    resolver_->Getenv = [this](const std::string& name) { return name == "JUV_SCREENFLOW" ? flow_ : ""; };
    m_ = std::make_unique<Manager>();
    m_->SetManHinhResolver([r = resolver_] { return r->Resolve(); });
  }
  void TearDown() override {
    m_->StopAll();
    m_.reset();
    xv::DongHet();
    xv::DatNhipDung({200ms, 1s, 5s});
    manhinh::DatBaoRoiTerm(nullptr);
    gomlog::DatDuong("");
    fs::remove_all(dir_);
  }
  bool CoNode() { return execx::TimLenh("node").ok(); }
  // The session's text view once it shows needle.
  manhinh::ScreenText ChoChu(const std::string& needle) {
    manhinh::ScreenText t;
    WaitUntil([&] {
      auto [chu, st] = m_->ManHinhChu("1", 0);
      t = chu;
      if (!st.ok()) return false;
      for (const auto& l : chu.Lines)
        if (l.find(needle) != std::string::npos) return true;
      return false;
    });
    return t;
  }
  std::vector<std::string> Reported() {
    std::lock_guard l(mu_);
    return reported_;
  }

  std::string dir_;
  std::string flow_;
  std::shared_ptr<manhinh::Resolver> resolver_;
  std::unique_ptr<Manager> m_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

bool CoDong(const manhinh::ScreenText& t, const std::string& line) {
  for (const auto& l : t.Lines)
    if (l == line) return true;
  return false;
}

TEST_F(ScreenFlow, TermSessionShowsTheProgramsTextAndColours) {
  flow_ = "term";
  ASSERT_TRUE(m_->StartCmd("1", "Thử", "sh", kChuongTrinh).ok());
  EXPECT_EQ(m_->ManHinh("1"), "term");
  EXPECT_TRUE(m_->EmuBat("1"));
  auto t = ChoChu("do ok");
  EXPECT_EQ(t.Mode, "term");
  EXPECT_EQ(t.Cols, 120);
  EXPECT_EQ(t.Rows, 40);
  EXPECT_TRUE(CoDong(t, "xin chao"));
  EXPECT_TRUE(CoDong(t, "do ok"));
  // The serialised image keeps the colour around the word and not after it.
  std::string ser = m_->SnapshotSerialize("1");
  auto red = ser.find("\x1b[31m");
  if (red == std::string::npos) red = ser.find("31m");
  ASSERT_NE(red, std::string::npos) << ser;
  EXPECT_LT(red, ser.find("do"));
  EXPECT_FALSE(m_->ChuMan("1")) << "no cell screen in the term flow";
}

TEST_F(ScreenFlow, GomSessionShowsTheProgramsTextAndColoursInItsCells) {
  if (!CoNode()) GTEST_SKIP() << "no node";
  flow_ = "gom";
  ASSERT_TRUE(m_->StartCmd("1", "Thử", "sh", kChuongTrinh).ok());
  ASSERT_EQ(m_->ManHinh("1"), "gom") << m_->LyDoTerm("1");
  EXPECT_FALSE(m_->EmuBat("1"));
  auto t = ChoChu("do ok");
  EXPECT_EQ(t.Mode, "gom");
  EXPECT_TRUE(CoDong(t, "xin chao"));
  EXPECT_TRUE(CoDong(t, "do ok"));
  auto gscr = m_->GotmuxScreen("1");
  ASSERT_TRUE(gscr);
  auto snap = gscr->Snapshot();
  std::string fgDo, fgOk;
  for (const auto& row : snap.Cells) {
    std::string text;
    for (const auto& c : row) text += c.T.empty() ? " " : c.T;
    if (text.rfind("do ok", 0) != 0) continue;
    fgDo = row[0].Fg;
    fgOk = row[3].Fg;
  }
  EXPECT_FALSE(fgDo.empty()) << "the red word has a colour";
  EXPECT_TRUE(fgOk.empty()) << "the reset ends it";
  auto chu = m_->ChuMan("1");
  ASSERT_TRUE(chu);
  EXPECT_NE(chu->text.find("xin chao"), std::string::npos);
  EXPECT_EQ(std::make_pair(chu->cols, chu->rows), std::make_pair(120, 40));
  EXPECT_GT(m_->DoiSeq("1"), 0u);
}

TEST_F(ScreenFlow, AGomSessionWhoseEmulatorKeepsDyingFallsBackToTerm) {
  if (!CoNode()) GTEST_SKIP() << "no node";
  xv::DatNhipDung({10ms});
  flow_ = "gom";
  ASSERT_TRUE(m_->StartCmd("1", "Thử", "sh", kChuongTrinh).ok());
  ASSERT_EQ(m_->ManHinh("1"), "gom") << m_->LyDoTerm("1");
  ChoChu("do ok");
  auto bo = xv::Mo([] { return manhinh::timNodeXV(); }).bo;
  ASSERT_TRUE(bo);
  for (int death = 1; death <= 6; ++death) {
    int pid = bo->Pid();
    ASSERT_GT(pid, 0) << death;
    kill(pid, SIGKILL);
    if (death < 6) {
      ASSERT_TRUE(WaitUntil([&] { return bo->Pid() > 0 && bo->Pid() != pid; })) << death;
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return m_->ManHinh("1") == "term"; }));
  EXPECT_EQ(m_->LyDoTerm("1"), "xv-hong");
  EXPECT_FALSE(m_->GotmuxScreen("1"));
  EXPECT_TRUE(m_->EmuBat("1"));
  // The new emulator was rebuilt from what viewers had seen.
  auto t = ChoChu("do ok");
  EXPECT_EQ(t.Mode, "term");
  EXPECT_TRUE(CoDong(t, "xin chao"));
  // The report is sent after the switch, outside the session lock.
  ASSERT_TRUE(WaitUntil([&] { return !Reported().empty(); }));
  EXPECT_EQ(Reported(), std::vector<std::string>{"xv-hong"});
}

// Whichever engine the session has, a cursor position request gets exactly
// one answer, with the real position.
TEST_F(ScreenFlow, ACursorQueryIsAnsweredOnce) {
  const Cmd hoi{"/bin/sh",
                {"/bin/sh", "-c",
                 "stty raw -echo; printf 'abc\033[6n'; a=$(dd bs=1 count=6 2>/dev/null | tr -d '\033');"
                 " b=$(timeout 1 dd bs=1 count=1 2>/dev/null | tr -d '\033');"
                 " printf '\r\nans=%s extra=%s.\r\n' \"$a\" \"$b\"; exec sleep 30"},
                "/",
                std::nullopt};
  for (std::string flow : {"term", "gom"}) {
    SCOPED_TRACE(flow);
    if (flow == "gom" && !CoNode()) continue;
    flow_ = flow;
    ASSERT_TRUE(m_->StartCmd("1", "Thử", "sh", hoi).ok());
    ASSERT_EQ(m_->ManHinh("1"), flow) << m_->LyDoTerm("1");
    auto t = ChoChu("ans=");
    EXPECT_TRUE(CoDong(t, "ans=[1;4R extra=.")) << ::testing::PrintToString(t.Lines);
    ASSERT_TRUE(m_->Stop("1").ok());
  }
}

// A prompt typed into a "claude" program of a "gom" session: a program that
// reads plain lines or raw keys gets the text as typed with its Enter as soon
// as it waits for input; one that asked for bracketed paste gets a paste and
// its Enter. Each is typed well before the 30 s readiness limit runs out.
TEST_F(ScreenFlow, APromptReachesAGomClaudeAsItsInputModeAsks) {
  if (!CoNode()) GTEST_SKIP() << "no node";
  const std::string in = dir_ + "/in";
  struct Case {
    const char* name;
    std::string script;
    std::string want;  // what the program read first
  } cases[] = {
      {"line reader", "echo san sang; while IFS= read -r l; do printf '%s\\n' \"$l\" >> " + in + "; done",
       "xin chào\n"},
      {"raw keys", "stty raw -echo; printf 'san sang'; exec cat > " + in, "xin chào\r"},
      {"bracketed paste", "stty raw -echo; printf '\\033[?2004hsan sang'; exec cat > " + in,
       "\x1b[200~xin chào\x1b[201~\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(in);
    flow_ = "gom";
    ASSERT_TRUE(
        m_->StartCmd("1", "Thử", "claude", Cmd{"/bin/sh", {"/bin/sh", "-c", c.script}, "/", std::nullopt}).ok());
    ASSERT_EQ(m_->ManHinh("1"), "gom") << m_->LyDoTerm("1");
    ChoChu("san sang");
    std::atomic<bool> sent{false};
    std::thread t([&] {
      EXPECT_TRUE(m_->SendPrompt("1", "xin chào").ok());
      sent = true;
    });
    auto read = [&] {
      auto got = fsx::DocFile(in);
      return got.ok() ? *got : std::string();
    };
    // Half the readiness limit: a prompt held until the limit fails here.
    EXPECT_TRUE(WaitUntil([&] { return sent && read().rfind(c.want, 0) == 0; }, 15s)) << read();
    t.join();
    ASSERT_TRUE(m_->Stop("1").ok());
  }
}

}  // namespace
}  // namespace juv::agentspawn
