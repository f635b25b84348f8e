// The frame view on the real server: stand-in programs in pseudo terminals,
// their output in the Node emulator, a WebSocket client on 127.0.0.1, and
// the add-on switched on through the feature's switch.
#include "internal/server/features/terminal/rodivaz_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/agentspawn/wsmessage.h"
#include "internal/auth/token.h"
#include "internal/base/testtime.h"
#include "internal/httpd/server.h"
#include "internal/manhinh/phien.h"
#include "internal/server/core/seams.h"
#include "internal/server/features/terminal/chan_man_hinh.h"
#include "internal/server/features/terminal/terminal.h"
#include "internal/server/server.h"
#include "internal/server/sessions_wiring.h"
#include "internal/server/wsclient_testutil.h"

namespace juv::server {
namespace rodivaz_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::WSClient;
using json = nlohmann::json;

struct BatFrame : FrameView {
  bool on = true;
  bool rodivazBat() override { return on; }
};

// Commands of the stand-in, one per line: "many N" prints N numbered
// lines, "mv" only moves the cursor, "alt"/"main" switch screens,
// "marks" prints 80 lines with prompt markers on lines 10, 40 and 70.
const char* kStandIn = R"(stty -echo; printf 'READY\r\n'
while read line; do
  case "$line" in
    many*) n=${line#many }; i=0; while [ $i -lt $n ]; do printf 'line %d\r\n' $i; i=$((i+1)); done; printf 'END\r\n' ;;
    mv) printf '\033[3;7H' ;;
    alt) printf '\033[?1049hALT\r\n' ;;
    main) printf '\033[?1049l' ;;
    *) printf 'got:%s\r\n' "$line" ;;
  esac
done)";

// Raw input, each chunk shown with ESC as "E"; "q" leaves mouse mode.
const char* kMouse = R"(exec python3 -c '
import os, tty
tty.setraw(0)
os.write(1, b"\x1b[?1000h\x1b[?1006hREADY\r\n")
while True:
    b = os.read(0, 256)
    if not b:
        break
    if b == b"q":
        os.write(1, b"\x1b[?1000l\x1b[?1006lOFF\r\n")
        continue
    os.write(1, b"IN:" + b.replace(b"\x1b", b"E") + b"\r\n")
')";

class RodivazTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-rodivaz-XXXXXX";
    root = mkdtemp(tmpl);
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "JUV_CHAN"}) {
      const char* old = std::getenv(v);
      saved.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
    }
    fs::create_directories(root + "/home");
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/cfg").c_str(), 1);
    setenv("JUV_CHAN", "0", 1);
    ASSERT_TRUE(auth::SaveToken(auth::Token{"t", "", {}}).ok());
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    srv->feature<Terminal>().datFrameView(frame);
    sm = srv->services().agentParts.spawn.get();
    sm->SetManHinhResolver([] { return std::pair<std::string, std::string>{"gom", "test"}; });
    manhinh::DatCoRodivaz([this] { return frame.on; });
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

  // False when the Node emulator is missing (the session fell back).
  bool start(const std::string& key, const std::string& script = kStandIn) {
    auto cmd = agentspawn::BuildCmd("/bin/sh", {"-c", script}, root);
    EXPECT_TRUE(sm->StartCmd(key, "stand-in", "sh", cmd).ok());
    return sm->GotmuxScreen(key) != nullptr;
  }

  std::unique_ptr<WSClient> open(const std::string& key, const std::string& caps) {
    auto c = std::make_unique<WSClient>(listener->Port());
    c->Open("/ws/conv/" + key, "Sec-WebSocket-Protocol: juv-nonce." + srv->services().uiNonce + "\r\n");
    c->SendText(R"({"type":"hello","caps":)" + caps + "}");
    return c;
  }
  static const char* khungCaps() { return R"(["screen_cells","rodivaz_cells","rodivaz_khung","gotmux_nhay"])"; }

  json until(WSClient& c, const std::function<bool(const json&)>& pred, std::chrono::milliseconds limit = 10s,
             std::vector<json>* seen = nullptr) {
    auto end = std::chrono::steady_clock::now() + TestTime(limit);
    while (std::chrono::steady_clock::now() < end) {
      auto m = c.Read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
      if (m.opcode != 1) return json();
      auto j = json::parse(m.data, nullptr, false);
      if (seen) seen->push_back(j);
      if (pred(j)) return j;
    }
    return json();
  }
  static bool is(const json& j, const char* type) { return j.is_object() && j.value("type", "") == type; }
  static std::string rowText(const json& row) {
    std::string out;
    for (const auto& cell : row) {
      std::string t = cell.value("t", std::string());
      out += t.empty() ? std::string(static_cast<size_t>(std::max(1, cell.value("r", 0))), ' ') : t;
    }
    return out;
  }
  static std::string linesText(const json& pkt) {
    std::string out;
    for (const auto& row : pkt["lines"]) out += rowText(row) + "\n";
    return out;
  }
  static std::string input(const std::string& bytes) {
    return R"({"type":"input","data":")" + agentspawn::Base64Encode(bytes) + "\"}";
  }
  // The live frames until one holds text; a delta is applied to what was held.
  json liveUntil(WSClient& c, const std::string& text, std::map<int64_t, std::string>* held = nullptr,
                 std::chrono::milliseconds limit = 10s) {
    std::map<int64_t, std::string> own;
    auto& h = held ? *held : own;
    return until(
        c,
        [&](const json& j) {
          if (!is(j, "rodivaz_khung") && !is(j, "rodivaz_doi")) return false;
          int64_t first = is(j, "rodivaz_doi") && j.contains("tu") ? j["tu"].get<int64_t>() : j["dau"].get<int64_t>();
          if (is(j, "rodivaz_khung")) h.clear();
          for (auto it = h.begin(); it != h.end();) it = it->first >= first ? h.erase(it) : std::next(it);
          int64_t n = first;
          for (const auto& row : j["lines"]) h[n++] = rowText(row);
          for (const auto& [k, v] : h)
            if (v.find(text) != std::string::npos) return true;
          return false;
        },
        limit);
  }

  BatFrame frame;
  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  std::unique_ptr<Server> srv;
  agentspawn::Manager* sm = nullptr;
  std::unique_ptr<httpd::HttpServer> http;
  std::shared_ptr<httpd::Listener> listener;
  std::thread serving;
};

TEST_F(RodivazTest, CellsWithoutFramesGetOneErrorAndCellsGoOn) {
  if (!start("21")) GTEST_SKIP() << "no Node emulator: " << sm->LyDoTerm("21");
  EXPECT_EQ(sm->ManHinh("21"), "gom");
  auto c = open("21", R"(["screen_cells","rodivaz_cells"])");
  std::vector<json> seen;
  auto err = until(
      *c, [](const json& j) { return is(j, "error"); }, 10s, &seen);
  ASSERT_FALSE(err.is_null());
  EXPECT_EQ(
      err.dump(),
      R"x({"code":"rodivaz_unavailable","proto":1,"text":"Rodivaz cần cập nhật app/plugin (khung dài)","type":"error"})x");
  c->SendText(input("hello\r"));
  auto cells = until(
      *c, [](const json& j) { return is(j, "screen_cells") && j.dump().find("got:hello") != std::string::npos; }, 10s,
      &seen);
  EXPECT_FALSE(cells.is_null());
  for (const auto& j : seen) EXPECT_FALSE(is(j, "rodivaz_khung") || is(j, "rodivaz_doi")) << j.dump();
}

TEST_F(RodivazTest, FirstFrameHistoryRequestsAndNotices) {
  if (!start("22")) GTEST_SKIP() << "no Node emulator: " << sm->LyDoTerm("22");
  auto c = open("22", khungCaps());
  // The first frame: full, seq 1; the settings message with the defaults.
  json co, first;
  until(*c, [&](const json& j) {
    if (is(j, "rodivaz_co")) co = j;
    if (is(j, "rodivaz_khung") && first.is_null()) first = j;
    return !co.is_null() && !first.is_null();
  });
  ASSERT_FALSE(first.is_null());
  ASSERT_FALSE(co.is_null());
  EXPECT_EQ(first["seq"], 1);
  EXPECT_EQ(co["cuon"], "mem");
  EXPECT_EQ(co["nhay"], true);
  EXPECT_EQ(co["ap"], (json{{"cols", 120}, {"rows", 40}}));
  EXPECT_TRUE(co["ghim"].is_null());

  // 3000 lines of history: the live window keeps at most 500 above the screen.
  // They go through the emulator helper, which a loaded machine slows most.
  std::map<int64_t, std::string> held;
  c->SendText(input("many 3000\r"));
  auto big = liveUntil(*c, "END", &held, 40s);
  ASSERT_FALSE(big.is_null());
  EXPECT_LE(big["song"].get<int64_t>() - big["dau"].get<int64_t>(), 500);
  int64_t seq = big["seq"];

  // Only the cursor moves: a delta without lines.
  c->SendText(input("mv\r"));
  auto mv = until(*c, [](const json& j) { return is(j, "rodivaz_doi") && j["lines"].empty(); });
  ASSERT_FALSE(mv.is_null());
  EXPECT_EQ(mv["cx"], 6);
  EXPECT_EQ(mv["cy"], 2);
  EXPECT_GT(mv["seq"].get<int64_t>(), seq);

  // Older lines: n 0 steps back 500, and n 5000 too; those reach the live
  // screen, so the answer is a live frame with the larger window.
  const std::string the = first["the"];
  const int64_t dau = mv["dau"];
  for (int n : {0, 5000}) {
    c->SendText(fmt::format(R"({{"type":"rodivaz_khung_xin","the":"{}","truoc":{},"n":{}}})", the, dau, n));
    auto old = until(*c, [](const json& j) { return is(j, "rodivaz_khung"); });
    ASSERT_FALSE(old.is_null()) << n;
    EXPECT_EQ(old["dau"].get<int64_t>(), dau - 500) << n;
    EXPECT_FALSE(old.contains("cu")) << n;
  }
  // Later live frames keep that window.
  c->SendText(input("x1\r"));
  auto wide = liveUntil(*c, "got:x1");
  ASSERT_FALSE(wide.is_null());
  EXPECT_EQ(wide["song"].get<int64_t>() - wide["dau"].get<int64_t>(), 1000);
  // From line 0 when the step passes the start.
  c->SendText(fmt::format(R"({{"type":"rodivaz_khung_xin","the":"{}","truoc":100,"n":2000}})", the));
  auto top = until(*c, [](const json& j) { return is(j, "rodivaz_khung"); });
  ASSERT_FALSE(top.is_null());
  EXPECT_EQ(top["dau"], 0);
  EXPECT_EQ(top["cu"], true);
  EXPECT_EQ(top["lines"].size(), 2000u);
  EXPECT_NE(rowText(top["lines"][0]).find("READY"), std::string::npos) << rowText(top["lines"][0]);

  // While older lines are shown, output that scrolls brings a notice, not
  // frames; two more bursts within the second bring one more notice later.
  std::vector<json> seen;
  c->SendText(input("many 50\r"));
  auto n1 = until(
      *c, [](const json& j) { return is(j, "rodivaz_moi"); }, 10s, &seen);
  ASSERT_FALSE(n1.is_null()) << [&] {
    std::string t;
    for (const auto& j : seen) t += j.dump().substr(0, 200) + "\n";
    return t;
  }();
  EXPECT_EQ(n1.dump().rfind(R"({"goc":)", 0), 0u) << n1.dump();
  c->SendText(input("many 50\r"));
  c->SendText(input("many 50\r"));
  auto n2 = until(
      *c, [](const json& j) { return is(j, "rodivaz_moi"); }, 10s, &seen);
  ASSERT_FALSE(n2.is_null());
  for (const auto& j : seen) EXPECT_FALSE(is(j, "rodivaz_khung") || is(j, "rodivaz_doi")) << j.dump();

  // Another identity: back to a full live frame.
  c->SendText(R"({"type":"rodivaz_khung_xin","the":"x.y","truoc":5,"n":10})");
  auto live = until(*c, [](const json& j) { return is(j, "rodivaz_khung"); });
  ASSERT_FALSE(live.is_null());
  EXPECT_FALSE(live.contains("cu"));
  EXPECT_NE(linesText(live).find("line 49"), std::string::npos);
}

TEST_F(RodivazTest, ScrollModeIsSharedByEverySocketAndStored) {
  if (!start("23")) GTEST_SKIP() << "no Node emulator: " << sm->LyDoTerm("23");
  auto a = open("23", khungCaps());
  auto b = open("23", khungCaps());
  for (auto* c : {a.get(), b.get()})
    ASSERT_FALSE(until(*c, [](const json& j) { return is(j, "rodivaz_khung"); }).is_null());
  // "all" is not a scope this host keeps: nothing changes, nothing is sent;
  // the reader takes messages in order, so the next settings message is the
  // answer to the valid one.
  a->SendText(R"({"type":"rodivaz_co","op":"cuon","pham":"all","kieu":"cung"})");
  a->SendText(R"({"type":"rodivaz_co","op":"cuon","pham":"chat","kieu":"cung"})");
  for (auto* c : {a.get(), b.get()}) {
    auto co = until(*c, [](const json& j) { return is(j, "rodivaz_co"); });
    ASSERT_FALSE(co.is_null());
    EXPECT_EQ(co["cuon"], "cung");
  }
  std::string body;
  for (auto p : fs::recursive_directory_iterator(root + "/cfg"))
    if (p.path().filename() == "rodivaz-co.json") {
      std::ifstream in(p.path());
      body.assign(std::istreambuf_iterator<char>(in), {});
      struct stat st {};
      ::stat(p.path().c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  EXPECT_EQ(body, R"({"23":{"cuon":"cung"}})");
  // A socket opened later starts in the stored mode.
  auto c = open("23", khungCaps());
  auto co = until(*c, [](const json& j) { return is(j, "rodivaz_co"); });
  ASSERT_FALSE(co.is_null());
  EXPECT_EQ(co["cuon"], "cung");
}

TEST_F(RodivazTest, PromptJumpsOverAbsoluteLines) {
  // Lines 0..79 (READY is line 0 after the echo of the command's line).
  const std::string script = R"(i=0; while [ $i -lt 80 ]; do
  case $i in 10) printf '[PromptID #a1] one\r\n' ;; 40) printf '[PromptID #b2] two\r\n' ;; 70) printf '[PromptID #c3] three\r\n' ;; *) printf 'l%d\r\n' $i ;; esac
  i=$((i+1)); done; stty -echo; while read line; do
  case "$line" in alt) printf '\033[?1049hALT\r\n' ;; *) printf 'got:%s\r\n' "$line" ;; esac; done)";
  if (!start("24", script)) GTEST_SKIP() << "no Node emulator: " << sm->LyDoTerm("24");
  auto c = open("24", khungCaps());
  ASSERT_FALSE(liveUntil(*c, "l79").is_null());
  struct Case {
    const char* type;
    const char* text;
    int tu;
    int64_t want;
  } cases[] = {
      {"rodivaz_nhay", "truoc", 40, 10}, {"rodivaz_nhay", "sau", 40, 70},  {"rodivaz_nhay", "truoc", 41, 40},
      {"rodivaz_nhay", "truoc", 10, -1}, {"rodivaz_nhay", "sau", 70, -1},  {"gotmux_nhay", "truoc", 40, 10},
      {"gotmux_nhay", "sau", 40, 70},    {"gotmux_nhay", "truoc", 41, 40},
  };
  for (const auto& cs : cases) {
    // A direction the host does not know gets no reply: the next reply is the valid one's.
    c->SendText(fmt::format(R"({{"type":"{}","text":"next","tu":{}}})", cs.type, cs.tu));
    c->SendText(fmt::format(R"({{"type":"{}","text":"{}","tu":{}}})", cs.type, cs.text, cs.tu));
    auto r = until(*c, [&](const json& j) { return is(j, cs.type); });
    ASSERT_FALSE(r.is_null()) << cs.type << " " << cs.text << " " << cs.tu;
    EXPECT_EQ(r["text"], cs.text);
    EXPECT_EQ(r["dong"], cs.want) << cs.type << " " << cs.text << " " << cs.tu;
    EXPECT_EQ(r["tim"], cs.want >= 0);
  }
  // On the alternate screen nothing is found.
  c->SendText(input("alt\r"));
  ASSERT_FALSE(until(*c, [](const json& j) { return is(j, "rodivaz_khung") && j.value("alt", false); }).is_null());
  for (const char* type : {"rodivaz_nhay", "gotmux_nhay"}) {
    c->SendText(fmt::format(R"({{"type":"{}","text":"truoc","tu":40}})", type));
    auto r = until(*c, [&](const json& j) { return is(j, type); });
    ASSERT_FALSE(r.is_null()) << type;
    EXPECT_EQ(r["tim"], false);
    EXPECT_EQ(r["dong"], -1);
  }
}

TEST_F(RodivazTest, WheelReachesTheProgramOnlyInMouseMode) {
  if (!start("25", kMouse)) GTEST_SKIP() << "no Node emulator: " << sm->LyDoTerm("25");
  auto c = open("25", khungCaps());
  ASSERT_FALSE(until(*c, [](const json& j) {
                 return is(j, "rodivaz_khung") && j.contains("m") && j["m"].value("mouse", "") != "" &&
                        j["m"].value("mouse", "") != "none";
               }).is_null());
  c->SendText(R"({"type":"rodivaz_cuon","text":"WheelUp","n":3,"x":2,"y":3})");
  ASSERT_FALSE(liveUntil(*c, "IN:E[<64;3;4M").is_null());
  c->SendText(R"({"type":"rodivaz_cuon","text":"WheelDown","n":0})");
  ASSERT_FALSE(liveUntil(*c, "IN:E[<65;61;21M").is_null());
  // The program leaves mouse mode: the full frame that says so comes first.
  c->SendText(input("q"));
  ASSERT_FALSE(until(*c, [](const json& j) {
                 return is(j, "rodivaz_khung") && j.contains("m") &&
                        (j["m"].value("mouse", "") == "" || j["m"].value("mouse", "") == "none");
               }).is_null());
  c->SendText(R"({"type":"rodivaz_cuon","text":"WheelUp","n":3})");
  c->SendText(input("z"));
  ASSERT_FALSE(liveUntil(*c, "IN:z").is_null());
  auto txt = sm->ScreenTail("25", 1 << 16);
  EXPECT_EQ(txt.find("\x1b[<64;61;21M"), std::string::npos);
  size_t off = txt.find("OFF");
  ASSERT_NE(off, std::string::npos);
  EXPECT_EQ(txt.find("IN:E[<", off), std::string::npos) << txt.substr(off);
}

TEST_F(RodivazTest, AddOnOffMeansTermFlowAndNoFrameMessages) {
  frame.on = false;
  (void)start("26");
  EXPECT_EQ(sm->ManHinh("26"), "term");
  EXPECT_EQ(sm->LyDoTerm("26"), "thieu-rodivaz");
}

// --- pieces without a terminal ------------------------------------------------------

TEST(RodivazFooter, FooterReplacesTheBottomLineOnly) {
  unsetenv("JUV_CHAN");
  chanDem chan(
      [](const std::string&) {
        return ChanTraLoi{R"({"text":"F"})", 200, std::nullopt};
      },
      [](const std::string&, int cols) -> std::optional<gotmux::Row> {
        gotmux::Row r(static_cast<size_t>(cols));
        r[static_cast<size_t>(cols / 2)].T = "F";
        return r;
      });
  chan.KichLay("c");
  chan.choXong();
  auto k = [](bool alt, int64_t dau, int n) {
    xv::KhungDai f;
    f.The = "1.1";
    f.Cols = 10;
    f.Rows = 3;
    f.Alt = alt;
    f.Song = alt ? -1 : 5;
    f.Dau = alt ? -1 : dau;
    for (int i = 0; i < n; ++i) f.Lines.push_back(gotmux::Row{gotmux::Cell("x")});
    f.Wrap.assign(static_cast<size_t>(n), true);
    return f;
  };
  struct Case {
    const char* name;
    xv::KhungDai f;
    bool footer;
  } cases[] = {
      {"live window to the bottom", k(false, 2, 6), true},
      {"older lines only", k(false, 0, 4), false},
      {"alternate screen", k(true, -1, 3), true},
  };
  for (auto& cs : cases) {
    auto out = chanKhung(&chan, "c", cs.f);
    ASSERT_EQ(out.Lines.size(), cs.f.Lines.size()) << cs.name;
    bool has = noiO(out.Lines.back()).find('F') != std::string::npos;
    EXPECT_EQ(has, cs.footer) << cs.name;
    EXPECT_EQ(noiO(cs.f.Lines.back()), "x") << cs.name << ": the frame given is left alone";
    if (cs.footer) {
      EXPECT_EQ(noiO(out.Lines.back()).size(), 10u) << cs.name;
      EXPECT_FALSE(out.Wrap.back()) << cs.name;
      EXPECT_FALSE(out.Wrap[out.Wrap.size() - 2]) << cs.name;
      EXPECT_TRUE(out.Wrap[0]) << cs.name;
    }
  }
  setenv("JUV_CHAN", "0", 1);
  auto off = chanKhung(&chan, "c", k(true, -1, 3));
  EXPECT_EQ(noiO(off.Lines.back()), "x");
}

TEST(RodivazSettings, FileLoadsCleansAndSaves) {
  char tmpl[] = "/tmp/juv-rodivaz-co-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  auto read = [](const std::string& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* name;
    std::string file;
    std::vector<std::pair<std::string, bool>> cung;  // conversation → fixed
    std::string after;                               // the file after loading
  } cases[] = {
      {"empty entries dropped",
       R"({"12":{"cuon":"cung"},"13":{"cuon":""}})",
       {{"12", true}, {"13", false}},
       R"({"12":{"cuon":"cung"}})"},
      {"spaced file made compact",
       "{\n  \"12\": { \"cuon\": \"cung\" }\n}",
       {{"12", true}},
       R"({"12":{"cuon":"cung"}})"},
      {"other words kept, read as mem",
       R"({"5":{"cuon":"CUNG"},"6":{"cuon":"soft"}})",
       {{"5", false}, {"6", false}},
       R"({"5":{"cuon":"CUNG"},"6":{"cuon":"soft"}})"},
      {"not JSON left alone", "{oops", {{"1", false}}, "{oops"},
      {"null is empty", "null", {{"1", false}}, "{}"},
  };
  int i = 0;
  for (const auto& cs : cases) {
    std::string p = dir + "/" + std::to_string(i++) + "/rodivaz-co.json";
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << cs.file;
    khoCoTay k(p);
    for (const auto& [conv, want] : cs.cung) EXPECT_EQ(k.Cung(conv), want) << cs.name << " " << conv;
    EXPECT_EQ(read(p), cs.after) << cs.name;
  }
  // The next save replaces a broken file and keeps the old one aside.
  {
    std::string p = dir + "/3/rodivaz-co.json";
    khoCoTay k(p);
    EXPECT_FALSE(k.Cung("9"));
    ASSERT_TRUE(k.DatCuon("9", true).ok());
    EXPECT_EQ(read(p), R"({"9":{"cuon":"cung"}})");
    bool bak = false;
    for (auto e : fs::directory_iterator(dir + "/3"))
      if (e.path().filename().string().rfind("rodivaz-co.json.bak-", 0) == 0) bak = read(e.path()) == "{oops";
    EXPECT_TRUE(bak);
  }
  // Soft for a conversation without an entry still rewrites the file.
  {
    std::string p = dir + "/new/rodivaz-co.json";
    khoCoTay k(p);
    ASSERT_TRUE(k.DatCuon("4", false).ok());
    EXPECT_EQ(read(p), "{}");
    struct stat st {};
    ::stat(p.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  fs::remove_all(dir);
}

TEST(RodivazJump, LandmarksAroundTheLineUnderTheUser) {
  std::vector<std::string> lines(80, "x");
  lines[10] = "[PromptID #a1] one";
  lines[40] = "[PromptID #b2] two";
  lines[41] = "… [PromptID #b2] two (wrapped)";
  lines[70] = "[PromptID #c3]";
  struct Case {
    int64_t first, tu;
    bool fwd;
    int64_t want;
  } cases[] = {
      {0, 40, false, 10}, {0, 40, true, 70}, {0, 41, false, 40},     {0, 41, true, 70},
      {0, 5, false, -1},  {0, 70, true, -1}, {100, 140, false, 110},
  };
  for (const auto& cs : cases) EXPECT_EQ(chonMoc(lines, cs.first, cs.tu, cs.fwd), cs.want) << cs.tu << " " << cs.fwd;
}

}  // namespace rodivaz_test
}  // namespace juv::server
