// The cloud's end of the relay tunnel: a host dials /api/app/tunnel, the
// cloud runs the client side of yamux over that WebSocket and forwards
// requests of the owner's other devices on streams it opens. Also the remote
// page link (/api/app/relay-url).
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "internal/base/result.h"
#include "internal/httpd/mux.h"
#include "internal/relay/yamux.h"

namespace juv::cloud {

class Tunnels {
 public:
  virtual ~Tunnels() = default;
  // tokenValid checks a bearer token.
  static std::unique_ptr<Tunnels> New(std::function<bool(const std::string&)> tokenValid);
  virtual void Register(httpd::Mux& m) = 0;
  // A new stream to the host of the device; an error while it has no tunnel.
  virtual Result<std::shared_ptr<relay::yamux::Stream>> Open(const std::string& device) = 0;
};

}  // namespace juv::cloud
