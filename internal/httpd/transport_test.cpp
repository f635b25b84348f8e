// The server over real sockets on 127.0.0.1, spoken to in raw HTTP/1.x.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "internal/httpd/mux.h"
#include "internal/httpd/server.h"
#include "internal/httpd/websocket.h"

namespace juv::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Response {
  std::string statusLine;
  int status = 0;
  Header header;
  std::string body;
};

// A plain socket client; every read gives up after a few seconds so a
// broken server fails the test instead of hanging it.
class Client {
 public:
  explicit Client(int port) {
    // Close-on-exec, so only the server's sockets could reach a started program.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }

  // Status line and headers.
  Response ReadHead() {
    Response r;
    r.statusLine = Line();
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    for (std::string l = Line(); !l.empty(); l = Line()) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) break;
      size_t v = l.find_first_not_of(' ', colon + 1);
      r.header.Add(l.substr(0, colon), v == std::string::npos ? "" : l.substr(v));
    }
    return r;
  }

  // One chunk of a chunked body; "" at the last one.
  std::string ReadChunk() {
    size_t n = std::stoul(Line(), nullptr, 16);
    std::string data = Bytes(n);
    Line();  // the CRLF after the data; after the last chunk, the end of the (empty) trailer
    return data;
  }

  Response Read(bool head = false) {
    Response r = ReadHead();
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (r.header.Get("Transfer-Encoding") == "chunked") {
      for (std::string c = ReadChunk(); !c.empty(); c = ReadChunk()) r.body += c;
    } else if (r.header.Has("Content-Length")) {
      r.body = Bytes(std::stoul(r.header.Get("Content-Length")));
    } else {
      r.body = Rest();
    }
    return r;
  }

  // How long until the server ends the connection (a close or a reset), or
  // nullopt when it is still open after the read time-out.
  std::optional<Clock::duration> EndsAfter(Clock::time_point since) {
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n > 0) continue;
      if (n < 0 && errno == EAGAIN) return std::nullopt;  // EWOULDBLOCK is the same on Linux
      return Clock::now() - since;
    }
  }

  // True when the server closed the connection (nothing more to read).
  bool Closed() {
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

  std::string Rest() {
    std::string out = std::move(buf_);
    buf_.clear();
    char tmp[4096];
    for (ssize_t n; (n = ::recv(fd_, tmp, sizeof tmp, 0)) > 0;) out.append(tmp, size_t(n));
    return out;
  }

 private:
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, size_t(n));
    return true;
  }
  std::string Line() {
    size_t i;
    while ((i = buf_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return std::exchange(buf_, "");
    }
    std::string l = buf_.substr(0, i);
    buf_.erase(0, i + 2);
    return l;
  }
  std::string Bytes(size_t n) {
    while (buf_.size() < n && Fill()) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux.Handle("GET /hello", [](ResponseWriter& w, Request&) { w.Write("hello"); });
    mux.Handle("/echo", [](ResponseWriter& w, Request& r) {
      w.header().Set("Content-Type", "text/plain");
      w.Write(r.method + " " + r.path + " " + r.rawPath + " ?" + r.rawQuery + " " + r.proto + " " + r.host + " " +
              r.header.Get("X-Test") + " " + std::to_string(r.contentLength));
    });
    mux.Handle("GET /page", [](ResponseWriter& w, Request&) { w.Write("<html><body>x</body></html>"); });
    mux.Handle("GET /empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
    mux.Handle("GET /big", [](ResponseWriter& w, Request&) {
      for (int i = 0; i < 100; ++i) w.Write(std::string(1000, char('a' + i % 26)));
    });
    mux.Handle("POST /all", [](ResponseWriter& w, Request& r) {
      auto body = r.ReadAll(16);
      if (!body) {
        WriteText(w, 413, body.error().msg);
        return;
      }
      w.Write("got " + *body);
    });
    mux.Handle("POST /ignore", [](ResponseWriter& w, Request&) { w.Write("ignored"); });
    mux.Handle("GET /throw", [](ResponseWriter&, Request&) -> void { throw std::runtime_error("boom"); });
    mux.Handle("GET /remote", [](ResponseWriter& w, Request& r) { w.Write(r.remoteAddr); });
  }

  void TearDown() override {
    if (server) server->Shutdown(2s);
    if (serving.joinable()) serving.join();
  }

  void Start() {
    server = std::make_unique<HttpServer>([this](ResponseWriter& w, Request& r) { mux.Serve(w, r); }, opts);
    auto l = Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().msg;
    listener = *l;
    ASSERT_GT(listener->Port(), 0);
    serving = std::thread([this] {
      Status s = server->Serve(listener);
      serveOk = s.ok();
      served = true;
    });
  }

  static std::string Get(const std::string& path, const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
  }

  ServerOptions opts = DefaultServerOptions();
  Mux mux;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<Listener> listener;
  std::thread serving;
  std::atomic<bool> served{false}, serveOk{false};
};

TEST_F(ServerTest, KeepAliveCarriesSeveralRequests) {
  Start();
  Client c(listener->Port());
  ASSERT_TRUE(c.connected());
  c.Send(Get("/hello"));
  Response a = c.Read();
  EXPECT_EQ(a.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(a.body, "hello");
  EXPECT_EQ(a.header.Get("Content-Length"), "5");
  EXPECT_EQ(a.header.Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_TRUE(ParseHTTPDate(a.header.Get("Date")));
  EXPECT_FALSE(a.header.Has("Connection"));

  // Two requests sent at once are answered in order.
  c.Send("POST /echo?x=1&y HTTP/1.1\r\nHost: h.test:9\r\nX-Test: yes\r\nContent-Length: 0\r\n\r\n" +
         Get("/a%20b/../echo"));
  Response b = c.Read();
  EXPECT_EQ(b.body, "POST /echo /echo ?x=1&y HTTP/1.1 h.test:9 yes 0");
  EXPECT_EQ(b.header.Get("Content-Type"), "text/plain");
  Response r = c.Read();
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header.Get("Location"), "/echo");

  c.Send(Get("/page") + Get("/empty") + Get("/nowhere"));
  EXPECT_EQ(c.Read().header.Get("Content-Type"), "text/html; charset=utf-8");
  Response empty = c.Read();
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.header.Has("Content-Length"));
  Response missing = c.Read();
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");

  Client other(listener->Port());
  other.Send(Get("/remote"));
  EXPECT_EQ(other.Read().body.rfind("127.0.0.1:", 0), 0u);
}

TEST_F(ServerTest, HeadSendsTheLengthButNoBody) {
  Start();
  Client c(listener->Port());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  Response h = c.Read(true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.header.Get("Content-Length"), "5");
  // Had a body been sent, it would be read here as the next status line.
  c.Send(Get("/hello"));
  Response g = c.Read();
  EXPECT_EQ(g.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(g.body, "hello");

  c.Send("HEAD /big HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/hello"));
  Response big = c.Read(true);
  EXPECT_EQ(big.status, 200);
  EXPECT_FALSE(big.header.Has("Transfer-Encoding"));
  EXPECT_EQ(c.Read().body, "hello");
}

TEST_F(ServerTest, FlushStreamsChunks) {
  std::promise<void> clientGotFirst;
  auto gotFirst = clientGotFirst.get_future().share();
  mux.Handle("GET /stream", [gotFirst](ResponseWriter& w, Request&) {
    w.header().Set("Content-Type", "text/event-stream");
    w.Write("first");
    EXPECT_TRUE(w.Flush());
    // The reply goes on only once the client has seen the first part.
    if (gotFirst.wait_for(5s) != std::future_status::ready) return;
    w.Write("second");
  });
  Start();
  Client c(listener->Port());
  c.Send(Get("/stream"));
  Response head = c.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head.header.Has("Content-Length"));
  EXPECT_EQ(c.ReadChunk(), "first");
  clientGotFirst.set_value();
  EXPECT_EQ(c.ReadChunk(), "second");
  EXPECT_EQ(c.ReadChunk(), "");

  // Past the buffer the reply streams as well, without a Flush.
  c.Send(Get("/big"));
  Response big = c.Read();
  EXPECT_EQ(big.header.Get("Transfer-Encoding"), "chunked");
  ASSERT_EQ(big.body.size(), 100000u);
  EXPECT_EQ(big.body.substr(99000, 3), "vvv");
}

TEST_F(ServerTest, RequestBodyIsReadAsTheHandlerAsks) {
  std::promise<std::string> firstPart;
  mux.Handle("POST /lazy", [&firstPart](ResponseWriter& w, Request& r) {
    std::string got;
    auto n = r.ReadBody(got, 5);
    firstPart.set_value(n ? got : "error");
    std::string rest;
    while (true) {
      auto k = r.ReadBody(rest, 100);
      if (!k || *k == 0) break;
    }
    w.Write(got + "|" + rest);
  });
  Start();
  Client c(listener->Port());
  c.Send("POST /lazy HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello");
  // The handler runs, and reads, before the body is complete.
  auto f = firstPart.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "hello");
  c.Send("world");
  EXPECT_EQ(c.Read().body, "hello|world");

  // A cap: a declared length over it fails at once, and the unread body
  // is discarded so the connection goes on.
  c.Send("POST /all HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n01234567890123456789" + Get("/hello"));
  Response big = c.Read();
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "quá lớn");
  EXPECT_EQ(c.Read().body, "hello");

  // A chunked body has no declared length; the cap still holds.
  c.Send("POST /all HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n5\r\nworld\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "got hello world");
  c.Send("POST /all HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n11\r\n0123456789abcdefg\r\n0\r\n\r\n");
  EXPECT_EQ(c.Read().body, "quá lớn");
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().body, "hello");
}

TEST_F(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  Start();
  Client c(listener->Port());
  c.Send("POST /all HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  Response cont = c.ReadHead();
  EXPECT_EQ(cont.statusLine, "HTTP/1.1 100 Continue");
  c.Send("ok");
  EXPECT_EQ(c.Read().body, "got ok");

  // Not read: no 100, and the connection ends with the reply.
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(r.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, UnreadBodyIsDrainedOnlyUpToALimit) {
  Start();
  Client c(listener->Port());
  c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'x') + Get("/hello"));
  EXPECT_EQ(c.Read().body, "ignored");
  EXPECT_EQ(c.Read().body, "hello");

  const size_t size = 300 * 1024;
  std::thread sender([&] {
    c.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'y'));
  });
  Response r = c.Read();
  sender.join();
  EXPECT_EQ(r.body, "ignored");
  EXPECT_EQ(r.header.Get("Connection"), "close");
}

TEST_F(ServerTest, MalformedRequestsGet400AndClose) {
  Start();
  for (const std::string& req :
       {std::string("GARBAGE\r\n\r\n"), Get("/%zz"), std::string("GET /hello HTTP/1.1\r\n\r\n"),
        std::string("GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
        std::string("GET relative HTTP/1.1\r\nHost: a\r\n\r\n"),
        std::string("POST /all HTTP/1.1\r\nHost: a\r\nContent-Length: x\r\n\r\n")}) {
    Client c(listener->Port());
    c.Send(req);
    Response r = c.Read();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 400 Bad Request") << req;
    EXPECT_EQ(r.body, "400 Bad Request") << req;
    EXPECT_TRUE(c.Closed()) << req;
  }
  Client huge(listener->Port());
  huge.Send("GET /hello HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'z') + "\r\n\r\n");
  EXPECT_EQ(huge.Read().status, 431);

  Client thrower(listener->Port());
  thrower.Send(Get("/throw"));
  Response r = thrower.Read();
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(thrower.Closed());
}

TEST_F(ServerTest, Http10ClosesUnlessKeptAlive) {
  Start();
  Client c(listener->Port());
  c.Send("GET /hello HTTP/1.0\r\n\r\n");
  Response r = c.Read();
  EXPECT_EQ(r.statusLine, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.header.Get("Content-Length"), "5");
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(c.Closed());

  Client k(listener->Port());
  k.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response a = k.Read();
  EXPECT_EQ(a.header.Get("Connection"), "keep-alive");
  // A streamed reply cannot be chunked for HTTP/1.0: it ends with the connection.
  k.Send("GET /big HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  Response big = k.Read();
  EXPECT_EQ(big.header.Get("Connection"), "close");
  EXPECT_FALSE(big.header.Has("Transfer-Encoding"));
  EXPECT_EQ(big.body.size(), 100000u);
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAtOnce) {
  Start();
  Client c(listener->Port());
  c.Send(Get("/hello"));
  ASSERT_EQ(c.Read().body, "hello");
  auto t0 = Clock::now();
  EXPECT_TRUE(server->Shutdown(5s));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_TRUE(c.Closed());
  serving.join();
  EXPECT_TRUE(served);
  EXPECT_TRUE(serveOk);
  // No more connections are taken.
  Client late(listener->Port());
  EXPECT_FALSE(late.connected() && !late.Closed());
}

TEST_F(ServerTest, ShutdownWaitsForActiveRequests) {
  std::promise<void> entered;
  mux.Handle("GET /slow", [&entered](ResponseWriter& w, Request&) {
    entered.set_value();
    std::this_thread::sleep_for(300ms);
    w.Write("done");
  });
  Start();
  Client c(listener->Port());
  c.Send(Get("/slow"));
  entered.get_future().wait();
  EXPECT_TRUE(server->Shutdown(5s));
  Response r = c.Read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header.Get("Connection"), "close");
}

TEST_F(ServerTest, ShutdownGivesUpOnAStuckHandler) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  mux.Handle("GET /stuck", [&entered, released](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait_for(10s);
    w.Write("late");
  });
  Start();
  Client c(listener->Port());
  c.Send(Get("/stuck"));
  entered.get_future().wait();
  auto t0 = Clock::now();
  EXPECT_FALSE(server->Shutdown(200ms));
  auto took = Clock::now() - t0;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 2s);
  serving.join();
  EXPECT_TRUE(serveOk);
  release.set_value();
  // The forced close leaves the client without a reply.
  EXPECT_TRUE(c.Closed());
}

// Threads of this process, from the kernel's view.
int ThreadCount() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST_F(ServerTest, HeaderDeadlineCutsSilentAndSlowClientsButNotAKeptAliveOne) {
  opts.headerDeadline = 300ms;
  Start();
  struct Case {
    std::string name;
    std::string sent;      // at once
    bool dribble = false;  // then a byte every 50 ms, without end
  } cases[] = {
      {"silent", ""},
      {"half a request line", "GET /hel"},
      {"a head that never ends", "GET /hello HTTP/1.1\r\nHost: t\r\n", true},
  };
  for (const Case& tc : cases) {
    Client c(listener->Port());
    const auto t0 = Clock::now();
    c.Send(tc.sent);
    std::atomic<bool> stop{false};
    std::thread dribbler([&] {
      while (tc.dribble && !stop) {
        c.Send("X");
        std::this_thread::sleep_for(50ms);
      }
    });
    auto after = c.EndsAfter(t0);
    stop = true;
    dribbler.join();
    ASSERT_TRUE(after) << tc.name << ": still open";
    EXPECT_GE(*after, 250ms) << tc.name;
    EXPECT_LT(*after, 1500ms) << tc.name;
  }

  // Between requests the idle time-out applies, not the header deadline of the accept.
  Client k(listener->Port());
  k.Send(Get("/hello"));
  ASSERT_EQ(k.Read().body, "hello");
  std::this_thread::sleep_for(500ms);
  k.Send(Get("/hello"));
  EXPECT_EQ(k.Read().body, "hello");
}

TEST_F(ServerTest, IdleTimeoutEndsAKeptAliveConnection) {
  opts.idleTimeout = 300ms;
  Start();
  Client c(listener->Port());
  c.Send(Get("/hello"));
  ASSERT_EQ(c.Read().body, "hello");
  auto after = c.EndsAfter(Clock::now());
  ASSERT_TRUE(after) << "still open";
  EXPECT_GE(*after, 250ms);
  EXPECT_LT(*after, 1500ms);
}

TEST_F(ServerTest, StreamsAndSlowBodiesOutliveTheDeadlines) {
  opts.headerDeadline = 200ms;
  opts.idleTimeout = 200ms;
  mux.Handle("GET /ticks", [](ResponseWriter& w, Request&) {
    for (int i = 0; i < 6; ++i) {
      w.Write("tick" + std::to_string(i));
      w.Flush();
      std::this_thread::sleep_for(100ms);
    }
  });
  Start();
  Client c(listener->Port());
  c.Send(Get("/ticks"));
  Response r = c.Read();
  EXPECT_EQ(r.body, "tick0tick1tick2tick3tick4tick5");

  // Body bytes come slower than the header deadline in total, but each
  // within the idle time-out.
  c.Send("POST /all HTTP/1.1\r\nHost: t\r\nContent-Length: 6\r\n\r\n");
  for (char ch : std::string("abcdef")) {
    std::this_thread::sleep_for(100ms);
    c.Send(std::string(1, ch));
  }
  EXPECT_EQ(c.Read().body, "got abcdef");
}

TEST_F(ServerTest, RequestsPerConnectionAreCapped) {
  opts.maxRequestsPerConn = 3;
  Start();
  Client c(listener->Port());
  c.Send(Get("/hello") + Get("/hello"));
  EXPECT_FALSE(c.Read().header.Has("Connection"));
  EXPECT_FALSE(c.Read().header.Has("Connection"));
  c.Send(Get("/hello"));
  Response last = c.Read();
  EXPECT_EQ(last.body, "hello");
  EXPECT_EQ(last.header.Get("Connection"), "close");
  EXPECT_TRUE(c.Closed());
}

TEST_F(ServerTest, ConnectionCapClosesNewcomersAtOnceUnlessASilentPeerMakesRoom) {
  opts.maxConns = 3;
  std::atomic<int> entered{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  mux.Handle("GET /block", [&entered, released](ResponseWriter& w, Request&) {
    ++entered;
    released.wait_for(10s);
    w.Write("unblocked");
  });
  Start();
  std::vector<std::unique_ptr<Client>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<Client>(listener->Port()));
    busy.back()->Send(Get("/block"));
  }
  for (auto t0 = Clock::now(); entered < 3 && Clock::now() - t0 < 5s;) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(entered, 3);

  // Every slot serves a request: a newcomer is closed at once, unanswered.
  Client refused(listener->Port());
  refused.Send(Get("/hello"));
  auto after = refused.EndsAfter(Clock::now());
  ASSERT_TRUE(after) << "a connection past the cap was kept";
  EXPECT_LT(*after, 500ms);

  // One slot frees; a peer that takes it and says nothing gives it up to
  // the next newcomer.
  release.set_value();
  EXPECT_EQ(busy[0]->Read().body, "unblocked");
  busy.clear();
  Client silent(listener->Port());
  silent.Send("GET /hel");
  // The freed slots come back as their threads end.
  std::this_thread::sleep_for(100ms);
  Client a(listener->Port()), b(listener->Port()), late(listener->Port());
  for (Client* c : {&a, &b, &late}) c->Send(Get("/hello"));
  for (Client* c : {&a, &b, &late}) EXPECT_EQ(c->Read().body, "hello");
  EXPECT_TRUE(silent.EndsAfter(Clock::now())) << "the silent peer kept its slot";
}

TEST_F(ServerTest, WriteTimeoutCutsAClientThatStopsReadingAndNobodyElseWaits) {
  opts.writeTimeout = 300ms;
  std::promise<Clock::duration> stuckFor;
  mux.Handle("GET /huge", [&stuckFor](ResponseWriter& w, Request&) {
    const std::string chunk(1 << 20, 'h');
    auto since = Clock::now();
    for (int i = 0; i < 1024; ++i) {
      since = Clock::now();
      if (w.Write(chunk) == 0) break;
    }
    stuckFor.set_value(Clock::now() - since);
  });
  Start();
  Client reader(listener->Port());
  reader.Send(Get("/huge"));  // and never read
  Client other(listener->Port());
  other.Send(Get("/hello"));
  EXPECT_EQ(other.Read().body, "hello");
  auto f = stuckFor.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "the write was never cut";
  auto stuck = f.get();
  EXPECT_GE(stuck, 250ms);
  EXPECT_LT(stuck, 2s);
}

TEST_F(ServerTest, ShutdownJoinsTheConnectionThreads) {
  // The process's WebSocket I/O thread (which also trims memory after a
  // burst) lives on; it is started first.
  wsconn::TrimSoon();
  const int before = ThreadCount();
  Start();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Client>(listener->Port()));
    clients.back()->Send(Get("/hello"));
    ASSERT_EQ(clients.back()->Read().body, "hello");
  }
  EXPECT_GE(ThreadCount(), before + 20);
  ASSERT_TRUE(server->Shutdown(2s));
  serving.join();
  // Not one left exiting after Shutdown returned.
  EXPECT_EQ(ThreadCount(), before);
}

TEST_F(ServerTest, WorkersServeOneConnectionAfterAnother) {
  // Connections one after another are served by the workers waiting for
  // them, not each by a thread of its own: the kernel's thread ids repeat.
  std::mutex m;
  std::set<pid_t> tids;
  mux.Handle("GET /tid", [&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lk(m);
      tids.insert(::gettid());
    }
    w.Write("ok");
  });
  Start();
  constexpr int kConns = 30;
  for (int i = 0; i < kConns; ++i) {
    Client c(listener->Port());
    c.Send(Get("/tid"));
    ASSERT_EQ(c.Read().body, "ok");
  }
  std::lock_guard lk(m);
  EXPECT_LT(tids.size(), size_t{kConns / 2}) << "a thread for every connection";
}

// The descriptors a program started now holds, as it lists them itself.
std::string FdsOfAStartedProgram() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  std::string ls = "/bin/ls", l = "-l", dir = "/proc/self/fd/";
  char* argv[] = {ls.data(), l.data(), dir.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(p[0]);
  if (rc != 0) return "spawn failed";
  int st = 0;
  ::waitpid(pid, &st, 0);
  return out;
}

TEST_F(ServerTest, ProgramsTheHostStartsHoldNoneOfItsSockets) {
  // Control: a socket open across the start shows in the listing.
  const int plain = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(plain, 0);
  EXPECT_NE(FdsOfAStartedProgram().find("socket:"), std::string::npos);
  ::close(plain);

  // Started while the host listens and serves this very connection.
  std::string seen;
  mux.Handle("GET /start", [&seen](ResponseWriter& w, Request&) {
    seen = FdsOfAStartedProgram();
    w.Write("started");
  });
  Start();
  Client c(listener->Port());
  c.Send(Get("/start"));
  ASSERT_EQ(c.Read().body, "started");
  EXPECT_NE(seen.find("/proc/"), std::string::npos) << seen;  // the listing itself
  EXPECT_EQ(seen.find("socket:"), std::string::npos) << seen;
}

TEST(Listen, AddressesAndErrors) {
  auto l = Listen("127.0.0.1", 0);
  ASSERT_TRUE(l);
  std::shared_ptr<Listener> a = *l;
  EXPECT_EQ(a->IP(), "127.0.0.1");
  EXPECT_EQ(a->Addr(), "127.0.0.1:" + std::to_string(a->Port()));
  auto busy = Listen("127.0.0.1", a->Port());
  EXPECT_FALSE(busy);
  if (!busy) {
    EXPECT_NE(busy.error().msg.find("bind"), std::string::npos) << busy.error().msg;
  }

  auto named = Listen("localhost", 0);
  ASSERT_TRUE(named) << named.error().msg;
  EXPECT_GT((*named)->Port(), 0);
  if (auto v6 = Listen("::1", 0)) {
    EXPECT_EQ((*v6)->Addr(), "[::1]:" + std::to_string((*v6)->Port()));
    EXPECT_EQ((*v6)->IP(), "::1");
  }
  EXPECT_FALSE(Listen("127.0.0.1", 70000));

  // Serve on a listener closed before it starts returns at once.
  a->Close();
  HttpServer s([](ResponseWriter&, Request&) {});
  EXPECT_TRUE(s.Serve(a).ok());
}

}  // namespace
}  // namespace juv::httpd
