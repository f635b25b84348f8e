#include "internal/server/core/middleware.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "internal/httpd/recorder.h"
#include "internal/logx/log.h"
#include "internal/server/core/throttle_log.h"
#include "internal/server/core/ws_origin.h"
#include "internal/server/server.h"

namespace juv::server {

std::chrono::system_clock::time_point nextLogClock();  // ws_origin_test.cpp

namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using Headers = std::vector<std::pair<std::string, std::string>>;

const char* const kSwitches[] = {"JUV_CSP_REPORT_ONLY", "JUV_HOST_ORIGIN_LOG", "JUV_HOST_ORIGIN_ENFORCE",
                                 "JUV_WS_ORIGIN", "JUV_WS_ORIGIN_LOG"};
const std::string kHost = "127.0.0.1:8765";
const std::string kOwnOrigin = "http://127.0.0.1:8765";

class StringBody : public httpd::BodySource {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  Result<size_t> Read(std::string& out, size_t n) override {
    size_t k = std::min(n, s_.size() - pos_);
    out.append(s_, pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

Request req(const std::string& method, const std::string& target, const Headers& hdr = {},
            const std::string& host = kHost) {
  Request r = httpd::NewRequest(method, target);
  r.host = host;
  r.header.Set("Host", host);
  r.remoteAddr = "127.0.0.1:40000";
  for (const auto& [k, v] : hdr) r.header.Set(k, v);
  return r;
}

// Log lines without their time stamp ("YYYY/MM/DD HH:MM:SS ").
std::vector<std::string> logLines(const std::string& err, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    size_t end = err.find('\n', at);
    if (end == std::string::npos) end = err.size();
    std::string line = err.substr(at, end - at);
    if (line.size() > 20 && line.compare(20, prefix.size(), prefix) == 0) out.push_back(line.substr(20));
    at = end + 1;
  }
  return out;
}

std::string routeOf(const httpd::Recorder& w) {
  auto j = nlohmann::json::parse(w.body, nullptr, false);
  if (!j.is_object() || !j.contains("route")) return "";
  return j["route"].get<std::string>();
}

// A server in a throw-away HOME, the switches cleared, and the server's two
// log tables on a clock and a line list of the test's own.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/juv-middleware-test-XXXXXX";
    home = mkdtemp(tmpl);
    oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    for (const char* s : kSwitches) unsetenv(s);
    wsSetCloudHostForTest("cloud.juv.example");
    now = nextLogClock();
    newServer();
  }
  void TearDown() override {
    srv.reset();  // its threads read the environment restored below
    for (const char* s : kSwitches) unsetenv(s);
    wsSetCloudHostForTest(std::nullopt);
    setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(home);
  }
  // The environment is not safe to change under running threads: a switch
  // is set while no server runs, and the server is built again around it.
  void setSwitch(const char* name, const char* value) {
    srv.reset();
    setenv(name, value, 1);
    newServer();
  }
  void newServer() {
    srv = Server::New(nullptr, nullptr, nullptr, "http://127.0.0.1:8765");
    Services& sv = srv->services();
    sv.hostOriginLog.SetClock([this] { return now; });
    sv.hostOriginLog.SetWriter([this](const std::string& s) { hostLines.push_back(s); });
    sv.wsOriginLog.SetClock([this] { return now; });
    sv.wsOriginLog.SetWriter([this](const std::string& s) { wsLines.push_back(s); });
  }
  httpd::Recorder serve(Request r) {
    httpd::Recorder w;
    srv->Handler()(w, r);
    return w;
  }
  static std::string hostLine(const std::string& origin, const std::string& path, const std::string& host = kHost) {
    return "host-origin: host=\"" + host + "\" origin=\"" + origin + "\" path=\"" + path + "\"";
  }

  std::string home, oldHome;
  std::unique_ptr<Server> srv;
  std::chrono::system_clock::time_point now;
  std::vector<std::string> hostLines, wsLines;
};

// ---------------------------------------------------------------------------
// Page policy

TEST_F(Chain, PolicyOnEveryReplyIncludingRefusals) {
  const std::string policy =
      "default-src 'self' 'unsafe-inline' 'unsafe-eval' data: blob:; script-src 'self' 'unsafe-inline' "
      "'unsafe-eval' data: blob: " +
      std::string(kAnalyticsOrigin) +
      "; img-src 'self' data: blob: https:; connect-src 'self' ws: wss: http: https:; frame-ancestors 'self'";
  EXPECT_EQ(std::string(kAnalyticsOrigin).rfind("https://", 0), 0u);
  EXPECT_EQ(cspReportOnly(), policy);

  struct {
    Request r;
    int status;
  } cases[] = {
      {req("GET", "/api/ping"), 200},
      {req("GET", "/no-such-file"), 404},
      {req("DELETE", "/api/status"), 404},
      {req("GET", "/api//status?x=1"), 301},
      {req("GET", "/api/relay/status"), 501},
      {req("POST", "/api/restart", {{"Origin", "https://policy.example"}}), 403},
      {req("POST", "/api/restart", {}, "policy.example"), 403},
      {req("GET", "/ws/events", {{"Origin", "https://policy-ws.example"}}), 403},
  };
  for (auto& c : cases) {
    std::string what = c.r.method + " " + c.r.target + " Host " + c.r.host;
    httpd::Recorder w = serve(c.r);
    EXPECT_EQ(w.code(), c.status) << what;
    EXPECT_EQ(w.sent().Get("Content-Security-Policy-Report-Only"), policy) << what;
  }
}

TEST_F(Chain, PolicySwitch) {
  struct {
    const char* value;
    bool on;
  } cases[] = {{"0", false}, {" 0", true}, {"", true}, {"1", true}, {"false", true}};
  for (const auto& c : cases) {
    setSwitch("JUV_CSP_REPORT_ONLY", c.value);
    for (Request r : {req("GET", "/api/ping"), req("POST", "/api/restart", {{"Origin", "https://sw.example"}})}) {
      httpd::Recorder w = serve(r);
      EXPECT_EQ(w.sent().Has("Content-Security-Policy-Report-Only"), c.on)
          << "\"" << c.value << "\" " << r.method << " " << w.code();
    }
  }
}

// ---------------------------------------------------------------------------
// Host/Origin log and write guard

TEST_F(Chain, WriteGuard) {
  struct {
    std::string method, path;
    Headers hdr;
    std::string host;
    int status;  // 403 is the guard's refusal
    bool logged;
  } cases[] = {
      // Another site's page.
      {"POST", "/api/restart", {{"Origin", "https://g1.example"}}, kHost, 403, true},
      {"PUT", "/api/cloud/a/b", {{"Origin", "https://g2.example"}}, kHost, 403, true},
      {"PATCH", "/api/cloud/a/b", {{"Origin", "https://g3.example"}}, kHost, 403, true},
      {"DELETE", "/api/cloud/a/b", {{"Origin", "https://g4.example"}}, kHost, 403, true},
      {"GET", "/api/relay/status", {{"Origin", "https://g5.example"}}, kHost, 501, true},
      {"HEAD", "/api/relay/status", {{"Origin", "https://g6.example"}}, kHost, 501, true},
      {"OPTIONS", "/api/viral/a", {{"Origin", "https://g7.example"}}, kHost, 501, true},
      // Same machine, other port; an opaque origin.
      {"POST", "/api/restart", {{"Origin", "http://127.0.0.1:5173"}}, kHost, 403, true},
      {"POST", "/api/restart", {{"Origin", "null"}}, kHost, 403, true},
      // The page's own origin, and the product domain.
      {"POST", "/api/restart", {{"Origin", kOwnOrigin}}, kHost, 501, false},
      {"POST", "/api/restart", {{"Origin", "https://juv.example"}}, kHost, 501, false},
      {"POST", "/api/restart", {{"Origin", "http://localhost:8765"}}, "localhost:8765", 501, false},
      // No Origin: the fetch metadata decides.
      {"POST", "/api/restart", {{"Sec-Fetch-Site", "Cross-Site"}}, kHost, 403, true},
      {"GET", "/api/relay/status", {{"Sec-Fetch-Site", "cross-site"}}, kHost, 501, true},
      {"POST", "/api/restart", {{"Sec-Fetch-Site", "same-site"}}, kHost, 501, false},
      {"POST", "/api/restart", {{"Sec-Fetch-Site", "none"}}, kHost, 501, false},
      {"POST", "/api/restart", {}, kHost, 501, false},
      // An allowed Origin outweighs the metadata.
      {"POST", "/api/restart", {{"Origin", kOwnOrigin}, {"Sec-Fetch-Site", "cross-site"}}, kHost, 501, false},
      // A Host that does not name this machine (DNS rebinding).
      {"POST", "/api/restart", {}, "rebind.example", 403, true},
      {"POST", "/api/restart", {{"Origin", "http://rebind2.example"}}, "rebind2.example", 403, true},
      {"GET", "/api/relay/status", {}, "rebind3.example:8765", 501, true},
      {"POST", "/api/restart", {}, "", 403, true},
  };
  for (const auto& c : cases) {
    std::string what = c.method + " " + c.path + " Host " + c.host;
    for (const auto& [k, v] : c.hdr) what += " " + k + ": " + v;
    hostLines.clear();
    now += hours(2);  // cases that share a pair are each logged
    httpd::Recorder w = serve(req(c.method, c.path, c.hdr, c.host));
    EXPECT_EQ(w.code(), c.status) << what;
    if (c.status == 403) {
      EXPECT_EQ(w.body, "host/origin không được phép\n") << what;
      EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8") << what;
    } else {
      EXPECT_FALSE(routeOf(w).empty()) << what << " did not reach its route: " << w.body;
    }
    if (c.logged) {
      std::string origin;
      for (const auto& [k, v] : c.hdr)
        if (k == "Origin") origin = v;
      EXPECT_EQ(hostLines, std::vector<std::string>{hostLine(origin, c.path, c.host)}) << what;
    } else {
      EXPECT_TRUE(hostLines.empty()) << what << ": " << (hostLines.empty() ? "" : hostLines[0]);
    }
  }
}

TEST_F(Chain, EdgeHandIsNeverFlagged) {
  for (const std::string method : {"GET", "POST", "DELETE"}) {
    for (const std::string path : {"/api/edge/hand", "/api/edge/hand/x", "/api/edge/handover"}) {
      httpd::Recorder w = serve(req(method, path, {{"Origin", "https://edge.example"}}, "edge.example"));
      EXPECT_NE(w.code(), 403) << method << " " << path << ": " << w.body;
    }
  }
  EXPECT_TRUE(hostLines.empty());
  // The prefix is a plain text prefix, not a folder.
  httpd::Recorder w = serve(req("POST", "/api/edge/han", {{"Origin", "https://edge.example"}}));
  EXPECT_EQ(w.code(), 403);
}

TEST_F(Chain, CrossSiteGetServedAndLoggedOncePerHour) {
  Request r = req("GET", "/api/relay/status", {{"Origin", "https://hourly.example"}});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(serve(r).code(), 501);
  const std::string line = hostLine("https://hourly.example", "/api/relay/status");
  EXPECT_EQ(hostLines, std::vector<std::string>{line});
  now += hours(1) - seconds(1);
  serve(r);
  EXPECT_EQ(hostLines.size(), 1u);
  now += seconds(1);
  Request other = req("GET", "/api/ping", {{"Origin", "https://hourly.example"}});
  EXPECT_EQ(serve(other).code(), 200);
  ASSERT_EQ(hostLines.size(), 2u);
  EXPECT_EQ(hostLines[1], hostLine("https://hourly.example", "/api/ping") + " (đã thấy thêm 3 lần)");
}

TEST_F(Chain, EnforceSwitch) {
  struct {
    const char* value;
    bool refused;
  } cases[] = {{"OFF", false}, {"off", false}, {" Off ", false}, {"False", false}, {"0", false},     {" 0 ", false},
               {"1", true},    {"", true},     {"no", true},     {"offf", true},   {"disable", true}};
  int i = 0;
  for (const auto& c : cases) {
    setSwitch("JUV_HOST_ORIGIN_ENFORCE", c.value);
    std::string origin = "https://enforce" + std::to_string(i++) + ".example";
    hostLines.clear();
    httpd::Recorder w = serve(req("POST", "/api/restart", {{"Origin", origin}}));
    EXPECT_EQ(w.code(), c.refused ? 403 : 501) << "\"" << c.value << "\"";
    // Logged either way.
    EXPECT_EQ(hostLines, std::vector<std::string>{hostLine(origin, "/api/restart")}) << "\"" << c.value << "\"";
  }
}

TEST_F(Chain, LogSwitch) {
  // Off: nothing logged, the guard still refuses.
  for (const char* off : {"0", " 0 "}) {
    setSwitch("JUV_HOST_ORIGIN_LOG", off);
    testing::internal::CaptureStderr();
    EXPECT_EQ(serve(req("POST", "/api/restart", {{"Origin", "https://quiet.example"}})).code(), 403);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logLines(err, "host-origin:").empty()) << err;
  }
  EXPECT_TRUE(hostLines.empty());

  // Exactly "1": every flagged request, not throttled.
  setSwitch("JUV_HOST_ORIGIN_LOG", "1");
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) serve(req("GET", "/api/status", {{"Origin", "https://loud.example"}}));
  std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> want(2, hostLine("https://loud.example", "/api/status"));
  EXPECT_EQ(logLines(err, "host-origin:"), want) << err;
  EXPECT_TRUE(hostLines.empty());

  // Anything else: throttled.
  setSwitch("JUV_HOST_ORIGIN_LOG", " 1");
  for (int i = 0; i < 2; ++i) serve(req("GET", "/api/status", {{"Origin", "https://loud.example"}}));
  EXPECT_EQ(hostLines, std::vector<std::string>{hostLine("https://loud.example", "/api/status")});
}

// ---------------------------------------------------------------------------
// The throttled table itself

class Throttle : public ::testing::Test {
 protected:
  Throttle() : log(hours(1), " (đã thấy thêm {} lần)") {
    log.SetClock([this] { return now; });
    log.SetWriter([this](const std::string& s) { lines.push_back(s); });
  }
  void note(const std::string& origin, const std::string& host = "h") {
    log.Note(origin, host, [](const std::string& o, const std::string& h) { return o + "|" + h; });
  }
  ThrottleLog log;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point{} + hours(500000);
  std::vector<std::string> lines;
};

TEST_F(Throttle, OneLinePerPairPerPeriod) {
  note("a");
  note("a");
  note("a", "other");  // another pair
  note("a");
  EXPECT_EQ(lines, (std::vector<std::string>{"a|h", "a|other"}));
  now += hours(1) - seconds(1);
  note("a");
  EXPECT_EQ(lines.size(), 2u);
  now += seconds(1);
  note("a");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], "a|h (đã thấy thêm 3 lần)");
  // The count starts again after a printed line.
  now += hours(1);
  note("a");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "a|h");
}

TEST_F(Throttle, OverflowAndPruning) {
  for (int i = 0; i < 200; ++i) note("o" + std::to_string(i));
  now += minutes(30);
  for (int i = 200; i < 256; ++i) note("o" + std::to_string(i));
  ASSERT_EQ(lines.size(), 256u);
  EXPECT_EQ(log.Size(), 256u);

  // The 257th distinct pair within the hour goes to the shared entry.
  note("o256", "h256");
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines.back(), "(khác)|(khác)");
  note("o257");
  note("o258");
  note("o5");  // known pairs keep their own entries
  EXPECT_EQ(lines.size(), 257u);
  EXPECT_EQ(log.Size(), 257u);

  // An hour after the first 200 they are pruned to make room; the 56 newer
  // ones (and the shared entry) stay.
  now += minutes(30);
  note("fresh");
  ASSERT_EQ(lines.size(), 258u);
  EXPECT_EQ(lines.back(), "fresh|h");
  EXPECT_EQ(log.Size(), 56u + 1u + 1u);
  note("o255");  // still throttled: not pruned
  EXPECT_EQ(lines.size(), 258u);

  // However many pairs come, the table stays at 256 plus the shared entry.
  now += minutes(30);
  for (int i = 0; i < 300; ++i) note("late" + std::to_string(i));
  EXPECT_LE(log.Size(), 257u);
}

TEST_F(Throttle, WriterRunsOutsideTheLock) {
  // A writer that uses the table again would deadlock if it were called under the lock.
  log.SetWriter([this](const std::string& s) { lines.push_back(s + " size=" + std::to_string(log.Size())); });
  note("a");
  EXPECT_EQ(lines, std::vector<std::string>{"a|h size=1"});
}

// ---------------------------------------------------------------------------
// WebSocket origin in the chain

TEST_F(Chain, EventsSocketOrigin) {
  const Headers upgrade = {{"Upgrade", "websocket"},
                           {"Connection", "Upgrade"},
                           {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                           {"Sec-WebSocket-Version", "13"}};
  auto with = [&](const std::string& origin, const std::string& path = "/ws/events") {
    Headers h = upgrade;
    h.emplace_back("Origin", origin);
    return req("GET", path, h);
  };
  // The events handler refuses a signed-out host itself: seeing its refusal
  // means the request got past the origin rule.
  auto reachedEvents = [](const httpd::Recorder& w) { return w.code() == 401 && w.body == "cần đăng nhập\n"; };

  httpd::Recorder refused = serve(with("https://wsevil.example"));
  EXPECT_EQ(refused.code(), 403);
  EXPECT_EQ(refused.body, "origin không được phép\n");
  EXPECT_EQ(refused.sent().Get("Content-Type"), "text/plain; charset=utf-8");
  const std::string wsLine =
      "ws-origin: 403 origin=\"https://wsevil.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\"";
  EXPECT_EQ(wsLines, std::vector<std::string>{wsLine});
  // A GET is flagged by the Host/Origin layer too, and served on to the socket guard.
  EXPECT_EQ(hostLines, std::vector<std::string>{hostLine("https://wsevil.example", "/ws/events")});

  EXPECT_EQ(serve(with("https://wsevil.example")).code(), 403);
  EXPECT_EQ(wsLines.size(), 1u);  // throttled

  httpd::Recorder own = serve(with(kOwnOrigin));
  EXPECT_TRUE(reachedEvents(own)) << own.code() << " " << own.body;
  httpd::Recorder none = serve(req("GET", "/ws/events", upgrade));
  EXPECT_TRUE(reachedEvents(none)) << none.code() << " " << none.body;
  EXPECT_EQ(wsLines.size(), 1u);

  // Every socket path, not only the events one; a route not built yet answers
  // its pattern before any upgrade.
  const std::string remote = "/ws/remote/d1/conv/7";
  httpd::Recorder remoteRefused = serve(with("https://wsevil3.example", remote));
  EXPECT_EQ(remoteRefused.code(), 403);
  EXPECT_EQ(remoteRefused.body, "origin không được phép\n");
  ASSERT_EQ(wsLines.size(), 2u);
  EXPECT_EQ(wsLines[1],
            "ws-origin: 403 origin=\"https://wsevil3.example\" host=\"127.0.0.1:8765\" path=\"" + remote + "\"");
  httpd::Recorder remoteOwn = serve(with(kOwnOrigin, remote));
  EXPECT_EQ(remoteOwn.code(), 501);
  EXPECT_EQ(routeOf(remoteOwn), "GET /ws/remote/{dev}/conv/{id}");
  EXPECT_EQ(routeOf(serve(req("GET", remote, upgrade))), "GET /ws/remote/{dev}/conv/{id}");
  EXPECT_EQ(wsLines.size(), 2u);

  // Rule off: the foreign page reaches the route (the accept's own check is skipped too).
  setSwitch("JUV_WS_ORIGIN", " 0 ");
  httpd::Recorder off = serve(with("https://wsevil2.example"));
  EXPECT_TRUE(reachedEvents(off)) << off.code() << " " << off.body;
  EXPECT_EQ(routeOf(serve(with("https://wsevil2.example", remote))), "GET /ws/remote/{dev}/conv/{id}");
  EXPECT_EQ(wsLines.size(), 2u);
}

TEST_F(Chain, EventsSocketSeenLog) {
  setSwitch("JUV_WS_ORIGIN_LOG", "1");
  testing::internal::CaptureStderr();
  serve(req("GET", "/ws/events", {{"Origin", "https://seen.example"}}));
  serve(req("GET", "/ws/events", {{"Origin", kOwnOrigin}}));
  serve(req("GET", "/api/status", {{"Origin", kOwnOrigin}}));  // not a socket path
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(logLines(err, "ws-origin:"),
            (std::vector<std::string>{
                "ws-origin: thấy origin=\"https://seen.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\" cho=false",
                "ws-origin: 403 origin=\"https://seen.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\"",
                "ws-origin: thấy origin=\"http://127.0.0.1:8765\" host=\"127.0.0.1:8765\" path=\"/ws/events\" cho=true",
            }))
      << err;
  EXPECT_TRUE(wsLines.empty());
}

// ---------------------------------------------------------------------------
// Upload log

TEST(UploadName, Table) {
  struct {
    std::string method, path, name;
    long long conv;
  } cases[] = {
      {"POST", "/api/form/save", "form/save", -1},
      {"POST", "/api/form/upload", "form/upload", -1},
      {"POST", "/api/voice/clone", "voice/clone", -1},
      {"POST", "/api/debug-upload", "debug-upload", -1},
      {"POST", "/api/inbox/upload", "inbox/upload", -1},
      {"POST", "/api/gslides/create", "gslides/create", -1},
      {"POST", "/api/conversations/12/upload", "conversations/{id}/upload", 12},
      {"POST", "/api/conversations/007/upload", "conversations/{id}/upload", 7},
      {"POST", "/api/conversations/abc/upload", "conversations/{id}/upload", -1},
      {"POST", "/api/conversations/a-b_C/upload", "conversations/{id}/upload", -1},
      {"POST", "/api/conversations/9223372036854775807/upload", "conversations/{id}/upload", 9223372036854775807LL},
      {"POST", "/api/conversations/9223372036854775808/upload", "conversations/{id}/upload", -1},
      {"POST", "/api/conversations/-5/upload", "conversations/{id}/upload", -1},
      {"POST", "/api/conversations/12/34/upload", "", -1},
      {"POST", "/api/conversations//upload", "", -1},
      {"POST", "/api/conversations/a.b/upload", "", -1},
      {"POST", "/api/conversations/a%20b/upload", "", -1},
      {"POST", "/api/conversations/12/upload/x", "", -1},
      {"POST", "/api/form/upload/", "", -1},
      {"POST", "/api/form/uploads", "", -1},
      {"GET", "/api/form/upload", "", -1},
      {"PUT", "/api/conversations/12/upload", "", -1},
      {"post", "/api/form/upload", "", -1},
  };
  for (const auto& c : cases) {
    Request r = httpd::NewRequest(c.method, c.path);
    long long conv = 42;
    EXPECT_EQ(tenUpload(r, &conv), c.name) << c.method << " " << c.path;
    EXPECT_EQ(conv, c.conv) << c.method << " " << c.path;
  }
}

TEST(UploadLog, ErrorTextHidesPaths) {
  struct {
    std::string body, text;
  } cases[] = {
      {R"({"error":"C:\\Users\\x\\a.txt"})", "<đường>"},
      {R"({"error":"C:\\Users\\x\\a.txt quá lớn"})", "<đường> quá lớn"},
      {R"({"error":"mở d:\\tmp\\x thất bại"})", "mở <đường> thất bại"},
      {R"({"error":"/home/u/a.txt"})", "<đường>"},
      {R"({"error":"open /home/u/a.txt failed"})", "open <đường> failed"},
      {R"({"error":"open \"/home/u/a.txt\": x"})", "open \"<đường>\": x"},
      {R"j({"error":"f=/etc/passwd,g=(/var/log/x)"})j", "f=<đường>,g=(<đường>)"},
      {R"({"error":"at:/a/b;"})", "at:<đường>;"},
      {R"({"error":"dir /tmp/ gone"})", "dir <đường> gone"},
      {R"({"error":"only /tmp here"})", "only /tmp here"},  // one segment is not a path
      {R"({"error":"a/b/c and x/y"})", "a/b/c and x/y"},    // relative
      {R"({"error":"a\tb\nc\u007fd"})", "a b c d"},
      {R"({"error":"x","other":1})", "x"},
      {R"({"error":""})", ""},
      {R"({"error":5})", ""},
      {R"({"message":"x"})", ""},
      {R"(["error"])", ""},
      {R"({"error":"cut)", ""},
      {"quá lớn", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loiTuThan(c.body), c.text) << c.body;

  // Cut to 160 characters, not bytes.
  std::string many;
  for (int i = 0; i < 200; ++i) many += "ư";
  std::string cut = loiTuThan(R"({"error":")" + many + "\"}");
  EXPECT_EQ(cut, many.substr(0, 160 * 2));
  EXPECT_EQ(loiTuThan(R"({"error":")" + std::string(200, 'x') + "\"}"), std::string(160, 'x'));
}

TEST(UploadLog, CleanField) {
  EXPECT_EQ(lamSachLog("a\x01"
                       "b\x7f"
                       "c\r\n",
                       100),
            "a b c  ");
  EXPECT_EQ(lamSachLog("ăâđêôơư", 3), "ăâđ");
  EXPECT_EQ(lamSachLog(std::string(150, 'o'), 100), std::string(100, 'o'));
  EXPECT_EQ(lamSachLog("", 100), "");
}

class Upload : public Chain {
 protected:
  // One request through the chain with stderr captured; returns its upload lines.
  std::vector<std::string> run(Request r, httpd::Recorder* out = nullptr) {
    testing::internal::CaptureStderr();
    httpd::Recorder w = serve(std::move(r));
    std::string err = testing::internal::GetCapturedStderr();
    if (out) *out = w;
    std::vector<std::string> lines = logLines(err, "[upload]");
    for (auto& l : lines) l = std::regex_replace(l, std::regex(" ms=[0-9]+ "), " ms=N ");
    return lines;
  }
  Request post(const std::string& path, const std::string& body, const Headers& hdr = {}) {
    Request r = req("POST", path, hdr);
    r.contentLength = static_cast<int64_t>(body.size());
    r.SetBody(std::make_shared<StringBody>(body));
    return r;
  }
};

TEST_F(Upload, PlaceholderRouteLogsOneLine) {
  httpd::Recorder w;
  auto lines = run(post("/api/form/upload", "hello world"), &w);
  EXPECT_EQ(w.code(), 501);
  EXPECT_EQ(routeOf(w), "POST /api/form/upload");  // the reply is untouched
  EXPECT_EQ(lines, std::vector<std::string>{"[upload] POST form/upload conv=- status=501 khai=11 doc=0 ms=N "
                                            "origin=- host=127.0.0.1:8765 loi=\"chưa hỗ trợ\""});

  EXPECT_EQ(run(post("/api/conversations/abc/upload", "", {{"Origin", kOwnOrigin}})),
            std::vector<std::string>{"[upload] POST conversations/{id}/upload conv=- status=501 khai=0 doc=0 ms=N "
                                     "origin=http://127.0.0.1:8765 host=127.0.0.1:8765 loi=\"chưa hỗ trợ\""});

  // Not uploads.
  EXPECT_TRUE(run(post("/api/restart", "body")).empty());
  EXPECT_TRUE(run(post("/api/conversations/12/34/upload", "body")).empty());
  EXPECT_TRUE(run(req("GET", "/api/form/upload")).empty());
  // Refused by the write guard: the inner layers never see it.
  EXPECT_TRUE(run(post("/api/form/upload", "x", {{"Origin", "https://up.example"}})).empty());
}

TEST_F(Upload, WhatTheHandlerReadAndAnswered) {
  // More specific than the conversation upload pattern, so these win.
  srv->mux().Handle("POST /api/conversations/70/upload", [](ResponseWriter& w, Request& r) {
    auto all = r.ReadAll(1 << 20);
    ASSERT_TRUE(all.ok());
    writeError(w, 413, "C:\\Users\\x\\big.bin quá lớn");
  });
  srv->mux().Handle("POST /api/conversations/71/upload", [](ResponseWriter&, Request& r) {
    std::string part;
    ASSERT_TRUE(r.ReadBody(part, 4).ok());
  });
  srv->mux().Handle("POST /api/conversations/72/upload", [](ResponseWriter& w, Request&) { w.Write("ok"); });
  srv->mux().Handle("POST /api/conversations/73/upload", [](ResponseWriter& w, Request&) {
    writeError(w, 500, std::string(5000, 'x'));  // longer than what is kept: not JSON any more
  });
  srv->mux().Handle("POST /api/conversations/74/upload", [](ResponseWriter& w, Request&) {
    w.WriteHeader(400);
    w.Write("{\"error\":\"open /home/u/");
    w.Write("a.txt failed\"}");
  });
  srv->mux().Handle("POST /api/conversations/75/upload", [](ResponseWriter& w, Request&) {
    w.WriteHeader(201);
    w.WriteHeader(500);
    w.Write("{\"error\":\"late\"}");
  });

  struct {
    std::string conv, status, loi;
    int64_t declared;
    int read;
  } cases[] = {
      {"70", "413", "<đường> quá lớn", 11, 11},
      {"71", "0 (chưa trả)", "—", 11, 4},
      {"72", "200", "—", 11, 0},
      {"73", "500", "—", 11, 0},
      {"74", "400", "open <đường> failed", 11, 0},
      {"75", "201", "—", 11, 0},
      {"70", "413", "<đường> quá lớn", -1, 11},
  };
  for (const auto& c : cases) {
    Request r = post("/api/conversations/" + c.conv + "/upload", "hello world");
    r.contentLength = c.declared;
    httpd::Recorder w;
    auto lines = run(std::move(r), &w);
    EXPECT_EQ(lines, std::vector<std::string>{"[upload] POST conversations/{id}/upload conv=" + c.conv +
                                              " status=" + c.status + " khai=" + std::to_string(c.declared) +
                                              " doc=" + std::to_string(c.read) +
                                              " ms=N origin=- host=127.0.0.1:8765 loi=\"" + c.loi + "\""})
        << c.conv;
  }

  // The recorder changes nothing the client sees.
  httpd::Recorder w;
  run(post("/api/conversations/74/upload", ""), &w);
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body, "{\"error\":\"open /home/u/a.txt failed\"}");
  run(post("/api/conversations/73/upload", ""), &w);
  EXPECT_EQ(w.body.size(), std::string("{\"error\":\"\"}\n").size() + 5000);
}

TEST_F(Upload, LogFieldsAreCleaned) {
  setSwitch("JUV_HOST_ORIGIN_ENFORCE", "off");  // let a foreign Origin through to the upload layer
  std::string origin = "https://a\x01" + std::string(120, 'o') + ".example";
  auto lines = run(post("/api/inbox/upload", "", {{"Origin", origin}}));
  ASSERT_EQ(lines.size(), 1u);
  std::string shown = "https://a " + std::string(100 - 10, 'o');
  EXPECT_NE(lines[0].find(" origin=" + shown + " host="), std::string::npos) << lines[0];
}

// ---------------------------------------------------------------------------
// Usage count and agent notice

TEST_F(Chain, CommandHeaderNeverFailsARequest) {
  for (const Headers& h :
       {Headers{{"X-JUV-Lenh-GA", "/tom-tat"}},
        Headers{{"X-JUV-Lenh-GA", "/tom-tat"}, {"X-Forwarded-For", "203.0.113.9"}},
        Headers{{"X-JUV-Lenh-GA", "/tom-tat"}, {"Forwarded", "for=203.0.113.9"}}, Headers{{"X-JUV-Lenh-GA", ""}}}) {
    httpd::Recorder w = serve(req("GET", "/api/ping", h));
    EXPECT_EQ(w.code(), 200) << h.back().first;
    EXPECT_FALSE(w.sent().Has("X-JUV-Nhac-Agent"));
  }
}

}  // namespace
}  // namespace juv::server
