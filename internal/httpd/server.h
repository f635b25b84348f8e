// Listeners and the HTTP/1.1 server that runs a Handler on them.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/httpd/http.h"

namespace juv::httpd {

class Listener {
 public:
  virtual ~Listener() = default;
  // Host and port as "ip:port" ("[ip]:port" for IPv6).
  virtual std::string Addr() const = 0;
  virtual std::string IP() const = 0;
  virtual int Port() const = 0;
  virtual void Close() = 0;
};

// Listens on TCP at host:port (port 0: the system picks one).
Result<std::shared_ptr<Listener>> Listen(const std::string& host, int port);

// Limits on every connection of a server (0: none). DefaultServerOptions()
// gives the named limits of the transport; tests shorten them.
struct ServerOptions {
  // From the accept (or, on a kept-alive connection, the first byte of the
  // next request) to the end of the request head.
  std::chrono::milliseconds headerDeadline{0};
  // Waiting for the next request on a kept-alive connection, and for more
  // bytes of a request body.
  std::chrono::milliseconds idleTimeout{0};
  // One write of an answer; a client that stops reading is cut after it.
  std::chrono::milliseconds writeTimeout{0};
  // Requests on one connection; the last answer closes it.
  int maxRequestsPerConn = 0;
  // Open connections, WebSockets included; each has one thread at most.
  int maxConns = 0;
  // A WebSocket whose peer sends nothing for this long is cut; a ping goes
  // out at half of it. 0: no keep-alive.
  std::chrono::milliseconds webSocketIdle{0};
};
ServerOptions DefaultServerOptions();
// The defaults, with test knobs from the environment (see transport.cpp).
ServerOptions ServerOptionsFromEnv();

class HttpServer {
 public:
  explicit HttpServer(Handler h, ServerOptions opts = DefaultServerOptions());
  ~HttpServer();
  // Serves connections from the listener until Shutdown or a fatal error.
  // Returns Ok after Shutdown ("server closed"), an error otherwise.
  Status Serve(std::shared_ptr<Listener> l);
  // Stops accepting, closes idle connections and waits for active ones up to
  // the limit, then closes what is left. True when all ended in time (and
  // their threads are joined).
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace juv::httpd
