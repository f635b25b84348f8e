// Real programs in a pseudo terminal, their output fed to both screen flows
// the way a session feeds them: the in-process emulator ("term") and a cell
// screen over the Node emulator ("gom") must show the same screen.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/gotmux/screen.h"
#include "internal/manhinh/man_hinh_ao.h"
#include "internal/xv/script.h"
#include "internal/xv/xv.h"
#include "platform/pty.h"

namespace juv::manhinh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/render_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    xv::DatThuMucGoc([this] { return Result<std::string>(dir_ + "/xv"); });
    auto m = xv::Mo([] { return Result<std::string>(std::string(JUV_NODE)); });
    ASSERT_TRUE(m) << m.loi.msg;
    vt_ = m.bo->NewVT(kCols, kRows);
    gom_ = gotmux::Screen::NewScreenVT(vt_, kCols, kRows);
    term_ = ManHinhAo::Moi(kCols, kRows);
  }
  void TearDown() override {
    if (pty_) {
      (void)pty_->Kill();
      (void)pty_->Close();
    }
    if (reader_.joinable()) reader_.join();
    xv::DongHet();
    fs::remove_all(dir_);
  }

  void Start(std::vector<std::string> argv) {
    platform::PtyCommand cmd;
    cmd.path = argv[0];
    cmd.argv = argv;
    cmd.dir = dir_;
    cmd.env = std::vector<std::string>{"TERM=xterm-256color", "HOME=" + dir_, "LANG=C.UTF-8",
                                       "PATH=/usr/local/bin:/usr/bin:/bin"};
    auto p = platform::Pty::Start(cmd, kRows, kCols);
    ASSERT_TRUE(p) << p.error().msg;
    pty_ = std::move(*p);
    // The emulator's answers to the program's queries go back to it, as a session does.
    vt_->DatTraLoi([this](std::string b) { (void)pty_->Write(b); });
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        auto n = pty_->Read(buf, sizeof buf);
        if (!n || *n == 0) return;
        std::string_view b(buf, *n);
        term_->Write(b);
        std::string reply = gom_->Feed(b);
        if (!reply.empty()) (void)pty_->Write(reply);
      }
    });
  }
  void Type(std::string_view keys) { ASSERT_TRUE(pty_->Write(keys)); }

  // Both flows show the text (and agree on their screens).
  bool BothShow(const std::string& text, std::chrono::milliseconds limit = 8s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (term_->VanBan().find(text) != std::string::npos && gom_->VanBan().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::vector<std::string> TermRows() {
    std::vector<std::string> rows = term_->DongViewport();
    return rows;
  }
  std::vector<std::string> GomRows() {
    std::vector<std::string> rows;
    for (const auto& r : gom_->Snapshot().Cells) rows.push_back(gotmux::RowText(r));
    return rows;
  }
  // The screens settle: the same rows in both flows.
  void ExpectSameRows() {
    bool same = false;
    for (int i = 0; i < 40 && !same; ++i) {
      same = TermRows() == GomRows();
      if (!same) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(TermRows(), GomRows());
  }

  static constexpr int kCols = 80, kRows = 24;
  std::string dir_;
  std::shared_ptr<xv::VT> vt_;
  std::shared_ptr<gotmux::Screen> gom_;
  std::shared_ptr<ManHinhAo> term_;
  std::unique_ptr<platform::Pty> pty_;
  std::thread reader_;
};

TEST_F(Render, ColourScript) {
  Start({"/bin/sh", "-c",
         "printf '\\033[31mRED\\033[0m \\033[1;32mGREEN\\033[0m \\033[38;2;10;20;30mTRUE\\033[0m "
         "\\033[48;5;200mBG\\033[0m \\033[7mREV\\033[0m \\345\\256\\275 done\\n'; sleep 5"});
  ASSERT_TRUE(BothShow("done"));
  ExpectSameRows();
  auto row = gom_->Snapshot().Cells[0];
  ASSERT_GE(row.size(), 24u);
  EXPECT_EQ(row[0].T, "R");
  EXPECT_EQ(row[0].Fg, "i1");
  EXPECT_EQ(row[4].Fg, "i2");
  EXPECT_EQ(row[4].A, gotmux::AttrBold);
  EXPECT_EQ(row[10].Fg, "0a141e");
  EXPECT_EQ(row[15].Bg, "i200");
  EXPECT_EQ(row[18].A, gotmux::AttrReverse);
  EXPECT_EQ(row[22], (gotmux::Cell{"\xe5\xae\xbd", 2}));
  std::string ser = term_->Serialize();
  EXPECT_NE(ser.find("\x1b[0;31mRED"), std::string::npos);
  EXPECT_NE(ser.find("\x1b[0;1;32mGREEN"), std::string::npos);
  EXPECT_NE(ser.find("38;2;10;20;30mTRUE"), std::string::npos);
  EXPECT_NE(ser.find("48;5;200mBG"), std::string::npos);
}

TEST_F(Render, VimShowsItsFileOnTheAlternateScreenAndLeavesIt) {
  std::ofstream(dir_ + "/notes.txt") << "first line of the file\nsecond line\n";
  Start({"vim", "-u", "NONE", "-N", "-i", "NONE", "-n", "notes.txt"});
  ASSERT_TRUE(BothShow("second line"));
  ASSERT_TRUE(BothShow("~"));
  EXPECT_TRUE(term_->IsAlt());
  EXPECT_TRUE(gom_->Alt());
  ExpectSameRows();
  Type("Goadded by test\x1b");
  ASSERT_TRUE(BothShow("added by test"));
  ExpectSameRows();
  Type(":q!\r");
  for (int i = 0; i < 100 && (term_->IsAlt() || gom_->Alt()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(term_->IsAlt());
  EXPECT_FALSE(gom_->Alt());
}

TEST_F(Render, TopDrawsItsTableInBothFlows) {
  Start({"top", "-d", "1"});
  ASSERT_TRUE(BothShow("PID"));
  ASSERT_TRUE(BothShow("load average"));
  EXPECT_EQ(term_->IsAlt(), gom_->Alt());
  // top redraws every second; compare the lines that stay put.
  auto same = [&] {
    auto t = TermRows(), g = GomRows();
    for (size_t i = 0; i < t.size() && i < g.size(); ++i) {
      if (t[i].find("PID") != std::string::npos && t[i] != g[i]) return false;
    }
    return t.size() == g.size();
  };
  bool ok = false;
  for (int i = 0; i < 40 && !ok; ++i) {
    ok = same();
    if (!ok) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ok);
  Type("q");
}

}  // namespace
}  // namespace juv::manhinh
