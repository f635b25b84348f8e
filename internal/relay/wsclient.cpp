// The only Beast translation unit of the relay (slow to compile): every
// operation runs on the connection's own I/O thread; callers wait on it.
#include "internal/relay/wsclient.h"

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/httpd/message_buffer.h"

namespace juv::relay {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr size_t kRefusalBodyCap = 2048;
constexpr size_t kMaskBuffer = 256 * 1024 + 64;
constexpr auto kCloseWait = std::chrono::seconds(2);

struct Target {
  bool tls = false;
  std::string host, port, path;
};

Result<Target> parseURL(const std::string& url) {
  Target t;
  std::string rest;
  if (url.rfind("wss://", 0) == 0) {
    t.tls = true;
    rest = url.substr(6);
  } else if (url.rfind("ws://", 0) == 0) {
    rest = url.substr(5);
  } else {
    return Err("malformed ws or wss URL");
  }
  size_t slash = rest.find_first_of("/?");
  std::string hp = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!t.path.empty() && t.path[0] == '?') t.path = "/" + t.path;
  if (!hp.empty() && hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string::npos) return Err("malformed ws or wss URL");
    t.host = hp.substr(1, end - 1);
    if (end + 1 < hp.size() && hp[end + 1] == ':') t.port = hp.substr(end + 2);
  } else if (size_t c = hp.rfind(':'); c != std::string::npos) {
    t.host = hp.substr(0, c);
    t.port = hp.substr(c + 1);
  } else {
    t.host = hp;
  }
  if (t.host.empty()) return Err("malformed ws or wss URL");
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  return t;
}

template <class Next>
class Conn final : public WSConn {
 public:
  template <class... A>
  explicit Conn(A&&... a) : ws_(ioc_, std::forward<A>(a)...) {
    th_ = std::thread([this] { ioc_.run(); });
  }
  // Timers of the WebSocket may still be pending: the loop is stopped, not
  // drained, and the socket closes with the stream.
  ~Conn() override {
    Close();
    work_.reset();
    ioc_.stop();
    if (th_.joinable()) th_.join();
  }

  websocket::stream<Next>& ws() { return ws_; }
  asio::io_context& ioc() { return ioc_; }

  void startReading() {
    ws_.async_read(rbuf_, [this](beast::error_code ec, size_t) {
      if (ec) {
        std::string why;
        {
          std::lock_guard lk(mu_);
          ended_ = true;
          why_ = ec == websocket::error::closed ? "websocket closed" : ec.message();
          why = why_;
        }
        readEnded_ = true;
        cv_.notify_all();
        if (deliver_) deliver_(Err(why));
        return;
      }
      if (deliver_) {
        deliver_(rbuf_.Take());
      } else {
        std::lock_guard lk(mu_);
        inbox_.push_back(rbuf_.Take());
        cv_.notify_all();
      }
      startReading();
    });
  }

  // Messages go to deliver on this connection's thread from now on, those
  // read before first.
  bool Deliver(std::function<void(Result<std::string>)> deliver) override {
    asio::post(ioc_, [this, deliver = std::move(deliver)]() mutable {
      std::deque<std::string> early;
      std::string why;
      {
        std::lock_guard lk(mu_);
        early.swap(inbox_);
        why = why_;
      }
      deliver_ = std::move(deliver);
      for (auto& m : early) deliver_(std::move(m));
      if (readEnded_) deliver_(Err(why));
    });
    return true;
  }

  void StopDelivery() override {
    if (ioc_.get_executor().running_in_this_thread()) {
      deliver_ = nullptr;
      return;
    }
    std::promise<void> done;
    asio::post(ioc_, [this, &done] {
      deliver_ = nullptr;
      done.set_value();
    });
    done.get_future().wait();
  }

  Result<std::string> Read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inbox_.empty() || ended_; });
    if (inbox_.empty()) return Err(why_);
    std::string m = std::move(inbox_.front());
    inbox_.pop_front();
    return m;
  }

  Status Write(std::string b) override {
    auto done = std::make_shared<std::promise<beast::error_code>>();
    auto fut = done->get_future();
    Out o;
    o.owned = std::move(b);
    o.done = [done](beast::error_code ec) { done->set_value(ec); };
    asio::post(ioc_, [this, o = std::move(o)]() mutable { enqueue(std::move(o)); });
    if (writeTimeout_.count() > 0 && fut.wait_for(writeTimeout_) != std::future_status::ready) {
      Close();
      return Err("write timeout");
    }
    beast::error_code ec = fut.get();
    if (ec) return Err(ec.message());
    return Status::Ok();
  }

  // The two pieces go into the masking buffer as they are. They are the
  // caller's: on a time-out the write is cut and waited for before returning.
  Status WriteFrame(std::string_view head, std::string_view body) override {
    std::promise<beast::error_code> done;
    auto fut = done.get_future();
    Out o;
    o.head = head;
    o.body = body;
    o.done = [&done](beast::error_code ec) { done.set_value(ec); };
    asio::post(ioc_, [this, o = std::move(o)]() mutable { enqueue(std::move(o)); });
    if (writeTimeout_.count() > 0 && fut.wait_for(writeTimeout_) != std::future_status::ready) {
      Close();
      fut.wait();
      return Err("write timeout");
    }
    beast::error_code ec = fut.get();
    if (ec) return Err(ec.message());
    return Status::Ok();
  }

  bool CanPostFrames() const override { return true; }
  void PostFrame(std::string head, std::string_view body, std::function<void(Status)> done) override {
    Out o;
    o.owned = std::move(head);
    o.body = body;
    o.done = [done = std::move(done)](beast::error_code ec) { done(ec ? Status(Err(ec.message())) : Status::Ok()); };
    if (ioc_.get_executor().running_in_this_thread())
      enqueue(std::move(o));
    else
      asio::post(ioc_, [this, o = std::move(o)]() mutable { enqueue(std::move(o)); });
  }

  void Post(std::string frame) override {
    Out o;
    o.owned = std::move(frame);
    if (ioc_.get_executor().running_in_this_thread())
      enqueue(std::move(o));
    else
      asio::post(ioc_, [this, o = std::move(o)]() mutable { enqueue(std::move(o)); });
  }

  void Close() override {
    {
      std::lock_guard lk(mu_);
      if (!ended_) why_ = "websocket closed";
      ended_ = true;
      if (shut_) return;
      shut_ = true;
    }
    cv_.notify_all();
    asio::post(ioc_, [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).close();
    });
  }

  void CloseWith(int code, const std::string& reason) override {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    asio::post(ioc_, [this, code, reason, done] {
      websocket::close_reason cr(static_cast<websocket::close_code>(code), reason);
      ws_.async_close(cr, [done](beast::error_code) { done->set_value(); });
    });
    (void)fut.wait_for(kCloseWait);
    Close();
  }

  void setWriteTimeout(std::chrono::milliseconds t) { writeTimeout_ = t; }

 private:
  // A message waiting to go out: an owned piece or a borrowed head, then a
  // borrowed body.
  struct Out {
    std::string owned;
    std::string_view head, body;
    std::function<void(beast::error_code)> done;
  };

  // I/O thread: Beast takes one write at a time, so frames queued from here
  // and from the session's writers leave one after another, in order.
  void enqueue(Out o) {
    outq_.push_back(std::move(o));
    writeNext();
  }
  void writeNext() {
    if (writing_ || outq_.empty()) return;
    writing_ = true;
    const Out& o = outq_.front();  // stays in place while the deque only grows at the back
    std::array<asio::const_buffer, 2> parts{asio::buffer(o.head.data(), o.head.size()),
                                            asio::buffer(o.body.data(), o.body.size())};
    if (!o.owned.empty()) parts[0] = asio::buffer(o.owned.data(), o.owned.size());
    const uint64_t seq = ++wseq_;
    if (writeTimeout_.count() > 0) {
      // A write that does not end in time cuts the connection, which fails it.
      wtimer_.expires_after(writeTimeout_);
      wtimer_.async_wait([this, seq](beast::error_code ec) {
        if (!ec && writing_ && seq == wseq_) Close();
      });
    }
    ws_.binary(true);
    ws_.async_write(parts, [this](beast::error_code ec, size_t) {
      writing_ = false;
      if (writeTimeout_.count() > 0) wtimer_.cancel();
      Out done = std::move(outq_.front());
      outq_.pop_front();
      if (done.done) done.done(ec);
      writeNext();
    });
  }

  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  websocket::stream<Next> ws_;
  std::thread th_;
  httpd::MessageBuffer rbuf_;  // a message is handed to Read as it was read
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> inbox_;
  bool ended_ = false, shut_ = false;
  std::string why_;
  // I/O thread.
  std::function<void(Result<std::string>)> deliver_;
  bool readEnded_ = false;
  std::deque<Out> outq_;
  bool writing_ = false;
  uint64_t wseq_ = 0;  // counts the writes started
  asio::steady_timer wtimer_{ioc_};
  std::chrono::milliseconds writeTimeout_{0};
};

// Runs the dial on the connection's thread; the result arrives through done.
template <class C>
void dialChain(C* c, const Target& t, const DialOptions& o, websocket::response_type* res,
               std::shared_ptr<std::promise<beast::error_code>> done, std::shared_ptr<tcp::resolver> resolver) {
  auto& ws = c->ws();
  auto& low = beast::get_lowest_layer(ws);
  low.expires_after(o.timeout);
  const std::string hostHdr = t.host + ((t.tls && t.port == "443") || (!t.tls && t.port == "80") ? "" : ":" + t.port);
  auto handshake = [c, &ws, res, done, hostHdr, t, headers = o.headers]() {
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(20), websocket::stream_base::none(), false});
    ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws.read_message_max(0);
    ws.auto_fragment(false);
    // A client masks what it sends through this buffer: one socket write per
    // yamux frame rather than per 4 KiB.
    ws.write_buffer_bytes(kMaskBuffer);
    ws.async_handshake(*res, hostHdr, t.path, [c, done](beast::error_code ec) {
      if (!ec) c->startReading();
      done->set_value(ec);
    });
  };
  resolver->async_resolve(
      t.host, t.port,
      [c, &low, &ws, done, handshake, resolver, t](beast::error_code ec, tcp::resolver::results_type r) {
        if (ec) return done->set_value(ec);
        low.async_connect(r, [c, &ws, &low, done, handshake, t](beast::error_code ec2, const tcp::endpoint&) {
          if (ec2) return done->set_value(ec2);
          // Window updates and pings are small frames that must not wait.
          beast::error_code nd;
          low.socket().set_option(tcp::no_delay(true), nd);
          low.socket().set_option(asio::socket_base::send_buffer_size(1 << 20), nd);
          if constexpr (std::is_same_v<std::decay_t<decltype(ws.next_layer())>, beast::ssl_stream<beast::tcp_stream>>) {
            if (t.tls) {
              if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str()))
                return done->set_value(
                    beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
              ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(t.host));
              ws.next_layer().async_handshake(asio::ssl::stream_base::client, [done, handshake](beast::error_code ec3) {
                if (ec3) return done->set_value(ec3);
                handshake();
              });
              return;
            }
          }
          handshake();
        });
      });
}

template <class C>
Result<std::unique_ptr<WSConn>> runDial(std::unique_ptr<C> c, const Target& t, const DialOptions& o,
                                        std::stop_token stop, DialRefusal* refusal) {
  websocket::response_type res;
  auto done = std::make_shared<std::promise<beast::error_code>>();
  auto fut = done->get_future();
  auto resolver = std::make_shared<tcp::resolver>(c->ioc());
  C* raw = c.get();
  asio::post(c->ioc(), [raw, &t, &o, &res, done, resolver] { dialChain(raw, t, o, &res, done, resolver); });
  // A stop during the dial cuts the socket; the chain then ends with an error.
  std::stop_callback onStop(stop, [raw, resolver] {
    asio::post(raw->ioc(), [raw, resolver] {
      resolver->cancel();
      beast::get_lowest_layer(raw->ws()).cancel();
    });
  });
  // The tcp_stream's deadline covers the resolve and connect; this one the rest.
  if (fut.wait_for(o.timeout + std::chrono::seconds(1)) != std::future_status::ready) {
    asio::post(raw->ioc(), [raw] { beast::get_lowest_layer(raw->ws()).close(); });
    fut.wait();
    return Err("dial timeout");
  }
  beast::error_code ec = fut.get();
  if (stop.stop_requested()) return Err("dial cancelled");
  if (ec) {
    if (refusal && res.result_int() != 0) {
      refusal->status = static_cast<int>(res.result_int());
      refusal->body = res.body().substr(0, kRefusalBodyCap);
    }
    if (ec == websocket::error::upgrade_declined && res.result_int() != 0)
      return Err("bad handshake: HTTP " + std::to_string(res.result_int()));
    return Err(ec.message());
  }
  c->setWriteTimeout(o.writeTimeout);
  return std::unique_ptr<WSConn>(std::move(c));
}

}  // namespace

Result<std::unique_ptr<WSConn>> DialWS(const std::string& url, const DialOptions& o, std::stop_token stop,
                                       DialRefusal* refusal) {
  auto t = parseURL(url);
  if (!t.ok()) return t.error();
  if (!t->tls) return runDial(std::make_unique<Conn<beast::tcp_stream>>(), *t, o, stop, refusal);
  static asio::ssl::context tls = [] {
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    ctx.set_default_verify_paths();
    ctx.set_verify_mode(asio::ssl::verify_peer);
    return ctx;
  }();
  return runDial(std::make_unique<Conn<beast::ssl_stream<beast::tcp_stream>>>(tls), *t, o, stop, refusal);
}

}  // namespace juv::relay
