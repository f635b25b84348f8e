// Forwarded requests are believed only with the tunnel key, and remote-inject
// bodies only with the cloud's signature.
#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "internal/base/text.h"
#include "internal/httpd/recorder.h"
#include "internal/relay/relay.h"
#include "internal/server/core/caller.h"
#include "internal/server/core/inject_sig.h"
#include "internal/server/core/request_source.h"

namespace juv::server {
namespace {

class SigBody : public httpd::BodySource {
 public:
  explicit SigBody(std::string s) : s_(std::move(s)) {}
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

std::string withOneWrong(std::string k) {
  k.back() = k.back() == '0' ? '1' : '0';
  return k;
}

TEST(RequestSource, MarksCountOnlyWithTheTunnelKey) {
  const std::string key = relay::KhoaTunnel();
  ASSERT_EQ(key.size(), 48u);
  struct Case {
    const char* what;
    std::string khoa;
    const char* kenh;  // nullptr: header absent
    const char* want;
  };
  const Case cases[] = {
      {"no key", "", "ghep-noi", "web-tai-may"},
      {"one character wrong", withOneWrong(key), "ghep-noi", "web-tai-may"},
      {"a prefix", key.substr(0, 47), "ghep-noi", "web-tai-may"},
      {"proven", key, "ghep-noi", "ghep-noi"},
      {"proven without a channel", key, nullptr, "khong-ro"},
      {"proven, blank channel", key, "  ", "khong-ro"},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    if (!c.khoa.empty()) r.header.Set("X-Juv-Nguon-Khoa", c.khoa);
    if (c.kenh) r.header.Set("X-Juv-Nguon-Kenh", c.kenh);
    r.header.Set("X-Juv-Nguon-Thiet-Bi", " may-2 ");
    nguonGui n = docNguonGui(r);
    EXPECT_EQ(n.kenh, c.want) << c.what;
    EXPECT_EQ(n.thietBi, std::string(c.want) == "web-tai-may" ? "" : "may-2") << c.what;
  }
}

TEST(RequestSource, DeclarationMergesIntoDirectRequestsOnly) {
  const std::string decl = R"({"client": "juv-ios", "device_id": " A1 "})";
  nguonGui direct = nguonGui{}.gopKhai(decl);
  EXPECT_EQ(direct.kenh, "ios-app");
  EXPECT_EQ(direct.thietBi, "A1");
  EXPECT_TRUE(direct.tuKhai);
  EXPECT_EQ(direct.khai, decl);
  EXPECT_EQ(nguonGui{}.gopKhai(R"({"client":"other"})").kenh, "khac");
  EXPECT_EQ(nguonGui{}.gopKhai("not json").khai, "");
  EXPECT_EQ(nguonGui{}.gopKhai(R"({"client": 5})").khai, "") << "not the declaration object";

  nguonGui fwd;
  fwd.kenh = "ghep-noi";
  fwd.thietBi = "may-2";
  nguonGui merged = fwd.gopKhai(decl);
  EXPECT_EQ(merged.kenh, "ghep-noi");
  EXPECT_EQ(merged.thietBi, "may-2");
  EXPECT_FALSE(merged.tuKhai);
  EXPECT_EQ(merged.khai, decl);
  EXPECT_EQ(fwd.khai, "") << "the receiver is unchanged";
}

TEST(RequestSource, RelayListenerStripsLoopbackUnlessProven) {
  httpd::Request r;
  r.remoteAddr = "127.0.0.1:5000";
  nhanTuHamRelay(r);
  EXPECT_EQ(r.remoteAddr, kRemoteRelayAddr);
  EXPECT_FALSE(isLoopbackRequest(r));
  EXPECT_FALSE(clientIsLoopback(r));

  httpd::Request p;
  p.remoteAddr = "127.0.0.1:5000";
  p.header.Set("X-Juv-Nguon-Khoa", relay::KhoaTunnel());
  nhanTuHamRelay(p);
  EXPECT_EQ(p.remoteAddr, "127.0.0.1:5000");
}

struct Signed {
  int code;
  std::string body;
  bool goOn;
  std::string log;
};

Signed inject(const std::string& body, const std::string& ts, const std::string& sig) {
  httpd::Request r = httpd::NewRequest("POST", "/api/remote-inject");
  if (!ts.empty()) r.header.Set("X-Juv-Inject-Ts", ts);
  if (!sig.empty()) r.header.Set("X-Juv-Inject-Sig", sig);
  r.SetBody(std::make_shared<SigBody>(body));
  httpd::Recorder w;
  testing::internal::CaptureStderr();
  auto [got, goOn] = baoMatB4DocBody(w, r);
  std::string log = testing::internal::GetCapturedStderr();
  if (goOn) {
    EXPECT_EQ(got, body);
  }
  return {w.code(), w.body, goOn, log};
}

TEST(RemoteInjectSignature, WindowCaseAndShapeOfTheSignature) {
  const std::string key = relay::KhoaTunnel();
  const std::string body = R"({"conversation_id":"3","prompt":"hi"})";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto sig = [&](int64_t ts) { return kyRemoteInjectHMAC(key, ts, body); };
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  EXPECT_EQ(sig(now).size(), 64u);
  struct Case {
    const char* what;
    std::string ts, sig;
    const char* reason;  // "" when valid
  };
  // 300 s stays inside the window even if the clock ticks once while the case runs.
  const Case cases[] = {
      {"now", std::to_string(now), sig(now), ""},
      {"299 s ago", std::to_string(now - 299), sig(now - 299), ""},
      {"upper-case hex", std::to_string(now), upper(sig(now)), ""},
      {"301 s ago", std::to_string(now - 301), sig(now - 301), "X-Juv-Inject-Ts lệch quá 5m0s"},
      {"301 s ahead", std::to_string(now + 301), sig(now + 301), "X-Juv-Inject-Ts lệch quá 5m0s"},
      {"no headers", "", "", "thiếu X-Juv-Inject-Ts/Sig"},
      {"no signature", std::to_string(now), "", "thiếu X-Juv-Inject-Ts/Sig"},
      {"not a number", "12a", sig(now), "X-Juv-Inject-Ts không phải số"},
      {"one digit short", std::to_string(now), sig(now).substr(1), "X-Juv-Inject-Sig sai"},
      {"another key", std::to_string(now), kyRemoteInjectHMAC(withOneWrong(key), now, body), "X-Juv-Inject-Sig sai"},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    if (!c.ts.empty()) r.header.Set("X-Juv-Inject-Ts", c.ts);
    if (!c.sig.empty()) r.header.Set("X-Juv-Inject-Sig", " " + c.sig + " ");
    auto [ok, why] = kiemRemoteInjectHMAC(r, body, now);
    EXPECT_EQ(ok ? "" : why, c.reason) << c.what;
  }
  httpd::Request edge;
  edge.header.Set("X-Juv-Inject-Ts", std::to_string(now - 300));
  edge.header.Set("X-Juv-Inject-Sig", sig(now - 300));
  EXPECT_TRUE(kiemRemoteInjectHMAC(edge, body, now).first) << "exactly 300 s is inside";
}

TEST(RemoteInjectSignature, EnforcedByDefaultLogOnlyWithTheSwitchAndCapped) {
  unsetenv("JUV_REMOTE_INJECT_REQUIRE_HMAC");
  const std::string body = R"({"prompt":"x"})";
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  auto good = inject(body, std::to_string(now), kyRemoteInjectHMAC(relay::KhoaTunnel(), now, body));
  EXPECT_TRUE(good.goOn);
  EXPECT_EQ(good.log, "");

  auto bad = inject(body, std::to_string(now - 301), kyRemoteInjectHMAC(relay::KhoaTunnel(), now - 301, body));
  EXPECT_FALSE(bad.goOn);
  EXPECT_EQ(bad.code, 403);
  EXPECT_EQ(TrimSpace(bad.body), R"({"ok":false,"error":"remote-inject cần HMAC hợp lệ"})");
  EXPECT_NE(bad.log.find("[bao-mat-b4] remote-inject X-Juv-Inject-Ts lệch quá 5m0s path=/api/remote-inject"),
            std::string::npos)
      << bad.log;

  for (const char* v : {"1", "true", "0 "}) {
    setenv("JUV_REMOTE_INJECT_REQUIRE_HMAC", v, 1);
    EXPECT_FALSE(inject(body, "", "").goOn) << v;
  }
  setenv("JUV_REMOTE_INJECT_REQUIRE_HMAC", "0", 1);
  auto logOnly = inject(body, "", "");
  EXPECT_TRUE(logOnly.goOn);
  EXPECT_NE(logOnly.log.find("thiếu X-Juv-Inject-Ts/Sig path=/api/remote-inject"), std::string::npos);
  unsetenv("JUV_REMOTE_INJECT_REQUIRE_HMAC");

  auto big = inject(std::string(kRemoteInjectBodyCap + 1, 'a'), "", "");
  EXPECT_FALSE(big.goOn);
  EXPECT_EQ(big.code, 413);
  std::string atCap(kRemoteInjectBodyCap, 'a');
  auto fits = inject(atCap, std::to_string(now), kyRemoteInjectHMAC(relay::KhoaTunnel(), now, atCap));
  EXPECT_TRUE(fits.goOn);
}

}  // namespace
}  // namespace juv::server
