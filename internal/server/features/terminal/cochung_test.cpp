// The shared-size arbiter driven directly, with viewer numbers and explicit
// times; the pinned-machine record against scripted cloud reads and writes.
#include "internal/server/features/terminal/cochung.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace juv::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string K = "7";

class CoChungTest : public ::testing::Test {
 protected:
  void SetUp() override { a.XoaHetChoTest(); }
  doCoChung a;
  CoTime t0 = CoClock::now();
  CoKichThuoc co(uint16_t c, uint16_t r) { return {c, r}; }
};

TEST_F(CoChungTest, MinimumOverViewersAndDepartedViewers) {
  auto v1 = a.Join(K), v2 = a.Join(K);
  EXPECT_NE(v1, v2);
  EXPECT_EQ(a.EffNow(K, t0), co(0, 0)) << "nothing reported yet";
  a.ReportMay(K, v1, "w:a", 120, 40, t0);
  EXPECT_EQ(a.ReportMay(K, v2, "w:b", 100, 50, t0), co(100, 40));
  EXPECT_EQ(a.Luat(K, t0), "min");

  auto roi = a.LeaveMay(K, v2, t0 + seconds(1));
  EXPECT_FALSE(roi.laGhim);
  EXPECT_FALSE(roi.laMay);
  EXPECT_EQ(a.EffNow(K, t0 + seconds(60)), co(100, 40)) << "a departed viewer counts 90 s";
  EXPECT_EQ(a.EffNow(K, t0 + seconds(92)), co(120, 40));
  // Sizes of other sessions never mix in.
  EXPECT_EQ(a.EffNow("8", t0), co(0, 0));
  // Leaving twice or leaving an unknown viewer is harmless.
  roi = a.LeaveMay(K, v2, t0 + seconds(93));
  EXPECT_FALSE(roi.laGhim || roi.laMay);
}

// The socket re-applies the size when a departed size stops counting, so
// it must learn when that is, for each departure and for the next one.
TEST_F(CoChungTest, DepartedSizesTellWhenTheyStopCounting) {
  auto v1 = a.Join(K), v2 = a.Join(K), v3 = a.Join(K), silent = a.Join(K);
  a.ReportMay(K, v1, "w:a", 120, 40, t0);
  a.ReportMay(K, v2, "w:b", 43, 30, t0);
  a.ReportMay(K, v3, "w:c", 80, 35, t0);
  EXPECT_EQ(a.LeaveMay(K, v2, t0).maDen, t0 + seconds(90));
  EXPECT_EQ(a.LeaveMay(K, silent, t0).maDen, CoTime{}) << "a viewer that never reported leaves no size";

  a.SetMaCon(milliseconds(3000));
  EXPECT_EQ(a.LeaveMay(K, v3, t0 + seconds(1)).maDen, t0 + seconds(4)) << "the hold can be shortened";
  EXPECT_EQ(a.MaDenSom(K, t0 + seconds(1)), t0 + seconds(4)) << "the soonest end";
  EXPECT_EQ(a.EffNow(K, t0 + seconds(5)), co(43, 30)) << "the 90 s size still counts";
  EXPECT_EQ(a.MaDenSom(K, t0 + seconds(5)), t0 + seconds(90)) << "then the next one";
  EXPECT_EQ(a.EffNow(K, t0 + seconds(90)), co(120, 40));
  EXPECT_EQ(a.MaDenSom(K, t0 + seconds(90)), std::nullopt);
  EXPECT_EQ(a.MaDenSom("8", t0), std::nullopt);
}

TEST_F(CoChungTest, SizesStopAtTheHostsLimit) {
  // Every way a size enters the arbiter: a report, a pin, a resumed pin.
  auto v1 = a.Join(K), v2 = a.Join(K);
  EXPECT_EQ(a.ReportMay(K, v1, "w:a", 65535, 65535, t0), co(1000, 500));
  EXPECT_EQ(a.ReportMay(K, v2, "w:b", 5000, 30, t0), co(1000, 30));
  auto g = a.Ghim(K, v1, "tab", 65535, 9000, t0);
  EXPECT_EQ(g.co, co(1000, 500));
  a.LeaveMay(K, v1, t0);
  auto v3 = a.Join(K);
  auto r = a.Resume(K, v3, "tab", 2000, 40, t0 + seconds(1));
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.co, co(1000, 40));
}

TEST_F(CoChungTest, ViewerNumbersAreNeverReused) {
  auto v1 = a.Join(K);
  a.LeaveMay(K, v1, t0);
  auto v2 = a.Join(K);
  auto v3 = a.Join("9");
  EXPECT_GT(v2, v1);
  EXPECT_GT(v3, v2);
  EXPECT_EQ(a.SoXem(K), 1);
}

TEST_F(CoChungTest, ViewersThatLeftDoNotComeBack) {
  auto v1 = a.Join(K), v2 = a.Join(K);
  a.ReportMay(K, v1, "w:a", 120, 40, t0);
  a.ReportMay(K, v2, "w:b", 100, 30, t0);
  a.LeaveMay(K, v2, t0);
  // The leaving socket's reader still had a resize and a claim in hand.
  EXPECT_EQ(a.ReportMay(K, v2, "w:b", 60, 20, t0), co(100, 30));
  EXPECT_EQ(a.Ghim(K, v2, "b", 60, 20, t0).co, co(0, 0));
  EXPECT_EQ(a.Luat(K, t0), "min");
  EXPECT_EQ(a.SoXem(K), 1);
  EXPECT_EQ(a.EffNow(K, t0 + seconds(91)), co(120, 40)) << "only its departed size counted, and for 90 s";
  EXPECT_EQ(a.ReportMay("other", v1, "w:a", 50, 10, t0), co(0, 0)) << "a viewer of another session";
}

TEST_F(CoChungTest, SmallRowChangesWait) {
  struct Case {
    const char* name;
    uint16_t cols, rows;
    CoKichThuoc atOnce;
  };
  const Case cases[] = {
      {"one more row waits", 120, 41, {120, 40}},
      {"one fewer row waits", 120, 39, {120, 40}},
      {"two rows wait", 120, 42, {120, 40}},
      {"three rows apply at once", 120, 43, {120, 43}},
      {"another width applies at once", 121, 41, {121, 41}},
  };
  for (const auto& c : cases) {
    a.XoaHetChoTest();
    auto v = a.Join(K);
    a.ReportMay(K, v, "", 120, 40, t0);
    EXPECT_EQ(a.ReportMay(K, v, "", c.cols, c.rows, t0 + milliseconds(10)), c.atOnce) << c.name;
    EXPECT_EQ(a.EffNow(K, t0 + milliseconds(200)), c.atOnce) << c.name;
    EXPECT_EQ(a.EffNow(K, t0 + milliseconds(420)), co(c.cols, c.rows)) << c.name << ": after 400 ms";
  }
}

TEST_F(CoChungTest, WaitingRowsKeepTheFirstReportTime) {
  auto v = a.Join(K);
  a.ReportMay(K, v, "", 120, 40, t0);
  a.ReportMay(K, v, "", 120, 41, t0 + milliseconds(1000));
  EXPECT_EQ(a.ReportMay(K, v, "", 120, 42, t0 + milliseconds(1100)), co(120, 40));
  EXPECT_EQ(a.EffNow(K, t0 + milliseconds(1390)), co(120, 40));
  EXPECT_EQ(a.EffNow(K, t0 + milliseconds(1400)), co(120, 42)) << "400 ms after the first of the two";
  // Once in effect the count is stored as rows: a further small change is
  // compared against 42, not 40.
  EXPECT_EQ(a.ReportMay(K, v, "", 120, 44, t0 + milliseconds(2000)), co(120, 42));
  // Back to the rows in effect cancels the wait.
  a.ReportMay(K, v, "", 120, 42, t0 + milliseconds(2100));
  EXPECT_EQ(a.EffNow(K, t0 + milliseconds(3000)), co(120, 42));
}

TEST_F(CoChungTest, PinnedMachineDecides) {
  std::string pinned = "w:desk";
  a.SetGhimMay([&] { return std::make_pair(pinned, !pinned.empty()); });
  auto phone = a.Join(K), desk = a.Join(K), desk2 = a.Join(K);
  a.ReportMay(K, phone, "i:phone", 80, 24, t0);
  EXPECT_EQ(a.Luat(K, t0), "min");
  EXPECT_EQ(a.ReportMay(K, desk, "w:desk", 200, 60, t0 + milliseconds(1)), co(200, 60));
  EXPECT_EQ(a.Luat(K, t0), "may📌");
  EXPECT_EQ(a.ReportMay(K, desk2, "w:desk", 150, 50, t0 + milliseconds(2)), co(150, 50)) << "the later report wins";
  EXPECT_EQ(a.ReportMay(K, desk, "", 210, 60, t0 + milliseconds(3)), co(210, 60))
      << "an empty machine keeps the previous one";
  // A pin is outranked by the pinned machine.
  a.Ghim(K, phone, "p", 90, 30, t0 + milliseconds(4));
  EXPECT_EQ(a.EffNow(K, t0 + milliseconds(5)), co(210, 60));

  a.LeaveMay(K, desk2, t0 + milliseconds(6));
  auto roi = a.LeaveMay(K, desk, t0 + milliseconds(7));
  EXPECT_TRUE(roi.laMay);
  EXPECT_FALSE(roi.laGhim);
  EXPECT_EQ(a.EffNow(K, t0 + milliseconds(8)), co(90, 30)) << "no departed size is left behind";

  // With the provider off, the pinned machine no longer counts.
  a.BoGhim(K, "p", t0 + milliseconds(9));
  auto d = a.Join(K);
  a.ReportMay(K, d, "w:desk", 200, 60, t0 + milliseconds(10));
  a.ReportMay(K, phone, "i:phone", 80, 24, t0 + milliseconds(11));
  pinned.clear();
  EXPECT_EQ(a.EffNow(K, t0 + milliseconds(12)), co(80, 24));
  EXPECT_EQ(a.Luat(K, t0 + milliseconds(12)), "min");
}

TEST_F(CoChungTest, PinFollowsItsHolderAndOutlivesItBriefly) {
  auto holder = a.Join(K), other = a.Join(K);
  a.ReportMay(K, other, "w:b", 80, 24, t0);
  auto g = a.Ghim(K, holder, "a", 90, 30, t0);
  EXPECT_EQ(g.co, co(90, 30));
  EXPECT_GT(g.ver, 0u);
  EXPECT_EQ(a.Luat(K, t0), "ghim⟳");
  EXPECT_EQ(a.ReportMay(K, holder, "w:a", 100, 35, t0 + seconds(1)), co(100, 35)) << "the pin follows at once";
  EXPECT_EQ(a.ReportMay(K, other, "w:b", 70, 20, t0 + seconds(1)), co(100, 35)) << "others do not move it";

  auto roi = a.LeaveMay(K, holder, t0 + seconds(2));
  EXPECT_TRUE(roi.laGhim);
  EXPECT_EQ(a.EffNow(K, t0 + seconds(9)), co(100, 35)) << "8 s grace";
  EXPECT_EQ(a.EffNow(K, t0 + seconds(10)), co(70, 20)) << "then the minimum, the holder as a departed viewer";
  EXPECT_EQ(a.Luat(K, t0 + seconds(10)), "min");
  EXPECT_FALSE(a.Resume(K, a.Join(K), "a", 0, 0, t0 + seconds(11)).resumed) << "the expired pin is gone";
}

TEST_F(CoChungTest, ResumeTakesOverAReleasedPin) {
  auto v1 = a.Join(K);
  a.Ghim(K, v1, "a", 90, 30, t0);
  a.LeaveMay(K, v1, t0 + seconds(1));
  auto v2 = a.Join(K);
  auto other = a.Resume(K, v2, "b", 0, 0, t0 + seconds(2));
  EXPECT_FALSE(other.resumed);
  EXPECT_EQ(other.co, co(0, 0));
  auto r = a.Resume(K, v2, "a", 95, 31, t0 + seconds(3));
  EXPECT_TRUE(r.resumed);
  EXPECT_EQ(r.co, co(95, 31));
  // Held again: it no longer expires and follows the new holder.
  EXPECT_EQ(a.EffNow(K, t0 + seconds(60)), co(95, 31));
  EXPECT_EQ(a.ReportMay(K, v2, "", 110, 40, t0 + seconds(61)), co(110, 40));
  // A resume without a size keeps the pin's size.
  a.LeaveMay(K, v2, t0 + seconds(62));
  auto v3 = a.Join(K);
  EXPECT_EQ(a.Resume(K, v3, "a", 0, 0, t0 + seconds(63)).co, co(110, 40));
}

TEST_F(CoChungTest, ClaimsAndReleases) {
  auto v1 = a.Join(K), v2 = a.Join(K);
  a.ReportMay(K, v2, "w:b", 80, 24, t0);
  EXPECT_EQ(a.Ghim(K, v1, "a", 0, 30, t0).co, co(0, 0)) << "a claim without a size changes nothing";
  EXPECT_EQ(a.Luat(K, t0), "min");
  auto g1 = a.Ghim(K, v1, "a", 90, 30, t0);
  auto g2 = a.Ghim(K, v2, "b", 100, 35, t0);
  EXPECT_GT(g2.ver, g1.ver);
  EXPECT_EQ(g2.co, co(100, 35)) << "a claim replaces another owner's pin";
  EXPECT_FALSE(a.BoGhim(K, "a", t0).bo) << "only the owner releases";
  auto bo = a.BoGhim(K, "b", t0);
  EXPECT_TRUE(bo.bo);
  EXPECT_EQ(bo.co, co(90, 30)) << "v1's report became its claimed size";
}

TEST(GhimMay, MachineIdentifiers) {
  struct Case {
    std::string may;
    bool ok;
  };
  const Case cases[] = {
      {"w:a", true},
      {"i:" + std::string(126, 'x'), true},
      {"i:" + std::string(127, 'x'), false},
      {"w:", false},
      {"x:abc", false},
      {"W:abc", false},
      {"w:a\tb", false},
      {std::string("w:a\x7f"), false},
      {"w:máy", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kiemMay(c.may), c.ok) << c.may;
}

agentspawn::WSMessage ghimMsg(std::string op, std::string may, std::string ten = "", uint16_t c = 0, uint16_t r = 0,
                              bool ep = false) {
  agentspawn::WSMessage m;
  m.Type = "rodivaz_ghim";
  m.Op = std::move(op);
  m.May = std::move(may);
  m.Ten = std::move(ten);
  m.Cols = c;
  m.Rows = r;
  m.Ep = ep;
  return m;
}

TEST(GhimMay, PinMessages) {
  std::string ten80;
  for (int i = 0; i < 80; ++i) ten80 += "á";
  auto r = apGhimMay(std::nullopt, ghimMsg("ghim", "w:desk", "  " + ten80 + " ", 200, 60), 1700000000);
  ASSERT_TRUE(r.loi.empty());
  ASSERT_TRUE(r.gt);
  EXPECT_TRUE(r.doi);
  EXPECT_EQ(r.gt->ten.size(), 60u * 2) << "cut to 60 characters, not bytes";
  EXPECT_EQ(r.gt->cols, 200);
  EXPECT_EQ(r.gt->luc, 1700000000);
  const ghimMayGT held = *r.gt;

  auto other = apGhimMay(held, ghimMsg("bo", "w:other"), 1);
  EXPECT_FALSE(other.doi);
  EXPECT_EQ(other.gt, held);
  auto forced = apGhimMay(held, ghimMsg("bo", "w:other", "", 0, 0, true), 1);
  EXPECT_TRUE(forced.doi);
  EXPECT_FALSE(forced.gt);
  auto same = apGhimMay(held, ghimMsg("bo", "w:desk"), 1);
  EXPECT_TRUE(same.doi);
  EXPECT_FALSE(same.gt);

  for (const auto& bad :
       {ghimMsg("ghim", "x:desk"), ghimMsg("ghim", "w:"), ghimMsg("ghim", "w:a\tb"), ghimMsg("doi", "w:desk")}) {
    auto e = apGhimMay(held, bad, 1);
    EXPECT_EQ(e.loi, "rodivaz_ghim sai") << bad.May << " " << bad.Op;
    EXPECT_EQ(e.gt, held);
  }
  EXPECT_EQ(ghimMayJSON(held).dump().substr(0, 20), R"({"may":"w:desk","ten)");
  EXPECT_EQ(ghimMayJSON(ghimMayGT{"w:a", "", 0, 0, 0}).dump(), R"({"may":"w:a"})");
}

TEST(GhimMay, LoadsAtMostEvery30sAndKeepsTheRecordOnFailures) {
  khoGhimMay k;
  int reads = 0;
  auth::KetQua<std::string> next = std::string(R"({"may":"w:desk","cols":200})");
  std::vector<std::optional<std::string>> writes;
  bool writeFails = false;
  k.SetCloud(
      [&]() -> auth::KetQua<std::string> {
        ++reads;
        return next;
      },
      [&](const std::optional<std::string>& raw) -> auth::TrangThai {
        if (writeFails) return auth::LoiKhac("mạng lỗi");
        writes.push_back(raw);
        return auth::OkTT();
      });
  CoTime t = CoClock::now();
  EXPECT_TRUE(k.NapNeu(t, false));
  ASSERT_TRUE(k.Lay());
  EXPECT_EQ(k.Lay()->cols, 200);
  EXPECT_FALSE(k.NapNeu(t + seconds(10), false));
  EXPECT_EQ(reads, 1) << "not read again within 30 s";
  EXPECT_FALSE(k.NapNeu(t + seconds(10), true)) << "forced: read, same machine";
  EXPECT_EQ(reads, 2);

  next = auth::LoiKhac("cần đăng nhập");
  EXPECT_FALSE(k.NapNeu(t + seconds(45), false));
  EXPECT_TRUE(k.Lay()) << "a failed read keeps the record";
  EXPECT_FALSE(k.NapNeu(t + seconds(46), false));
  EXPECT_EQ(reads, 4) << "and the next call retries at once";

  for (const char* none : {"", "null", "{not json", R"({"may":""})"}) {
    next = std::string(R"({"may":"w:x"})");
    k.NapNeu(t, true);
    next = std::string(none);
    EXPECT_TRUE(k.NapNeu(t, true)) << none;
    EXPECT_FALSE(k.Lay()) << none;
  }

  writeFails = true;
  EXPECT_FALSE(k.Dat(ghimMayGT{"w:new", "", 0, 0, 5}, t).ok());
  EXPECT_FALSE(k.Lay()) << "a failed save leaves memory unchanged";
  writeFails = false;
  ASSERT_TRUE(k.Dat(ghimMayGT{"w:new", "", 0, 0, 5}, t).ok());
  EXPECT_EQ(k.Lay()->may, "w:new");
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(*writes[0], R"({"may":"w:new","luc":5})");
  ASSERT_TRUE(k.Dat(std::nullopt, t + seconds(1)).ok());
  EXPECT_FALSE(writes[1]) << "no record removes the module";
  EXPECT_FALSE(k.NapNeu(t + seconds(20), false)) << "a save counts as a load";
}

}  // namespace
}  // namespace juv::server

namespace juv::server {
namespace {

TEST(NguonXem, LabelNamesViewerMachineRuleAndCount) {
  doCoChung coChung;
  auto v1 = coChung.Join("k"), v2 = coChung.Join("k");
  coChung.ReportMay("k", v1, "w:a", 120, 40, CoClock::now());
  EXPECT_EQ(nguonXem(coChung, "k", v1, "w:a"), fmt::format("xem:{}/w:a luat=min nguoi_xem=2", v1));
  coChung.Ghim("k", v2, "o", 90, 30, CoClock::now());
  EXPECT_EQ(nguonXem(coChung, "k", v2, "", 5), fmt::format("xem:{}/ luat=ghim⟳ nguoi_xem=5", v2));
}

}  // namespace
}  // namespace juv::server
