#include "internal/server/core/ws_origin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpd/recorder.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::server {

// Shared by the tests of this binary: each test starts the clocks of the
// shared log tables a day past the last one, so whatever an earlier test left
// there is old, and nothing is ever in the future.
std::chrono::system_clock::time_point nextLogClock() {
  static auto t = std::chrono::system_clock::now() + std::chrono::hours(24 * 365);
  t += std::chrono::hours(24);
  return t;
}

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

httpd::Request upgrade(const std::string& host, std::optional<std::string> origin,
                       const std::string& path = "/ws/events") {
  httpd::Request r = httpd::NewRequest("GET", path);
  r.host = host;
  r.header.Set("Host", host);
  r.remoteAddr = "127.0.0.1:40000";
  r.header.Set("Upgrade", "websocket");
  r.header.Set("Connection", "Upgrade");
  if (origin) r.header.Set("Origin", *origin);
  return r;
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The cloud host is pinned for every test: the built-in setting would make
// the same-root and cloud cases depend on the deployment.
class WsOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    wsSetCloudHostForTest("cloud.juv.example");
    unsetenv("JUV_WS_ORIGIN");
    unsetenv("JUV_WS_ORIGIN_LOG");
    now = nextLogClock();
    log.SetClock([this] { return now; });
    log.SetWriter([this](const std::string& s) { lines.push_back(s); });
  }
  void TearDown() override {
    wsSetCloudHostForTest(std::nullopt);
    unsetenv("JUV_WS_ORIGIN");
    unsetenv("JUV_WS_ORIGIN_LOG");
  }
  std::chrono::system_clock::time_point now;
  std::vector<std::string> lines;
  ThrottleLog log = wsRefusalLogTable();
};

TEST_F(WsOrigin, TrustedHost) {
  struct {
    std::string host;
    bool trusted;
  } cases[] = {
      {"127.0.0.1:8765", true},
      {"127.0.0.1", true},
      {"[::1]:8765", true},
      {"10.1.2.3:80", true},  // any IP literal names this machine's listeners
      {"localhost", true},
      {"LocalHost:8765", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8765", false},
      {"localhost.evil.example", false},
      // Product domain and its subdomains.
      {"juv.example", true},
      {"app.juv.example:443", true},
      {"APP.JUV.EXAMPLE.", true},
      {"notjuv.example", false},
      {"juv.example.evil", false},
      // The cloud's host and names under it.
      {"cloud.juv.example", true},
      {"x.cloud.juv.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(wsHostTinCay(c.host), c.trusted) << c.host;
}

TEST_F(WsOrigin, MachineNameIsTrustedInAnyCase) {
  std::string me = platform::Hostname();
  ASSERT_FALSE(me.empty());
  for (const std::string& h : {me, upper(me), upper(me) + ".local", upper(me) + ".LOCAL:8765", me + ".local"}) {
    EXPECT_TRUE(wsHostTinCay(h)) << h;
    EXPECT_TRUE(slashHostTinCay(h)) << h;
  }
  EXPECT_FALSE(wsHostTinCay(me + ".evil.example"));
  EXPECT_FALSE(wsHostTinCay(me + "x.local"));
}

TEST_F(WsOrigin, SameRootAsCloud) {
  struct {
    std::string cloud, host;
    bool trusted;
  } cases[] = {
      // Three labels under an ordinary registrable root: the whole root is ours.
      {"app.example.com", "example.com", true},
      {"app.example.com", "www.example.com:443", true},
      {"app.example.com", "EXAMPLE.COM.", true},
      {"app.example.com:8443", "api.example.com", true},
      {"app.example.com", "badexample.com", false},
      {"app.example.com", "example.com.evil", false},
      // The root is a shared suffix: its other names belong to strangers.
      {"app.co.uk", "co.uk", false},
      {"app.co.uk", "other.co.uk", false},
      {"app.co.uk", "app.co.uk", true},    // the cloud itself still counts
      {"app.co.uk", "x.app.co.uk", true},  // and names under it
      {"me.github.io", "other.github.io", false},
      {"shop.com.vn", "x.com.vn", false},
      {"site.pages.dev", "evil.pages.dev", false},
      {"api.herokuapp.com", "x.herokuapp.com", false},
      // Two labels, or four: no same-root match beyond the cloud's own names.
      {"example.com", "www.example.com", true},  // under the cloud itself
      {"a.b.example.com", "example.com", false},
      {"a.b.example.com", "b.example.com", false},
      {"a.b.example.com", "x.a.b.example.com", true},
      // Not a name of three labels.
      {"a..b", "x.b", false},
      {"[::1]:9", "x.1", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    wsSetCloudHostForTest(c.cloud);
    EXPECT_EQ(wsHostTinCay(c.host), c.trusted) << "cloud=" << c.cloud << " host=" << c.host;
  }
}

TEST_F(WsOrigin, CloudHostFromBaseURL) {
  struct {
    std::string url, host;
  } cases[] = {
      {"https://cloud.juv.example", "cloud.juv.example"},
      {"https://Cloud.JUV.example:8443/", "cloud.juv.example:8443"},
      {"https://cloud.juv.example///", "cloud.juv.example"},
      {"https://cloud.juv.example/base/api", "cloud.juv.example"},
      {"https://cloud.juv.example?x=1", "cloud.juv.example"},
      {"https://cloud.juv.example/a@b", "cloud.juv.example"},  // "@" in the path is not userinfo
      {"https://user@cloud.juv.example", ""},
      {"https://u:p@cloud.juv.example/", ""},
      {"cloud.juv.example", ""},
      {"http://127.0.0.1:9", "127.0.0.1:9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wsCloudHostFrom(c.url), c.host) << c.url;
}

TEST_F(WsOrigin, NormalisedHost) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Example.COM:8080", "example.com"},
      {"example.com.", "example.com"},
      {"example.com.:80", "example.com"},
      {"[::1]:8765", "::1"},
      {"[::1]", "::1"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(wsChuanHost(c.in), c.out) << c.in;
}

TEST_F(WsOrigin, OriginRule) {
  struct {
    std::optional<std::string> origin;
    std::string host;
    bool allowed;
  } cases[] = {
      {std::nullopt, "127.0.0.1:8765", true},
      {std::nullopt, "evil.example", true},  // no Origin: not a browser page
      {"http://127.0.0.1:8765", "127.0.0.1:8765", true},
      {"http://127.0.0.1:8765/", "127.0.0.1:8765", true},
      {"HTTP://LOCALHOST:8765", "localhost:8765", true},
      {"https://127.0.0.1:8765", "127.0.0.1:8765", true},  // scheme is not compared
      {"http://[::1]:8765", "[::1]:8765", true},
      {"http://127.0.0.1:5173", "127.0.0.1:8765", false},  // a dev server on another port
      {"http://127.0.0.1", "127.0.0.1:8765", false},
      {"http://localhost:8765", "127.0.0.1:8765", false},
      {"http://127.0.0.1:8765/app", "127.0.0.1:8765", false},
      {"null", "127.0.0.1:8765", false},
      {"127.0.0.1:8765", "127.0.0.1:8765", false},
      {"ws://127.0.0.1:8765", "127.0.0.1:8765", false},
      {"file://127.0.0.1:8765", "127.0.0.1:8765", false},
      {"http://", "127.0.0.1:8765", false},
      {"https://evil.example", "127.0.0.1:8765", false},
      // An untrusted Host refuses even its own Origin (DNS rebinding).
      {"http://evil.example:8765", "evil.example:8765", false},
      // Product domain: exactly, without port or subdomain.
      {"https://juv.example", "127.0.0.1:8765", true},
      {"https://JUV.example", "127.0.0.1:8765", true},
      {"https://juv.example:8443", "127.0.0.1:8765", false},
      {"https://app.juv.example", "127.0.0.1:8765", false},
      {"https://app.juv.example", "app.juv.example", true},  // equal to its own trusted Host
      // The cloud's host.
      {"https://cloud.juv.example", "127.0.0.1:8765", true},
      {"https://CLOUD.juv.example", "127.0.0.1:8765", true},
      {"https://x.cloud.juv.example", "127.0.0.1:8765", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsOriginChoPhep(upgrade(c.host, c.origin)), c.allowed)
        << c.origin.value_or("<none>") << " host=" << c.host;
  }

  wsSetCloudHostForTest("");
  EXPECT_FALSE(wsOriginChoPhep(upgrade("127.0.0.1:8765", "https://cloud.juv.example")));
  wsSetCloudHostForTest("cloud.juv.example:8443");
  EXPECT_TRUE(wsOriginChoPhep(upgrade("127.0.0.1:8765", "https://cloud.juv.example:8443")));
  EXPECT_FALSE(wsOriginChoPhep(upgrade("127.0.0.1:8765", "https://cloud.juv.example")));
}

TEST_F(WsOrigin, SwitchAndAcceptOptions) {
  struct {
    const char* value;
    bool on;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"00", true}, {"0", false}, {" 0 ", false}};
  for (const auto& c : cases) {
    if (c.value) {
      setenv("JUV_WS_ORIGIN", c.value, 1);
    } else {
      unsetenv("JUV_WS_ORIGIN");
    }
    std::string shown = c.value ? std::string("\"") + c.value + "\"" : "unset";
    EXPECT_EQ(wsOriginBat(), c.on) << shown;
    WSAcceptOptions o = wsAcceptOptions();
    EXPECT_EQ(o.skipOriginCheck, !c.on) << shown;
    if (c.on) {
      EXPECT_EQ(o.originPatterns, (std::vector<std::string>{"cloud.juv.example", "juv.example"})) << shown;
    } else {
      EXPECT_TRUE(o.originPatterns.empty()) << shown;
    }
    // The guard itself follows the switch.
    httpd::Recorder w;
    EXPECT_EQ(wsChanOrigin(w, upgrade("127.0.0.1:8765", "https://evil.example"), log), !c.on) << shown;
    EXPECT_EQ(w.Status(), c.on ? 403 : 0) << shown;
  }

  unsetenv("JUV_WS_ORIGIN");
  wsSetCloudHostForTest("");
  EXPECT_EQ(wsAcceptOptions().originPatterns, std::vector<std::string>{"juv.example"});
}

class WsRefusalLog : public WsOrigin {
 protected:
  bool refuse(const std::string& origin, const std::string& host = "127.0.0.1:8765") {
    httpd::Recorder w;
    bool on = wsChanOrigin(w, upgrade(host, origin), log);
    if (!on) {
      EXPECT_EQ(w.code(), 403);
      EXPECT_EQ(w.body, "origin không được phép\n");
      EXPECT_EQ(w.sent().Get("Content-Type"), "text/plain; charset=utf-8");
    }
    return !on;
  }
};

TEST_F(WsRefusalLog, OneLinePerPairPerFiveMinutes) {
  const std::string first = "ws-origin: 403 origin=\"https://a.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\"";
  ASSERT_TRUE(refuse("https://a.example"));
  EXPECT_EQ(lines, std::vector<std::string>{first});
  EXPECT_TRUE(refuse("https://a.example"));
  EXPECT_TRUE(refuse("https://a.example"));
  now += minutes(5) - seconds(1);
  EXPECT_TRUE(refuse("https://a.example"));
  EXPECT_EQ(lines.size(), 1u);

  // Another pair is its own entry.
  EXPECT_TRUE(refuse("https://a.example", "localhost:8765"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "ws-origin: 403 origin=\"https://a.example\" host=\"localhost:8765\" path=\"/ws/events\"");

  now += seconds(1);
  EXPECT_TRUE(refuse("https://a.example"));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], first + " (đã chặn thêm 3 lần)");

  // Allowed upgrades are not refusals.
  EXPECT_FALSE(refuse("http://127.0.0.1:8765"));
  EXPECT_EQ(lines.size(), 3u);

  // Quotes and control characters in the Origin are escaped in the line.
  EXPECT_TRUE(refuse("https://q\"\x01.example"));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "ws-origin: 403 origin=\"https://q\\\"\\x01.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\"");
}

TEST_F(WsRefusalLog, OverflowPairsShareOneEntry) {
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(refuse("https://o" + std::to_string(i) + ".example"));
  ASSERT_EQ(lines.size(), 256u);
  now += minutes(1);
  EXPECT_TRUE(refuse("https://o256.example"));
  ASSERT_EQ(lines.size(), 257u);
  EXPECT_EQ(lines.back(), "ws-origin: 403 origin=\"(khác)\" host=\"(khác)\" path=\"/ws/events\"");
  EXPECT_TRUE(refuse("https://o257.example"));
  EXPECT_TRUE(refuse("https://o3.example"));  // a known pair is still counted on its own
  EXPECT_EQ(lines.size(), 257u);
  EXPECT_LE(log.Size(), 257u);

  // Five minutes after the first lines their entries make room again.
  now += minutes(4);
  EXPECT_TRUE(refuse("https://o258.example"));
  ASSERT_EQ(lines.size(), 258u);
  EXPECT_EQ(lines.back(), "ws-origin: 403 origin=\"https://o258.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\"");
}

TEST_F(WsRefusalLog, EveryRefusalWhenAsked) {
  setenv("JUV_WS_ORIGIN_LOG", "1", 1);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(refuse("https://every.example"));
  EXPECT_TRUE(refuse("https://every.example"));
  std::string err = testing::internal::GetCapturedStderr();
  const std::string line =
      "ws-origin: 403 origin=\"https://every.example\" host=\"127.0.0.1:8765\" path=\"/ws/events\"\n";
  size_t first = err.find(line);
  ASSERT_NE(first, std::string::npos) << err;
  EXPECT_NE(err.find(line, first + line.size()), std::string::npos) << err;
  EXPECT_TRUE(lines.empty());

  // Only exactly "1" means every refusal.
  setenv("JUV_WS_ORIGIN_LOG", " 1", 1);
  EXPECT_TRUE(refuse("https://every.example"));
  EXPECT_TRUE(refuse("https://every.example"));
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace juv::server
