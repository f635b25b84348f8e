#include "internal/safegate/signed.h"

#include <gtest/gtest.h>

#include "internal/safegate/testkit_test.h"

namespace juv::safegate {
namespace {

using namespace testkit;

TEST(SafeKeys, KeySetFromTableAndList) {
  const std::string k1 = maBase64(std::string(32, '\x01'));
  const std::string k2 = maBase64(std::string(32, '\x02'));
  const std::string ngan = maBase64(std::string(31, '\x03'));
  // Bad entries are skipped silently; a list entry replaces an embedded key.
  KeySet ks = khoaTu({{"e1", k1}, {"", k1}, {"e2", ngan}, {"e3", "không base64"}},
                     "e1=" + k2 + ",=" + k1 + ",x," + "b1=" + ngan + ",b2=" + k1 + ", b3=" + k1 + ",b4=" + k1 + " ");
  std::vector<std::string> ids;
  for (const auto& [id, k] : ks) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::string>{" b3", "b2", "e1"}));
  EXPECT_EQ(ks["e1"][0], 2);
  EXPECT_TRUE(khoaTu({}, "").empty());
  // The compiled set is the build setting's list, nothing else.
  EXPECT_EQ(KhoaNhung(), khoaTu({}, JUV_SAFE_KEYS_BUILT));
}

TEST(SafeKeys, StandardBase64Only) {
  EXPECT_EQ(giaiBase64("YWJj"), "abc");
  EXPECT_EQ(giaiBase64("YWI="), "ab");
  EXPECT_EQ(giaiBase64("YQ=="), "a");
  EXPECT_EQ(giaiBase64(""), "");
  for (const char* bad : {"YWJ", "YQ", "YW=j", "Y===", "YWJj\n", "YW_j", "YW-j", "=YWJ"}) {
    EXPECT_FALSE(giaiBase64(bad).has_value()) << bad;
  }
  EXPECT_EQ(maBase64("\xfb\xff"), "+/8=");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

class SignedState : public ThuMucTam {};

TEST_F(SignedState, EnvelopeAndStateRefusals) {
  auto voi = [](std::initializer_list<std::pair<const char*, ojson>> sua) {
    ojson p = stateMau();
    for (const auto& [k, v] : sua) p[k] = v;
    return p;
  };
  const std::string tot = phongBi(kDongState, stateMau());
  ASSERT_TRUE(KiemBanState(tot, keys_, "u1", "V", luc(kT)).ok());
  struct Ca {
    std::string ten, blob, user, conv, loi;
  };
  const std::vector<Ca> cases = {
      {"flipped sig byte", latByteChuKy(tot), "u1", "V", "chữ ký sai"},
      {"unknown kid", phongBi(kDongState, voi({{"kid", "zz"}})), "u1", "V", "kid \"zz\" không có trong khoá nhúng"},
      {"too large", std::string(1048577, ' '), "u1", "V", "bản ký rỗng hoặc quá lớn"},
      {"empty", "", "u1", "V", "bản ký rỗng hoặc quá lớn"},
      {"approvals line over a state", phongBi(kDongDuyet, stateMau()), "u1", "V", "chữ ký sai"},
      {"typ approved", phongBi(kDongState, voi({{"typ", "approved"}})), "u1", "V", "sai loại bản ký (\"approved\")"},
      {"empty user_id, no caller id", phongBi(kDongState, voi({{"user_id", ""}})), "", "V",
       "state của người dùng khác"},
      {"other user", tot, "u2", "V", "state của người dùng khác"},
      {"other chat", tot, "u1", "W", "state của cuộc chat khác"},
      {"bad caller chat id", tot, "u1", "V.", "state của cuộc chat khác"},
      {"negative epoch", phongBi(kDongState, voi({{"approvals_epoch", -1}})), "u1", "V",
       "config_version/approvals_epoch âm"},
      {"max_age over 7 days", phongBi(kDongState, voi({{"max_age", 604801}})), "u1", "V",
       "max_age không hợp lệ (trần 168h0m0s)"},
      {"max_age 0", phongBi(kDongState, voi({{"max_age", 0}})), "u1", "V", "max_age không hợp lệ (trần 168h0m0s)"},
      {"issued 6 min ahead", phongBi(kDongState, voi({{"issued_at", kT + 360}})), "u1", "V", "issued_at ở tương lai"},
      {"safe not a bool", phongBi(kDongState, voi({{"safe", "yes"}})), "u1", "V",
       "payload state hỏng: trường \"safe\" sai kiểu"},
      {"not JSON", "{", "u1", "V", "bản ký không phải JSON phong bì: không phải JSON"},
      {"payload not base64", R"({"payload":"@@@@","sig":""})", "u1", "V", "payload không đọc được"},
      {"short sig", phongBiTho(stateMau().dump(), "abc"), "u1", "V", "chữ ký không đọc được"},
      {"payload without kid", phongBiTho("{\"typ\":\"state\"}", std::string(64, 'x')), "u1", "V", "thiếu kid"},
      {"payload not an object", phongBiTho("[1]", std::string(64, 'x')), "u1", "V", "thiếu kid"},
  };
  for (const auto& c : cases) {
    auto r = KiemBanState(c.blob, keys_, c.user, c.conv, luc(kT));
    ASSERT_FALSE(r.ok()) << c.ten;
    EXPECT_EQ(r.error().msg, c.loi) << c.ten;
  }
}

TEST_F(SignedState, TimeWindow) {
  auto ky = [](int64_t issued, int64_t maxAge) {
    ojson p = stateMau();
    p["issued_at"] = issued;
    p["max_age"] = maxAge;
    return phongBi(kDongState, p);
  };
  // The ceiling itself is accepted; 4 minutes ahead is within the skew.
  EXPECT_TRUE(KiemBanState(ky(kT - 10, 604800), keys_, "", "V", luc(kT)).ok());
  EXPECT_TRUE(KiemBanState(ky(kT + 240, 60), keys_, "", "V", luc(kT)).ok());
  // Valid strictly before issued_at + max_age.
  const std::string b = ky(kT - 100, 100);
  auto r = KiemBanState(b, keys_, "", "V", luc(kT));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LoaiLoi::HetHan));
  EXPECT_EQ(r.error().msg, "bản ký đã hết hạn");
  auto h = KiemBanStateHetHan(b, keys_, "", "V", luc(kT));
  ASSERT_TRUE(h.ok());
  EXPECT_TRUE(h->hetHan);
  EXPECT_EQ(h->st.user_id, "u1");
  EXPECT_FALSE(KiemBanStateHetHan(b, keys_, "", "V", luc(kT - 1))->hetHan);
}

TEST_F(SignedState, ApprovalsChecks) {
  ASSERT_TRUE(KiemBanDuyet(phongBi(kDongDuyet, duyetMau()), keys_, "u1", "V", luc(kT)).ok());
  auto voi = [](const char* k, ojson v) {
    ojson p = duyetMau();
    p[k] = std::move(v);
    return phongBi(kDongDuyet, p);
  };
  auto item = [](const char* rel, std::string sha) { return ojson{{"rel", rel}, {"sha256", sha}}; };
  const std::string h = std::string(64, 'b');
  struct Ca {
    std::string ten, blob, user, loi;
  };
  const std::vector<Ca> cases = {
      {"max_age over 72h", voi("max_age", 259201), "u1", "max_age không hợp lệ (trần 72h0m0s)"},
      {"no caller user", phongBi(kDongDuyet, duyetMau()), "", "bản duyệt của người dùng khác"},
      {"other chat", voi("conv_id", "W"), "u1", "bản duyệt của cuộc chat khác"},
      {"typ state", voi("typ", "state"), "u1", "sai loại bản ký (\"state\")"},
      {"bad pattern", voi("pattern", "^juv_safe/docs/.*\\.md$"), "u1",
       "pattern trong bản duyệt: regex không được trỏ vào docs/ hay images/"},
      {"dot element", voi("items", ojson::array({item("juv_safe/tools/./a.py", h)})), "u1",
       "rel chưa chuẩn hoá trong bản duyệt: \"juv_safe/tools/./a.py\""},
      {"outside the pattern", voi("items", ojson::array({item("juv_safe/x.py", h)})), "u1",
       "rel \"juv_safe/x.py\" không khớp pattern"},
      {"upper-case hash", voi("items", ojson::array({item("juv_safe/tools/a.py", std::string(64, 'A'))})), "u1",
       "sha256 sai định dạng"},
      {"repeated rel", voi("items", ojson::array({item("juv_safe/tools/a.py", h), item("juv_safe/tools/a.py", h)})),
       "u1", "rel trùng trong bản duyệt"},
  };
  for (const auto& c : cases) {
    auto r = KiemBanDuyet(c.blob, keys_, c.user, "V", luc(kT));
    ASSERT_FALSE(r.ok()) << c.ten;
    EXPECT_EQ(r.error().msg, c.loi) << c.ten;
  }
  EXPECT_TRUE(KiemBanDuyet(voi("max_age", 259200), keys_, "u1", "V", luc(kT)).ok());
  EXPECT_TRUE(KiemBanDuyet(voi("items", ojson::array()), keys_, "u1", "V", luc(kT)).ok());
  auto r = KiemBanDuyet(voi("issued_at", kT - 3600), keys_, "u1", "V", luc(kT));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(LoaiLoi::HetHan));
}

}  // namespace
}  // namespace juv::safegate
