#include "internal/safegate/grammar.h"

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace juv::safegate {
namespace {

const std::string J = "/opt/juv/bin/juv";

std::string cmd(const std::string& rest) { return J + " safemod " + rest; }

// "" when accepted, else the message.
std::string loi(const Result<LenhAn>& r) { return r.ok() ? "" : r.error().msg; }
std::string loi(const Status& s) { return s.ok() ? "" : s.error().msg; }

struct Ca {
  std::string lenh;
  std::string want;  // "" = accepted
};

void chay(const std::vector<Ca>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(loi(PhanTichLenh(c.lenh, J)), c.want) << "command: " << c.lenh.substr(0, 200);
  }
}

TEST(SafemodGrammar, WordsAndVerbs) {
  auto ls = PhanTichLenh(cmd("ls"), J);
  ASSERT_TRUE(ls.ok()) << ls.error().msg;
  EXPECT_EQ(ls->Loai, "ls");
  EXPECT_EQ(ls->Rel, "");

  chay({
      {J + " safemod  ls", "khoảng trắng thừa"},
      {" " + J + " safemod ls", "khoảng trắng thừa"},
      {J + " safemod ls ", "khoảng trắng cuối"},
      {"\"" + J + " safemod ls\"",
       "không phải lệnh safemod: nhận được 1 từ, cần dạng `<đường dẫn JUV> safemod run|doc|ls|grep|mem …` gõ NGUYÊN "
       "VĂN (không bọc cả lệnh trong nháy, không eval/cd/&&)"},
      {"/usr/bin/juv safemod ls", "lệnh phải bắt đầu bằng đúng đường dẫn tuyệt đối " + J},
      {J + " sfmod ls", "chỉ cho phép `safemod`"},
      {cmd("rm x"), "lệnh con `rm` không được phép (chỉ run|doc|ls|grep|mem)"},
      {cmd(std::string(60, 'v')), "lệnh con `" + std::string(40, 'v') + "` không được phép (chỉ run|doc|ls|grep|mem)"},
      {cmd("ls 'juv_safe/docs'"), ""},
      {cmd("ls 'a b'"), ""},
      {cmd("ls 'a'b"), "chữ dính sau nháy đóng"},
      {cmd("ls 'ab"), "nháy chưa đóng"},
      {cmd("ls ''"), "token rỗng hoặc nháy lồng"},
      {cmd("ls a\"b"), "token rỗng hoặc nháy lồng"},
      {cmd("ls a b"), "`ls` nhận tối đa một đường dẫn (không bắt đầu bằng -)"},
      {cmd("ls -la"), "`ls` nhận tối đa một đường dẫn (không bắt đầu bằng -)"},
      {cmd("doc juv_safe/docs/a.md"), ""},
      {cmd("doc"), "`doc` cần đúng một đường dẫn tệp"},
      {cmd("doc a b"), "`doc` cần đúng một đường dẫn tệp"},
      {cmd("doc -a"), "`doc` cần đúng một đường dẫn tệp"},
      {cmd("grep foo"), ""},
      {cmd("grep foo docs"), ""},
      {cmd("grep foo -r"), "`grep` cần <mẫu> [đường dẫn] (không bắt đầu bằng -)"},
      {cmd("grep a b c"), "`grep` cần <mẫu> [đường dẫn] (không bắt đầu bằng -)"},
      {cmd("grep " + std::string(129, 'g')), "chuỗi tìm rỗng hoặc dài quá 128 byte"},
  });

  auto g = PhanTichLenh(cmd("grep 'xin chào' juv_safe/docs"), J);
  ASSERT_TRUE(g.ok()) << g.error().msg;
  EXPECT_EQ(g->Mau, "xin chào");
  EXPECT_EQ(g->Rel, "juv_safe/docs");
  EXPECT_TRUE(loi(phanTichToks({J, "safemod"}, J)).starts_with("không phải lệnh safemod: nhận được 2 từ,"));
  EXPECT_EQ(loi(phanTichToks({"", "safemod", "ls"}, "")), "lệnh phải bắt đầu bằng đúng đường dẫn tuyệt đối ");
}

TEST(SafemodGrammar, Characters) {
  chay({
      {cmd("ls; id"), "ký tự ';' bị cấm"},
      {cmd("ls $(id)"), "ký tự '$' bị cấm"},
      {cmd("ls a\\b"), "ký tự '\\\\' bị cấm"},
      {cmd("ls a`id`"), "ký tự '`' bị cấm"},
      {cmd("ls a\x07"), "byte điều khiển 0x07 bị cấm"},
      {cmd("ls a\tb"), "byte điều khiển 0x09 bị cấm"},
      {cmd("ls a\x7f"), "byte điều khiển 0x7f bị cấm"},
      {cmd("ls a\xff"), "UTF-8 sai"},
      {cmd("ls a\xed\xa0\x80"), "UTF-8 sai"},  // a surrogate
      {cmd("ls e\xcc\x81"), ""},               // e + U+0301
      {cmd("ls tài_liệu"), ""},
      {cmd("ls -\xcc\x81"), "ký tự Unicode U+0301 không được phép (chỉ chữ/số/dấu thanh)"},
      {cmd("ls a\xc2\xa0"), "ký tự Unicode U+00A0 không được phép (chỉ chữ/số/dấu thanh)"},
      {cmd("ls 😀"), "ký tự Unicode U+1F600 không được phép (chỉ chữ/số/dấu thanh)"},
  });
  // Every forbidden ASCII character, by itself inside a word.
  for (char c : std::string("\\$;|&<>(){}[]*?~!#^%`")) {
    std::string want = std::string("ký tự '") + (c == '\\' ? "\\\\" : std::string(1, c)) + "' bị cấm";
    EXPECT_EQ(loi(kiemKyTuLenh(std::string("a") + c, true)), want) << c;
  }
  EXPECT_EQ(loi(kiemKyTuLenh("a'b", false)), "dấu nháy không được nằm trong đối số");
  EXPECT_EQ(loi(kiemKyTuLenh("a'b", true)), "");
  // A quote ends a base: a mark right after it is refused.
  EXPECT_NE(loi(kiemKyTuLenh("'\xcc\x81", true)), "");
}

TEST(SafemodGrammar, RunArguments) {
  auto r = PhanTichLenh(cmd("run juv_safe/tools/a.py -v x"), J);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(r->Loai, "run");
  EXPECT_EQ(r->Rel, "juv_safe/tools/a.py");
  EXPECT_EQ(r->Args, (std::vector<std::string>{"-v", "x"}));

  chay({
      {cmd("run -x"), "`run` cần đường dẫn script (không bắt đầu bằng -)"},
      {cmd("run"), "`run` cần đường dẫn script (không bắt đầu bằng -)"},
      {cmd("run a.py ../x"), "cấm '..' trong đối số"},
      {cmd("run a.py a/../b"), "cấm '..' trong đối số"},
      {cmd("run a.py a/.."), "cấm '..' trong đối số"},
      {cmd("run a.py .."), "cấm '..' trong đối số"},
      {cmd("run a.py ..x"), ""},
      {cmd("run a.py /etc/passwd"), "đối số tuyệt đối bị cấm"},
      {cmd("run a.py " + std::string(600, 'a')), "đối số rỗng hoặc dài quá 512 byte"},
      {cmd("run a.py a/b:c"), "đối số đường dẫn: ký tự không được phép trong đường dẫn: ':'"},
      {cmd("run a.py out=notes.txt"), ""},
      {cmd("run a.py a/CON"), "đối số đường dẫn: tên thiết bị Windows bị cấm: CON"},
  });
}

TEST(SafemodGrammar, Mem) {
  auto e = PhanTichLenh(cmd("mem entries --limit 0001"), J);
  ASSERT_TRUE(e.ok()) << e.error().msg;
  EXPECT_EQ(e->Loai, "mem");
  EXPECT_EQ(e->Mem, "entries");
  EXPECT_EQ(e->MemLimit, 1);
  auto none = PhanTichLenh(cmd("mem entries"), J);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->MemLimit, 0);

  auto s = PhanTichLenh(cmd("mem save 007 'xin chào' ok"), J);
  ASSERT_TRUE(s.ok()) << s.error().msg;
  EXPECT_EQ(s->MemTopic, "7");
  EXPECT_EQ(s->MemPrompt, "xin chào");
  EXPECT_EQ(s->MemAnswer, "ok");

  const std::string saveSyntax =
      "`mem save` cú pháp: mem save <topic_id> \"<câu nhắc>\" \"<đáp>\" (đúng 7 token; không --file, không stdin, "
      "không JSON)";
  chay({
      {cmd("mem entries --limit 1001"), "--limit phải là số 1–1000"},
      {cmd("mem entries --limit 12345"), "--limit phải là số 1–1000"},
      {cmd("mem entries --limit 0"), "--limit phải là số 1–1000"},
      {cmd("mem entries --limit 5 --limit 6"), "--limit cần đúng một số, không lặp"},
      {cmd("mem entries --limit"), "--limit cần đúng một số, không lặp"},
      {cmd("mem entries --all"),
       "`mem entries` chỉ nhận --limit N (không có \"--all\" — entries chỉ đọc bản ghi của chính cuộc chat này)"},
      {cmd("mem entries " + std::string(50, 'z')), "`mem entries` chỉ nhận --limit N (không có \"" +
                                                       std::string(40, 'z') +
                                                       "\" — entries chỉ đọc bản ghi của chính cuộc chat này)"},
      {cmd("mem nhanh x"), "`mem nhanh` không được phép (chỉ tree|entries|counter|save; mọi `mem nhanh …` bị cấm)"},
      {cmd("mem tree x"), "`mem tree` không nhận đối số"},
      {cmd("mem counter x"), "`mem counter` không nhận đối số"},
      {cmd("mem tree"), ""},
      {cmd("mem"), "`mem` cần lệnh con tree|entries|counter|save"},
      {cmd("mem save 1 a"), saveSyntax},
      {cmd("mem save 1 a b c"), saveSyntax},
      {cmd("mem save 0 a b"), "topic_id phải là số nguyên dương"},
      {cmd("mem save 12a a b"), "topic_id chỉ gồm chữ số, tối đa 16 ký tự"},
      {cmd("mem save 12345678901234567 a b"), "topic_id chỉ gồm chữ số, tối đa 16 ký tự"},
      {cmd("mem save 1 'vì sao?' ok"), "ký tự '?' bị cấm"},
      {cmd("mem save 1 ok " + std::string(8193, 'a')), "câu nhắc/đáp không rỗng và ≤ 8192 byte"},
  });
  // A prompt over the word cap is fine: only the sub-command is a token.
  EXPECT_EQ(loi(PhanTichLenh(cmd("mem save 1 " + std::string(600, 'p') + " ok"), J)), "");
  // From a word list (an event), quotes inside a text are refused.
  EXPECT_EQ(loi(phanTichToks({J, "safemod", "mem", "save", "1", "a\"b", "c"}, J)),
            "dấu nháy không được nằm trong đối số");
}

TEST(SafemodGrammar, Caps) {
  // 16000 bytes of mem save pass the whole-string cap.
  std::string dau = cmd("mem save 1 ");
  std::string p(8000, 'p');
  std::string a(16000 - dau.size() - p.size() - 1, 'a');
  std::string save = dau + p + " " + a;
  ASSERT_EQ(save.size(), 16000u);
  EXPECT_EQ(loi(PhanTichLenh(save, J)), "");

  std::string ls = cmd("ls ");
  ls += std::string(8193 - ls.size(), 'x');
  ASSERT_EQ(ls.size(), 8193u);
  EXPECT_EQ(loi(PhanTichLenh(ls, J)), "lệnh rỗng hoặc quá dài");
  // The longer cap needs the exact prefix.
  std::string notSave = cmd("mem tree ") + std::string(9000, 'x');
  EXPECT_EQ(loi(PhanTichLenh(notSave, J)), "lệnh rỗng hoặc quá dài");
  EXPECT_EQ(loi(PhanTichLenh("", J)), "lệnh rỗng hoặc quá dài");

  // Five words of 500 bytes: each passes the word cap, their sum does not.
  std::string w(500, 'w');
  EXPECT_EQ(loi(PhanTichLenh(cmd("run a " + w + " " + w + " " + w + " " + w + " " + w), J)),
            "tổng đối số quá 2048 byte");
  EXPECT_EQ(loi(PhanTichLenh(cmd("rm " + w + " " + w + " " + w + " " + w + " " + w), J)), "tổng đối số quá 2048 byte");
}

TEST(SafemodGrammar, Tokenizers) {
  struct T {
    std::string s;
    std::string don, posix;  // "" = success
  };
  const std::vector<T> cases = {
      {"", "lệnh rỗng", "lệnh rỗng"},
      {"a  b", "khoảng trắng thừa", ""},
      {"a b ", "khoảng trắng cuối", ""},
      {"'a", "nháy chưa đóng", "thoát/nháy chưa đóng"},
      {"a\\", "", "thoát/nháy chưa đóng"},
      {"''", "token rỗng hoặc nháy lồng", "token rỗng"},
      {"\t", "", "lệnh rỗng"},
  };
  for (const auto& c : cases) {
    auto d = tachDon(c.s);
    auto p = tachPosix(c.s);
    EXPECT_EQ(d.ok() ? "" : d.error().msg, c.don) << c.s;
    EXPECT_EQ(p.ok() ? "" : p.error().msg, c.posix) << c.s;
  }
  auto p = tachPosix("a\"b\\\"c\\x\" 'd\\'");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, (std::vector<std::string>{"ab\"c\\x", "d\\"}));
  // Each accepts its own form; TachLenh wants them to agree.
  auto khac = TachLenh("a\\b");
  ASSERT_FALSE(khac.ok());
  EXPECT_EQ(khac.error().msg, "hai bộ tách lệnh cho kết quả khác nhau");
  EXPECT_EQ(TachLenh("a 'b c'").value(), (std::vector<std::string>{"a", "b c"}));
}

TEST(SafemodNames, ChuanHoaRel) {
  // U+023A is two bytes, its lower case U+2C65 three.
  std::string grown;
  for (int i = 0; i < 127; ++i) grown += "\xc8\xba";
  grown += "/x";
  struct C {
    std::string in;
    bool fold;
    std::string out;  // normal form, or the message when err
    bool err;
  };
  const std::vector<C> cases = {
      {"a//b/./c", false, "a/b/c", false},
      {"./a", false, "a", false},
      {"Docs/AUX.md", false, "tên thiết bị Windows bị cấm: AUX.md", true},
      {"Con.txt", false, "tên thiết bị Windows bị cấm: Con.txt", true},
      {"x/lpt9.tar.gz", false, "tên thiết bị Windows bị cấm: lpt9.tar.gz", true},
      {"com10", false, "com10", false},
      {"a./b", false, "thành phần kết thúc bằng '.' bị cấm", true},
      {"x/", false, "đường dẫn không được kết thúc bằng '/'", true},
      {"/x", false, "không nhận đường dẫn tuyệt đối", true},
      {"a/../b", false, "cấm '..' trong đường dẫn", true},
      {"./.", false, "đường dẫn rỗng", true},
      {"", false, "đường dẫn rỗng hoặc quá dài", true},
      {std::string(513, 'a'), false, "đường dẫn rỗng hoặc quá dài", true},
      {std::string(256, 'a'), false, "thành phần đường dẫn quá dài", true},
      {"a\xff", false, "đường dẫn không phải UTF-8", true},
      {"a b", false, "ký tự không được phép trong đường dẫn: ' '", true},
      {"a:b", false, "ký tự không được phép trong đường dẫn: ':'", true},
      {std::string("a\0b", 3), false, "ký tự không được phép trong đường dẫn: '\\x00'", true},
      {"a\xe2\x80\x8b", false, "ký tự Unicode không được phép trong đường dẫn: U+200B", true},
      {"Tài/Liệu.MD", true, "tài/liệu.md", false},
      {"ÂB", true, "âb", false},
      // A mark after a hyphen: a base in path names, not in command words.
      {"a-\xcc\x81", false, "a-\xcc\x81", false},
      // The normal form passes the rules again: no leading mark once "./"
      // is dropped, no component that lower-casing grew past 255 bytes.
      {".//\xcc\x85", false, "ký tự Unicode không được phép trong đường dẫn: U+0305", true},
      {grown, false, grown, false},
      {grown, true, "thành phần đường dẫn quá dài", true},
  };
  for (const auto& c : cases) {
    auto r = ChuanHoaRel(c.in, c.fold);
    if (c.err) {
      ASSERT_FALSE(r.ok()) << c.in << " -> " << *r;
      EXPECT_EQ(r.error().msg, c.out) << c.in;
    } else {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().msg;
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
  // A decomposed name comes back composed.
  auto nfd = ChuanHoaRel(
      "caf"
      "e\xcc\x81.md",
      false);
  ASSERT_TRUE(nfd.ok());
  EXPECT_EQ(*nfd, "caf\xc3\xa9.md");
}

TEST(SafemodNames, KiemRegex) {
  auto ok = KiemRegex(R"(^juv_safe/tools/[^/]+\.py$)");
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  EXPECT_TRUE(khopMauRe(ok->get(), "juv_safe/tools/a.py"));
  EXPECT_FALSE(khopMauRe(ok->get(), "juv_safe/tools/x/a.py"));
  EXPECT_FALSE(khopMauRe(nullptr, "juv_safe/tools/a.py"));

  struct C {
    std::string mau, want;
  };
  const std::vector<C> cases = {
      {R"(^juv_safe/tools/.*$)", "regex phải kết thúc bằng đuôi tệp cụ thể (vd \\.py$)"},
      {R"(^juv_safe/tools/a\.toolongext$)", "regex phải kết thúc bằng đuôi tệp cụ thể (vd \\.py$)"},
      {R"(^juv_safe/docs/[^/]+\.md$)", "regex không được trỏ vào docs/ hay images/"},
      {R"(^juv_safe/x/images/a\.png$)", "regex không được trỏ vào docs/ hay images/"},
      {"^juv_safe/" + std::string(186, 'a') + R"(\.py$)", "regex rỗng hoặc dài quá 200 ký tự"},
      {"", "regex rỗng hoặc dài quá 200 ký tự"},
      {R"(juv_safe/a\.py$)", "regex phải neo ^juv_safe/…$"},
      {R"(^juv_safe/a\.py)", "regex phải neo ^juv_safe/…$"},
      {R"(^juv_safe/(a\.py$)", "regex sai: missing ): ^juv_safe/(a\\.py$"},
      {R"(^juv_safe/.*\.py$)", "regex khớp được vào docs/ (mẫu juv_safe/docs/a.py)"},
      // The five probes of each area, one pattern aimed at each.
      {R"(^juv_safe/(d)ocs/a\.py$)", "regex khớp được vào docs/ (mẫu juv_safe/docs/a.py)"},
      {R"(^juv_safe/(d)ocs/a/b\.py$)", "regex khớp được vào docs/ (mẫu juv_safe/docs/a/b.py)"},
      {R"(^juv_safe/(d)ocs/x/y/z\.py$)", "regex khớp được vào docs/ (mẫu juv_safe/docs/x/y/z.py)"},
      {R"(^juv_safe/(d)ocs/\.py$)", "regex khớp được vào docs/ (mẫu juv_safe/docs/.py)"},
      {R"(^juv_safe/(d)ocs/tools/a\.py$)", "regex khớp được vào docs/ (mẫu juv_safe/docs/tools/a.py)"},
      {R"(^juv_safe/(i)mages/a\.png$)", "regex khớp được vào images/ (mẫu juv_safe/images/a.png)"},
      {R"(^juv_safe/(i)mages/a/b\.png$)", "regex khớp được vào images/ (mẫu juv_safe/images/a/b.png)"},
      {R"(^juv_safe/(i)mages/x/y/z\.png$)", "regex khớp được vào images/ (mẫu juv_safe/images/x/y/z.png)"},
      {R"(^juv_safe/(i)mages/\.png$)", "regex khớp được vào images/ (mẫu juv_safe/images/.png)"},
      {R"(^juv_safe/(i)mages/tools/a\.png$)", "regex khớp được vào images/ (mẫu juv_safe/images/tools/a.png)"},
  };
  for (const auto& c : cases) {
    auto r = KiemRegex(c.mau);
    ASSERT_FALSE(r.ok()) << c.mau;
    EXPECT_EQ(r.error().msg, c.want) << c.mau;
  }
  EXPECT_TRUE(KiemRegex("^juv_safe/" + std::string(185, 'a') + R"(\.py$)").ok());

  // Whatever a pattern says, nothing under images/ or docs/ is a script name.
  re2::RE2 all("^juv_safe/.*$");
  for (std::string n :
       {"juv_safe/images/a.py", "juv_safe/images/x/y.png", "juv_safe/images/.py", "juv_safe/docs/a.md"}) {
    EXPECT_FALSE(khopMauRe(&all, n)) << n;
  }
  EXPECT_TRUE(khopMauRe(&all, "juv_safe/imagesx/a.py"));
  EXPECT_FALSE(khopMauRe(&all, "other/a.py"));
}

TEST(SafemodNames, ToolsAndFilter) {
  EXPECT_EQ(TenCacTool("cursor"), (std::vector<std::string>{"Shell", "beforeShellExecution"}));
  EXPECT_EQ(TenCacTool("claude"), (std::vector<std::string>{"Bash"}));
  EXPECT_TRUE(TenCacTool("opencode").empty());
  EXPECT_TRUE(agentHopLe("keppox"));
  EXPECT_FALSE(agentHopLe("opencode"));
  EXPECT_EQ(bangTool().size(), 6u);

  EXPECT_EQ(LocDieuKhien("a\x1b[31mb\x1b]0;t\x07"
                         "c\r\n"),
            "abc\n");
  EXPECT_EQ(LocDieuKhien("x\x1b]8;;u\x1b\\y\x1b"
                         "Dz\x1b[?25h\xff"),
            "xyz\xff");
  EXPECT_EQ(LocDieuKhien("\x1b["
                         "1;2 q!"),
            "!");
}

// --- the existing-path rule over a real working folder ---

class ExistingPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/safegate-argXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    w_ = tmpl;
    std::filesystem::create_directories(w_ + "/juv_safe/tools");
    std::ofstream(w_ + "/.env") << "SECRET=1";
    std::ofstream(w_ + "/notes.txt") << "n";
    std::ofstream(w_ + "/juv_safe/tools/a.py") << "print(1)";
    std::ofstream(w_ + "/juv_safe/in.txt") << "i";
    ASSERT_EQ(symlink((w_ + "/.env").c_str(), (w_ + "/juv_safe/l").c_str()), 0);
    ASSERT_EQ(symlink((w_ + "/juv_safe/in.txt").c_str(), (w_ + "/inlink").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (w_ + "/juv_safe/dangling").c_str()), 0);
    ASSERT_EQ(symlink("/nonexistent/target", (w_ + "/dangling").c_str()), 0);
  }
  void TearDown() override { std::filesystem::remove_all(w_); }
  std::string w_;
};

TEST_F(ExistingPath, ArgumentsLeadIntoJuvSafe) {
  struct C {
    std::string arg, want;
  };
  const std::vector<C> cases = {
      {"juv_safe/l", "đối số trỏ tệp ngoài juv_safe/: juv_safe/l"},
      {"k=juv_safe/tools/a.py", ""},
      {"out=notes.txt", "đối số trỏ tệp ngoài juv_safe/: out=notes.txt"},
      {"out=new.txt", ""},
      {"notes.txt", "đối số trỏ tệp ngoài juv_safe/: notes.txt"},
      {"a,b:.env", "đối số trỏ tệp ngoài juv_safe/: a,b:.env"},
      {" juv_safe/in.txt ", ""},
      {"inlink", ""},  // a link that leads into juv_safe/
      {"juv_safe/dangling", ""},
      {"dangling", "đối số trỏ tệp ngoài juv_safe/: dangling"},
      {"juv_safe/../.env", "đối số trỏ tệp ngoài juv_safe/: juv_safe/../.env"},
      {"/etc/passwd", ""},  // absolute words are the grammar's to refuse
      {".", "đối số trỏ tệp ngoài juv_safe/: ."},
      {"juv_safe", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loi(kiemDoiSoTonTaiNgoai(w_, {"-v", c.arg})), c.want) << c.arg;
  }
  EXPECT_EQ(loi(kiemDoiSoTonTaiNgoai("", {"notes.txt"})), "");
  EXPECT_EQ(loi(kiemDoiSoTonTaiNgoai(w_, {})), "");
}

TEST_F(ExistingPath, LinkedWorkingFolder) {
  // The chat's folder reached through a link: the root is the resolved one.
  std::string via = w_ + "-via";
  ASSERT_EQ(symlink(w_.c_str(), via.c_str()), 0);
  EXPECT_EQ(loi(kiemDoiSoTonTaiNgoai(via, {"juv_safe/in.txt", "juv_safe/dangling"})), "");
  EXPECT_EQ(loi(kiemDoiSoTonTaiNgoai(via, {"juv_safe/l"})), "đối số trỏ tệp ngoài juv_safe/: juv_safe/l");
  unlink(via.c_str());
}

}  // namespace
}  // namespace juv::safegate
