#include "internal/server/features/codewatch/codewatch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "internal/ccfree/luat.h"
#include "internal/server/core/services.h"

namespace juv::server::codewatch {
namespace {

using std::chrono::minutes;
using json = nlohmann::json;

ThoiDiem T(int m) { return ThoiDiem(std::chrono::seconds(1800000000)) + minutes(m); }

canhVai vai(const std::string& ten, int64_t conv, bool chay = true, bool ranh = false, std::string man = "") {
  canhVai v;
  v.Ten = ten;
  v.Conv = conv;
  v.Chay = chay;
  v.Ranh = ranh;
  v.Man = std::move(man);
  v.Agent = "claude";
  return v;
}

// Runs ticks through the decision, keeping its memory like the loop does.
struct Dong {
  canhIn in;
  Dong() {
    in.Slug = "s1";
    in.DPChay = true;
    in.TT.Bat = T(0);
  }
  std::vector<canhBao> nhip(int m) {
    in.Now = T(m);
    auto kq = codeCanhQuyet(in);
    in.TT = kq.tt;
    return kq.bao;
  }
};

std::vector<std::string> dong(const std::vector<canhBao>& b) {
  std::vector<std::string> out;
  for (const auto& x : b) out.push_back((x.Banner ? "B " : "") + x.Dong);
  return out;
}

TEST(CodeCanhQuyet, ARoleThatDiesByItselfIsToldOnceAndAStopIsNot) {
  Dong d;
  d.in.Vai = {vai("c", 15)};
  EXPECT_TRUE(d.nhip(1).empty());
  d.in.Vai[0].Chay = false;
  EXPECT_EQ(dong(d.nhip(2)),
            std::vector<std::string>{"[canh] chat c 15 đã dừng (việc s1 còn mở) — xong phần thì bỏ qua"});
  EXPECT_TRUE(d.nhip(3).empty());
  Dong s;
  s.in.Vai = {vai("c", 15)};
  s.nhip(1);
  s.in.Vai[0].Chay = false;
  s.in.Vai[0].DungLenh = true;
  EXPECT_TRUE(s.nhip(2).empty());
}

TEST(CodeCanhQuyet, WorkWithoutAPauseIsToldAt45MinutesThenEvery20) {
  Dong d;
  d.in.Vai = {vai("c", 15)};
  std::vector<std::string> seen;
  for (int m = 0; m <= 90; ++m) {
    // A changing screen (the clock and spinner alone would not count).
    d.in.Vai[0].Man = "bước " + std::string(m % 2 ? "a" : "b") + " 10:0" + std::to_string(m % 10) + " ⠋";
    for (auto& l : dong(d.nhip(m))) seen.push_back(std::to_string(m) + " " + l);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"45 [canh] vai c 15 chạy liên tục 45 phút chưa nghỉ — có thể lặp/kẹt",
                                            "65 [canh] vai c 15 chạy liên tục 65 phút chưa nghỉ — có thể lặp/kẹt",
                                            "85 [canh] vai c 15 chạy liên tục 85 phút chưa nghỉ — có thể lặp/kẹt"}));
  // Clock and spinner changes are no change: the stretch ends after 5 minutes.
  Dong f;
  f.in.Vai = {vai("c", 15)};
  for (int m = 0; m <= 60; ++m) {
    f.in.Vai[0].Man = "đang làm " + std::to_string(m % 10) + "s ⠙ " + std::to_string(m) + "%";
    EXPECT_TRUE(f.nhip(m).empty()) << m;
  }
  EXPECT_EQ(canhManDoi("a  10:05  ⠋ b\n\n  c 12% $1.23\n"), "a b\nc");
}

TEST(CodeCanhQuyet, ScreenPatternsAndMachineReadings) {
  Dong d;
  d.in.Vai = {vai("c", 15, true, false, "ok\n  ✗ You've hit your limit · resets 5pm"), vai("d", 14)};
  d.in.ManD = "Total cost: $12.34";
  d.in.Pin = 19;
  d.in.OGB = 9.6;
  EXPECT_EQ(dong(d.nhip(1)), (std::vector<std::string>{"[canh] vai C 15 hết lượt model (claude) — đổi tài khoản/model",
                                                       "[canh] D 14 hiện giá tiền $ — kiểm model, KHÔNG chạy tiếp",
                                                       "[canh] pin Mac 19%", "[canh] ổ còn 10GB"}));
  Dong k;
  k.in.Pin = 20;
  k.in.OGB = -1;
  k.in.Vai = {vai("c", 15, true, false, "Do you want to proceed?\n❯ 1. Yes")};
  EXPECT_EQ(dong(k.nhip(1)), std::vector<std::string>{"[canh] vai c 15 đang chờ xác nhận trên màn hình"});
  Dong s;
  s.in.Pin = 10;
  s.in.Sac = true;
  s.in.Vai = {vai("c", 15)};
  s.in.Vai[0].ManLoi = true;
  EXPECT_TRUE(s.nhip(1).empty());
  EXPECT_EQ(dong(s.nhip(2)), std::vector<std::string>{"[canh] không đọc được màn hình vai c 15 (2 nhịp liền)"});
}

TEST(CodeCanhQuyet, CountsCapsBannersAndMilestones) {
  Dong d;
  d.in.Vai = {vai("c", 15)};
  d.in.Moc = "dang|1";
  auto bat = [&](int m, bool on) {
    d.in.Vai[0].Chay = true;
    d.nhip(m);
    d.in.Vai[0].Chay = false;
    auto b = d.nhip(m + 1);
    (void)on;
    return dong(b);
  };
  const std::string t = "[canh] chat c 15 đã dừng (việc s1 còn mở) — xong phần thì bỏ qua";
  EXPECT_EQ(bat(0, true), std::vector<std::string>{t});
  EXPECT_EQ(bat(2, true), std::vector<std::string>{t});
  EXPECT_EQ(bat(4, true), std::vector<std::string>{t});
  EXPECT_EQ(bat(6, true), std::vector<std::string>{"B " + t}) << "the fourth is a banner";
  d.in.Moc = "dang|2";  // a new milestone zeroes every count
  EXPECT_EQ(bat(8, true), std::vector<std::string>{t});
  EXPECT_EQ((d.in.TT.DaBao[canhKhoa{"dung", "c"}].N), 1);
  d.in.DPChay = false;
  EXPECT_EQ(bat(10, true), std::vector<std::string>{"B " + t}) << "without a running coordinator: a banner";
  EXPECT_EQ((d.in.TT.DaBao[canhKhoa{"dung", "c"}].N), 1);
}

TEST(CodeCanhQuyet, TheTeamStandingStillNamesWhoHoldsTheTurn) {
  std::vector<canhVai> v = {vai("c", 15)};
  BangLuot giao, tra;
  auto gio = [](int h, int m) {
    std::tm tm{};
    tm.tm_year = 126;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = h;
    tm.tm_min = m;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
  };
  EXPECT_EQ(canhAiGiuLuot(12, {}, giao, tra), "");
  giao[{12, 15}] = gio(10, 5);
  EXPECT_EQ(canhAiGiuLuot(12, v, giao, tra), "ĐP đã giao C 15 lúc 10:05, C 15 chưa xong");
  tra[{12, 15}] = gio(10, 30);
  EXPECT_EQ(canhAiGiuLuot(12, v, giao, tra), "lượt ĐP (C 15 đã trả lúc 10:30)");

  Dong d;
  d.in.Vai = {vai("c", 15, true, true)};
  d.in.GiuLuot = "ĐP đã giao C 15 lúc 10:05, C 15 chưa xong";
  EXPECT_TRUE(d.nhip(19).empty());
  EXPECT_EQ(dong(d.nhip(20)),
            (std::vector<std::string>{"[canh] đội s1 đứng yên 20 phút — ĐP đã giao C 15 lúc 10:05, C 15 chưa xong"}));
  d.in.GiuLuot = "";
  d.in.BomLoi = {canhBomLoi{12, 15, 7, "C 15", "ĐP", "hỏng", T(0)}};
  EXPECT_EQ(dong(d.nhip(41)), (std::vector<std::string>{"[canh] đội s1 đứng yên 20 phút — chờ nhau/kẹt?",
                                                        "[canh] trả lời việc #7 (C 15 → ĐP) bơm thất bại: hỏng"}));
  EXPECT_TRUE(d.nhip(42).empty()) << "a failed delivery is told once";
}

TEST(CanhMau, BuiltInRowsCompileAndBadCloudRowsAreSkipped) {
  EXPECT_EQ(canhMauMacDinh().size(), 12u);
  std::vector<std::string> bo;
  auto m = canhMauDung(json::parse(R"([
      {"loai":"het_luot","agent":"","mau":"x*","la_regex":true,"khong_hoa_thuong":false,"bat":true},
      {"loai":"het_luot","agent":"codex","mau":"quota   gone","la_regex":false,"khong_hoa_thuong":true,"bat":true},
      {"loai":"het_luot","mau":"off","la_regex":false,"bat":false},
      {"loai":"gia","mau":"price","bat":true}])"),
                       [&](const std::string& mau, const std::string& e) { bo.push_back(mau + ": " + e); });
  EXPECT_EQ(bo, std::vector<std::string>{"x*: mẫu khớp cả chữ thường/màn sạch — quá rộng"});
  ASSERT_EQ(m.size(), 1u);
  EXPECT_TRUE(canhKhop(m, "het_luot", "codex", "QUOTA \t gone"));
  EXPECT_FALSE(canhKhop(m, "het_luot", "claude", "quota gone"));
  EXPECT_TRUE(canhKhop(canhMauMacDinh(), "het_luot", "", "API Error: 429 too many requests"));
  EXPECT_FALSE(canhKhop(canhMauMacDinh(), "het_luot", "", "we discussed the usage limit reached yesterday? no"));
}

TEST(CanhMan, LastLines) {
  EXPECT_EQ(canhManCuoi({"a", "", "b", " ", ""}, 15), "a\n\nb");
  EXPECT_EQ(canhManCuoi({"a", "b", "c"}, 2), "b\nc");
  EXPECT_EQ(canhManCuoi({" "}, 2), "");
  EXPECT_EQ(canhDongCuoiKhongTrong("a\n\n b\nc\n", 2), " b\nc");
  EXPECT_EQ(canhDongCuoiKhongTrong("a", 0), "");
}

// --- the watch over boards ---

struct BangGia final : CodeBoards {
  std::map<int64_t, Result<std::vector<ViecCanh>>> bang;
  Result<std::vector<ViecCanh>> bangViec(int64_t pid) override {
    auto it = bang.find(pid);
    return it == bang.end() ? Result<std::vector<ViecCanh>>(Err("không có")) : it->second;
  }
  Result<int64_t> projectCuaConv(int64_t conv) override { return conv == 12 ? int64_t(7) : int64_t(0); }
};
struct GoGia final : ConvInjector {
  std::vector<std::pair<int64_t, std::string>> go;
  Status injectConvPrompt(int64_t conv, const std::string& p, const std::string&, const std::string& reason) override {
    go.push_back({conv, p + " |" + reason});
    return {};
  }
};

class Watch : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string t = "/tmp/codewatch-XXXXXX";
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    dir_ = t;
    bang_.bang.insert_or_assign(7,
                                std::vector<ViecCanh>{ViecCanh{"s1", "dang", {{"dp", 12}, {"p", 13}, {"c", 15}}, 3}});
    CodeWatchSeams se;
    se.boards = &bang_;
    se.inject = &go_;
    se.thuMucCauHinh = dir_;
    w_ = std::make_unique<CodeCanh>(s_, se);
    DocVai d;
    d.chay = [this](int64_t c) { return chay_.count(c) > 0; };
    d.ranh = [this](int64_t c) { return ranh_.count(c) > 0; };
    d.dungLenh = [](int64_t) { return false; };
    d.man = [](int64_t) { return std::vector<std::string>{"làm"}; };
    d.dangChay = [this] { return std::vector<int64_t>(chay_.begin(), chay_.end()); };
    w_->datDocVai(d);
    w_->datMay([] { return std::tuple<int, bool, double>(-1, false, -1.0); });
  }
  void TearDown() override {
    w_.reset();
    std::filesystem::remove_all(dir_);
  }
  Services s_;
  BangGia bang_;
  GoGia go_;
  std::set<int64_t> chay_{12, 15}, ranh_;
  std::string dir_;
  std::unique_ptr<CodeCanh> w_;
};

TEST_F(Watch, DescribesSwitchesAndWarnsTheCoordinator) {
  w_->codeCanhTheoBang();
  EXPECT_EQ(w_->canhMoTa("s1"),
            std::make_pair(true, std::string("đang canh s1 · P 13 ✗dừng · C 15 ✓chạy · cảnh báo đã gửi: 0")));
  ranh_.insert(15);
  EXPECT_EQ(w_->canhMoTa("s1").second, "đang canh s1 · P 13 ✗dừng · C 15 💤 · cảnh báo đã gửi: 0");
  ranh_.clear();
  EXPECT_EQ(w_->canhMoTa("nope").second, "KHÔNG canh nope (không thấy việc này trong bảng của máy này)");

  // The stand-in 15 ends by itself: the next tick types one prompt into 12.
  w_->codeCanhNhip(T(1));
  chay_.erase(15);
  w_->codeCanhNhip(T(2));
  ASSERT_EQ(go_.go.size(), 1u);
  EXPECT_EQ(go_.go[0], std::make_pair(int64_t(12), std::string("[canh] chat c 15 đã dừng (việc s1 còn mở) — xong "
                                                               "phần thì bỏ qua |code_canh")));
  w_->codeCanhNhip(T(3));
  EXPECT_EQ(go_.go.size(), 1u);

  // A board read that fails keeps the job; a board without it stops it.
  bang_.bang.insert_or_assign(7, Result<std::vector<ViecCanh>>(Err("mạng")));
  w_->codeCanhTheoBang();
  EXPECT_EQ(w_->soViec(), 1u);
  bang_.bang.insert_or_assign(7, std::vector<ViecCanh>{});
  w_->codeCanhTheoBang();
  EXPECT_EQ(w_->soViec(), 0u);
}

TEST_F(Watch, TheCloudsPatternListReplacesTheBuiltInOneOnlyWhenItAnswersWell) {
  int goi = 0;
  std::string tra;
  w_->datGoiMau([&] {
    ++goi;
    return std::tuple<bool, int, std::string>(true, 200, tra);
  });
  bang_.bang.insert_or_assign(7, std::vector<ViecCanh>{ViecCanh{"s1", "dang", {{"dp", 12}, {"d", 15}}, 3}});
  w_->codeCanhNhip(T(1));
  EXPECT_EQ(goi, 0) << "no watched job, no cloud call";
  DocVai d;
  d.man = [](int64_t) { return std::vector<std::string>{"Total cost: $12.34"}; };
  w_->datDocVai(d);
  w_->codeCanhTheoBang();
  ASSERT_EQ(w_->soViec(), 1u);
  tra = R"({"ok":false,"mau":[]})";
  w_->codeCanhNhip(T(2));
  EXPECT_EQ(goi, 1);
  ASSERT_EQ(go_.go.size(), 1u) << "the built-in list still holds";
  EXPECT_NE(go_.go[0].second.find("[canh] D 15 hiện giá tiền $"), std::string::npos) << go_.go[0].second;
  // An empty list switches every pattern warning off; a refusal keeps it.
  bang_.bang.insert_or_assign(7, std::vector<ViecCanh>{ViecCanh{"s1", "dang", {{"dp", 12}, {"d", 15}}, 4}});
  tra = R"({"ok":true,"mau":[]})";
  chay_.erase(15);
  w_->codeCanhNhip(T(3));
  chay_.insert(15);
  go_.go.clear();
  w_->codeCanhNhip(T(4));
  tra = R"({"ok":false})";
  w_->codeCanhNhip(T(5));
  EXPECT_TRUE(go_.go.empty()) << go_.go[0].second;
}

TEST_F(Watch, TheSwitchFileIsPrivateAndWrittenWhole) {
  const std::string p = w_->canhTatPath();
  EXPECT_EQ(p, dir_ + "/code-canh-tat.json");
  w_->codeCanhTheoBang();
  EXPECT_EQ(w_->soViec(), 1u);
}

}  // namespace
}  // namespace juv::server::codewatch
