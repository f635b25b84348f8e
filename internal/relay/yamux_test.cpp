// The yamux session against the protocol's wire format: a scripted peer
// writes frames byte by byte, and two sessions talk over an in-memory pipe.
#include "internal/relay/yamux.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace juv::relay::yamux {
namespace {

// One direction of an in-memory byte pipe.
struct Chan {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  bool closed = false;
  void put(std::string b) {
    {
      std::lock_guard lk(mu);
      if (closed) return;
      q.push_back(std::move(b));
    }
    cv.notify_all();
  }
  Result<std::string> take() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return !q.empty() || closed; });
    if (q.empty()) return Err("closed");
    auto b = std::move(q.front());
    q.pop_front();
    return b;
  }
  void close() {
    {
      std::lock_guard lk(mu);
      closed = true;
    }
    cv.notify_all();
  }
};

class PipeDuct : public Duct {
 public:
  PipeDuct(std::shared_ptr<Chan> in, std::shared_ptr<Chan> out) : in_(std::move(in)), out_(std::move(out)) {}
  Result<std::string> Read() override { return in_->take(); }
  Status Write(std::string b) override {
    std::lock_guard lk(out_->mu);
    if (out_->closed) return Err("closed");
    out_->q.emplace_back(b);
    out_->cv.notify_all();
    return Status::Ok();
  }
  void Close() override {
    in_->close();
    out_->close();
  }

 protected:
  std::shared_ptr<Chan> in_, out_;
};

// A transport like the relay's WebSocket: a thread of its own hands the
// session each message and carries out the frames posted to it, reading a
// posted frame's body only when its turn comes.
class LoopDuct final : public PipeDuct {
 public:
  using PipeDuct::PipeDuct;
  ~LoopDuct() override {
    Close();
    if (feeder_.joinable()) feeder_.join();
    push(nullptr);
    if (loop_.joinable()) loop_.join();
  }
  bool Deliver(std::function<void(Result<std::string>)> d) override {
    deliver_ = std::move(d);
    loop_ = std::thread([this] { run(); });
    feeder_ = std::thread([this] {
      for (bool open = true; open;) {
        auto m = in_->take();
        open = m.ok();
        push([this, m = std::move(m)]() mutable {
          if (deliver_) deliver_(std::move(m));
        });
      }
    });
    return true;
  }
  void StopDelivery() override {
    std::promise<void> done;
    push([&] {
      deliver_ = nullptr;
      done.set_value();
    });
    done.get_future().wait();
  }
  bool CanPostFrames() const override { return true; }
  void PostFrame(std::string head, std::string_view body, std::function<void(Status)> done) override {
    push([this, head = std::move(head), body, done = std::move(done)] { done(Write(head + std::string(body))); });
  }
  void Post(std::string frame) override {
    push([this, frame = std::move(frame)] { (void)Write(frame); });
  }

 private:
  void push(std::function<void()> task) {
    {
      std::lock_guard lk(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
  }
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      if (!task) return;
      task();
    }
  }

  std::function<void(Result<std::string>)> deliver_;  // loop thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::thread loop_, feeder_;
};

// The scripted peer: reads whole frames the session wrote.
struct Peer {
  std::shared_ptr<Chan> toSession = std::make_shared<Chan>(), fromSession = std::make_shared<Chan>();
  std::string pending;
  void send(const Header& h, std::string_view payload = {}) { toSession->put(encodeHeader(h) + std::string(payload)); }
  // The next frame; header.type 0xff when the session closed the pipe.
  std::pair<Header, std::string> next() {
    while (pending.size() < kHeaderSize) {
      auto b = fromSession->take();
      if (!b.ok()) return {Header{0, static_cast<Type>(0xff), 0, 0, 0}, ""};
      pending += *b;
    }
    Header h = decodeHeader(pending);
    size_t len = h.type == Type::kData ? h.length : 0;
    while (pending.size() < kHeaderSize + len) pending += fromSession->take().value_or("");
    std::string p = pending.substr(kHeaderSize, len);
    pending.erase(0, kHeaderSize + len);
    return {h, p};
  }
  std::unique_ptr<Duct> duct() { return std::make_unique<PipeDuct>(toSession, fromSession); }
};

Config quiet() {
  Config c;
  c.keepAlive = false;
  return c;
}

TEST(Yamux, HeaderIsTwelveBigEndianBytes) {
  std::string b = encodeHeader(Header{0, Type::kWindowUpdate, kSYN | kFIN, 0x01020304, 0x00040000});
  EXPECT_EQ(b, std::string("\x00\x01\x00\x05\x01\x02\x03\x04\x00\x04\x00\x00", 12));
  Header h = decodeHeader(b);
  EXPECT_EQ(h.type, Type::kWindowUpdate);
  EXPECT_EQ(h.flags, kSYN | kFIN);
  EXPECT_EQ(h.stream, 0x01020304u);
  EXPECT_EQ(h.length, 0x40000u);
}

TEST(Yamux, ServerAcceptsAClientStreamAnswersWithAckAndPings) {
  Peer p;
  auto s = Session::Server(p.duct(), quiet());
  // SYN, data split across transport reads, then FIN.
  std::string frames = encodeHeader(Header{0, Type::kWindowUpdate, kSYN, 1, 0});
  frames += encodeHeader(Header{0, Type::kData, 0, 1, 5}) + "hello";
  p.toSession->put(frames.substr(0, 7));
  p.toSession->put(frames.substr(7, 15));
  p.toSession->put(frames.substr(22));
  auto st = s->Accept();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ((*st)->ID(), 1u);
  auto [ack, _] = p.next();
  EXPECT_EQ(ack.type, Type::kWindowUpdate);
  EXPECT_EQ(ack.flags & kACK, kACK) << "the first frame back answers the SYN";
  EXPECT_EQ(ack.stream, 1u);
  char buf[16];
  size_t n = (*st)->Read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, n), "hello");

  ASSERT_TRUE((*st)->Write("back").ok());
  auto [d, payload] = p.next();
  EXPECT_EQ(d.type, Type::kData);
  EXPECT_EQ(payload, "back");

  p.send(Header{0, Type::kPing, kSYN, 0, 77});
  auto [pong, __] = p.next();
  EXPECT_EQ(pong.type, Type::kPing);
  EXPECT_EQ(pong.flags, kACK);
  EXPECT_EQ(pong.length, 77u);

  p.send(Header{0, Type::kWindowUpdate, kFIN, 1, 0});
  EXPECT_EQ((*st)->Read(buf, sizeof buf), 0u) << "the peer's FIN ends reads";
  (*st)->Close();
  auto [fin, ___] = p.next();
  EXPECT_EQ(fin.flags & kFIN, kFIN);
}

// A message that ends with a stream's data may become that stream's buffer;
// data behind unread bytes, frames sharing a message and a payload read apart
// from its header all arrive whole and in order.
TEST(Yamux, ReceivedDataKeepsItsOrderWhicheverMessagesCarryIt) {
  Peer p;
  auto s = Session::Server(p.duct(), quiet());
  auto data = [](uint32_t id, std::string_view b) {
    return encodeHeader(Header{0, Type::kData, 0, id, static_cast<uint32_t>(b.size())}) + std::string(b);
  };
  std::string syn;
  for (uint32_t id : {1u, 3u, 5u}) syn += encodeHeader(Header{0, Type::kWindowUpdate, kSYN, id, 0});
  p.toSession->put(syn);
  std::vector<std::shared_ptr<Stream>> st;
  for (int i = 0; i < 3; ++i) {
    auto a = s->Accept();
    ASSERT_TRUE(a.ok());
    st.push_back(*a);
  }
  p.toSession->put(data(1, "ab"));                  // into an empty stream
  p.toSession->put(data(1, "cd"));                  // behind unread bytes
  p.toSession->put(data(1, "ef") + data(3, "xy"));  // two streams in one message
  const std::string split = data(5, "split");
  p.toSession->put(split.substr(0, kHeaderSize));
  p.toSession->put(split.substr(kHeaderSize));
  p.toSession->put(data(1, "gh") + encodeHeader(Header{0, Type::kWindowUpdate, kFIN, 1, 0}) +
                   encodeHeader(Header{0, Type::kWindowUpdate, kFIN, 3, 0}) +
                   encodeHeader(Header{0, Type::kWindowUpdate, kFIN, 5, 0}));
  auto all = [](Stream& x) {
    std::string out;
    char buf[3];
    for (size_t n; (n = x.Read(buf, sizeof buf)) > 0;) out.append(buf, n);
    return out;
  };
  EXPECT_EQ(all(*st[0]), "abcdefgh");
  EXPECT_EQ(all(*st[1]), "xy");
  EXPECT_EQ(all(*st[2]), "split");
}

TEST(Yamux, ProtocolFaultsEndTheSessionWithGoAway) {
  struct Case {
    const char* what;
    std::string frames;
  };
  const Case cases[] = {
      {"data beyond the window", encodeHeader(Header{0, Type::kWindowUpdate, kSYN, 1, 0}) +
                                     encodeHeader(Header{0, Type::kData, 0, 1, kInitialWindow + 1}) +
                                     std::string(kInitialWindow + 1, 'x')},
      {"a stream id of the server's parity", encodeHeader(Header{0, Type::kWindowUpdate, kSYN, 2, 0})},
      {"an unknown version", std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00", 12)},
  };
  for (const auto& c : cases) {
    Peer p;
    auto s = Session::Server(p.duct(), quiet());
    p.toSession->put(c.frames);
    for (;;) {
      auto [h, _] = p.next();
      if (h.type == Type::kGoAway) {
        EXPECT_EQ(h.length, 1u) << c.what;
        break;
      }
      ASSERT_NE(static_cast<int>(h.type), 0xff) << c.what << ": closed without go-away";
    }
  }
}

TEST(Yamux, UnansweredPingEndsTheSession) {
  Peer p;
  Config c;
  c.keepAliveInterval = std::chrono::milliseconds(1);
  c.connectionWriteTimeout = std::chrono::milliseconds(1);
  auto s = Session::Server(p.duct(), c);
  auto [ping, _] = p.next();
  EXPECT_EQ(ping.type, Type::kPing);
  EXPECT_EQ(ping.flags, kSYN);
  auto r = s->Accept();  // ends once the keep-alive gives up
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().msg, "keepalive timeout");
}

void carryManyStreams(bool ownThread) {
  auto a = std::make_shared<Chan>(), b = std::make_shared<Chan>();
  auto duct = [&](std::shared_ptr<Chan> in, std::shared_ptr<Chan> out) -> std::unique_ptr<Duct> {
    if (ownThread) return std::make_unique<LoopDuct>(std::move(in), std::move(out));
    return std::make_unique<PipeDuct>(std::move(in), std::move(out));
  };
  auto server = Session::Server(duct(a, b), quiet());
  auto client = Session::Client(duct(b, a), quiet());
  std::thread echo([&] {
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i) {
      auto st = server->Accept();
      if (!st.ok()) break;
      ts.emplace_back([s = *st] {
        std::string buf(10000, '\0');
        for (size_t n; (n = s->Read(buf.data(), buf.size())) > 0;)
          if (!s->Write(std::string_view(buf.data(), n)).ok()) break;
        s->Close();
      });
    }
    for (auto& t : ts) t.join();
  });
  std::vector<std::thread> users;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    users.emplace_back([&, i] {
      auto st = client->Open();
      ASSERT_TRUE(st.ok());
      std::string data(3 * kInitialWindow + 17, static_cast<char>('a' + i));
      std::thread w([&] { ASSERT_TRUE((*st)->Write(data).ok()); });
      std::string got;
      std::string buf(65536, '\0');
      while (got.size() < data.size()) {
        size_t n = (*st)->Read(buf.data(), buf.size());
        if (n == 0) break;
        got.append(buf.data(), n);
      }
      w.join();
      (*st)->Close();
      if (got == data) ++good;
    });
  }
  for (auto& u : users) u.join();
  echo.join();
  EXPECT_EQ(good.load(), 8);
}

// Both ways a transport can carry a session: read by the session's own
// thread, or delivering and writing on a thread of the transport's.
TEST(Yamux, ManyStreamsCarryMoreThanTheirWindowsBothWays) {
  for (bool ownThread : {false, true}) {
    SCOPED_TRACE(ownThread ? "transport's own thread" : "session's reader thread");
    carryManyStreams(ownThread);
  }
}

}  // namespace
}  // namespace juv::relay::yamux
