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

class HttpServer {
 public:
  explicit HttpServer(Handler h);
  ~HttpServer();
  // Serves connections from the listener until Shutdown or a fatal error.
  // Returns Ok after Shutdown ("server closed"), an error otherwise.
  Status Serve(std::shared_ptr<Listener> l);
  // Stops accepting, closes idle connections and waits for active ones up to
  // the limit, then closes what is left. True when all ended in time.
  bool Shutdown(std::chrono::milliseconds limit);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace juv::httpd
