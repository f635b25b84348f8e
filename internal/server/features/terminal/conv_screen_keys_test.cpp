// The screen and keys routes through the server's whole handler chain, against
// the fake cloud's conversation store and a real terminal whose stand-in
// program logs every byte it reads and echoes it to the screen; and the
// pinned machine's cloud module and size re-application on the same server.
#include "internal/server/features/terminal/conv_screen_keys.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/agentspawn/giay.h"
#include "internal/agentspawn/testpty_test.h"
#include "internal/auth/fake_cloud_testutil.h"
#include "internal/auth/token.h"
#include "internal/httpd/recorder.h"
#include "internal/server/features/terminal/cochung.h"
#include "internal/server/features/terminal/terminal.h"
#include "internal/server/server.h"

namespace juv::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agentspawn::testing::WaitUntil;
using auth::fakecloud::log;
using auth::fakecloud::script;
using nlohmann::json;

struct Reply {
  int code = 0;
  json body;
};

class ConvRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("JUV_SCREENFLOW", "term", 1);
    setenv("JUV_VT_EMU", "1", 1);
    char tmpl[] = "/tmp/juv-conv-keys-XXXXXX";
    dir = mkdtemp(tmpl);
    ASSERT_TRUE(auth::SaveToken(auth::Token{"tok", "", auth::User{"u", "n", "", {}, ""}}).ok());
    srv = Server::New(
        nullptr, nullptr, [] {}, "http://127.0.0.1:1");
    auto p = srv->services().core->CreateProject("P", dir);
    ASSERT_TRUE(p.ok()) << p.error().msg;
    auto c = srv->services().core->CreateConversation(p->ID, "claude", "c");
    ASSERT_TRUE(c.ok()) << c.error().msg;
    id = std::to_string(c->ID);
    auto c2 = srv->services().core->CreateConversation(p->ID, "claude", "c2");
    ASSERT_TRUE(c2.ok());
    other = std::to_string(c2->ID);
  }
  void TearDown() override {
    srv->services().agentParts.spawn->StopAll();
    srv.reset();
    control("DELETE", "script");
    fs::remove_all(dir);
  }
  static void control(const std::string& m, const std::string& what) { auth::fakecloud::control(m, what); }
  Terminal& term() { return srv->feature<Terminal>(); }

  // The stand-in: raw terminal, every byte read goes to in.bin and back to the screen.
  void startStandIn(const std::string& key, const std::string& before = "") {
    std::string prog = before + "stty raw -echo; exec tee '" + dir + "/in-" + key + ".bin'";
    agentspawn::Cmd cmd{"/bin/sh", {"/bin/sh", "-c", prog}, dir, std::nullopt};
    ASSERT_TRUE(srv->services().agentParts.spawn->StartCmd(key, "Thử", "sh", cmd).ok());
    // stty has run once the program is tee.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(dir + "/in-" + key + ".bin"); }));
  }
  std::string received(const std::string& key) {
    std::ifstream f(dir + "/in-" + key + ".bin", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  Reply call(const std::string& method, const std::string& target, const std::string& body = "",
             const std::function<void(Request&)>& edit = nullptr) {
    Request r = httpd::NewRequest(method, target);
    r.remoteAddr = "127.0.0.1:5000";
    r.host = "127.0.0.1:8765";
    r.header.Set("X-JUV-Caller", srv->services().uiNonce);
    if (!body.empty()) r.header.Set("Content-Type", "application/json");
    struct Body : httpd::BodySource {
      std::string data;
      size_t off = 0;
      Result<size_t> Read(std::string& out, size_t n) override {
        size_t k = std::min(n, data.size() - off);
        out.append(data, off, k);
        off += k;
        return k;
      }
    };
    auto b = std::make_shared<Body>();
    b->data = body;
    r.SetBody(b);
    if (edit) edit(r);
    httpd::Recorder w;
    srv->Handler()(w, r);
    return {w.code(), json::parse(w.body, nullptr, false)};
  }
  Reply keys(const std::string& key, const json& body, const std::function<void(Request&)>& edit = nullptr) {
    return call("POST", "/api/conversations/" + key + "/keys", body.dump(), edit);
  }

  std::string dir, id, other;
  std::unique_ptr<Server> srv;
};

TEST_F(ConvRoutes, TypedTextEchoesOnTheScreen) {
  startStandIn(id);
  auto k = keys(id, {{"keys", {"text:xin chào", "Enter"}}, {"delay_ms", 0}});
  ASSERT_EQ(k.code, 200) << k.body;
  EXPECT_EQ(k.body, json({{"ok", true}, {"sent", 2}}));
  ASSERT_TRUE(WaitUntil([&] { return received(id) == "xin chào\r"; })) << received(id);

  Reply s;
  ASSERT_TRUE(WaitUntil([&] {
    s = call("GET", "/api/conversations/" + id + "/screen");
    return s.code == 200 && s.body["text"].get<std::string>().find("xin chào") != std::string::npos;
  })) << s.body;
  EXPECT_EQ(s.body["ok"], true);
  EXPECT_EQ(s.body["mode"], "term");
  EXPECT_EQ(s.body["cols"], 120);
  EXPECT_EQ(s.body["rows"], 40);
  EXPECT_EQ(s.body["alt"], false);
  ASSERT_EQ(s.body["lines"].size(), 40u);
  EXPECT_EQ(s.body["lines"][0], "xin chào");
  EXPECT_EQ(s.body["cx"], 0) << "the carriage return went home, no line feed";
  EXPECT_EQ(s.body["cy"], 0);

  // History is capped at 2000 lines; bad values are refused.
  auto h = call("GET", "/api/conversations/" + id + "/screen?history=5000");
  ASSERT_EQ(h.code, 200);
  EXPECT_LE(h.body["lines"].size(), 2000u + 40u);
  for (const char* bad : {"-1", "abc", "1.5"}) {
    auto b = call("GET", "/api/conversations/" + id + "/screen?history=" + bad);
    EXPECT_EQ(b.code, 400) << bad;
    EXPECT_EQ(b.body["error"], "history phải là số nguyên không âm") << bad;
  }
  EXPECT_EQ(call("GET", "/api/conversations/" + id + "/screen?history=%20").code, 200) << "blank is 0";
}

TEST_F(ConvRoutes, NamedKeysAreTranslatedAndPaced) {
  startStandIn(id);
  auto t0 = std::chrono::steady_clock::now();
  auto k = keys(id, {{"keys", {"ESC", " Up ", "text:hi", "enter"}}});
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_EQ(k.code, 200) << k.body;
  EXPECT_EQ(k.body["sent"], 4);
  EXPECT_GE(took, 240ms) << "80 ms between elements";
  EXPECT_TRUE(WaitUntil([&] { return received(id) == "\x1b\x1b[Ahi\r"; })) << received(id);

  // Pastes are bracketed; text is sent unchanged, line feeds included.
  k = keys(id, {{"keys", {"paste:a\nb", "text:c\nd", "C-c", "BTab"}}, {"delay_ms", -5}});
  ASSERT_EQ(k.code, 200) << k.body;
  EXPECT_TRUE(WaitUntil([&] { return received(id) == "\x1b\x1b[Ahi\r\x1b[200~a\nb\x1b[201~c\nd\x03\x1b[Z"; }))
      << received(id);

  // The longest pause is 2 s.
  t0 = std::chrono::steady_clock::now();
  k = keys(id, {{"keys", {"y", "n"}}, {"delay_ms", 10000}});
  took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(k.code, 200);
  EXPECT_GE(took, 2000ms);
  EXPECT_LT(took, 3500ms);
}

TEST_F(ConvRoutes, ApplicationCursorModeChangesArrowKeys) {
  startStandIn(id, "printf '\\033[?1h'; ");
  ASSERT_TRUE(WaitUntil([&] { return srv->services().agentParts.spawn->CheDo(id).second; }));
  auto k = keys(id, {{"keys", {"Up", "Home"}}, {"delay_ms", 0}});
  ASSERT_EQ(k.code, 200) << k.body;
  EXPECT_TRUE(WaitUntil([&] { return received(id) == "\x1bOA\x1bOH"; })) << received(id);
}

TEST_F(ConvRoutes, BadRequestsWriteNothing) {
  startStandIn(id);
  json many = json::array();
  for (int i = 0; i < 201; ++i) many.push_back("y");
  struct Case {
    std::string body;
    std::string error;  // exact, or the prefix when it ends with ": "
  };
  const Case cases[] = {
      {R"({"keys":["Enter","q"]})", "phần tử 2: phím không cho phép \"q\""},
      {R"({"keys":["text:ok","F1"]})", "phần tử 2: phím không cho phép \"F1\""},
      {R"({"keys":[" text:x"]})", "phần tử 1: phím không cho phép \" text:x\""},
      {R"({"keys":[]})", "danh sách phím rỗng"},
      {R"({})", "danh sách phím rỗng"},
      {json{{"keys", many}}.dump(), "tối đa 200 phần tử một lần (được 201)"},
      {R"({"keys":)", "JSON không hợp lệ: "},
      {R"({"keys":"Enter"})", "JSON không hợp lệ: "},
      {R"({"keys":[1]})", "JSON không hợp lệ: "},
      {R"({"keys":["Enter"],"delay_ms":"5"})", "JSON không hợp lệ: "},
      {R"([])", "JSON không hợp lệ: "},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/api/conversations/" + id + "/keys", c.body);
    EXPECT_EQ(r.code, 400) << c.body;
    std::string e = r.body.value("error", "");
    if (c.error.size() > 2 && c.error.substr(c.error.size() - 2) == ": ") {
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << c.body << " → " << e;
      EXPECT_GT(e.size(), c.error.size()) << "the decoding error is appended";
    } else {
      EXPECT_EQ(e, c.error) << c.body;
    }
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received(id), "");
}

TEST_F(ConvRoutes, StoppedMissingAndMalformedConversations) {
  auto s = call("GET", "/api/conversations/" + id + "/screen");
  EXPECT_EQ(s.code, 409);
  EXPECT_EQ(s.body, json({{"ok", false}, {"error", "phiên chưa chạy"}}));
  auto k = keys(id, {{"keys", {"Enter", "y"}}});
  EXPECT_EQ(k.code, 409);
  EXPECT_EQ(k.body, json({{"ok", false}, {"sent", 0}, {"error", "agent chưa chạy"}}));

  for (const auto& [path, code, error] : std::vector<std::tuple<std::string, int, std::string>>{
           {"/api/conversations/999999/screen", 404, "không tìm thấy"},
           {"/api/conversations/abc/screen", 400, "id không hợp lệ"},
           {"/api/conversations/99999999999999999999/screen", 400, "id không hợp lệ"},
       }) {
    auto r = call("GET", path);
    EXPECT_EQ(r.code, code) << path;
    EXPECT_EQ(r.body, json({{"error", error}})) << path;
  }
  EXPECT_EQ(keys("999999", {{"keys", {"Enter"}}}).code, 404);

  // The store's other failures come through with their text.
  script({{"method", "GET"},
          {"path", "/api/app/conversations/" + id},
          {"status", 500},
          {"json", {{"error", "kho hỏng"}}},
          {"times", 1}});
  auto e = call("GET", "/api/conversations/" + id + "/screen");
  EXPECT_EQ(e.code, 500);
  EXPECT_EQ(e.body, json({{"error", "kho hỏng"}}));
}

TEST_F(ConvRoutes, CallersMustProveThemselves) {
  // Without the leader check an agent acts on its own conversation only.
  term().chanQuyenDoi = nullptr;
  startStandIn(id);
  startStandIn(other);
  const std::string pass = srv->services().agentParts.spawn->Giay().CapGiay(id);
  ASSERT_FALSE(pass.empty());
  auto asAgent = [&](const std::string& p) {
    return [p](Request& r) {
      r.header.Del("X-JUV-Caller");
      r.header.Set("X-JUV-Conv-Key", p);
    };
  };
  auto nobody = [](Request& r) { r.header.Del("X-JUV-Caller"); };
  const json one{{"keys", {"y"}}, {"delay_ms", 0}};

  EXPECT_EQ(keys(id, one, asAgent(pass)).code, 200) << "an agent on its own conversation";
  EXPECT_EQ(call("GET", "/api/conversations/" + id + "/screen", "", asAgent(pass)).code, 200);
  auto r = keys(other, one, asAgent(pass));
  EXPECT_EQ(r.code, 403) << "another conversation needs the leader's right";
  EXPECT_EQ(call("GET", "/api/conversations/" + other + "/screen", "", asAgent(pass)).code, 403);
  EXPECT_EQ(keys(id, one, asAgent(std::string(48, 'a'))).code, 403) << "an unknown pass";
  EXPECT_EQ(keys(id, one, nobody).code, 403);
  EXPECT_EQ(call("GET", "/api/conversations/" + id + "/screen", "", nobody).code, 403);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(received(other), "") << "nothing reached the other conversation";

  // The leader check, once installed, decides for other conversations.
  std::vector<std::string> asked;
  term().chanQuyenDoi = [&](Services&, ResponseWriter&, const Request&, int64_t conv, const QuyenTrenConv& act) {
    asked.push_back(std::to_string(conv) + "/" + act.ten);
    return true;
  };
  EXPECT_EQ(keys(other, one, asAgent(pass)).code, 200);
  term().chanQuyenDoi = nullptr;
  EXPECT_EQ(asked, std::vector<std::string>{other + "/tiem"});

  // From another machine the owner must be signed in; from loopback not.
  auto far = [](Request& req) { req.remoteAddr = "192.168.1.20:4000"; };
  EXPECT_EQ(keys(id, one, far).code, 200);
  ASSERT_TRUE(auth::ClearToken("test").ok());
  auto refused = keys(id, one, far);
  EXPECT_EQ(refused.code, 401);
  EXPECT_EQ(refused.body, json({{"error", "cần đăng nhập"}}));
  EXPECT_EQ(call("GET", "/api/conversations/" + id + "/screen", "", far).code, 401);
  // Loopback passes the access check; the cloud store then needs the login.
  auto near = keys(id, one);
  EXPECT_EQ(near.code, 500) << near.body;
  EXPECT_EQ(near.body, json({{"error", "cần đăng nhập"}}));
}

// ---------------------------------------------------------------------------
// Pinned machine and pins on the same server.

TEST_F(ConvRoutes, PinClaimsAnswerOnOrOff) {
  struct Case {
    const char* owner;
    const char* op;
    uint16_t cols, rows;
    CoKichThuoc want;
    bool on;
  };
  auto v = term().coChung().Join(id);
  term().coChung().ReportMay(id, v, "w:a", 120, 40, CoClock::now());
  const Case cases[] = {
      {"   ", "", 90, 30, {120, 40}, false},      // blank owner: the effective size, off
      {" a ", "", 90, 30, {90, 30}, true},        // claim
      {"a", "", 0, 30, {0, 0}, false},            // a claim without a size changes nothing
      {"b", "resume", 100, 35, {0, 0}, false},    // another owner cannot resume
      {"a", "resume", 100, 35, {100, 35}, true},  // the owner can
      {"b", "bo", 0, 0, {100, 35}, false},        // nor release it
      {"a", "bo", 0, 0, {100, 35}, false},        // released: the viewer's last size (the pin's)
  };
  for (const auto& c : cases) {
    agentspawn::WSMessage m;
    m.Type = "resize_claim";
    m.Owner = c.owner;
    m.Op = c.op;
    m.Cols = c.cols;
    m.Rows = c.rows;
    auto got = term().xuLyGhim(id, v, m);
    EXPECT_EQ(got.co, c.want) << c.owner << "/" << c.op;
    EXPECT_EQ(got.on, c.on) << c.owner << "/" << c.op;
  }

  // The answers the socket sends.
  auto on = agentspawn::EncodeWSMessage(tinGhim({{90, 30}, true}, "r1"));
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(json::parse(*on), json({{"type", "ghim"}, {"code", "on"}, {"cols", 90}, {"rows", 30}, {"req_id", "r1"}}));
  auto off = agentspawn::EncodeWSMessage(tinGhim({{0, 0}, false}, "r2"));
  EXPECT_EQ(json::parse(*off), json({{"type", "ghim"}, {"code", "off"}, {"req_id", "r2"}}));
  auto ok = agentspawn::EncodeWSMessage(tinResizeOk({90, 30}, "r1"));
  EXPECT_EQ(json::parse(*ok),
            json({{"type", "resize_ok"}, {"proto", 1}, {"cols", 90}, {"rows", 30}, {"req_id", "r1"}}));
}

TEST_F(ConvRoutes, PinnedMachineIsStoredInTheCloudAndSizesReapplied) {
  // The server's own first load of the record must not land in the middle.
  ASSERT_TRUE(WaitUntil([] {
    for (const auto& e : log())
      if (e["method"] == "GET" && e["path"] == "/api/app/settings") return true;
    return false;
  }));
  std::this_thread::sleep_for(50ms);
  startStandIn(id);
  auto v = term().coChung().Join(id);
  term().coChung().ReportMay(id, v, "w:a", 100, 30, CoClock::now());
  ASSERT_EQ(srv->services().agentParts.spawn->Size(id), (std::pair<uint16_t, uint16_t>(120, 40)));

  script({{"method", "GET"},
          {"path", "/api/app/settings"},
          {"status", 200},
          {"json", {{"theme", "x"}, {"modules", {{"__affix", {{"a", 1}}}}}, {"updated_at", 7}}}});
  script(
      {{"method", "PUT"}, {"path", "/api/app/settings"}, {"status", 200}, {"json", {{"updated_at", 8}}}, {"times", 1}});
  control("DELETE", "log");
  std::vector<std::pair<std::string, std::string>> errors;
  auto guiLoi = [&](const std::string& code, const std::string& text) { errors.emplace_back(code, text); };

  agentspawn::WSMessage m;
  m.Type = "rodivaz_ghim";
  m.Op = "ghim";
  m.May = "w:desk";
  m.Ten = " Máy bàn ";
  m.Cols = 200;
  m.Rows = 60;
  term().rodivazGhim(m, guiLoi);
  EXPECT_TRUE(errors.empty());
  auto held = term().gmGhim().Lay();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->may, "w:desk");
  EXPECT_EQ(held->ten, "Máy bàn");
  json put;
  for (const auto& e : log())
    if (e["method"] == "PUT" && e["path"] == "/api/app/settings") put = json::parse(e["body"].get<std::string>());
  ASSERT_TRUE(put.is_object()) << log().dump();
  EXPECT_EQ(put["theme"], "x") << "other settings are kept";
  EXPECT_EQ(put["modules"]["__affix"], json({{"a", 1}}));
  EXPECT_EQ(put["modules"]["__rodivaz_ghim"]["may"], "w:desk");
  EXPECT_EQ(put["modules"]["__rodivaz_ghim"]["cols"], 200);
  // Sizes were re-applied to the running conversation from the shared size.
  EXPECT_EQ(srv->services().agentParts.spawn->Size(id), (std::pair<uint16_t, uint16_t>(100, 30)));

  // A save the cloud refuses keeps the old record and says so.
  script(
      {{"method", "PUT"}, {"path", "/api/app/settings"}, {"status", 500}, {"json", {{"error", "hỏng"}}}, {"times", 1}});
  m.May = "w:other";
  term().rodivazGhim(m, guiLoi);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0],
            std::make_pair(std::string("rodivaz_ghim_luu"), std::string("Chưa lưu được ghim lên cloud — thử lại")));
  EXPECT_EQ(term().gmGhim().Lay()->may, "w:desk");

  m.May = "x:bad";
  term().rodivazGhim(m, guiLoi);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], std::make_pair(std::string("rodivaz_ghim_sai"), std::string("Gói ghim cỡ không hợp lệ")));

  // A forced reload reads the module back from the cloud's settings.
  control("DELETE", "script");
  script({{"method", "GET"},
          {"path", "/api/app/settings"},
          {"status", 200},
          {"json", {{"modules", {{"__rodivaz_ghim", {{"may", "i:phone"}}}}}, {"updated_at", 9}}}});
  EXPECT_TRUE(term().gmGhim().NapNeu(CoClock::now(), true));
  EXPECT_EQ(term().gmGhim().Lay()->may, "i:phone");
  // Without the frame add-on the pinned machine does not count.
  EXPECT_EQ(term().ghimMayCuaServer(), std::make_pair(std::string(), false));
}

}  // namespace
}  // namespace juv::server
