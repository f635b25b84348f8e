// The conversation terminal socket end to end: the real server on
// 127.0.0.1, real pseudo terminals running small stand-in programs, and a
// WebSocket client written apart from the server's.
#include "internal/server/features/terminal/agent_ws.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/wsmessage.h"
#include "internal/auth/token.h"
#include "internal/base/testtime.h"
#include "internal/httpd/server.h"
#include "internal/manhinh/phien.h"
#include "internal/server/features/terminal/terminal.h"
#include "internal/server/server.h"
#include "internal/server/sessions_wiring.h"
#include "internal/server/wsclient_testutil.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WSClient;
using json = nlohmann::json;

// Prints a banner, then answers every line it reads.
const char* kStandIn = "printf 'STAND-IN BANNER v1\\r\\n'; while read line; do printf 'got:%s\\r\\n' \"$line\"; done";

class AgentWSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-agent-ws-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "JUV_SCREENFLOW", "JUV_CHAN", "JUV_TERM_WS_WRITE_MS"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::create_directories(root + "/home");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    setenv("JUV_CHAN", "0", 1);  // no cloud here
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    sm = srv->services().agentParts.spawn.get();
    sm->SetManHinhResolver([this] { return std::pair<std::string, std::string>{flow, "test"}; });
    http = std::make_unique<httpd::HttpServer>(srv->Handler());
    auto l = httpd::Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().msg;
    listener = *l;
    serving = std::thread([this] { (void)http->Serve(listener); });
  }
  void TearDown() override {
    sm->StopAll();
    http->Shutdown(3s);
    serving.join();
    srv.reset();
    manhinh::DatCoRodivaz([] { return rodivazBat(nullptr); });
    for (auto& [k, v] : saved) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
    fs::remove_all(root);
  }

  // Starts a stand-in under key in the "term" flow, or in "gom" (cells in
  // the Node emulator) when cells is set; false when Node is missing.
  bool start(const std::string& key, bool cells = false, const std::string& script = kStandIn) {
    flow = cells ? "gom" : "term";
    manhinh::DatCoRodivaz([] { return true; });
    auto cmd = agentspawn::BuildCmd("/bin/sh", {"-c", script}, root);
    EXPECT_TRUE(sm->StartCmd(key, "stand-in", "sh", cmd).ok());
    if (cells && !sm->GotmuxScreen(key)) return false;
    return true;
  }

  std::unique_ptr<WSClient> open(const std::string& path, const std::string& extra = "", int* status = nullptr,
                                 std::string* head = nullptr) {
    auto c = std::make_unique<WSClient>(listener->Port());
    auto h =
        c->Open(path, extra.empty() ? "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n" : extra);
    if (status) *status = h.status;
    if (head) *head = h.raw + h.body;
    return c;
  }

  // Messages until pred holds for one (returned) or the time is up (null json).
  json until(WSClient& c, const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 8s,
             std::vector<json>* seen = nullptr) {
    auto end = std::chrono::steady_clock::now() + TestTime(limit);
    while (std::chrono::steady_clock::now() < end) {
      auto m = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (m.opcode == 8) {
        json j{{"type", "__close"}, {"code", m.closeCode()}, {"reason", m.closeReason()}};
        if (seen) seen->push_back(j);
        return pred(j) ? j : json();
      }
      if (m.opcode != 1) return json();
      auto j = json::parse(m.data, nullptr, false);
      if (seen) seen->push_back(j);
      if (pred(j)) return j;
    }
    return json();
  }
  static std::string cellsText(const json& pkt) {
    std::string out;
    for (const auto& row : pkt["cells"]) {
      for (const auto& cell : row) {
        // A packed run holds the text of all its columns; an empty one is blanks.
        std::string t = cell.value("t", std::string());
        out += t.empty() ? std::string(static_cast<size_t>(std::max(1, cell.value("r", 0))), ' ') : t;
      }
      out += "\n";
    }
    return out;
  }
  static std::string outputText(const json& pkt) {
    auto raw = agentspawn::Base64Decode(pkt.value("data", std::string()));
    return raw.ok() ? *raw : "";
  }
  static std::string input(const std::string& bytes) {
    return R"({"type":"input","data":")" + agentspawn::Base64Encode(bytes) + "\"}";
  }

  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::string flow = "term";
  std::unique_ptr<Server> srv;
  agentspawn::Manager* sm = nullptr;
  std::unique_ptr<httpd::HttpServer> http;
  std::shared_ptr<httpd::Listener> listener;
  std::thread serving;
};

TEST_F(AgentWSTest, StoppedConversationClosesWith1008AndSendsNothingBefore) {
  int status = 0;
  auto c = open("/ws/conv/99", "", &status);
  ASSERT_EQ(status, 101);
  auto m = c->Read(5s);
  ASSERT_EQ(m.opcode, 8) << m.data;
  EXPECT_EQ(m.closeCode(), 1008);
  EXPECT_EQ(m.closeReason(), "agent chưa chạy");
}

TEST_F(AgentWSTest, CallerMustProveItselfBeforeTheUpgrade) {
  ASSERT_TRUE(start("7"));
  std::string pass = srv->services().agentParts.spawn->Giay().CapGiay("7");
  std::string other = srv->services().agentParts.spawn->Giay().CapGiay("8");
  struct Case {
    std::string name, path, extra;
    int want;
  } cases[] = {
      {"no proof", "/ws/conv/7", "X-Nothing: 1\r\n", 403},
      {"wrong nonce", "/ws/conv/7", "Sec-WebSocket-Protocol: juv-nonce.deadbeef\r\n", 403},
      {"unknown pass", "/ws/conv/7", "X-JUV-Conv-Key: 1234\r\n", 403},
      {"another conversation's pass", "/ws/conv/7", "X-JUV-Conv-Key: " + other + "\r\n", 403},
      {"own pass", "/ws/conv/7", "X-JUV-Conv-Key: " + pass + "\r\n", 101},
      {"caller header", "/ws/conv/7", "X-JUV-Caller: " + srv->services().uiNonce + "\r\n", 101},
      {"nonce among offers", "/ws/conv/7",
       "Sec-WebSocket-Protocol: chat, juv-nonce." + srv->services().uiNonce + "\r\n", 101},
  };
  for (const auto& cs : cases) {
    int status = 0;
    std::string head;
    auto c = open(cs.path, cs.extra, &status, &head);
    EXPECT_EQ(status, cs.want) << cs.name << "\n" << head;
    if (cs.name == "nonce among offers") {
      EXPECT_NE(head.find("juv-nonce." + srv->services().uiNonce), std::string::npos) << "nonce selected in the answer";
    }
    if (cs.name == "another conversation's pass") {
      EXPECT_NE(head.find("chat_thuoc_doi"), std::string::npos);
    }
  }
  // Signed out: 401 before anything else.
  ASSERT_TRUE(auth::ClearToken("test").ok());
  int status = 0;
  std::string head;
  open("/ws/conv/7", "", &status, &head);
  EXPECT_EQ(status, 401);
  EXPECT_NE(head.find("cần đăng nhập"), std::string::npos);
}

TEST_F(AgentWSTest, TerminalSessionGivesCellsAndInputEchoes) {
  ASSERT_TRUE(start("7"));
  // The first picture is taken at once: let the banner reach the screen
  // first, so it is the first packet.
  auto bannerShown = [&] {
    auto [t, st] = sm->ManHinhChu("7", 0);
    for (const auto& l : t.Lines)
      if (l.find("STAND-IN BANNER v1") != std::string::npos) return true;
    return false;
  };
  for (int i = 0; i < 200 && !bannerShown(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(bannerShown());
  auto c = open("/ws/conv/7");
  c->SendText(R"({"type":"hello","caps":["slash","screen_cells"]})");
  auto ready = until(*c, [](const json& j) { return j["type"] == "ready"; });
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["cols"], 120);
  EXPECT_EQ(ready["rows"], 40);
  EXPECT_EQ(ready["screenflow"], "term");
  EXPECT_EQ(ready["mode"], "gotmux");
  EXPECT_EQ(ready["proto"], 1);
  EXPECT_EQ(ready["slash"], 1);
  auto banner = until(*c, [](const json& j) {
    return j["type"] == "screen_cells" && cellsText(j).find("STAND-IN BANNER v1") != std::string::npos;
  });
  ASSERT_FALSE(banner.is_null());
  EXPECT_EQ(banner["seq"], 1);
  // Nothing while the picture stays the same.
  EXPECT_TRUE(until(
                  *c, [](const json& j) { return j["type"] == "screen_cells"; }, 1200ms)
                  .is_null());

  c->SendText(input("hello\r"));
  auto echo = until(*c, [](const json& j) {
    return j["type"] == "screen_cells" && cellsText(j).find("got:hello") != std::string::npos;
  });
  ASSERT_FALSE(echo.is_null());
  EXPECT_GT(echo["seq"].get<int>(), 1);

  // A resize answers in cell modes; zero sizes do nothing.
  c->SendText(R"({"type":"resize","cols":0,"rows":30,"req_id":"z"})");
  c->SendText(R"({"type":"resize","cols":100,"rows":30,"req_id":"r1"})");
  auto ok = until(*c, [](const json& j) { return j["type"] == "resize_ok"; });
  ASSERT_FALSE(ok.is_null());
  EXPECT_EQ(ok["req_id"], "r1");
  EXPECT_EQ(ok["cols"], 100);
  EXPECT_EQ(sm->Size("7"), (std::pair<uint16_t, uint16_t>{100, 30}));

  // A size pin answers "ghim" and, in cell modes, "resize_ok".
  c->SendText(R"({"type":"resize_claim","owner":"tab-1","cols":90,"rows":25,"req_id":"p1"})");
  auto ghim = until(*c, [](const json& j) { return j["type"] == "ghim"; });
  ASSERT_FALSE(ghim.is_null());
  EXPECT_EQ(ghim["code"], "on");
  EXPECT_EQ(ghim["cols"], 90);
  EXPECT_EQ(ghim["req_id"], "p1");
  auto ok2 = until(*c, [](const json& j) { return j["type"] == "resize_ok"; });
  ASSERT_FALSE(ok2.is_null());
  EXPECT_EQ(ok2["req_id"], "p1");
  EXPECT_EQ(sm->Size("7"), (std::pair<uint16_t, uint16_t>{90, 25}));

  // Keys reach the program too (a named key, then text pasted).
  c->SendText(R"({"type":"paste","text":"pasted"})");
  c->SendText(R"({"type":"key","text":"Enter"})");
  std::string last;
  ASSERT_FALSE(until(*c,
                     [&](const json& j) {
                       if (j["type"] == "screen_cells") last = cellsText(j);
                       return j["type"] == "screen_cells" && cellsText(j).find("got:pasted") != std::string::npos;
                     })
                   .is_null())
      << last;
}

TEST_F(AgentWSTest, CellSessionGivesCellsFromTheScreen) {
  if (!start("8", true)) GTEST_SKIP() << "no Node emulator: " << sm->LyDoTerm("8");
  auto c = open("/ws/conv/8");
  c->SendText(R"({"type":"hello","caps":["slash","screen_cells"]})");
  auto ready = until(*c, [](const json& j) { return j["type"] == "ready"; });
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["screenflow"], "gom");
  EXPECT_EQ(ready["mode"], "gotmux");
  EXPECT_EQ(ready["proto"], 1);
  EXPECT_EQ(ready["cols"], 120);
  EXPECT_EQ(ready["rows"], 40);
  // Typed at once: a change while the pump takes its first picture still shows.
  c->SendText(input("abc\r"));
  auto echo = until(*c, [](const json& j) {
    return j["type"] == "screen_cells" && cellsText(j).find("got:abc") != std::string::npos;
  });
  ASSERT_FALSE(echo.is_null());
  EXPECT_NE(cellsText(echo).find("STAND-IN BANNER v1"), std::string::npos);
  EXPECT_TRUE(echo["osc8_ok"].get<bool>());

  c->SendText(R"({"type":"history","from":0,"n":10})");
  auto hist = until(*c, [](const json& j) { return j["type"] == "history_cells"; });
  ASSERT_FALSE(hist.is_null());
  EXPECT_EQ(hist["proto"], 1);

  // The session ends: the final picture is dead, then "closed".
  ASSERT_TRUE(sm->Stop("8").ok());
  ASSERT_FALSE(until(*c, [](const json& j) { return j["type"] == "closed"; }).is_null());
}

TEST_F(AgentWSTest, LegacyClientWithoutHelloGetsRawOutput) {
  if (!start("9", true)) GTEST_SKIP() << "no Node emulator";
  // Wait for the banner to be held.
  for (int i = 0; i < 200 && sm->ScreenTail("9", 4096).find("BANNER") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ::testing::internal::CaptureStderr();
  auto t0 = std::chrono::steady_clock::now();
  auto c = open("/ws/conv/9");
  auto ready = until(*c, [](const json& j) { return j["type"] == "ready"; });
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(ready.is_null());
  EXPECT_EQ(ready["screenflow"], "term");
  EXPECT_FALSE(ready.contains("mode"));
  EXPECT_GE(waited, 350ms);
  auto out = until(*c, [](const json& j) { return j["type"] == "output"; });
  ASSERT_FALSE(out.is_null());
  EXPECT_NE(outputText(out).find("STAND-IN BANNER v1"), std::string::npos);
  c->SendText(input("raw\r"));
  std::string all;
  ASSERT_FALSE(until(*c, [&](const json& j) {
                 if (j["type"] == "output") all += outputText(j);
                 return all.find("got:raw") != std::string::npos;
               }).is_null());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("gotmux conv 9: client thiếu screen_cells → fallback raw (legacy)"), std::string::npos) << log;
}

TEST_F(AgentWSTest, LegacyCutKeepsTheLastQuarterMegabyte) {
  if (!start("10", true, "head -c 400000 /dev/zero | tr '\\0' 'x'; printf 'TAIL-END\\r\\n'; read x")) GTEST_SKIP();
  for (int i = 0; i < 500 && sm->ScreenTail("10", 64).find("TAIL-END") == std::string::npos; ++i)
    std::this_thread::sleep_for(10ms);
  ::testing::internal::CaptureStderr();
  auto c = open("/ws/conv/10");
  auto out = until(*c, [](const json& j) { return j["type"] == "output"; });
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(out.is_null());
  std::string got = outputText(out);
  EXPECT_EQ(got.size(), kLegacyCat);
  EXPECT_NE(got.find("TAIL-END"), std::string::npos);
  EXPECT_NE(log.find("gotmux conv 10: legacy snap cắt"), std::string::npos) << log;
}

TEST_F(AgentWSTest, EarlyInputIsAppliedAfterAttachingAndViewersAreCounted) {
  ASSERT_TRUE(start("11"));
  auto a = open("/ws/conv/11");
  a->SendText(input("early\r"));
  a->SendText(R"({"type":"key","text":"Enter"})");  // lost: keys wait for no one
  a->SendText(R"({"type":"hello","caps":["screen_cells"]})");
  ASSERT_FALSE(until(*a, [](const json& j) {
                 return j["type"] == "screen_cells" && cellsText(j).find("got:early") != std::string::npos;
               }).is_null());
  auto b = open("/ws/conv/11");
  b->SendText(R"({"type":"hello","caps":["screen_cells"]})");
  ASSERT_FALSE(until(*b, [](const json& j) { return j["type"] == "ready"; }).is_null());
  EXPECT_EQ(srv->feature<Terminal>().soNguoiXem("11", 0), 2);
  b->SendClose(1000);
  b.reset();
  for (int i = 0; i < 300 && srv->feature<Terminal>().soNguoiXem("11", 0) != 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->feature<Terminal>().soNguoiXem("11", 0), 1);
  a->SendClose(1000);
  a.reset();
  for (int i = 0; i < 300 && srv->feature<Terminal>().soNguoiXem("11", 0) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(srv->feature<Terminal>().soNguoiXem("11", 0), 0);
}

TEST_F(AgentWSTest, RawTerminalClientAndOversizedMessage) {
  ASSERT_TRUE(start("12"));
  auto c = open("/ws/conv/12?h=0");
  c->SendText(R"({"type":"hello","caps":["term"]})");  // a terminal of its own
  auto ready = until(*c, [](const json& j) { return j["type"] == "ready"; });
  ASSERT_FALSE(ready.is_null());
  EXPECT_FALSE(ready.contains("mode"));
  // key and paste do nothing on a raw socket; input does.
  c->SendText(R"({"type":"paste","text":"ignored"})");
  c->SendText(R"({"type":"key","text":"Enter"})");
  c->SendText(input("seen\r"));
  std::string all;
  ASSERT_FALSE(until(*c, [&](const json& j) {
                 if (j["type"] == "output") all += outputText(j);
                 return all.find("got:seen") != std::string::npos;
               }).is_null());
  EXPECT_EQ(all.find("ignored"), std::string::npos);
  // A message over 4 MiB ends the socket.
  c->SendText(std::string(kTinWSToiDa + 1, ' '));
  auto end = until(*c, [](const json& j) { return j["type"] == "__close"; });
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["code"], 1009);
}

TEST_F(AgentWSTest, KeystrokesKeepTheirOrderWhenTheTerminalStopsTakingThem) {
  // The program reads nothing until "go" exists: its terminal's input fills,
  // so keys that went in at once and keys that had to wait are mixed; cat
  // then hands back every byte, in the order typed.
  ASSERT_TRUE(start("13", false, "stty raw -echo; printf ready; while [ ! -e go ]; do sleep 0.02; done; exec cat"));
  auto c = open("/ws/conv/13?h=0");
  c->SendText(R"({"type":"hello","caps":["term"]})");
  std::string all;
  ASSERT_FALSE(until(*c, [&](const json& j) {
                 if (j["type"] == "output") all += outputText(j);
                 return all.find("ready") != std::string::npos;
               }).is_null());
  std::string typed;
  for (int i = 0; typed.size() < 200 * 1000; ++i) {
    std::string keys = fmt::format("<{}:{}>", i, std::string(static_cast<size_t>(i % 300), 'k'));
    typed += keys;
    c->SendText(input(keys));
  }
  c->SendText(input("|end|"));
  typed += "|end|";
  // Far more than the terminal holds, so some keys have to wait for it.
  { std::ofstream(root + "/go").put('1'); }
  all.clear();
  ASSERT_FALSE(until(
                   *c,
                   [&](const json& j) {
                     if (j["type"] == "output") all += outputText(j);
                     return all.find("|end|") != std::string::npos;
                   },
                   20s)
                   .is_null())
      << all.size() << " of " << typed.size() << " bytes came back";
  EXPECT_TRUE(all == typed) << "the keys came back out of order or changed";
}

TEST_F(AgentWSTest, AgentKeyedSessionsUseTheOtherRoute) {
  ASSERT_TRUE(start("codex"));
  auto c = open("/ws/agents/codex");
  c->SendText(R"({"type":"hello","caps":["screen_cells"]})");
  ASSERT_FALSE(until(*c, [](const json& j) {
                 return j["type"] == "screen_cells" && cellsText(j).find("STAND-IN BANNER v1") != std::string::npos;
               }).is_null());
}

TEST_F(AgentWSTest, StalledViewerNeverHoldsUpTheSessionOrAnotherViewer) {
  // About 13 MB of messages: far more than the stalled socket's buffers.
  ASSERT_TRUE(
      start("13", false, "read go; head -c 10000000 /dev/zero | tr '\\0' 'y'; printf 'END-MARK\\r\\n'; read x"));
  auto stalled = std::make_unique<WSClient>(listener->Port());
  ASSERT_EQ(
      stalled->Open("/ws/conv/13", "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n").status,
      101);
  stalled->SendText(R"({"type":"hello","caps":["term"]})");  // raw, and then it never reads again
  auto live = open("/ws/conv/13");
  live->SendText(R"({"type":"hello","caps":["term"]})");
  ASSERT_FALSE(until(*live, [](const json& j) { return j["type"] == "ready"; }).is_null());
  for (int i = 0; i < 300 && srv->feature<Terminal>().soNguoiXem("13", 0) < 2; ++i) std::this_thread::sleep_for(10ms);
  live->SendText(input("\r"));
  std::string tail;
  auto end = until(
      *live,
      [&](const json& j) {
        if (j["type"] != "output") return false;
        tail += outputText(j);
        if (tail.size() > 64) tail.erase(0, tail.size() - 64);
        return tail.find("END-MARK") != std::string::npos;
      },
      60s);
  EXPECT_FALSE(end.is_null()) << "the live viewer must get everything";
  // The session itself went on to its end.
  EXPECT_NE(sm->ScreenTail("13", 64).find("END-MARK"), std::string::npos);
}

// The raw stream as each viewer of a conversation receives it: every byte the
// program prints between its start and end marks, in order, none lost and
// none repeated.
struct RawViewer {
  std::unique_ptr<WSClient> c;
  std::string got;
  int images = 0;
  // Reads "output" messages until the bytes hold the end mark or the time is up.
  bool readUntil(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    constexpr std::string_view head = R"({"type":"output","data":")";
    while (std::chrono::steady_clock::now() < end) {
      auto m = c->Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (m.opcode != 1) return false;
      if (m.data.compare(0, head.size(), head) != 0) continue;
      auto raw =
          agentspawn::Base64Decode(std::string_view(m.data).substr(head.size(), m.data.size() - head.size() - 2));
      if (!raw.ok()) continue;
      size_t from = got.size() > 16 ? got.size() - 16 : 0;
      if (raw->rfind("\x1b"
                     "c",
                     0) == 0) {
        ++images;  // a fresh picture in place of what was missed
        got = raw->substr(2);
        from = 0;
      } else {
        got += *raw;
      }
      if (got.find("END-MARK", from) != std::string::npos) return true;
    }
    return false;
  }
  // The bytes between the marks, or "(no marks)".
  std::string between() const {
    size_t a = got.find("START-MARK");
    size_t b = got.rfind("END-MARK");
    if (a == std::string::npos || b == std::string::npos || b < a) return "(no marks)";
    return got.substr(a + 10, b - a - 10);
  }
};

// Where two streams first differ, for a failure message that stays short.
std::string FirstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return fmt::format("{} bytes against {}; first difference at byte {}: got \"{}\", want \"{}\"", got.size(),
                     want.size(), i, got.substr(i, 24), want.substr(i, 24));
}

std::string Numbers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + " ";
  return s;
}

TEST_F(AgentWSTest, EveryByteReachesEveryViewerInOrder) {
  // Both writer kinds, checkable byte for byte: numbered lines written one
  // write at a time, and numbers written by tr in whole blocks.
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += fmt::format("L{:05d}-abcdefghijklmnopqrstuvwxyz\n", i);
  const std::string blocks = Numbers(300000);
  struct Writer {
    const char* name;
    std::string script;
    const std::string& want;
  };
  const std::vector<Writer> writers = {
      {"lines", "i=0; while [ $i -lt 3000 ]; do printf 'L%05d-abcdefghijklmnopqrstuvwxyz\\n' $i; i=$((i+1)); done",
       lines},
      {"blocks", "seq 1 300000 | tr '\\n' ' '", blocks},
  };
  int n = 0;
  for (const auto& w : writers) {
    for (int viewers : {1, 2, 8}) {
      SCOPED_TRACE(fmt::format("{} writer, {} viewers", w.name, viewers));
      const std::string key = fmt::format("60{}", n++);
      // Raw mode: the bytes reach the viewers exactly as written.
      ASSERT_TRUE(
          start(key, false, "stty raw -echo; read go; printf START-MARK; " + w.script + "; printf 'END-MARK'; read x"));
      std::vector<RawViewer> vs(static_cast<size_t>(viewers));
      for (auto& v : vs) {
        v.c = open("/ws/conv/" + key);
        v.c->SendText(R"({"type":"hello","caps":["term"]})");
        ASSERT_FALSE(until(*v.c, [](const json& j) { return j["type"] == "ready"; }).is_null());
      }
      for (int i = 0; i < 300 && srv->feature<Terminal>().soNguoiXem(key, 0) < viewers; ++i)
        std::this_thread::sleep_for(10ms);
      vs[0].c->SendText(input("\n"));
      for (size_t i = 0; i < vs.size(); ++i) {
        ASSERT_TRUE(vs[i].readUntil(60s)) << "viewer " << i << " got " << vs[i].got.size() << " bytes";
        EXPECT_EQ(vs[i].images, 0) << "viewer " << i;
        EXPECT_EQ(FirstDifference(vs[i].between(), w.want), "") << "viewer " << i;
      }
      (void)sm->Stop(key);
    }
  }
}

TEST_F(AgentWSTest, StalledViewerIsGivenAFreshPictureWhileTheOthersGetEveryByte) {
  // About 20 MB (27 MB of messages): far more than the stalled socket's
  // small buffer and its queue hold.
  const std::string want = Numbers(2600000);
  // A slow tree may not fill the stalled socket's queue within the write
  // limit: there the limit stretches with the tree, as the test's waits do.
  setenv("JUV_TERM_WS_WRITE_MS",
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(TestTime(kGhiWSToiDa)).count()).c_str(),
         1);
  ASSERT_TRUE(start("61", false,
                    "stty raw -echo; read go; printf START-MARK; seq 1 2600000 | tr '\\n' ' '; printf 'END-MARK'; "
                    "read x"));
  RawViewer stalled;
  stalled.c = std::make_unique<WSClient>(listener->Port(), 16384);
  ASSERT_EQ(
      stalled.c->Open("/ws/conv/61", "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n").status,
      101);
  stalled.c->SendText(R"({"type":"hello","caps":["term"]})");
  ASSERT_FALSE(until(*stalled.c, [](const json& j) { return j["type"] == "ready"; }).is_null());
  std::vector<RawViewer> live(2);
  for (auto& v : live) {
    v.c = open("/ws/conv/61");
    v.c->SendText(R"({"type":"hello","caps":["term"]})");
    ASSERT_FALSE(until(*v.c, [](const json& j) { return j["type"] == "ready"; }).is_null());
  }
  for (int i = 0; i < 300 && srv->feature<Terminal>().soNguoiXem("61", 0) < 3; ++i) std::this_thread::sleep_for(10ms);
  // Each live viewer is read on its own thread while the third reads nothing
  // until it has missed output: a viewer that stays stalled for the write
  // limit is cut, and a slow build may not finish the stream within it.
  live[0].c->SendText(input("\n"));
  std::thread other([&] { live[1].readUntil(TestTime(90s)); });
  bool missed = false, stalledEnded = false;
  std::atomic<bool> liveDone{false};
  std::thread late([&] {
    while (!(missed = sm->phien("61")->dropped.load() > 0) && !liveDone) std::this_thread::sleep_for(5ms);
    // Reading again, it ends on a fresh picture of the screen.
    stalledEnded = stalled.readUntil(TestTime(90s));
  });
  EXPECT_TRUE(live[0].readUntil(TestTime(90s)));
  other.join();
  liveDone = true;
  late.join();
  for (size_t i = 0; i < live.size(); ++i) {
    EXPECT_EQ(live[i].images, 0) << "live viewer " << i;
    EXPECT_EQ(FirstDifference(live[i].between(), want), "") << "live viewer " << i;
  }
  EXPECT_TRUE(missed) << "the stalled viewer's queue never overflowed";
  ASSERT_TRUE(stalledEnded) << "the stalled viewer got " << stalled.got.size() << " bytes";
  EXPECT_GE(stalled.images, 1);
  EXPECT_LT(stalled.got.size(), want.size()) << "the picture replaces what was missed";
  EXPECT_EQ(stalled.got.substr(stalled.got.size() - 8), "END-MARK");
  EXPECT_GT(sm->phien("61")->dropped.load(), 0u);
}

TEST_F(AgentWSTest, LeavingPinHolderHandsTheSizeBackAfterTheGrace) {
  ASSERT_TRUE(start("14"));
  auto a = open("/ws/conv/14");
  a->SendText(R"({"type":"hello","caps":["screen_cells"]})");
  ASSERT_FALSE(until(*a, [](const json& j) { return j["type"] == "ready"; }).is_null());
  a->SendText(R"({"type":"resize","cols":80,"rows":24,"req_id":"a"})");
  ASSERT_FALSE(until(*a, [](const json& j) { return j["type"] == "resize_ok"; }).is_null());
  auto b = open("/ws/conv/14");
  b->SendText(R"({"type":"hello","caps":["screen_cells"]})");
  ASSERT_FALSE(until(*b, [](const json& j) { return j["type"] == "ready"; }).is_null());
  b->SendText(R"({"type":"resize_claim","owner":"tab-b","cols":90,"rows":25,"req_id":"b"})");
  auto on = until(*b, [](const json& j) { return j["type"] == "ghim"; });
  ASSERT_FALSE(on.is_null());
  ASSERT_EQ(on["code"], "on");
  ASSERT_EQ(sm->Size("14"), (std::pair<uint16_t, uint16_t>{90, 25}));

  ::testing::internal::CaptureStderr();
  b->SendClose(1000);
  b.reset();
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(sm->Size("14"), (std::pair<uint16_t, uint16_t>{90, 25})) << "the pin outlives its holder a while";
  bool back = false;
  for (int i = 0; i < 60 && !back; ++i) {
    std::this_thread::sleep_for(100ms);
    back = sm->Size("14") == std::pair<uint16_t, uint16_t>{80, 24};
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(back);
  EXPECT_NE(log.find("bong-het:ghim⟳-het-han"), std::string::npos) << log;
}

TEST_F(AgentWSTest, PromisedHelloThatNeverComesKeepsCellsAndHandsTheReadOver) {
  if (!start("15", true)) GTEST_SKIP() << "no Node emulator";
  auto t0 = std::chrono::steady_clock::now();
  auto c = open("/ws/conv/15?h=1");
  auto ready = until(
      *c, [](const json& j) { return j["type"] == "ready"; }, 10s);
  ASSERT_FALSE(ready.is_null());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4900ms);
  EXPECT_EQ(ready["mode"], "gotmux");
  EXPECT_EQ(ready["screenflow"], "gom");
  // The first message after the wait is the read the wait left under way.
  c->SendText(input("late\r"));
  ASSERT_FALSE(until(*c, [](const json& j) {
                 return j["type"] == "screen_cells" && cellsText(j).find("got:late") != std::string::npos;
               }).is_null());
}

}  // namespace
}  // namespace juv::server
