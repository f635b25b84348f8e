#include "internal/safegate/ctx.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/testkit_test.h"

namespace juv::safegate {
namespace {

using namespace testkit;

class SafeCtx : public ThuMucTam {
 protected:
  NapOpts opts() const {
    NapOpts o;
    o.ConfigDir = cfg_;
    o.AgentID = "claude";
    o.ConvID = "V";
    o.UserID = "u1";
    o.Cwd = cwd_;
    o.JuvBin = "/usr/bin/juv";
    o.Keys = keys_;
    o.Now = [] { return luc(kT); };
    o.GOOS = "linux";
    return o;
  }
  void luuState(const ojson& p) { ghiTep(conv() + "/state.signed", phongBi(kDongState, p)); }
  void luuDuyet(const ojson& p) { ghiTep(conv() + "/approved.signed", phongBi(kDongDuyet, p)); }
};

TEST_F(SafeCtx, LoadRefusals) {
  ghiTep(cwd_ + "/afile", "x");
  fs::create_directories(goc_ + "/elsewhere");
  struct Ca {
    std::string ten;
    std::function<void(NapOpts&)> sua;
    std::string loi;
  };
  const std::vector<Ca> cases = {
      {"windows", [](NapOpts& o) { o.GOOS = "windows"; }, "chế độ an toàn chưa hỗ trợ hệ điều hành windows"},
      {"dot in chat id", [](NapOpts& o) { o.ConvID = "a.b"; }, "conv_id không hợp lệ"},
      {"65 characters", [](NapOpts& o) { o.ConvID = std::string(65, 'a'); }, "conv_id không hợp lệ"},
      {"opencode", [](NapOpts& o) { o.AgentID = "opencode"; }, "agent \"opencode\" chưa hỗ trợ chế độ an toàn"},
      {"relative juv", [](NapOpts& o) { o.JuvBin = "juv"; },
       "đường dẫn binary JUV phải tuyệt đối và chỉ gồm ký tự an toàn"},
      {"quoted juv", [](NapOpts& o) { o.JuvBin = "/usr/bin/j\"uv"; },
       "đường dẫn binary JUV phải tuyệt đối và chỉ gồm ký tự an toàn"},
      {"no config dir", [](NapOpts& o) { o.ConfigDir = ""; }, "thiếu thư mục cấu hình"},
      {"relative cwd", [](NapOpts& o) { o.Cwd = "work"; }, "cwd phải là đường dẫn tuyệt đối"},
      {"missing cwd", [this](NapOpts& o) { o.Cwd = goc_ + "/none"; }, "cwd: No such file or directory"},
      {"cwd a file", [this](NapOpts& o) { o.Cwd = cwd_ + "/afile"; }, "cwd không phải thư mục"},
  };
  for (const auto& c : cases) {
    NapOpts o = opts();
    c.sua(o);
    auto r = NapCtx(o);
    ASSERT_FALSE(r.ok()) << c.ten;
    EXPECT_EQ(r.error().msg, c.loi) << c.ten;
  }
  fs::create_directories(cfg_ + "/safe");
  fs::create_directory_symlink(goc_ + "/elsewhere", conv());
  auto r = NapCtx(opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "thư mục conv không phải thư mục thật");
}

TEST_F(SafeCtx, FreshContextWithoutAnyState) {
  fs::create_directories(cwd_ + "/sub");
  fs::create_directory_symlink(cwd_, goc_ + "/link");
  NapOpts o = opts();
  o.Cwd = goc_ + "/link/sub/..";
  auto c = NapCtx(o);
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_EQ(c->Cwd, fs::canonical(cwd_).string());
  EXPECT_EQ(c->DocsDir, c->Cwd + "/juv_safe/docs");
  EXPECT_EQ(c->ConvDir, conv());
  EXPECT_EQ(c->Pattern, kMauMacDinh);
  EXPECT_FALSE(c->StateOK);
  EXPECT_FALSE(c->DauVet);
  EXPECT_TRUE(c->KiemTra().ok());
  EXPECT_FALSE(c->canDoc().ok());
  EXPECT_TRUE(c->KhopMau("juv_safe/tools/a.py"));
  EXPECT_FALSE(c->KhopMau("juv_safe/tools/x/a.py"));
  EXPECT_FALSE(fs::exists(cfg_ + "/safe"));  // loading writes nothing
  EXPECT_EQ(KiemTraCtx(nullptr).error().msg, "ngữ cảnh an toàn rỗng");
}

TEST_F(SafeCtx, LocalTraceOnlyAllowsReading) {
  ASSERT_TRUE(GhiIntent(cfg_, "V").ok());
  EXPECT_EQ(docTep(conv() + "/intent.json"), "{\"safe\":true}");
  auto c = NapCtx(opts());
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_FALSE(c->StateOK);
  EXPECT_TRUE(c->DauVet);
  EXPECT_TRUE(c->canDoc().ok());
  auto s = c->KiemState();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().msg,
            "chưa có bản ký trạng thái an toàn của máy chủ (thiếu/hết hạn state.signed) — mở lại chat từ JUV khi có "
            "mạng (cần ít nhất MỘT lần online); doc|ls|grep vẫn đọc được nhờ dấu vết an toàn cục bộ");

  luuState(stateMau(false));
  c = NapCtx(opts());
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_TRUE(c->StateOK);
  EXPECT_EQ(c->KiemState().error().msg, "state.signed báo cuộc chat không ở chế độ an toàn");
  EXPECT_FALSE(c->canDoc().ok());  // a signed "not safe" outweighs the local trace

  luuState(stateMau(true));
  c = NapCtx(opts());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(c->KiemState().ok());
  EXPECT_TRUE(c->KiemStateTuoi().ok());  // issued 60 s before now
  EXPECT_EQ(c->StateIssuedAt, kT - 60);
  EXPECT_EQ(c->ConfigVersion, 5);
}

TEST_F(SafeCtx, DamagedBlobsFailTheLoad) {
  ghiTep(conv() + "/state.signed", latByteChuKy(phongBi(kDongState, stateMau())));
  auto r = NapCtx(opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "state.signed: chữ ký sai");

  // A link in place of the blob is refused, not followed.
  fs::remove(conv() + "/state.signed");
  ghiTep(goc_ + "/real.signed", phongBi(kDongState, stateMau()));
  fs::create_symlink(goc_ + "/real.signed", conv() + "/state.signed");
  r = NapCtx(opts());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().msg.starts_with("state.signed: ")) << r.error().msg;

  // An expired state only removes the trust.
  fs::remove(conv() + "/state.signed");
  ojson p = stateMau();
  p["issued_at"] = kT - 4000;
  luuState(p);
  auto c = NapCtx(opts());
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_FALSE(c->StateOK);
  EXPECT_TRUE(c->DauVet);  // the chat's folder without a mark

  luuState(stateMau());
  ghiTep(conv() + "/approved.signed", "{}");
  r = NapCtx(opts());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "approved.signed: payload không đọc được");
}

TEST_F(SafeCtx, Approvals) {
  luuState(stateMau());
  ojson d = duyetMau();
  d["pattern"] = "^juv_safe/tools/.+\\.py$";
  luuDuyet(d);
  auto c = NapCtx(opts());
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_EQ(c->Pattern, "^juv_safe/tools/.+\\.py$");
  EXPECT_TRUE(c->KhopMau("juv_safe/tools/x/a.py"));
  EXPECT_EQ(c->Approved, (std::map<std::string, std::string>{{"juv_safe/tools/a.py", std::string(64, 'a')}}));
  EXPECT_EQ(c->ApprovedIssuedAt, kT - 60);

  // Approvals of another configuration version are ignored.
  d["config_version"] = 4;
  luuDuyet(d);
  c = NapCtx(opts());
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_EQ(c->Pattern, kMauMacDinh);
  EXPECT_TRUE(c->Approved.empty());

  struct Ca {
    ojson items;
    std::string loi;
  };
  const std::string h(64, 'b');
  const std::vector<Ca> cases = {
      {ojson::array({{{"rel", "juv_safe/tools/./a.py"}, {"sha256", h}}}),
       "approved.signed: rel chưa chuẩn hoá trong bản duyệt: \"juv_safe/tools/./a.py\""},
      {ojson::array({{{"rel", "juv_safe/tools/a.py"}, {"sha256", h}}, {{"rel", "juv_safe/tools/a.py"}, {"sha256", h}}}),
       "approved.signed: rel trùng trong bản duyệt"},
  };
  for (const auto& k : cases) {
    ojson b = duyetMau();
    b["items"] = k.items;
    luuDuyet(b);
    auto r = NapCtx(opts());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().msg, k.loi);
  }

  // On darwin approved paths compare lower-cased.
  ojson b = duyetMau();
  b["items"] = ojson::array({{{"rel", "juv_safe/tools/A.py"}, {"sha256", h}}});
  luuDuyet(b);
  NapOpts o = opts();
  o.GOOS = "darwin";
  c = NapCtx(o);
  ASSERT_TRUE(c.ok()) << c.error().msg;
  EXPECT_TRUE(c->CaseFold);
  EXPECT_EQ(c->Approved.count("juv_safe/tools/a.py"), 1u);
}

TEST_F(SafeCtx, SafeOffMarkBlocksOlderStates) {
  ASSERT_TRUE(GhiSafeOff(cfg_, "V", 5, 3, kT - 100).ok());
  struct Ca {
    int64_t cv, ep, iss;
    bool ok;
  };
  for (const Ca& k : {Ca{6, 4, kT - 100, false}, Ca{6, 4, kT - 99, true}, Ca{5, 4, kT - 50, false}}) {
    ojson p = stateMau();
    p["config_version"] = k.cv;
    p["approvals_epoch"] = k.ep;
    p["issued_at"] = k.iss;
    luuState(p);
    auto c = NapCtx(opts());
    ASSERT_TRUE(c.ok()) << c.error().msg;
    EXPECT_EQ(c->StateOK, k.ok) << k.cv << "," << k.ep << "," << k.iss;
    if (!k.ok) {
      EXPECT_FALSE(c->DauVet);  // a mark and nothing else: no trace
    }
  }
}

TEST_F(SafeCtx, Tier) {
  luuState(stateMau());
  struct Ca {
    std::string ten;
    HoiOTP otp;
    std::string tang;
  };
  int hoi = 0;
  const std::vector<Ca> cases = {
      {"not set",
       [&] {
         ++hoi;
         return Result<bool>(false);
       },
       "A"},
      {"set",
       [&] {
         ++hoi;
         return Result<bool>(true);
       },
       "B"},
      {"unknown",
       [&] {
         ++hoi;
         return Result<bool>(Err("mạng"));
       },
       "B"},
      {"no function", nullptr, "A"},
  };
  for (const auto& k : cases) {
    NapOpts o = opts();
    o.OTPDaDat = k.otp;
    auto c = NapCtx(o);
    ASSERT_TRUE(c.ok());
    hoi = 0;
    EXPECT_EQ(c->TangHienTai(), k.tang) << k.ten;
    EXPECT_EQ(c->TangHienTai(), k.tang) << k.ten;
    EXPECT_EQ(hoi, k.otp ? 1 : 0) << k.ten;
  }
  Ctx bare;
  EXPECT_EQ(bare.TangHienTai(), "B");
}

TEST_F(SafeCtx, FreshnessOfTheState) {
  Ctx c;
  int64_t now = kT;
  c.nowFn = [&] { return luc(now); };
  EXPECT_EQ(c.kiemIssuedTuoi(0, "trạng thái").error().msg, "thiếu issued_at của bản trạng thái");
  EXPECT_TRUE(c.kiemIssuedTuoi(kT + 60, "duyệt").ok());
  EXPECT_EQ(c.kiemIssuedTuoi(kT + 61, "duyệt").error().msg,
            "bản duyệt có issued_at ở tương lai quá lệch (>1m0s) — đồng hồ lệch hoặc blob giả");
  EXPECT_TRUE(c.kiemIssuedTuoi(kT - 900, "trạng thái").ok());
  EXPECT_EQ(c.kiemIssuedTuoi(kT - 901, "trạng thái").error().msg,
            "bản trạng thái quá cũ (>15m0s) — cần kết nối máy chủ để làm tươi");
}

TEST_F(SafeCtx, LocalStateWindow) {
  struct Ca {
    std::string noiDung;
    int64_t now;
    StateLocal want;
  };
  const std::string at = std::to_string(kT);
  const std::vector<Ca> cases = {
      {"{\"at\":" + at + ",\"safe\":true}", kT + 7 * 86400, {true, true}},
      {"{\"at\":" + at + ",\"safe\":true}", kT + 7 * 86400 + 1, {false, false}},
      {"{\"at\":" + at + ",\"safe\":false}", kT - 300, {false, true}},
      {"{\"at\":" + at + ",\"safe\":true}", kT - 301, {false, false}},
      {"{\"at\":" + at + "}", kT, {false, false}},
      {"{\"at\":1e3,\"safe\":true}", 1000, {false, false}},
      {"not json", kT, {false, false}},
  };
  for (const auto& k : cases) {
    ghiTep(conv() + "/state.local.json", k.noiDung);
    auto r = docStateLocal(conv(), luc(k.now));
    EXPECT_EQ(r.safe, k.want.safe) << k.noiDung << " at " << k.now;
    EXPECT_EQ(r.present, k.want.present) << k.noiDung << " at " << k.now;
  }
  // Written with the keys in order; a "not safe" for a chat without a folder writes nothing.
  ASSERT_TRUE(GhiStateLocal(cfg_, "V", true, luc(kT)).ok());
  EXPECT_EQ(docTep(conv() + "/state.local.json"), "{\"at\":" + at + ",\"safe\":true}");
  ASSERT_TRUE(GhiStateLocal(cfg_, "W", false, luc(kT)).ok());
  EXPECT_FALSE(fs::exists(cfg_ + "/safe/W"));
  EXPECT_EQ(GhiStateLocal(cfg_, "a/b", true, luc(kT)).error().msg, "conv_id không hợp lệ");
}

class QuyetSafeTest : public SafeCtx {};

TEST_F(QuyetSafeTest, Table) {
  struct Ca {
    std::string ten;
    std::function<void()> chuanBi;
    std::optional<Result<NguonKetQua>> server;  // nullopt: no server
    bool safe;
    std::string nguon;
    std::function<void()> kiem;
  };
  bool giai = false;
  auto ton = [this](const char* f) { return fs::exists(conv() + "/" + f); };
  const std::string signedSafe = phongBi(kDongState, stateMau(true));
  ojson ns = stateMau(false);
  ns["config_version"] = 7;
  ns["issued_at"] = kT - 30;
  const std::string signedNot = phongBi(kDongState, ns);
  const std::vector<Ca> cases = {
      {"unsigned safe", [] {}, NguonKetQua{true, ""}, true, "server",
       [&] { EXPECT_EQ(docStateLocal(conv(), luc(kT)).safe, true); }},
      {"signed safe", [] {}, NguonKetQua{true, signedSafe}, true, "server",
       [&] { EXPECT_EQ(docTep(conv() + "/state.signed"), signedSafe); }},
      {"signed not safe",
       [&] {
         ASSERT_TRUE(GhiIntent(cfg_, "V").ok());
         for (const char* f : {"state.signed", "approved.signed", "state.local.json"}) ghiTep(conv() + "/" + f, "x");
       },
       NguonKetQua{false, signedNot}, false, "server",
       [&] {
         EXPECT_EQ(docHwm(conv()), (MocSafeOff{7, 6, kT - 30}));
         for (const char* f : {"state.signed", "approved.signed", "state.local.json", "intent.json"}) {
           EXPECT_FALSE(ton(f)) << f;
         }
         EXPECT_TRUE(giai);
       }},
      {"server down, intent", [&] { ASSERT_TRUE(GhiIntent(cfg_, "V").ok()); }, Result<NguonKetQua>(Err("mạng")), true,
       "intent", [] {}},
      {"unsigned not safe, intent", [&] { ASSERT_TRUE(GhiIntent(cfg_, "V").ok()); }, NguonKetQua{false, ""}, true,
       "intent", [] {}},
      {"forged signed not safe, intent", [&] { ASSERT_TRUE(GhiIntent(cfg_, "V").ok()); },
       NguonKetQua{false, latByteChuKy(signedNot)}, true, "intent", [&] { EXPECT_TRUE(ton("intent.json")); }},
      {"chat folder only", [&] { fs::create_directories(conv()); }, std::nullopt, true, "thu_muc_conv", [] {}},
      {"stored state, no server",
       [&] {
         ASSERT_TRUE(GhiSafeOff(cfg_, "V", 0, 0, 0).ok());
         ghiTep(conv() + "/state.signed", signedSafe);
       },
       std::nullopt, true, "state.signed", [] {}},
      {"stored state under the mark",
       [&] {
         ASSERT_TRUE(GhiSafeOff(cfg_, "V", 9, 9, kT).ok());
         ghiTep(conv() + "/state.signed", signedSafe);
       },
       std::nullopt, false, "chua-xac-nhan", [] {}},
      {"stored expired safe state",
       [&] {
         ASSERT_TRUE(GhiSafeOff(cfg_, "V", 0, 0, 0).ok());
         ojson p = stateMau();
         p["issued_at"] = kT - 4000;
         ghiTep(conv() + "/state.signed", phongBi(kDongState, p));
       },
       std::nullopt, true, "state.signed(hết hạn)", [] {}},
      {"nothing at all", [] {}, std::nullopt, false, "chua-xac-nhan", [] {}},
  };
  for (const auto& k : cases) {
    fs::remove_all(cfg_);
    fs::create_directories(cfg_);
    giai = false;
    k.chuanBi();
    QuyetOpts o;
    o.ConfigDir = cfg_;
    o.ConvID = "V";
    o.Keys = keys_;
    o.Now = [] { return luc(kT); };
    if (k.server) o.Server = [&] { return *k.server; };
    o.GiaiPhong = [&] { giai = true; };
    auto r = QuyetSafe(o);
    ASSERT_TRUE(r.ok()) << k.ten << ": " << r.error().msg;
    EXPECT_EQ(r->Safe, k.safe) << k.ten;
    EXPECT_EQ(r->Nguon, k.nguon) << k.ten;
    EXPECT_EQ(r->CanhBao, k.nguon == "chua-xac-nhan" ? kCanhBaoChuaXacNhan : "") << k.ten;
    k.kiem();
  }
}

TEST_F(QuyetSafeTest, StrictSourcesAndDamagedState) {
  QuyetOpts o;
  o.ConfigDir = cfg_;
  o.ConvID = "V";
  o.Keys = keys_;
  o.Now = [] { return luc(kT); };
  o.EverSafe = [] { return true; };
  auto r = QuyetSafe(o);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->Nguon, "ever_safe");
  EXPECT_TRUE(r->Safe);

  o.EverSafe = nullptr;
  fs::create_directories(conv());
  ASSERT_TRUE(GhiSafeOff(cfg_, "V", 0, 0, 0).ok());
  ghiTep(conv() + "/state.signed", "{\"payload\":\"e30=\",\"sig\":\"\"}");
  r = QuyetSafe(o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LoaiLoi::KhongXacNhan));
  EXPECT_EQ(r.error().msg,
            std::string(kErrKhongXacNhan) + ": state.signed không xác minh được (chữ ký không đọc được)");

  fs::remove(conv() + "/state.signed");
  fs::create_directory(conv() + "/state.signed");
  r = QuyetSafe(o);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LoaiLoi::KhongXacNhan));
  EXPECT_TRUE(r.error().msg.starts_with(std::string(kErrKhongXacNhan) + ": không đọc được state.signed ("));

  o.ConvID = "a.b";
  EXPECT_EQ(QuyetSafe(o).error().msg, "conv_id không hợp lệ");
}

TEST(VerifiedVersions, ShortFormsAndDisplayLine) {
  EXPECT_EQ(ChuoiBanDaKiemChung({}),
            "Claude 2.1.247 · Antigravity 1.5.10, 1.5.25 · Cursor 2026.11.13, 2026.12.04 · Codex 0.166.0");
  EXPECT_EQ(ChuoiBanDaKiemChung(Verified()), ChuoiBanDaKiemChung({}));
  struct Ca {
    const char *agent, *in, *out;
  };
  for (const Ca& k : {Ca{"cursor", "2026.12.04-3564be9", "2026.12.04"}, Ca{"codex", "codex-cli 0.166.0", "0.166.0"},
                      Ca{"claude", "  v2.1.247 (Claude Code)\nsecond line", "2.1.247"}, Ca{"cursor", "-x", "-x"},
                      Ca{"claude", "a-b", "a-b"}, Ca{"claude", " \n", ""}}) {
    EXPECT_EQ(RutGonPhienBan(k.agent, k.in), k.out) << k.in;
  }
  auto m = PhanTichVerified(
      "# comment\nClaude 2.0.1\nopencode 1.0\ncodex\n\ncursor\t2026.1.1-abc \nclaude  2.0.1\n"
      "claude 2.0.2\r\n");
  EXPECT_EQ(m, (BangVerified{{"claude", {"2.0.1", "2.0.2"}}, {"cursor", {"2026.1.1-abc"}}}));
  EXPECT_EQ(ChuoiBanDaKiemChung(m), "Claude 2.0.1, 2.0.2 · Cursor 2026.1.1");
  EXPECT_TRUE(PhanTichVerified("# only\n").empty());
}

}  // namespace
}  // namespace juv::safegate
