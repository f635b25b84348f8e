// Answer capture below the routes: the store on real SQLite files, the
// matching of prompts to transcript turns, the screen reading, and whole
// extractions over real Claude transcript files.
#include "internal/server/features/qa/qa.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/config/config.h"
#include "internal/server/core/config_dir.h"
#include "internal/server/core/services.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;

std::string tempDir(const char* name) {
  std::string t = std::string("/tmp/juv-") + name + "-XXXXXX";
  return mkdtemp(t.data());
}

// Runs one statement on the file and returns its rows as "a|b|c" lines.
std::vector<std::string> sqlRows(const std::string& path, const std::string& q) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::vector<std::string> out;
  sqlite3_exec(
      db, q.c_str(),
      [](void* p, int n, char** v, char**) {
        std::string row;
        for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(v[i] ? v[i] : "");
        static_cast<std::vector<std::string>*>(p)->push_back(row);
        return 0;
      },
      &out, nullptr);
  sqlite3_close(db);
  return out;
}

class QAStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = tempDir("qastore"); }
  void TearDown() override { fs::remove_all(dir); }
  std::unique_ptr<QAStore> moi() {
    auto s = std::make_unique<QAStore>([d = dir]() -> Result<std::string> { return d; });
    s->sauGhi = [this](const QABanGhi& r) { hook.push_back(r); };
    return s;
  }
  static QABanGhi dap(int64_t pid, int64_t conv, const std::string& text, const std::string& nguon, int chot) {
    QABanGhi r;
    r.PromptID = pid;
    r.ConvID = conv;
    r.Agent = "claude";
    r.TraLoi = text;
    r.Nguon = nguon;
    r.DoTin = nguon == "dung" ? 3 : nguon == "gan" ? 2 : 1;
    r.Chot = chot;
    return r;
  }
  std::string dir;
  std::vector<QABanGhi> hook;
};

TEST_F(QAStoreTest, FinalAnswersFireTheHookOncePerChangeAndScreenAnswersNever) {
  auto s = moi();
  ASSERT_TRUE(s->ghiCauHoi(1, 7, "claude", "  xin chao \n").ok());
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select prompt_id,conv_id,cau_hoi,tra_loi,chot from qa"),
            std::vector<std::string>{"1|7|xin chao||0"});
  // A question write for a bad id or an empty question does nothing, successfully.
  EXPECT_TRUE(s->ghiCauHoi(0, 7, "claude", "x").ok());
  EXPECT_TRUE(s->ghiCauHoi(2, 0, "claude", "x").ok());
  EXPECT_TRUE(s->ghiCauHoi(3, 7, "claude", "  ").ok());
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select count(*) from qa"), std::vector<std::string>{"1"});

  struct Buoc {
    QABanGhi rec;
    size_t hooks;     // hook calls after this write
    std::string row;  // tra_loi|nguon|do_tin|chot|chot_boi after it
  };
  QABanGhi hookRec = dap(1, 7, "chào bạn", "dung", 1);
  hookRec.ChotBoi = "hook";
  const Buoc buoc[] = {
      {dap(1, 7, "tạm thời", "gan", 0), 0, "tạm thời|gan|2|0|"},
      {dap(1, 7, "chào bạn", "dung", 1), 1, "chào bạn|dung|3|1|"},
      {dap(1, 7, "chào bạn", "dung", 1), 1, "chào bạn|dung|3|1|"},            // the same final answer again
      {hookRec, 1, "chào bạn|dung|3|1|hook"},                                 // same text, now by the hook
      {dap(1, 7, "chào bạn nhé", "gan", 0), 2, "chào bạn nhé|gan|2|1|hook"},  // changed: again, stays final
      {dap(1, 7, "<timestamp>12:00</timestamp>", "dung", 1), 2, "chào bạn nhé|gan|2|1|hook"},  // empty once filtered
      {dap(1, 7, "đọc từ màn hình", "man-hinh", 1), 3, "đọc từ màn hình|man-hinh|1|1|hook"},
  };
  for (size_t i = 0; i < std::size(buoc); ++i) {
    ASSERT_TRUE(s->ghi(buoc[i].rec).ok()) << i;
    EXPECT_EQ(hook.size(), buoc[i].hooks) << "step " << i;
    EXPECT_EQ(sqlRows(dir + "/qa.db", "select tra_loi,nguon,do_tin,chot,chot_boi from qa where prompt_id=1"),
              std::vector<std::string>{buoc[i].row})
        << "step " << i;
  }
  EXPECT_EQ(hook[0].ConvID, 7);
  EXPECT_EQ(hook[0].Chot, 1);
  EXPECT_EQ(hook[0].TraLoi, "chào bạn");
  // The question write never touches the answer, nor the answer write the question.
  ASSERT_TRUE(s->ghiCauHoi(1, 7, "codex", "câu khác").ok());
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select agent,cau_hoi,tra_loi,chot from qa where prompt_id=1"),
            std::vector<std::string>{"codex|câu khác|đọc từ màn hình|1"});

  // A screen answer for a new prompt: not final, no hook; an answer-only row
  // (conv from the old row when the write names none) is never listed.
  ASSERT_TRUE(s->ghi(dap(5, 7, "từ màn hình", "man-hinh", 1)).ok());
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select cau_hoi,chot,do_tin,nguon from qa where prompt_id=5"),
            std::vector<std::string>{"|0|1|man-hinh"});
  EXPECT_EQ(hook.size(), 3u);
  EXPECT_TRUE(s->thieuDap(7, 10).empty());
  EXPECT_TRUE(s->tamManHinh(7, 10).empty());
  EXPECT_EQ(s->chuaChungCat(7, 10).size(), 1u);  // prompt 1 only
  QABanGhi noConv = dap(5, 0, "từ nhật ký", "dung", 1);
  ASSERT_TRUE(s->ghi(noConv).ok());
  ASSERT_EQ(hook.size(), 4u);
  EXPECT_EQ(hook[3].ConvID, 7);
  auto one = s->lay(1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->ChotBoi, "hook");
  EXPECT_TRUE(s->layTheoConv(7, 10).front().ChotBoi.empty());
  EXPECT_EQ(qaJSON(*one).dump(),
            R"({"prompt_id":1,"conv_id":7,"agent":"codex","cau_hoi":"câu khác","tra_loi":"đọc từ màn hình",)"
            R"("luc":)" +
                std::to_string(one->Luc) + R"(,"do_tin":1,"nguon":"man-hinh","chung_cat":0,"chot":1})");
}

TEST_F(QAStoreTest, ListLimitsAndMarks) {
  auto s = moi();
  ASSERT_TRUE(s->ghiCauHoi(1, 3, "claude", "câu 1").ok());
  {
    // The rest in one transaction: the lists, not the writes, are tested here.
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/qa.db").c_str(), &db);
    sqlite3_exec(db,
                 "WITH RECURSIVE n(i) AS (SELECT 2 UNION ALL SELECT i + 1 FROM n WHERE i < 10050) "
                 "INSERT INTO qa(prompt_id, conv_id, agent, cau_hoi, luc) SELECT i, 3, 'claude', 'câu ' || i, 1 FROM n",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  for (auto [limit, want] : {std::pair{0, 50}, {501, 50}, {-1, 50}, {500, 500}, {7, 7}})
    EXPECT_EQ(s->layTheoConv(3, limit).size(), static_cast<size_t>(want)) << limit;
  EXPECT_EQ(s->layTheoConv(3, 2).front().PromptID, 10050);
  for (auto [limit, want] : {std::pair{101, 10}, {0, 10}, {100, 100}})
    EXPECT_EQ(s->thieuDap(3, limit).size(), static_cast<size_t>(want)) << limit;
  for (auto [limit, want] : {std::pair{20000, 10000}, {0, 50}, {5000, 5000}})
    EXPECT_EQ(s->chuaChungCat(3, limit).size(), static_cast<size_t>(want)) << limit;
  EXPECT_EQ(s->chuaChungCat(3, 1).front().PromptID, 1) << "lowest first";
  EXPECT_TRUE(s->layTheoConv(0, 10).empty());

  // Marks: reminded only from 0; ignored reminders step -1 → -2 → 2.
  std::vector<std::vector<int64_t>> forgot;
  s->quenSoNo = [&](const std::vector<int64_t>& ids) { forgot.push_back(ids); };
  ASSERT_TRUE(s->danhDauChung({1}, kQADaChung).ok());
  EXPECT_EQ(forgot.size(), 1u);
  s->ghiDauDaNhac({1, 2, 3});
  auto state = [&](int64_t id) { return s->lay(id)->ChungCat; };
  EXPECT_EQ(state(1), kQADaChung);
  EXPECT_EQ(state(2), kQANhac1);
  EXPECT_EQ(s->loMotLan({2, 4}), std::vector<int64_t>{});
  EXPECT_EQ(state(2), kQANhac2);
  EXPECT_EQ(state(4), kQAChuaChung);
  EXPECT_EQ(s->loMotLan({3, 2}), std::vector<int64_t>{2});
  EXPECT_EQ(state(2), kQAMatNgu);
  ASSERT_TRUE(s->danhDauChung({5}, kQATamBoManHinh).ok());
  ASSERT_TRUE(s->moLaiTamBo(5).ok());
  ASSERT_TRUE(s->moLaiTamBo(5).ok());  // nothing to reopen: the memory is not told again
  EXPECT_EQ(state(5), kQAChuaChung);
  EXPECT_EQ(forgot.size(), 3u);
}

TEST_F(QAStoreTest, AnOldFileIsMigratedAndCleanedOncePerFile) {
  {
    sqlite3* db = nullptr;
    sqlite3_open((dir + "/qa.db").c_str(), &db);
    sqlite3_exec(db,
                 "CREATE TABLE qa (prompt_id INTEGER PRIMARY KEY, conv_id INTEGER NOT NULL, agent TEXT NOT NULL "
                 "DEFAULT '', tra_loi TEXT NOT NULL DEFAULT '', luc INTEGER NOT NULL, do_tin INTEGER NOT NULL DEFAULT "
                 "0, nguon TEXT NOT NULL DEFAULT '', cau_hoi TEXT NOT NULL DEFAULT '');"
                 "INSERT INTO qa VALUES (1, 7, 'claude', 'cũ', 100, 3, 'dung', 'hỏi');"
                 "INSERT INTO qa VALUES (2, 7, 'claude', '', 100, 0, '', 'chưa đáp');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(db);
    chmod((dir + "/qa.db").c_str(), 0644);
  }
  auto s = moi();
  ASSERT_TRUE(s->mo().ok());
  EXPECT_EQ(s->path(), dir + "/qa.db");
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select count(*) from pragma_table_info('qa')"), std::vector<std::string>{"11"});
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select prompt_id,chot from qa order by prompt_id"),
            (std::vector<std::string>{"1|1", "2|0"}));
  struct stat st {};
  ASSERT_EQ(stat((dir + "/qa.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two rows of chat 7 share a final answer; chat 8 has the same text alone.
  ASSERT_TRUE(s->ghi(dap(3, 7, "cũ", "dung", 1)).ok());
  ASSERT_TRUE(s->ghi(dap(4, 8, "cũ", "dung", 1)).ok());
  ASSERT_TRUE(s->ghi(dap(5, 8, "<system-notification>x</system-notification>", "dung", 1)).ok());
  ASSERT_TRUE(s->ghi(dap(6, 8, "màn hình ⠋ Working · 1k tokens", "man-hinh", 0)).ok());
  // Junk written by older versions, past today's filter.
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/qa.db").c_str(), &db);
  sqlite3_exec(db,
               "INSERT INTO qa(prompt_id,conv_id,tra_loi,luc,do_tin,nguon,chot,chot_boi) VALUES"
               "(9,8,'đáp <timestamp>1</timestamp>',1,3,'dung',1,'hook'),"
               "(10,8,'╭────╮',1,1,'man-hinh',1,''),"
               "(11,8,'dòng thật',1,1,'man-hinh',1,'')",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  s->donKhoaSaiMotLan();
  s->donRacCuMotLan();
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select prompt_id,tra_loi,chot,chot_boi from qa order by prompt_id"),
            (std::vector<std::string>{"1||0|", "2||0|", "3||0|", "4|cũ|1|", "6|màn hình ⠋ Working · 1k tokens|0|",
                                      "9|đáp|1|hook", "10||0|", "11|dòng thật|0|"}));
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select k from qa_meta order by k"),
            (std::vector<std::string>{"don_khoa_sai_the_hex", "don_rac_cu_cf9c2"}));
  // A second start finds both keys and skips them.
  ASSERT_TRUE(s->ghi(dap(12, 7, "lặp", "dung", 1)).ok());
  ASSERT_TRUE(s->ghi(dap(13, 7, "lặp", "dung", 1)).ok());
  auto again = moi();
  again->donKhoaSaiMotLan();
  again->donRacCuMotLan();
  EXPECT_EQ(sqlRows(dir + "/qa.db", "select count(*) from qa where tra_loi='lặp'"), std::vector<std::string>{"2"});
  // The clean-up itself still works on demand, one chat at a time.
  EXPECT_EQ(again->donKhoaSai(8).value(), 0);
  EXPECT_EQ(again->donKhoaSai(7).value(), 2);
}

TEST(QAStoreOpen, AFailedOpenIsRememberedAndReadsGiveNothing) {
  QAStore s([]() -> Result<std::string> { return Err("không có thư mục"); });
  EXPECT_FALSE(s.mo().ok());
  EXPECT_EQ(s.ghiCauHoi(1, 1, "a", "q").error().msg, "không có thư mục");
  EXPECT_FALSE(s.ghi(QABanGhi{1, 1, "a", "", "đáp", 0, 3, "dung", 0, 1, ""}).ok());
  EXPECT_FALSE(s.lay(1));
  EXPECT_TRUE(s.layTheoConv(1, 5).empty());
  EXPECT_FALSE(s.layTheoKhoang(0, 10, 5).ok());
  EXPECT_FALSE(s.donKhoaSai(0).ok());
}

TEST(QAConfigDir, FallsBackToAPrivateTempFolderOnly) {
  const char* oldHome = std::getenv("HOME");
  const char* oldTmp = std::getenv("TMPDIR");
  std::string tmp = tempDir("qatmp");
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string mine = tmp + "/juv-" + std::to_string(geteuid());
  // A link planted where the folder goes is refused.
  fs::create_directory(tmp + "/elsewhere");
  fs::create_directory_symlink(tmp + "/elsewhere", mine);
  auto bad = configDirOrTemp();
  fs::remove(mine);
  fs::create_directory(mine);
  chmod(mine.c_str(), 0755);
  auto good = configDirOrTemp();
  struct stat st {};
  stat(mine.c_str(), &st);
  if (oldHome) setenv("HOME", oldHome, 1);
  if (oldTmp)
    setenv("TMPDIR", oldTmp, 1);
  else
    unsetenv("TMPDIR");
  fs::remove_all(tmp);
  if (!config::Dir().ok()) GTEST_SKIP() << "no home folder to restore";
  EXPECT_FALSE(bad.ok());
  ASSERT_TRUE(good.ok()) << good.error().msg;
  EXPECT_EQ(*good, mine);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

std::vector<QALuot> luot(std::initializer_list<std::pair<bool, const char*>> l) {
  std::vector<QALuot> out;
  for (auto [u, t] : l) out.push_back({u, t});
  return out;
}

TEST(QAMatching, ThreePassesAndTags) {
  struct Ca {
    const char* name;
    std::vector<QALuot> turns;
    const char* question;
    int64_t pid;
    int idx;
    bool exact;
  };
  const Ca cases[] = {
      {"tag wins over a different stored question",
       luot({{true, "#1a2b3c sửa giúp lỗi đăng nhập"}, {false, "đã sửa"}, {true, "câu sau"}}), "một câu khác hẳn",
       0x1a2b3c, 0, true},
      {"[PromptID #hex] form", luot({{true, "[PromptID #ff] xin chao"}, {false, "chào"}}), "", 255, 0, true},
      {"prompt file path", luot({{true, "đọc /w/.juv-prompts/1f.md"}, {false, "ok"}}), "", 31, 0, true},
      {"identical first line", luot({{true, "xin   chao\nthêm"}, {false, "chào"}}), "xin chao", 9, 0, true},
      {"first line of another prompt's turn", luot({{true, "#abcde xin chao"}, {false, "x"}}), "xin chao", 9, -1,
       false},
      {"fingerprint of another prompt's turn", luot({{true, "#12345 hãy viết hàm sắp xếp nhanh"}, {false, "x"}}),
       "hãy viết hàm sắp xếp nhanh", 9, -1, false},
      {"four hex digits are not another prompt's tag", luot({{true, "#1234 xin chao"}, {false, "x"}}), "xin chao", 9, 0,
       true},
      {"fingerprint inside an injected turn",
       luot({{true, "Bối cảnh: ...\nhãy viết hàm sắp xếp nhanh cho tôi"}, {false, "x"}}),
       "hãy viết hàm sắp xếp nhanh cho tôi", 9, 0, false},
      {"a short question has no fingerprint", luot({{true, "trước đó: tiếp đi"}, {false, "x"}}), "tiếp đi", 9, -1,
       false},
      {"the last match wins", luot({{true, "xin chao"}, {false, "a"}, {true, "xin chao"}, {false, "b"}}), "xin chao", 9,
       2, true},
  };
  for (const auto& c : cases) {
    auto [idx, exact] = qaTimLuotHoiCoMuc(c.turns, c.question, c.pid);
    EXPECT_EQ(idx, c.idx) << c.name;
    if (idx >= 0) {
      EXPECT_EQ(exact, c.exact) << c.name;
    }
  }
  EXPECT_EQ(qaVanTayCauHoi("#1 tiếp đi"), "");
  EXPECT_EQ(qaVanTayCauHoi("[PromptID #1]   xin   chao bạn"), "xin chao bạn");
  EXPECT_EQ(qaMocCauHoi("ab\n  XIN   Chào Bạn  "), "xin chào bạn");
  EXPECT_FALSE(qaTheLa("văn bản #abcdef giữa dòng", 1));
  EXPECT_TRUE(qaTheLa("#abcdef a", 1));
  EXPECT_FALSE(qaTheLa("#abcdef a\n[PromptID #1] b", 1)) << "it carries our tag too";
  EXPECT_FALSE(qaTheLa("#1 a\n#abcdef b", 2)) << "only the first tag counts";

  auto skill = luot({{true, "#1 q"},
                     {false, "một"},
                     {true, "Base directory for this skill: /x"},
                     {false, "hai"},
                     {true, "câu sau"},
                     {false, "ba"}});
  EXPECT_EQ(qaDapSauLuotCo(skill, 0, true), "một\n\nhai");
  EXPECT_EQ(qaDapSauLuotCo(skill, 0, false), "một");
}

TEST(QAScreen, AnswerLinesAfterTheTagWithoutClutter) {
  std::string screen =
      "cũ #10 không phải\r\n#1 xin chao\r\n\x1b[32mchào bạn\x1b[0m   \r\n"
      "⠋ Working · 1.2k tokens\r\nTip: dùng /help\r\n╭────╮\r\n│ khung │\r\n"
      "── ● Working\r\n[###] ▓▓░░ 40%\r\nesc cancel\r\n↑ 3 ↓ 4 $\r\n";
  EXPECT_EQ(qaBocTuManHinhThe(screen, "xin chao", 1), "chào bạn");
  // The tag must stand alone: #10 is not #1, nor is a#1.
  EXPECT_EQ(qaBocTuManHinhThe("a#1 x\r\ny\r\n#10 z\r\nw", "", 1), "");
  // Without the tag, the question's anchor finds the line.
  EXPECT_EQ(qaBocTuManHinhThe("> XIN CHAO bạn\r\ntrả lời\r\n", "xin chao bạn", 99), "trả lời");
  std::string many = "#2 q\n";
  for (int i = 1; i <= 40; ++i) many += "dòng " + std::to_string(i) + "\n";
  std::string got = qaBocTuManHinhThe(many, "", 2);
  EXPECT_EQ(got.substr(0, 8), "dòng 11");
  EXPECT_EQ(qaTachDong(got).size(), 30u);
  EXPECT_EQ(qaDongCuoiManHinh("a\n╭──╮\n│ x   y │\n\n", 2), (std::vector<std::string>{"a", "x y"}));
  EXPECT_TRUE(qaLaRacDangChay("✻ Đang nghĩ… (3s)"));
  EXPECT_TRUE(qaLaRacDangChay("esc to interrupt"));
  EXPECT_FALSE(qaLaRacDangChay("chào bạn"));
}

// A chat's transcript file and running state, as the feature sees them.
struct FakeNguon : TranscriptPaths, QAPhien {
  NhatKyChat zidoriNhatKyPath(int64_t) override { return nk; }
  std::string screenTail(int64_t, size_t) override { return screen; }
  std::optional<bool> running(int64_t) override { return run; }
  std::optional<uint64_t> outBytes(int64_t) override { return bytes.load(); }
  NhatKyChat nk;
  std::string screen;
  bool run = true;
  std::atomic<uint64_t> bytes{100};
};

std::string userLine(const std::string& t) {
  return nlohmann::json{{"type", "user"}, {"message", {{"role", "user"}, {"content", t}}}}.dump() + "\n";
}
std::string botLine(const nlohmann::json& content) {
  return nlohmann::json{{"type", "assistant"}, {"message", {{"role", "assistant"}, {"content", content}}}}.dump() +
         "\n";
}
std::string botText(const std::string& t) { return botLine(nlohmann::json::array({{{"type", "text"}, {"text", t}}})); }

class QAExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tempDir("qahome");
    oldHome = std::getenv("HOME");
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    nguon = std::make_shared<FakeNguon>();
    nguon->nk = {home + "/t.jsonl", "claude", "/w", "sid"};
    QASeams seams;
    seams.transcripts = nguon.get();
    seams.phien = nguon;
    qa = std::make_unique<QA>(s, seams);
    qa->baoSoi = [this](const QATinSoi& t) { soi.push_back(t); };
  }
  void TearDown() override {
    qa.reset();
    if (oldHome) setenv("HOME", oldHome, 1);
    fs::remove_all(home);
  }
  void transcript(const std::string& data) { std::ofstream(nguon->nk.path) << data; }
  void append(const std::string& data) { std::ofstream(nguon->nk.path, std::ios::app) << data; }
  std::string row(int64_t pid) {
    auto r = qa->store().lay(pid);
    return r ? r->TraLoi + "|" + r->Nguon + "|" + std::to_string(r->DoTin) + "|" + std::to_string(r->Chot) : "-";
  }
  Services s;
  std::string home;
  const char* oldHome = nullptr;
  std::shared_ptr<FakeNguon> nguon;
  std::unique_ptr<QA> qa;
  std::vector<QATinSoi> soi;
};

TEST_F(QAExtractTest, TranscriptFirstThenScreenAndTheTriggers) {
  ASSERT_TRUE(qa->store().ghiCauHoi(0x1a2b3c, 5, "claude", "câu đã lưu khác hẳn").ok());
  transcript(userLine("#1a2b3c sửa lỗi") + botText("Đọc file.") + botText("Đã sửa.") + userLine("câu sau"));
  // A provisional pass stores a transcript answer, not final.
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Tam));
  EXPECT_EQ(row(0x1a2b3c), "Đọc file.\n\nĐã sửa.|dung|3|0");
  ASSERT_FALSE(soi.empty());
  EXPECT_EQ(soi.back().Tin, "dung");
  EXPECT_EQ(soi.back().Cach, "khớp ĐÚNG NGUYÊN VĂN câu hỏi ở lượt 1/4 → lấy trọn phần đáp ngay sau");
  // A second provisional pass leaves it; the final one finalises it. The
  // agent appends to its transcript: the last turn with the tag counts.
  append(userLine("#1a2b3c sửa lỗi") + botText("Khác."));
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Tam));
  EXPECT_EQ(row(0x1a2b3c), "Đọc file.\n\nĐã sửa.|dung|3|0");
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Chot));
  EXPECT_EQ(row(0x1a2b3c), "Khác.|dung|3|1");
  // A final transcript answer is not redone, except by a forced pass, or by
  // a stop hook until a stop-hook write has finalised it.
  append(userLine("#1a2b3c sửa lỗi") + botText("Lần ba."));
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Chot));
  EXPECT_EQ(row(0x1a2b3c), "Khác.|dung|3|1");
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Hook));
  EXPECT_EQ(row(0x1a2b3c), "Lần ba.|dung|3|1");
  EXPECT_EQ(qa->store().lay(0x1a2b3c)->ChotBoi, "hook");
  append(userLine("#1a2b3c sửa lỗi") + botText("Lần bốn."));
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Hook));
  EXPECT_EQ(row(0x1a2b3c), "Lần ba.|dung|3|1");
  EXPECT_TRUE(qa->boc(5, 0x1a2b3c, QAMuc::Ep));
  EXPECT_EQ(row(0x1a2b3c), "Lần bốn.|dung|3|1");

  // The question found with no agent turn after it: the screen, not final.
  ASSERT_TRUE(qa->store().ghiCauHoi(2, 5, "claude", "viết bài thơ").ok());
  append(userLine("[PromptID #2] viết bài thơ"));
  nguon->screen = "[PromptID #2] viết bài thơ\r\nTrăng sáng\r\n⠋ Working · 3 tokens\r\n";
  EXPECT_TRUE(qa->boc(5, 2, QAMuc::Chot));
  EXPECT_EQ(row(2), "Trăng sáng|man-hinh|1|0");
  // A provisional pass replaces a screen answer with the transcript's.
  append(botText("Trăng sáng quá"));
  EXPECT_TRUE(qa->boc(5, 2, QAMuc::Tam));
  EXPECT_EQ(row(2), "Trăng sáng quá|dung|3|0");

  // Nothing anywhere: nothing stored, and the reason told.
  ASSERT_TRUE(qa->store().ghiCauHoi(3, 5, "claude", "câu ba").ok());
  nguon->screen = "không có gì\r\n";
  EXPECT_FALSE(qa->boc(5, 3, QAMuc::Chot));
  EXPECT_EQ(row(3), "||0|0");
  EXPECT_EQ(soi.back().ViSao, "không lần ra câu hỏi trên màn hình — bỏ lượt");
}

TEST_F(QAExtractTest, APendingQuestionToTheUserPostponesOnlyWhileTheSessionRuns) {
  ASSERT_TRUE(qa->store().ghiCauHoi(4, 5, "claude", "chọn giúp").ok());
  transcript(
      userLine("#4 chọn giúp") + botText("Tôi sẽ hỏi.") +
      botLine(nlohmann::json::array(
          {{{"type", "tool_use"}, {"id", "tu1"}, {"name", "AskUserQuestion"}, {"input", nlohmann::json::object()}}})));
  nguon->run = true;
  EXPECT_EQ(qa->luotConDo(5, "claude", nguon->nk.path), std::make_pair(true, true));
  EXPECT_FALSE(qa->boc(5, 4, QAMuc::Chot));
  EXPECT_EQ(row(4), "||0|0");
  EXPECT_EQ(soi.back().ViSao, "agent đang treo câu hỏi cho người dùng — hoãn bóc tới khi có người trả lời");
  nguon->run = false;
  EXPECT_TRUE(qa->boc(5, 4, QAMuc::Chot));
  EXPECT_EQ(row(4), "Tôi sẽ hỏi.|dung|3|1");
  // Another pending tool holds the turn while the file is fresh, not once stale.
  transcript(userLine("#4 chọn giúp") +
             botLine(nlohmann::json::array({{{"type", "tool_use"}, {"id", "tu2"}, {"name", "Bash"}}})));
  EXPECT_EQ(qa->luotConDo(5, "claude", nguon->nk.path), std::make_pair(true, false));
  struct timespec old[2] = {{time(nullptr) - 700, 0}, {time(nullptr) - 700, 0}};
  utimensat(AT_FDCWD, nguon->nk.path.c_str(), old, 0);
  EXPECT_EQ(qa->luotConDo(5, "claude", nguon->nk.path), std::make_pair(false, false));
}

TEST_F(QAExtractTest, VerbatimTurns) {
  ASSERT_TRUE(qa->store().ghiCauHoi(2, 5, "claude", " xin chao ").ok());
  QABanGhi r{2, 5, "claude", "", "chào bạn", 0, 3, "dung", 0, 1, ""};
  ASSERT_TRUE(qa->store().ghi(r).ok());
  auto text = qa->nguyenVan({1, 2});
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text,
            "── #1 — kho dưới máy này không có lượt ấy\n\n── #2  (claude)\nNgười dùng: xin chao\nAgent: chào bạn");
  EXPECT_EQ(qa->nguyenVan({7, 8}).error().msg, "mấy lượt ấy không có trong kho dưới máy này");
  EXPECT_EQ(qa->nguyenVan({}).error().msg, "không có mã lượt nào");
}

TEST_F(QAExtractTest, ANewPromptRecordsItsQuestionAndFinalisesThePrevious) {
  transcript(userLine("[PromptID #1] xin chao") + botText("chào bạn"));
  qa->nhoPrompt(5, 1, "claude", "xin chao");
  EXPECT_EQ(row(1), "||0|0");
  EXPECT_EQ(qa->store().lay(1)->CauHoi, "xin chao");
  qa->nhoPrompt(5, 2, "claude", "tiếp");
  for (int i = 0; i < 250 && row(1) == "||0|0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(row(1), "chào bạn|dung|3|1");
  // Off: nothing is recorded.
  setenv("JUV_QA", " 0 ", 1);
  qa->nhoPrompt(5, 3, "claude", "tắt");
  unsetenv("JUV_QA");
  EXPECT_FALSE(qa->store().lay(3));
}

bool choDen(const std::function<bool()>& f, int ms = 5000) {
  for (int i = 0; i < ms / 20 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return f();
}

TEST_F(QAExtractTest, AStopHookTakesTheAnswerAndTheSilenceStepsLeaveThatQuietPeriod) {
  // No prompt recorded since the host started: the stop hook extracts nothing.
  transcript(userLine("#1 xin chao") + botText("chào bạn"));
  ASSERT_TRUE(qa->store().ghiCauHoi(1, 5, "claude", "xin chao").ok());
  qa->sauStop(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row(1), "||0|0");

  qa->nhoPrompt(5, 1, "claude", "xin chao");
  qa->sauStop(5);
  ASSERT_TRUE(choDen([&] { return row(1) == "chào bạn|dung|3|1"; })) << row(1);
  EXPECT_EQ(qa->store().lay(1)->ChotBoi, "hook");
  // An earlier prompt still without its answer shows whether a silence step
  // ran: each runs the catch-up.
  ASSERT_TRUE(qa->store().ghiCauHoi(0x10, 5, "claude", "câu cũ").ok());
  append(userLine("#10 câu cũ") + botText("đáp cũ"));
  qa->bocKhiIm(5, 100, 1);
  qa->bocKhiIm(5, 100, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row(0x10), "||0|0") << "the stop hook's quiet period is not extracted again";
  qa->bocKhiIm(5, 180, 1);
  EXPECT_TRUE(choDen([&] { return row(0x10) == "đáp cũ|dung|3|1"; })) << row(0x10);
}

TEST_F(QAExtractTest, TheCatchUpRunsOnceAMinutePerChat) {
  auto now = std::chrono::steady_clock::now();
  std::mutex mu;
  qa->bocBuNow = [&] {
    std::lock_guard l(mu);
    return now;
  };
  for (int64_t id : {1, 2, 3}) {
    ASSERT_TRUE(qa->store().ghiCauHoi(id, 5, "claude", "câu " + std::to_string(id)).ok());
    append(userLine("#" + std::to_string(id) + " câu " + std::to_string(id)) + botText("đáp " + std::to_string(id)));
  }
  qa->nhoPrompt(5, 4, "claude", "câu 4");
  qa->bocKhiIm(5, 10, 1);
  EXPECT_TRUE(
      choDen([&] { return row(1) == "đáp 1|dung|3|1" && row(2) == "đáp 2|dung|3|1" && row(3) == "đáp 3|dung|3|1"; }));
  for (int64_t id : {6, 7}) {
    ASSERT_TRUE(qa->store().ghiCauHoi(id, 5, "claude", "câu " + std::to_string(id)).ok());
    append(userLine("#" + std::to_string(id) + " câu " + std::to_string(id)) + botText("đáp " + std::to_string(id)));
  }
  {
    std::lock_guard l(mu);
    now += std::chrono::seconds(59);
  }
  qa->bocKhiIm(5, 10, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(row(6), "||0|0") << "within 60 s of the last catch-up";
  {
    std::lock_guard l(mu);
    now += std::chrono::seconds(1);
  }
  qa->bocKhiIm(5, 10, 3);
  EXPECT_TRUE(choDen([&] { return row(6) == "đáp 6|dung|3|1" && row(7) == "đáp 7|dung|3|1"; }));
}

TEST(QACap, SignatureAndPaths) {
  QABanGhi r;
  r.PromptID = 1;
  r.TraLoi = "chào bạn";
  r.Nguon = "dung";
  EXPECT_EQ(QA::dauCap({r}, false), "b7862e06196db8da");
  EXPECT_EQ(QA::dauCap({r}, true), "b7862e06196db8da|hoi");
  EXPECT_NE(QA::dauCap({}, false), QA::dauCap({r}, false));
  struct Ca {
    const char *path, *kho, *gon;
  };
  for (const Ca& c :
       {Ca{"/home/u/.claude/projects/-w/s.jsonl", "JSONL", "~/.claude/projects/-w/s.jsonl"},
        Ca{"/home/u/.config/juv/x.JSON", "JSON", "~/.config/juv/x.JSON"},
        Ca{"/home/u/.local/share/opencode/opencode.db", "SQLite", "~/.local/share/opencode/opencode.db"},
        Ca{"/srv/a.b/log", "file chữ", "/srv/a.b/log"}, Ca{"C:\\x\\y.ndjson", "JSONL", "C:\\x\\y.ndjson"}}) {
    EXPECT_EQ(qaKhoNhatKy(c.path), c.kho) << c.path;
    EXPECT_EQ(qaNhatKyGon(c.path), c.gon) << c.path;
  }
}

}  // namespace
}  // namespace juv::server
