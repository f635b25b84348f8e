#include "internal/safegate/docs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

#include "internal/safegate/chatdir.h"
#include "internal/safegate/testkit_test.h"

namespace juv::safegate {
namespace {

using namespace testkit;
using std::chrono::milliseconds;

// The tests' clock: it stands still unless buoc is set, then every reading
// moves it on by buoc.
struct DongHoTay {
  std::atomic<int64_t> ms{kT * 1000};
  std::atomic<int64_t> buoc{0};
  ThoiDiem doc() { return ThoiDiem(milliseconds(ms.fetch_add(buoc))); }
};

class DocsArea : public ThuMucTam {
 protected:
  void SetUp() override {
    ThuMucTam::SetUp();
    docs_ = cwd_ + "/juv_safe/docs/";
    ghiTep(docs_ + "a.md", "a\nb\nxin chao\n");
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 0;
    tm.tm_mday = 2;
    tm.tm_hour = 3;
    tm.tm_min = 4;
    tm.tm_sec = 5;
    tm.tm_isdst = -1;
    moc_ = std::mktime(&tm);
    datGio(docs_ + "a.md");
    ghiTep(conv() + "/state.signed", phongBi(kDongState, stateMau()));
  }
  void datGio(const std::string& p) {
    struct timespec ts[2] = {{moc_, 0}, {moc_, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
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
    o.Now = [this] { return gio_.doc(); };
    o.GOOS = "linux";
    auto c = NapCtx(o);
    EXPECT_TRUE(c.ok()) << c.error().msg;
    return c.ok() ? *c : Ctx{};
  }
  // Runs a command; its output or its error text.
  template <class F>
  std::string chay(F f, bool* ok = nullptr) {
    std::string out;
    auto e = f([&](std::string_view s) {
      out += s;
      return Status{};
    });
    if (ok) *ok = !e.has_value();
    return e ? "LỖI: " + e->msg : out;
  }
  std::string dongCuoi() {
    auto lines = docHang(conv() + "/decisions.log");
    if (lines.empty()) return "";
    const std::string& l = lines.back();
    return l.substr(l.find('\t') + 1);
  }
  std::string ls(const Ctx& c, std::string_view p = "") {
    return chay([&](const GhiRa& w) { return LietKeTai(c, p, w); });
  }
  std::string doc(const Ctx& c, std::string_view p) {
    return chay([&](const GhiRa& w) { return DocTai(c, p, w); });
  }
  std::string grep(const Ctx& c, std::string_view m, std::string_view p = "") {
    return chay([&](const GhiRa& w) { return TimTai(c, m, p, w); });
  }
  std::string docs_;
  std::time_t moc_ = 0;
  DongHoTay gio_;
};

TEST_F(DocsArea, ListingDocsAndPictures) {
  Ctx c = ctx();
  EXPECT_EQ(ls(c), "f 13 2026-01-02T03:04:05 a.md\n");
  EXPECT_EQ(dongCuoi(), "ALLOW\tls rel=juv_safe/docs");

  fs::create_directories(docs_ + "sub");
  ghiTep(docs_ + "sub/c.txt", "cc");
  datGio(docs_ + "sub/c.txt");
  datGio(docs_ + "sub");
  ghiTep(cwd_ + "/juv_safe/images/p.png", "png");
  datGio(cwd_ + "/juv_safe/images/p.png");
  EXPECT_EQ(ls(c),
            "f 13 2026-01-02T03:04:05 a.md\n"
            "d 0 2026-01-02T03:04:05 sub/\n"
            "f 2 2026-01-02T03:04:05 sub/c.txt\n"
            "f 3 2026-01-02T03:04:05 juv_safe/images/p.png\n");
  EXPECT_EQ(ls(c, "sub"), "f 2 2026-01-02T03:04:05 c.txt\n");
  EXPECT_EQ(dongCuoi(), "ALLOW\tls rel=juv_safe/docs/sub");
}

TEST_F(DocsArea, PrintingOneFile) {
  Ctx c = ctx();
  ghiTep(docs_ + "notes/a.md", "ghi chú");
  ghiTep(docs_ + "max", std::string(1048576, 'm'));
  ghiTep(docs_ + "big", std::string(1048577, 'b'));
  ghiTep(cwd_ + "/juv_safe/tools/x.py", "x");
  EXPECT_EQ(doc(c, "notes/a.md"), "ghi chú");
  EXPECT_EQ(dongCuoi(), "ALLOW\tdoc rel=juv_safe/docs/notes/a.md size=8");
  EXPECT_EQ(doc(c, "juv_safe/docs/notes/a.md"), "ghi chú");
  EXPECT_EQ(doc(c, "max").size(), 1048576u);
  struct Ca {
    std::string path, loi, log;
  };
  for (const Ca& k : {Ca{"juv_safe/tools/x.py", "chỉ đọc được trong juv_safe/docs và juv_safe/images",
                         "DENY\tdoc chỉ đọc được trong juv_safe/docs và juv_safe/images"},
                      Ca{"juv_safe", "chỉ đọc được trong juv_safe/docs và juv_safe/images", ""},
                      Ca{"-a", "đường dẫn không được bắt đầu bằng -", "DENY\tdoc đường dẫn không được bắt đầu bằng -"},
                      Ca{"../x", "cấm '..' trong đường dẫn", ""},
                      Ca{"big", "juv_safe/docs/big lớn hơn 1048576 byte",
                         "DENY\tdoc rel=juv_safe/docs/big juv_safe/docs/big lớn hơn 1048576 byte"}}) {
    EXPECT_EQ(doc(c, k.path), "LỖI: " + k.loi) << k.path;
    if (!k.log.empty()) {
      EXPECT_EQ(dongCuoi(), k.log) << k.path;
    }
  }
}

TEST_F(DocsArea, Searching) {
  Ctx c = ctx();
  EXPECT_EQ(grep(c, "chao"), "a.md:3:xin chao\n");
  EXPECT_EQ(dongCuoi(),
            "ALLOW\tgrep maulen=4 mausha=266dd25dac03fce9c8fa8f7db4b64aebdfe91bbbae21b6c32ee6c9f899fe9a25 "
            "rel=juv_safe/docs");
  ghiTep(cwd_ + "/juv_safe/images/x.txt", "Xin CHÀO\r\n");
  ghiTep(docs_ + "zero.bin", std::string("chao\0", 5));
  // A 600-byte line whose 512th byte starts a two-byte character: 511 bytes shown.
  ghiTep(docs_ + "long.txt", "chao" + std::string(507, 'y') + "é" + std::string(87, 'z') + "\n");
  EXPECT_EQ(grep(c, "chào"), "juv_safe/images/x.txt:1:Xin CHÀO\n");
  const std::string all = grep(c, "CHAO");
  EXPECT_EQ(all, "a.md:3:xin chao\nlong.txt:1:chao" + std::string(507, 'y') + "\n");
  EXPECT_EQ(grep(c, "chao", "juv_safe/images"), "");
  EXPECT_EQ(dongCuoi().substr(dongCuoi().rfind(' ')), " rel=juv_safe/images");
  EXPECT_EQ(grep(c, "a\"b"), "LỖI: " + KiemToken("a\"b").error().msg);
}

TEST_F(DocsArea, GateRefusesStrangeEntriesAndRemembers) {
  Ctx c = ctx();
  ASSERT_EQ(symlink("/etc/passwd", (docs_ + "l").c_str()), 0);
  const std::string la = "`juv_safe/docs` có liên kết lạ: juv_safe/docs/l (là symlink) — xoá rồi chạy lại";
  EXPECT_EQ(ls(c), "LỖI: " + la);
  EXPECT_EQ(dongCuoi(), "DENY\tls rel=juv_safe/docs " + la);
  const std::string co = docTep(conv() + "/docs_dirty");
  EXPECT_EQ(co.substr(0, co.find('\n')), "juv_safe/docs/l");
  EXPECT_EQ(DocsDirtyInfo(cfg_, "V"), (std::pair<std::string, bool>{"juv_safe/docs/l", true}));

  fs::remove(docs_ + "l");
  for (const std::string& out : {ls(c), doc(c, "a.md"), grep(c, "chao")}) {
    EXPECT_EQ(out, "LỖI: `juv_safe/docs` có liên kết lạ: juv_safe/docs/l (còn cờ docs_dirty) — xoá rồi chạy lại");
  }
  EXPECT_FALSE(GoCoDirty(c).has_value());
  EXPECT_FALSE(fs::exists(conv() + "/docs_dirty"));
  EXPECT_EQ(doc(c, "a.md"), "a\nb\nxin chao\n");

  struct Ca {
    std::string ten;
    std::function<void()> dat, go;
    std::string path, why;
  };
  const std::vector<Ca> cases = {
      {"hard link", [&] { ASSERT_EQ(link((docs_ + "a.md").c_str(), (goc_ + "/second").c_str()), 0); },
       [&] { fs::remove(goc_ + "/second"); }, "juv_safe/docs/a.md", "nlink≠1 (hardlink)"},
      {"fifo", [&] { ASSERT_EQ(mkfifo((docs_ + "p").c_str(), 0600), 0); }, [&] { fs::remove(docs_ + "p"); },
       "juv_safe/docs/p", "không phải tệp thường"},
      {"link inside images to the area",
       [&] {
         fs::create_directories(cwd_ + "/juv_safe/images");
         fs::create_symlink(docs_ + "a.md", cwd_ + "/juv_safe/images/l");
       },
       [&] { fs::remove(cwd_ + "/juv_safe/images/l"); }, "juv_safe/images/l", "là symlink"},
      {"juv_safe a link",
       [&] {
         fs::rename(cwd_ + "/juv_safe", goc_ + "/real");
         fs::create_directory_symlink(goc_ + "/real", cwd_ + "/juv_safe");
       },
       [&] {
         fs::remove(cwd_ + "/juv_safe");
         fs::rename(goc_ + "/real", cwd_ + "/juv_safe");
       },
       "juv_safe", "là symlink"},
      {"docs a file",
       [&] {
         fs::rename(cwd_ + "/juv_safe/docs", goc_ + "/d");
         ghiTep(cwd_ + "/juv_safe/docs", "");
       },
       [&] {
         fs::remove(cwd_ + "/juv_safe/docs");
         fs::rename(goc_ + "/d", cwd_ + "/juv_safe/docs");
       },
       "juv_safe/docs", "không phải thư mục"},
  };
  for (const auto& k : cases) {
    k.dat();
    auto e = QuetDocs(&c);
    ASSERT_TRUE(e.has_value()) << k.ten;
    ASSERT_TRUE(e->la.has_value()) << k.ten;
    EXPECT_EQ(e->la->Path, k.path) << k.ten;
    EXPECT_EQ(e->la->Why, k.why) << k.ten;
    EXPECT_EQ(DocsDirtyInfo(cfg_, "V").first, k.path) << k.ten;
    // The flag stays until a clean scan clears it.
    EXPECT_TRUE(GoCoDirty(c).has_value()) << k.ten;
    k.go();
    EXPECT_FALSE(GoCoDirty(c).has_value()) << k.ten;
    EXPECT_FALSE(QuetDocs(&c).has_value()) << k.ten;
  }
}

TEST_F(DocsArea, ScanLimits) {
  Ctx c = ctx();
  fs::create_directories(docs_ + "n");
  for (int i = 0; i < 1498; ++i) ghiTep(docs_ + "n/" + std::to_string(i), "");
  for (int i = 0; i < 500; ++i) ghiTep(cwd_ + "/juv_safe/images/" + std::to_string(i), "");
  EXPECT_FALSE(QuetDocs(&c).has_value()) << "2000 entries over both roots";
  ghiTep(cwd_ + "/juv_safe/images/one-more", "");
  auto e = QuetDocs(&c);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(LoaiLoi::QuaGioiHan));
  EXPECT_EQ(e->msg,
            "`juv_safe/docs` + `juv_safe/images` quá lớn (>2000 mục) hoặc quét quá 200ms — thu gọn thư mục rồi chạy "
            "lại");
  EXPECT_FALSE(fs::exists(conv() + "/docs_dirty"));
  fs::remove_all(docs_ + "n");
  fs::remove_all(cwd_ + "/juv_safe/images");
  EXPECT_FALSE(QuetDocs(&c).has_value()) << "no images folder is fine";

  // The 200 ms read on the context's clock: 150 ms per reading passes one
  // entry and fails at the second.
  gio_.buoc = 150;
  EXPECT_FALSE(QuetDocs(&c).has_value());
  ghiTep(docs_ + "b.md", "");
  e = QuetDocs(&c);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(LoaiLoi::QuaGioiHan));
  gio_.buoc = 0;

  fs::remove_all(cwd_ + "/juv_safe/docs");
  e = QuetDocs(&c);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, ENOENT) << e->msg;
  EXPECT_EQ(ls(c), "LỖI: " + e->msg);
  EXPECT_FALSE(fs::exists(conv() + "/docs_dirty"));
}

TEST_F(DocsArea, OutputCaps) {
  Ctx c = ctx();
  fs::create_directories(docs_ + "long");
  for (int i = 0; i < 1000; ++i) ghiTep(docs_ + "long/" + std::to_string(1000 + i) + std::string(240, 'n'), "");
  std::string out = ls(c);
  const std::string cut = "… (kết quả bị cắt ở 256 KB)\n";
  ASSERT_TRUE(out.ends_with(cut)) << out.substr(out.size() - 100);
  EXPECT_LE(out.size() - cut.size(), kMaxKetQua);
  EXPECT_EQ(dongCuoi(), "ALLOW\tls rel=juv_safe/docs");
  fs::remove_all(docs_ + "long");

  // A search whose clock passes 2 s (50 ms per reading, read at every entry
  // and every 512 lines) ends with the note and keeps what it found.
  std::string nhieu;
  for (int i = 1; i <= 100000; ++i) nhieu += i % 1000 == 0 ? "chao\n" : "x\n";
  ghiTep(docs_ + "b.md", nhieu);
  gio_.buoc = 50;
  out = grep(c, "chao");
  gio_.buoc = 0;
  const std::string gio = "… (quá giờ 2 s — kết quả chưa đủ)\n";
  ASSERT_TRUE(out.ends_with(gio)) << out;
  EXPECT_TRUE(out.starts_with("a.md:3:xin chao\nb.md:1000:chao\nb.md:2000:chao\n")) << out;
  EXPECT_EQ(out.find("b.md:100000:"), std::string::npos) << out;
  EXPECT_TRUE(dongCuoi().starts_with("ALLOW\tgrep maulen=4 ")) << dongCuoi();
  fs::remove(docs_ + "b.md");

  // 40 files of 1 MiB: the 33rd is over the 32 MiB read budget.
  for (int i = 0; i < 40; ++i) ghiTep(docs_ + "f" + std::to_string(10 + i), std::string(1048576, 'q'));
  out = grep(c, "chao");
  EXPECT_EQ(out, "a.md:3:xin chao\n… (đã quét tối đa 32 MB — kết quả chưa đủ)\n");
}

TEST_F(DocsArea, ChangedByScriptFlag) {
  Ctx c = ctx();
  ghiTep(cfg_ + "/safe-docs-sua/V", "1800000000\tjuv_safe/docs/x.sh mới\n1800000001\tjuv_safe/docs/y.py sửa\n");
  EXPECT_TRUE(CoDocsSuaBoiScript(cfg_, "V"));
  EXPECT_EQ(DocsSuaCanhBao(cfg_, "V"), "juv_safe/docs/y.py sửa");
  const std::string loi =
      "LỖI: script vừa sửa `juv_safe/docs` hoặc `juv_safe/images` (còn cờ docs_sua_boi_script) — người dùng xem lại "
      "rồi bấm «Tiếp tục» trên JUV thì mới đọc được tiếp";
  EXPECT_EQ(ls(c), loi);
  EXPECT_EQ(doc(c, "a.md"), loi);
  EXPECT_EQ(grep(c, "chao"), loi);
  auto e = QuetDocs(&c);
  ASSERT_TRUE(e.has_value());
  EXPECT_TRUE(e->is(LoaiLoi::DocsBiSua));
  EXPECT_EQ(e->chi, "còn cờ docs_sua_boi_script");
  ASSERT_TRUE(XacNhanDocsSua(cfg_, "V").ok());
  EXPECT_FALSE(CoDocsSuaBoiScript(cfg_, "V"));
  EXPECT_TRUE(XacNhanDocsSua(cfg_, "V").ok());  // already gone
  EXPECT_EQ(ls(c), "f 13 2026-01-02T03:04:05 a.md\n");

  const std::string dai(65, 'a');
  EXPECT_FALSE(CoDocsSuaBoiScript(cfg_, dai));
  EXPECT_EQ(XacNhanDocsSua(cfg_, dai).error().msg, "conv không hợp lệ");
  EXPECT_EQ(DocsSuaCanhBao(cfg_, dai), "");

  // Dirty flags as the UI reads them.
  struct Ca {
    std::function<void()> dat;
    std::pair<std::string, bool> want;
  };
  const std::string co = conv() + "/docs_dirty";
  const std::vector<Ca> cases = {
      {[] {}, {"", false}},
      {[&] { ghiTep(co, "juv_safe/docs/q\n2026-01-01T00:00:00Z\n"); }, {"juv_safe/docs/q", true}},
      {[&] { ghiTep(co, ""); }, {"(cờ docs_dirty)", true}},
      {[&] { ghiTep(co, "\nsau"); }, {"\nsau", true}},
      {[&] { fs::create_directories(co); }, {"(cờ docs_dirty)", true}},
  };
  for (const auto& k : cases) {
    fs::remove_all(co);
    k.dat();
    EXPECT_EQ(DocsDirtyInfo(cfg_, "V"), k.want) << k.want.first;
  }
  // A flag that is a folder blocks too.
  EXPECT_EQ(ls(c), "LỖI: `juv_safe/docs` có liên kết lạ: (cờ docs_dirty) (còn cờ docs_dirty) — xoá rồi chạy lại");
  EXPECT_EQ(DocsDirtyInfo(cfg_, "a.b"), (std::pair<std::string, bool>{"", false}));
}

TEST_F(DocsArea, HookTimeCheck) {
  Ctx c = ctx();
  fs::create_directories(docs_ + "sub");
  struct Ca {
    std::string loai, rel, loi;
  };
  for (const Ca& k : {Ca{"ls", "a.md", "juv_safe/docs/a.md không phải thư mục"},
                      Ca{"doc", "sub", "juv_safe/docs/sub không phải tệp thường"}, Ca{"grep", "sub", ""},
                      Ca{"grep", "a.md", ""}, Ca{"ls", "", ""}, Ca{"doc", "a.md", ""},
                      Ca{"doc", "none.md", "lstat juv_safe/docs/none.md: No such file or directory"}}) {
    LenhAn l;
    l.Loai = k.loai;
    l.Rel = k.rel;
    auto e = kiemDocLenh(c, l);
    EXPECT_EQ(e ? e->msg : "", k.loi) << k.loai << " " << k.rel;
  }

  // No signed state, but the owner's intent: reads are allowed.
  fs::remove(conv() + "/state.signed");
  ASSERT_TRUE(GhiIntent(cfg_, "V").ok());
  Ctx d = ctx();
  ASSERT_FALSE(d.StateOK);
  LenhAn l;
  l.Loai = "doc";
  l.Rel = "a.md";
  EXPECT_FALSE(kiemDocLenh(d, l).has_value());
  EXPECT_EQ(doc(d, "a.md"), "a\nb\nxin chao\n");
  // Without any trace nothing is read.
  fs::remove_all(cfg_);
  Ctx e = ctx();
  EXPECT_TRUE(doc(e, "a.md").starts_with("LỖI: chưa có bản ký trạng thái an toàn"));
}

TEST_F(DocsArea, WaitsForTheChatsWriteLock) {
  Ctx c = ctx();
  auto tha = KhoaHost().Lay("V", "ghi", milliseconds(0));
  ASSERT_TRUE(tha.ok());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ls(c),
            "LỖI: đang bận: một script đang chạy hoặc đã kín chỗ đọc trong cuộc chat này — chờ quá 10s, từ chối (thử "
            "lại sau)");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  (*tha)();
  EXPECT_EQ(ls(c), "f 13 2026-01-02T03:04:05 a.md\n");
  EXPECT_EQ(KhoaHost().soConv(), 0u);  // released after the command
}

}  // namespace
}  // namespace juv::safegate
