#include "internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace juv::httpclient {
namespace {

// A one-connection-at-a-time HTTP server on 127.0.0.1 written apart from the
// client, so that framing faults on either side show up.
class TestServer {
 public:
  // Gets the raw request (head and body), returns the raw answer.
  using Handler = std::function<std::string(const std::string&)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~TestServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req = ReadRequest(c);
      std::string answer = handler_(req);
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = send(c, answer.data() + off, answer.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      close(c);
    }
  }
  static std::string ReadRequest(int c) {
    std::string req;
    char buf[65536];
    size_t need = std::string::npos;
    while (need == std::string::npos || req.size() < need) {
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
      size_t end = req.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        size_t cl = req.find("Content-Length: ");
        size_t body = cl != std::string::npos && cl < end ? std::stoul(req.substr(cl + 16)) : 0;
        need = end + 4 + body;
      }
    }
    return req;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::string Answer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" +
         extra + "\r\n" + body;
}

Request To(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

TEST(Do, ReturnsStatusHeadersAndBodyForAnyStatus) {
  TestServer srv([](const std::string&) { return Answer("404 Not Found", "nope", "X-Thing: a b\r\n"); });
  auto r = Do(To(srv.Url("/x")));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "nope");
  EXPECT_EQ(r->Header("x-thing"), "a b");
  EXPECT_EQ(r->Header("missing"), "");
  EXPECT_FALSE(r->truncated);
}

TEST(Do, SendsMethodHeadersAndBodyAsGiven) {
  std::string seen;
  TestServer srv([&](const std::string& req) {
    seen = req;
    return Answer("200 OK", "ok");
  });
  std::string big(2 << 20, 'b');
  Request req = To(srv.Url("/put"));
  req.method = "PUT";
  req.headers = {{"X-Key", "v1"}};
  req.body = big;
  auto r = Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(seen.rfind("PUT /put HTTP/1.1\r\n", 0), 0u) << seen.substr(0, 200);
  EXPECT_NE(seen.find("X-Key: v1\r\n"), std::string::npos);
  // libcurl would otherwise add a form type and wait for 100-continue.
  EXPECT_EQ(seen.find("Content-Type"), std::string::npos);
  EXPECT_EQ(seen.find("Expect"), std::string::npos);
  EXPECT_EQ(seen.substr(seen.find("\r\n\r\n") + 4), big);
}

TEST(Do, KeepsAtMostMaxBodyAndMarksTheCut) {
  std::string body(100000, 'z');
  TestServer srv([&](const std::string&) { return Answer("200 OK", body); });
  Request cut = To(srv.Url("/big"));
  cut.maxBody = 1000;
  auto r = Do(cut);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, std::string(1000, 'z'));
  EXPECT_TRUE(r->truncated);

  cut.maxBody = body.size();
  auto exact = Do(cut);
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->body.size(), body.size());
  EXPECT_FALSE(exact->truncated);
}

TEST(Do, FollowsRedirectsOnlyWhenAsked) {
  TestServer srv([](const std::string& req) {
    if (req.rfind("GET /from ", 0) == 0) return Answer("302 Found", "", "Location: /to\r\n");
    return Answer("200 OK", "arrived", "X-Final: 1\r\n");
  });
  Request req = To(srv.Url("/from"));
  auto plain = Do(req);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->status, 302);
  EXPECT_EQ(plain->Header("Location"), "/to");

  req.followRedirects = true;
  auto followed = Do(req);
  ASSERT_TRUE(followed.ok());
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "arrived");
  EXPECT_EQ(followed->Header("Location"), "") << "headers of the redirect leaked";
  EXPECT_EQ(followed->Header("X-Final"), "1");
}

TEST(Do, TimeOutIsAnError) {
  TestServer srv([](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    return Answer("200 OK", "late");
  });
  auto start = std::chrono::steady_clock::now();
  Request req = To(srv.Url("/slow"));
  req.timeout = std::chrono::milliseconds(100);
  auto r = Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, httpc::Kind::Timeout) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(Do, TransportFailuresAreErrors) {
  // A port that was just free: nothing listens there.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  auto refused = Do(To(url));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, httpc::Kind::Connect);
  EXPECT_NE(refused.error().message().find(url), std::string::npos);

  for (const char* bad : {"file:///etc/hostname", "not a url"}) {
    auto r = Do(To(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, httpc::Kind::BadURL) << bad << ": " << r.error().message();
  }
}

TEST(Do, IgnoresProxiesFromTheEnvironment) {
  TestServer srv([](const std::string&) { return Answer("200 OK", "direct"); });
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  setenv("all_proxy", "http://127.0.0.1:9", 1);
  auto r = Do(To(srv.Url("/")));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  unsetenv("all_proxy");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->body, "direct");
}

}  // namespace
}  // namespace juv::httpclient
