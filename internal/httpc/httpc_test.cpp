#include "internal/httpc/httpc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace juv::httpc {
namespace {

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 64);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A keep-alive HTTP/1.1 server on 127.0.0.1, a thread per connection,
// written apart from the client. The handler gets the request path and
// returns the whole raw answer; "" closes the connection without one, and
// an answer saying "Connection: close" closes it after.
class KeepAliveServer {
 public:
  using Handler = std::function<std::string(const std::string& path)>;
  explicit KeepAliveServer(Handler h) : handler_(std::move(h)) {
    fd_ = listenLoopback(&port_);
    accept_ = std::thread([this] { loop(); });
  }
  ~KeepAliveServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    accept_.join();
    std::lock_guard<std::mutex> l(mu_);
    for (int c : open_) shutdown(c, SHUT_RDWR);
    for (auto& t : conns_) t.join();
    for (int c : open_) close(c);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int connections() const { return connections_; }

 private:
  void loop() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++connections_;
      std::lock_guard<std::mutex> l(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  // Ends a connection with shutdown only: the descriptor is closed once every
  // thread is joined, so its number cannot be taken by another socket before.
  void serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return (void)shutdown(c, SHUT_RDWR);
        buf.append(chunk, static_cast<size_t>(n));
      }
      size_t sp = buf.find(' ');
      std::string path = buf.substr(sp + 1, buf.find(' ', sp + 1) - sp - 1);
      buf.erase(0, end + 4);  // the tests send no bodies
      std::string answer = handler_(path);
      if (answer.empty() || send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
        return (void)shutdown(c, SHUT_RDWR);
      if (answer.find("Connection: close\r\n") != std::string::npos) return (void)shutdown(c, SHUT_RDWR);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
};

std::string answer(const std::string& status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = std::chrono::seconds(5);
  return r;
}

TEST(Pool, ManyThreadsAtOnceGetTheirOwnAnswersOverReusedConnections) {
  KeepAliveServer srv([](const std::string& path) { return answer("200 OK", path); });
  Pool pool(4);
  constexpr int kThreads = 8, kCalls = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
        Request r = get(srv.url(path));
        r.pool = &pool;
        auto a = Perform(r);
        if (!a.ok() || a->status != 200 || a->body != path) ++wrong;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Handles beyond the pool's idle limit end with their call, so their
  // connections go too; the warm ones keep theirs.
  EXPECT_LT(srv.connections(), kThreads * kCalls / 4) << "the pool's connections were not reused";

  // Without a pool each call dials afresh.
  int before = srv.connections();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Perform(get(srv.url("/x"))).ok());
  EXPECT_EQ(srv.connections(), before + 3);
}

TEST(Perform, FailuresCarryTheirKind) {
  int refusedPort = 0;
  close(listenLoopback(&refusedPort));  // was free a moment ago: nothing listens
  KeepAliveServer srv([](const std::string& path) {
    if (path == "/hang-up") return std::string();
    if (path == "/slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      return answer("200 OK", "late");
    }
    if (path == "/loop") return answer("302 Found", "", "Location: /loop\r\n");
    return answer("200 OK", "ok");
  });
  auto shortTime = [](Request r) {
    r.timeout = std::chrono::milliseconds(200);
    return r;
  };
  auto follow = [](Request r) {
    r.maxRedirects = 3;
    return r;
  };
  auto blockAll = [](Request r) {
    r.blocked = [](std::span<const uint8_t>) { return true; };
    return r;
  };
  auto refuseRedirects = [](Request r) {
    r.redirectRule = [](const std::string&, int) { return false; };
    return r;
  };
  struct Case {
    const char* name;
    Request req;
    Kind kind;
  } cases[] = {
      {"nothing listens", get("http://127.0.0.1:" + std::to_string(refusedPort) + "/"), Kind::Connect},
      {"another scheme", get("file:///etc/hostname"), Kind::BadURL},
      {"not a URL", get("http://exa mple/"), Kind::BadURL},
      {"closed without an answer", get(srv.url("/hang-up")), Kind::Network},
      {"past the time limit", shortTime(get(srv.url("/slow"))), Kind::Timeout},
      {"past the redirect limit", follow(get(srv.url("/loop"))), Kind::TooManyRedirects},
      {"address refused", blockAll(get(srv.url("/"))), Kind::Blocked},
      {"redirect refused", refuseRedirects(get(srv.url("/loop"))), Kind::RedirectRefused},
  };
  for (const auto& c : cases) {
    auto r = Perform(c.req);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().msg;
    EXPECT_FALSE(r.error().msg.empty()) << c.name;
  }
  // The positive control: the same server answers a plain call.
  auto ok = Perform(get(srv.url("/")));
  ASSERT_TRUE(ok.ok()) << ok.error().msg;
  EXPECT_EQ(ok->body, "ok");
}

TEST(Perform, AnAnswerCutAfterItsStatusLineIsKeptOnlyWhenAsked) {
  // Says 100 bytes, sends 10, hangs up.
  KeepAliveServer srv([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n0123456789");
  });
  Request r = get(srv.url("/"));
  auto strict = Perform(r);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().kind, Kind::Network) << strict.error().msg;

  r.answerOnceStarted = true;
  auto kept = Perform(r);
  ASSERT_TRUE(kept.ok()) << kept.error().msg;
  EXPECT_EQ(kept->status, 200);
  EXPECT_EQ(kept->body, "0123456789");
  ASSERT_TRUE(kept->cut.has_value());
  EXPECT_EQ(kept->cut->kind, Kind::Network);
}

TEST(Perform, StoppingAtTheCapIsNotAFailure) {
  KeepAliveServer srv([](const std::string&) { return answer("200 OK", std::string(100000, 'z')); });
  Request r = get(srv.url("/"));
  r.cap = 1000;
  r.atCap = AtCap::Stop;
  auto a = Perform(r);
  ASSERT_TRUE(a.ok()) << a.error().msg;
  EXPECT_EQ(a->body, std::string(1000, 'z'));
  EXPECT_TRUE(a->truncated);
  EXPECT_FALSE(a->cut.has_value());
}

}  // namespace
}  // namespace juv::httpc
