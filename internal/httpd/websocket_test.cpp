// WebSockets end to end: a small client over plain sockets speaks the wire
// protocol (masked frames, fragments, control frames) to the server on
// 127.0.0.1.
#include "internal/httpd/websocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/httpd/mux.h"
#include "internal/httpd/server.h"

namespace juv::httpd {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCont = 0, kTextOp = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;
// The key of the example handshake in the protocol's definition, and its answer.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

struct Head {
  int status = 0;
  Header header;
  std::string body;
};

struct Frame {
  bool fin = false;
  int opcode = -1;
  std::string payload;
};

struct Message {
  int opcode = -1;  // kTextOp, kBinary or kClose
  std::string data;
  int frames = 0;
  int closeCode() const { return data.size() >= 2 ? (uint8_t(data[0]) << 8) | uint8_t(data[1]) : 0; }
  std::string closeReason() const { return data.size() > 2 ? data.substr(2) : ""; }
};

// A client that frames by hand. Every read gives up after a few seconds so a
// broken server fails the test instead of hanging it.
class WSClient {
 public:
  explicit WSClient(int port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~WSClient() { ::close(fd_); }
  bool connected() const { return connected_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // An opening handshake for path; headers replaces the usual upgrade
  // headers when given.
  static std::string Request(const std::string& path, const std::string& host, const std::string& extra = "",
                             const std::optional<std::string>& headers = std::nullopt) {
    std::string h = headers ? *headers
                            : std::string("Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\n") +
                                  "Sec-WebSocket-Key: " + kKey + "\r\nSec-WebSocket-Version: 13\r\n";
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + h + extra + "\r\n";
  }

  // after: bytes sent in the same write, behind the request.
  Head Handshake(const std::string& path, const std::string& extra = "", const std::string& after = "") {
    Send(Request(path, host(), extra) + after);
    return ReadHead();
  }

  // Status line and headers; a refusal's body too.
  Head ReadHead() {
    Head h;
    std::string line = Line();
    if (line.size() >= 12) h.status = std::stoi(line.substr(9, 3));
    for (std::string l = Line(); !l.empty(); l = Line()) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) break;
      size_t v = l.find_first_not_of(' ', colon + 1);
      h.header.Add(l.substr(0, colon), v == std::string::npos ? "" : l.substr(v));
    }
    if (h.status != 101 && h.header.Has("Content-Length")) h.body = Bytes(std::stoul(h.header.Get("Content-Length")));
    return h;
  }

  void Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(size_t(n));
    }
  }

  // Client frames are masked, as the protocol requires.
  static std::string Encode(int opcode, std::string_view payload, bool fin = true) {
    std::string f;
    f += char((fin ? 0x80 : 0) | opcode);
    const uint64_t n = payload.size();
    if (n < 126) {
      f += char(0x80 | n);
    } else if (n <= 0xFFFF) {
      f += char(0x80 | 126);
      f += char(n >> 8);
      f += char(n & 0xFF);
    } else {
      f += char(0x80 | 127);
      for (int i = 7; i >= 0; --i) f += char((n >> (8 * i)) & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(mask, 4);
    for (size_t i = 0; i < payload.size(); ++i) f += char(payload[i] ^ mask[i % 4]);
    return f;
  }
  void SendFrame(int opcode, std::string_view payload, bool fin = true) { Send(Encode(opcode, payload, fin)); }
  void SendClose(int code, std::string_view reason = "") {
    std::string p{char(code >> 8), char(code & 0xFF)};
    SendFrame(kClose, p + std::string(reason));
  }

  std::optional<Frame> ReadFrame() {
    std::string h = Bytes(2);
    if (h.size() < 2) return std::nullopt;
    Frame f;
    f.fin = (uint8_t(h[0]) & 0x80) != 0;
    f.opcode = uint8_t(h[0]) & 0x0F;
    if (uint8_t(h[1]) & 0x80) {
      ADD_FAILURE() << "the server masked a frame";
      return std::nullopt;
    }
    uint64_t n = uint8_t(h[1]) & 0x7F;
    if (n >= 126) {
      std::string ext = Bytes(n == 126 ? 2 : 8);
      n = 0;
      for (char c : ext) n = (n << 8) | uint8_t(c);
    }
    f.payload = Bytes(size_t(n));
    if (f.payload.size() != n) return std::nullopt;
    return f;
  }

  // The next message with its fragments joined; pings are answered and pongs
  // noted on the way. A close frame comes back as a message of its own.
  std::optional<Message> ReadMessage() {
    Message m;
    for (;;) {
      auto f = ReadFrame();
      if (!f) return std::nullopt;
      if (f->opcode == kPing) {
        SendFrame(kPong, f->payload);
        continue;
      }
      if (f->opcode == kPong) {
        pongs.push_back(f->payload);
        continue;
      }
      if (f->opcode == kClose) return Message{kClose, f->payload, 1};
      if ((m.frames == 0) == (f->opcode == kCont)) {
        ADD_FAILURE() << "frame of opcode " << f->opcode << " after " << m.frames << " frames";
        return std::nullopt;
      }
      if (m.frames == 0) m.opcode = f->opcode;
      m.data += f->payload;
      ++m.frames;
      if (f->fin) return m;
    }
  }

  // True when the server ends the connection (rather than the read timing
  // out); then ends ours, as a browser does.
  bool ReadsEOF() {
    buf_.clear();
    char tmp[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) {
        ::shutdown(fd_, SHUT_WR);
        return true;
      }
      if (n < 0) return false;
    }
  }

  std::vector<std::string> pongs;

 private:
  bool Fill() {
    char tmp[64 * 1024];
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

  int port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// How a handler's WebSocket ended.
struct Outcome {
  std::string route;
  std::string error;  // of the Read that failed
  int closeCode = 0;
};

class WebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mux.Handle("GET /plain", [](ResponseWriter& w, Request&) { w.Write("plain"); });
    mux.Handle("GET /echo", [this](ResponseWriter& w, Request& r) {
      UpgradeOptions o;
      o.originPatterns = {"ui.example"};
      o.selectSubprotocol = [](const std::vector<std::string>& offered) {
        for (const auto& p : offered) {
          if (p.rfind("juv-nonce.", 0) == 0) return p;
        }
        return std::string("never-offered");  // must not reach the client
      };
      auto ws = Upgrade(w, r, o);
      if (!ws) {
        ++refused;
        return;
      }
      if (!(*ws)->Subprotocol().empty()) (void)(*ws)->WriteText("sub " + (*ws)->Subprotocol());
      EchoUntilClosed("echo", **ws);
    });
    mux.Handle("GET /limit", [this](ResponseWriter& w, Request& r) {
      auto ws = Upgrade(w, r, {});
      if (!ws) return;
      (*ws)->SetReadLimit(1000);
      EchoUntilClosed("limit", **ws);
    });
    // Publishes the socket, then blocks reading it.
    mux.Handle("GET /hold", [this](ResponseWriter& w, Request& r) {
      auto ws = Upgrade(w, r, {});
      if (!ws) return;
      Publish(ws->get());
      auto m = (*ws)->Read();
      Record({"hold", m ? "" : m.error().msg, (*ws)->CloseCode()});
    });
    // Hands the socket to the test and returns: the connection's thread ends.
    mux.Handle("GET /keep", [this](ResponseWriter& w, Request& r) {
      auto ws = Upgrade(w, r, {});
      if (!ws) return;
      std::lock_guard lk(mu);
      kept = std::move(*ws);
      cv.notify_all();
    });
    // Writes without end to a client that reads nothing.
    mux.Handle("GET /flood", [this](ResponseWriter& w, Request& r) {
      auto ws = Upgrade(w, r, {});
      if (!ws) return;
      (*ws)->SetWriteTimeout(300ms);
      const std::string chunk(256 * 1024, 'f');
      Status s;
      auto stuckSince = Clock::now();
      for (int i = 0; i < 1000 && s.ok(); ++i) {
        stuckSince = Clock::now();
        s = (*ws)->WriteBinary(chunk);
      }
      floodFailedAfter = Clock::now() - stuckSince;
      Record({"flood", s.ok() ? "" : s.error().msg, (*ws)->CloseCode()});
    });

    Serve(DefaultServerOptions());
  }

  void Serve(const ServerOptions& o) {
    server = std::make_unique<HttpServer>([this](ResponseWriter& w, Request& r) { mux.Serve(w, r); }, o);
    auto l = Listen("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().msg;
    listener = *l;
    serving = std::thread([this] { (void)server->Serve(listener); });
  }

  // A server of other limits in place of the one SetUp started.
  void Restart(const ServerOptions& o) {
    server->Shutdown(2s);
    serving.join();
    Serve(o);
  }

  void TearDown() override {
    server->Shutdown(2s);
    serving.join();
    kept.reset();
  }

  void EchoUntilClosed(const std::string& route, WebSocket& ws) {
    for (;;) {
      auto m = ws.Read();
      if (!m) {
        Record({route, m.error().msg, ws.CloseCode()});
        return;
      }
      Status s = m->binary ? ws.WriteBinary(m->data) : ws.WriteText(m->data);
      if (!s) return;
    }
  }

  void Publish(WebSocket* ws) {
    std::lock_guard lk(mu);
    held = ws;
    cv.notify_all();
  }
  void Record(Outcome o) {
    std::lock_guard lk(mu);
    outcomes.push_back(std::move(o));
    cv.notify_all();
  }
  std::optional<Outcome> WaitOutcome(const std::string& route) {
    std::unique_lock lk(mu);
    std::optional<Outcome> found;
    cv.wait_for(lk, 5s, [&] {
      for (const auto& o : outcomes) {
        if (o.route == route) found = o;
      }
      return found.has_value();
    });
    return found;
  }
  template <class T>
  T WaitFor(T& slot) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return bool(slot); });
    return std::move(slot);
  }

  int port() const { return listener->Port(); }

  // The socket /keep handed over, once it has.
  WebSocket* WaitKept() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return kept != nullptr; });
    return kept.get();
  }

  Mux mux;
  std::unique_ptr<HttpServer> server;
  std::shared_ptr<Listener> listener;
  std::thread serving;

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Outcome> outcomes;
  WebSocket* held = nullptr;
  std::unique_ptr<WebSocket> kept;
  std::atomic<int> refused{0};
  std::atomic<Clock::duration> floodFailedAfter{};
};

TEST_F(WebSocketTest, EchoesTextAndBinaryOfEverySize) {
  WSClient c(port());
  // A frame sent right behind the request, before the answer, is not lost.
  Head h = c.Handshake("/echo", "", WSClient::Encode(kTextOp, "early"));
  ASSERT_EQ(h.status, 101);
  EXPECT_EQ(h.header.Get("Upgrade"), "websocket");
  EXPECT_EQ(h.header.Get("Sec-WebSocket-Accept"), kAccept);
  EXPECT_FALSE(h.header.Has("Sec-WebSocket-Protocol"));
  auto early = c.ReadMessage();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->data, "early");

  std::string binary;
  for (int i = 0; i < 300; ++i) binary += char(i);
  struct Case {
    int opcode;
    std::string data;
  } cases[] = {
      {kTextOp, "xin chào"},
      {kTextOp, ""},
      {kBinary, binary},
      {kTextOp, std::string(200, 'm')},    // 16-bit length
      {kBinary, std::string(70000, 'L')},  // 64-bit length
  };
  for (const auto& tc : cases) {
    c.SendFrame(tc.opcode, tc.data);
    auto m = c.ReadMessage();
    ASSERT_TRUE(m) << tc.data.size();
    EXPECT_EQ(m->opcode, tc.opcode);
    EXPECT_EQ(m->data, tc.data);
    EXPECT_EQ(m->frames, 1);
  }

  // A large message comes back in fragments that join up.
  std::string big(3 * 1024 * 1024 + 5, 'B');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = char('a' + i % 26);
  c.SendFrame(kBinary, big);
  auto m = c.ReadMessage();
  ASSERT_TRUE(m);
  EXPECT_GT(m->frames, 1);
  EXPECT_EQ(m->opcode, kBinary);
  EXPECT_TRUE(m->data == big);

  c.SendFrame(kPing, "are you there");
  c.SendFrame(kTextOp, "after ping");
  auto after = c.ReadMessage();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->data, "after ping");
  EXPECT_EQ(c.pongs, std::vector<std::string>{"are you there"});

  // The client closes: the server answers with the same code, then ends the connection.
  c.SendClose(1000, "bye");
  auto close = c.ReadMessage();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(close->closeCode(), 1000);
  EXPECT_TRUE(c.ReadsEOF());
  auto o = WaitOutcome("echo");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->closeCode, 1000);
  EXPECT_NE(o->error.find("1000 bye"), std::string::npos) << o->error;
}

TEST_F(WebSocketTest, ReassemblesFragmentedClientMessages) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/echo").status, 101);
  c.SendFrame(kTextOp, "Hel", false);
  c.SendFrame(kPing, "mid");  // control frames may come between fragments
  c.SendFrame(kCont, "lo ", false);
  c.SendFrame(kCont, "", false);
  c.SendFrame(kCont, "world", true);
  c.SendFrame(kBinary, std::string(5000, 'x'), false);
  c.SendFrame(kCont, std::string(5000, 'y'), true);

  auto text = c.ReadMessage();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->opcode, kTextOp);
  EXPECT_EQ(text->data, "Hello world");
  auto bin = c.ReadMessage();
  ASSERT_TRUE(bin);
  EXPECT_EQ(bin->opcode, kBinary);
  EXPECT_EQ(bin->data, std::string(5000, 'x') + std::string(5000, 'y'));
  EXPECT_EQ(c.pongs, std::vector<std::string>{"mid"});
}

TEST_F(WebSocketTest, SelectsOnlyAnOfferedSubprotocol) {
  struct Case {
    std::string offer;
    std::string selected;  // "" for none
  } cases[] = {
      {"Sec-WebSocket-Protocol: chat, juv-nonce.abc\r\n", "juv-nonce.abc"},
      {"Sec-WebSocket-Protocol: chat\r\nSec-WebSocket-Protocol:  juv-nonce.two \r\n", "juv-nonce.two"},
      // The selector answers a name the client never offered: none is sent.
      {"Sec-WebSocket-Protocol: chat\r\n", ""},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.offer);
    WSClient c(port());
    Head h = c.Handshake("/echo", tc.offer);
    ASSERT_EQ(h.status, 101);
    EXPECT_EQ(h.header.Get("Sec-WebSocket-Protocol"), tc.selected);
    EXPECT_EQ(h.header.Has("Sec-WebSocket-Protocol"), !tc.selected.empty());
    if (!tc.selected.empty()) {
      auto m = c.ReadMessage();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->data, "sub " + tc.selected);
    }
    c.SendFrame(kTextOp, "ping");
    auto m = c.ReadMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->data, "ping");
  }
}

TEST_F(WebSocketTest, RefusesBadHandshakesAndStaysHTTP) {
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + std::string(kKey) + "\r\n";
  const std::string v13 = "Sec-WebSocket-Version: 13\r\n";
  auto withKey = [&](const std::string& key) {
    return "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key + "\r\n" + v13;
  };
  const std::string self = "127.0.0.1:" + std::to_string(port());
  struct Case {
    std::string name;
    std::string headers;
    int status;
    std::string body;
  } cases[] = {
      {"plain GET", "", 400, "websocket: not a websocket handshake\n"},
      {"no Connection: upgrade", "Upgrade: websocket\r\nConnection: keep-alive\r\n" + v13, 400,
       "websocket: not a websocket handshake\n"},
      {"no key", "Upgrade: websocket\r\nConnection: upgrade\r\n" + v13, 400, "websocket: not a websocket handshake\n"},
      // The key must be 16 bytes in base64.
      {"key of 10 bytes", withKey("dGhlIHNhbXBsZQ=="), 400, "websocket: not a websocket handshake\n"},
      {"key of 17 bytes", withKey("dGhlIHNhbXBsZSBub25jZXg="), 400, "websocket: not a websocket handshake\n"},
      {"key of 18 bytes", withKey("dGhlIHNhbXBsZSBub25jZXh5"), 400, "websocket: not a websocket handshake\n"},
      {"key not in base64", withKey("dGhlIHNhbXBsZSBub25j!Q=="), 400, "websocket: not a websocket handshake\n"},
      {"key of 16 other bytes", withKey("AAECAwQFBgcICQoLDA0ODw=="), 101, ""},
      {"no version", upgrade, 426, "websocket: unsupported version\n"},
      {"version 8", upgrade + "Sec-WebSocket-Version: 8\r\n", 426, "websocket: unsupported version\n"},
      {"foreign Origin", upgrade + v13 + "Origin: http://evil.example\r\n", 403,
       "websocket: request Origin not authorized\n"},
      {"other port", upgrade + v13 + "Origin: http://127.0.0.1:1\r\n", 403,
       "websocket: request Origin not authorized\n"},
      {"Origin null", upgrade + v13 + "Origin: null\r\n", 403, "websocket: request Origin not authorized\n"},
      {"Origin is the Host", upgrade + v13 + "Origin: http://" + self + "\r\n", 101, ""},
      {"Origin is a pattern", upgrade + v13 + "Origin: https://UI.Example\r\n", 101, ""},
  };
  int refusals = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    WSClient c(port());
    c.Send(WSClient::Request("/echo", c.host(), "", tc.headers));
    Head h = c.ReadHead();
    EXPECT_EQ(h.status, tc.status);
    if (tc.status == 101) continue;
    ++refusals;
    EXPECT_EQ(h.body, tc.body);
    EXPECT_EQ(h.header.Get("Sec-WebSocket-Version"), tc.status == 426 ? "13" : "");
    EXPECT_FALSE(h.header.Has("Sec-WebSocket-Accept"));
    // No upgrade happened: the connection carries the next HTTP request.
    c.Send("GET /plain HTTP/1.1\r\nHost: " + c.host() + "\r\n\r\n");
    Head next = c.ReadHead();
    EXPECT_EQ(next.status, 200);
  }
  EXPECT_EQ(refused.load(), refusals);
}

TEST_F(WebSocketTest, APeerClosingWithACodeNoOneMaySendGets1002) {
  struct Case {
    int sent;
    int answered;
  } cases[] = {
      {5000, 1002},                 // above every defined range: Beast alone would echo it
      {65535, 1002}, {1004, 1002},  // reserved: Beast refuses these itself
      {2999, 1002},  {4999, 4999},  // private use: echoed
      {1000, 1000},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.sent);
    {
      std::lock_guard lk(mu);
      outcomes.clear();
    }
    WSClient c(port());
    ASSERT_EQ(c.Handshake("/echo").status, 101);
    c.SendClose(tc.sent, "x");
    auto close = c.ReadMessage();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close->closeCode(), tc.answered);
    EXPECT_TRUE(c.ReadsEOF());
    auto o = WaitOutcome("echo");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->closeCode, tc.answered);
  }
}

TEST_F(WebSocketTest, ReadLimitClosesWith1009) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/limit").status, 101);
  c.SendFrame(kBinary, std::string(1000, 'a'));
  auto ok = c.ReadMessage();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->data.size(), 1000u);
  // Over the limit only across fragments.
  c.SendFrame(kBinary, std::string(600, 'b'), false);
  c.SendFrame(kCont, std::string(600, 'b'), true);
  auto close = c.ReadMessage();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(close->closeCode(), 1009);
  c.SendClose(1009);
  EXPECT_TRUE(c.ReadsEOF());
  auto o = WaitOutcome("limit");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->closeCode, 1009);
}

TEST_F(WebSocketTest, CloseFromAnotherThreadWakesABlockedRead) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/hold").status, 101);
  WebSocket* ws = WaitFor(held);
  ASSERT_TRUE(ws);
  std::this_thread::sleep_for(50ms);  // let the handler block in Read
  auto closing = std::async(std::launch::async, [ws] { ws->Close(4000, "done"); });

  auto close = c.ReadMessage();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(close->closeCode(), 4000);
  EXPECT_EQ(close->closeReason(), "done");
  c.SendClose(4000);
  EXPECT_TRUE(c.ReadsEOF());
  EXPECT_EQ(closing.wait_for(2s), std::future_status::ready);
  auto o = WaitOutcome("hold");
  ASSERT_TRUE(o);
  EXPECT_FALSE(o->error.empty());
  EXPECT_EQ(o->closeCode, 4000);
}

TEST_F(WebSocketTest, CloseEndsTheConnectionOfAPeerThatNeverAnswers) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/hold").status, 101);
  WebSocket* ws = WaitFor(held);
  ASSERT_TRUE(ws);
  auto start = Clock::now();
  ws->Close(1000, "");
  EXPECT_LT(Clock::now() - start, 3s);
  auto close = c.ReadMessage();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->closeCode(), 1000);
  EXPECT_TRUE(c.ReadsEOF());
  EXPECT_TRUE(WaitOutcome("hold"));
}

TEST_F(WebSocketTest, ShutdownEndsOpenWebSocketsWithGoingAway) {
  WSClient answers(port()), silent(port()), detached(port());
  ASSERT_EQ(answers.Handshake("/hold").status, 101);
  ASSERT_TRUE(WaitFor(held));
  ASSERT_EQ(silent.Handshake("/echo").status, 101);
  ASSERT_EQ(detached.Handshake("/keep").status, 101);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return kept != nullptr; }));
  }

  auto start = Clock::now();
  auto shutdown = std::async(std::launch::async, [this] { return server->Shutdown(3s); });
  for (WSClient* c : {&answers, &detached}) {
    auto close = c->ReadMessage();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->opcode, kClose);
    EXPECT_EQ(close->closeCode(), 1001);
    EXPECT_EQ(close->closeReason(), "going away");
    c->SendClose(1001);
    EXPECT_TRUE(c->ReadsEOF());
  }
  // The silent client is cut off after a short wait; the whole shutdown
  // stays well inside its limit.
  ASSERT_EQ(shutdown.wait_for(2500ms), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_TRUE(silent.ReadsEOF());
  auto o = WaitOutcome("hold");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->closeCode, 1001);
  EXPECT_EQ(kept->CloseCode(), 1001);
  EXPECT_FALSE(kept->WriteText("late"));
}

// A socket handed off by its handler is driven from other threads: writers
// may overlap, a reader waits, and the client's ping is answered, all
// without one frame cutting into another.
TEST_F(WebSocketTest, DetachedSocketTakesConcurrentWritersAndAReader) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/keep").status, 101);
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return kept != nullptr; }));
  }
  WebSocket* ws = kept.get();
  auto reading = std::async(std::launch::async, [ws] { return ws->Read(); });
  c.SendFrame(kPing, "p1");

  constexpr int kWriters = 4, kEach = 20;
  auto message = [](int t, int j) {
    size_t size = j % 10 == 9 ? 1536 * 1024 : size_t(j) * 997;
    return "t" + std::to_string(t) + "-" + std::to_string(j) + ":" + std::string(size, char('a' + t));
  };
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < kWriters; ++t) {
    writers.emplace_back([&, t] {
      for (int j = 0; j < kEach; ++j) {
        if (!ws->WriteText(message(t, j))) ++failed;
      }
    });
  }
  int next[kWriters] = {};
  bool intact = true;
  for (int i = 0; i < kWriters * kEach && intact; ++i) {
    auto m = c.ReadMessage();
    int t = m && m->data.size() > 1 ? m->data[1] - '0' : -1;
    intact = m && m->opcode == kTextOp && t >= 0 && t < kWriters && m->data == message(t, next[t]);
    EXPECT_TRUE(intact) << "message " << i << ": " << (m ? m->data.substr(0, 20) : "none");
    if (intact) ++next[t];
  }
  if (!intact) ws->Close(1000, "");  // unblocks the writers
  for (auto& w : writers) w.join();
  ASSERT_TRUE(intact);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(c.pongs, std::vector<std::string>{"p1"});

  c.SendFrame(kTextOp, "to the reader");
  auto got = reading.get();
  ASSERT_TRUE(got) << got.error().msg;
  EXPECT_EQ(got->data, "to the reader");
  EXPECT_FALSE(got->binary);
}

TEST_F(WebSocketTest, PostedMessagesGoOutInOrderWithWritesAndReportTheirEnd) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/keep").status, 101);
  WebSocket* ws = WaitKept();
  ASSERT_TRUE(ws);
  // Posts never wait; a blocking write between them leaves after them.
  constexpr int kN = 60;
  std::mutex dm;
  std::condition_variable dcv;
  int done = 0, failed = 0;
  auto posted = [](int i) { return "p" + std::to_string(i) + ":" + std::string(size_t(i) * 4099, 'q'); };
  for (int i = 0; i < kN; ++i) {
    Status st = ws->Post(i % 2 == 1, std::make_shared<const std::string>(posted(i)), [&](Status s) {
      std::lock_guard lk(dm);
      if (!s) ++failed;
      ++done;
      dcv.notify_all();
    });
    ASSERT_TRUE(st) << st.error().msg;
    if (i == kN / 2) {
      ASSERT_TRUE(ws->WriteText("written"));
    }
  }
  for (int i = 0; i < kN + 1; ++i) {
    auto m = c.ReadMessage();
    ASSERT_TRUE(m) << "message " << i;
    if (i == kN / 2 + 1) {
      EXPECT_EQ(m->data, "written");
      continue;
    }
    const int j = i <= kN / 2 ? i : i - 1;
    EXPECT_EQ(m->opcode, j % 2 == 1 ? kBinary : kTextOp) << "message " << i;
    ASSERT_EQ(m->data, posted(j)) << "message " << i;
  }
  {
    std::unique_lock lk(dm);
    EXPECT_TRUE(dcv.wait_for(lk, 5s, [&] { return done == kN; })) << done << " of " << kN << " reported";
    EXPECT_EQ(failed, 0);
  }

  ws->Close(1000, "");
  EXPECT_FALSE(ws->Post(false, std::make_shared<const std::string>("late"), [](Status) { ADD_FAILURE(); }));
}

TEST_F(WebSocketTest, AReadHookTakesMessagesInTurnWithTheReader) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/keep").status, 101);
  WebSocket* ws = WaitKept();
  ASSERT_TRUE(ws);
  // One log of what the hook took and what Read returned: each message
  // reaches the hook only once the reader is back in Read, so the order is
  // the peer's.
  std::mutex lm;
  std::vector<std::string> log;
  ws->SetReadHook([&](WSMessage& m) {
    std::lock_guard lk(lm);
    if (m.data.rfind("take:", 0) == 0) {
      log.push_back("hook " + m.data);
      return true;
    }
    if (m.data.rfind("edit:", 0) == 0) m.data = "edited:" + m.data.substr(5);
    return false;
  });
  const std::vector<std::string> sent = {"take:1", "edit:a", "take:2", "take:3", "plain", "edit:b", "take:4", "last"};
  for (const auto& m : sent) c.SendFrame(kTextOp, m);
  for (int i = 0; i < 4; ++i) {
    auto m = ws->Read();
    ASSERT_TRUE(m) << m.error().msg;
    std::lock_guard lk(lm);
    log.push_back("read " + m->data);
  }
  const std::vector<std::string> want = {"hook take:1", "read edited:a", "hook take:2", "hook take:3",
                                         "read plain",  "read edited:b", "hook take:4", "read last"};
  EXPECT_EQ(log, want);
}

// Messages handed out on the I/O thread keep their order, a Close called
// from there returns at once, and the end comes last, as an error.
TEST_F(WebSocketTest, ReadEachHandsOutMessagesInOrderThenTheEnd) {
  WSClient c(port());
  ASSERT_EQ(c.Handshake("/keep").status, 101);
  WebSocket* ws = WaitKept();
  ASSERT_TRUE(ws);
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> got;
  };
  auto seen = std::make_shared<Seen>();  // the receiver may outlive a failed test
  ASSERT_TRUE(ws->ReadEach([seen, ws](Result<WSMessage> m) {
    if (m && m->data == "stop") ws->Close(4001, "seen");
    std::lock_guard lk(seen->mu);
    seen->got.push_back(m ? m->data : "end: " + m.error().msg);
    seen->cv.notify_all();
  }));
  const std::string big(70000, 'b');
  c.SendFrame(kTextOp, "a");
  c.SendFrame(kBinary, big);
  c.SendFrame(kTextOp, "stop");
  auto close = c.ReadMessage();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  EXPECT_EQ(close->closeCode(), 4001);
  c.SendClose(4001);
  std::unique_lock lk(seen->mu);
  ASSERT_TRUE(seen->cv.wait_for(lk, 5s, [&] { return seen->got.size() == 4; }));
  EXPECT_EQ(seen->got[0], "a");
  EXPECT_EQ(seen->got[1], big);
  EXPECT_EQ(seen->got[2], "stop");
  EXPECT_EQ(seen->got[3].rfind("end: ", 0), 0u) << seen->got[3];
}

TEST_F(WebSocketTest, APostToAPeerThatStopsReadingFailsAtItsLimitAndEndsTheConnection) {
  WSClient c(port());  // reads nothing after the handshake
  ASSERT_EQ(c.Handshake("/keep").status, 101);
  WebSocket* ws = WaitKept();
  ASSERT_TRUE(ws);
  ws->SetWriteTimeout(300ms);
  auto chunk = std::make_shared<const std::string>(256 * 1024, 'f');
  std::mutex dm;
  std::condition_variable dcv;
  int ok = 0, failed = 0;
  auto note = [&](Status s) {
    std::lock_guard lk(dm);
    ++(s ? ok : failed);
    dcv.notify_all();
  };
  // Posted one after another as each ends, like a viewer's chunks.
  const auto t0 = Clock::now();
  for (int i = 0; i < 1000; ++i) {
    if (!ws->Post(true, chunk, note)) break;
    std::unique_lock lk(dm);
    ASSERT_TRUE(dcv.wait_for(lk, 5s, [&] { return ok + failed == i + 1; }));
    if (failed > 0) break;
  }
  EXPECT_EQ(failed, 1);
  EXPECT_LT(Clock::now() - t0, 10s);
  for (auto until = Clock::now() + 5s; ws->CloseCode() == 0 && Clock::now() < until;) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ws->CloseCode(), 1006);
  EXPECT_FALSE(ws->Post(true, chunk, [](Status) { ADD_FAILURE(); }));
}

TEST_F(WebSocketTest, WriteTimeoutEndsAConnectionThatStopsReading) {
  WSClient c(port());  // reads nothing after the handshake
  ASSERT_EQ(c.Handshake("/flood").status, 101);
  auto o = WaitOutcome("flood");
  ASSERT_TRUE(o);
  EXPECT_NE(o->error.find("timed out"), std::string::npos) << o->error;
  EXPECT_LT(floodFailedAfter.load(), 2s);
  EXPECT_EQ(o->closeCode, 1006);
}

TEST_F(WebSocketTest, KeepAliveCutsASilentPeerButNotOneThatAnswersPings) {
  ServerOptions o = DefaultServerOptions();
  o.webSocketIdle = 400ms;
  Restart(o);
  WSClient silent(port()), alive(port());
  ASSERT_EQ(silent.Handshake("/hold").status, 101);
  ASSERT_EQ(alive.Handshake("/echo").status, 101);

  // The live peer only answers pings, over several keep-alive times (counted
  // in pings, not in time: a slow machine only spaces them out).
  for (int pings = 0; pings < 3; ++pings) {
    auto f = alive.ReadFrame();
    ASSERT_TRUE(f) << "the answering peer was cut after " << pings << " pings";
    ASSERT_EQ(f->opcode, kPing);
    alive.SendFrame(kPong, f->payload);
  }
  alive.SendFrame(kTextOp, "still here");
  auto echo = alive.ReadMessage();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->data, "still here");

  auto cut = WaitOutcome("hold");
  ASSERT_TRUE(cut) << "the silent peer was never cut";
  EXPECT_EQ(cut->closeCode, 1006);
  EXPECT_TRUE(silent.ReadsEOF());
}

TEST_F(WebSocketTest, AWebSocketHoldsItsConnectionSlotUntilItEnds) {
  ServerOptions o = DefaultServerOptions();
  o.maxConns = 2;
  Restart(o);
  WSClient ws(port());
  ASSERT_EQ(ws.Handshake("/keep").status, 101);  // its handler returns at once
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 5s, [&] { return kept != nullptr; }));
  }
  WSClient plain(port());
  plain.Send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(plain.ReadHead().body, "plain");

  WSClient pastCap(port());
  pastCap.Send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
  const auto sent = Clock::now();
  EXPECT_EQ(pastCap.ReadHead().status, 0) << "a connection past the cap was served";
  EXPECT_LT(Clock::now() - sent, 1s) << "a connection past the cap was kept open";

  auto closing = std::async(std::launch::async, [this] { kept->Close(1000, ""); });
  auto close = ws.ReadMessage();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->opcode, kClose);
  ws.SendClose(1000);
  EXPECT_TRUE(ws.ReadsEOF());
  closing.get();
  WSClient next(port());
  next.Send("GET /plain HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(next.ReadHead().body, "plain");
}

TEST(WebSocketUnit, RecognisesUpgradeRequests) {
  Request r;
  r.method = "GET";
  r.header.Set("Connection", "keep-alive, Upgrade");
  r.header.Set("Upgrade", "WebSocket");
  r.header.Set("Sec-WebSocket-Key", kKey);
  r.header.Set("Sec-WebSocket-Version", "13");
  EXPECT_TRUE(IsWebSocketUpgrade(r));
  Request post = r;
  post.method = "POST";
  EXPECT_FALSE(IsWebSocketUpgrade(post));
  Request old = r;
  old.header.Set("Sec-WebSocket-Version", "8");
  EXPECT_FALSE(IsWebSocketUpgrade(old));
}

}  // namespace
}  // namespace juv::httpd
