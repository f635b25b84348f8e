#include "internal/rodivaz/rodivaz.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/xv/script.h"

namespace juv::rodivaz {
namespace {

TEST(Rodivaz, WheelEventBytes) {
  EXPECT_EQ(ChuoiBanhXe(true, 41, 13, true), "\x1b[<64;41;13M");
  EXPECT_EQ(ChuoiBanhXe(false, 0, -4, true), "\x1b[<65;1;1M");
  EXPECT_EQ(ChuoiBanhXe(true, 300, 2, false), std::string("\x1b[M") + char(96) + char(255) + char(34));
}

TEST(Rodivaz, PromptMarksCountOnceEach) {
  std::vector<std::string> lines = {
      "x [PromptID #a1] first", "nothing here",          "[PromptID #b2] and [PromptID #c3]",
      "[PromptID #a1] again",   "[PromptID #] empty id", "[PromptID #c3]",
  };
  EXPECT_EQ(mocPrompt(lines), (std::vector<int>{0, 2, 5}));
}

TEST(Rodivaz, WithoutATerminalEverythingNeedsXv) {
  Session s(nullptr, nullptr);
  EXPECT_TRUE(s.Failed());
  EXPECT_EQ(s.Chuot().error().msg, ErrCanXV);
  EXPECT_EQ(s.ChupDai(0, -1).error().msg, ErrCanXV);
  EXPECT_EQ(s.VanBanXV().error().msg, ErrCanXV);
  EXPECT_EQ(s.BanhXe(true, 3, 1, 1, nullptr).error().msg, ErrCanXV);
}

class RodivazLive : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/rodivaz_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    xv::DatThuMucGoc([this] { return Result<std::string>(dir_ + "/xv"); });
    auto m = xv::Mo([] { return Result<std::string>(std::string(JUV_NODE)); });
    ASSERT_TRUE(m) << m.loi.msg;
    vt_ = m.bo->NewVT(80, 24);
    scr_ = gotmux::Screen::NewScreenVT(vt_, 80, 24);
  }
  void TearDown() override {
    xv::DongHet();
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Wheel(bool up, int n, int x, int y) {
    std::vector<std::string> sent;
    Session s(scr_, vt_);
    auto st = s.BanhXe(up, n, x, y, [&](std::string_view b) {
      sent.emplace_back(b);
      return Status::Ok();
    });
    EXPECT_TRUE(st) << st.error().msg;
    return sent;
  }
  std::string dir_;
  std::shared_ptr<xv::VT> vt_;
  std::shared_ptr<gotmux::Screen> scr_;
};

TEST_F(RodivazLive, WheelFollowsTheProgramsMouseMode) {
  Session s(scr_, vt_);
  EXPECT_FALSE(s.Failed());
  EXPECT_TRUE(Wheel(true, 3, -1, -1).empty());  // no mouse tracking: nothing sent
  scr_->Feed("\x1b[?1000h\x1b[?1006h");
  auto m = s.Chuot();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->on);
  EXPECT_TRUE(m->sgr);
  EXPECT_EQ(Wheel(true, 0, -1, -1), (std::vector<std::string>{"\x1b[<64;41;13M"}));
  EXPECT_EQ(Wheel(false, 7, 0, 0).size(), 2u);
  EXPECT_EQ(Wheel(false, 1000, 0, 0).size(), 33u);
  EXPECT_EQ(Wheel(false, 3, 500, 500), (std::vector<std::string>{"\x1b[<65;80;24M"}));
  EXPECT_EQ(s.BanhXe(true, 3, 0, 0, nullptr).error().msg, "rodivaz: không có đường ghi PTY");
  int calls = 0;
  auto st = s.BanhXe(true, 30, 0, 0, [&](std::string_view) {
    ++calls;
    return Status(Err("pty closed"));
  });
  EXPECT_EQ(st.error().msg, "pty closed");
  EXPECT_EQ(calls, 1);
}

TEST_F(RodivazLive, FramesTextAndChangeNotices) {
  Session s(scr_, vt_);
  auto sub = s.DoiMan();
  scr_->Feed("hello\r\n[PromptID #7f] do it");
  EXPECT_TRUE(sub.changes->TakeFor(std::chrono::seconds(1)).has_value());
  auto t = s.VanBanXV();
  ASSERT_TRUE(t);
  EXPECT_EQ(mocPrompt(t->Lines), (std::vector<int>{1}));
  auto k = s.ChupDai(0, -1);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Lines.size(), 24u);
  sub.cancel();
  scr_->Finish();
  EXPECT_TRUE(sub.done->Fired());
}

}  // namespace
}  // namespace juv::rodivaz
