#include "internal/safegate/approvals.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/testkit_test.h"

namespace juv::safegate {
namespace {

using namespace testkit;

class SaveApprovals : public ThuMucTam {};

TEST_F(SaveApprovals, VerifiedNewerThanTheMarkStoredAsIs) {
  auto luu = [&](std::string_view blob) { return LuuBanDuyet(cfg_, "V", "u1", keys_, luc(kT), blob); };
  auto r = luu(latByteChuKy(phongBi(kDongDuyet, duyetMau())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "bản duyệt không hợp lệ: chữ ký sai");
  ojson het = duyetMau();
  het["issued_at"] = kT - 3600;
  r = luu(phongBi(kDongDuyet, het));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LoaiLoi::HetHan));
  EXPECT_EQ(r.error().msg, "bản duyệt không hợp lệ: bản ký đã hết hạn");
  EXPECT_FALSE(fs::exists(cfg_ + "/safe"));  // nothing written

  ASSERT_TRUE(GhiSafeOff(cfg_, "V", 4, 5, 200).ok());
  auto voi = [](int64_t iss) {
    ojson p = duyetMau();
    p["config_version"] = 5;
    p["approvals_epoch"] = 6;
    p["issued_at"] = iss;
    return phongBi(kDongDuyet, p);
  };
  const std::string cu = voi(200);
  r = LuuBanDuyet(cfg_, "V", "u1", keys_, luc(260), cu);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "bản duyệt cũ hơn mốc safe_off — từ chối");
  EXPECT_FALSE(fs::exists(conv() + "/approved.signed"));

  const std::string moi = voi(201);
  r = LuuBanDuyet(cfg_, "V", "u1", keys_, luc(260), moi);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->issued_at, 201);
  EXPECT_EQ(docTep(conv() + "/approved.signed"), moi);
  struct stat st;
  ASSERT_EQ(stat((conv() + "/approved.signed").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(LuuBanDuyet(cfg_, "a.b", "u1", keys_, luc(kT), moi).error().msg, "conv_id không hợp lệ");
}

std::string fmt_so(const std::string& dir, int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "s%04d.py", i);
  return dir + buf;
}

class CandidateScripts : public ThuMucTam {
 protected:
  std::vector<std::string> rels(const std::vector<UngVienScript>& v) {
    std::vector<std::string> out;
    for (const auto& s : v) out.push_back(s.Rel);
    return out;
  }
  const std::string mau = "^juv_safe/(tools|a|linked)/[^/]+\\.py$";
};

TEST_F(CandidateScripts, OnlyPlainFilesThatMatch) {
  const std::string t = cwd_ + "/juv_safe/";
  ghiTep(t + "tools/b.py", "print(1)");
  ghiTep(t + "tools/a.py", "a");
  ghiTep(t + "a/z.py", "z");
  ghiTep(t + "tools/big.py", std::string(262145, '#'));
  ghiTep(t + "tools/max.py", std::string(262144, '#'));
  ghiTep(t + "tools/two.py", "2");
  ASSERT_EQ(link((t + "tools/two.py").c_str(), (goc_ + "/two-link.py").c_str()), 0);
  ghiTep(t + "docs/d.py", "d");
  ghiTep(t + "images/i.py", "i");
  ghiTep(t + "tools/note.txt", "n");
  ghiTep(t + "tools/Bad name.py", "n");
  ghiTep(goc_ + "/outside/o.py", "o");
  fs::create_directory_symlink(goc_ + "/outside", t + "linked");
  fs::create_symlink(t + "tools/a.py", t + "tools/alias.py");
  ghiTep(cwd_ + "/top.py", "top");

  auto r = LietKeScriptUngVien(cwd_, mau, 200);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(rels(*r), (std::vector<std::string>{"juv_safe/a/z.py", "juv_safe/tools/a.py", "juv_safe/tools/b.py",
                                                "juv_safe/tools/max.py"}));
  EXPECT_EQ((*r)[2].Data, "print(1)");
  EXPECT_EQ((*r)[2].SHA256, sha256Hex("print(1)"));

  // A pattern that does not pass the rules; a working folder without juv_safe.
  EXPECT_FALSE(LietKeScriptUngVien(cwd_, "^juv_safe/docs/.+\\.py$", 200).ok());
  fs::create_directories(goc_ + "/empty");
  r = LietKeScriptUngVien(goc_ + "/empty", mau, 200);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(LietKeScriptUngVien(goc_ + "/none", mau, 200).ok());
}

TEST_F(CandidateScripts, CountsAndLimits) {
  const std::string t = cwd_ + "/juv_safe/tools/";
  fs::create_directories(t);
  for (int i = 0; i < 250; ++i) ghiTep(fmt_so(t, i), "x");
  auto r = LietKeScriptUngVien(cwd_, mau, 200);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  ASSERT_EQ(r->size(), 200u);
  EXPECT_EQ(r->front().Rel, "juv_safe/tools/s0000.py");
  EXPECT_EQ(r->back().Rel, "juv_safe/tools/s0199.py");

  // 5001 entries in all (the tools folder counts as one): the walk fails even
  // though the maximum was reached long before.
  for (int i = 250; i < 4999; ++i) ghiTep(fmt_so(t, i), "");
  r = LietKeScriptUngVien(cwd_, mau, 200);
  ASSERT_TRUE(r.ok()) << "5000 entries are still allowed";
  ghiTep(cwd_ + "/juv_safe/zz.txt", "");
  r = LietKeScriptUngVien(cwd_, mau, 200);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "quá nhiều mục dưới juv_safe/");
}

}  // namespace
}  // namespace juv::safegate
