// A yamux session (the published stream-multiplexing protocol: 12-byte
// frame headers, per-stream credit windows, pings and go-away) over any
// ordered byte stream. The host runs the server side over the relay's
// WebSocket; the local cloud runs the client side.
#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/result.h"

namespace juv::relay::yamux {

// The byte stream a session runs over. Read returns the next bytes (any
// split); Write sends all of the bytes or fails; Close ends both and wakes a
// blocked Read. The session calls Write from one thread at a time.
class Duct {
 public:
  virtual ~Duct() = default;
  virtual Result<std::string> Read() = 0;
  virtual Status Write(std::string b) = 0;
  // One frame as its header and payload, both borrowed until it returns; a
  // transport that can send the two pieces as they are spares the copy.
  virtual Status WriteFrame(std::string_view head, std::string_view body) {
    std::string b;
    b.reserve(head.size() + body.size());
    b.append(head).append(body);
    return Write(std::move(b));
  }
  // A transport that reads on a thread of its own may hand each message to
  // the session there instead of through Read, sparing a thread hand-off per
  // message: it answers true and from then on calls deliver with every
  // message in order, then once with the error that ended the stream. The
  // session never blocks in deliver; what it sends from there goes by Post.
  virtual bool Deliver(std::function<void(Result<std::string>)> deliver) {
    (void)deliver;
    return false;
  }
  // After this returns deliver is never called again; not from within it.
  virtual void StopDelivery() {}
  // One whole frame, queued behind the writes given before; not waited for.
  virtual void Post(std::string frame) { (void)Write(std::move(frame)); }
  // A transport that can start a frame's write and report its end later
  // answers true: a stream's Write then hands its frames over as credit
  // allows, from whichever thread the credit arrives on, and waits once.
  virtual bool CanPostFrames() const { return false; }
  // Starts writing one frame behind those given before. body stays the
  // caller's until done runs (with the result, on any thread, never within
  // this call when the transport can post frames).
  virtual void PostFrame(std::string head, std::string_view body, std::function<void(Status)> done) {
    done(WriteFrame(head, body));
  }
  virtual void Close() = 0;
};

// Frame layout of the protocol.
enum class Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
inline constexpr uint16_t kSYN = 1, kACK = 2, kFIN = 4, kRST = 8;
inline constexpr size_t kHeaderSize = 12;
inline constexpr uint32_t kInitialWindow = 256 * 1024;
struct Header {
  uint8_t version = 0;
  Type type = Type::kData;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
};
std::string encodeHeader(const Header& h);
Header decodeHeader(std::string_view b);  // b holds at least kHeaderSize bytes

struct Config {
  size_t acceptBacklog = 256;
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{30000};
  // A ping unanswered this long ends the session (the transport is stuck).
  std::chrono::milliseconds connectionWriteTimeout{10000};
  uint32_t maxStreamWindow = kInitialWindow;
  std::chrono::milliseconds streamOpenTimeout{75000};
  // After our FIN, the peer has this long to send its own.
  std::chrono::milliseconds streamCloseTimeout{300000};
};

class Session;

class Stream {
 public:
  uint32_t ID() const { return id_; }
  // Up to n bytes into out; 0 at the end (peer's FIN, our Close, a reset or
  // the session's end).
  size_t Read(char* out, size_t n);
  // All of b, within the peer's credit; fails once the stream or session is closed.
  Status Write(std::string_view b);
  // Half-close with FIN; reads end too, later data is dropped.
  void Close();
  // Abort with RST.
  void Reset();

  Stream(std::weak_ptr<Session> s, uint32_t id, uint32_t window);

 private:
  friend class Session;
  // owner, when given, holds data as its tail and may be taken whole.
  // False when data is over the credit given.
  bool receive(std::string_view data, uint16_t flags, std::string* owner = nullptr);
  void windowUpdate(uint32_t delta, uint16_t flags, Session& s);
  // Frames what the credit allows of the Write in progress; mu_ held, so
  // frames go to the transport in order whichever thread runs it.
  void pumpLocked(Session& s);
  Status writeFramed(Session& s, std::string_view b);
  void sessionEnded();
  void sendUpdate(uint16_t flags);

  std::weak_ptr<Session> s_;
  const uint32_t id_;
  const uint32_t maxWindow_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t bufPos_ = 0;
  uint32_t recvWindow_;
  uint32_t sendWindow_ = kInitialWindow;
  bool needAck_ = false;    // opened by the peer; our first update carries ACK
  bool remoteFin_ = false;  // no more data will come
  bool localFin_ = false;   // we sent FIN
  bool reset_ = false;
  bool acked_ = false;  // for streams we opened
  // The Write in progress when the transport posts frames.
  bool writing_ = false;
  std::string_view pending_;  // not yet framed
  int inFlight_ = 0;          // framed, not yet written
  std::string writeErr_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  static std::shared_ptr<Session> Server(std::unique_ptr<Duct> d, Config c);
  static std::shared_ptr<Session> Client(std::unique_ptr<Duct> d, Config c);
  // Closes and joins the worker threads.
  ~Session();

  // The next stream the peer opened; an error once the session is closed.
  Result<std::shared_ptr<Stream>> Accept();
  // Opens a stream; waits for the peer's ACK up to the open time-out.
  Result<std::shared_ptr<Stream>> Open();
  // Sends go-away, closes the transport and ends every stream. Idempotent.
  void Close();
  bool Closed();
  // Why the session ended ("" while open).
  std::string Why();

  Session(std::unique_ptr<Duct> d, Config c, bool client);

 private:
  friend class Stream;
  void start();
  void recvLoop();
  // Takes the next message of the transport and handles every frame it
  // completes; false once the session failed. One thread at a time.
  bool feed(std::string msg);
  bool handleFrame(const Header& h, std::string_view payload, std::string* owner);
  void keepAliveLoop();
  Status send(const Header& h, std::string_view payload = {});
  // A frame without payload that nothing waits for (credit going back):
  // queued on transports that queue, so the reader need not wait for it.
  void sendSoon(const Header& h);
  void fail(const std::string& why);
  void dropStream(uint32_t id);
  bool handleStreamFrame(const Header& h, std::string_view payload, std::string* owner);

  std::unique_ptr<Duct> duct_;
  const Config cfg_;
  const bool client_;
  std::mutex writeMu_;  // one frame on the transport at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint32_t, std::shared_ptr<Stream>> streams_;
  std::deque<std::shared_ptr<Stream>> backlog_;
  uint32_t nextID_;
  uint32_t pingID_ = 0;
  bool pingOut_ = false;
  std::chrono::steady_clock::time_point pingSent_;
  bool closed_ = false;
  bool remoteGoAway_ = false;
  std::string why_;
  std::map<uint32_t, std::chrono::steady_clock::time_point> closing_;  // our FIN sent, waiting for theirs
  std::thread reader_, keeper_;
  bool postFrames_ = false;
  // Frames received so far (the reading or delivering thread only).
  std::string in_;
  size_t inPos_ = 0;
  bool inFailed_ = false;
};

}  // namespace juv::relay::yamux
