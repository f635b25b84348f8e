// The pieces of the terminal socket without a socket: the hello wait over a
// scripted reader, the write gate over a recording connection, the packets,
// and the footer line's conversion, rows and store.
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentspawn/wsmessage.h"
#include "internal/gotmux/screen.h"
#include "internal/server/features/terminal/agent_ws.h"
#include "internal/server/features/terminal/agent_ws_cells.h"
#include "internal/server/features/terminal/chan_man_hinh.h"
#include "internal/server/features/terminal/terminal.h"
#include "internal/server/features/terminal/ws_hello.h"

namespace juv::server {
namespace {

using namespace std::chrono_literals;

// --- hello wait ----------------------------------------------------------------------

// Gives scripted messages, each after its delay; blocks for ever after the last
// unless ended.
class ScriptDoc : public wsDoc {
 public:
  void Add(std::string text, std::chrono::milliseconds after = 0ms) {
    std::lock_guard l(mu_);
    q_.push_back({std::move(text), after});
    cv_.notify_all();
  }
  void End() {
    std::lock_guard l(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  Result<httpd::WSMessage> Read() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return ended_ || !q_.empty(); });
    if (q_.empty()) return Err("closed");
    auto [text, after] = q_.front();
    q_.pop_front();
    l.unlock();
    std::this_thread::sleep_for(after);
    return httpd::WSMessage{false, text};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::chrono::milliseconds>> q_;
  bool ended_ = false;
};

TEST(HelloWait, AnnouncementEarlyMessagesAndPendingRead) {
  {
    auto d = std::make_shared<ScriptDoc>();
    d->Add(R"({"type":"hello","caps":["screen_cells"]})");
    auto r = choHelloCaps({}, d, 400ms);
    EXPECT_EQ(r.caps, std::vector<std::string>{"screen_cells"});
    EXPECT_TRUE(r.early.empty());
    EXPECT_EQ(r.pending, nullptr);
  }
  {
    // Inputs first, a malformed message skipped, then caps without the hello type.
    auto d = std::make_shared<ScriptDoc>();
    d->Add(R"({"type":"input","data":"YQ=="})");
    d->Add("not json");
    d->Add(R"({"type":"input","data":"Yg=="})");
    d->Add(R"({"type":"x","caps":["slash"]})");
    auto r = choHelloCaps({}, d, 1s);
    EXPECT_EQ(r.caps, std::vector<std::string>{"slash"});
    ASSERT_EQ(r.early.size(), 2u);
    EXPECT_EQ(r.early[0].Data, "a");
    EXPECT_EQ(r.early[1].Data, "b");
    EXPECT_EQ(r.pending, nullptr);
  }
  {
    // Nothing in time: the read under way is handed over and brings the next message.
    auto d = std::make_shared<ScriptDoc>();
    auto t0 = std::chrono::steady_clock::now();
    auto r = choHelloCaps({}, d, 150ms);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_TRUE(r.caps.empty());
    ASSERT_NE(r.pending, nullptr);
    d->Add(R"({"type":"input","data":"eg=="})");
    auto got = r.pending->TakeFor(2s);
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value().data, R"({"type":"input","data":"eg=="})");
  }
  {
    // A read error ends the wait with what came so far and no pending read.
    auto d = std::make_shared<ScriptDoc>();
    d->Add(R"({"type":"resize","cols":80,"rows":24})");
    d->End();
    auto r = choHelloCaps({}, d, 2s);
    EXPECT_TRUE(r.caps.empty());
    ASSERT_EQ(r.early.size(), 1u);
    EXPECT_EQ(r.early[0].Cols, 80);
    EXPECT_EQ(r.pending, nullptr);
  }
}

// --- gate and packets ---------------------------------------------------------------

class RecordingWS : public httpd::WebSocket {
 public:
  Status WriteText(std::string_view d) override {
    std::lock_guard l(mu);
    texts.emplace_back(d);
    return Status::Ok();
  }
  Status WriteBinary(std::string_view d) override {
    std::lock_guard l(mu);
    binaries.emplace_back(d);
    return Status::Ok();
  }
  // Kept like a write; nothing here waits for done.
  Status Post(bool binary, std::shared_ptr<const std::string> d, std::function<void(Status)>) override {
    return binary ? WriteBinary(*d) : WriteText(*d);
  }
  Result<httpd::WSMessage> Read() override { return Err("closed"); }
  void Close(int, std::string_view) override {}
  void SetReadLimit(size_t) override {}
  void SetWriteTimeout(std::chrono::milliseconds) override {}
  int CloseCode() const override { return 0; }
  std::string Subprotocol() const override { return ""; }
  std::mutex mu;
  std::vector<std::string> texts, binaries;
};

// A cell screen over the in-process emulator is not available here; a
// minimal terminal that records what it was fed is enough for the gate.
class FedVT : public gotmux::VT {
 public:
  std::function<void(std::string)> osc;
  std::string fed;
  bool Alt() override { return false; }
  bool AppCursor() override { return false; }
  bool BracketedPaste() override { return false; }
  bool ChuaChu(std::string_view n) override { return fed.find(n) != std::string::npos; }
  void Close() override {}
  gotmux::CursorPos Cursor() override { return {}; }
  gotmux::Lines History() override { return {}; }
  std::pair<int, int64_t> HistoryBase() override { return {0, 0}; }
  int HistoryLen() override { return 0; }
  gotmux::Lines HistoryRange(int, int) override { return {}; }
  gotmux::RangeAbs HistoryRangeAbs(int64_t, int) override { return {}; }
  gotmux::RangeState HistoryRangeState(int, int) override { return {}; }
  std::pair<gotmux::Lines, std::vector<bool>> HistoryRangeWrap(int, int) override { return {}; }
  void OnOSC(int, std::function<void(std::string)> cb) override { osc = std::move(cb); }
  void Resize(int, int) override {}
  std::pair<int, int> Size() override { return {80, 2}; }
  std::string VanBan() override { return fed; }
  gotmux::Lines View() override { return {{gotmux::Cell{fed}}, {}}; }
  std::vector<bool> ViewWrap() override { return {false, false}; }
  void Write(std::string_view b) override { fed += b; }
};

TEST(Gate, KindsOfMessages) {
  struct Case {
    std::string msg;
    std::string kind;
  } cases[] = {
      {R"({"type":"output","data":"aGk="})", "output"},
      {R"({"type":"screen_cells","proto":1})", "screen_cells"},
      {R"({"type":"oops)", ""},                           // no closing quote
      {R"({ "type":"snapshot","data":""})", "snapshot"},  // blank: parsed
      {R"({"data":"x","type":"ready"})", "ready"},
      {"[1,2]", ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loaiGoi(c.msg), c.kind) << c.msg;
}

TEST(Gate, KeepsRawOutputAndDumpsFromACellConnection) {
  auto conn = std::make_shared<RecordingWS>();
  {
    // Without a screen or injector everything passes unchanged.
    wsGate g(conn, nullptr);
    ASSERT_TRUE(g.Write(R"({"type":"output","data":"aGk="})").ok());
    ASSERT_TRUE(g.Write("\x01\x02", true).ok());
    EXPECT_EQ(conn->texts.size(), 1u);
    EXPECT_EQ(conn->binaries.size(), 1u);
  }
  conn->texts.clear();
  auto vt = std::make_shared<FedVT>();
  auto scr = gotmux::Screen::NewScreenVT(vt, 80, 2);
  wsGate g(conn, scr);
  uint64_t seq = scr->Seq();
  ASSERT_TRUE(g.Write(R"({"type":"output","data":"aGk="})").ok());
  EXPECT_EQ(vt->fed, "hi");
  EXPECT_GT(scr->Seq(), seq);
  ASSERT_TRUE(g.Write(R"({ "type":"snapshot","data":"aGk="})").ok());
  ASSERT_TRUE(g.Write(R"({"type":"output","data":"!!"})").ok());  // undecodable: dropped too
  ASSERT_TRUE(g.Write(R"({"type":"oops)").ok());                  // empty kind: sent
  ASSERT_TRUE(g.Write(R"({"type":"ready"})").ok());
  EXPECT_EQ(g.chan(), 3u);
  EXPECT_EQ(g.snapDrp(), 1u);
  EXPECT_EQ(conn->texts, (std::vector<std::string>{R"({"type":"oops)", R"({"type":"ready"})"}));

  // The old-terminal form hands output to its injector.
  std::string injected;
  wsGate g2(conn, nullptr);
  g2.datChen([&](std::string_view b) { injected += b; });
  ASSERT_TRUE(g2.Write(R"({"type":"output","data":"aGk="})").ok());
  EXPECT_EQ(injected, "hi");
}

// The cell pump over a screen whose terminal records what it is fed.
TEST(CellPump, NoticesFirstThenCellsOnChangesFooterAndTheEnd) {
  auto conn = std::make_shared<RecordingWS>();
  auto vt = std::make_shared<FedVT>();
  auto scr = gotmux::Screen::NewScreenVT(vt, 80, 2);
  vt->osc("zeta;1");
  vt->osc("alpha;x");
  vt->osc("alpha;y");  // the last of each key is kept
  struct Cloud {
    std::mutex mu;
    std::string text;
  };
  static Cloud cloud;  // the store's fetch may still run after the test's scope
  static std::atomic<int> cloudLater{0};
  static chanDem footer(
      [](const std::string&) {
        std::lock_guard l(cloud.mu);
        return ChanTraLoi{nlohmann::json{{"text", cloud.text}, {"ttl", 30}, {"format", "ansi"}}.dump(), 200,
                          std::nullopt};
      },
      [](const std::string& text, int cols) -> std::optional<gotmux::Row> {
        return gotmux::Row(static_cast<size_t>(cols), gotmux::Cell{text.substr(0, 1)});
      },
      [] { return std::chrono::steady_clock::now() + std::chrono::minutes(cloudLater.load()); });
  auto texts = [&] {
    std::lock_guard l(conn->mu);
    return conn->texts;
  };
  auto waitFor = [&](const std::function<bool(const std::vector<std::string>&)>& pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred(texts())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  std::stop_source stop;
  auto gate = std::make_shared<wsGate>(conn, scr);
  std::atomic<bool> ended{false};
  std::thread pump([&] {
    gotmuxPump(stop.get_token(), gate, "p1", scr, footer);
    ended = true;
  });

  ASSERT_TRUE(waitFor([](const auto& t) { return t.size() >= 3; }));
  auto first = texts();
  EXPECT_EQ(first[0], R"({"text":"alpha;y","type":"osc777"})");
  EXPECT_EQ(first[1], R"({"text":"zeta;1","type":"osc777"})");
  EXPECT_EQ(loaiGoi(first[2]), "screen_cells");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(texts().size(), 3u) << "nothing more while nothing changes";

  // A change of the screen: one more packet.
  scr->Write("hi");
  ASSERT_TRUE(waitFor([](const auto& t) { return t.size() >= 4 && t.back().find("hi") != std::string::npos; }));
  // A later notice comes as it is.
  vt->osc("beta;2");
  ASSERT_TRUE(waitFor([](const auto& t) { return t.back() == R"({"text":"beta;2","type":"osc777"})"; }));

  // The footer text changes: a packet at once, with the footer row at the bottom.
  {
    std::lock_guard l(cloud.mu);
    cloud.text = "Q";
  }
  footer.choXong();
  cloudLater = 5;  // the first answer has expired
  footer.KichLay("p1");
  ASSERT_TRUE(waitFor([](const auto& t) {
    if (loaiGoi(t.back()) != "screen_cells") return false;
    auto j = nlohmann::json::parse(t.back());
    return j["cells"].size() == 2 && j["cells"][1].dump().find("\"Q") != std::string::npos;
  }));

  // The session ends: the final picture is dead and the pump stops.
  scr->Finish();
  ASSERT_TRUE(waitFor([&](const auto& t) { return ended && nlohmann::json::parse(t.back()).value("dead", false); }));
  pump.join();
  stop.request_stop();
}

TEST(Packets, ErrorCloseReasonAndCells) {
  EXPECT_EQ(errorPacket("x_y", "lỗi"), R"({"code":"x_y","proto":1,"text":"lỗi","type":"error"})");
  EXPECT_EQ(attachCloseReason(Status::Ok()), "");
  EXPECT_EQ(attachCloseReason(Status(agentspawn::ErrNotRunning)), "agent chưa chạy");
  EXPECT_EQ(attachCloseReason(Status(Err("hỏng"))), "hỏng");

  gotmux::Snapshot s;
  s.Proto = 1;
  s.Cols = 4;
  s.Rows = 1;
  s.Cells = {{gotmux::Cell{"a"}, gotmux::Cell{}, gotmux::Cell{}}};
  EXPECT_EQ(cellsPacket(s),
            R"({"type":"screen_cells","proto":1,"seq":0,"cols":4,"rows":1,"cx":0,"cy":0,"hist":0,"hbase":0,)"
            R"("cells":[[{"t":"a"}]],"osc8_ok":true})");

  // Too big with links: the links go first, and the packet fits.
  gotmux::Snapshot big;
  big.Proto = 1;
  big.Cols = 200;
  big.Rows = 60;
  for (int y = 0; y < 60; ++y) {
    gotmux::Row row;
    for (int x = 0; x < 200; ++x)
      row.push_back(gotmux::Cell{std::string(1, char('a' + (x + y) % 26)), 0, "ff0000", "", 0,
                                 "https://example.com/" + std::to_string(x), 0});
    big.Cells.push_back(row);
  }
  std::string pkt = cellsPacket(big);
  EXPECT_LE(pkt.size(), kCellsMax);
  auto j = nlohmann::json::parse(pkt);
  EXPECT_EQ(j["type"], "screen_cells");
  EXPECT_TRUE(j["degraded"].get<bool>());
  EXPECT_EQ(pkt.find("https://example.com/"), std::string::npos);
}

TEST(Packets, HistoryHalvesToFit) {
  // 10 000 lines whose JSON is about 3.5 times the limit: 2 500 are sent.
  gotmux::HistoryChunk h;
  h.Proto = 1;
  h.Cols = 80;
  h.Total = 10000;
  const size_t perLine = kHistoryMax * 35 / 10 / 10000;
  for (int i = 0; i < 10000; ++i) {
    std::string t(perLine > 12 ? perLine - 12 : 1, 'x');
    h.Lines.push_back({gotmux::Cell{t}});
  }
  auto [pkt, n] = FitHistoryPacket(h);
  EXPECT_EQ(n, 2500);
  auto j = nlohmann::json::parse(pkt);
  EXPECT_EQ(j["type"], "history_cells");
  EXPECT_EQ(j["lines"].size(), 2500u);
  EXPECT_LE(pkt.size(), kHistoryMax + 64);
}

TEST(Viewers, CountPerKey) {
  DemNguoiXem d;
  EXPECT_EQ(d.soNguoiXem("count-a", 0), 0);
  EXPECT_EQ(d.soNguoiXem("count-a", 1), 1);
  EXPECT_EQ(d.soNguoiXem("count-a", 1), 2);
  EXPECT_EQ(d.soNguoiXem("count-a", -1), 1);
  EXPECT_EQ(d.soNguoiXem("count-a", -1), 0);
  EXPECT_EQ(d.soNguoiXem("count-a", -1), 0);  // never below zero
  EXPECT_EQ(d.soNguoiXem("count-a", 1), 1);
  EXPECT_EQ(d.soNguoiXem("count-a", -1), 0);
}

TEST(Source, SlashOriginAndTheBrowserSource) {
  struct Case {
    std::string origin;  // "" for none
    std::string host;
    bool want;
  } cases[] = {
      {"", "127.0.0.1:8765", true},
      {"http://127.0.0.1:8765", "127.0.0.1:8765", true},
      {"https://localhost:8765", "localhost:8765", true},
      {"http://evil.example", "127.0.0.1:8765", false},
      {"chrome-extension://abc", "127.0.0.1:8765", false},
      {"http://127.0.0.1:8765", "evil.example", false},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    r.host = c.host;
    if (!c.origin.empty()) r.header.Set("Origin", c.origin);
    EXPECT_EQ(slashOriginTinCay(r), c.want) << c.origin << " " << c.host;
  }
  httpd::Request r;
  r.header.Set("X-Juv-Nguon-Kenh", "zalo");  // no relay key: not believed
  auto n = docNguonGui(r);
  EXPECT_EQ(n.kenh, "web-tai-may");
  EXPECT_EQ(n.ToJSON().dump(),
            R"({"kenh":"web-tai-may","client":"","thiet_bi":"","ten":"","webid":"","tu_khai":false})");
}

TEST(Messages, TableHasTheSocketsOwnTypes) {
  // The frame view's own types are rows too; their handlers check the add-on's switch.
  for (const char* t : {"hello", "input", "key", "paste", "resize", "history", "screen_ack", "resize_claim",
                        "rodivaz_co", "gotmux_nhay", "rodivaz_khung_xin", "rodivaz_cuon", "rodivaz_nhay"})
    EXPECT_NE(timTinWS(t), nullptr) << t;
  EXPECT_EQ(timTinWS("nope"), nullptr);
}

// --- footer ------------------------------------------------------------------------------

const std::string E = "\x1b";

TEST(Footer, FormatsAreDetectedAndConverted) {
  // Markdown bold only: detected, shown bold.
  EXPECT_EQ(chanDich("a **x** b", ""), "a " + E + "[0;1mx" + E + "[0m b");
  EXPECT_EQ(chanHTML("<b>x</b>"), E + "[0;1mx" + E + "[0m");
  // Unclosed bold ends reset; a stray closing tag changes nothing.
  EXPECT_EQ(chanHTML("<b>x"), E + "[0;1mx" + E + "[0m");
  EXPECT_EQ(chanHTML("a</i>b"), "ab");
  // Links only to http(s); others keep the text without a link.
  EXPECT_EQ(chanHTML(R"(<a href="https://x.vn/a?b=1&amp;c=2">go</a>)"),
            E + "]8;;https://x.vn/a?b=1&c=2" + E + "\\" + E + "[0mgo" + E + "]8;;" + E + "\\" + E + "[0m");
  EXPECT_EQ(chanHTML(R"(<a href='javascript:alert(1)'>go</a>)"), E + "[0mgo" + E + "[0m");
  // Span colours, three digits doubled.
  EXPECT_EQ(chanHTML(R"(<span style="color: #f00; background:#102030">r</span>)"),
            E + "[0;38;2;255;0;0;48;2;16;32;48mr" + E + "[0m");
  EXPECT_EQ(chanRGB("f00"), "255;0;0");
  // Scripts and styles vanish with their content, also unclosed.
  EXPECT_EQ(chanHTML("a<script>x</script>b<STYLE>c"), "ab");
  // Control characters of the text become blanks; entities are decoded.
  EXPECT_EQ(chanHTML("a\tb&lt;c&#33;"), "a b<c!");
  // Markdown links and escapes.
  EXPECT_EQ(chanMD("[đi](https://a.vn) <x>"), R"(<a href="https://a.vn">đi</a> &lt;x&gt;)");
  EXPECT_EQ(chanDich("\\e[1mx", ""), "\\e[1mx");  // terminal text as is
  EXPECT_EQ(chanDich("<i>x</i>", "ansi"), "<i>x</i>");
}

TEST(Footer, OnlyColoursAndSafeLinksReachTheEmulator) {
  EXPECT_EQ(chanLoc("\\e[31mred\\e[0m"), E + "[31mred" + E + "[0m");
  EXPECT_EQ(chanLoc(E + "[2Jx"), "[2Jx");  // other sequences lose their ESC
  EXPECT_EQ(chanLoc(E +
                    "]8;;https://a.vn\x07"
                    "a" +
                    E + "]8;;\x07"),
            E + "]8;;https://a.vn" + E + "\\a" + E + "]8;;" + E + "\\");
  EXPECT_EQ(chanLoc(E + "]8;;file:///etc/passwd" + E + "\\a"), "a");  // refused link dropped
  EXPECT_EQ(chanLoc("a\rb\x7f"
                    "c"),
            "abc");
  EXPECT_EQ(chanLoc("\\033]8;;https://a.vn\\033\\\\x"), E + "]8;;https://a.vn" + E + "\\x");
}

TEST(Footer, RowsAreCentredWithTheirBackground) {
  gotmux::Row cap(10);
  cap[4] = gotmux::Cell{"h", 0, "", "i4"};
  cap[5] = gotmux::Cell{"i", 0, "", "i4"};
  auto row = chanCanGiua(cap, 10);
  ASSERT_EQ(row.size(), 10u);
  EXPECT_EQ(row[4].T, "h");
  EXPECT_EQ(row[0].Bg, "i4");
  EXPECT_EQ(row[9].Bg, "i4");
  // Full width: the captured row unchanged.
  gotmux::Row full(4, gotmux::Cell{"x"});
  EXPECT_EQ(chanCanGiua(full, 4), full);
  EXPECT_TRUE(chanCanGiua(gotmux::Row(5), 5).empty());
}

TEST(Footer, RealEmulatorDrawsTheRow) {
  auto [row, ok] = dungChan("\\e[1mJUV\\e[0m", 11);
  if (!ok) GTEST_SKIP() << "no Node emulator";
  ASSERT_EQ(row.size(), 11u);
  EXPECT_EQ(row[4].T, "J");
  EXPECT_TRUE(row[4].A & gotmux::AttrBold);
}

struct FakeCloud {
  std::mutex mu;
  std::deque<ChanTraLoi> replies;
  int calls = 0;
  ChanTraLoi next(const std::string&) {
    std::lock_guard l(mu);
    ++calls;
    if (replies.empty()) return {"", 204, std::nullopt};
    auto r = replies.front();
    replies.pop_front();
    return r;
  }
};

TEST(Footer, StoreFetchesKeepsAndDropsTheText) {
  FakeCloud cloud;
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  int renders = 0;
  chanDem d([&](const std::string& id) { return cloud.next(id); },
            [&](const std::string& text, int cols) -> std::optional<gotmux::Row> {
              ++renders;
              return gotmux::Row(static_cast<size_t>(cols), gotmux::Cell{text.substr(0, 1)});
            },
            [now] { return *now; });
  auto tick = [&](std::chrono::seconds s) { *now += s; };

  cloud.replies.push_back({R"({"text":"**hi**","ttl":5})", 200, std::nullopt});
  auto first = d.Doi("7");
  d.KichLay("7");
  d.choXong();
  EXPECT_TRUE(first->Fired());  // the text changed
  auto e = d.xem("7");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->text, E + "[0;1mhi" + E + "[0m");
  EXPECT_EQ(e->hetHan - *now, std::chrono::seconds(30));  // ttl 5 held at 30

  // Not due: no fetch.
  d.KichLay("7");
  d.choXong();
  EXPECT_EQ(cloud.calls, 1);

  // The row is built once per width and laid over the last row.
  gotmux::Snapshot s;
  s.Cols = 3;
  s.Rows = 2;
  s.Cells = {{gotmux::Cell{"a"}}, {gotmux::Cell{"b"}}};
  s.Wrap = {true, true};
  auto o = d.deChan("7", s);
  EXPECT_EQ(o.Cells[1].size(), 3u);
  EXPECT_EQ(o.Cells[0], s.Cells[0]);
  EXPECT_EQ(o.Wrap, (std::vector<bool>{false, false}));
  d.deChan("7", s);
  EXPECT_EQ(renders, 1);
  // One row, or fewer cell rows than rows: unchanged.
  gotmux::Snapshot one = s;
  one.Rows = 1;
  EXPECT_EQ(d.deChan("7", one), one);
  gotmux::Snapshot shortS = s;
  shortS.Rows = 3;
  EXPECT_EQ(d.deChan("7", shortS), shortS);

  // A server error keeps the text and retries after 30 s.
  tick(31s);
  cloud.replies.push_back({"", 500, std::nullopt});
  d.KichLay("7");
  d.choXong();
  EXPECT_EQ(d.xem("7")->text, E + "[0;1mhi" + E + "[0m");
  EXPECT_EQ(d.xem("7")->hetHan - *now, std::chrono::seconds(30));

  // 404: no footer any more; the next snapshot is sent unchanged.
  tick(31s);
  auto before = d.Doi("7");
  cloud.replies.push_back({"", 404, std::nullopt});
  d.KichLay("7");
  d.choXong();
  EXPECT_TRUE(before->Fired());
  EXPECT_EQ(d.xem("7")->text, "");
  EXPECT_EQ(d.xem("7")->hetHan - *now, std::chrono::seconds(60));
  EXPECT_EQ(d.deChan("7", s), s);

  // ttl bounds.
  for (auto [ttl, want] : std::vector<std::pair<int, int>>{{86400, 3600}, {0, 60}, {-3, 60}, {120, 120}}) {
    tick(4000s);
    cloud.replies.push_back({R"({"text":"x","ttl":)" + std::to_string(ttl) + "}", 200, std::nullopt});
    d.KichLay("7");
    d.choXong();
    EXPECT_EQ(d.xem("7")->hetHan - *now, std::chrono::seconds(want)) << ttl;
  }
}

TEST(Footer, SwitchedOff) {
  setenv("JUV_CHAN", "0", 1);
  FakeCloud cloud;
  chanDem d([&](const std::string& id) { return cloud.next(id); },
            [](const std::string&, int) { return std::optional<gotmux::Row>(gotmux::Row{}); });
  d.KichLay("1");
  gotmux::Snapshot s;
  s.Cols = 3;
  s.Rows = 2;
  s.Cells = {{}, {}};
  EXPECT_EQ(d.deChan("1", s), s);
  EXPECT_EQ(d.Doi("1"), nullptr);
  d.choXong();
  EXPECT_EQ(cloud.calls, 0);
  unsetenv("JUV_CHAN");
}

}  // namespace
}  // namespace juv::server
