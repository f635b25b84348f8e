// The gate's decision over caller, level and the target's roles; its
// refusal texts; the strict reading of a board.
#include "internal/server/features/teamgate/teamgate.h"

#include <gtest/gtest.h>

namespace juv::server {
namespace {

ViecQD job(const std::string& slug, std::map<std::string, int64_t> vai, const std::string& state = "dang") {
  ViecQD v;
  v.slug = slug;
  v.ten = "Sửa lỗi đăng nhập của trang chủ";
  v.hienTrang = state;
  v.vai = std::move(vai);
  return v;
}

TEST(TeamGateDecision, CallerLevelAndRolesTable) {
  const BenGoi leader{LoaiBen::Agent, 12}, member{LoaiBen::Agent, 13}, outsider{LoaiBen::Agent, 20},
      coder{LoaiBen::Agent, 15}, la{LoaiBen::La, 0};
  // 12 leads s1 (13 plans, 15 codes); 30 leads s2 alone; s3 has no Leader.
  const std::vector<ViecQD> board = {job("s1", {{"dp", 12}, {"p", 13}, {"c", 15}}), job("s2", {{"dp", 30}}),
                                     job("s3", {{"dp", 0}, {"c", 40}}), job("old", {{"dp", 99}, {"c", 50}}, "xong"),
                                     job("cu", {{"dp", 99}, {"c", 51}}, "cu")};
  struct Case {
    const char* name;
    QuyenDoi hd;
    BenGoi bg;
    int64_t dich;
    bool anHan;
    bool cho;
    const char* ma;
    const char* slug;
  } cases[] = {
      {"leader stops member", hdDung, leader, 15, false, true, "", ""},
      {"member stops member", hdDung, member, 15, false, false, "chat_thuoc_doi", "s1"},
      {"outsider stops member", hdDung, outsider, 15, false, false, "chat_thuoc_doi", "s1"},
      {"member deletes itself", hdXoa, coder, 15, false, false, "chat_thuoc_doi", "s1"},
      {"leader stops itself", hdDung, leader, 12, false, true, "", ""},
      {"member stops leader", hdDung, member, 12, false, false, "chat_thuoc_doi", "s1"},
      {"member talks to member", hdTiem, member, 15, false, true, "", ""},
      {"leader talks to member", hdTiem, leader, 15, false, true, "", ""},
      {"outsider talks to member", hdTiem, outsider, 15, false, false, "chat_thuoc_doi", "s1"},
      {"anyone talks to a leader", hdTiem, outsider, 12, false, true, "", ""},
      {"anyone talks to a lone leader", hdTiem, outsider, 30, false, true, "", ""},
      {"outsider schedules for member", hdHenGio, outsider, 13, false, false, "chat_thuoc_doi", "s1"},
      {"no job: anything goes", hdXoa, outsider, 77, false, true, "", ""},
      {"done job restricts nothing", hdDung, outsider, 50, false, true, "", ""},
      {"old job restricts nothing", hdRebind, outsider, 51, false, true, "", ""},
      {"no leader: nobody manages", hdDung, {LoaiBen::Agent, 40}, 40, false, false, "chat_thuoc_doi", "s3"},
      {"no leader: caller 0 is no leader", hdDung, {LoaiBen::Agent, 0}, 40, false, false, "chat_thuoc_doi", "s3"},
      {"unknown pass talks in grace", hdTiem, la, 15, true, true, "an-han", ""},
      {"unknown pass talks after grace", hdTiem, la, 15, false, false, "giay_la", "s1"},
      {"unknown pass stops in grace", hdDung, la, 15, true, false, "giay_la", "s1"},
      {"unknown pass talks to a leader", hdTiem, la, 12, false, true, "", ""},
      {"unknown pass stops a leader", hdDung, la, 12, true, false, "giay_la", "s1"},
      {"unknown pass, no job", hdXoa, la, 77, false, true, "", ""},
      {"target 0 is in no job", hdDung, outsider, 0, false, true, "", ""},
  };
  for (const auto& c : cases) {
    KetQuaQD kq = quyetDinh(c.hd, c.bg, c.dich, c.anHan, board);
    EXPECT_EQ(kq.cho, c.cho) << c.name;
    EXPECT_EQ(kq.ma, c.ma) << c.name;
    EXPECT_EQ(kq.viec ? kq.viec->slug : "", c.slug) << c.name;
  }
}

TEST(TeamGateDecision, LevelThreeNamesTheFirstMemberJob) {
  // 15 leads s1 and is a member of s2: talking to it from outside is refused on s2.
  std::vector<ViecQD> board = {job("s1", {{"dp", 15}}), job("s2", {{"dp", 7}, {"d", 15}}),
                               job("s3", {{"dp", 8}, {"c", 15}})};
  KetQuaQD kq = quyetDinh(hdTiem, {LoaiBen::Agent, 20}, 15, false, board);
  ASSERT_FALSE(kq.cho);
  EXPECT_EQ(kq.viec->slug, "s2");
  // A team mate in any of its member jobs may talk; the Leader of s3 may stop it, the one of s1 (itself) too.
  EXPECT_TRUE(quyetDinh(hdTiem, {LoaiBen::Agent, 8}, 15, false, board).cho);
  EXPECT_TRUE(quyetDinh(hdDung, {LoaiBen::Agent, 8}, 15, false, board).cho);
  EXPECT_TRUE(quyetDinh(hdDung, {LoaiBen::Agent, 15}, 15, false, board).cho);
  EXPECT_EQ(quyetDinh(hdDung, {LoaiBen::Agent, 20}, 15, false, board).viec->slug, "s1");
}

TEST(TeamGateTexts, RefusalsNameTheLeaderAndTheCommand) {
  const std::string J = "/opt/juv/bin/juv";
  ViecQD s1 = job("s1", {{"dp", 12}, {"c", 15}});
  KetQuaQD kq{false, "chat_thuoc_doi", s1, ""};
  EXPECT_EQ(loiTu403(hdDung, 15, kq, J),
            "chat 15 thuộc việc 's1' của Leader 12 — chỉ Leader 12 (hoặc người dùng trên giao diện JUV) được dừng "
            "chat này; muốn nhờ thì nhắn Leader: /opt/juv/bin/juv chat 12 --title \"Sửa lỗi đăng nhập của\" "
            "\"<lời nhắn>\"; cần đội riêng thì tạo chat mới bằng juv code");
  EXPECT_EQ(loiTu403(hdTiem, 15, kq, J),
            "chat 15 thuộc việc 's1' của Leader 12 — muốn nhờ thì nhắn Leader: /opt/juv/bin/juv chat 12 --title "
            "\"Sửa lỗi đăng nhập của\" \"<lời nhắn>\"; cần đội riêng thì tạo chat mới bằng juv code");
  ViecQD noLead = job("s1", {{"c", 15}});
  KetQuaQD kn{false, "chat_thuoc_doi", noLead, ""};
  EXPECT_EQ(loiTu403(hdDung, 15, kn, J),
            "chat 15 thuộc việc 's1' chưa có Leader — hành động 'dừng' chỉ làm được trên giao diện JUV: nhờ "
            "cô/người dùng");
  EXPECT_EQ(loiTu403(hdHuyLuot, 15, kn, J),
            "chat 15 thuộc việc 's1' chưa có Leader — hành động 'huỷ lượt chạy của' chỉ làm được trên giao diện JUV: "
            "nhờ cô/người dùng");
  EXPECT_EQ(loiTu403(hdTiem, 15, kn, J),
            "chat 15 thuộc việc 's1' chưa có Leader — nhờ cô/người dùng trên giao diện JUV");
  KetQuaQD kl{false, "giay_la", s1, ""};
  EXPECT_EQ(loiTu403(hdTiem, 15, kl, J),
            "chat 15 thuộc việc 's1' nhưng giấy thông hành của bạn không nhận ra (hết hạn hoặc phiên cũ) — mở lại "
            "phiên chat của bạn rồi gọi lại; hoặc nhờ người dùng làm trên giao diện JUV");
  // Without a title the slug stands in.
  ViecQD untitled = s1;
  untitled.ten = "";
  EXPECT_NE(loiTu403(hdTiem, 15, {false, "chat_thuoc_doi", untitled, ""}, J).find("--title \"s1\""), std::string::npos);
}

TEST(TeamGateTexts, ShortTitle) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  Sửa lỗi đăng nhập của trang chủ  ", "Sửa lỗi đăng nhập của"},
      {"a \"b\" `c`\nd\r\ne f g", "a b c d e"},
      {"\"\"", ""},
      {"một  \t hai", "một hai"},
  };
  for (const auto& c : cases) EXPECT_EQ(tenNgan(c.in), c.want) << c.in;
}

TEST(TeamGateBoard, StrictDecoding) {
  auto ok = giaiBangViec(
      R"({"viec":[{"slug":"s1","ten":"T","hien_trang":"dang","vai":{"dp":12,"c":15},"log_cuoi":{"id":3}},{}]})");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].role("dp"), 12);
  EXPECT_EQ((*ok)[0].role("p"), 0);
  EXPECT_EQ((*ok)[0].logCuoi, 3);
  EXPECT_TRUE((*ok)[1].hoatDong());
  EXPECT_TRUE(giaiBangViec(R"({})").ok());
  for (const char* bad : {"", "[]", "{\"viec\":{}}", "{\"viec\":[1]}", "{\"viec\":[{\"slug\":3}]}",
                          "{\"viec\":[{\"vai\":{\"dp\":\"12\"}}]}", "{\"viec\":[{\"vai\":{\"dp\":1.5}}]}",
                          "{\"viec\":[{\"log_cuoi\":{\"id\":\"x\"}}]}"})
    EXPECT_FALSE(giaiBangViec(bad).ok()) << bad;
  EXPECT_FALSE(giaiBangViec("{\"viec\":[\"" + std::string(1 << 20, 'a') + "\"]}").ok());
}

}  // namespace
}  // namespace juv::server
