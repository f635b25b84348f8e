#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/agentspawn/manager.h"

namespace juv::agentspawn {
namespace {

using namespace std::chrono_literals;
using SysTime = Manager::SysTime;

// Two agents declared by add-ons, one of them WebAssembly.
struct AddonAgents : AgentRecipes {
  std::vector<Extra> ExtraSao() override { return {{"addon-cli", "Trợ lý", ""}, {"addon-wasm", "Wasm", "wasm"}}; }
};

class LuiNhip : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = SysTime{} + std::chrono::hours(1000);
    m_.SetClock([this] { return t_; });
  }

  // Records an early death of key k at the current time.
  std::pair<LuiNhipInfo, bool> Chet(const std::string& k = "k", const std::string& tail = "lỗi") {
    SessionEnd e;
    e.Key = k;
    e.AgentID = "keppo-medium";
    e.Tail = tail;
    e.ExitCode = 2;
    e.LifeMs = 1500;
    e.ChetSom = true;
    return m_.ghiChetSom(e, false);
  }

  Manager m_{std::make_shared<AddonAgents>()};
  SysTime t_;
};

TEST_F(LuiNhip, ThreeDeathsPauseAndEveryFurtherOneGrowsThePause) {
  SysTime t0 = t_;
  auto [i1, p1] = Chet();
  EXPECT_FALSE(p1);
  t_ = t0 + 1min;
  auto [i2, p2] = Chet();
  EXPECT_FALSE(p2);
  EXPECT_EQ(i2.SoLan, 2);
  EXPECT_FALSE(m_.LuiNhipCuaConv("k"));

  t_ = t0 + 2min;
  auto [i3, p3] = Chet();
  EXPECT_TRUE(p3);
  EXPECT_EQ(i3.SoLan, 3);
  EXPECT_EQ(i3.Phut, 3);
  EXPECT_EQ(i3.ThuLaiSauS, 15);
  t_ += 11800ms;  // 3.2 s before the pause ends
  auto refused = m_.LuiNhipCuaConv("k");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->ThuLaiSauS, 4);
  EXPECT_EQ(LoiLuiNhip(*refused), "tạm nghỉ 4s trước khi thử lại (agent đã thoát sớm 3 lần: lỗi)");
  Status st = m_.StartCmd("k", "Keppo", "keppo-medium", Cmd{"/bin/true", {"/bin/true"}, "", std::nullopt});
  EXPECT_TRUE(Is(st, ErrLuiNhip));
  EXPECT_EQ(st.error().message(), "tạm nghỉ 4s trước khi thử lại (agent đã thoát sớm 3 lần: lỗi)");
  t_ += 3200ms;
  EXPECT_FALSE(m_.LuiNhipCuaConv("k"));

  t_ = t0 + 25min;
  auto [i4, p4] = Chet();
  EXPECT_TRUE(p4);
  EXPECT_EQ(i4.SoLan, 4);
  EXPECT_EQ(i4.ThuLaiSauS, 30);
  for (int i = 0; i < 10; ++i) {
    t_ += 1min;
    Chet();
  }
  t_ += 1min;
  EXPECT_EQ(Chet().first.ThuLaiSauS, 600) << "never more than 10 minutes";

  t_ += 30min + 1s;
  auto [fresh, pf] = Chet();
  EXPECT_FALSE(pf);
  EXPECT_EQ(fresh.SoLan, 1);

  m_.DatLaiLuiNhip("k");
  Chet();
  Chet();
  EXPECT_TRUE(Chet().second);
  EXPECT_FALSE(m_.LuiNhipCuaConv("khac"));
}

TEST_F(LuiNhip, AppliesToThePersonaAndProgramAddOnsOnly) {
  EXPECT_TRUE(m_.luiNhipApDung(" keppo-medium "));
  EXPECT_TRUE(m_.luiNhipApDung("addon-cli"));
  EXPECT_FALSE(m_.luiNhipApDung("addon-wasm"));
  EXPECT_FALSE(m_.luiNhipApDung("codex"));
  EXPECT_EQ(m_.tenLuiNhip("keppo-medium"), "Keppo ơi");
  EXPECT_EQ(m_.tenLuiNhip("addon-cli"), "Trợ lý");
  EXPECT_EQ(m_.tenLuiNhip("codex"), "Agent");
}

TEST_F(LuiNhip, NoticeText) {
  LuiNhipInfo i;
  i.SoLan = 3;
  i.SongMs = 2500;
  i.MaThoat = 1;
  i.LyDo = " dòng 1\ndòng 2 ";
  i.ThuLaiSauS = 15;
  EXPECT_EQ(ThongBaoLuiNhip(i, 2),
            "\r\n\x1b[33m[JUV] Keppo ơi đã thoát 3 lần trong 2 phút (lần gần nhất sau 2s, mã 1: dòng 1 dòng 2). "
            "JUV tạm nghỉ 15 giây trước khi tự thử lại — bấm «Thử lại ngay» nếu muốn mở ngay.\x1b[0m\r\n");
  i.Ten = "Trợ lý";
  i.LyDo = "";
  i.BinMat = true;
  std::string t = ThongBaoLuiNhip(i, 1);
  EXPECT_NE(t.find("[JUV] Trợ lý đã thoát 3 lần trong 1 phút (lần gần nhất sau 2s, mã 1). JUV"), std::string::npos);
  EXPECT_NE(t.find(" Lưu ý: không thấy tệp chạy của Keppo ơi trên đĩa"), std::string::npos);
}

TEST_F(LuiNhip, SessionEndRecord) {
  std::string words;
  for (int i = 0; i < 250; ++i) words += "ab ";
  Cmd c{"/khong/co/chuong-trinh", {"/khong/co/chuong-trinh", words + "--x"}, "/tmp", std::nullopt};
  std::string tail = "\x1b[31m" + words + "z\x1b[0m";
  SessionEnd e = m_.dungSessionEnd("9", "codex", &c, 2500ms, false, ExitStatusError(3), tail, false);
  EXPECT_EQ(e.ExitCode, 3);
  EXPECT_EQ(e.ExitErr, "exit status 3");
  EXPECT_EQ(e.Tail, "…" + words.substr(words.size() - 299) + "z");
  EXPECT_EQ(e.Args.rfind("…", 0), 0u);
  EXPECT_EQ(e.Args.size(), std::string("…").size() + 400);
  EXPECT_FALSE(e.BinTonTai);
  EXPECT_EQ(e.BinKichThuoc, 0);
  EXPECT_TRUE(e.ChetSom);
  EXPECT_EQ(
      ToJSON(e).dump(),
      R"({"conv_key":"9","agent_id":"codex","life_ms":2500,"by_user":false,"exit_code":3,"err":"exit status 3","tail":")" +
          e.Tail + R"(","args":")" + e.Args +
          R"(","cwd":"/tmp","bin_ton_tai":false,"bin_kich_thuoc":0,"chet_som":true})");

  Cmd sh{"sh", {"sh"}, "", std::nullopt};
  SessionEnd ok = m_.dungSessionEnd("9", "codex", &sh, 90s, false, std::nullopt, "", true);
  EXPECT_EQ(ok.ExitCode, 0);
  EXPECT_TRUE(ok.BinTonTai) << "a bare name is found on PATH";
  EXPECT_GT(ok.BinKichThuoc, 0);
  EXPECT_FALSE(ok.ChetSom);
  EXPECT_TRUE(ok.LuiAnToan);
  EXPECT_EQ(MaThoat(WaitError{"wait: lỗi", std::nullopt}), -1);
  SessionEnd user = m_.dungSessionEnd("9", "x", nullptr, 1s, true, std::nullopt, "", false);
  EXPECT_FALSE(user.ChetSom) << "ended by the user";
  EXPECT_TRUE(user.Args.empty());
}

}  // namespace
}  // namespace juv::agentspawn
