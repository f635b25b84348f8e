#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/execx/execx.h"
#include "internal/gomlog/gomlog.h"
#include "internal/xv/script.h"
#include "internal/xv/xv.h"

namespace juv::xv {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class Pred>
bool Eventually(Pred p, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (p()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return p();
}

TimNode NodeTim() {
  return [] { return Result<std::string>(std::string(JUV_NODE)); };
}

class XvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/xv_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    DatThuMucGoc([this] { return Result<std::string>(dir_ + "/xv"); });
    gomlog::DatDuong(dir_ + "/logs/rodivaz-co.log");
    gomlog::DatBat([] { return true; });
    DatNhipDung({20ms, 40ms, 60ms});
  }
  void TearDown() override {
    DongHet();
    for (auto& b : bos_) b->Dong();
    DatHoiPhienBan(nullptr);
    DatDongHo(nullptr);
    DatNhipDung({200ms, 1s, 5s});
    gomlog::DatBat(nullptr);
    gomlog::DatDuong("");
    fs::remove_all(dir_);
  }
  std::string EventLog() { return Read(dir_ + "/logs/rodivaz-co.log"); }

  // A script of the test's own, started as the emulator.
  Result<std::shared_ptr<Bo>> Fake(const std::string& js) {
    std::string path = dir_ + "/fake" + std::to_string(++fakes_) + ".cjs";
    std::ofstream(path) << kFakeLib << js;
    auto b = Bo::Khoi(JUV_NODE, "v20", path);
    if (b) bos_.push_back(*b);
    return b;
  }
  std::shared_ptr<Bo> Real() {
    auto m = Mo(NodeTim());
    EXPECT_TRUE(m) << m.loi.msg;
    return m.bo;
  }

  static constexpr const char* kFakeLib = R"(
const frame = (kind, body) => { const b = Buffer.from(body); const h = Buffer.alloc(9);
  h.writeUInt32BE(5 + b.length, 0); h[4] = kind; process.stdout.write(Buffer.concat([h, b])); };
const hello = (v) => frame(143, JSON.stringify({ v, node: process.version, xterm: '5.5.0' }));
setInterval(() => {}, 1000);
)";

  std::string dir_;
  int fakes_ = 0;
  std::vector<std::shared_ptr<Bo>> bos_;
};

TEST_F(XvTest, NodeChecksNameTheReasonAndCountAsMissingNode) {
  struct Case {
    std::string ver;
    std::string msg;
  };
  for (const Case& c : {Case{"v18.19.0", "xv: Node v18.19.0 cũ, cần ≥20"}, Case{"vx.1", "xv: Node vx.1 cũ, cần ≥20"},
                        Case{"", "xv: Node  cũ, cần ≥20"}}) {
    DatHoiPhienBan([&](const std::string&) { return Result<std::string>(c.ver); });
    auto m = Mo(NodeTim());
    EXPECT_FALSE(m);
    EXPECT_TRUE(m.khongCoNode);
    EXPECT_EQ(m.loi.msg, c.msg);
  }
  DatHoiPhienBan([](const std::string&) { return Result<std::string>(Err("exit status 1")); });
  auto bad = Mo(NodeTim());
  EXPECT_TRUE(bad.khongCoNode);
  EXPECT_EQ(bad.loi.msg, std::string("xv: chạy ") + JUV_NODE + " --version lỗi: exit status 1");
  for (const TimNode& tim : {TimNode{}, TimNode([] { return Result<std::string>(Err("not found")); }),
                             TimNode([] { return Result<std::string>(std::string()); })}) {
    auto m = Mo(tim);
    EXPECT_TRUE(m.khongCoNode);
    EXPECT_EQ(m.loi.msg, "xv: chưa có Node");
  }
  DatHoiPhienBan(nullptr);
  auto ok = KiemNode(NodeTim());
  ASSERT_TRUE(ok) << ok.error().msg;
  EXPECT_EQ(ok->ver.substr(0, 1), "v");
  EXPECT_EQ(DurText(200ms), "200ms");
  EXPECT_EQ(DurText(2s), "2s");
  EXPECT_EQ(DurText(std::chrono::minutes(10)), "10m0s");
  EXPECT_EQ(DurText(std::chrono::hours(1)), "1h0m0s");
}

TEST_F(XvTest, UnpackWritesOnceReplacesChangedCopiesAndCleansOldBuilds) {
  ASSERT_GT(XvJS().size(), 100000u);
  EXPECT_EQ(ShaJS().size(), 12u);
  auto p = BungRa();
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_EQ(*p, dir_ + "/xv/" + ShaJS() + "/xv.cjs");
  EXPECT_EQ(Read(*p), std::string(XvJS()));
  auto self = execx::Chay(10s, false, "", JUV_NODE, {*p, "self"});
  ASSERT_TRUE(self.status.ok()) << self.status.error().msg;
  EXPECT_EQ(self.out, "self ok\n");
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/xv/" + ShaJS()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(p->c_str(), &st), 0);
  auto ino = st.st_ino;
  ASSERT_TRUE(BungRa());
  ASSERT_EQ(stat(p->c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, ino);  // the right content is left alone

  fs::resize_file(*p, 100);
  ASSERT_TRUE(BungRa());
  EXPECT_EQ(Read(*p), std::string(XvJS()));
  EXPECT_FALSE(fs::exists(*p + ".tmp"));

  fs::create_directories(dir_ + "/xv/0123456789ab/x");
  std::ofstream(dir_ + "/xv/note.txt") << "kept";
  auto bo = Real();
  ASSERT_TRUE(bo);
  EXPECT_FALSE(fs::exists(dir_ + "/xv/0123456789ab"));
  EXPECT_TRUE(fs::exists(dir_ + "/xv/note.txt"));
  EXPECT_TRUE(fs::exists(*p));
}

TEST_F(XvTest, ServesSeveralTerminals) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  EXPECT_GT(bo->Pid(), 0);
  EXPECT_EQ(Mo(NodeTim()).bo, bo);  // one shared process
  auto a = bo->NewVT(1, 0);
  auto b = bo->NewVT(30, 4);
  EXPECT_EQ(a->Size(), (std::pair<int, int>{80, 24}));
  EXPECT_NE(a->Sid(), b->Sid());
  a->Write("hello from a\r\n\x1b[1;32mgreen\x1b[0m");
  std::string lines;
  for (int i = 0; i < 10; ++i) lines += "line " + std::to_string(i) + "\r\n";
  b->Write(lines);
  auto ka = a->ChupKhung();
  ASSERT_EQ(ka.loi, "");
  EXPECT_EQ(gotmux::RowText(ka.khung.Snapshot.Cells[0]), "hello from a");
  EXPECT_EQ(ka.khung.Snapshot.Cells[1][0].Fg, "i2");
  EXPECT_EQ(b->HistoryLen(), 7);
  auto h = b->HistoryRange(0, 2);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(gotmux::RowText(h[1]), "line 1");
  auto st = b->HistoryRangeState(5, 100);
  EXPECT_EQ(st.lines.size(), 2u);
  EXPECT_EQ(st.total, 7);
  EXPECT_EQ(b->VanBan(), "line 7\nline 8\nline 9\n\n");
  EXPECT_TRUE(b->ChuaChu("line 2"));
  EXPECT_FALSE(b->ChuaChu("line 22"));
  EXPECT_FALSE(b->ChuaChu(""));
  auto d = b->ChupDai(-3, -1);
  ASSERT_TRUE(d) << d.error().msg;
  EXPECT_EQ(d->Lines.size(), 7u);
  EXPECT_EQ(d->Song - d->Dau, 3);
  EXPECT_EQ(d->The, "0.0");
  a->Resize(1, 0);
  EXPECT_EQ(a->Size(), (std::pair<int, int>{2, 1}));
  EXPECT_EQ(a->ChupKhung().khung.Snapshot.Cols, 2);
  a->Close();
  auto closed = a->VanBanDay(true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().msg, errChet);  // a closed terminal asks nothing
}

TEST_F(XvTest, QueryAnswersOscAndCapturesFromCache) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  auto vt = bo->NewVT(20, 5);
  gotmux::Chan<std::string> answers(8), oscs(8);
  vt->DatTraLoi([&](std::string b) { answers.TryPut(std::move(b)); });
  vt->OnOSC(777, [&](std::string t) { oscs.TryPut(std::move(t)); });
  testing::internal::CaptureStderr();
  vt->OnOSC(8, [&](std::string) { oscs.TryPut("wrong"); });
  EXPECT_NE(testing::internal::GetCapturedStderr().find("xv: OnOSC(8) không hỗ trợ — chỉ 777"), std::string::npos);
  vt->Write("ab\x1b[6n\x1b]777;st;1\x07");
  (void)vt->ChupKhung();  // output is parsed when somebody asks
  EXPECT_EQ(answers.TakeFor(2s), std::optional<std::string>("\x1b[1;3R"));
  EXPECT_EQ(oscs.TakeFor(2s), std::optional<std::string>("st;1"));

  // Nothing written since: the second capture makes no request, so a
  // stopped process does not matter.
  kill(bo->Pid(), SIGSTOP);
  auto t0 = std::chrono::steady_clock::now();
  auto k = vt->ChupKhung();
  EXPECT_EQ(k.loi, "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  kill(bo->Pid(), SIGCONT);
}

TEST_F(XvTest, TooManyPendingQueryAnswersAreDropped) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  auto vt = bo->NewVT(20, 5);
  gotmux::Signal release;
  std::atomic<int> got{0};
  std::atomic<bool> held{false};
  vt->DatTraLoi([&](std::string) {
    held = true;
    release.Wait();
    ++got;
  });
  // One answer is held in the callback first, so exactly 64 wait behind it
  // and the rest are dropped.
  vt->Write("\x1b[5n");
  (void)vt->ChupKhung();
  ASSERT_TRUE(Eventually([&] { return held.load(); }));
  std::string q;
  for (int i = 0; i < 69; ++i) q += "\x1b[5n";
  testing::internal::CaptureStderr();
  vt->Write(q);
  (void)vt->ChupKhung();
  std::this_thread::sleep_for(200ms);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("dồn quá nhiều câu trả lời truy vấn, bỏ"), std::string::npos);
  release.Fire();
  EXPECT_TRUE(Eventually([&] { return got.load() == 65; }));
}

TEST_F(XvTest, HelloFailuresKillTheProcess) {
  struct Case {
    std::string js;
    std::string msg;
  };
  for (const Case& c : {Case{"frame(131, 'x');", "xv: khởi node: khung đầu 0x83 không phải HELLO"},
                        Case{"hello(1);", "xv: khởi node: giao thức {\"v\":1,\"node\":\""},
                        Case{"", "xv: khởi node: quá hạn chờ HELLO"}}) {
    auto t0 = std::chrono::steady_clock::now();
    auto b = Fake(c.js);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().msg.substr(0, c.msg.size()), c.msg);
    if (c.js.empty()) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 2900ms);
    }
  }
  auto v1 = Fake("hello(1);");
  EXPECT_NE(v1.error().msg.find(", cần v2"), std::string::npos);
}

TEST_F(XvTest, ErrorLinesOfNodeAreLoggedUpToTwoHundred) {
  testing::internal::CaptureStderr();
  auto b = Fake(R"(for (let i = 1; i <= 250; i++) process.stderr.write('e' + i + '\n');
process.stderr.write('x'.repeat(5000)); process.stderr.write('\nafter\n'); hello(2);)");
  ASSERT_TRUE(b) << b.error().msg;
  std::this_thread::sleep_for(500ms);
  (*b)->Dong();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("xv node: e200\n"), std::string::npos);
  EXPECT_EQ(err.find("xv node: e201\n"), std::string::npos);
  EXPECT_EQ(err.find("xxxxxxxxxx"), std::string::npos);
}

TEST_F(XvTest, DeathsRestartWithBackOffAndTheSixthBreaks) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  auto vt = bo->NewVT(20, 3);
  std::string raw;
  std::atomic<int> replays{0}, broken{0};
  vt->DatPhatLai([&] {
    vt->PhatLai(raw, static_cast<int64_t>(raw.size()));
    ++replays;
  });
  vt->DatHong([&] { ++broken; });
  auto write = [&](const std::string& s) {
    raw += s;
    vt->Write(s);
  };
  write("before the deaths");
  for (int death = 1; death <= 5; ++death) {
    int pid = bo->Pid();
    ASSERT_GT(pid, 0);
    kill(pid, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return replays.load() == death && bo->Pid() > 0 && bo->Pid() != pid; }))
        << "death " << death;
    // The replay brought the screen back in the new process.
    auto k = vt->ChupKhung();
    ASSERT_EQ(k.loi, "") << death;
    EXPECT_EQ(gotmux::RowText(k.khung.Snapshot.Cells[0]), "before the deaths");
  }
  std::string log = EventLog();
  for (int n = 1; n <= 5; ++n) {
    EXPECT_NE(log.find("nguon=xv-chet lan=" + std::to_string(n)), std::string::npos) << n;
  }
  EXPECT_NE(log.find("lan=1 dung_lai_sau=20ms loi=signal: killed"), std::string::npos);
  EXPECT_NE(log.find("lan=3 dung_lai_sau=60ms"), std::string::npos);
  EXPECT_NE(log.find("lan=5 dung_lai_sau=60ms"), std::string::npos);
  kill(bo->Pid(), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return bo->Hong(); }));
  EXPECT_TRUE(Eventually([&] { return broken.load() == 1; }));
  EXPECT_NE(EventLog().find("nguon=xv-hong lan=6 loi=signal: killed"), std::string::npos);
  EXPECT_EQ(bo->Pid(), 0);
  auto again = Mo(NodeTim());
  EXPECT_FALSE(again);
  EXPECT_EQ(again.loi.msg, "xv: node chết quá nhiều lần, tắt xv");
  EXPECT_FALSE(again.khongCoNode);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(broken.load(), 1);
}

TEST_F(XvTest, DeathsOutsideTheWindowStartTheCountAgain) {
  auto clock = std::make_shared<std::atomic<int64_t>>(0);
  auto start = std::chrono::steady_clock::now();
  DatDongHo([clock, start] { return start + std::chrono::minutes(clock->load()); });
  auto bo = Real();
  ASSERT_TRUE(bo);
  for (int i = 0; i < 2; ++i) {
    int pid = bo->Pid();
    kill(pid, SIGKILL);
    ASSERT_TRUE(Eventually([&] { return bo->Pid() > 0 && bo->Pid() != pid; }));
  }
  clock->store(11);
  int pid = bo->Pid();
  kill(pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return bo->Pid() > 0 && bo->Pid() != pid; }));
  std::string log = EventLog();
  size_t first = log.find("lan=1 dung_lai_sau=20ms");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(log.find("lan=2 dung_lai_sau=40ms"), std::string::npos);
  EXPECT_NE(log.find("lan=1 dung_lai_sau=20ms", first + 1), std::string::npos);
}

TEST_F(XvTest, ABadFrameLengthEndsTheConnectionAsADeath) {
  auto b = Fake("hello(2); process.stdout.write(Buffer.from([0, 0, 0, 4, 1, 2, 3, 4]));");
  ASSERT_TRUE(b) << b.error().msg;
  EXPECT_TRUE(Eventually([&] { return EventLog().find("nguon=xv-chet lan=1") != std::string::npos; }));
}

TEST_F(XvTest, ThreeUnansweredRequestsInARowKillTheProcess) {
  auto b = Fake("hello(2); process.stdin.on('data', () => {});");
  ASSERT_TRUE(b) << b.error().msg;
  auto vt = (*b)->NewVT(10, 2);
  int pid = (*b)->Pid();
  testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  std::vector<std::string> errs(3);
  for (int i = 0; i < 3; ++i) ts.emplace_back([&, i] { errs[i] = vt->ChupKhung().loi; });
  for (auto& t : ts) t.join();
  std::string err = testing::internal::GetCapturedStderr();
  for (const auto& e : errs) EXPECT_EQ(e, "xv: quá hạn 2s");
  EXPECT_NE(err.find("xv: node không trả lời 3 lần liền (>2s) — coi là treo, giết để dựng lại"), std::string::npos);
  // The capture fell back to a blank grid of the terminal's size and was logged once.
  size_t at = err.find("chụp lỗi");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(err.find("chụp lỗi", at + 1), std::string::npos);
  EXPECT_TRUE(Eventually([&] { return EventLog().find("nguon=xv-chet lan=1") != std::string::npos; }));
  EXPECT_TRUE(Eventually([&] { return (*b)->Pid() != pid; }));
}

TEST_F(XvTest, CaptureFailureGivesTheBlankGridOfTheTerminal) {
  auto b = Fake("hello(2); process.stdin.on('data', () => {});");
  ASSERT_TRUE(b) << b.error().msg;
  auto vt = (*b)->NewVT(7, 3);
  auto k = vt->ChupKhung();
  EXPECT_EQ(k.loi, "xv: quá hạn 2s");
  EXPECT_EQ(k.khung.Snapshot.Cols, 7);
  EXPECT_EQ(k.khung.Snapshot.Rows, 3);
  EXPECT_EQ(k.khung.Snapshot.Cells.size(), 3u);
  EXPECT_EQ(k.khung.Snapshot.Proto, 1);
  // A text request fails, so the text comes from that capture.
  EXPECT_EQ(vt->VanBan(), "\n\n\n");
}

TEST_F(XvTest, CloseKillsAProcessThatIgnoresQuitAndNothingRestarts) {
  auto b = Fake("hello(2); process.stdin.on('data', () => {}); process.stdin.on('end', () => {});");
  ASSERT_TRUE(b) << b.error().msg;
  auto t0 = std::chrono::steady_clock::now();
  (*b)->Dong();
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);  // generous: a loaded machine delays the kill
  EXPECT_EQ((*b)->Pid(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(EventLog().find("nguon=xv-chet"), std::string::npos);
}

TEST_F(XvTest, ReplaySkipsOutputTheReplayAlreadyHeld) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  auto vt = bo->NewVT(40, 3);
  std::string raw;
  std::atomic<int> replays{0};
  // The session copied its output when 5 more bytes than written existed.
  vt->DatPhatLai([&] {
    vt->PhatLai(raw + "12345", static_cast<int64_t>(raw.size()) + 5);
    ++replays;
  });
  std::atomic<int> bao{0};
  vt->DatBao([&] { ++bao; });
  raw = "abc";
  vt->Write(raw);
  auto d0 = vt->ChupDai(0, -1);
  ASSERT_TRUE(d0);
  int pid = bo->Pid();
  kill(pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return replays.load() == 1; }));
  EXPECT_EQ(bao.load(), 1);
  vt->Write("12");  // already in the replay: skipped
  vt->Write("34");
  vt->Write("5!");  // the skip ends inside this write
  auto k = vt->ChupKhung();
  EXPECT_EQ(gotmux::RowText(k.khung.Snapshot.Cells[0]), "abc12345!");
  auto d1 = vt->ChupDai(0, -1);
  ASSERT_TRUE(d1);
  EXPECT_NE(d1->The, d0->The);
  EXPECT_EQ(d1->The.substr(0, 2), "1.");
}

TEST_F(XvTest, TerminalOpenedWhileDownBecomesReadyWithTheReplay) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  DatNhipDung({400ms});
  int pid = bo->Pid();
  kill(pid, SIGKILL);
  ASSERT_TRUE(Eventually([&] { return bo->Pid() == 0; }));
  auto vt = bo->NewVT(20, 2);
  EXPECT_EQ(vt->ChupKhung().loi, errChet);
  vt->Write("lost while down");
  ASSERT_TRUE(Eventually([&] { return bo->Pid() > 0; }));
  ASSERT_TRUE(Eventually([&] { return vt->ChupKhung().loi.empty(); }));
  EXPECT_EQ(gotmux::RowText(vt->ChupKhung().khung.Snapshot.Cells[0]), "");
}

TEST_F(XvTest, AnOverflowingSendQueueRebuildsTheTerminal) {
  auto bo = Real();
  ASSERT_TRUE(bo);
  auto vt = bo->NewVT(20, 3);
  std::atomic<int> replays{0};
  vt->DatPhatLai([&] {
    vt->PhatLai("rebuilt", 7);
    ++replays;
  });
  (void)vt->ChupKhung();
  int pid = bo->Pid();
  kill(pid, SIGSTOP);  // nothing drains: the queue fills
  testing::internal::CaptureStderr();
  std::string chunk(kWriteChunk, 'x');
  for (int i = 0; i < 24; ++i) vt->Write(chunk);
  std::string err = testing::internal::GetCapturedStderr();
  size_t at = err.find("tràn hàng gửi (>4 MB) — dựng lại sid");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(err.find("tràn hàng gửi", at + 1), std::string::npos);  // one line
  EXPECT_EQ(replays.load(), 0);
  kill(pid, SIGCONT);
  ASSERT_TRUE(Eventually([&] { return replays.load() == 1; }, 10s));
  EXPECT_TRUE(
      Eventually([&] { return EventLog().find("nguon=xv-tran-hang sid=1 mo_lai_lan=1") != std::string::npos; }));
  vt->Write("!");
  auto k = vt->ChupKhung();
  EXPECT_EQ(k.loi, "");
  EXPECT_EQ(gotmux::RowText(k.khung.Snapshot.Cells[0]), "rebuilt!");
}

}  // namespace
}  // namespace juv::xv
