#include "internal/safegate/notice.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/docs.h"
#include "internal/safegate/testkit_test.h"

namespace juv::safegate {
namespace {

using namespace testkit;

const std::string S = std::string(32, 'a') + std::string(32, 'b');
const std::string S2 = std::string(64, 'c');

class DauVet : public ThuMucTam {
 protected:
  void SetUp() override {
    ThuMucTam::SetUp();
    setenv("TZ", "UTC", 1);
    tzset();
    fs::create_directories(cwd_ + "/juv_safe/docs");
    ghiTep(conv() + "/state.signed", phongBi(kDongState, stateMau()));
  }
  Ctx ctx() {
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
    auto c = NapCtx(o);
    EXPECT_TRUE(c.ok()) << c.error().msg;
    return c.ok() ? *c : Ctx{};
  }
  std::vector<std::string> log() {
    std::vector<std::string> out;
    for (const auto& l : docHang(conv() + "/decisions.log")) out.push_back(l.substr(l.find('\t') + 1));
    return out;
  }
  std::string docs(const std::string& rel) const { return cwd_ + "/juv_safe/docs/" + rel; }
};

TEST_F(DauVet, UnseenScriptIsAnnouncedOnce) {
  Ctx c = ctx();
  ASSERT_EQ(c.TangHienTai(), "A");
  EXPECT_EQ(ThongBaoHashLa(c, "juv_safe/tools/a.py", S),
            "chat an toàn vừa chạy `juv_safe/tools/a.py` (mã băm aaaaaaaaaaaa…, tệp mới) — chưa từng thấy ở cuộc "
            "chat này");
  EXPECT_EQ(docTep(cfg_ + "/safe-hash/V"), S + "\tjuv_safe/tools/a.py\t1800000000\n");
  EXPECT_EQ(docTep(cfg_ + "/safe-notice/V"), "1800000000\tjuv_safe/tools/a.py\t" + S + "\ttệp mới\n");
  EXPECT_EQ(log(), (std::vector<std::string>{"NOTICE\thash-la rel=juv_safe/tools/a.py sha=" + S + " tệp mới"}));
  EXPECT_EQ(fs::status(cfg_ + "/safe-hash").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(cfg_ + "/safe-notice/V").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Seen now: nothing more is written.
  EXPECT_EQ(ThongBaoHashLa(c, "juv_safe/tools/a.py", S), "");
  EXPECT_EQ(docHang(cfg_ + "/safe-hash/V").size(), 1u);
  EXPECT_EQ(docHang(cfg_ + "/safe-notice/V").size(), 1u);
  EXPECT_EQ(log().size(), 1u);

  // The same path with other content.
  EXPECT_EQ(ThongBaoHashLa(c, "juv_safe/tools/a.py", S2),
            "chat an toàn vừa chạy `juv_safe/tools/a.py` (mã băm cccccccccccc…, tệp đã sửa) — chưa từng thấy ở cuộc "
            "chat này");
  EXPECT_EQ(DocSoHashLocal(cfg_, "V"),
            (std::vector<DongHash>{{S, "juv_safe/tools/a.py"}, {S2, "juv_safe/tools/a.py"}}));

  // Tabs and line feeds in a path are spaces in the ledger: two fields stay two.
  const std::string S3(64, 'd');
  EXPECT_NE(ThongBaoHashLa(c, "juv_safe/tools/x\ty\n.py", S3), "");
  EXPECT_EQ(DocSoHashLocal(cfg_, "V").back(), (DongHash{S3, "juv_safe/tools/x y .py"}));
  EXPECT_TRUE(DocSoHashLocal(cfg_, "../V").empty());
}

TEST_F(DauVet, HashesSeenElsewhere) {
  Ctx c = ctx();
  ASSERT_TRUE(GhiSoHashCloud(cfg_, "V",
                             {S + "\tjuv_safe/tools/a.py", std::string(63, 'e') + "\tjuv_safe/tools/e.py",
                              "no tab at all", S2.substr(0, 64) + "\tjuv_safe/tools/c\x01.py\textra"})
                  .ok());
  EXPECT_EQ(docTep(cfg_ + "/safe-hash-cloud/V"), S + "\tjuv_safe/tools/a.py\n" + S2 + "\tjuv_safe/tools/c .py\n");
  EXPECT_EQ(ThongBaoHashLa(c, "juv_safe/tools/a.py", S), "");
  // Marked as the same path with another hash by the cloud's ledger.
  EXPECT_NE(ThongBaoHashLa(c, "juv_safe/tools/a.py", std::string(64, 'f')).find("tệp đã sửa"), std::string::npos);

  // A run allowed in the log counts as seen; other verdicts do not.
  const std::string S4(64, '4'), S5(64, '5');
  ghiNhatKyTen(conv(), kTepNhatKy, "ALLOW", "run tang=A rel=juv_safe/tools/b.py sha=" + S4 + " nargs=0");
  ghiNhatKyTen(conv(), kTepNhatKy, "DENY", "run rel=juv_safe/tools/d.py sha=" + S5 + " x");
  EXPECT_EQ(ThongBaoHashLa(c, "juv_safe/tools/b.py", S4), "");
  EXPECT_NE(ThongBaoHashLa(c, "juv_safe/tools/d.py", S5).find("tệp mới"), std::string::npos);
  EXPECT_NE(ThongBaoHashLa(c, "juv_safe/tools/b.py", std::string(64, '6')).find("tệp đã sửa"), std::string::npos);

  EXPECT_EQ(GhiSoHashCloud(cfg_, "a/b", {}).error().msg, "conv không hợp lệ");
  ASSERT_TRUE(GhiSoHashCloud(cfg_, "V", {}).ok());
  EXPECT_EQ(docTep(cfg_ + "/safe-hash-cloud/V"), "");
}

TEST_F(DauVet, NoticesForDisplay) {
  std::string lines;
  for (int i = 0; i < 7; ++i) lines += "1800000000\tjuv_safe/tools/z.py\t" + S + "\ttệp mới\n";
  lines += "1800000000\tjuv_safe/tools/a.py\t" + S + "\ttệp mới\n";
  lines += "1800000060\tmem\t7\t120\tghi\n";
  lines += "abc\tdocs\tbăm cây docs đổi\t0\tsua\n";
  ghiTep(cfg_ + "/safe-notice/V", lines);
  GhiThongBaoRao(cfg_, "V", "hook\tbị gỡ");
  EXPECT_EQ(DocThongBaoScript(cfg_, "V", 3),
            (std::vector<std::string>{"08:01 15/01 · chat an toàn vừa GHI ZIDOri vào nhánh 7 (120 byte)",
                                      "00:00 01/01 · script vừa sửa tài liệu — băm cây docs đổi",
                                      DocThongBaoScript(cfg_, "V", 1)[0]}));
  EXPECT_TRUE(
      DocThongBaoScript(cfg_, "V", 1)[0].ends_with(" · rào an toàn BỊ HỎNG giữa phiên (hook bị gỡ) — phiên đã "
                                                   "bị dừng"));
  EXPECT_EQ(DocThongBaoScript(cfg_, "V", 4)[0],
            "08:00 15/01 · chạy `juv_safe/tools/a.py` (băm aaaaaaaaaaaa…, tệp mới)");
  EXPECT_TRUE(DocThongBaoScript(cfg_, "V", 0).empty());
  EXPECT_TRUE(DocThongBaoScript(cfg_, "x/y", 3).empty());

  // A last line of three fields: two results for three asked.
  ghiTep(cfg_ + "/safe-notice/W", "1\tx\tabc\tk\n2\tx\tab\tk\n3\tx\ty\n");
  EXPECT_EQ(DocThongBaoScript(cfg_, "W", 3),
            (std::vector<std::string>{"00:00 01/01 · chạy `x` (băm abc…, k)", "00:00 01/01 · chạy `x` (băm ab…, k)"}));

  // A folder at the notice path: writes are silent, nothing is read.
  fs::remove(cfg_ + "/safe-notice/V");
  fs::create_directories(cfg_ + "/safe-notice/V");
  Ctx c = ctx();
  GhiThongBaoRao(cfg_, "V", "x");
  datCoDocsSua(c, "d");
  EXPECT_NE(ThongBaoHashLa(c, "juv_safe/tools/n.py", S), "");
  EXPECT_TRUE(DocThongBaoScript(cfg_, "V", 3).empty());
}

TEST_F(DauVet, MemoryQuota) {
  Ctx c = ctx();
  int khoa = 0;
  c.XinKhoa = [&](const std::string& kind) -> Result<ThaKhoa> {
    EXPECT_EQ(kind, "mem");
    ++khoa;
    return ThaKhoa([&] { --khoa; });
  };
  EXPECT_EQ(MemChoGhi(c, "7", 0).error().msg, "bản ghi rỗng");
  EXPECT_EQ(khoa, 0);

  std::string so;
  for (int i = 0; i < 19; ++i) so += "1\t7\t10\n";
  so += "1\t7\n";  // two fields: not a record
  ghiTep(cfg_ + "/safe-mem/V", so);
  ASSERT_TRUE(MemChoGhi(c, "7", 120).ok());
  EXPECT_EQ(khoa, 0);
  EXPECT_EQ(docHang(cfg_ + "/safe-mem/V").back(), "1800000000\t7\t120");
  EXPECT_EQ(docHang(cfg_ + "/safe-notice/V").back(), "1800000000\tmem\t7\t120\tghi");
  EXPECT_EQ(log().back(), "NOTICE\tmem save topic=7 bytes=120 (20/20 bản ghi)");
  EXPECT_EQ(MemChoGhi(c, "7", 1).error().msg,
            "đã ghi 20 bản ghi ZIDOri trong phiên này — trần 20/phiên; nhờ người dùng mở phiên mới nếu cần ghi thêm");
  EXPECT_EQ(log().back(), "DENY\tmem save vượt trần 20 bản ghi/phiên");
  EXPECT_EQ(khoa, 0);

  // Bytes: 262000 counted (one line's third field is not a number: 0 bytes).
  ASSERT_TRUE(MemDatLaiPhien(cfg_, "V").ok());
  ASSERT_TRUE(MemDatLaiPhien(cfg_, "V").ok());  // already gone
  ghiTep(cfg_ + "/safe-mem/V", "1\t7\t200000\n1\t7\tabc\n1\t7\t62000\n");
  EXPECT_EQ(MemChoGhi(c, "7", 145).error().msg,
            "tổng dữ liệu ghi ZIDOri trong phiên sẽ vượt 256 KB (đã 262000 byte) — từ chối");
  EXPECT_EQ(log().back(), "DENY\tmem save vượt trần 262144 byte/phiên");
  EXPECT_EQ(docHang(cfg_ + "/safe-mem/V").size(), 3u);
  ASSERT_TRUE(MemChoGhi(c, "7", 144).ok());
  EXPECT_EQ(log().back(), "NOTICE\tmem save topic=7 bytes=144 (4/20 bản ghi)");

  ASSERT_TRUE(MemDatLaiPhien(cfg_, "V").ok());
  ASSERT_TRUE(MemChoGhi(c, "t\t9", 5).ok());
  EXPECT_EQ(log().back(), "NOTICE\tmem save topic=t 9 bytes=5 (1/20 bản ghi)");

  fs::remove(cfg_ + "/safe-mem/V");
  fs::create_directories(cfg_ + "/safe-mem/V");
  EXPECT_EQ(MemChoGhi(c, "7", 5).error().msg, "không ghi được sổ hạn mức (từ chối ghi): V không phải tệp thường");
  EXPECT_EQ(MemDatLaiPhien(cfg_, "../x").error().msg, "conv không hợp lệ");
  EXPECT_EQ(khoa, 0);

  // A busy lock is returned as it is.
  c.XinKhoa = [](const std::string&) -> Result<ThaKhoa> { return Err("bận"); };
  EXPECT_EQ(MemChoGhi(c, "7", 5).error().msg, "bận");
}

TEST_F(DauVet, DocsChangedByScriptFlag) {
  Ctx c = ctx();
  datCoDocsSua(c, "băm cây docs đổi sau khi script chạy");
  EXPECT_EQ(docTep(cfg_ + "/safe-docs-sua/V"), "1800000000\tbăm cây docs đổi sau khi script chạy\n");
  EXPECT_EQ(docTep(cfg_ + "/safe-notice/V"), "1800000000\tdocs\tbăm cây docs đổi sau khi script chạy\t0\tsua\n");
  EXPECT_EQ(log().back(), "DENY\tdocs_sua_boi_script: băm cây docs đổi sau khi script chạy");
  EXPECT_EQ(DocsSuaCanhBao(cfg_, "V"), "băm cây docs đổi sau khi script chạy");
  EXPECT_TRUE(CoDocsSuaBoiScript(cfg_, "V"));
  auto e = QuetDocs(&c);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(LoaiLoi::DocsBiSua));
  EXPECT_EQ(DocThongBaoScript(cfg_, "V", 1),
            (std::vector<std::string>{"08:00 15/01 · script vừa sửa tài liệu — băm cây docs đổi sau khi script chạy"}));
}

// Sparse files: the fingerprint counts sizes, not disk blocks.
void tepThua(const std::string& p, off_t size) {
  fs::create_directories(fs::path(p).parent_path());
  int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

TEST_F(DauVet, TreeFingerprint) {
  Ctx c = ctx();
  ghiTep(docs("a.txt"), "a");
  ghiTep(docs("sub/b.md"), "b");
  auto h0 = BamCayDocs(c);
  ASSERT_TRUE(h0.ok()) << h0.error().msg;
  EXPECT_EQ(h0->size(), 64u);
  EXPECT_EQ(*BamCayDocs(c), *h0);

  struct timespec cu[2] = {{1000, 0}, {1000, 0}};
  struct Ca {
    const char* ten;
    std::function<void()> doi;
  };
  const std::vector<Ca> cases = {
      {"new file", [&] { ghiTep(docs("c.txt"), ""); }},
      {"new folder", [&] { fs::create_directories(docs("d")); }},
      {"new picture folder", [&] { fs::create_directories(cwd_ + "/juv_safe/images"); }},
      {"rename file", [&] { fs::rename(docs("a.txt"), docs("a2.txt")); }},
      {"rename folder", [&] { fs::rename(docs("sub"), docs("sub2")); }},
      {"delete file", [&] { fs::remove(docs("sub2/b.md")); }},
      {"delete folder", [&] { fs::remove(docs("d")); }},
      {"size", [&] { ghiTep(docs("a2.txt"), "aa"); }},
      {"mtime", [&] { utimensat(AT_FDCWD, docs("a2.txt").c_str(), cu, 0); }},
  };
  std::string truoc = *h0;
  for (const auto& k : cases) {
    k.doi();
    auto h = BamCayDocs(c);
    ASSERT_TRUE(h.ok()) << k.ten << ": " << h.error().msg;
    EXPECT_NE(*h, truoc) << k.ten;
    EXPECT_EQ(*BamCayDocs(c), *h) << k.ten;
    truoc = *h;
  }

  // Strange entries.
  fs::create_symlink("a2.txt", docs("l"));
  auto e = BamCayDocs(c);
  ASSERT_FALSE(e.ok());
  ASSERT_TRUE(e.error().la.has_value());
  EXPECT_EQ(e.error().la->Path, "juv_safe/docs/l");
  EXPECT_EQ(e.error().la->Why, "là symlink");
  fs::remove(docs("l"));
  ASSERT_EQ(mkfifo(docs("p").c_str(), 0600), 0);
  EXPECT_EQ(BamCayDocs(c).error().la->Why, "không phải tệp thường");
  fs::remove(docs("p"));
  // A hard link is not the gate's business here.
  fs::create_hard_link(docs("a2.txt"), docs("h.txt"));
  EXPECT_TRUE(BamCayDocs(c).ok());
  fs::remove(docs("h.txt"));

  // Linked docs root.
  fs::rename(cwd_ + "/juv_safe/docs", cwd_ + "/juv_safe/real");
  fs::create_directory_symlink("real", cwd_ + "/juv_safe/docs");
  EXPECT_FALSE(BamCayDocs(c).ok());
  fs::remove(cwd_ + "/juv_safe/docs");
  // Missing docs root: a hyphen line, not an error.
  EXPECT_TRUE(BamCayDocs(c).ok());
}

TEST_F(DauVet, FingerprintLimits) {
  Ctx c = ctx();
  // A sampled file counts 128 KiB: 511 whole files of 256 KiB and two of 3 MiB
  // fill the 128 MiB budget exactly; one byte more is over.
  for (int i = 0; i < 511; ++i) tepThua(docs("f/" + std::to_string(i)), 262144);
  tepThua(docs("big1"), 3 << 20);
  tepThua(docs("big2"), 3 << 20);
  auto h = BamCayDocs(c);
  ASSERT_TRUE(h.ok()) << h.error().msg;
  ghiTep(docs("one"), "1");
  auto e = BamCayDocs(c);
  ASSERT_FALSE(e.ok());
  EXPECT_TRUE(e.error().is(LoaiLoi::QuaGioiHan));
  EXPECT_EQ(e.error().msg, errQuetQuaGioiHan().msg);

  // Entries: 2000 pass (folders count), 2001 do not.
  fs::remove_all(docs(""));
  fs::create_directories(docs("d"));
  for (int i = 0; i < 1999; ++i) ghiTep(docs("d/" + std::to_string(i)), "");
  EXPECT_TRUE(BamCayDocs(c).ok());
  ghiTep(cwd_ + "/juv_safe/images/x", "");
  EXPECT_TRUE(BamCayDocs(c).error().is(LoaiLoi::QuaGioiHan));
}

TEST_F(DauVet, DangerousFilesSinceSnapshot) {
  ghiTep(docs("a.txt"), "a");
  ghiTep(docs("b.py"), "b");
  ghiTep(docs("k/keep.SH"), "k");
  const SnapshotDocs truoc = snapshotDocsMeta(cwd_);
  EXPECT_EQ(truoc.size(), 3u);
  EXPECT_EQ(truoc.at("juv_safe/docs/a.txt").size, 1);
  ghiTep(docs("x.sh"), "#!/bin/sh");
  ghiTep(docs("a.txt"), "changed");
  fs::remove(docs("b.py"));
  EXPECT_EQ(lietKeTepDocsNguyHiem(cwd_, &truoc), (std::vector<std::string>{"juv_safe/docs/x.sh"}));

  // Without an earlier snapshot every dangerous file is new, links included,
  // in byte order, by the extension after the last dot of the last name.
  fs::create_symlink("/etc/passwd", docs("z.Desktop"));
  ghiTep(cwd_ + "/juv_safe/images/run.exe", "");
  ghiTep(docs("v.1/noext"), "");
  EXPECT_EQ(lietKeTepDocsNguyHiem(cwd_, nullptr),
            (std::vector<std::string>{"juv_safe/docs/k/keep.SH", "juv_safe/docs/x.sh", "juv_safe/docs/z.Desktop",
                                      "juv_safe/images/run.exe"}));
  EXPECT_TRUE(snapshotDocsMeta(cwd_ + "/missing").empty());
}

TEST_F(DauVet, StaticReview) {
  const std::string proc =
      "script sinh tiến trình/lệnh hệ thống (subprocess, os.system/popen/exec*/spawn*/fork, pty, multiprocessing) — có "
      "thể chạy BẤT KỲ lệnh nào";
  const std::string net =
      "script dùng mạng (socket/urllib/requests/http.client/smtplib…) — có thể gửi dữ liệu ra ngoài hoặc tải mã về";
  EXPECT_EQ(QuetTinh("import subprocess, requests\n"), (std::vector<std::string>{proc, net}));
  EXPECT_TRUE(QuetTinh("print('hello')\n").empty());

  auto tmux = QuetTinh("os_cmd = 'tmux new'\nx = 'TMUX  NEW -d'\n");
  ASSERT_EQ(tmux.size(), 1u);
  EXPECT_EQ(
      tmux[0],
      "script gọi «tmux new» — tiến trình do systemd/cron/at/D-Bus sinh ra nằm NGOÀI cây tiến trình nên JUV KHÔNG "
      "dọn được sau khi run thoát; chỉ duyệt nếu bạn tin script");
  EXPECT_EQ(QuetTinhThoatCay("nohup x; crontab -l; setsid y; nohup z; at 5pm").size(), 4u);
  EXPECT_TRUE(QuetTinhThoatCay("format(x); whatsup").empty());

  EXPECT_EQ(QuetTinh("p = 'juv_safe/docs/a'\nf = open(p)\n"),
            (std::vector<std::string>{"script nhắc tới juv_safe/docs|images và có thao tác tệp (open() — script không "
                                      "được ghi vào docs/images; nếu ghi, JUV sẽ khoá việc đọc docs tới khi bạn xác "
                                      "nhận"}));
  EXPECT_EQ(QuetTinhGhiDocs("JUV_SAFE\\\\Images; x | tee y"),
            (std::vector<std::string>{"script nhắc tới juv_safe/docs|images và có thao tác tệp (tee) — script không "
                                      "được ghi vào docs/images; nếu ghi, JUV sẽ khoá việc đọc docs tới khi bạn xác "
                                      "nhận"}));
  EXPECT_EQ(QuetTinhGhiDocs("print('juv_safe/images')"),
            (std::vector<std::string>{"script nhắc tới juv_safe/docs|images — kiểm tra kỹ nó có ghi vào đó không"}));
  EXPECT_EQ(QuetTinhGhiDocs("p = '../docs'"),
            (std::vector<std::string>{
                "script dựng đường dẫn có «..» gần docs/images — có thể ghi vào docs bằng đường vòng"}));

  struct Ca {
    std::string text;
    std::string dau;  // the start of the one warning
  };
  for (const Ca& k :
       {Ca{"exec (code)", "script nạp/chạy mã động"}, Ca{"import importlib", "script đổi đường nạp"},
        Ca{"import ctypes", "script tạo liên kết tệp"}, Ca{"open('o.txt', 'w')", "script GHI/xoá"},
        Ca{"shutil.rmtree(d)", "script GHI/xoá"}, Ca{"p.write_text( s)", "script GHI/xoá"},
        Ca{"os.posix_spawnp(x)", "script sinh tiến trình"}, Ca{"import websockets", "script dùng mạng"}}) {
    auto v = QuetTinhNguyHiem(k.text);
    ASSERT_EQ(v.size(), 1u) << k.text;
    EXPECT_TRUE(v[0].starts_with(k.dau)) << k.text << ": " << v[0];
  }
  auto arg = QuetTinhNguyHiem("import sys\nprint(open(sys.argv[1]).read())");
  ASSERT_EQ(arg.size(), 1u);
  EXPECT_TRUE(arg[0].starts_with("script đọc/mở tệp theo ĐƯỜNG DẪN do đối số/nhập truyền vào"));
  EXPECT_TRUE(QuetTinhNguyHiem("mysubprocess = 1; os.systems").empty());

  // Hidden controls: each once, first six shown.
  EXPECT_EQ(QuetTinhKyTuAn("a\x01\x02\x03\x01\x04\x05\x06\x07\x1b\tb\r\n"),
            (std::vector<std::string>{"script chứa ký tự điều khiển ẩn (\\x01, \\x02, \\x03, \\x04, \\x05, \\x06…) — "
                                      "có thể ẩn chuỗi escape terminal hoặc làm lệch hiển thị; kiểm tra kỹ từng dòng "
                                      "trước khi duyệt"}));
  EXPECT_EQ(QuetTinhKyTuAn("\x7f\x0b"), (std::vector<std::string>{"script chứa ký tự điều khiển ẩn (\\x7f, \\x0b) — "
                                                                  "có thể ẩn chuỗi escape terminal hoặc làm lệch "
                                                                  "hiển thị; kiểm tra kỹ từng dòng trước khi duyệt"}));
  EXPECT_EQ(QuetTinh("x = 1 # \u202e"),
            (std::vector<std::string>{"script chứa ký tự điều khiển hướng Unicode Bidi (\\u202e) — có thể đảo chiều "
                                      "hiển thị mã nguồn (Trojan Source); kiểm tra kỹ trước khi duyệt"}));
  auto hai = QuetTinhKyTuAn("\x01\u2066\u061c");
  ASSERT_EQ(hai.size(), 2u);
  EXPECT_NE(hai[1].find("(\\u2066, \\u061c)"), std::string::npos);
  // Invalid UTF-8 is not flagged, and neither are look-alikes of the controls.
  EXPECT_TRUE(QuetTinhKyTuAn(std::string("\xe2\x80\xff \xc0\x81 \xe2\x80")).empty());
}

}  // namespace
}  // namespace juv::safegate
