// The wire side of the HTTP server: listeners, the workers that serve the
// connections, HTTP/1.x parsing with Boost.Beast, and the ResponseWriter that
// frames the handler's output. Beast and Asio are included here and, for
// WebSockets, in websocket_beast.cpp only: each such translation unit is slow
// to compile.
//
// Handlers are synchronous: they block, stream and upgrade to WebSockets on
// the thread that serves the connection, one connection per worker at a
// time. Workers wait, started ahead, for the next connection, so a request
// is answered by a thread that wakes rather than one that is created; more
// are started when every one is busy. So the threads are bounded by bounding
// the connections (each holds a slot under the cap), every wait of the
// connection itself has a deadline, and the threads are joined, not detached.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/httpd/fileserver.h"
#include "internal/httpd/server.h"
#include "internal/httpd/websocket.h"
#include "internal/logx/log.h"

namespace juv::httpd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr size_t kHeaderLimit = 1 << 20;                       // request line and header fields
constexpr size_t kResponseBuffer = 64 * 1024;                  // body held back to learn its length
constexpr size_t kDrainLimit = 256 * 1024;                     // unread body discarded to keep the connection
constexpr size_t kReadChunk = 16 * 1024;                       // socket read while waiting for a request
constexpr size_t kBodyReadLimit = 64 * 1024;                   // body bytes handed out per read
constexpr auto kLingerLimit = std::chrono::milliseconds(500);  // reading after our last byte
constexpr auto kHeaderDeadline = std::chrono::seconds(30);     // request line and headers
constexpr auto kIdleTimeout = std::chrono::seconds(120);       // kept-alive, waiting for the next request
constexpr auto kWriteTimeout = std::chrono::seconds(30);       // one write to a client that stops reading
constexpr int kMaxRequestsPerConn = 10000;
// Open connections, WebSockets included. A browser keeps about six per
// origin and each tab a few WebSockets; with agents, the command line and
// several tabs the host stays far below this, while each connection costs a
// thread and a descriptor.
constexpr int kMaxConns = 512;
constexpr auto kWebSocketIdle = std::chrono::seconds(60);    // silent peer cut; pinged at half
constexpr auto kRefusalNoteEvery = std::chrono::minutes(1);  // log of connections refused at the cap
constexpr auto kEvictWait = std::chrono::milliseconds(100);  // for a connection made to give up its slot
constexpr int kTrimAfterBurst = 16;  // connections open at once after which memory is handed back
// Workers kept waiting for connections: started with the first Serve, and a
// worker whose connection ended stays while fewer than this wait. A page
// load opens about six connections at once.
constexpr int kIdleWorkers = 6;
// Descriptors the process asks for: the connections under the cap besides
// the host's own files, terminals and agents.
constexpr rlim_t kOpenFilesWanted = 4096;

using Clock = std::chrono::steady_clock;

// Sockets only need an executor for their synchronous calls; it is never
// run, and it lives as long as the process so a connection may outlive its
// listener.
asio::io_context& Io() {
  static auto* io = new asio::io_context;
  return *io;
}

std::string JoinHostPort(asio::ip::address a, int port) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(port);
  return a.to_string() + ":" + std::to_string(port);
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

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool BodyAllowed(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

class TcpListener : public Listener {
 public:
  TcpListener(tcp::acceptor a, tcp::endpoint local) : acceptor_(std::move(a)), local_(local) {}
  ~TcpListener() override { Close(); }

  std::string Addr() const override { return JoinHostPort(local_.address(), local_.port()); }
  std::string IP() const override {
    std::string a = JoinHostPort(local_.address(), 0);
    a.resize(a.rfind(':'));
    if (!a.empty() && a.front() == '[') a = a.substr(1, a.size() - 2);
    return a;
  }
  int Port() const override { return local_.port(); }

  void Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    if (accepting_ == 0) {
      error_code ec;
      acceptor_.close(ec);
    } else {
      // A blocked accept() does not notice close(); shutdown() wakes it.
      ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    }
  }

  struct Accepted {
    std::optional<tcp::socket> socket;
    error_code ec;
    bool closed = false;
  };

  Accepted Accept() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return {std::nullopt, {}, true};
      ++accepting_;
    }
    // Close-on-exec from the start: a program the host starts meanwhile
    // must not hold its callers' connections.
    error_code ec;
    int fd;
    do {
      fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) ec = error_code(errno, boost::system::system_category());
    tcp::socket s(Io());
    if (fd >= 0) {
      s.assign(local_.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    std::lock_guard lk(mu_);
    if (--accepting_ == 0 && closed_) {
      error_code ignored;
      acceptor_.close(ignored);
    }
    if (closed_) return {std::nullopt, {}, true};
    if (ec) return {std::nullopt, ec, false};
    return {std::move(s), {}, false};
  }

 private:
  std::mutex mu_;
  tcp::acceptor acceptor_;
  tcp::endpoint local_;
  bool closed_ = false;
  int accepting_ = 0;
};

// Errors after which accept() may work again shortly (out of descriptors,
// a connection that died while queued).
bool TemporaryAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

Result<std::shared_ptr<Listener>> Listen(const std::string& host, int port) {
  std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
  if (port < 0 || port > 65535) return Err("listen tcp " + where + ": invalid port");
  std::string h = host;
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);

  std::vector<tcp::endpoint> candidates;
  error_code ec;
  if (h.empty()) {
    // Every interface, IPv6 and IPv4 alike when the system allows it.
    candidates.emplace_back(asio::ip::address_v6::any(), port);
    candidates.emplace_back(asio::ip::address_v4::any(), port);
  } else if (auto a = asio::ip::make_address(h, ec); !ec) {
    candidates.emplace_back(a, port);
  } else {
    tcp::resolver resolver(Io());
    auto results = resolver.resolve(h, std::to_string(port), ec);
    if (ec) return Err("listen tcp " + where + ": lookup " + h + ": " + ec.message());
    // IPv4 first, as a name like "localhost" is usually meant.
    for (auto& r : results) {
      if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
    }
    for (auto& r : results) {
      if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
    }
    if (candidates.empty()) return Err("listen tcp " + where + ": no address for " + h);
  }

  std::string lastErr;
  for (const tcp::endpoint& ep : candidates) {
    tcp::acceptor a(Io());
    const char* step = "socket";
    // Close-on-exec, so programs the host starts do not keep its port.
    const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      a.assign(ep.protocol(), fd, ec);
      if (ec) ::close(fd);
    }
    if (!ec) {
      a.set_option(asio::socket_base::reuse_address(true), ec);
      if (h.empty() && ep.address().is_v6()) a.set_option(asio::ip::v6_only(false), ec);
      step = "bind";
      if (!a.bind(ep, ec)) {
        step = "listen";
        if (!a.listen(asio::socket_base::max_listen_connections, ec)) {
          tcp::endpoint local = a.local_endpoint(ec);
          if (!ec) return std::shared_ptr<Listener>(std::make_shared<TcpListener>(std::move(a), local));
          step = "getsockname";
        }
      }
    }
    lastErr = "listen tcp " + where + ": " + step + ": " + ec.message();
  }
  return Err(lastErr);
}

namespace {

// The connections of a server under its cap.
struct Slots {
  std::atomic<int> open{0};
  std::atomic<int> peak{0};  // most open at once since the last trim
};

// A place under the connection cap, held by the connection and, after an
// upgrade, by its WebSocket.
struct Slot {
  explicit Slot(std::shared_ptr<Slots> s) : slots(std::move(s)) {}
  ~Slot() { slots->open.fetch_sub(1); }
  std::shared_ptr<Slots> slots;
};

// The allocator keeps what a burst of connections used. Once most of them
// have ended, that memory goes back to the system (a moment later, when
// what they left to other threads is freed too).
void TrimAfterBurst(Slots& s) {
  const int now = s.open.load();
  int peak = s.peak.load();
  if (peak >= kTrimAfterBurst && now <= peak / 4 && s.peak.compare_exchange_strong(peak, now)) wsconn::TrimSoon();
}

std::shared_ptr<void> TakeSlot(const std::shared_ptr<Slots>& s, int cap) {
  const int now = s->open.fetch_add(1) + 1;
  if (cap > 0 && now > cap) {
    s->open.fetch_sub(1);
    return nullptr;
  }
  for (int peak = s->peak.load(); now > peak && !s->peak.compare_exchange_weak(peak, now);) {
  }
  return std::make_shared<Slot>(s);
}

// A deadline `limit` after `from`; a limit of 0 is none.
Clock::time_point Deadline(Clock::time_point from, std::chrono::milliseconds limit) {
  return limit.count() > 0 ? from + limit : Clock::time_point::max();
}

// One connection. Its socket is non-blocking, and the connection is itself
// the blocking stream that Beast's parser and asio::write use: a read or
// write that would block waits in poll() until `deadline`.
struct Conn {
  Conn(tcp::socket s, std::shared_ptr<void> capSlot)
      : sock(std::move(s)), fd(sock.native_handle()), slot(std::move(capSlot)) {}
  tcp::socket sock;
  const int fd;
  std::string remoteAddr;
  const Clock::time_point acceptedAt = Clock::now();
  Clock::time_point deadline = Clock::time_point::max();  // of the current read or write
  bool timedOut = false;
  std::shared_ptr<void> slot;
  // Guarded by the server's mutex.
  bool idle = true;       // between requests
  bool firstHead = true;  // its first request head has not arrived yet
  bool closing = false;   // shut down by Shutdown, or to make room
  bool upgraded = false;  // the socket belongs to a WebSocket now

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    for (;;) {
      size_t n = sock.read_some(b, ec);
      if (ec != asio::error::would_block || !Wait(POLLIN, ec)) return n;
    }
  }
  // For a wait where nothing has arrived yet, as between requests: one
  // system call fewer than trying the read first.
  template <class Buffers>
  size_t read_some_when_ready(const Buffers& b, error_code& ec) {
    if (!Wait(POLLIN, ec)) return 0;
    return read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    for (;;) {
      size_t n = sock.write_some(b, ec);
      if (ec != asio::error::would_block || !Wait(POLLOUT, ec)) return n;
    }
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // True when the socket is ready (or has an error the next call reports).
  bool Wait(short events, error_code& ec) {
    for (;;) {
      int ms = -1;
      if (deadline != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        ms = int(std::min<int64_t>(left, INT_MAX));
      }
      pollfd p{fd, events, 0};
      int r = ::poll(&p, 1, ms);
      if (r > 0) {
        ec = {};
        return true;
      }
      if (r < 0 && errno != EINTR) {
        ec = error_code(errno, boost::system::system_category());
        return false;
      }
    }
    timedOut = true;
    ec = asio::error::timed_out;
    return false;
  }
};

// What the accept loops, the connections and Shutdown share.
struct ServerState {
  ServerState(Handler h, ServerOptions o) : handler(std::move(h)), opts(o) {}
  ~ServerState() {
    // The last reference may be dropped by that very thread, as it ends.
    if (!finished.joinable()) return;
    if (finished.get_id() == std::this_thread::get_id()) {
      finished.detach();
    } else {
      finished.join();
    }
  }
  Handler handler;
  const ServerOptions opts;
  std::mutex mu;
  std::condition_variable cv;
  bool shutting = false;
  std::set<std::shared_ptr<TcpListener>> listeners;
  std::set<Conn*> conns;
  std::shared_ptr<wsconn::Group> websockets = wsconn::NewGroup();
  std::shared_ptr<Slots> slots = std::make_shared<Slots>();
  // The worker that ended last; the next one to end, or Shutdown, joins it,
  // so every thread is joined by another.
  std::thread finished;
  // Accepted connections no worker has taken yet, and the workers: their
  // threads by id (each takes its own handle as it ends), and how many wait.
  std::deque<std::unique_ptr<Conn>> waiting;
  std::map<std::thread::id, std::thread> workers;
  int idleWorkers = 0;
  std::condition_variable work;  // a connection waits, or shutting
  Clock::time_point refusalNoted{};
  int refused = 0;  // since the last note

  bool ShuttingDown() {
    std::lock_guard lk(mu);
    return shutting;
  }
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

// One request and its response on a connection: the body source the handler
// reads from and the writer it answers through.
class Exchange : public ResponseWriter {
 public:
  Exchange(ServerState& srv, Conn& c, beast::flat_buffer& buf, Parser& p, bool http11, bool head, bool keepAlive,
           bool expectContinue)
      : srv_(srv),
        c_(c),
        buf_(buf),
        p_(p),
        http11_(http11),
        head_(head),
        keepAlive_(keepAlive),
        expectContinue_(expectContinue) {}

  // ResponseWriter.
  Header& header() override { return header_; }

  void WriteHeader(int status) override {
    if (status_) return;
    if (status < 100 || status > 999) {
      logx::Printf("http: invalid WriteHeader code {}", status);
      status = 500;
    }
    status_ = status;
    // Changes to the header after this point are not sent.
    sent_ = header_;
  }

  size_t Write(std::string_view data) override {
    if (!status_) WriteHeader(200);
    if (!BodyAllowed(status_) || broken_ || data.empty()) return 0;
    if (declaredLength_ >= 0 && written_ + int64_t(data.size()) > declaredLength_ && committed_ && !head_) {
      return 0;  // more than the Content-Length the handler announced
    }
    written_ += int64_t(data.size());
    if (!committed_) {
      pending_.append(data);
      if (pending_.size() > kResponseBuffer && Commit(false)) SendPending();
      return broken_ ? 0 : data.size();
    }
    SendBody(data);
    return broken_ ? 0 : data.size();
  }

  bool Flush() override {
    if (!status_) WriteHeader(200);
    if (broken_) return false;
    // The head goes out with the first piece of the body: a reader wakes
    // once for both (a stream's first chunk comes no later than its head).
    if (!committed_) return Commit(false, true);
    SendPending();
    return !broken_;
  }

  int Status() const override { return status_; }

  // Hands the socket over to a WebSocket (see wsconn::TakeConnection).
  Result<wsconn::Taken> TakeOver() {
    if (takenOver_) return Err("websocket: connection already taken over");
    if (committed_ || status_) return Err("websocket: the reply has already begun");
    if (broken_) return Err("websocket: connection lost");
    if (!p_.is_done()) return Err("websocket: upgrade request with a body");
    wsconn::Taken t;
    // Frames a client sent right behind its request are already read.
    t.buffered = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    {
      std::lock_guard lk(srv_.mu);
      // From here on Shutdown leaves this descriptor alone.
      c_.upgraded = true;
    }
    error_code ec;
    t.fd = c_.sock.release(ec);
    if (ec) {
      // Not expected on a plain socket; the connection ends as any other.
      std::lock_guard lk(srv_.mu);
      c_.upgraded = false;
      return Err("websocket: taking over the connection: " + ec.message());
    }
    t.group = srv_.websockets;
    t.slot = c_.slot;
    t.keepAlive = srv_.opts.webSocketIdle;
    takenOver_ = true;
    return t;
  }
  bool TakenOver() const { return takenOver_; }

  // Body source, used through RequestBody.
  Result<size_t> ReadBody(std::string& out, size_t n) {
    if (n == 0 || p_.is_done()) return size_t{0};
    if (bodyFailed_) return Err("http: request body unreadable");
    if (expectContinue_ && !sentContinue_ && !committed_) {
      // The client waits for this before it sends the body.
      sentContinue_ = true;
      if (!SendRaw("HTTP/1.1 100 Continue\r\n\r\n")) return Err("http: connection lost");
    }
    n = std::min(n, kBodyReadLimit);  // room is made in out before the read
    const size_t old = out.size();
    out.resize(old + n);
    for (;;) {
      auto& body = p_.get().body();
      body.data = out.data() + old;
      body.size = n;
      body.more = true;
      error_code ec;
      c_.deadline = Deadline(Clock::now(), srv_.opts.idleTimeout);
      bhttp::read_some(c_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = n - p_.get().body().size;
      if (ec) {
        bodyFailed_ = true;
        out.resize(old + got);
        if (got) return got;
        return Err("http: reading request body: " + ec.message());
      }
      if (got > 0 || p_.is_done()) {
        out.resize(old + got);
        return got;
      }
    }
  }

  // After the handler: discard what is left of the body (within a limit),
  // send what is buffered and end the response. True when the connection
  // may carry another request.
  bool Finish() {
    if (!status_) WriteHeader(200);
    DrainBody();
    if (!committed_) {
      if (!Commit(true)) return false;
      SendPending();
    } else if (chunked_ && !broken_) {
      SendRaw("0\r\n\r\n");
    }
    if (declaredLength_ >= 0 && !head_ && BodyAllowed(status_) && written_ < declaredLength_) {
      closeAfter_ = true;  // the client still waits for bytes that will not come
    }
    return !broken_ && !closeAfter_;
  }

  // The handler threw: answer 500 when nothing is on the wire yet.
  void Abort() {
    closeAfter_ = true;
    if (committed_ || broken_) return;
    SendRaw(std::string(http11_ ? "HTTP/1.1" : "HTTP/1.0") +
            " 500 Internal Server Error\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 22\r\nConnection: close\r\n\r\nInternal Server Error\n");
    committed_ = true;
  }

 private:
  void DrainBody() {
    if (p_.is_done() || bodyFailed_ || broken_) return;
    if (expectContinue_ && !sentContinue_) {
      // The client holds the body back until asked; the connection cannot be reused.
      closeAfter_ = true;
      return;
    }
    std::string scratch;
    size_t total = 0;
    while (!p_.is_done() && total <= kDrainLimit) {
      scratch.clear();
      auto n = ReadBody(scratch, 32 * 1024);
      if (!n) {
        closeAfter_ = true;
        return;
      }
      total += *n;
    }
    if (!p_.is_done()) closeAfter_ = true;
  }

  // Sends the status line and headers. final: the whole body is in pending_;
  // withPending: what is buffered follows in the same write.
  bool Commit(bool final, bool withPending = false) {
    committed_ = true;
    Header h = sent_;
    h.Del("Transfer-Encoding");  // the framing is ours to choose
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(int64_t(std::time(nullptr))));

    if (h.Has("Content-Length")) {
      int64_t v = -1;
      std::string s = h.Get("Content-Length");
      if (!s.empty() && s.size() < 19 && s.find_first_not_of("0123456789") == std::string::npos) v = std::stoll(s);
      if (v < 0) {
        logx::Printf("http: invalid Content-Length of {} from handler", logx::Quote(s));
        h.Del("Content-Length");
      }
      declaredLength_ = v;
    }
    if (BodyAllowed(status_)) {
      if (!h.Has("Content-Type") && written_ > 0) h.Set("Content-Type", SniffContentType(pending_));
      if (declaredLength_ >= 0) {
        // as the handler said
      } else if (final) {
        // A HEAD handler that writes nothing says nothing about the length.
        if (!head_ || written_ > 0) h.Set("Content-Length", std::to_string(written_));
      } else if (head_) {
        // no body follows either way
      } else if (http11_) {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      } else {
        closeAfter_ = true;  // HTTP/1.0: the end of the body is the end of the connection
      }
    } else {
      h.Del("Content-Length");
      if (status_ == 304) h.Del("Content-Type");
      declaredLength_ = -1;
    }

    if (IEquals(h.Get("Connection"), "close")) closeAfter_ = true;
    if (!keepAlive_ || srv_.ShuttingDown()) closeAfter_ = true;
    if (closeAfter_) {
      h.Set("Connection", "close");
    } else if (!http11_) {
      h.Set("Connection", "keep-alive");
    }

    std::string text = StatusText(status_);
    if (text.empty()) text = "status code " + std::to_string(status_);
    std::string out = std::string(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(status_) + " " + text + "\r\n";
    for (const auto& [name, values] : h.all()) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) continue;
      for (std::string v : values) {
        // A line break in a value would start a header of the value's choosing.
        std::replace(v.begin(), v.end(), '\r', ' ');
        std::replace(v.begin(), v.end(), '\n', ' ');
        out += name + ": " + v + "\r\n";
      }
    }
    out += "\r\n";
    if (final) return SendWithPending(out);
    if (withPending) return SendHeadAndPending(out);
    return SendRaw(out);
  }

  // The head and the buffered start of a body that goes on, framed as
  // SendBody frames it, in one write.
  bool SendHeadAndPending(std::string_view head) {
    std::string data = std::move(pending_);
    pending_.clear();
    if (head_ || !BodyAllowed(status_)) data.clear();
    if (declaredLength_ >= 0)
      data.resize(std::min(data.size(), size_t(std::max<int64_t>(0, declaredLength_ - sentBody_))));
    if (data.empty()) return SendRaw(head);
    if (broken_) return false;
    sentBody_ += int64_t(data.size());
    char size[32];
    int len = chunked_ ? std::snprintf(size, sizeof size, "%zx\r\n", data.size()) : 0;
    std::array<asio::const_buffer, 4> bufs = {asio::buffer(head.data(), head.size()), asio::buffer(size, size_t(len)),
                                              asio::buffer(data.data(), data.size()),
                                              asio::buffer("\r\n", chunked_ ? 2 : 0)};
    error_code ec;
    c_.deadline = Deadline(Clock::now(), srv_.opts.writeTimeout);
    asio::write(c_, bufs, ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  // The head and the whole body in one write: a small answer costs one
  // system call.
  bool SendWithPending(std::string_view head) {
    if (broken_) return false;
    std::string_view body = pending_;
    if (head_ || !BodyAllowed(status_)) body = {};
    if (declaredLength_ >= 0) body = body.substr(0, size_t(std::max<int64_t>(0, declaredLength_ - sentBody_)));
    sentBody_ += int64_t(body.size());
    std::array<asio::const_buffer, 2> bufs = {asio::buffer(head.data(), head.size()),
                                              asio::buffer(body.data(), body.size())};
    error_code ec;
    c_.deadline = Deadline(Clock::now(), srv_.opts.writeTimeout);
    asio::write(c_, bufs, ec);
    pending_.clear();
    if (ec) broken_ = true;
    return !broken_;
  }

  void SendPending() {
    if (pending_.empty()) return;
    std::string data = std::move(pending_);
    pending_.clear();
    SendBody(data);
  }

  void SendBody(std::string_view data) {
    if (head_ || broken_ || data.empty() || !BodyAllowed(status_)) return;
    if (declaredLength_ >= 0) {
      int64_t room = declaredLength_ - sentBody_;
      if (room <= 0) return;
      if (int64_t(data.size()) > room) data = data.substr(0, size_t(room));
    }
    sentBody_ += int64_t(data.size());
    if (!chunked_) {
      SendRaw(data);
      return;
    }
    char size[32];
    int len = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::array<asio::const_buffer, 3> bufs = {asio::buffer(size, size_t(len)), asio::buffer(data.data(), data.size()),
                                              asio::buffer("\r\n", 2)};
    error_code ec;
    c_.deadline = Deadline(Clock::now(), srv_.opts.writeTimeout);
    asio::write(c_, bufs, ec);
    if (ec) broken_ = true;
  }

  bool SendRaw(std::string_view data) {
    if (broken_) return false;
    error_code ec;
    c_.deadline = Deadline(Clock::now(), srv_.opts.writeTimeout);
    asio::write(c_, asio::buffer(data.data(), data.size()), ec);
    if (ec) broken_ = true;
    return !broken_;
  }

  ServerState& srv_;
  Conn& c_;
  beast::flat_buffer& buf_;
  Parser& p_;
  const bool http11_, head_, keepAlive_, expectContinue_;

  Header header_, sent_;
  int status_ = 0;
  bool committed_ = false, chunked_ = false, broken_ = false, closeAfter_ = false;
  bool sentContinue_ = false, bodyFailed_ = false, takenOver_ = false;
  int64_t declaredLength_ = -1;  // Content-Length set by the handler
  int64_t written_ = 0;          // body bytes the handler wrote
  int64_t sentBody_ = 0;         // body bytes on the wire
  std::string pending_;
};

// The handler's view of the request body; it stops working once the
// exchange it belongs to is over.
class RequestBody : public BodySource {
 public:
  explicit RequestBody(Exchange* x) : x_(x) {}
  Result<size_t> Read(std::string& out, size_t n) override {
    if (!x_) return Err("http: read of a request body after its handler returned");
    return x_->ReadBody(out, n);
  }
  void Detach() { x_ = nullptr; }

 private:
  Exchange* x_;
};

void SendError(ServerState& srv, Conn& c, int status) {
  std::string text = std::to_string(status) + " " + StatusText(status);
  std::string out =
      "HTTP/1.1 " + text + "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" + text;
  error_code ec;
  c.deadline = Deadline(Clock::now(), srv.opts.writeTimeout);
  asio::write(c, asio::buffer(out), ec);
}

// Reads and answers one request whose first bytes are in buf, its head
// within c.deadline. True when the connection may carry another; last: it
// may not.
bool ServeOne(ServerState& srv, Conn& c, beast::flat_buffer& buf, bool last) {
  Parser p;
  p.header_limit(kHeaderLimit);
  p.body_limit((std::numeric_limits<std::uint64_t>::max)());  // handlers set their own caps
  error_code ec;
  bhttp::read_header(c, buf, p, ec);
  // The handler's time is its own; reads and writes set their deadlines.
  c.deadline = Clock::time_point::max();
  if (c.firstHead) {
    std::lock_guard lk(srv.mu);
    c.firstHead = false;
  }
  if (ec) {
    if (ec == bhttp::error::end_of_stream ||
        ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) {
      return false;  // the peer went away
    }
    SendError(srv, c, ec == bhttp::error::header_limit ? 431 : 400);
    return false;
  }
  auto& msg = p.get();
  unsigned version = msg.version();
  if (version / 10 != 1) {
    SendError(srv, c, 505);
    return false;
  }
  const bool http11 = version >= 11;

  Request req;
  req.method = std::string(msg.method_string());
  req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
  req.remoteAddr = c.remoteAddr;
  size_t hosts = 0;
  for (const auto& f : msg) {
    req.header.Add(std::string(f.name_string()), std::string(f.value()));
    hosts += f.name() == bhttp::field::host;
  }
  if (hosts > 1 || (http11 && hosts == 0)) {
    SendError(srv, c, 400);
    return false;
  }
  req.host = req.header.Get("Host");
  std::string_view target(msg.target().data(), msg.target().size());
  if (req.method == "CONNECT" && !target.empty() && target[0] != '/') {
    req.target = std::string(target);
    req.host = req.target;
  } else if (!SetRequestTarget(req, target)) {
    SendError(srv, c, 400);
    return false;
  }
  if (auto n = p.content_length()) {
    req.contentLength = int64_t(*n);
  } else {
    req.contentLength = p.chunked() ? -1 : 0;
  }
  const bool expectContinue = http11 && IEquals(req.header.Get("Expect"), "100-continue") && !p.is_done();

  Exchange x(srv, c, buf, p, http11, req.method == "HEAD", msg.keep_alive() && !last, expectContinue);
  auto body = std::make_shared<RequestBody>(&x);
  req.SetBody(body);
  // A peek that sees the end of the stream: the client closed its end. A
  // pipelined next request shows as bytes, not as gone.
  req.clientGone = [&srv, &c] {
    {
      std::lock_guard lk(srv.mu);
      if (c.closing) return true;
    }
    char b;
    ssize_t n = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0) return true;
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
  };
  bool keep = true;
  // A WebSocket upgrade takes the connection over inside the handler: the
  // socket and what `buf` holds go to the WebSocket, and nothing here touches
  // them again.
  try {
    srv.handler(x, req);
  } catch (const std::exception& e) {
    logx::Printf("http: panic serving {}: {}", c.remoteAddr, e.what());
    if (!x.TakenOver()) x.Abort();
    keep = false;
  } catch (...) {
    logx::Printf("http: panic serving {}: unknown exception", c.remoteAddr);
    if (!x.TakenOver()) x.Abort();
    keep = false;
  }
  if (x.TakenOver()) keep = false;
  if (keep) keep = x.Finish();
  body->Detach();
  return keep;
}

// Our side is done; give the peer a moment to read the reply before the
// close, since unread input would make the kernel reset the connection.
void CloseConn(Conn& c, bool linger) {
  error_code ec;
  c.sock.shutdown(tcp::socket::shutdown_send, ec);
  if (linger && !ec) {
    auto deadline = std::chrono::steady_clock::now() + kLingerLimit;
    char scratch[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{c.fd, POLLIN, 0};
      if (::poll(&pfd, 1, int(left.count())) <= 0) break;
      ssize_t n = ::recv(c.fd, scratch, sizeof scratch, 0);
      if (n <= 0) break;
    }
  }
  c.sock.close(ec);
}

// Serves requests until the connection should end; linger: the close is ours.
// The first request head is due within the header deadline of the accept;
// a later one within the idle time-out for its first byte and the header
// deadline from there.
void ServeRequests(ServerState& srv, Conn& c, beast::flat_buffer& buf, bool& linger) {
  const ServerOptions& o = srv.opts;
  for (int served = 0;; ++served) {
    {
      std::lock_guard lk(srv.mu);
      if (srv.shutting) break;
      c.idle = buf.size() == 0;
    }
    Clock::time_point headFrom = served == 0 ? c.acceptedAt : Clock::now();
    if (buf.size() == 0) {
      // Waiting for the next request: an idle connection that Shutdown may close.
      c.deadline = served == 0 ? Deadline(headFrom, o.headerDeadline) : Deadline(headFrom, o.idleTimeout);
      error_code ec;
      size_t n = c.read_some_when_ready(buf.prepare(kReadChunk), ec);
      if (ec || n == 0) break;
      buf.commit(n);
      if (served > 0) headFrom = Clock::now();
    }
    {
      std::lock_guard lk(srv.mu);
      if (c.closing) break;
      c.idle = false;
    }
    c.deadline = Deadline(headFrom, o.headerDeadline);
    const bool last = o.maxRequestsPerConn > 0 && served + 1 >= o.maxRequestsPerConn;
    if (!ServeOne(srv, c, buf, last)) {
      linger = true;
      break;
    }
  }
}

void ServeConn(ServerState& srv, std::unique_ptr<Conn> c) {
  beast::flat_buffer buf;
  bool linger = false;
  try {
    ServeRequests(srv, *c, buf, linger);
  } catch (const std::exception& e) {
    // Out of memory or the like: this connection ends, the process goes on.
    logx::Printf("http: connection from {} failed: {}", c->remoteAddr, e.what());
  }
  bool upgraded;
  {
    std::lock_guard lk(srv.mu);
    srv.conns.erase(c.get());
    // A peer that let a deadline pass is not waited for.
    linger = linger && !c->closing && !srv.shutting && !c->timedOut;
    upgraded = c->upgraded;
  }
  // Closed only after it left the set, so Shutdown never touches a reused
  // descriptor. An upgraded socket is the WebSocket's to close.
  if (!upgraded) CloseConn(*c, linger);
  c.reset();  // gives up the slot (unless a WebSocket holds it)
  TrimAfterBurst(*srv.slots);
  std::lock_guard lk(srv.mu);
  srv.cv.notify_all();
}

// A worker: serves one waiting connection after another. It ends at
// Shutdown once none waits, or after a connection when enough others wait.
void Work(std::shared_ptr<ServerState> srv) {
  std::unique_lock lk(srv->mu);
  for (;;) {
    ++srv->idleWorkers;
    srv->work.wait(lk, [&] { return !srv->waiting.empty() || srv->shutting; });
    --srv->idleWorkers;
    if (srv->waiting.empty()) break;  // shutting
    std::unique_ptr<Conn> c = std::move(srv->waiting.front());
    srv->waiting.pop_front();
    lk.unlock();
    ServeConn(*srv, std::move(c));
    lk.lock();
    if (srv->idleWorkers >= kIdleWorkers && srv->waiting.empty()) break;
  }
  std::thread self;
  if (auto it = srv->workers.find(std::this_thread::get_id()); it != srv->workers.end()) {
    self = std::move(it->second);
    srv->workers.erase(it);
  }
  std::thread previous = std::exchange(srv->finished, std::move(self));
  srv->cv.notify_all();
  lk.unlock();
  if (previous.joinable()) previous.join();  // it has ended, or is about to
}

// Under the server's mutex. False when no thread could be had.
bool StartWorker(const std::shared_ptr<ServerState>& srv) {
  try {
    std::thread t(Work, srv);
    // The worker takes its handle from here as it ends, under this lock.
    srv->workers.emplace(t.get_id(), std::move(t));
    return true;
  } catch (const std::system_error& e) {
    logx::Printf("http: no thread for a worker: {}", e.what());
    return false;
  }
}

// At the cap: the oldest connection still waiting for its first request head
// gives up its slot, so that silent peers cannot keep everyone else out.
// Null when every slot serves a request (or it did not come free in time).
std::shared_ptr<void> MakeRoom(ServerState& srv) {
  std::unique_lock lk(srv.mu);
  Conn* oldest = nullptr;
  for (Conn* c : srv.conns) {
    if (c->firstHead && !c->closing && !c->upgraded && (!oldest || c->acceptedAt < oldest->acceptedAt)) oldest = c;
  }
  if (!oldest) return nullptr;
  oldest->closing = true;
  ::shutdown(oldest->fd, SHUT_RDWR);
  srv.cv.wait_for(lk, kEvictWait, [&] { return srv.slots->open.load() < srv.opts.maxConns; });
  lk.unlock();
  return TakeSlot(srv.slots, srv.opts.maxConns);
}

void NoteRefusal(ServerState& srv) {
  std::lock_guard lk(srv.mu);
  ++srv.refused;
  const auto now = Clock::now();
  if (srv.refusalNoted != Clock::time_point{} && now - srv.refusalNoted < kRefusalNoteEvery) return;
  logx::Printf("http: {} connections open, the most allowed; new ones are closed ({} so far)", srv.opts.maxConns,
               srv.refused);
  srv.refusalNoted = now;
  srv.refused = 0;
}

// Room for the connections under the cap besides the host's own files.
void RaiseOpenFileLimit() {
  static std::once_flag once;
  std::call_once(once, [] {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= kOpenFilesWanted) return;
    r.rlim_cur = r.rlim_max == RLIM_INFINITY ? kOpenFilesWanted : std::min(r.rlim_max, kOpenFilesWanted);
    (void)::setrlimit(RLIMIT_NOFILE, &r);
  });
}

std::optional<std::chrono::milliseconds> EnvMillis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end || n < 0) return std::nullopt;
  return std::chrono::milliseconds(n);
}

}  // namespace

struct HttpServer::Impl : ServerState {
  using ServerState::ServerState;
};

ServerOptions DefaultServerOptions() {
  ServerOptions o;
  o.headerDeadline = kHeaderDeadline;
  o.idleTimeout = kIdleTimeout;
  o.writeTimeout = kWriteTimeout;
  o.maxRequestsPerConn = kMaxRequestsPerConn;
  o.maxConns = kMaxConns;
  o.webSocketIdle = kWebSocketIdle;
  return o;
}

ServerOptions ServerOptionsFromEnv() {
  ServerOptions o = DefaultServerOptions();
  // Test knobs: the end-to-end tests shorten these against the real program.
  if (auto ms = EnvMillis("JUV_HTTP_HEADER_DEADLINE_MS")) o.headerDeadline = *ms;
  if (auto ms = EnvMillis("JUV_HTTP_WS_KEEPALIVE_MS")) o.webSocketIdle = *ms;
  return o;
}

HttpServer::HttpServer(Handler h, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(h), opts)) {
  RaiseOpenFileLimit();
}

HttpServer::~HttpServer() {
  bool running;
  {
    std::lock_guard lk(impl_->mu);
    running = !impl_->shutting;
  }
  if (running) Shutdown(std::chrono::milliseconds(0));
}

Status HttpServer::Serve(std::shared_ptr<Listener> l) {
  // Its own reference: the server object may go away while this call returns.
  std::shared_ptr<Impl> impl = impl_;
  auto tl = std::dynamic_pointer_cast<TcpListener>(l);
  if (!tl) return Err("http: Serve needs a listener made by Listen");
  {
    std::lock_guard lk(impl->mu);
    if (impl->shutting) {
      tl->Close();
      return Status::Ok();
    }
    impl->listeners.insert(tl);
  }
  auto forget = [&] {
    std::lock_guard lk(impl->mu);
    impl->listeners.erase(tl);
  };
  {
    std::lock_guard lk(impl->mu);
    while (!impl->shutting && static_cast<int>(impl->workers.size()) < kIdleWorkers && StartWorker(impl)) {
    }
  }
  std::chrono::milliseconds backoff(0);
  for (;;) {
    TcpListener::Accepted a = tl->Accept();
    if (a.closed) {
      forget();
      return Status::Ok();
    }
    if (a.ec) {
      if (TemporaryAcceptError(a.ec)) {
        backoff =
            backoff.count() ? std::min(backoff * 2, std::chrono::milliseconds(1000)) : std::chrono::milliseconds(5);
        logx::Printf("http: Accept error: {}; retrying in {}ms", a.ec.message(), backoff.count());
        std::this_thread::sleep_for(backoff);
        continue;
      }
      forget();
      tl->Close();
      return Err("http: accept on " + tl->Addr() + ": " + a.ec.message());
    }
    backoff = std::chrono::milliseconds(0);

    // Past the cap a new connection is closed at once, never queued.
    std::shared_ptr<void> slot = TakeSlot(impl->slots, impl->opts.maxConns);
    if (!slot) slot = MakeRoom(*impl);
    if (!slot) {
      NoteRefusal(*impl);
      continue;  // the socket closes with a
    }
    error_code ec;
    a.socket->set_option(tcp::no_delay(true), ec);
    a.socket->set_option(asio::socket_base::keep_alive(true), ec);
    a.socket->non_blocking(true, ec);
    if (ec) continue;  // every wait below relies on it
    auto conn = std::make_unique<Conn>(std::move(*a.socket), std::move(slot));
    auto remote = conn->sock.remote_endpoint(ec);
    conn->remoteAddr = ec ? "" : JoinHostPort(remote.address(), remote.port());
    Conn* raw = conn.get();
    std::lock_guard lk(impl->mu);
    if (impl->shutting) continue;  // the socket closes with conn
    if (impl->waiting.size() >= static_cast<size_t>(impl->idleWorkers) && !StartWorker(impl)) {
      // Every worker is busy and no other can be had: the connection is
      // dropped and serving goes on.
      logx::Printf("http: no worker for a connection from {}", conn->remoteAddr);
      continue;
    }
    impl->conns.insert(raw);
    impl->waiting.push_back(std::move(conn));
    impl->work.notify_one();
  }
}

bool HttpServer::Shutdown(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lk(impl_->mu);
  impl_->shutting = true;
  for (const auto& l : impl_->listeners) l->Close();
  // Connections that wait for a request end now; the others end after their
  // current reply, which tells the client the connection closes.
  for (Conn* c : impl_->conns) {
    if (c->idle && !c->upgraded) {
      c->closing = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // WebSockets are told the server goes away; handlers blocked reading them
  // wake up and return. Waiting workers end.
  wsconn::CloseAll(*impl_->websockets);
  impl_->work.notify_all();
  bool ok = impl_->cv.wait_until(lk, deadline, [&] { return impl_->conns.empty(); });
  if (!ok) {
    for (Conn* c : impl_->conns) {
      if (c->upgraded) continue;
      c->closing = true;
      ::shutdown(c->fd, SHUT_RDWR);
    }
  }
  // The workers end once their connections have.
  ok = impl_->cv.wait_until(lk, deadline, [&] { return impl_->workers.empty(); }) && ok;
  std::thread last;
  if (impl_->finished.get_id() != std::this_thread::get_id()) last = std::move(impl_->finished);
  lk.unlock();
  // The last thread to end joins the one before it, and so on.
  if (last.joinable()) last.join();
  return wsconn::WaitEnded(*impl_->websockets, deadline) && ok;
}

namespace wsconn {

Result<Taken> TakeConnection(ResponseWriter& w) {
  for (ResponseWriter* p = &w; p; p = p->Unwrap()) {
    if (auto* x = dynamic_cast<Exchange*>(p)) return x->TakeOver();
  }
  return Err("websocket: the response writer is not a connection's");
}

}  // namespace wsconn

}  // namespace juv::httpd
