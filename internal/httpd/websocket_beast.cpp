// Server-side WebSockets over Boost.Beast: the upgrade handshake and the
// connection object that handlers drive with blocking calls.
//
// Beast lets one read, one write and one close be in flight on a stream at
// once only when they all run on one strand; blocking calls from several
// threads on one stream would interleave the pongs and close frames Beast
// sends on its own with our writes. So every operation on every WebSocket
// runs on one I/O thread, and the blocking calls post their operation there
// and wait for it.
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "internal/httpd/message_buffer.h"
#include "internal/httpd/websocket.h"
#include "internal/logx/log.h"
#include "platform/platform.h"

namespace juv::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadLimit = 16 << 20;
// Messages up to this size go out as one frame, larger ones in fragments of it.
constexpr size_t kFrameSize = 1 << 20;
// How long a closing handshake waits for each answer of the peer (its close
// frame, then the end of its stream) before the socket is cut.
constexpr auto kCloseWait = std::chrono::milliseconds(1000);
// From the last request for a trim of the allocator to the trim.
constexpr auto kTrimDelay = std::chrono::milliseconds(1000);

constexpr std::string_view kNotHandshake = "websocket: not a websocket handshake";
constexpr std::string_view kBadVersion = "websocket: unsupported version";
constexpr std::string_view kBadOrigin = "websocket: request Origin not authorized";

// The thread all WebSocket operations run on. It lives as long as the
// process, so a WebSocket may outlive the server that accepted it.
asio::io_context& Io() {
  static asio::io_context* io = [] {
    auto* c = new asio::io_context(1);
    std::thread([c] {
      // Every viewer's output and input passes here.
      platform::ShortTimeSlices();
      auto work = asio::make_work_guard(*c);
      for (;;) {
        try {
          c->run();
          return;
        } catch (const std::exception& e) {
          logx::Printf("websocket: I/O thread: {}", e.what());
        }
      }
    }).detach();
    return c;
  }();
  return *io;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The elements of a comma-separated header, over all its lines, trimmed.
std::vector<std::string> HeaderList(const Request& r, std::string_view name) {
  std::vector<std::string> out;
  for (const std::string& line : r.header.Values(name)) {
    std::string_view rest = line;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view item = Trim(rest.substr(0, comma));
      if (!item.empty()) out.emplace_back(item);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool HasToken(const Request& r, std::string_view name, std::string_view token) {
  for (const std::string& t : HeaderList(r, name)) {
    if (IEquals(t, token)) return true;
  }
  return false;
}

bool AsksUpgrade(const Request& r) {
  return r.method == "GET" && HasToken(r, "Connection", "upgrade") && HasToken(r, "Upgrade", "websocket");
}

bool VersionOK(const Request& r) { return Trim(r.header.Get("Sec-WebSocket-Version")) == "13"; }

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A key is 16 bytes in base64: 22 characters of the alphabet and "==".
bool KeyOK(const Request& r) {
  const std::string raw = r.header.Get("Sec-WebSocket-Key");
  std::string_view key = Trim(raw);
  if (key.size() != 24 || key.substr(22) != "==") return false;
  return std::all_of(key.begin(), key.begin() + 22, IsBase64Char);
}

// host[:port] of an Origin URL, "" when it has none.
std::string OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

bool OriginAllowed(const Request& r, const std::vector<std::string>& patterns) {
  std::string origin = r.header.Get("Origin");
  if (origin.empty()) return true;  // not a browser, or a same-origin request of an old one
  std::string host = OriginHost(origin);
  if (host.empty()) return false;
  if (IEquals(host, r.host)) return true;
  for (const std::string& p : patterns) {
    if (IEquals(host, p)) return true;
  }
  return false;
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Codes an endpoint may put in a close frame.
bool SendableCloseCode(int code) {
  if (code >= 3000 && code <= 4999) return true;
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Codes a peer may close with that Beast does not refuse itself: above the
// private range nothing is defined, and Beast would echo such a code.
bool PeerCloseCodeOK(int code) { return code < 5000; }
constexpr uint16_t kProtocolError = 1002;

// A close reason fits in a control frame (123 bytes), cut at a character boundary.
std::string CloseReason(std::string_view reason) {
  if (reason.size() <= 123) return std::string(reason);
  size_t n = 123;
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) --n;
  return std::string(reason.substr(0, n));
}

// A socket whose first reads return the bytes that arrived before the
// WebSocket took it over.
class PrefixedSocket {
 public:
  using executor_type = tcp::socket::executor_type;

  PrefixedSocket(tcp::socket s, std::string prefix)
      : sock_(std::move(s)), prefix_(std::move(prefix)), cutoff_(sock_.get_executor()) {}

  executor_type get_executor() noexcept { return sock_.get_executor(); }
  tcp::socket& next_layer() { return sock_; }

  // The end of a closing handshake waits for the peer to close its side;
  // one that holds on is cut off.
  void CutOffAfter(std::chrono::milliseconds wait) {
    cutoff_.expires_after(wait);
    cutoff_.async_wait([this](error_code ec) {
      if (ec) return;  // cancelled, or the socket is gone
      error_code ignored;
      sock_.close(ignored);
    });
  }

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    ec = {};
    if (!prefix_.empty()) return TakePrefix(b);
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    if (!prefix_.empty()) return TakePrefix(b);
    return sock_.read_some(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    return sock_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (prefix_.empty()) {
      sock_.async_read_some(b, std::forward<Handler>(h));
      return;
    }
    size_t n = TakePrefix(b);
    asio::post(sock_.get_executor(), beast::bind_front_handler(std::forward<Handler>(h), error_code{}, n));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (!echo_.empty() && asio::buffer_size(b) >= echo_.size()) {
      std::string head(echo_.size(), '\0');
      asio::buffer_copy(asio::buffer(head), b);
      if (head == echo_) {
        // The same frame with 1002 in place of the code: same length, so the
        // count Beast gets back still matches what it asked to write.
        fixed_.assign(echo_.size(), '\0');
        asio::buffer_copy(asio::buffer(fixed_), b);
        fixed_[2] = static_cast<char>(kProtocolError >> 8);
        fixed_[3] = static_cast<char>(kProtocolError & 0xFF);
        echo_.clear();
        sock_.async_write_some(asio::buffer(fixed_), std::forward<Handler>(h));
        return;
      }
    }
    sock_.async_write_some(b, std::forward<Handler>(h));
  }

  // The peer closed with a code it may not use: the close frame Beast answers
  // with (the same code, no reason) goes out with 1002 instead. I/O thread.
  void AnswerCloseWithProtocolError(uint16_t code) {
    echo_ = {static_cast<char>(0x88), 2, static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  }

 private:
  template <class Buffers>
  size_t TakePrefix(const Buffers& b) {
    size_t n = asio::buffer_copy(b, asio::buffer(prefix_));
    prefix_.erase(0, n);
    return n;
  }

  tcp::socket sock_;
  std::string prefix_;
  asio::steady_timer cutoff_;
  std::string echo_;   // a close frame to answer with 1002 instead, "" for none
  std::string fixed_;  // that answer, kept until its write ends
};

// The closing handshake ends on the TCP socket underneath (Beast finds this
// through argument-dependent lookup).
template <class Handler>
void async_teardown(beast::role_type role, PrefixedSocket& s, Handler&& h) {
  s.CutOffAfter(kCloseWait);
  bws::async_teardown(role, s.next_layer(), std::forward<Handler>(h));
}

class Core;

}  // namespace

namespace wsconn {

class Group {
 public:
  void Add(const std::shared_ptr<Core>& c);
  void Remove(Core* c);
  void CloseAll();
  bool WaitEnded(Clock::time_point deadline);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<Core*, std::shared_ptr<Core>> members_;
};

}  // namespace wsconn

namespace {

// One WebSocket connection. The fields marked "I/O thread" are touched only
// there; the blocking calls come from any thread.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(tcp::socket s, std::string buffered, std::string subprotocol, std::shared_ptr<void> slot,
       std::chrono::milliseconds keepAlive)
      : ws_(std::move(s), std::move(buffered)),
        timer_(Io()),
        wtimer_(Io()),
        subprotocol_(std::move(subprotocol)),
        keepAlive_(keepAlive),
        slot_(std::move(slot)) {}

  // Answers the handshake (blocking; before any other operation).
  error_code Accept(const bhttp::request<bhttp::empty_body>& req,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    ws_.read_message_max(kReadLimit);
    ws_.write_buffer_bytes(kFrameSize);
    ws_.set_option(bws::stream_base::decorator([sub = subprotocol_, headers](bws::response_type& res) {
      if (!sub.empty()) res.set(bhttp::field::sec_websocket_protocol, sub);
      for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
        std::string v = value;
        // A line break in a value would start a header of the value's choosing.
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        res.insert(name, v);
      }
    }));
    ws_.control_callback([this](bws::frame_type kind, beast::string_view) {
      if (kind != bws::frame_type::close) return;
      const bws::close_reason& cr = ws_.reason();
      if (PeerCloseCodeOK(cr.code)) return;
      ws_.next_layer().AnswerCloseWithProtocolError(cr.code);
      std::lock_guard lk(mu_);
      if (!closeCode_) closeCode_ = kProtocolError;
    });
    error_code ec;
    ws_.accept(req, ec);
    if (!ec && keepAlive_.count() > 0) {
      // Beast pings a peer silent for half the time and fails the pending
      // read when nothing came for all of it. Closing keeps its own timer.
      bws::stream_base::timeout t{};
      t.handshake_timeout = bws::stream_base::none();
      t.idle_timeout = keepAlive_;
      t.keep_alive_pings = true;
      ws_.set_option(t);
    }
    return ec;
  }

  // Joins the server's group; from here on the I/O thread drives the stream.
  void Join(std::shared_ptr<wsconn::Group> g) {
    group_ = g;
    g->Add(shared_from_this());
  }

  Result<WSMessage> Read() {
    std::lock_guard one(readMu_);
    std::promise<Result<WSMessage>> done;
    auto result = done.get_future();
    asio::post(Io(), [this, self = shared_from_this(), &done] { StartRead(done); });
    return result.get();
  }

  void SetReadHook(std::function<bool(WSMessage&)> hook) {
    std::lock_guard lk(mu_);
    hook_ = std::make_shared<const std::function<bool(WSMessage&)>>(std::move(hook));
  }

  bool ReadEach(std::function<void(Result<WSMessage>)> onMessage) {
    asio::post(Io(), [this, self = shared_from_this(), f = std::move(onMessage)]() mutable {
      each_ = std::move(f);
      ReadNextEach();
    });
    return true;
  }

  Status Write(bool binary, std::string_view data) {
    const auto limit = std::chrono::milliseconds(writeTimeoutMs_.load());
    const auto deadline = Clock::now() + limit;
    {
      std::lock_guard lk(mu_);
      if (closeStarted_ || ended_) return Err("websocket: write on a closed connection");
    }
    std::promise<error_code> done;
    auto result = done.get_future();
    // The data stays the caller's: this call returns only once the write let
    // go of it. The limit is this call's to keep.
    Out o{binary, nullptr, data, Clock::time_point::max(), [&done](error_code ec) { done.set_value(ec); }};
    asio::post(Io(), [this, self = shared_from_this(), o = std::move(o)]() mutable { Enqueue(std::move(o)); });
    if (limit.count() > 0 && result.wait_until(deadline) == std::future_status::timeout) {
      Force();
      result.wait();
      return WriteTimedOut();
    }
    error_code ec = result.get();
    if (ec) return Err("websocket: write: " + ec.message());
    return Status::Ok();
  }

  Status Post(bool binary, std::shared_ptr<const std::string> data, std::function<void(Status)> done) {
    const auto limit = std::chrono::milliseconds(writeTimeoutMs_.load());
    {
      std::lock_guard lk(mu_);
      if (closeStarted_ || ended_) return Err("websocket: write on a closed connection");
    }
    std::string_view view = *data;
    Out o{binary, std::move(data), view, limit.count() > 0 ? Clock::now() + limit : Clock::time_point::max(),
          [done = std::move(done)](error_code ec) {
            if (!done) return;
            done(ec ? Status(Err("websocket: write: " + ec.message())) : Status::Ok());
          }};
    asio::post(Io(), [this, self = shared_from_this(), o = std::move(o)]() mutable { Enqueue(std::move(o)); });
    return Status::Ok();
  }

  // Sends a close frame (unless one was sent), then ends the connection when
  // the peer answers or kCloseWait has passed. Does not wait.
  void StartClose(int code, std::string reason) {
    if (!SendableCloseCode(code)) code = 1000;
    asio::post(Io(), [this, self = shared_from_this(), code, reason = CloseReason(reason)] {
      {
        std::lock_guard lk(mu_);
        if (closeStarted_ || ended_) return;
        closeStarted_ = true;
        if (!closeCode_) closeCode_ = code;
      }
      if (ws_.is_open() && !forced_) {
        closeOp_ = true;
        ws_.async_close(bws::close_reason(static_cast<bws::close_code>(code), reason), [this, self](error_code) {
          closeOp_ = false;
          MaybeEnd();
        });
      }
      // Also bounds a closing handshake Beast began itself (after a close
      // frame of the peer, or a message over the read limit).
      timer_.expires_after(kCloseWait);
      timer_.async_wait([this, self](error_code ec) {
        if (!ec) ForceNow();
      });
      MaybeEnd();
    });
  }

  void Close(int code, std::string_view reason) {
    StartClose(code, std::string(reason));
    // The I/O thread (a message handed out by ReadEach) cannot wait for itself.
    if (Io().get_executor().running_in_this_thread()) return;
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
  }

  // Cuts the connection without a closing handshake.
  void Force() {
    asio::post(Io(), [this, self = shared_from_this()] { ForceNow(); });
  }

  void SetReadLimit(size_t n) { readLimit_ = n; }
  void SetWriteTimeout(std::chrono::milliseconds limit) { writeTimeoutMs_ = limit.count(); }
  int CloseCode() const {
    std::lock_guard lk(mu_);
    return closeCode_;
  }
  const std::string& Subprotocol() const { return subprotocol_; }

 private:
  bool Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }

  // I/O thread: the next message for ReadEach, read straight after the last.
  void ReadNextEach() {
    if (forced_ || Ended()) {
      auto f = std::move(each_);
      f(ClosedError());
      return;
    }
    reading_ = true;
    rbuf_.Reset();
    ws_.read_message_max(readLimit_.load());
    ws_.async_read(rbuf_, [this, self = shared_from_this()](error_code ec, size_t) {
      reading_ = false;
      if (!ec) {
        WSMessage m;
        m.binary = ws_.got_binary();
        m.data = rbuf_.Take();
        each_(std::move(m));
        ReadNextEach();
        return;
      }
      rbuf_.Reset();
      NoteReadError(ec);
      MaybeEnd();
      auto f = std::move(each_);
      f(ClosedError());
    });
  }

  juv::Error ClosedError() const {
    std::lock_guard lk(mu_);
    std::string msg = "websocket: connection closed (" + std::to_string(closeCode_);
    if (!peerReason_.empty()) msg += " " + peerReason_;
    return Err(msg + ")");
  }

  Status WriteTimedOut() {
    Force();
    return Err("websocket: write timed out");
  }

  // I/O thread: reads the next message for the Read waiting on done; one the
  // hook takes is not Read's, and the read goes on.
  void StartRead(std::promise<Result<WSMessage>>& done) {
    if (forced_ || Ended()) {
      done.set_value(ClosedError());
      return;
    }
    reading_ = true;
    rbuf_.Reset();
    ws_.read_message_max(readLimit_.load());
    ws_.async_read(rbuf_, [this, self = shared_from_this(), &done](error_code ec, size_t) {
      reading_ = false;
      if (!ec) {
        WSMessage m;
        m.binary = ws_.got_binary();
        m.data = rbuf_.Take();
        std::shared_ptr<const std::function<bool(WSMessage&)>> hook;
        {
          std::lock_guard lk(mu_);
          hook = hook_;
        }
        bool taken = false;
        try {
          taken = hook && (*hook)(m);
        } catch (const std::exception& e) {
          logx::Printf("websocket: read hook: {}", e.what());
        }
        if (taken) {
          StartRead(done);
          return;
        }
        done.set_value(std::move(m));
        return;
      }
      rbuf_.Reset();
      NoteReadError(ec);
      MaybeEnd();
      done.set_value(ClosedError());
    });
  }

  // A message waiting to go out: every write, waiting or not, takes its turn
  // in one queue on the I/O thread, so messages leave in the order given.
  struct Out {
    bool binary = false;
    std::shared_ptr<const std::string> owned;  // kept until the write ends (Post)
    std::string_view data;
    Clock::time_point deadline;  // a posted write's limit, counted from the call
    std::function<void(error_code)> done;
  };

  // I/O thread.
  void Enqueue(Out o) {
    if (forced_ || Ended()) {
      o.done(asio::error::operation_aborted);
      return;
    }
    outq_.push_back(std::move(o));
    WriteNext();
  }

  // I/O thread: starts the write at the head of the queue, one at a time.
  void WriteNext() {
    if (writeInFlight_ || outq_.empty()) return;
    if (forced_ || Ended()) {
      FailQueued();
      return;
    }
    Out& o = outq_.front();
    writeInFlight_ = true;
    const uint64_t seq = ++wseq_;
    if (o.deadline != Clock::time_point::max()) {
      // A write that takes longer than its limit ends the connection.
      wtimer_.expires_at(o.deadline);
      wtimer_.async_wait([this, self = shared_from_this(), seq](error_code ec) {
        if (!ec && writeInFlight_ && seq == wseq_) ForceNow();
      });
    }
    ws_.binary(o.binary);
    ws_.async_write(asio::buffer(o.data.data(), o.data.size()),
                    [this, self = shared_from_this()](error_code ec, size_t) {
                      writeInFlight_ = false;
                      wtimer_.cancel();
                      Out done = std::move(outq_.front());
                      outq_.pop_front();
                      if (ec) {
                        // The writer learns of the failure once the connection has ended.
                        FailQueued();
                        MaybeEnd();
                        done.done(ec);
                        return;
                      }
                      done.done(ec);
                      WriteNext();
                    });
  }

  // I/O thread: the connection is done for; nothing queued goes out.
  void FailQueued() {
    while (!outq_.empty() && !writeInFlight_) {
      Out o = std::move(outq_.front());
      outq_.pop_front();
      o.done(asio::error::operation_aborted);
    }
  }

  // I/O thread.
  void NoteReadError(const error_code& ec) {
    std::lock_guard lk(mu_);
    if (closeCode_) return;
    if (ec == bws::error::closed) {
      const bws::close_reason& cr = ws_.reason();
      closeCode_ = cr.code == bws::close_code::none ? 1005 : int(cr.code);
      peerReason_ = std::string(cr.reason.data(), cr.reason.size());
    } else if (ec == bws::error::message_too_big) {
      closeCode_ = 1009;
    } else if (ec == bws::condition::protocol_violation) {
      closeCode_ = 1002;  // Beast has sent that
    }
  }

  // I/O thread.
  void ForceNow() {
    forced_ = true;
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    FailQueued();
    MaybeEnd();
  }

  // I/O thread: once the stream is done and no operation is in flight, the
  // socket is closed and the connection leaves the server's group.
  void MaybeEnd() {
    if (reading_ || writeInFlight_ || closeOp_) return;
    if (ws_.is_open() && !forced_) return;
    auto keep = shared_from_this();  // the group may hold the last other reference
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      ended_ = true;
      if (!closeCode_) closeCode_ = 1006;
    }
    error_code ec;
    beast::get_lowest_layer(ws_).close(ec);
    timer_.cancel();
    wtimer_.cancel();
    slot_.reset();
    cv_.notify_all();
    if (auto g = std::move(group_)) g->Remove(this);
  }

  bws::stream<PrefixedSocket, false> ws_;
  asio::steady_timer timer_;
  asio::steady_timer wtimer_;  // the limit of the write in flight
  const std::string subprotocol_;
  const std::chrono::milliseconds keepAlive_;

  std::mutex readMu_;  // one Read at a time
  std::atomic<size_t> readLimit_{kReadLimit};
  std::atomic<int64_t> writeTimeoutMs_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;  // ended_
  bool closeStarted_ = false;
  bool ended_ = false;
  int closeCode_ = 0;
  std::string peerReason_;

  // I/O thread.
  MessageBuffer rbuf_;
  bool reading_ = false, writeInFlight_ = false, closeOp_ = false, forced_ = false;
  std::deque<Out> outq_;
  std::function<void(Result<WSMessage>)> each_;  // ReadEach's receiver
  uint64_t wseq_ = 0;                            // counts the writes started
  std::shared_ptr<wsconn::Group> group_;
  std::shared_ptr<void> slot_;                                   // given up when the connection ends
  std::shared_ptr<const std::function<bool(WSMessage&)>> hook_;  // under mu_
};

// What the handler holds; dropping it closes the connection (1000).
class ServerWebSocket final : public WebSocket {
 public:
  explicit ServerWebSocket(std::shared_ptr<Core> c) : c_(std::move(c)) {}
  ~ServerWebSocket() override { c_->StartClose(1000, ""); }

  Status WriteText(std::string_view data) override { return c_->Write(false, data); }
  Status WriteBinary(std::string_view data) override { return c_->Write(true, data); }
  Status Post(bool binary, std::shared_ptr<const std::string> data, std::function<void(Status)> done) override {
    return c_->Post(binary, std::move(data), std::move(done));
  }
  Result<WSMessage> Read() override { return c_->Read(); }
  void SetReadHook(std::function<bool(WSMessage&)> hook) override { c_->SetReadHook(std::move(hook)); }
  bool ReadEach(std::function<void(Result<WSMessage>)> onMessage) override {
    return c_->ReadEach(std::move(onMessage));
  }
  void Close(int code, std::string_view reason) override {
    // Another thread may be blocked in Read and drop this object as soon as
    // that returns: the core stays alive for the rest of this call.
    std::shared_ptr<Core> keep = c_;
    keep->Close(code, reason);
  }
  void SetReadLimit(size_t bytes) override { c_->SetReadLimit(bytes); }
  void SetWriteTimeout(std::chrono::milliseconds limit) override { c_->SetWriteTimeout(limit); }
  int CloseCode() const override { return c_->CloseCode(); }
  std::string Subprotocol() const override { return c_->Subprotocol(); }

 private:
  std::shared_ptr<Core> c_;
};

}  // namespace

namespace wsconn {

void Group::Add(const std::shared_ptr<Core>& c) {
  std::lock_guard lk(mu_);
  members_[c.get()] = c;
  if (closing_) c->StartClose(1001, "going away");
}

void Group::Remove(Core* c) {
  std::shared_ptr<Core> last;  // released after the lock
  std::lock_guard lk(mu_);
  if (auto it = members_.find(c); it != members_.end()) {
    last = std::move(it->second);
    members_.erase(it);
  }
  cv_.notify_all();
}

void Group::CloseAll() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (const auto& [_, c] : members_) c->StartClose(1001, "going away");
}

bool Group::WaitEnded(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  if (cv_.wait_until(lk, deadline, [&] { return members_.empty(); })) return true;
  for (const auto& [_, c] : members_) c->Force();
  return false;
}

std::shared_ptr<Group> NewGroup() { return std::make_shared<Group>(); }

void TrimSoon() {
  static auto* timer = new asio::steady_timer(Io());  // used on the I/O thread only
  asio::post(Io(), [] {
    timer->expires_after(kTrimDelay);  // a trim already waiting waits longer
    timer->async_wait([](error_code ec) {
      if (!ec) ::malloc_trim(0);
    });
  });
}
void CloseAll(Group& g) { g.CloseAll(); }
bool WaitEnded(Group& g, Clock::time_point deadline) { return g.WaitEnded(deadline); }

}  // namespace wsconn

bool IsWebSocketUpgrade(const Request& r) { return AsksUpgrade(r) && VersionOK(r) && KeyOK(r); }

Result<std::unique_ptr<WebSocket>> Upgrade(ResponseWriter& w, Request& r, const UpgradeOptions& opts) {
  if (!AsksUpgrade(r)) {
    Error(w, kNotHandshake, 400);
    return Err(std::string(kNotHandshake));
  }
  if (!VersionOK(r)) {
    w.header().Set("Sec-WebSocket-Version", "13");
    Error(w, kBadVersion, 426);
    return Err(std::string(kBadVersion));
  }
  if (!KeyOK(r)) {
    Error(w, kNotHandshake, 400);
    return Err(std::string(kNotHandshake));
  }
  if (!opts.skipOriginCheck && !OriginAllowed(r, opts.originPatterns)) {
    Error(w, kBadOrigin, 403);
    return Err(std::string(kBadOrigin));
  }
  std::string subprotocol;
  std::vector<std::string> offered = HeaderList(r, "Sec-WebSocket-Protocol");
  if (opts.selectSubprotocol && !offered.empty()) {
    subprotocol = opts.selectSubprotocol(offered);
    // A client fails the connection on a subprotocol it did not offer.
    if (std::find(offered.begin(), offered.end(), subprotocol) == offered.end()) subprotocol.clear();
  }

  auto taken = wsconn::TakeConnection(w);
  if (!taken) {
    Error(w, taken.error().msg, 500);
    return taken.error();
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(taken->fd, reinterpret_cast<sockaddr*>(&local), &len);
  tcp::socket sock(Io());
  error_code ec;
  sock.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), taken->fd, ec);
  if (ec) {
    ::close(taken->fd);
    return Err("websocket: adopting the socket: " + ec.message());
  }
  auto core = std::make_shared<Core>(std::move(sock), std::move(taken->buffered), subprotocol, std::move(taken->slot),
                                     taken->keepAlive);

  bhttp::request<bhttp::empty_body> req{bhttp::verb::get, r.target, 11};
  for (const auto& [name, values] : r.header.all()) {
    for (const std::string& v : values) req.insert(name, v);
  }
  ec = core->Accept(req, opts.headers);
  if (ec) return Err("websocket: accept: " + ec.message());  // the socket closes with core
  // Only for wrappers that note the status: nothing more goes out through w.
  w.WriteHeader(101);
  core->Join(taken->group);
  return std::unique_ptr<WebSocket>(std::make_unique<ServerWebSocket>(std::move(core)));
}

}  // namespace juv::httpd
