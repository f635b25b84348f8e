#include "internal/manhinh/phien.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/gomlog/gomlog.h"
#include "internal/xv/script.h"

namespace juv::manhinh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return p();
}

class PhienTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/phien_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    xv::DatThuMucGoc([this] { return Result<std::string>(dir_ + "/xv"); });
    gomlog::DatDuong(dir_ + "/rodivaz-co.log");
    gomlog::DatBat([] { return true; });
    DatBaoRoiTerm([this](const std::string& r) {
      std::lock_guard lk(mu_);
      reported_.push_back(r);
    });
  }
  void TearDown() override {
    xv::DongHet();
    for (auto f : {&DatCoRodivaz, &DatCoNodeXV}) f(nullptr);
    DatBaoRoiTerm(nullptr);
    DatMoXV(nullptr);
    DatTaiNodeThat(nullptr);
    DatTimNode(nullptr);
    DatNodeVerCua(nullptr);
    DatDongHoTai(nullptr);
    gomlog::DatBat(nullptr);
    gomlog::DatDuong("");
    fs::remove_all(dir_);
  }
  std::vector<std::string> Reported() {
    std::lock_guard lk(mu_);
    return reported_;
  }

  std::string dir_;
  std::mutex mu_;
  std::vector<std::string> reported_;
};

xv::MoKQ NoNode() { return {nullptr, Err("xv: chưa có Node"), true}; }

TEST_F(PhienTest, TermFlowGetsTheInProcessEmulator) {
  auto p = DungMan("7", "term", 120, 40, {});
  EXPECT_EQ(p.manHinh, "term");
  EXPECT_EQ(p.lyDoTerm, "");
  ASSERT_TRUE(p.emu);
  EXPECT_EQ(p.emu->Size(), std::make_pair(120, 40));
  EXPECT_FALSE(p.gscr);
  EXPECT_FALSE(p.doiMan);
  EXPECT_TRUE(Reported().empty());
  EXPECT_EQ(DungMan("7", "anything", 120, 40, {}).manHinh, "term");
}

TEST_F(PhienTest, GomWithoutTheAddOnFallsBackWithoutStartingNode) {
  std::atomic<int> opened{0};
  DatCoRodivaz([] { return false; });
  DatMoXV([&] {
    ++opened;
    return NoNode();
  });
  auto p = DungMan("7", "gom", 120, 40, {});
  EXPECT_EQ(p.manHinh, "term");
  EXPECT_EQ(p.lyDoTerm, "thieu-rodivaz");
  EXPECT_TRUE(p.emu);
  EXPECT_FALSE(p.xvVT);
  EXPECT_EQ(opened.load(), 0);
  EXPECT_EQ(Reported(), std::vector<std::string>{"thieu-rodivaz"});
}

TEST_F(PhienTest, MissingNodeStartsOneDownloadAndReportsItsOutcome) {
  DatMoXV(NoNode);
  DatCoNodeXV([] { return false; });
  auto now = std::make_shared<std::atomic<int64_t>>(0);
  auto t0 = std::chrono::steady_clock::now();
  DatDongHoTai([now, t0] { return t0 + std::chrono::minutes(now->load()); });
  gotmux::Signal release;
  std::atomic<int> downloads{0};
  DatTaiNodeThat([&] {
    ++downloads;
    release.Wait();
    return Status(Err("registry: HTTP 503"));
  });
  auto first = DungMan("1", "gom", 120, 40, {});
  EXPECT_EQ(first.lyDoTerm, "khong-node");
  EXPECT_EQ(DungMan("2", "gom", 120, 40, {}).lyDoTerm, "khong-node");  // one download at a time
  release.Fire();
  ASSERT_TRUE(Eventually([] { return taiNodeHong(); }));
  EXPECT_EQ(DungMan("3", "gom", 120, 40, {}).lyDoTerm, "tai-hong");
  EXPECT_EQ(downloads.load(), 1);  // not again within the hour
  now->store(61);
  EXPECT_EQ(DungMan("4", "gom", 120, 40, {}).lyDoTerm, "tai-hong");
  EXPECT_TRUE(Eventually([&] { return downloads.load() == 2; }));

  // A success clears the failure; a download refused for lack of login
  // leaves no failure behind, so the next call tries again at once.
  ASSERT_TRUE(Eventually([] { return !taiNodeDang() && taiNodeHong(); }));
  now->store(200);
  DatTaiNodeThat([&] {
    ++downloads;
    return Status::Ok();
  });
  TaiNodeNeuThieu();
  ASSERT_TRUE(Eventually([&] { return downloads.load() == 3 && !taiNodeDang() && !taiNodeHong(); }));
  DatTaiNodeThat([&] {
    ++downloads;
    return Status(Err(KindChuaDangNhap, "cần đăng nhập: chưa đăng nhập"));
  });
  TaiNodeNeuThieu();
  ASSERT_TRUE(Eventually([&] { return downloads.load() == 4 && !taiNodeDang(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(taiNodeHong());
  TaiNodeNeuThieu();
  EXPECT_TRUE(Eventually([&] { return downloads.load() == 5; }));
}

TEST_F(PhienTest, OtherEmulatorFailuresAreXvHong) {
  DatMoXV([] { return xv::MoKQ{nullptr, Err("xv: khởi node: quá hạn chờ HELLO"), false}; });
  auto p = DungMan("9", "gom", 120, 40, {});
  EXPECT_EQ(p.lyDoTerm, "xv-hong");
  EXPECT_EQ(p.manHinh, "term");
  EXPECT_EQ(Reported(), std::vector<std::string>{"xv-hong"});
}

TEST_F(PhienTest, GomSessionGetsACellScreenWiredToItsTerminal) {
  gotmux::Chan<std::string> answers(4);
  std::atomic<int> broken{0};
  GomHooks hooks;
  hooks.traLoi = [&](std::string b) { answers.TryPut(std::move(b)); };
  hooks.hong = [&] { ++broken; };
  auto p = DungMan("5", "gom", 100, 30, hooks);
  ASSERT_EQ(p.manHinh, "gom") << p.lyDoTerm;
  EXPECT_FALSE(p.emu);
  ASSERT_TRUE(p.gscr);
  ASSERT_TRUE(p.xvVT);
  ASSERT_TRUE(p.doiMan);
  EXPECT_FALSE(p.doiMan->Fired());
  EXPECT_EQ(p.gscr->Size(), std::make_pair(100, 30));
  p.gscr->Feed("hi\x1b[6n");
  EXPECT_NE(p.gscr->VanBan().find("hi"), std::string::npos);
  EXPECT_EQ(answers.TakeFor(2s), std::optional<std::string>("\x1b[1;3R"));

  std::string ring(100 * 1024, 'x');
  EXPECT_FALSE(XvPhatLai(*p.xvVT, "5", ring, static_cast<int64_t>(ring.size()), false, false));
  EXPECT_TRUE(XvPhatLai(*p.xvVT, "5", ring, 600 * 1024, false, false));  // older output is missing
  EXPECT_TRUE(XvPhatLai(*p.xvVT, "5", ring, static_cast<int64_t>(ring.size()), true, false));  // resized
  EXPECT_FALSE(XvPhatLai(*p.xvVT, "5", ring, 600 * 1024, true, true));                         // closed: no redraw
  std::ifstream in(dir_ + "/rodivaz-co.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("conv=5 nguon=xv-phat-lai raw=102400 rawN=102400 ring_du=true doi_co=false"), std::string::npos);
  EXPECT_NE(log.find("raw=102400 rawN=614400 ring_du=false doi_co=true"), std::string::npos);
  p.xvVT->Close();
}

TEST_F(PhienTest, TheSixthDeathDropsEachGomSessionOnce) {
  xv::DatNhipDung({10ms});
  std::atomic<int> fallBacks{0};
  std::vector<ManHinhPhien> sessions;
  std::vector<std::string> raws(2, "shown before");
  for (int i = 0; i < 2; ++i) {
    GomHooks hooks;
    hooks.hong = [&fallBacks] {
      ++fallBacks;
      BaoRoiTerm("xv-hong");
    };
    sessions.push_back(DungMan(std::to_string(i), "gom", 40, 5, hooks));
    ASSERT_EQ(sessions.back().manHinh, "gom");
  }
  for (int i = 0; i < 2; ++i) {
    auto vt = sessions[i].xvVT;
    vt->DatPhatLai([vt, raw = raws[i], i] {
      XvPhatLai(*vt, std::to_string(i), raw, static_cast<int64_t>(raw.size()), false, false);
    });
    sessions[i].gscr->Feed(raws[i]);
  }
  auto bo = xv::Mo([] { return timNodeXV(); }).bo;
  ASSERT_TRUE(bo);
  for (int death = 1; death <= 6; ++death) {
    int pid = bo->Pid();
    ASSERT_GT(pid, 0) << death;
    kill(pid, SIGKILL);
    if (death < 6) {
      ASSERT_TRUE(Eventually([&] { return bo->Pid() > 0 && bo->Pid() != pid; })) << death;
      // Each restart replays the sessions: their screens come back.
      ASSERT_TRUE(Eventually([&] { return sessions[0].gscr->VanBan().find("shown before") != std::string::npos; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return fallBacks.load() == 2; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fallBacks.load(), 2);
  EXPECT_EQ(Reported(), (std::vector<std::string>{"xv-hong", "xv-hong"}));
  EXPECT_FALSE(xv::Mo([] { return timNodeXV(); }));
  xv::DatNhipDung({200ms, 1s, 5s});
}

TEST_F(PhienTest, NodeFinderPrefersAPrivateNodeOnlyWhenRecentEnough) {
  DatTimNode([] { return std::optional<std::string>("/opt/private/node"); });
  DatNodeVerCua([](const std::string& p) { return p == "/opt/private/node" ? "v18.20.1" : "v22.0.0"; });
  auto p = timNodeXV();
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_NE(*p, "/opt/private/node");
  EXPECT_EQ(fs::path(*p).filename(), "node");
  DatNodeVerCua([](const std::string&) { return "v22.3.0"; });
  EXPECT_EQ(*timNodeXV(), "/opt/private/node");
}

TEST_F(PhienTest, RingReplayShowsWhatViewersSaw) {
  auto emu = MoiTuRing(20, 3, "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(emu->Chu(5).Lines, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace juv::manhinh
